// Page text in notifications is shown as text: a stand-in notification server on the test's bus
// records what the shell sends it, as it would reach a server that reads markup in bodies, and
// one that does not.
#include <gtest/gtest.h>

#include "e2e/support/e2e.hpp"
#include "support/dbus/notification_server.hpp"

namespace e2e {
namespace {

class NotificationTextE2E : public DevelopmentOriginTest {};

TEST_F(NotificationTextE2E, BodyGoesAsTextFromTheApplicationIdentifier) {
  test_dbus::NotificationServer server(desktop_.bus().address(),
                                       {"actions", "body", "body-markup"});
  ASSERT_EQ(server.error(), "");
  auto shell = start(options());
  const std::string body = R"(<b>bold</b> <a href="https://x.test/">link</a> <img src="x"> 1 < 2)";
  const std::string send =
      "await shell.notification.sendNotification({title: '<i>T</i> & co', "
      "body: " +
      Json(body).dump() + "}); return true;";
  page(send);
  ASSERT_TRUE(wait_until([&] { return server.received().size() == 1; })) << shell->stderr_text();
  auto first = server.received().front();
  EXPECT_EQ(first.app_name, VELMORA_APP_ID);
  EXPECT_EQ(first.summary, "<i>T</i> & co");
  EXPECT_EQ(first.body,
            "&lt;b&gt;bold&lt;/b&gt; &lt;a href=\"https://x.test/\"&gt;link&lt;/a&gt; "
            "&lt;img src=\"x\"&gt; 1 &lt; 2");

  // A server without body markup gets the text itself.
  server.set_capabilities({"actions", "body"});
  page(send);
  ASSERT_TRUE(wait_until([&] { return server.received().size() == 2; })) << shell->stderr_text();
  EXPECT_EQ(server.received().back().body, body);
  EXPECT_EQ(server.received().back().app_name, VELMORA_APP_ID);
}

}  // namespace
}  // namespace e2e
