// The browser sign-in on the real shell: the page starts it, the fake browser (the desktop's
// registered default handler, started through GIO, and running on like a real browser) posts
// the hand-off, the test platform redeems the pairing code, and the runner starts with the
// token; a restart with the stored credentials starts it again without a sign-in; signing out
// stops it.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <regex>

#include "credential_store/credential_store.hpp"
#include "e2e/support/e2e.hpp"
#include "machine_id/machine_id.hpp"

namespace e2e {
namespace {

constexpr int kDevelopmentPort = 5173;
constexpr const char* kMain = "/";

class SigninE2E : public testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_DESKTOP();
    platform_ = std::make_unique<Platform>(kDevelopmentPort, desktop_.temp().path / "platform");
    ASSERT_EQ(platform_->port(), kDevelopmentPort) << "the development port is taken";
    desktop_.register_url_handler(fs::path(FAKE_BROWSER_DIR) / "fake-browser");
  }

  void TearDown() override {
    if (auto pid = browser_pid()) ::kill(*pid, SIGKILL);
  }

  std::unique_ptr<Shell> start(const std::map<std::string, std::string>& extra = {}) {
    ShellOptions options{
        .platform_url = platform_->url(),
        .args = {},
        .env = {{"FAKE_BROWSER_RESULT", browser_result_file().string()},
                {"FAKE_BROWSER_LOG", (desktop_.temp().path / "browser.log").string()},
                {"FAKE_BROWSER_PID", (desktop_.temp().path / "browser.pid").string()},
                {"FAKE_BROWSER_LINGER", "30"},
                {"FAKE_BROWSER_USER", "ann@example.com"},
                {"FAKE_BROWSER_ACCOUNT_MODE", "platform"},
                {"FAKE_BROWSER_ORG_SLUG", "acme"},
                {"FAKE_BROWSER_ORG_ID", "org-7"},
                {"FAKE_RUNNER_LIFELINE", "honour"},
                {"QUORB_DEVICE_NAME", "E2E Box"}}};
    for (const auto& [k, v] : extra) options.env[k] = v;
    auto shell = std::make_unique<Shell>(desktop_, options);
    EXPECT_TRUE(platform_->wait_ready(kMain, 60s)) << "shell stderr:\n" << shell->stderr_text();
    return shell;
  }

  fs::path browser_result_file() { return desktop_.temp().path / "browser.json"; }
  std::string opened_urls() { return read_file(desktop_.temp().path / "browser.log"); }
  std::optional<pid_t> browser_pid() {
    auto text = read_file(desktop_.temp().path / "browser.pid");
    if (text.empty()) return std::nullopt;
    return static_cast<pid_t>(std::stoi(text));
  }
  bool browser_running() {
    auto pid = browser_pid();
    return pid && ::kill(*pid, 0) == 0;
  }

  // The page's answer to a snippet; a rejection fails the test.
  Json page(const std::string& js, Duration limit = 30s) {
    auto r = platform_->eval(kMain, js, limit);
    if (!r) {
      ADD_FAILURE() << "no answer from the page to: " << js;
      return nullptr;
    }
    EXPECT_TRUE(r->value("ok", false)) << js << " -> " << r->dump();
    return r->value("value", Json());
  }

  std::vector<Json> events(const std::string& name) {
    std::vector<Json> out;
    for (auto& r : platform_->reports(kMain))
      if (r.value("kind", "") == "event" && r.value("name", "") == name)
        out.push_back(r["payload"]);
    return out;
  }

  bool runner_state_reached(const std::string& state) {
    return wait_until([&] {
      for (auto& e : events("runner-state"))
        if (e.value("state", "") == state) return true;
      return false;
    });
  }

  // The stored credentials, opened as the shell opens them on this machine.
  Json stored_credentials() {
    auto file = desktop_.app_config_dir() / "credentials.enc";
    if (!fs::exists(file)) return nullptr;
    auto opened = credential_store::open(read_file(file), machine_id::current());
    if (!opened) return "cannot open: " + opened.error();
    return Json::parse(opened->plaintext);
  }

  Desktop desktop_;
  std::unique_ptr<Platform> platform_;
};

TEST_F(SigninE2E, PageSignInPairsStartsTheRunnerAndOutlivesARestart) {
  {
    auto shell = start();
    page(
        "await shell.event.listen('runner-state', e => report('event', {name: e.event, payload: "
        "e.payload}));");
    EXPECT_EQ(page("return await shell.invoke('desktop_session');"), nullptr);

    auto user = page(
        "await shell.invoke('desktop_login_start'); return await "
        "shell.invoke('desktop_login_wait');",
        120s);
    ASSERT_EQ(user, "ann@example.com") << shell->stderr_text();

    // The browser's hand-off was accepted, and the platform got the pairing request.
    ASSERT_TRUE(wait_until([&] { return fs::exists(browser_result_file()); }));
    auto browser = Json::parse(read_file(browser_result_file()));
    EXPECT_EQ(browser.value("preflight", 0), 204) << browser.dump();
    EXPECT_EQ(browser.value("status", 0), 200) << browser.dump();
    auto token_request = platform_->get("/__test/last-token-request");
    EXPECT_EQ(token_request.value("code", ""), "test-pairing-code") << token_request.dump();
    EXPECT_EQ(token_request.value("name", ""), "E2E Box");
    EXPECT_FALSE(token_request.value("fingerprint", "").empty());

    // Sealed credentials, the device recorded, the runner started with the token.
    auto credentials = stored_credentials();
    EXPECT_EQ(credentials.value("token", ""), "test-device-token") << credentials.dump();
    EXPECT_EQ(credentials.value("session", ""), "ann@example.com");
    EXPECT_EQ(credentials.value("device_id", ""), "test-device-1");
    auto state = Json::parse(read_file(desktop_.app_config_dir() / "desktop-state.json"));
    EXPECT_EQ(state.value("device_id", ""), "test-device-1");
    EXPECT_EQ(state.value("org_id", ""), "org-7");
    ASSERT_TRUE(wait_until([&] { return !desktop_.runner_events("token").empty(); }))
        << shell->stderr_text();
    EXPECT_EQ(desktop_.runner_events("token").front().value("line", ""), "test-device-token");
    EXPECT_TRUE(runner_state_reached("running")) << Json(events("runner-state")).dump();
    EXPECT_EQ(page("return await shell.invoke('desktop_session');"),
              Json({{"user", "ann@example.com"}, {"mode", "platform"}, {"orgSlug", "acme"}}));
    EXPECT_EQ(page("return (await shell.invoke('desktop_device_info')).paired;"), true);
    // The secrets stay out of the diagnostics.
    EXPECT_EQ(shell->stderr_text().find("test-device-token"), std::string::npos)
        << shell->stderr_text();
    EXPECT_EQ(shell->stderr_text().find("test-pairing-code"), std::string::npos)
        << shell->stderr_text();

    auto tray = TrayHost::find(desktop_.bus(), shell->pid());
    ASSERT_TRUE(tray);
    ASSERT_TRUE(tray->click("Выход"));
    EXPECT_EQ(shell->process().wait(60s), 0);
  }

  // A restart with the stored credentials starts the runner again, without a sign-in.
  platform_->get("/__reset");
  auto shell = start();
  ASSERT_TRUE(wait_until([&] { return desktop_.runner_events("token").size() == 2; }))
      << shell->stderr_text();
  EXPECT_EQ(desktop_.runner_events("token").back().value("line", ""), "test-device-token");
  EXPECT_EQ(platform_->get("/__test/last-token-request"), nullptr) << "no second pairing";

  // Signing out stops the runner and forgets the session.
  EXPECT_EQ(page("return await shell.invoke('desktop_logout');"), nullptr);
  ASSERT_TRUE(wait_until([&] { return desktop_.runner_events("stdin-eof").size() == 2; }));
  EXPECT_TRUE(wait_until([&] {
    return page("return await shell.invoke('runner_status');") == Json({{"state", "stopped"}});
  }));
  EXPECT_EQ(page("return await shell.invoke('desktop_session');"), nullptr);
  EXPECT_EQ(stored_credentials(), nullptr) << "credentials.enc is gone";
}

TEST_F(SigninE2E, StartReturnsWhileTheBrowserKeepsRunning) {
  // The browser was not running yet, so the handler stays in the foreground until the user
  // quits it; the start must not wait for that, or the hand-off window would pass unused.
  auto shell = start({{"FAKE_BROWSER_ACTION", "none"}});
  auto started = platform_->eval(kMain, "return await shell.invoke('desktop_login_start');", 15s);
  ASSERT_TRUE(started) << "the start waited for the browser\n" << shell->stderr_text();
  EXPECT_TRUE(started->value("ok", false)) << started->dump();
  // The handler has been started; what it does from there takes its own time.
  ASSERT_TRUE(wait_until([&] { return !opened_urls().empty(); }, 15s));
  EXPECT_TRUE(browser_running()) << "the handler still runs";

  // One address opened: the authorisation page with the listener's port and a fresh state.
  const std::string url = opened_urls();
  const std::string page = platform_->url() + "/desktop/authorize?port=";
  ASSERT_TRUE(url.starts_with(page)) << url;
  EXPECT_TRUE(std::regex_match(
      url.substr(page.size()),
      std::regex("[0-9]+&handoff=[0-9a-f]{32}&fingerprint=[0-9a-f]{64}&name=E2E\\+Box\n")))
      << url;
  auto cancelled = platform_->eval(kMain, R"(
    const waiting = shell.invoke('desktop_login_wait');
    await shell.invoke('desktop_cancel_login');
    return await waiting;)");
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(cancelled->value("error", ""), "login_cancelled") << cancelled->dump();
}

TEST_F(SigninE2E, CancelFromThePageEndsTheWait) {
  auto shell = start({{"FAKE_BROWSER_ACTION", "none"}});
  auto answer = platform_->eval(kMain, R"(
    await shell.invoke('desktop_login_start');
    const waiting = shell.invoke('desktop_login_wait');
    await shell.invoke('desktop_cancel_login');
    return await waiting;)");
  ASSERT_TRUE(answer) << shell->stderr_text();
  EXPECT_FALSE(answer->value("ok", true));
  EXPECT_EQ(answer->value("error", ""), "login_cancelled") << answer->dump();
  EXPECT_EQ(answer->value("errorType", ""), "string");
  auto again = platform_->eval(kMain, "return await shell.invoke('desktop_login_wait');");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->value("error", ""), "no_pending_login") << again->dump();
}

}  // namespace
}  // namespace e2e
