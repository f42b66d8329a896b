// A session without a window manager: minimise and maximise requests are never answered, and
// the window commands, the overlay title bar's state and drop routing's target search report the
// state the window has, not the one that was asked for. The test runs its own X server, with no
// window manager on it, and points itself and the shell at it.
#include <gtest/gtest.h>

#include <thread>

#include "e2e/support/e2e.hpp"
#include "e2e/windows/window_tools.hpp"

namespace e2e {
namespace {

constexpr const char* kTarget = "/acme/target";

class NoWindowManagerE2E : public DevelopmentOriginTest {
 protected:
  void SetUp() override {
    DevelopmentOriginTest::SetUp();
    if (IsSkipped() || HasFailure()) return;
    display_ = std::make_unique<PrivateDisplay>(desktop_.temp().path);
    ASSERT_FALSE(display_->name().empty()) << display_->error();
  }
  void TearDown() override {
    shell_.reset();
    display_.reset();
  }

  Json invoke(const std::string& label, const std::string& command) {
    auto r = platform_->eval(label, "return await shell.invoke(" + Json(command).dump() + ");");
    EXPECT_TRUE(r && r->value("ok", false)) << command << ": " << (r ? r->dump() : "no answer");
    return r ? r->value("value", Json()) : Json();
  }
  Json in_page(const std::string& label, const std::string& js) {
    auto r = platform_->eval(label, js);
    EXPECT_TRUE(r && r->value("ok", false)) << js << ": " << (r ? r->dump() : "no answer");
    return r ? r->value("value", Json()) : Json();
  }
  // Longer than any request takes, so that only what the window has is left to report.
  static void settle() { std::this_thread::sleep_for(1500ms); }

  std::unique_ptr<PrivateDisplay> display_;
  std::unique_ptr<Shell> shell_;
};

TEST_F(NoWindowManagerE2E, WindowStateIsTheWindowsOwnWhenNobodyActsOnRequests) {
  shell_ = start(options());
  ASSERT_FALSE(HasFailure());

  // Maximise is asked for and answered as the command's result, but nothing maximises.
  EXPECT_EQ(invoke(kMainPage, "desktop_window_toggle_maximize"), true);
  settle();
  EXPECT_EQ(invoke(kMainPage, "desktop_window_is_maximized"), false);
  EXPECT_EQ(invoke(kMainPage, "desktop_window_state"),
            (Json{{"maximized", false}, {"fullscreen", false}}));
  EXPECT_EQ(invoke(kMainPage, "desktop_window_toggle_maximize"), true)
      << "a window that is not maximised is maximised by the toggle";

  // A minimised window that nobody minimised is still a drop target.
  auto detached = platform_->eval(kMainPage,
                                  "return await shell.invoke('desktop_detach_tab', {orgSlug: "
                                  "'acme', path: '/target', title: 'Drop target'});");
  ASSERT_TRUE(detached && (*detached)["value"] == "tab-1") << (detached ? detached->dump() : "");
  ASSERT_TRUE(platform_->wait_ready(kTarget, 60s)) << shell_->stderr_text();
  in_page(kTarget, R"(
    await shell.event.listen('desktop:drop-tab', (e) => shell.invoke('desktop_ack_drop',
        {requestId: e.payload.requestId, accepted: true}));
    return true;)");
  std::optional<unsigned long> main_id, target_id;
  ASSERT_TRUE(wait_until([&] {
    main_id = window_titled(shell_->pid(), "Velmora");
    target_id = window_titled(shell_->pid(), "Drop target");
    return main_id && target_id;
  })) << "windows of the shell on the bare display";
  ASSERT_TRUE(move_window(*main_id, 0, 0, 960, 640));
  ASSERT_TRUE(move_window(*target_id, 980, 660, 280, 300));
  ASSERT_TRUE(wait_until([&] {
    Json p = in_page(kTarget, "return await shell.window.getCurrent().outerPosition();");
    return p.value("x", -1) == 980 && p.value("y", -1) == 660;
  })) << "the target window did not move";

  EXPECT_EQ(invoke(kTarget, "desktop_window_minimize"), nullptr);
  settle();
  EXPECT_EQ(in_page(kTarget, "return await shell.window.getCurrent().isMinimized();"), false);
  ASSERT_TRUE(xdotool({"mousemove", "1100", "800"}));
  auto routed = platform_->eval(
      kMainPage,
      "return await shell.invoke('desktop_route_tab_drop', {orgSlug: 'acme', path: '/moved', "
      "title: 'Moved', sourceLabel: 'main'});");
  ASSERT_TRUE(routed) << shell_->stderr_text();
  EXPECT_EQ((*routed)["value"], (Json{{"action", "existing"}, {"label", "tab-1"}}))
      << routed->dump();
}

}  // namespace
}  // namespace e2e
