// Notifications against a notification daemon played by the test on the private bus.
#include <condition_variable>
#include <mutex>
#include <thread>

#include "desktop.hpp"
#include "window_shell/gtk/services.hpp"

namespace gtk_services_test {
namespace {

constexpr const char* kIntrospection = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
  </interface>
</node>)";

struct Received {
  std::string app_name, summary, body;
  std::vector<std::string> actions;
  guint32 id = 0;
};

// org.freedesktop.Notifications on its own connection and thread, so that the service's
// synchronous calls from the main thread get their answers.
class FakeDaemon {
 public:
  FakeDaemon() {
    thread_ = std::thread([this] { run(); });
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return ready_; });
  }
  ~FakeDaemon() {
    g_main_loop_quit(loop_);
    thread_.join();
  }

  std::vector<Received> received() {
    std::lock_guard lock(m_);
    return received_;
  }
  void emit(const char* signal, GVariant* args) {
    g_dbus_connection_emit_signal(bus_, nullptr, "/org/freedesktop/Notifications",
                                  "org.freedesktop.Notifications", signal, args, nullptr);
    g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
  }

 private:
  void run() {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    loop_ = g_main_loop_new(context, FALSE);
    bus_ = new_connection();
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const char*, const char*, const char*, const char* method,
           GVariant* params, GDBusMethodInvocation* invocation,
           gpointer self) { static_cast<FakeDaemon*>(self)->handle(method, params, invocation); },
        nullptr,
        nullptr,
        {}};
    g_dbus_connection_register_object(bus_, "/org/freedesktop/Notifications", info->interfaces[0],
                                      &vtable, this, nullptr, nullptr);
    GVariant* owned = g_dbus_connection_call_sync(
        bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", "org.freedesktop.Notifications", 4u), nullptr,
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (owned) g_variant_unref(owned);
    {
      std::lock_guard lock(m_);
      ready_ = true;
    }
    cv_.notify_all();
    g_main_loop_run(loop_);
    g_dbus_node_info_unref(info);
    g_object_unref(bus_);
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  void handle(const std::string& method, GVariant* params, GDBusMethodInvocation* invocation) {
    if (method == "GetCapabilities") {
      const char* caps[] = {"actions", "body", nullptr};
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
    } else if (method == "GetServerInformation") {
      g_dbus_method_invocation_return_value(invocation,
                                            g_variant_new("(ssss)", "fake", "test", "1", "1.2"));
    } else if (method == "Notify") {
      Received r;
      const char *app, *icon, *summary, *body;
      guint32 replaces;
      GVariantIter* actions;
      g_variant_get(params, "(&su&s&s&sasa{sv}i)", &app, &replaces, &icon, &summary, &body,
                    &actions, nullptr, nullptr);
      r.app_name = app;
      r.summary = summary;
      r.body = body;
      const char* action;
      while (g_variant_iter_loop(actions, "&s", &action)) r.actions.push_back(action);
      g_variant_iter_free(actions);
      {
        std::lock_guard lock(m_);
        r.id = static_cast<guint32>(received_.size() + 1);
        received_.push_back(r);
      }
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", r.id));
    } else {
      g_dbus_method_invocation_return_value(invocation, nullptr);
    }
  }

  std::thread thread_;
  std::mutex m_;
  std::condition_variable cv_;
  bool ready_ = false;
  std::vector<Received> received_;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* bus_ = nullptr;
};

window_shell::Notification notification(std::string title, util::Json url) {
  window_shell::Notification n{.title = std::move(title), .body = "body text", .extra = {}};
  if (!url.is_null()) n.extra.emplace("quorb_url", std::move(url));
  return n;
}

class GtkNotifications : public testing::Test {
 protected:
  window_shell::gtk::NotificationService& service() { return *service_; }
  std::unique_ptr<window_shell::gtk::NotificationService> service_ =
      window_shell::gtk::make_notification_service("Velmora");
};

TEST_F(GtkNotifications, ClicksOnTheBodyAreReportedAsTapWithTheNotificationShown) {
  FakeDaemon daemon;
  std::vector<window_shell::NotificationAction> actions;
  service().add_listener([&](const window_shell::NotificationAction& a) {
    EXPECT_TRUE(g_main_context_is_owner(g_main_context_default()));
    actions.push_back(a);
  });

  // From the main loop, as a synchronous command shows it.
  std::optional<window_shell::Status> from_main;
  post_to_main([&] { from_main = service().show(notification("with link", "https://x.test/a ")); });
  ASSERT_TRUE(iterate_until([&] { return from_main.has_value(); }));
  ASSERT_TRUE(*from_main) << from_main->error();
  // From a worker, while the main loop turns.
  std::optional<window_shell::Status> from_worker;
  std::thread worker([&] { from_worker = service().show(notification("plain", nullptr)); });
  ASSERT_TRUE(iterate_until([&] { return daemon.received().size() == 2; }));
  worker.join();
  ASSERT_TRUE(from_worker && *from_worker) << (from_worker ? from_worker->error() : "");

  auto received = daemon.received();
  EXPECT_EQ(received[0].app_name, "Velmora");
  EXPECT_EQ(received[0].summary, "with link");
  EXPECT_EQ(received[0].body, "body text");
  ASSERT_EQ(received[0].actions.size(), 2u);  // id, label
  EXPECT_EQ(received[0].actions[0], "default");

  daemon.emit("ActionInvoked", g_variant_new("(us)", received[1].id, "default"));
  daemon.emit("ActionInvoked", g_variant_new("(us)", received[0].id, "default"));
  ASSERT_TRUE(iterate_until([&] { return actions.size() == 2; }));
  EXPECT_EQ(actions[0].action_id, "tap");
  ASSERT_TRUE(actions[0].notification);
  EXPECT_EQ(actions[0].notification->title, "plain");
  EXPECT_TRUE(actions[0].notification->extra.empty());
  EXPECT_EQ(actions[1].action_id, "tap");
  ASSERT_TRUE(actions[1].notification);
  EXPECT_EQ(actions[1].notification->title, "with link");
  EXPECT_EQ(actions[1].notification->extra.at("quorb_url"), util::Json("https://x.test/a "));

  // A closed notification no longer reports anything; one still open keeps working.
  daemon.emit("NotificationClosed", g_variant_new("(uu)", received[0].id, 2u));
  daemon.emit("ActionInvoked", g_variant_new("(us)", received[0].id, "default"));
  daemon.emit("ActionInvoked", g_variant_new("(us)", received[1].id, "default"));
  ASSERT_TRUE(iterate_until([&] { return actions.size() == 3; }));
  EXPECT_EQ(actions[2].notification->title, "plain");
}

TEST_F(GtkNotifications, ShowFailsWithTheBusErrorWhenNoDaemonRuns) {
  auto shown = service().show(notification("nobody", nullptr));
  ASSERT_FALSE(shown);
  EXPECT_FALSE(shown.error().empty());
}

}  // namespace
}  // namespace gtk_services_test
