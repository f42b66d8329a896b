// The tray as a tray host sees it: the StatusNotifierItem and its dbusmenu over D-Bus.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <unistd.h>

#include <thread>

#include "desktop.hpp"
#include "support/dbus/menu_bus.hpp"
#include "window_shell/gtk/services.hpp"

namespace gtk_services_test {
namespace {

using window_shell::MenuEntry;
using window_shell::TraySpec;

// Interface named in every Properties.Get call, so `property` reads only StatusNotifierItem
// properties such as Id, Title, Status, Menu, IconName and IconThemePath.
constexpr const char* kItemIface = "org.kde.StatusNotifierItem";
// Interface for the menu object that `property(path, "Menu")` names; `layout` calls its GetLayout
// and `click` calls its Event.
constexpr const char* kMenuIface = "com.canonical.dbusmenu";

using LayoutEntry = test_dbus::MenuLayoutEntry;

// Each test gets its own bus connection and tray service, then queries the service as a tray host
// would. Every call goes to this process's own unique bus name, because the indicator is exported
// from the same process that runs the test. Menu callbacks land in `activated_` and `on_main_`.
class GtkTray : public testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_DISPLAY();
    bus_ = new_connection();
    // The service is given `post_to_main`; the first test relies on menu callbacks reaching
    // `on_menu` on the thread that owns the default main context.
    service_ = window_shell::gtk::make_tray_service(post_to_main, app_id());
  }
  // The service is destroyed before the loop is drained, so any teardown work it queues on the
  // main loop runs here rather than during the next test.
  void TearDown() override {
    service_.reset();
    // The indicator goes on the main loop; the next test's may take its object path.
    while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
    // The connection is released only after draining, so queued work that still uses the bus runs
    // while it is open.
    if (bus_) g_object_unref(bus_);
  }

  // The process id keeps the application id distinct between test processes running at the same
  // time, so their items and icon files do not collide.
  static std::string app_id() { return "com.test.tray" + std::to_string(getpid()); }

  // A menu with a disabled first item, two separators and an underscore in one label, which the
  // first test expects back doubled as "a__b". `on_menu` appends the clicked id and whether it ran
  // on the main context's owner thread, one entry in each vector per call.
  TraySpec spec(std::string id) {
    TraySpec s;
    s.id = std::move(id);
    s.tooltip = "Velmora";
    s.show_menu_on_left_click = false;
    s.menu = {MenuEntry::item("runner-status", "Раннер: остановлен", false),
              MenuEntry::separator(),
              MenuEntry::item("open", "Открыть"),
              MenuEntry::item("under", "a_b"),
              MenuEntry::separator(),
              MenuEntry::item("quit", "Выход")};
    s.on_menu = [this](const std::string& id) {
      activated_.push_back(id);
      // True only on the thread that currently owns the default context, which is the thread
      // iterating the main loop.
      on_main_.push_back(g_main_context_is_owner(g_main_context_default()));
    };
    return s;
  }

  // The item's object path: the node under the indicators' root whose Id ends in the tray's
  // id. The indicator exports itself once the bus connection is up, so this waits for it.
  std::string item_path(const std::string& tray_id) {
    std::string path;
    // The main loop must run while waiting, because the indicator is exported from that loop.
    iterate_until([&] { return !(path = find_item(tray_id)).empty(); });
    return path;
  }
  std::string find_item(const std::string& tray_id) {
    const std::string root = "/org/ayatana/NotificationItem";
    // Introspect returns XML describing the root, including one child node for each exported item.
    GVariant* reply = call(bus_, own_unique_name(), root, "org.freedesktop.DBus.Introspectable",
                           "Introspect", nullptr);
    if (!reply) return "";
    const char* xml = nullptr;
    // "&s" borrows the string from `reply`, so `reply` is released only after the XML has been
    // parsed.
    g_variant_get(reply, "(&s)", &xml);
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, nullptr);
    std::string found;
    // `info` is null when the XML does not parse, and `nodes` is a null-terminated array, so
    // either case simply ends the loop.
    for (int i = 0; info && info->nodes && info->nodes[i]; ++i) {
      std::string path = root + "/" + info->nodes[i]->path;
      std::string id = property(path, "Id");
      // For tray "main", an Id such as "x-main" matches but "x-mainx" does not. If several
      // children match, the last one wins.
      if (id.size() >= tray_id.size() && id.ends_with("-" + tray_id)) found = path;
    }
    if (info) g_dbus_node_info_unref(info);
    g_variant_unref(reply);
    return found;
  }

  // Returns a marker string instead of failing, so a broken lookup shows up as a readable mismatch
  // in EXPECT_EQ: "<no reply>" when the call fails, "<not a string>" when the value is not text.
  std::string property(const std::string& path, const std::string& name) {
    GVariant* reply = call(bus_, own_unique_name(), path, "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", kItemIface, name.c_str()));
    if (!reply) return "<no reply>";
    return test_dbus::string_property(reply).value_or("<not a string>");
  }

  std::vector<LayoutEntry> layout(const std::string& menu_path) {
    // GetLayout with parent 0, recursion depth -1 (every level) and an empty property list (all
    // properties), so the whole menu comes back.
    return test_dbus::menu_layout(call(bus_, own_unique_name(), menu_path, kMenuIface, "GetLayout",
                                       g_variant_new("(iias)", 0, -1, nullptr)));
  }

  void click(const std::string& menu_path, int id) {
    // The dbusmenu Event call: item id, event "clicked", data int32 0 and timestamp 0. A failed
    // call is ignored, so clicking a disabled item does not fail the test here.
    GVariant* reply = call(bus_, own_unique_name(), menu_path, kMenuIface, "Event",
                           g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
    if (reply) g_variant_unref(reply);
  }

  GDBusConnection* bus_ = nullptr;
  std::unique_ptr<window_shell::gtk::TrayService> service_;
  // Parallel to `on_main_`: entry i of each vector belongs to the same callback.
  std::vector<std::string> activated_;
  std::vector<bool> on_main_;
};

// The host sees the spec's tooltip as Title. The underscore in "a_b" comes back doubled, so GTK
// does not treat it as a mnemonic. Separators are reported as enabled.
TEST_F(GtkTray, HostSeesTitleAndExactMenuAndActivatesEnabledItemsOnTheMainThread) {
  ASSERT_TRUE(service_->build(spec("main")));
  const std::string path = item_path("main");
  EXPECT_EQ(property(path, "Title"), "Velmora");
  EXPECT_EQ(property(path, "Status"), "Active");
  const std::string menu = property(path, "Menu");

  auto entries = layout(menu);
  ASSERT_EQ(entries.size(), 6u);
  struct Want {
    std::string label;
    bool enabled, separator;
  };
  const Want want[] = {{"Раннер: остановлен", false, false},
                       {"", true, true},
                       {"Открыть", true, false},
                       {"a__b", true, false},
                       {"", true, true},
                       {"Выход", true, false}};
  for (std::size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(entries[i].label, want[i].label);
    EXPECT_EQ(entries[i].enabled, want[i].enabled);
    EXPECT_EQ(entries[i].separator, want[i].separator);
  }

  // The disabled status item does nothing; the clicks after it arrive in order.
  click(menu, entries[0].id);
  // Of the three clicks, entry 0 is the disabled item, so exactly two activations are expected:
  // "under" and then "quit".
  click(menu, entries[3].id);
  click(menu, entries[5].id);
  ASSERT_TRUE(iterate_until([&] { return activated_.size() >= 2; }));
  EXPECT_EQ(activated_, (std::vector<std::string>{"under", "quit"}));
  EXPECT_EQ(on_main_, (std::vector<bool>{true, true}));
}

// Setters called from a worker thread update the object's own value at once. The D-Bus side
// catches up only once the main loop applies the posted changes, in the order they were made.
TEST_F(GtkTray, TextAndTooltipChangesFromAnotherThreadLandInOrder) {
  ASSERT_TRUE(service_->build(spec("main")));
  auto status = service_->item("runner-status");
  auto icon = service_->tray("main");
  ASSERT_TRUE(status && icon);
  EXPECT_EQ(status->id(), "runner-status");
  EXPECT_EQ(status->is_enabled(), false);
  // Item lookup is by exact id: "Open" does not find "open".
  EXPECT_EQ(service_->item("Open"), nullptr);
  EXPECT_EQ(service_->tray("other"), nullptr);

  std::thread worker([&] {
    for (int i = 1; i <= 20; ++i) ASSERT_TRUE(status->set_text("Раннер: " + std::to_string(i)));
    ASSERT_TRUE(icon->set_tooltip("Velmora — Раннер: работает"));
  });
  worker.join();
  EXPECT_EQ(status->text(), "Раннер: 20");  // at once, before the main loop applied anything

  const std::string path = item_path("main");
  const std::string menu = property(path, "Menu");
  // Polls until the layout shows the last of the twenty texts, which confirms that none of the
  // earlier ones arrived after it.
  ASSERT_TRUE(iterate_until([&] { return layout(menu).front().label == "Раннер: 20"; }));
  // The host's Title follows the tooltip set from the worker thread.
  EXPECT_EQ(property(path, "Title"), "Velmora — Раннер: работает");
}

TEST_F(GtkTray, IconIsWrittenAsPngThatTheItemNames) {
  auto s = spec("main");
  const std::uint8_t pixels[] = {255, 0, 0, 255, 0, 255, 0, 128, 0, 0, 255, 0, 1, 2, 3, 4};
  // 2x2 RGBA takes 2*2*4 = 16 bytes, 8 per row.
  s.icon = window_shell::Rgba{2, 2, {std::begin(pixels), std::end(pixels)}};
  ASSERT_TRUE(service_->build(s));

  const std::string path = item_path("main");
  // The item names a directory and an icon name, and the PNG is that name with ".png" in that
  // directory.
  fs::path file = fs::path(property(path, "IconThemePath")) / (property(path, "IconName") + ".png");
  GError* error = nullptr;
  GdkPixbuf* read = gdk_pixbuf_new_from_file(file.c_str(), &error);
  ASSERT_NE(read, nullptr) << file << ": " << (error ? error->message : "");
  EXPECT_EQ(gdk_pixbuf_get_width(read), 2);
  EXPECT_EQ(gdk_pixbuf_get_height(read), 2);
  ASSERT_TRUE(gdk_pixbuf_get_has_alpha(read));
  const guchar* got = gdk_pixbuf_get_pixels(read);
  // The pixbuf's row stride may exceed 8 bytes, so each row is compared separately from its own
  // offset.
  const int stride = gdk_pixbuf_get_rowstride(read);
  for (int y = 0; y < 2; ++y)
    EXPECT_EQ(std::vector<std::uint8_t>(got + y * stride, got + y * stride + 8),
              std::vector<std::uint8_t>(pixels + y * 8, pixels + y * 8 + 8));
  g_object_unref(read);

  // A later start of the same application (one that ended without cleaning up, say) puts its
  // icon in place of this one: one file per application and tray, whatever happened before.
  service_.reset();
  // Destroying the service leaves the file in place.
  EXPECT_TRUE(fs::exists(file));
  service_ = window_shell::gtk::make_tray_service(post_to_main, app_id());
  // A changed first byte shows that the second build overwrote the file instead of leaving the old
  // one.
  s.icon->pixels[0] = 7;
  ASSERT_TRUE(service_->build(s));
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(file.parent_path()))
    files.push_back(entry.path());
  // Exactly one file remains in the directory, at the same path as before.
  EXPECT_EQ(files, std::vector<fs::path>{file});
  read = gdk_pixbuf_new_from_file(file.c_str(), nullptr);
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(gdk_pixbuf_get_pixels(read)[0], 7);
  g_object_unref(read);
  fs::remove_all(file.parent_path());
}

// Every case is built while tray "main" from the first build still exists, and each must fail with
// the exact error text.
TEST_F(GtkTray, RefusesBadSpecs) {
  ASSERT_TRUE(service_->build(spec("main")));
  struct Case {
    const char* name;
    std::function<TraySpec()> make;
    std::string error;
  };
  const Case cases[] = {
      {"same tray id", [&] { return spec("main"); }, "tray id already in use: main"},
      {"item id of another tray",
       [&] {
         auto s = spec("second");
         // Item ids must be unique across all trays, so "open", already used in main's menu, is
         // refused.
         s.menu = {MenuEntry::item("open", "x")};
         return s;
       },
       "menu item id already in use: open"},
      {"item id twice",
       [&] {
         auto s = spec("third");
         s.menu = {MenuEntry::item("x", "1"), MenuEntry::item("x", "2")};
         return s;
       },
       "menu item id already in use: x"},
      {"short icon",
       [&] {
         auto s = spec("fourth");
         // The menu is cleared so that only the icon can fail; otherwise the menu ids repeated
         // from "main" would be reported first.
         s.menu = {};
         s.icon = window_shell::Rgba{2, 2, std::vector<std::uint8_t>(15)};
         return s;
       },
       "tray icon: 2x2 RGBA needs 16 bytes, got 15"},
  };
  for (const auto& c : cases) {
    auto built = service_->build(c.make());
    ASSERT_FALSE(built) << c.name;
    EXPECT_EQ(built.error(), c.error) << c.name;
  }
  // A refused build registers nothing, not even a tray whose id was new.
  EXPECT_EQ(service_->tray("second"), nullptr);
}

}  // namespace
}  // namespace gtk_services_test
