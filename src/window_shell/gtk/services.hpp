#pragma once
// Desktop services of the GTK backend, used by the GTK App: tray, application menu,
// notifications, folder picker, URL opener, single-instance guard. Functions marked "main thread"
// must be called there (the App carries calls over itself).
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "window_shell/window_shell.hpp"

namespace window_shell::gtk {

// Tray icon (StatusNotifierItem through libayatana-appindicator3) with its GtkMenu.
class TrayService {
 public:
  virtual ~TrayService() = default;
  virtual Status build(const TraySpec& spec) = 0;  // main thread
  virtual MenuItemPtr item(const std::string& id) = 0;
  virtual TrayIconPtr tray(const std::string& id) = 0;
};
// `post` carries work to the main thread (App::post_to_main); tray icon files are named from
// `app_id`, one per application and tray.
std::unique_ptr<TrayService> make_tray_service(std::function<Status(std::function<void()>)> post,
                                               std::string app_id);

// The application menu as a menu model. `quit` ends the application without an exit request.
Status install_app_menu(const std::vector<MenuEntry>& menu,
                        std::function<void()> quit);  // main thread
// Sends what is still queued on the session bus the menu and the tray share: the answer to the
// host whose Quit ended the loop would otherwise be lost with the process.
void flush_session_bus();  // main thread

// libnotify. A click on the body (the "default" action) is reported as the action id "tap".
class NotificationService {
 public:
  virtual ~NotificationService() = default;
  virtual Status show(const Notification& n) = 0;
  virtual void add_listener(std::function<void(const NotificationAction&)> listener) = 0;
};
// `app_name` is the sending application the server is given.
std::unique_ptr<NotificationService> make_notification_service(const std::string& app_name);
// Text for a notification body that a server reads as markup: "&", "<" and ">" as entities.
std::string escape_body_markup(const std::string& text);

// GtkFileChooserNative, SELECT_FOLDER, shown without waiting for it (main thread). `done` runs
// once on the main thread when it closes: the chosen folder, or nothing when cancelled or not a
// file-system path.
void show_folder_picker(const std::string& title,
                        std::function<void(std::optional<fs::path>)> done);

// The desktop's default handler for an address, or for a folder (GIO). Any thread; returns once
// the handler has started. Error: GIO's text.
Status open_with_default_handler(const std::string& uri);
Status open_folder_with_default_handler(const fs::path& folder);

// Single-instance guard over a Unix socket named from the application identifier, in
// $XDG_RUNTIME_DIR (else /tmp, owner-only).
class SingleInstance {
 public:
  virtual ~SingleInstance() = default;
};
// If a running instance answers, hands over {cwd, args} as JSON and gives nullptr (the caller
// then exits with code 0). If an instance that is alive holds the guard but does not take the
// hand-over, gives an error: this launch must not become a second instance. Otherwise listens
// and gives the guard (a guard whose owner is gone is taken over, with a trace);
// `on_second_instance` runs on an async-runtime worker for each later launch, launches being
// served concurrently.
Result<std::unique_ptr<SingleInstance>> acquire_single_instance(
    const std::string& app_id, const std::vector<std::string>& args,
    std::function<void(std::vector<std::string> args, std::string cwd)> on_second_instance);

}  // namespace window_shell::gtk
