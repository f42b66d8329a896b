// The test platform's home page as a person uses it under scripts/run.sh: its buttons drive the
// real shell, with the fake browser completing the sign-in a moment after it starts and a
// stand-in notification server on the test's bus in place of the desktop's.
#include <gtest/gtest.h>

#include "e2e/support/e2e.hpp"
#include "support/dbus/notification_server.hpp"

namespace e2e {
namespace {

// Three page helpers on top of the fixture. press clicks an element by its id, shown reads the
// text of the element "<card>-output", and shows polls that text until it starts with the expected
// words.
class TourE2E : public DevelopmentOriginTest {
 protected:
  void press(const std::string& button) {
    // Json(button).dump() turns the id into a quoted and escaped JavaScript string, so
    // "signin-start" becomes the literal "signin-start" inside getElementById; returning true
    // gives page() a value to report.
    page("document.getElementById(" + Json(button).dump() + ").click(); return true;");
  }
  std::string shown(const std::string& card) {
    Json text =
        page("return document.getElementById(" + Json(card + "-output").dump() + ").textContent;");
    // A non-string value, such as null when the snippet fails, becomes "", so starts_with simply
    // fails and polling goes on.
    return text.is_string() ? text.get<std::string>() : "";
  }
  bool shows(const std::string& card, const std::string& start) {
    // Uses wait_until's default 30 s limit, and each poll is one full round trip through the
    // platform server to the page.
    return wait_until([&] { return shown(card).starts_with(start); });
  }
};

TEST_F(TourE2E, ItsButtonsSignInCancelStartTheRunnerDetachNotifySwitchTheSurfaceAndSignOut) {
  test_dbus::NotificationServer notifications(desktop_.bus().address(), {"actions", "body"});
  ASSERT_EQ(notifications.error(), "");
  desktop_.register_url_handler(fs::path(FAKE_BROWSER_DIR) / "fake-browser");
  // Long enough for the cancel to come first.
  auto shell = start(options({{"FAKE_BROWSER_DELAY", "3"}}));
  // The info card shows JSON whose windowLabel is "main" once the page runs in the main window.
  EXPECT_TRUE(wait_until([&] {
    return shown("info").find("\"windowLabel\": \"main\"") != std::string::npos;
  })) << shown("info");
  EXPECT_TRUE(shows("runner", "stopped")) << shown("runner");

  press("signin-start");
  ASSERT_TRUE(shows("signin", "waiting for the browser")) << shown("signin");
  press("signin-cancel");
  EXPECT_TRUE(shows("signin", "sign-in: login_cancelled")) << shown("signin");
  // The first seven characters are compared ("stopped" is seven long) and checked only once: a
  // cancelled sign-in must not have started the runner.
  EXPECT_EQ(shown("runner").substr(0, 7), "stopped");

  press("signin-start");
  EXPECT_TRUE(shows("signin", "signed in as tester@example.com")) << shown("signin") << "\n"
                                                                  << shell->stderr_text();
  EXPECT_TRUE(shows("runner", "running (pid ")) << shown("runner");

  press("tabs-detach");
  EXPECT_TRUE(shows("tabs", "opened tab-1")) << shown("tabs");
  // The detached tab loads its own page, which reports ready under the label "/demo/tab-1".
  EXPECT_TRUE(platform_->wait_ready("/demo/tab-1", 60s));

  press("notify-send");
  EXPECT_TRUE(shows("notify", "notification 1 sent")) << shown("notify");
  ASSERT_TRUE(wait_until([&] { return notifications.received().size() == 1; }))
      << shell->stderr_text();
  EXPECT_EQ(notifications.received()[0].summary, "Velmora test platform");
  // This plays a desktop clicking the notification: ActionInvoked carries the notification's id
  // and the "default" action, and the page then shows the URL it opened.
  notifications.emit("ActionInvoked",
                     g_variant_new("(us)", notifications.received()[0].id, "default"));
  EXPECT_TRUE(shows("notify", "clicked: " + platform_->url() + "/demo/notification/1"))
      << shown("notify");

  press("surface-opaque");
  EXPECT_TRUE(shows("surface", "opaque")) << shown("surface");
  press("surface-vibrant");
  EXPECT_TRUE(shows("surface", "vibrant")) << shown("surface");

  // Signing out also stops the runner, so both cards change.
  press("signin-logout");
  EXPECT_TRUE(shows("signin", "signed out")) << shown("signin");
  EXPECT_TRUE(shows("runner", "stopped")) << shown("runner");
}

}  // namespace
}  // namespace e2e
