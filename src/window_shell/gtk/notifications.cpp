// Desktop notifications through libnotify (org.freedesktop.Notifications). A click on the body
// is the freedesktop "default" action; it is reported as the action id "tap".
#include <gtk/gtk.h>
#include <libnotify/notify.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>

#include "window_shell/gtk/services.hpp"

namespace window_shell::gtk {

namespace {

using Listener = std::function<void(const NotificationAction&)>;

constexpr const char* kDefaultAction = "default";
constexpr const char* kTapAction = "tap";

// Shared by the service and every notification on screen.
struct Registry {
  std::mutex m;
  std::vector<Listener> listeners;
  // Notifications are kept referenced until the daemon closes them: dropping one earlier
  // would lose its action signal. Main thread only.
  std::set<NotifyNotification*> live;
};

// What one shown notification's signal handlers need.
struct Shown {
  std::shared_ptr<Registry> registry;
  Notification data;
};

void on_action(NotifyNotification*, char* action, gpointer user_data) {
  auto* shown = static_cast<Shown*>(user_data);
  NotificationAction event{.action_id = action && std::string_view(action) == kDefaultAction
                                            ? std::string(kTapAction)
                                            : std::string(action ? action : ""),
                           .notification = shown->data};
  std::vector<Listener> listeners;
  {
    std::lock_guard lock(shown->registry->m);
    listeners = shown->registry->listeners;
  }
  for (auto& listener : listeners) listener(event);
}

void on_closed(NotifyNotification* notification, gpointer user_data) {
  auto registry = static_cast<Shown*>(user_data)->registry;  // the handler data dies below
  if (registry->live.erase(notification)) g_object_unref(notification);
}

// Asked for each notification: the server on the bus may change while the shell runs.
bool server_reads_body_markup() {
  GList* caps = notify_get_server_caps();
  bool markup = g_list_find_custom(caps, "body-markup", [](gconstpointer cap, gconstpointer want) {
                  return g_strcmp0(static_cast<const char*>(cap), static_cast<const char*>(want));
                }) != nullptr;
  g_list_free_full(caps, g_free);
  return markup;
}

Status show_on_main(const std::shared_ptr<Registry>& registry, const Notification& n) {
  // The body is the page's text, to be shown as text; the summary is plain text to every server.
  const std::string body = server_reads_body_markup() ? escape_body_markup(n.body) : n.body;
  NotifyNotification* notification =
      notify_notification_new(n.title.c_str(), body.c_str(), nullptr);
  // Each handler holds its own copy of the notification, so whichever is freed first, the
  // other still finds its data.
  notify_notification_add_action(notification, kDefaultAction, "Открыть", on_action,
                                 new Shown{registry, n},
                                 [](gpointer data) { delete static_cast<Shown*>(data); });
  g_signal_connect_data(
      notification, "closed", G_CALLBACK(on_closed), new Shown{registry, {}},
      [](gpointer data, GClosure*) { delete static_cast<Shown*>(data); }, GConnectFlags{});
  GError* error = nullptr;
  if (!notify_notification_show(notification, &error)) {
    std::string why = error ? error->message : "unknown error";
    g_clear_error(&error);
    g_object_unref(notification);
    return std::unexpected(why);
  }
  registry->live.insert(notification);
  return {};
}

// libnotify is not thread-safe and delivers a notification's signals in the main context, so
// every call runs with that context held: inline when this thread holds it or can take it (no
// loop is running), otherwise posted to the loop while the caller waits.
Status on_main_context(std::function<Status()> task) {
  GMainContext* context = g_main_context_default();
  if (g_main_context_is_owner(context)) return task();
  if (g_main_context_acquire(context)) {
    auto result = task();
    g_main_context_release(context);
    return result;
  }
  struct Call {
    std::function<Status()> task;
    std::mutex m;
    std::condition_variable cv;
    std::optional<Status> result;
  };
  auto call = std::make_shared<Call>();
  call->task = std::move(task);
  // An idle source, never g_main_context_invoke: that would run the task right here whenever
  // the loop happens not to hold the context.
  GSource* source = g_idle_source_new();
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        auto& call = **static_cast<std::shared_ptr<Call>*>(data);
        auto result = call.task();
        std::lock_guard lock(call.m);
        call.result = std::move(result);
        call.cv.notify_all();
        return G_SOURCE_REMOVE;
      },
      new std::shared_ptr<Call>(call),
      [](gpointer data) { delete static_cast<std::shared_ptr<Call>*>(data); });
  g_source_attach(source, context);
  g_source_unref(source);
  std::unique_lock lock(call->m);
  // A loop that has stopped never runs the task; the caller gets an error instead of a hang.
  if (!call->cv.wait_for(lock, std::chrono::seconds(30), [&] { return call->result.has_value(); }))
    return std::unexpected(std::string("the main loop did not run the notification"));
  return *call->result;
}

class LibnotifyService : public NotificationService {
 public:
  explicit LibnotifyService(const std::string& app_name) : registry_(std::make_shared<Registry>()) {
    if (!notify_is_initted() && !notify_init(app_name.c_str()))
      init_error_ = "the notification library could not be initialised";
  }
  // Runs where the App ends, on the main thread after its loop: what is still on screen is
  // released there.
  ~LibnotifyService() override {
    for (auto* notification : registry_->live) g_object_unref(notification);
    registry_->live.clear();
  }

  Status show(const Notification& n) override {
    if (!init_error_.empty()) return std::unexpected(init_error_);
    auto registry = registry_;
    return on_main_context([registry, n] { return show_on_main(registry, n); });
  }

  void add_listener(Listener listener) override {
    std::lock_guard lock(registry_->m);
    registry_->listeners.push_back(std::move(listener));
  }

 private:
  std::shared_ptr<Registry> registry_;
  std::string init_error_;
};

}  // namespace

std::string escape_body_markup(const std::string& text) {
  // Only what starts markup or an entity: servers differ in the entities they know beyond these.
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '&')
      out += "&amp;";
    else if (c == '<')
      out += "&lt;";
    else if (c == '>')
      out += "&gt;";
    else
      out.push_back(c);
  }
  return out;
}

std::unique_ptr<NotificationService> make_notification_service(const std::string& app_name) {
  return std::make_unique<LibnotifyService>(app_name);
}

}  // namespace window_shell::gtk
