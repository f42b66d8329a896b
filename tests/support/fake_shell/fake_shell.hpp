#pragma once
// An in-memory window shell for unit tests: windows, web views, tray, menus, notifications,
// dialogs and events are recorded; geometry, cursor and failures are set by the test.
// The "main thread" is the thread that created the FakeApp unless a test says otherwise.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "manifest/app_context.hpp"
#include "window_shell/window_shell.hpp"

namespace fake {

using namespace window_shell;

struct EmittedEvent {
  std::optional<std::string> target;  // nothing: to all
  std::string event;
  Json payload;
};

class FakeApp;

class FakeWindow : public Window, public std::enable_shared_from_this<FakeWindow> {
 public:
  FakeWindow(FakeApp* app, WindowSettings settings);

  std::string label() const override { return settings.label; }
  Status show() override;
  Status hide() override;
  Status set_focus() override;
  Status minimize() override;
  Status unminimize() override;
  Status maximize() override;
  Status unmaximize() override;
  Status close() override;
  Status destroy() override;
  Result<bool> is_visible() override;
  Result<bool> is_minimized() override;
  Result<bool> is_maximized() override;
  Result<bool> is_fullscreen() override;
  Result<bool> is_focused() override;
  Result<PhysicalPosition> outer_position() override;
  Result<PhysicalSize> outer_size() override;
  Result<PhysicalPosition> inner_position() override;
  Result<PhysicalSize> inner_size() override;
  Result<double> scale_factor() override;
  Result<std::string> title() override;
  Result<Theme> theme() override;
  Status check_native_view() override;
  Status add_visual_effect(const VisualEffect& effect) override;
  Status remove_visual_effect() override;
  Status set_background_color(Color c) override;
  Status set_webview_background_color(Color c) override;
  Status set_theme(Theme theme) override;
  Status navigate(const std::string& url) override;
  Status eval(const std::string& script) override;
  Result<std::string> url() override;
  Status start_dragging() override;

  // Fails the named operation ("show", "hide", "set_focus", "minimize", "unminimize",
  // "maximize", "unmaximize", "close", "destroy", "is_visible", "is_minimized",
  // "is_maximized", "is_fullscreen", "outer_position", "outer_size", "scale_factor",
  // "check_native_view", "add_visual_effect", "remove_visual_effect",
  // "set_background_color", "set_webview_background_color", "set_theme", "navigate",
  // "eval") with `error` until cleared.
  void fail(const std::string& op, const std::string& error = "injected failure");
  void clear_failure(const std::string& op);

  // Recorded state (guarded by mutex; tests read it after the fact).
  mutable std::mutex mutex;
  WindowSettings settings;
  bool visible = false, minimized = false, maximized = false, fullscreen = false, focused = false,
       destroyed = false;
  PhysicalPosition position{100, 100};
  PhysicalSize size{1280, 860};
  double scale = 1.0;
  std::optional<Theme> theme_set;
  std::optional<Color> window_background, webview_background;
  std::optional<VisualEffect> visual_effect;
  std::string current_url;
  std::vector<std::string> calls;    // every operation, in order ("show", "navigate:<url>")
  std::vector<std::string> scripts;  // eval()ed scripts
  std::set<std::string> main_thread_violations;  // surface ops called off the main thread

 private:
  Status check(const std::string& op);
  std::map<std::string, std::string> failures_;
  FakeApp* app_;
};

class FakeMenuItem : public MenuItem {
 public:
  FakeMenuItem(std::string id, std::string text, bool enabled)
      : id_(std::move(id)), text_(std::move(text)), enabled_(enabled) {}
  std::string id() const override { return id_; }
  Status set_text(const std::string& text) override;
  Result<std::string> text() override;
  Result<bool> is_enabled() override { return enabled_; }
  std::vector<std::string> history();  // every text set, in order

 private:
  std::mutex m_;
  std::string id_, text_;
  bool enabled_;
  std::vector<std::string> history_;
};

class FakeTray : public TrayIcon {
 public:
  explicit FakeTray(TraySpec spec) : spec(std::move(spec)) {}
  std::string id() const override { return spec.id; }
  Status set_tooltip(const std::string& tooltip) override;
  std::string tooltip();
  std::vector<std::string> tooltip_history();
  TraySpec spec;

 private:
  std::mutex m_;
  std::vector<std::string> tooltips_;
};

class FakeApp : public App {
 public:
  FakeApp();
  explicit FakeApp(manifest::AppContext context);

  const manifest::AppContext& context() const override { return context_; }
  WindowPtr get_window(const std::string& label) override;
  std::vector<WindowPtr> windows() override;
  Result<WindowPtr> build_window(const WindowSettings& settings) override;
  Result<CursorPosition> cursor_position() override;
  Result<std::vector<WindowSnapshot>> window_snapshots() override;
  Status emit(const std::string& event, const Json& payload) override;
  Status emit_to(const std::string& label, const std::string& event, const Json& payload) override;
  Result<fs::path> app_config_dir() override;
  Result<fs::path> resource_dir() override;
  Result<fs::path> home_dir() override;
  Result<fs::path> executable_dir() override;
  bool is_main_thread() const override;
  Status post_to_main(std::function<void()> task) override;
  void request_exit(int code) override;
  void exit(int code) override;
  Status build_tray(const TraySpec& spec) override;
  MenuItemPtr menu_item(const std::string& id) override;
  TrayIconPtr tray_by_id(const std::string& id) override;
  Status show_notification(const Notification& n) override;
  void on_notification_action(std::function<void(const NotificationAction&)> listener) override;
  Status open_url(const std::string& url) override;
  Status open_path(const fs::path& path) override;
  Status pick_folder(const std::string& title,
                     std::function<void(std::optional<fs::path>)> done) override;

  // ---- test controls
  // Runs tasks posted with post_to_main (on the calling thread, which becomes "main" for the
  // duration). Returns how many ran.
  std::size_t drain_main();
  // Drops the posted tasks unrun, as a loop that ends before running them would.
  std::size_t discard_main();
  // Runs posted tasks on a dedicated thread that counts as the main thread from now on.
  void start_main_thread();
  void stop_main_thread();

  // Every call made off the main thread that the real shell carries to the main thread and
  // waits for there, by name ("cursor_position", "window_snapshots", "build_window", or a
  // window's own operation such as "is_visible"), in order. Reads done inside one such call
  // (a snapshot's) count with it.
  std::vector<std::string> main_thread_waits();
  void clear_main_thread_waits();

  // Pickers stay open, as a user leaves them, until the test closes them.
  std::size_t open_pickers();
  // Closes the oldest open picker with `choice` (nothing: cancelled) on the calling thread;
  // false when none is open.
  bool close_picker(std::optional<fs::path> choice);

  std::shared_ptr<FakeWindow> add_window(const std::string& label, bool visible = true);
  std::shared_ptr<FakeWindow> window(const std::string& label);  // typed lookup
  void simulate_notification_action(const NotificationAction& action);
  std::vector<EmittedEvent> events();
  std::vector<EmittedEvent> events_named(const std::string& name);
  void clear_events();

  void fail(const std::string& op,
            const std::string& error = "injected failure");  // "cursor_position",
  // "window_snapshots", "emit", "emit_to", "app_config_dir", "home_dir", "build_window",
  // "build_tray", "post_to_main", "show_notification", "open_url", "open_path", "pick_folder"
  void clear_failure(const std::string& op);

  // Settable values.
  CursorPosition cursor{0, 0};
  fs::path config_dir, resources, home, exe_dir;
  std::vector<std::string> picker_titles;
  // Every address and folder given to the default handler, in order.
  std::vector<std::string> opened;
  // Plays the default handler for addresses (called without the mutex held); none: nothing runs.
  std::function<Status(const std::string&)> url_handler;
  std::vector<Notification> notifications;
  std::vector<int> exit_requests, exits;
  std::vector<WindowSettings> built_windows;
  // Failures given to every window that build_window makes from now on (op -> error).
  std::map<std::string, std::string> built_window_failures;
  std::shared_ptr<FakeTray> tray;
  std::vector<std::string> events_to_closed_windows;
  // When set, request_exit() runs this hook the way the real loop runs on_run_event.
  std::function<void(App&, RunEvent&)> on_run_event;
  std::function<void(App&, const WindowPtr&, WindowEvent&)> on_window_event;

  std::mutex mutex;

 private:
  friend class FakeWindow;
  Status check(const std::string& op);
  void count_main_thread_wait(const std::string& op);
  manifest::AppContext context_;
  std::map<std::string, std::shared_ptr<FakeWindow>> windows_;
  std::map<std::string, std::shared_ptr<FakeMenuItem>> items_;
  std::vector<EmittedEvent> events_;
  std::vector<std::function<void(const NotificationAction&)>> listeners_;
  std::map<std::string, std::string> failures_;
  std::deque<std::function<void(std::optional<fs::path>)>> pickers_;
  std::deque<std::function<void()>> main_queue_;
  std::atomic<std::thread::id> main_thread_;
  std::thread main_runner_;
  std::atomic<bool> main_running_{false};
  std::condition_variable main_cv_;
  std::mutex waits_m_;  // apart from `mutex`: windows count their calls with theirs held
  std::vector<std::string> main_thread_waits_;
};

}  // namespace fake
