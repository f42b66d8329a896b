#pragma once
// The platform interface of the window shell. Everything above src/window_shell/ sees only
// this header (and bridge.hpp), never GTK. Backends: gtk/ (the real one) and the in-memory
// fake of tests/support.
//
// Threads: every method of App, Window, MenuItem and TrayIcon may be called from any thread;
// a backend carries native work to the main thread itself (and runs it inline when already
// there). Errors are values: Status / Result<T> with a short text.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <typeindex>
#include <vector>

#include "util/json.hpp"

namespace manifest {
struct AppContext;
}

namespace window_shell {

using util::Json;
template <class T>
using Result = std::expected<T, std::string>;
using Status = std::expected<void, std::string>;
namespace fs = std::filesystem;

struct Color {
  std::uint8_t r = 0, g = 0, b = 0, a = 0;
  bool operator==(const Color&) const = default;
};
struct PhysicalPosition {
  std::int32_t x = 0, y = 0;
};
struct PhysicalSize {
  std::uint32_t width = 0, height = 0;
};
struct CursorPosition {
  double x = 0, y = 0;
};
enum class Theme { Light, Dark };

// The translucent surface behind a window's content (the macOS visual-effect view; on GTK the
// window and web view are made transparent and these values are recorded).
struct VisualEffect {
  int material = 21;      // under-window background
  int blending_mode = 0;  // behind-window
  int state = 1;          // active
  double corner_radius = 0;
  bool below_all_subviews = true;
  bool resizes_with_content = true;
};

enum class TitleBarStyle { Visible, Transparent, Overlay };

struct WindowSettings {
  std::string label;
  std::string url;  // external page address
  std::string title;
  double width = 800, height = 600;
  std::optional<double> min_width, min_height;
  bool transparent = false;
  bool visible = true;
  bool drag_drop_enabled = true;  // the shell's own file drag-and-drop handler
  bool hidden_title = false;
  TitleBarStyle title_bar_style = TitleBarStyle::Visible;
  std::optional<std::pair<double, double>> traffic_light_position;
  std::optional<Color> background_color;
  bool resizable = true, decorations = true;
};

class Window {
 public:
  virtual ~Window() = default;
  virtual std::string label() const = 0;

  virtual Status show() = 0;
  virtual Status hide() = 0;
  virtual Status set_focus() = 0;
  virtual Status minimize() = 0;
  virtual Status unminimize() = 0;
  virtual Status maximize() = 0;
  virtual Status unmaximize() = 0;
  // A close request, as from the close button: the window-event hook sees it first.
  virtual Status close() = 0;
  // Destroys the window without a close request.
  virtual Status destroy() = 0;

  virtual Result<bool> is_visible() = 0;
  virtual Result<bool> is_minimized() = 0;
  virtual Result<bool> is_maximized() = 0;
  virtual Result<bool> is_fullscreen() = 0;
  virtual Result<bool> is_focused() = 0;
  virtual Result<PhysicalPosition> outer_position() = 0;  // frame, title bar included
  virtual Result<PhysicalSize> outer_size() = 0;
  virtual Result<PhysicalPosition> inner_position() = 0;
  virtual Result<PhysicalSize> inner_size() = 0;
  virtual Result<double> scale_factor() = 0;
  virtual Result<std::string> title() = 0;
  virtual Result<Theme> theme() = 0;

  // Surface.
  virtual Status check_native_view() = 0;  // the native view can be obtained
  virtual Status add_visual_effect(const VisualEffect& effect) = 0;
  virtual Status remove_visual_effect() = 0;  // no-op without one
  virtual Status set_background_color(Color c) = 0;
  virtual Status set_webview_background_color(Color c) = 0;
  virtual Status set_theme(Theme theme) = 0;

  // Web view.
  virtual Status navigate(const std::string& url) = 0;
  // Runs the script in the page bridge's isolated world of the top frame (bridge::kRelayWorld),
  // never in the page's own. Off the main thread it is posted without waiting.
  virtual Status eval(const std::string& script) = 0;
  virtual Result<std::string> url() = 0;
  virtual Status start_dragging() = 0;

  // Settings fixed when the window was built (backends that know them override).
  virtual Result<bool> is_resizable() { return true; }
  virtual Result<bool> is_decorated() { return true; }
};

using WindowPtr = std::shared_ptr<Window>;

// A window's place and state as read in one go, each value as the window reported it.
struct WindowSnapshot {
  WindowPtr window;
  std::string label;
  Result<bool> visible, minimized;
  Result<PhysicalPosition> outer_position;
  Result<PhysicalSize> outer_size;
  Result<double> scale_factor;
};
// Reads `window` for a snapshot; a backend calls it where the reads cost nothing each (on the
// main thread for the GTK one).
WindowSnapshot read_snapshot(const WindowPtr& window);

// ---------------------------------------------------------------- menus, tray

class MenuItem {
 public:
  virtual ~MenuItem() = default;
  virtual std::string id() const = 0;
  virtual Status set_text(const std::string& text) = 0;  // performed on the main thread
  virtual Result<std::string> text() = 0;
  virtual Result<bool> is_enabled() = 0;
};
using MenuItemPtr = std::shared_ptr<MenuItem>;

enum class PredefinedItem {
  About,
  Services,
  Hide,
  HideOthers,
  ShowAll,
  Quit,
  Undo,
  Redo,
  Cut,
  Copy,
  Paste,
  SelectAll,
  Minimize,
  Fullscreen,
  BringAllToFront,
};

struct MenuEntry {
  enum class Kind { Item, Separator, Predefined, Submenu } kind = Kind::Item;
  std::string id;    // Item
  std::string text;  // Item and Submenu
  bool enabled = true;
  std::optional<std::string> accelerator;
  PredefinedItem predefined = PredefinedItem::About;
  std::vector<MenuEntry> children;  // Submenu
  std::string about_text;           // Predefined About: "<name> <version>"

  static MenuEntry item(std::string id, std::string text, bool enabled = true) {
    MenuEntry e;
    e.id = std::move(id);
    e.text = std::move(text);
    e.enabled = enabled;
    return e;
  }
  static MenuEntry separator() {
    MenuEntry e;
    e.kind = Kind::Separator;
    return e;
  }
  static MenuEntry standard(PredefinedItem which, std::string about_text = {}) {
    MenuEntry e;
    e.kind = Kind::Predefined;
    e.predefined = which;
    e.about_text = std::move(about_text);
    return e;
  }
  static MenuEntry submenu(std::string text, std::vector<MenuEntry> children) {
    MenuEntry e;
    e.kind = Kind::Submenu;
    e.text = std::move(text);
    e.children = std::move(children);
    return e;
  }
};

struct Rgba {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> pixels;  // width * height * 4
};

struct TraySpec {
  std::string id;
  std::vector<MenuEntry> menu;  // Item and Separator entries
  std::string tooltip;
  bool show_menu_on_left_click = true;
  std::optional<Rgba> icon;
  std::function<void(const std::string& item_id)> on_menu;  // called on the main thread
};

class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  virtual std::string id() const = 0;
  virtual Status set_tooltip(const std::string& tooltip) = 0;
};
using TrayIconPtr = std::shared_ptr<TrayIcon>;

// ---------------------------------------------------------------- notifications

struct Notification {
  std::string title;
  std::string body;
  std::map<std::string, Json> extra;
};
struct NotificationAction {
  std::string action_id;  // "tap" for a click on the notification itself
  std::optional<Notification> notification;
};

// ---------------------------------------------------------------- dialogs, monitors

struct MessageDialog {
  std::string title;
  std::string message;
  enum class Kind { Info, Warning, Error } kind = Kind::Info;
  enum class Buttons { Ok, OkCancel, YesNo } buttons = Buttons::Ok;
};

struct FileDialog {
  std::string title;
  bool save = false;       // a save dialog (one file); otherwise an open dialog
  bool directory = false;  // open: folders instead of files
  bool multiple = false;   // open: several selections
  std::optional<fs::path> default_path;
  std::vector<std::pair<std::string, std::vector<std::string>>> filters;  // name, extensions
};

struct Monitor {
  std::string name;
  PhysicalPosition position;
  PhysicalSize size;
  double scale_factor = 1;
  bool primary = false;
};

// ---------------------------------------------------------------- events, hooks

struct RunEvent {
  enum class Kind { ExitRequested, Exit, Other } kind = Kind::Other;
  int exit_code = 0;
  // For ExitRequested: keeps the application running.
  std::function<void()> prevent_exit;
};

struct WindowEvent {
  enum class Kind { CloseRequested, Destroyed, Focused, Other } kind = Kind::Other;
  std::function<void()> prevent_close;  // CloseRequested only
};

class App;

// One page call of an own command, after the gate admitted it.
struct Invoke {
  std::string command;
  Json args;  // a JSON object
  WindowPtr window;
  std::string webview_label;
  // Answers the call exactly once, from any thread.
  std::function<void(Result<Json>)> respond;
};

struct Hooks {
  // Own commands: true when handled (the bridge answers "Command X not found" otherwise).
  std::function<bool(App&, Invoke)> invoke_handler;
  std::function<Result<std::vector<MenuEntry>>(App&)> app_menu;
  std::function<Status(App&)> setup;
  std::function<void(App&, const WindowPtr&, WindowEvent&)> on_window_event;
  std::function<void(App&, RunEvent&)> on_run_event;
  std::function<void(App&, std::vector<std::string> args, std::string cwd)> on_second_instance;
};

// ---------------------------------------------------------------- the application handle

class App {
 public:
  virtual ~App() = default;

  // State store, one value per type.
  template <class T>
  void manage(std::shared_ptr<T> value) {
    std::lock_guard lock(state_mutex_);
    state_.emplace(std::type_index(typeid(T)), std::move(value));
  }
  template <class T>
  std::shared_ptr<T> state() const {
    std::lock_guard lock(state_mutex_);
    auto it = state_.find(std::type_index(typeid(T)));
    return it == state_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }

  virtual const manifest::AppContext& context() const = 0;

  // Windows.
  virtual WindowPtr get_window(const std::string& label) = 0;
  virtual std::vector<WindowPtr> windows() = 0;
  // Refuses a label in use.
  virtual Result<WindowPtr> build_window(const WindowSettings& settings) = 0;
  virtual Result<CursorPosition> cursor_position() = 0;
  // Every window of windows() read in one go: one trip to the main thread for all of them,
  // where reading each value on its own would make one trip per value and window.
  virtual Result<std::vector<WindowSnapshot>> window_snapshots() = 0;

  // Events, delivered to pages that listen for them.
  virtual Status emit(const std::string& event, const Json& payload) = 0;
  virtual Status emit_to(const std::string& label, const std::string& event,
                         const Json& payload) = 0;

  // Directories.
  virtual Result<fs::path> app_config_dir() = 0;  // created with its parents
  virtual Result<fs::path> resource_dir() = 0;
  virtual Result<fs::path> home_dir() = 0;
  virtual Result<fs::path> executable_dir() = 0;

  // Main thread.
  virtual bool is_main_thread() const = 0;
  // Posts without waiting; an error when the event loop is gone.
  virtual Status post_to_main(std::function<void()> task) = 0;

  // Exit: request() goes through on_run_event (which may prevent it); exit() ends the loop
  // with the final exit event only (the application menu's Quit, a log-out).
  virtual void request_exit(int code) = 0;
  virtual void exit(int code) = 0;

  // Tray and menus.
  // Builds the tray icon with its menu; the menu's items are found by id afterwards.
  virtual Status build_tray(const TraySpec& spec) = 0;
  virtual MenuItemPtr menu_item(const std::string& id) = 0;
  virtual TrayIconPtr tray_by_id(const std::string& id) = 0;

  // Notifications.
  virtual Status show_notification(const Notification& n) = 0;
  virtual void on_notification_action(std::function<void(const NotificationAction&)> listener) = 0;

  // The desktop's default handler for an address (http, https, mailto, tel, ...) or a folder.
  // Returns once the handler has been started and never waits for it to end: a browser that
  // was not running yet may stay in the foreground for hours. Any thread.
  virtual Status open_url(const std::string& url) = 0;
  virtual Status open_path(const fs::path& path) = 0;

  // The folder picker, open without holding any thread: `done` runs once on the main thread
  // when it closes, with the chosen folder, or nothing when cancelled or not a file-system path.
  // Any thread; an error when it cannot be shown. `done` is dropped unrun then, and when the
  // loop ends with the picker still to be shown.
  virtual Status pick_folder(const std::string& title,
                             std::function<void(std::optional<fs::path>)> done) = 0;

  // Native dialogs that do not block: `done` runs once on the main thread, with true for OK/Yes
  // (message) or the chosen paths, empty when cancelled (file). Backends without them refuse.
  virtual Status show_message_dialog(const MessageDialog&, std::function<void(bool)>) {
    return std::unexpected("message dialogs are not supported by this window shell");
  }
  virtual Status show_file_dialog(const FileDialog&, std::function<void(std::vector<fs::path>)>) {
    return std::unexpected("file dialogs are not supported by this window shell");
  }
  virtual Result<std::vector<Monitor>> monitors() {
    return std::unexpected("monitors are not supported by this window shell");
  }

 private:
  mutable std::mutex state_mutex_;
  std::map<std::type_index, std::shared_ptr<void>> state_;
};

// Runs `task` on the main thread and waits for its outcome: inline when already there.
// Errors: "main thread dispatch: " + the post error; "main thread result: channel closed"
// when the task was dropped unrun; otherwise the task's own error.
Status run_on_main_and_wait(App& app, std::function<Status()> task);

}  // namespace window_shell
