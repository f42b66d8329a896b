/*
 * Hand-written expected values for the access-table and gate tests: the application's own command
 * names, the plugin commands grouped by area, and the window keys that only local pages receive.
 * shell_keys expands each area into keys of the form "plugin:<area>|<command>", and all_keys adds
 * the own commands to give the full 140-key set. Nothing here is read from the configuration, so a
 * resolution fault cannot agree with itself. The tests compare the table's keys against all_keys
 * and its local-only grants against kLocalOnly.
 */
#pragma once
// The command keys the access table must hold, written out by hand so that the resolution from
// config/ is checked against them rather than against itself.
#include <set>
#include <string>
#include <vector>

namespace manifest_test {

// Own commands are bare names with no "plugin:" prefix, 22 of them, in byte order. The app
// manifest also declares desktop_login, open_pairing_page and pair_device, but they are not listed
// here because no capability grants them.
inline const std::vector<std::string> kOwnCommands = {
    "desktop_ack_drop",
    "desktop_cancel_login",
    "desktop_claim_tab",
    "desktop_detach_tab",
    "desktop_device_info",
    "desktop_login_start",
    "desktop_login_wait",
    "desktop_logout",
    "desktop_route_tab_drop",
    "desktop_save_session",
    "desktop_session",
    "desktop_set_theme",
    "desktop_set_window_surface",
    "desktop_shell_info",
    "desktop_window_close",
    "desktop_window_is_maximized",
    "desktop_window_minimize",
    "desktop_window_state",
    "desktop_window_toggle_maximize",
    "disconnect_device",
    "pick_folder",
    "runner_status",
};

// One plugin area: the short area name used in the key (for example "window", not the manifest key
// "core:window") and the command names under it.
struct Area {
  std::string name;
  std::vector<std::string> commands;
};

// Per-area counts are app 8, dialog 3, event 4, image 5, menu 22, notification 17, opener 2, path
// 8, resources 1, tray 12, webview 4 and window 32, which gives 118 plugin keys. Names repeated
// across areas, such as register_listener, still give distinct keys.
inline const std::vector<Area> kShellAreas = {
    {"app",
     {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
      "supports_multiple_windows", "framework_version", "version"}},
    {"dialog", {"message", "open", "save"}},
    {"event", {"emit", "emit_to", "listen", "unlisten"}},
    {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
    {"menu",
     {"append",
      "create_default",
      "get",
      "insert",
      "is_checked",
      "is_enabled",
      "items",
      "new",
      "popup",
      "prepend",
      "remove",
      "remove_at",
      "set_accelerator",
      "set_as_app_menu",
      "set_as_help_menu_for_nsapp",
      "set_as_window_menu",
      "set_as_windows_menu_for_nsapp",
      "set_checked",
      "set_enabled",
      "set_icon",
      "set_text",
      "text"}},
    {"notification",
     {"batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active",
      "get_pending", "is_permission_granted", "list_channels", "notify", "permission_state",
      "register_action_types", "register_listener", "remove_active", "remove_listener",
      "request_permission", "show"}},
    {"opener", {"open_url", "reveal_item_in_dir"}},
    {"path",
     {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
      "resolve_directory"}},
    {"resources", {"close"}},
    {"tray",
     {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
      "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path",
      "set_title", "set_tooltip", "set_visible"}},
    {"webview",
     {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
    {"window",
     {"activity_name",
      "available_monitors",
      "current_monitor",
      "cursor_position",
      "get_all_windows",
      "hide",
      "inner_position",
      "inner_size",
      "internal_toggle_maximize",
      "is_always_on_top",
      "is_closable",
      "is_decorated",
      "is_enabled",
      "is_focused",
      "is_fullscreen",
      "is_maximizable",
      "is_maximized",
      "is_minimizable",
      "is_minimized",
      "is_resizable",
      "is_visible",
      "monitor_from_point",
      "outer_position",
      "outer_size",
      "primary_monitor",
      "scale_factor",
      "scene_identifier",
      "set_focus",
      "show",
      "start_dragging",
      "theme",
      "title"}},
};

// These three are granted one by one only by the "default" capability, so the remote-platform
// origins never receive them, even though they are local pages' keys.
inline const std::set<std::string> kLocalOnly = {"plugin:window|hide", "plugin:window|set_focus",
                                                 "plugin:window|show"};

// Builds each key as "plugin:" + area + "|" + command; for example, area "window" with "show"
// gives "plugin:window|show".
inline std::set<std::string> shell_keys() {
  std::set<std::string> keys;
  for (const Area& area : kShellAreas) {
    for (const std::string& command : area.commands) {
      keys.insert("plugin:" + area.name + "|" + command);
    }
  }
  return keys;
}

// Own names carry no "plugin:" prefix, so they never collide with shell keys, and the union has
// 118 + 22 = 140 members.
inline std::set<std::string> all_keys() {
  std::set<std::string> keys = shell_keys();
  keys.insert(kOwnCommands.begin(), kOwnCommands.end());
  return keys;
}

}  // namespace manifest_test
