#pragma once
// The tray icon with its menu, and the application menu.
#include <string>
#include <vector>

#include "runtime/runtime.hpp"
#include "window_shell/window_shell.hpp"

namespace shell {

// Builds the tray icon "main"; answers its runner-status item, which the supervisor updates.
window_shell::Result<window_shell::MenuItemPtr> build_tray(window_shell::App& app);
// The tray's menu events, by item id.
void on_menu(window_shell::App& app, const std::string& id);
// Browser sign-in started from the tray: start, wait, then bring the main window back.
runtime::Task<void> pair_from_tray(window_shell::App& app);
// The application menu: product, Edit and Window submenus of standard items.
window_shell::Result<std::vector<window_shell::MenuEntry>> app_menu(window_shell::App& app);

}  // namespace shell
