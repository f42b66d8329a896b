/*
 * A scripted window shell for tests: FakeApp keeps windows by label, emitted events, a single tray
 * with its menu items, notifications, open requests, folder pickers and a queue of tasks for the
 * main thread, and FakeWindow keeps one window's state. Tests can make any operation fail by its
 * name through fail(), either on the app or on a window, and read back what was called. The main
 * thread is a thread id that starts as the constructing thread and is taken over by drain_main()
 * while it runs tasks or by the thread of start_main_thread(). Calls made from other threads are
 * listed as main-thread waits, except for those nested inside window_snapshots().
 */
#include "fake_shell/fake_shell.hpp"

#include <condition_variable>

namespace fake {

namespace {
// Set while one main-thread call reads several things, which then cost no trips of their own.
thread_local bool inside_main_thread_call = false;
}  // namespace

// ---------------------------------------------------------------- FakeWindow

FakeWindow::FakeWindow(FakeApp* app, WindowSettings s) : settings(std::move(s)), app_(app) {
  // The initial state is copied from the settings; the fields change independently afterwards.
  visible = settings.visible;
  current_url = settings.url;
  size = {static_cast<std::uint32_t>(settings.width), static_cast<std::uint32_t>(settings.height)};
}

// Every later call of `op` on this window returns `error` until clear_failure() is called.
void FakeWindow::fail(const std::string& op, const std::string& error) {
  std::lock_guard lock(mutex);
  failures_[op] = error;
}

void FakeWindow::clear_failure(const std::string& op) {
  std::lock_guard lock(mutex);
  failures_.erase(op);
}

// Called with `mutex` held.
Status FakeWindow::check(const std::string& op) {
  // Recorded before any failure check, so calls that fail appear in `calls` too.
  calls.push_back(op);
  // Scripts are posted without waiting.
  if (op != "eval") app_->count_main_thread_wait(op);
  // A destroyed window rejects every operation, ahead of any failure injected for it.
  if (destroyed) return std::unexpected("window destroyed");
  if (auto it = failures_.find(op); it != failures_.end()) return std::unexpected(it->second);
  // These surface operations still succeed off the main thread; they are only noted in
  // main_thread_violations.
  static const std::set<std::string> surface_ops{"add_visual_effect", "remove_visual_effect",
                                                 "set_background_color",
                                                 "set_webview_background_color"};
  if (surface_ops.contains(op) && !app_->is_main_thread()) main_thread_violations.insert(op);
  return {};
}

// Each generated method locks the window, runs check() under the method's own name through
// stringizing, and only then applies the body.
#define FAKE_OP(name, body)                  \
  Status FakeWindow::name() {                \
    std::lock_guard lock(mutex);             \
    if (auto s = check(#name); !s) return s; \
    body;                                    \
    return {};                               \
  }

FAKE_OP(show, visible = true)
FAKE_OP(hide, visible = false)
FAKE_OP(set_focus, focused = true)
FAKE_OP(minimize, minimized = true)
FAKE_OP(unminimize, minimized = false)
FAKE_OP(maximize, maximized = true)
FAKE_OP(unmaximize, maximized = false)
FAKE_OP(remove_visual_effect, visual_effect.reset())
FAKE_OP(check_native_view, (void)0)
FAKE_OP(start_dragging, (void)0)
#undef FAKE_OP

#define FAKE_QUERY(type, name, expr)                                  \
  Result<type> FakeWindow::name() {                                   \
    std::lock_guard lock(mutex);                                      \
    if (auto s = check(#name); !s) return std::unexpected(s.error()); \
    return expr;                                                      \
  }

FAKE_QUERY(bool, is_visible, visible)
FAKE_QUERY(bool, is_minimized, minimized)
FAKE_QUERY(bool, is_maximized, maximized)
FAKE_QUERY(bool, is_fullscreen, fullscreen)
FAKE_QUERY(bool, is_focused, focused)
FAKE_QUERY(PhysicalPosition, outer_position, position)
FAKE_QUERY(PhysicalSize, outer_size, size)
FAKE_QUERY(PhysicalPosition, inner_position, position)
FAKE_QUERY(PhysicalSize, inner_size, size)
FAKE_QUERY(double, scale_factor, scale)
FAKE_QUERY(std::string, title, settings.title)
FAKE_QUERY(Theme, theme, theme_set.value_or(Theme::Light))
FAKE_QUERY(std::string, url, current_url)
#undef FAKE_QUERY

Status FakeWindow::close() {
  {
    // The window's lock is released before the hook runs, so the hook can call this window's
    // methods without meeting a lock already held.
    std::lock_guard lock(mutex);
    if (auto s = check("close"); !s) return s;
  }
  // A close request goes through the window-event hook, as the real loop does.
  bool prevented = false;
  // If the hook calls prevent, the window stays open and close() still succeeds.
  WindowEvent ev{WindowEvent::Kind::CloseRequested, [&] { prevented = true; }};
  // shared_from_this() needs the window to be owned by a shared_ptr; both build_window() and
  // add_window() create it with make_shared.
  if (app_->on_window_event) app_->on_window_event(*app_, shared_from_this(), ev);
  if (prevented) return {};
  // Goes through check("destroy"), so a failure injected for "destroy" makes close() fail after
  // the hook has run.
  return destroy();
}

Status FakeWindow::destroy() {
  {
    std::lock_guard lock(mutex);
    if (auto s = check("destroy"); !s) return s;
    // Holders of an older pointer to this window get "window destroyed" from then on.
    destroyed = true;
    visible = false;
  }
  // The window's lock is released before the app's lock is taken, so this method never holds both
  // at once.
  std::lock_guard lock(app_->mutex);
  app_->windows_.erase(settings.label);
  return {};
}

Status FakeWindow::add_visual_effect(const VisualEffect& effect) {
  std::lock_guard lock(mutex);
  if (auto s = check("add_visual_effect"); !s) return s;
  visual_effect = effect;
  return {};
}

Status FakeWindow::set_background_color(Color c) {
  std::lock_guard lock(mutex);
  if (auto s = check("set_background_color"); !s) return s;
  window_background = c;
  return {};
}

Status FakeWindow::set_webview_background_color(Color c) {
  std::lock_guard lock(mutex);
  if (auto s = check("set_webview_background_color"); !s) return s;
  webview_background = c;
  return {};
}

Status FakeWindow::set_theme(Theme t) {
  std::lock_guard lock(mutex);
  if (auto s = check("set_theme"); !s) return s;
  theme_set = t;
  return {};
}

Status FakeWindow::navigate(const std::string& u) {
  std::lock_guard lock(mutex);
  if (auto s = check("navigate"); !s) return s;
  // A navigation appears twice in `calls`: as "navigate" and as "navigate:<url>".
  calls.push_back("navigate:" + u);
  current_url = u;
  return {};
}

Status FakeWindow::eval(const std::string& script) {
  std::lock_guard lock(mutex);
  if (auto s = check("eval"); !s) return s;
  scripts.push_back(script);
  return {};
}

// ---------------------------------------------------------------- menu items, tray

Status FakeMenuItem::set_text(const std::string& text) {
  std::lock_guard lock(m_);
  text_ = text;
  // Every text is appended, repeats included, so a test can see each update in order.
  history_.push_back(text);
  return {};
}

Result<std::string> FakeMenuItem::text() {
  std::lock_guard lock(m_);
  return text_;
}

std::vector<std::string> FakeMenuItem::history() {
  std::lock_guard lock(m_);
  return history_;
}

Status FakeTray::set_tooltip(const std::string& tooltip) {
  std::lock_guard lock(m_);
  tooltips_.push_back(tooltip);
  spec.tooltip = tooltip;
  return {};
}

std::string FakeTray::tooltip() {
  std::lock_guard lock(m_);
  return spec.tooltip;
}

std::vector<std::string> FakeTray::tooltip_history() {
  std::lock_guard lock(m_);
  return tooltips_;
}

// ---------------------------------------------------------------- FakeApp

FakeApp::FakeApp() : FakeApp(manifest::AppContext{}) {}

FakeApp::FakeApp(manifest::AppContext context) : context_(std::move(context)) {
  // The constructing thread counts as the main thread until drain_main() or start_main_thread()
  // changes that.
  main_thread_ = std::this_thread::get_id();
}

Status FakeApp::check(const std::string& op) {
  // Called with `mutex` held; unlike the window's check(), it records no calls.
  if (auto it = failures_.find(op); it != failures_.end()) return std::unexpected(it->second);
  return {};
}

void FakeApp::fail(const std::string& op, const std::string& error) {
  std::lock_guard lock(mutex);
  failures_[op] = error;
}

void FakeApp::clear_failure(const std::string& op) {
  std::lock_guard lock(mutex);
  failures_.erase(op);
}

// Both lookups return the same window object, or null when the label is unknown.
WindowPtr FakeApp::get_window(const std::string& label) { return window(label); }

std::shared_ptr<FakeWindow> FakeApp::window(const std::string& label) {
  std::lock_guard lock(mutex);
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

std::vector<WindowPtr> FakeApp::windows() {
  std::lock_guard lock(mutex);
  std::vector<WindowPtr> out;
  for (auto& [_, w] : windows_) out.push_back(w);
  return out;
}

void FakeApp::count_main_thread_wait(const std::string& op) {
  // A call from the main thread costs no wait, and neither does a call nested inside
  // window_snapshots(), which costs only one for all.
  if (is_main_thread() || inside_main_thread_call) return;
  std::lock_guard lock(waits_m_);
  main_thread_waits_.push_back(op);
}

std::vector<std::string> FakeApp::main_thread_waits() {
  std::lock_guard lock(waits_m_);
  return main_thread_waits_;
}

void FakeApp::clear_main_thread_waits() {
  std::lock_guard lock(waits_m_);
  main_thread_waits_.clear();
}

Result<std::vector<WindowSnapshot>> FakeApp::window_snapshots() {
  count_main_thread_wait("window_snapshots");
  {
    std::lock_guard lock(mutex);
    if (auto s = check("window_snapshots"); !s) return std::unexpected(s.error());
  }
  std::vector<WindowSnapshot> out;
  inside_main_thread_call = true;
  // The list is copied first, so the app's lock is not held while each window is read; with 2
  // windows the wait list gains only "window_snapshots".
  for (const WindowPtr& w : windows()) out.push_back(read_snapshot(w));
  inside_main_thread_call = false;
  return out;
}

Result<WindowPtr> FakeApp::build_window(const WindowSettings& settings) {
  count_main_thread_wait("build_window");
  std::lock_guard lock(mutex);
  if (auto s = check("build_window"); !s) return std::unexpected(s.error());
  // An injected failure is reported ahead of a duplicate label.
  if (windows_.contains(settings.label))
    return std::unexpected("a window with label `" + settings.label + "` already exists");
  auto w = std::make_shared<FakeWindow>(this, settings);
  // Failures from built_window_failures are given to every window built from then on, so a test
  // can script windows before they exist; add_window() skips them, as well as the failure check
  // and the wait count.
  for (auto& [op, error] : built_window_failures) w->fail(op, error);
  windows_[settings.label] = w;
  built_windows.push_back(settings);
  return w;
}

std::shared_ptr<FakeWindow> FakeApp::add_window(const std::string& label, bool visible) {
  WindowSettings s;
  s.label = label;
  s.visible = visible;
  auto w = std::make_shared<FakeWindow>(this, s);
  std::lock_guard lock(mutex);
  // An existing window with the same label is replaced without error.
  windows_[label] = w;
  return w;
}

Result<CursorPosition> FakeApp::cursor_position() {
  count_main_thread_wait("cursor_position");
  std::lock_guard lock(mutex);
  if (auto s = check("cursor_position"); !s) return std::unexpected(s.error());
  return cursor;
}

Status FakeApp::emit(const std::string& event, const Json& payload) {
  std::lock_guard lock(mutex);
  if (auto s = check("emit"); !s) return s;
  // No target label marks an event sent to every window.
  events_.push_back({std::nullopt, event, payload});
  return {};
}

Status FakeApp::emit_to(const std::string& label, const std::string& event, const Json& payload) {
  std::lock_guard lock(mutex);
  if (auto s = check("emit_to"); !s) return s;
  // Sending to a label without a window still records the event, and the label is also kept in
  // events_to_closed_windows.
  if (!windows_.contains(label)) events_to_closed_windows.push_back(label);
  events_.push_back({label, event, payload});
  return {};
}

std::vector<EmittedEvent> FakeApp::events() {
  std::lock_guard lock(mutex);
  return events_;
}

std::vector<EmittedEvent> FakeApp::events_named(const std::string& name) {
  std::lock_guard lock(mutex);
  std::vector<EmittedEvent> out;
  for (auto& e : events_)
    if (e.event == name) out.push_back(e);
  return out;
}

void FakeApp::clear_events() {
  std::lock_guard lock(mutex);
  events_.clear();
}

Result<fs::path> FakeApp::app_config_dir() {
  std::lock_guard lock(mutex);
  if (auto s = check("app_config_dir"); !s) return std::unexpected(s.error());
  if (config_dir.empty()) return std::unexpected("no config dir set");
  std::error_code ec;
  // The directory is created on demand; errors from creating it are ignored, and the path is
  // returned anyway.
  fs::create_directories(config_dir, ec);
  return config_dir;
}

Result<fs::path> FakeApp::resource_dir() {
  std::lock_guard lock(mutex);
  if (auto s = check("resource_dir"); !s) return std::unexpected(s.error());
  return resources;
}

Result<fs::path> FakeApp::home_dir() {
  std::lock_guard lock(mutex);
  if (auto s = check("home_dir"); !s) return std::unexpected(s.error());
  if (home.empty()) return std::unexpected("no home directory");
  return home;
}

Result<fs::path> FakeApp::executable_dir() {
  std::lock_guard lock(mutex);
  if (auto s = check("executable_dir"); !s) return std::unexpected(s.error());
  return exe_dir;
}

bool FakeApp::is_main_thread() const { return std::this_thread::get_id() == main_thread_.load(); }

Status FakeApp::post_to_main(std::function<void()> task) {
  {
    std::lock_guard lock(mutex);
    if (auto s = check("post_to_main"); !s) return s;
    // Only queued here; the task runs when drain_main() is called or on the thread started by
    // start_main_thread().
    main_queue_.push_back(std::move(task));
  }
  main_cv_.notify_all();
  return {};
}

std::size_t FakeApp::drain_main() {
  // The calling thread stands as the main thread while the tasks run, and the previous id is
  // restored afterwards.
  auto previous = main_thread_.exchange(std::this_thread::get_id());
  std::size_t n = 0;
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard lock(mutex);
      if (main_queue_.empty()) break;
      task = std::move(main_queue_.front());
      main_queue_.pop_front();
    }
    // Runs without the lock, so a task can post more tasks, which this same loop then runs before
    // returning.
    task();
    ++n;
  }
  main_thread_ = previous;
  return n;
}

std::size_t FakeApp::discard_main() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex);
    // The tasks are dropped without being run, and are destroyed outside the lock.
    dropped.swap(main_queue_);
  }
  return dropped.size();
}

void FakeApp::start_main_thread() {
  main_running_ = true;
  // start_main_thread() waits until this thread has stored its id as the main thread before
  // returning.
  main_runner_ = std::thread([this] {
    main_thread_ = std::this_thread::get_id();
    std::unique_lock lock(mutex);
    // The loop goes on until it is stopped and the queue is empty, so tasks posted before the stop
    // still run.
    while (main_running_ || !main_queue_.empty()) {
      main_cv_.wait(lock, [&] { return !main_queue_.empty() || !main_running_; });
      while (!main_queue_.empty()) {
        auto task = std::move(main_queue_.front());
        main_queue_.pop_front();
        // Unlocked while the task runs, so the task can post or use the app.
        lock.unlock();
        task();
        lock.lock();
      }
    }
  });
  while (main_thread_.load() != main_runner_.get_id()) std::this_thread::yield();
}

void FakeApp::stop_main_thread() {
  {
    std::lock_guard lock(mutex);
    // The flag is set under the lock so the runner's wait cannot miss it.
    main_running_ = false;
  }
  main_cv_.notify_all();
  if (main_runner_.joinable()) main_runner_.join();
}

void FakeApp::request_exit(int code) {
  {
    std::lock_guard lock(mutex);
    // A request is recorded even when it is prevented; then exit_requests holds the code and exits
    // stays unchanged.
    exit_requests.push_back(code);
  }
  bool prevented = false;
  RunEvent ev{RunEvent::Kind::ExitRequested, code, [&] { prevented = true; }};
  if (on_run_event) on_run_event(*this, ev);
  if (!prevented) exit(code);
}

void FakeApp::exit(int code) {
  {
    std::lock_guard lock(mutex);
    exits.push_back(code);
  }
  RunEvent ev{RunEvent::Kind::Exit, code, {}};
  // The Exit event carries no prevent callback; an exit always counts.
  if (on_run_event) on_run_event(*this, ev);
}

Status FakeApp::build_tray(const TraySpec& spec) {
  std::lock_guard lock(mutex);
  if (auto s = check("build_tray"); !s) return s;
  // Only Item entries get a FakeMenuItem; items kept from an earlier tray remain, and those with
  // the same id are replaced.
  for (auto& e : spec.menu)
    if (e.kind == MenuEntry::Kind::Item)
      items_[e.id] = std::make_shared<FakeMenuItem>(e.id, e.text, e.enabled);
  tray = std::make_shared<FakeTray>(spec);
  return {};
}

MenuItemPtr FakeApp::menu_item(const std::string& id) {
  std::lock_guard lock(mutex);
  auto it = items_.find(id);
  return it == items_.end() ? nullptr : it->second;
}

TrayIconPtr FakeApp::tray_by_id(const std::string& id) {
  std::lock_guard lock(mutex);
  // There is a single tray, so any other id gives null.
  return tray && tray->id() == id ? tray : nullptr;
}

Status FakeApp::show_notification(const Notification& n) {
  std::lock_guard lock(mutex);
  if (auto s = check("show_notification"); !s) return s;
  notifications.push_back(n);
  return {};
}

void FakeApp::on_notification_action(std::function<void(const NotificationAction&)> listener) {
  std::lock_guard lock(mutex);
  listeners_.push_back(std::move(listener));
}

void FakeApp::simulate_notification_action(const NotificationAction& action) {
  std::vector<std::function<void(const NotificationAction&)>> ls;
  {
    std::lock_guard lock(mutex);
    // The listeners are copied, so a listener can register more without finding the lock held.
    ls = listeners_;
  }
  for (auto& l : ls) l(action);
}

Status FakeApp::open_url(const std::string& url) {
  std::function<Status(const std::string&)> handler;
  {
    std::lock_guard lock(mutex);
    if (auto s = check("open_url"); !s) return s;
    // The url is recorded even when the handler fails; without a handler the call succeeds.
    opened.push_back(url);
    handler = url_handler;
  }
  return handler ? handler(url) : Status{};
}

Status FakeApp::open_path(const fs::path& path) {
  std::lock_guard lock(mutex);
  if (auto s = check("open_path"); !s) return s;
  // Paths go to the same `opened` list as urls.
  opened.push_back(path.string());
  return {};
}

Status FakeApp::pick_folder(const std::string& title,
                            std::function<void(std::optional<fs::path>)> done) {
  std::lock_guard lock(mutex);
  if (auto s = check("pick_folder"); !s) return s;
  picker_titles.push_back(title);
  pickers_.push_back(std::move(done));
  return {};
}

std::size_t FakeApp::open_pickers() {
  std::lock_guard lock(mutex);
  return pickers_.size();
}

bool FakeApp::close_picker(std::optional<fs::path> choice) {
  std::function<void(std::optional<fs::path>)> done;
  {
    std::lock_guard lock(mutex);
    // Pickers are answered in the order they were opened; `done` runs outside the lock.
    if (pickers_.empty()) return false;
    done = std::move(pickers_.front());
    pickers_.pop_front();
  }
  done(std::move(choice));
  return true;
}

}  // namespace fake
