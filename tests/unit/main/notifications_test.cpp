/*
 * Tests the desktop notification helpers against the fake app, which records each shown
 * notification and each emitted event. `shell::desktop_notify` stores a link under "quorb_url" in
 * the notification's extra map exactly as given. A missing or all-blank link leaves the map empty.
 * A failed show comes back as an error prefixed "notification show: ".
 * `shell::install_notification_click_forwarder` turns an action into one event only when the
 * action is named exactly "tap" and its notification carries a JSON string under "quorb_url". That
 * string becomes the payload.
 */
#include "main/notifications.hpp"

#include <gtest/gtest.h>

#include "fake_shell/fake_shell.hpp"

using util::Json;

TEST(DesktopNotify, LinkKeptAsGivenUnlessBlank) {
  struct Case {
    std::optional<std::string> url;
    std::map<std::string, Json> extra;
  };
  // Blankness decides only whether the link is dropped: " \t\n" is dropped, while "  /inbox/1 "
  // has content and is kept with its surrounding spaces.
  const Case cases[] = {
      {std::nullopt, {}},
      {"", {}},
      {" \t\n", {}},
      {"https://p.test/inbox", {{"quorb_url", "https://p.test/inbox"}}},
      {"  /inbox/1 ", {{"quorb_url", "  /inbox/1 "}}},
  };
  for (const auto& c : cases) {
    fake::FakeApp app;
    // The result is an expected holding a bool, so each case checks both that no error came back
    // and that the notification was reported as shown.
    auto shown = shell::desktop_notify(app, "Title", "Body", c.url);
    ASSERT_TRUE(shown.has_value()) << shown.error();
    EXPECT_TRUE(*shown);
    ASSERT_EQ(app.notifications.size(), 1u);
    EXPECT_EQ(app.notifications[0].title, "Title");
    EXPECT_EQ(app.notifications[0].body, "Body");
    EXPECT_EQ(app.notifications[0].extra, c.extra) << c.url.value_or("<none>");
  }
}

TEST(DesktopNotify, ShowFailureIsRejected) {
  fake::FakeApp app;
  // The fake's "show_notification" call now fails with this message, which `desktop_notify` must
  // wrap with its own prefix.
  app.fail("show_notification", "no notification daemon");
  auto shown = shell::desktop_notify(app, "T", "B", "https://p.test");
  ASSERT_FALSE(shown.has_value());
  EXPECT_EQ(shown.error(), "notification show: no notification daemon");
}

TEST(NotificationClicks, OnlyTapsWithAStringLinkAreForwarded) {
  using window_shell::Notification;
  using window_shell::NotificationAction;
  // Wraps an extra map in a notification with fixed title and body, so each case below differs
  // only in its extra data.
  auto with_extra = [](std::map<std::string, Json> extra) {
    return std::optional<Notification>(Notification{"T", "B", std::move(extra)});
  };
  struct Case {
    const char* name;
    NotificationAction action;
    std::optional<Json> forwarded;
  };
  // The forwarder checks the JSON type and the exact action name, not the content: " " is still
  // forwarded, while 42, null, an object, "reply" and "Tap" are not.
  const Case cases[] = {
      {"tap with a link",
       {"tap", with_extra({{"quorb_url", "https://p.test/x"}})},
       Json("https://p.test/x")},
      {"blank link still a string",
       {"tap", with_extra({{"quorb_url", " "}, {"other", 1}})},
       Json(" ")},
      {"number", {"tap", with_extra({{"quorb_url", 42}})}, std::nullopt},
      {"null", {"tap", with_extra({{"quorb_url", nullptr}})}, std::nullopt},
      {"object", {"tap", with_extra({{"quorb_url", {{"href", "x"}}}})}, std::nullopt},
      {"empty extra", {"tap", with_extra({})}, std::nullopt},
      {"action button", {"reply", with_extra({{"quorb_url", "https://p.test/x"}})}, std::nullopt},
      {"Tap in other case", {"Tap", with_extra({{"quorb_url", "https://p.test/x"}})}, std::nullopt},
      {"no notification data", {"tap", std::nullopt}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake::FakeApp app;
    // Each case builds a fresh app and forwarder, so the event list holds only what this one
    // action produced.
    shell::install_notification_click_forwarder(app);
    app.simulate_notification_action(c.action);
    auto events = app.events();
    if (!c.forwarded) {
      EXPECT_TRUE(events.empty());
      continue;
    }
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].target, std::nullopt);  // to every window
    EXPECT_EQ(events[0].event, "desktop://notification-clicked");
    EXPECT_EQ(events[0].payload, *c.forwarded);
  }
}
