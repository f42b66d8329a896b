/*
 * Tests the tray and application menus built on the fake app. `shell::build_tray` creates tray
 * "main" with the product name as tooltip, the window icon when the configuration has one and a
 * seven-entry menu. It returns the handle of the disabled runner-status item. The menu callback
 * compares ids exactly: "open" shows, restores and focuses the main window, "quit" requests exit
 * code 0, and "diagnose" needs a registered Shell. `shell::app_menu` builds three submenus of
 * predefined items.
 */
#include "main/tray.hpp"

#include <gtest/gtest.h>

#include "fake_shell/fake_shell.hpp"
#include "shell_state/shell.hpp"
#include "sidecar/supervisor.hpp"
#include "test_support.hpp"

using window_shell::MenuEntry;
using window_shell::PredefinedItem;

namespace {

// The icon is 32 by 32 with 4096 bytes, 32 × 32 × 4, all set to 7 so the test can compare pixels
// exactly.
manifest::AppContext context_with_icon(bool icon) {
  manifest::AppContext context;
  context.config.product_name = "Velmora";
  context.config.version = "0.1.0";
  context.package.name = "Velmora";
  context.package.version = "0.1.0";
  if (icon)
    context.default_window_icon = manifest::Icon{32, 32, std::vector<std::uint8_t>(4096, 7)};
  return context;
}

// kind, id, text, enabled: what a tray host shows.
using Row = std::tuple<MenuEntry::Kind, std::string, std::string, bool>;

// Reduces each entry to what a tray host displays and checks along the way that no entry has a
// keyboard accelerator.
std::vector<Row> rows(const std::vector<MenuEntry>& menu) {
  std::vector<Row> out;
  for (const auto& e : menu) {
    EXPECT_FALSE(e.accelerator.has_value()) << e.id;
    out.emplace_back(e.kind, e.id, e.text, e.enabled);
  }
  return out;
}

}  // namespace

TEST(Tray, MenuTooltipAndIcon) {
  fake::FakeApp app(context_with_icon(true));
  auto status = shell::build_tray(app);
  ASSERT_TRUE(status.has_value()) << status.error();
  ASSERT_TRUE(app.tray);
  const auto& spec = app.tray->spec;
  EXPECT_EQ(spec.id, "main");
  EXPECT_EQ(spec.tooltip, "Velmora");
  // The menu opens only on a right-click-style action, not on a left click.
  EXPECT_FALSE(spec.show_menu_on_left_click);
  ASSERT_TRUE(spec.icon.has_value());
  EXPECT_EQ(spec.icon->width, 32u);
  EXPECT_EQ(spec.icon->height, 32u);
  EXPECT_EQ(spec.icon->pixels, std::vector<std::uint8_t>(4096, 7));

  using K = MenuEntry::Kind;
  const std::vector<Row> expected{
      {K::Item, "runner-status", "Раннер: остановлен", false},
      {K::Separator, "", "", true},
      {K::Item, "open", "Открыть", true},
      {K::Item, "diagnose", "Проверить связь", true},
      {K::Item, "pair", "Подключить устройство", true},
      {K::Separator, "", "", true},
      {K::Item, "quit", "Выход", true},
  };
  EXPECT_EQ(rows(spec.menu), expected);

  // The returned item is the tray's own entry, the one the supervisor will retitle.
  EXPECT_EQ(*status, app.menu_item("runner-status"));
  EXPECT_EQ((*status)->text(), std::string("Раннер: остановлен"));
  EXPECT_EQ((*status)->is_enabled(), false);
}

TEST(Tray, BuiltWithoutIconWhenTheConfigurationHasNone) {
  fake::FakeApp app(context_with_icon(false));
  ASSERT_TRUE(shell::build_tray(app).has_value());
  EXPECT_FALSE(app.tray->spec.icon.has_value());
  EXPECT_EQ(app.tray->spec.menu.size(), 7u);
}

TEST(Tray, BuildFailureIsReturned) {
  fake::FakeApp app;
  app.fail("build_tray", "no status area");
  auto status = shell::build_tray(app);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error(), "no status area");
}

TEST(TrayMenu, ActsOnExactIdsOnly) {
  // Ids differing in case, spacing or a trailing newline, the empty id and the inert status row
  // must change nothing. That means no exit request and no window shown.
  for (const char* id : {"Open", "quit ", " open", "", "runner-status", "QUIT", "pair\n"}) {
    SCOPED_TRACE(id);
    fake::FakeApp app;
    auto main = app.add_window("main", false);
    ASSERT_TRUE(shell::build_tray(app).has_value());
    app.tray->spec.on_menu(id);
    EXPECT_TRUE(app.exit_requests.empty());
    EXPECT_FALSE(main->visible);
  }

  fake::FakeApp app;
  auto main = app.add_window("main", false);
  main->minimized = true;
  ASSERT_TRUE(shell::build_tray(app).has_value());
  app.tray->spec.on_menu("open");
  EXPECT_TRUE(main->visible);
  EXPECT_FALSE(main->minimized);
  EXPECT_TRUE(main->focused);

  // Without a registered Shell, "diagnose" returns without acting.
  app.tray->spec.on_menu("diagnose");  // no Shell yet: nothing
  app.tray->spec.on_menu("quit");
  // "quit" records a single exit request with code 0.
  EXPECT_EQ(app.exit_requests, std::vector<int>{0});
}

// With a Shell but no stored token, "diagnose" leaves the supervisor Stopped after one step.
TEST(TrayMenu, DiagnoseWithoutTokenStartsNothing) {
  fake::FakeApp app;
  auto item = std::make_shared<fake::FakeMenuItem>("runner-status", "", false);
  auto supervisor = sidecar::Supervisor::make(
      app, {"/nonexistent/runner", "ws://x", "/ws", "/snivo", "/tmp/runner"}, item);
  auto state = std::make_shared<shell::Shell>();
  state->supervisor = supervisor;
  app.manage(state);

  shell::on_menu(app, "diagnose");
  EXPECT_TRUE(supervisor->tick());
  EXPECT_TRUE(std::holds_alternative<sidecar::Stopped>(supervisor->status()));
  supervisor->shutdown();
}

TEST(AppMenu, ThreeSubmenusOfStandardItems) {
  fake::FakeApp app(context_with_icon(false));
  auto menu = shell::app_menu(app);
  ASSERT_TRUE(menu.has_value()) << menu.error();
  // Exactly three submenus, compared in order below.
  ASSERT_EQ(menu->size(), 3u);

  using P = PredefinedItem;
  // nullopt marks a separator.
  using Items = std::vector<std::optional<P>>;
  auto items_of = [](const MenuEntry& submenu) {
    Items out;
    for (const auto& e : submenu.children) {
      EXPECT_TRUE(e.kind == MenuEntry::Kind::Predefined || e.kind == MenuEntry::Kind::Separator);
      EXPECT_TRUE(e.id.empty());
      // Separators are recorded as nullopt so the expected lists can mark where they fall.
      out.push_back(e.kind == MenuEntry::Kind::Separator ? std::nullopt
                                                         : std::optional<P>(e.predefined));
    }
    return out;
  };
  const std::vector<std::pair<std::string, Items>> expected{
      {"Velmora",
       {P::About, std::nullopt, P::Services, std::nullopt, P::Hide, P::HideOthers, P::ShowAll,
        std::nullopt, P::Quit}},
      {"Edit", {P::Undo, P::Redo, std::nullopt, P::Cut, P::Copy, P::Paste, P::SelectAll}},
      {"Window", {P::Minimize, P::Fullscreen, std::nullopt, P::BringAllToFront}},
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto& submenu = (*menu)[i];
    EXPECT_EQ(submenu.kind, MenuEntry::Kind::Submenu);
    EXPECT_TRUE(submenu.enabled);
    EXPECT_EQ(submenu.text, expected[i].first);
    EXPECT_EQ(items_of(submenu), expected[i].second) << submenu.text;
  }
  // The About item's text is the product name followed by the version.
  EXPECT_EQ((*menu)[0].children[0].about_text, "Velmora 0.1.0");
}
