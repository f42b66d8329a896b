// The application menu as a GMenu model with its actions. Linux desktops show no menu bar for
// this application (its windows are all page), so the model is attached to no window; it is
// exported on the session bus instead (org.gtk.Menus and org.gtk.Actions at kAppMenuPath), the
// form in which desktop menu hosts and tests read and activate it.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <iterator>
#include <memory>
#include <utility>

#include "window_shell/gtk/services.hpp"

namespace window_shell::gtk {

namespace {

constexpr const char* kAppMenuPath = "/org/velmora/AppMenu";

struct Standard {
  const char* action;
  const char* label;
  const char* accel;  // shown beside the label; nothing binds it
  const char* edit;   // the web view's editing command it runs, if it is one
};

// In the order of PredefinedItem.
constexpr Standard kStandard[] = {
    {"about", "About", nullptr, nullptr},
    {"services", "Services", nullptr, nullptr},
    {"hide", "Hide", "<Primary>h", nullptr},
    {"hide-others", "Hide Others", "<Primary><Alt>h", nullptr},
    {"show-all", "Show All", nullptr, nullptr},
    {"quit", "Quit", "<Primary>q", nullptr},
    {"undo", "Undo", "<Primary>z", WEBKIT_EDITING_COMMAND_UNDO},
    {"redo", "Redo", "<Primary><Shift>z", WEBKIT_EDITING_COMMAND_REDO},
    {"cut", "Cut", "<Primary>x", WEBKIT_EDITING_COMMAND_CUT},
    {"copy", "Copy", "<Primary>c", WEBKIT_EDITING_COMMAND_COPY},
    {"paste", "Paste", "<Primary>v", WEBKIT_EDITING_COMMAND_PASTE},
    {"select-all", "Select All", "<Primary>a", WEBKIT_EDITING_COMMAND_SELECT_ALL},
    {"minimize", "Minimize", "<Primary>m", nullptr},
    {"fullscreen", "Toggle Full Screen", "F11", nullptr},
    {"bring-all-to-front", "Bring All to Front", nullptr, nullptr},
};
static_assert(std::size(kStandard) ==
              static_cast<std::size_t>(PredefinedItem::BringAllToFront) + 1);

const Standard& standard(PredefinedItem item) { return kStandard[static_cast<std::size_t>(item)]; }

// "<name> <version>" of the About item, split at its last blank.
std::pair<std::string, std::string> name_and_version(const std::string& about_text) {
  auto blank = about_text.rfind(' ');
  if (blank == std::string::npos) return {about_text, ""};
  return {about_text.substr(0, blank), about_text.substr(blank + 1)};
}

std::vector<GtkWindow*> visible_windows() {
  std::vector<GtkWindow*> out;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next) {
    auto* window = GTK_WINDOW(l->data);
    if (gtk_widget_get_visible(GTK_WIDGET(window)) &&
        gtk_window_get_window_type(window) == GTK_WINDOW_TOPLEVEL)
      out.push_back(window);
  }
  g_list_free(all);
  return out;
}

GtkWindow* active_window() {
  for (auto* window : visible_windows())
    if (gtk_window_is_active(window)) return window;
  return nullptr;
}

void edit(const char* command) {
  GtkWindow* window = active_window();
  GtkWidget* focus = window ? gtk_window_get_focus(window) : nullptr;
  if (focus && WEBKIT_IS_WEB_VIEW(focus))
    webkit_web_view_execute_editing_command(WEBKIT_WEB_VIEW(focus), command);
}

struct Installed {
  GMenu* model = nullptr;
  GSimpleActionGroup* actions = nullptr;
  GDBusConnection* bus = nullptr;
  guint menu_export = 0, actions_export = 0;
  std::function<void()> quit;
  std::string name, version;

  ~Installed() {
    if (bus) {
      if (menu_export) g_dbus_connection_unexport_menu_model(bus, menu_export);
      if (actions_export) g_dbus_connection_unexport_action_group(bus, actions_export);
      g_object_unref(bus);
    }
    if (actions) g_object_unref(actions);
    if (model) g_object_unref(model);
  }
};

// Kept for the life of the process (or until the next install), never torn down at exit;
// main thread only.
Installed* g_installed = nullptr;

void run_action(const std::string& action) {
  if (!g_installed) return;
  for (const auto& s : kStandard)
    if (s.edit && action == s.action) return edit(s.edit);
  if (action == "quit") {
    if (g_installed->quit) g_installed->quit();
  } else if (action == "about") {
    gtk_show_about_dialog(nullptr, "program-name", g_installed->name.c_str(), "version",
                          g_installed->version.c_str(), nullptr);
  } else if (action == "hide") {
    for (auto* window : visible_windows()) gtk_window_iconify(window);
  } else if (action == "bring-all-to-front") {
    for (auto* window : visible_windows()) gtk_window_present(window);
  } else if (action == "minimize") {
    if (auto* window = active_window()) gtk_window_iconify(window);
  } else if (action == "fullscreen") {
    if (auto* window = active_window()) {
      GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
      if (gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN))
        gtk_window_unfullscreen(window);
      else
        gtk_window_fullscreen(window);
    }
  }
}

void on_activate(GSimpleAction* action, GVariant*, gpointer) {
  run_action(g_action_get_name(G_ACTION(action)));
}

void add_action(GSimpleActionGroup* group, PredefinedItem item) {
  const char* name = standard(item).action;
  if (g_action_map_lookup_action(G_ACTION_MAP(group), name)) return;
  GSimpleAction* action = g_simple_action_new(name, nullptr);
  g_signal_connect(action, "activate", G_CALLBACK(on_activate), nullptr);
  // These act on other applications, which this desktop has no notion of.
  bool usable = item != PredefinedItem::Services && item != PredefinedItem::HideOthers &&
                item != PredefinedItem::ShowAll;
  g_simple_action_set_enabled(action, usable);
  g_action_map_add_action(G_ACTION_MAP(group), G_ACTION(action));
  g_object_unref(action);
}

// One submenu; separators split it into sections, as menu models draw them.
Result<GMenu*> build_submenu(const MenuEntry& submenu, Installed& installed) {
  GMenu* menu = g_menu_new();
  GMenu* section = g_menu_new();
  auto close_section = [&] {
    if (g_menu_model_get_n_items(G_MENU_MODEL(section)) > 0)
      g_menu_append_section(menu, nullptr, G_MENU_MODEL(section));
    g_object_unref(section);
    section = g_menu_new();
  };
  for (const auto& entry : submenu.children) {
    if (entry.kind == MenuEntry::Kind::Separator) {
      close_section();
      continue;
    }
    if (entry.kind != MenuEntry::Kind::Predefined) {
      g_object_unref(section);
      g_object_unref(menu);
      return std::unexpected(
          std::string("application menu: only standard items and separators "
                      "can go into a submenu"));
    }
    const Standard& s = standard(entry.predefined);
    std::string label = entry.text.empty() ? s.label : entry.text;
    if (entry.predefined == PredefinedItem::About) {
      auto [name, version] = name_and_version(entry.about_text);
      installed.name = name;
      installed.version = version;
      if (entry.text.empty() && !name.empty()) label = "About " + name;
    }
    GMenuItem* item = g_menu_item_new(label.c_str(), (std::string("app.") + s.action).c_str());
    if (s.accel) g_menu_item_set_attribute(item, "accel", "s", s.accel);
    g_menu_append_item(section, item);
    g_object_unref(item);
    add_action(installed.actions, entry.predefined);
  }
  close_section();
  g_object_unref(section);
  return menu;
}

}  // namespace

Status install_app_menu(const std::vector<MenuEntry>& menu, std::function<void()> quit) {
  auto installed = std::make_unique<Installed>();
  installed->model = g_menu_new();
  installed->actions = g_simple_action_group_new();
  installed->quit = std::move(quit);
  for (const auto& entry : menu) {
    if (entry.kind != MenuEntry::Kind::Submenu)
      return std::unexpected(std::string("application menu: the top level holds submenus only"));
    auto submenu = build_submenu(entry, *installed);
    if (!submenu) return std::unexpected(submenu.error());
    g_menu_append_submenu(installed->model, entry.text.c_str(), G_MENU_MODEL(*submenu));
    g_object_unref(*submenu);
  }

  // Without a session bus the model is still kept; only nobody outside can reach it.
  installed->bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  delete std::exchange(g_installed, nullptr);  // the previous menu gives up the path first
  if (installed->bus) {
    installed->menu_export = g_dbus_connection_export_menu_model(
        installed->bus, kAppMenuPath, G_MENU_MODEL(installed->model), nullptr);
    installed->actions_export = g_dbus_connection_export_action_group(
        installed->bus, kAppMenuPath, G_ACTION_GROUP(installed->actions), nullptr);
  }
  g_installed = installed.release();
  return {};
}

void flush_session_bus() {
  if (g_installed && g_installed->bus)
    g_dbus_connection_flush_sync(g_installed->bus, nullptr, nullptr);
}

}  // namespace window_shell::gtk
