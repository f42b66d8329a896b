/*
 * Builds the tray icon and the application menu, and dispatches tray clicks by item id. A click
 * can show the main window, restart the sidecar supervisor, start browser pairing in the
 * background, or request exit. Pairing is a spawned coroutine that starts and finishes the desktop
 * login, then shows and reloads the main window.
 */
#include "main/tray.hpp"

#include "main/diagnostics.hpp"
#include "main/lifecycle.hpp"
#include "shell_state/shell.hpp"
#include "sidecar/supervisor.hpp"
#include "signin/signin.hpp"

namespace shell {

using window_shell::App;
using window_shell::MenuEntry;
using window_shell::PredefinedItem;

// The status item starts disabled with the stopped label and is fetched by id after the tray is
// built; if it is absent, that is an error.
window_shell::Result<window_shell::MenuItemPtr> build_tray(App& app) {
  window_shell::TraySpec spec;
  spec.id = "main";
  spec.menu = {
      MenuEntry::item("runner-status", sidecar::label(sidecar::Stopped{}), false),
      MenuEntry::separator(),
      MenuEntry::item("open", "Открыть"),
      MenuEntry::item("diagnose", "Проверить связь"),
      MenuEntry::item("pair", "Подключить устройство"),
      MenuEntry::separator(),
      MenuEntry::item("quit", "Выход"),
  };
  spec.tooltip = "Velmora";
  spec.show_menu_on_left_click = false;
  // The default window icon, when present, becomes the tray icon as raw RGBA.
  if (const auto& icon = app.context().default_window_icon)
    spec.icon =
        window_shell::Rgba{.width = icon->width, .height = icon->height, .pixels = icon->rgba};
  // Captures app by reference, so the App must outlive the tray.
  spec.on_menu = [&app](const std::string& id) { on_menu(app, id); };
  if (auto built = app.build_tray(spec); !built) return std::unexpected(built.error());
  auto status = app.menu_item("runner-status");
  if (!status) return std::unexpected(std::string("tray: runner-status item missing"));
  return status;
}

void on_menu(App& app, const std::string& id) {
  if (id == "open") {
    show_window(app);
  } else if (id == "diagnose") {
    // Does nothing when the Shell state is not registered.
    if (auto state = app.state<Shell>()) state->supervisor->restart();
  } else if (id == "pair") {
    // Spawned so that the menu handler returns at once.
    runtime::spawn(pair_from_tray(app));
  } else if (id == "quit") {
    app.request_exit(0);
  }
}

runtime::Task<void> pair_from_tray(App& app) {
  // A failure at either step is logged and leaves the window as it was.
  if (auto started = co_await signin::begin_desktop_login(app); !started) {
    log_line("browser login: " + started.error());
    co_return;
  }
  if (auto finished = co_await signin::finish_desktop_login(app); !finished) {
    log_line("browser login: " + finished.error());
    co_return;
  }
  show_window(app);
  // The reload is best effort: a missing window or a failed eval is ignored.
  if (auto window = app.get_window("main")) (void)window->eval("window.location.reload()");
}

// Uses the configured product name and the package version for the first submenu and its About
// item.
window_shell::Result<std::vector<MenuEntry>> app_menu(App& app) {
  const auto& context = app.context();
  auto about = MenuEntry::standard(PredefinedItem::About,
                                   context.config.product_name + " " + context.package.version);
  using enum PredefinedItem;
  return std::vector<MenuEntry>{
      MenuEntry::submenu(
          context.config.product_name,
          {about, MenuEntry::separator(), MenuEntry::standard(Services), MenuEntry::separator(),
           MenuEntry::standard(Hide), MenuEntry::standard(HideOthers), MenuEntry::standard(ShowAll),
           MenuEntry::separator(), MenuEntry::standard(Quit)}),
      MenuEntry::submenu(
          "Edit", {MenuEntry::standard(Undo), MenuEntry::standard(Redo), MenuEntry::separator(),
                   MenuEntry::standard(Cut), MenuEntry::standard(Copy), MenuEntry::standard(Paste),
                   MenuEntry::standard(SelectAll)}),
      MenuEntry::submenu("Window", {MenuEntry::standard(Minimize), MenuEntry::standard(Fullscreen),
                                    MenuEntry::separator(), MenuEntry::standard(BringAllToFront)}),
  };
}

}  // namespace shell
