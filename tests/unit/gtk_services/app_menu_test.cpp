// The application menu as a menu host reads it from the session bus.
#include "desktop.hpp"
#include "window_shell/gtk/services.hpp"

namespace gtk_services_test {
namespace {

using window_shell::MenuEntry;
using window_shell::PredefinedItem;

// The menu model and the action group are both looked up at this object path, so the test expects
// the code under test to export both of them here.
constexpr const char* kPath = "/org/velmora/AppMenu";

// Every entry is a standard item or a separator, grouped under three submenus. The first test
// expects exactly these entries back, each with a display label and an "app."-prefixed action.
std::vector<MenuEntry> shell_menu() {
  using enum PredefinedItem;
  return {
      MenuEntry::submenu("Velmora", {MenuEntry::standard(About, "Velmora 0.1.0"),
                                     MenuEntry::separator(), MenuEntry::standard(Services),
                                     MenuEntry::separator(), MenuEntry::standard(Hide),
                                     MenuEntry::standard(HideOthers), MenuEntry::standard(ShowAll),
                                     MenuEntry::separator(), MenuEntry::standard(Quit)}),
      MenuEntry::submenu(
          "Edit", {MenuEntry::standard(Undo), MenuEntry::standard(Redo), MenuEntry::separator(),
                   MenuEntry::standard(Cut), MenuEntry::standard(Copy), MenuEntry::standard(Paste),
                   MenuEntry::standard(SelectAll)}),
      MenuEntry::submenu("Window", {MenuEntry::standard(Minimize), MenuEntry::standard(Fullscreen),
                                    MenuEntry::separator(), MenuEntry::standard(BringAllToFront)})};
}

// Returns an empty string when the item has no such attribute or it is not of type "s", so a
// missing label compares unequal instead of crashing; the "s" format hands back a newly allocated
// copy, which is why it is freed.
std::string attribute(GMenuModel* model, int index, const char* name) {
  gchar* value = nullptr;
  if (!g_menu_model_get_item_attribute(model, index, name, "s", &value)) return "";
  std::string out = value;
  g_free(value);
  return out;
}

// A remote menu model fills in as the main loop turns; this reads it whole, with sections
// shown as "--" between groups of labels.
std::vector<std::string> labels(GMenuModel* submenu) {
  std::vector<std::string> out;
  // Each top-level item of a submenu is expected to be a section link; any item without one is
  // skipped.
  for (int s = 0; s < g_menu_model_get_n_items(submenu); ++s) {
    GMenuModel* section = g_menu_model_get_item_link(submenu, s, G_MENU_LINK_SECTION);
    if (!section) continue;
    // A section of a remote model starts out empty and fills in later, so the loop turns until it
    // has items. For sections [About] and [Services], this function returns "About -> app.about",
    // "--", "Services -> app.services".
    iterate_until([&] { return g_menu_model_get_n_items(section) > 0; });
    if (!out.empty()) out.push_back("--");
    for (int i = 0; i < g_menu_model_get_n_items(section); ++i)
      out.push_back(attribute(section, i, "label") + " -> " + attribute(section, i, "action"));
    // The link getter returns a new reference.
    g_object_unref(section);
  }
  return out;
}

class GtkAppMenu : public testing::Test {
 protected:
  // A connection of its own, so the menu is read as another client on the bus would read it, not
  // through the connection that exports it.
  void SetUp() override { bus_ = new_connection(); }
  void TearDown() override {
    if (bus_) g_object_unref(bus_);
  }
  GDBusConnection* bus_ = nullptr;
};

TEST_F(GtkAppMenu, IsExportedWithTheStandardItemsAndQuitCallsQuit) {
  int quits = 0;
  ASSERT_TRUE(window_shell::gtk::install_app_menu(shell_menu(), [&] { ++quits; }));

  const std::string me = own_unique_name();
  GDBusMenuModel* menu = g_dbus_menu_model_get(bus_, me.c_str(), kPath);
  g_menu_model_get_n_items(G_MENU_MODEL(menu));  // subscribes
  // The three top-level items match the three submenus of shell_menu.
  ASSERT_TRUE(iterate_until([&] { return g_menu_model_get_n_items(G_MENU_MODEL(menu)) == 3; }));
  const char* titles[] = {"Velmora", "Edit", "Window"};
  // Labels come from the code under test, not from this test's names: for example, Fullscreen is
  // shown as "Toggle Full Screen" with action app.fullscreen.
  const std::vector<std::string> items[] = {
      {"About Velmora -> app.about", "--", "Services -> app.services", "--", "Hide -> app.hide",
       "Hide Others -> app.hide-others", "Show All -> app.show-all", "--", "Quit -> app.quit"},
      {"Undo -> app.undo", "Redo -> app.redo", "--", "Cut -> app.cut", "Copy -> app.copy",
       "Paste -> app.paste", "Select All -> app.select-all"},
      {"Minimize -> app.minimize", "Toggle Full Screen -> app.fullscreen", "--",
       "Bring All to Front -> app.bring-all-to-front"},
  };
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(titles[i]);
    EXPECT_EQ(attribute(G_MENU_MODEL(menu), i, "label"), titles[i]);
    GMenuModel* sub = g_menu_model_get_item_link(G_MENU_MODEL(menu), i, G_MENU_LINK_SUBMENU);
    ASSERT_NE(sub, nullptr);
    iterate_until([&] { return g_menu_model_get_n_items(sub) > 0; });
    EXPECT_EQ(labels(sub), items[i]);
    g_object_unref(sub);
  }
  g_object_unref(menu);

  GDBusActionGroup* actions = g_dbus_action_group_get(bus_, me.c_str(), kPath);
  g_action_group_list_actions(G_ACTION_GROUP(actions));  // subscribes
  ASSERT_TRUE(iterate_until(
      [&] { return g_action_group_has_action(G_ACTION_GROUP(actions), "bring-all-to-front"); }));
  // Services is exported disabled and quit enabled. Activating quit goes over the bus and is
  // handled on the main loop, so the count is awaited rather than checked at once.
  EXPECT_FALSE(g_action_group_get_action_enabled(G_ACTION_GROUP(actions), "services"));
  EXPECT_TRUE(g_action_group_get_action_enabled(G_ACTION_GROUP(actions), "quit"));
  g_action_group_activate_action(G_ACTION_GROUP(actions), "quit", nullptr);
  EXPECT_TRUE(iterate_until([&] { return quits == 1; }));
  g_object_unref(actions);
}

// A custom entry (an id and text, no standard item) must make install_app_menu return false,
// whether it sits at the top level or inside a submenu.
TEST_F(GtkAppMenu, RefusesEntriesThatAreNotStandardItems) {
  MenuEntry custom;
  custom.id = "x";
  custom.text = "X";
  struct Case {
    const char* name;
    std::vector<MenuEntry> menu;
  };
  const Case cases[] = {
      {"item at the top", {custom}},
      {"custom item in a submenu", {MenuEntry::submenu("Edit", {custom})}},
  };
  for (const auto& c : cases)
    EXPECT_FALSE(window_shell::gtk::install_app_menu(c.menu, [] {})) << c.name;
}

}  // namespace
}  // namespace gtk_services_test
