// Notifications against a notification daemon played by the test on the private bus.
#include <thread>

#include "desktop.hpp"
#include "support/dbus/notification_server.hpp"
#include "window_shell/gtk/services.hpp"

namespace gtk_services_test {
namespace {

// The stand-in server of this test program's bus, announcing `capabilities`.
class FakeDaemon : public test_dbus::NotificationServer {
 public:
  explicit FakeDaemon(std::vector<std::string> capabilities = {"actions", "body"})
      : NotificationServer(bus_address(), std::move(capabilities)) {
    EXPECT_EQ(error(), "");
  }
};

window_shell::Notification notification(std::string title, util::Json url) {
  window_shell::Notification n{.title = std::move(title), .body = "body text", .extra = {}};
  if (!url.is_null()) n.extra.emplace("quorb_url", std::move(url));
  return n;
}

class GtkNotifications : public testing::Test {
 protected:
  window_shell::gtk::NotificationService& service() { return *service_; }
  std::unique_ptr<window_shell::gtk::NotificationService> service_ =
      window_shell::gtk::make_notification_service("com.example.tests1");
};

TEST_F(GtkNotifications, ClicksOnTheBodyAreReportedAsTapWithTheNotificationShown) {
  FakeDaemon daemon;
  std::vector<window_shell::NotificationAction> actions;
  service().add_listener([&](const window_shell::NotificationAction& a) {
    EXPECT_TRUE(g_main_context_is_owner(g_main_context_default()));
    actions.push_back(a);
  });

  // From the main loop, as a synchronous command shows it.
  std::optional<window_shell::Status> from_main;
  post_to_main([&] { from_main = service().show(notification("with link", "https://x.test/a ")); });
  ASSERT_TRUE(iterate_until([&] { return from_main.has_value(); }));
  ASSERT_TRUE(*from_main) << from_main->error();
  // From a worker, while the main loop turns.
  std::optional<window_shell::Status> from_worker;
  std::thread worker([&] { from_worker = service().show(notification("plain", nullptr)); });
  ASSERT_TRUE(iterate_until([&] { return daemon.received().size() == 2; }));
  worker.join();
  ASSERT_TRUE(from_worker && *from_worker) << (from_worker ? from_worker->error() : "");

  auto received = daemon.received();
  EXPECT_EQ(received[0].app_name, "com.example.tests1");
  EXPECT_EQ(received[0].summary, "with link");
  EXPECT_EQ(received[0].body, "body text");
  ASSERT_EQ(received[0].actions.size(), 2u);  // id, label
  EXPECT_EQ(received[0].actions[0], "default");

  daemon.emit("ActionInvoked", g_variant_new("(us)", received[1].id, "default"));
  daemon.emit("ActionInvoked", g_variant_new("(us)", received[0].id, "default"));
  ASSERT_TRUE(iterate_until([&] { return actions.size() == 2; }));
  EXPECT_EQ(actions[0].action_id, "tap");
  ASSERT_TRUE(actions[0].notification);
  EXPECT_EQ(actions[0].notification->title, "plain");
  EXPECT_TRUE(actions[0].notification->extra.empty());
  EXPECT_EQ(actions[1].action_id, "tap");
  ASSERT_TRUE(actions[1].notification);
  EXPECT_EQ(actions[1].notification->title, "with link");
  EXPECT_EQ(actions[1].notification->extra.at("quorb_url"), util::Json("https://x.test/a "));

  // A closed notification no longer reports anything; one still open keeps working.
  daemon.emit("NotificationClosed", g_variant_new("(uu)", received[0].id, 2u));
  daemon.emit("ActionInvoked", g_variant_new("(us)", received[0].id, "default"));
  daemon.emit("ActionInvoked", g_variant_new("(us)", received[1].id, "default"));
  ASSERT_TRUE(iterate_until([&] { return actions.size() == 3; }));
  EXPECT_EQ(actions[2].notification->title, "plain");
}

// The body is page text: shown as text, also by a server that reads markup in bodies. The
// summary is plain text to every server and goes as it is.
TEST_F(GtkNotifications, BodyIsEscapedForServersThatReadMarkup) {
  struct Case {
    std::string body, with_markup;
  };
  const Case cases[] = {
      {"<b>bold</b> & <a href=\"https://x.test/\">link</a>",
       "&lt;b&gt;bold&lt;/b&gt; &amp; &lt;a href=\"https://x.test/\"&gt;link&lt;/a&gt;"},
      {"<img src=\"file:///etc/passwd\">", "&lt;img src=\"file:///etc/passwd\"&gt;"},
      {"1 < 2", "1 &lt; 2"},
      {"&amp; stays what it reads", "&amp;amp; stays what it reads"},
      {"it's \"quoted\"", "it's \"quoted\""},
      {"", ""},
  };
  FakeDaemon daemon;
  std::size_t seen = 0;
  // What the server announces is asked anew for each notification.
  for (bool markup : {true, false}) {
    daemon.set_capabilities(markup ? std::vector<std::string>{"actions", "body", "body-markup"}
                                   : std::vector<std::string>{"actions", "body"});
    for (const Case& c : cases) {
      window_shell::Notification n{.title = "<i>title</i> & co", .body = c.body, .extra = {}};
      auto shown = service().show(n);
      ASSERT_TRUE(shown) << shown.error();
    }
    auto received = daemon.received();
    ASSERT_EQ(received.size(), seen + std::size(cases));
    for (const Case& c : cases) {
      const auto& r = received[seen++];
      EXPECT_EQ(r.body, markup ? c.with_markup : c.body)
          << (markup ? "body-markup: " : "plain: ") << c.body;
      EXPECT_EQ(r.summary, "<i>title</i> & co");
    }
  }
}

TEST_F(GtkNotifications, ShowFailsWithTheBusErrorWhenNoDaemonRuns) {
  auto shown = service().show(notification("nobody", nullptr));
  ASSERT_FALSE(shown);
  EXPECT_FALSE(shown.error().empty());
}

}  // namespace
}  // namespace gtk_services_test
