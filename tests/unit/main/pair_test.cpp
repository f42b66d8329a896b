// The tray's pairing task through a whole sign-in: the fake browser posts the hand-off to the
// loopback server and a local token endpoint plays the platform.
#include <gtest/gtest.h>

#include "fake_browser/fake_browser.hpp"
#include "fake_shell/fake_shell.hpp"
#include "keychain/keychain.hpp"
#include "loopback.hpp"
#include "machine_id/machine_id.hpp"
#include "main/tray.hpp"
#include "shell_state/shell.hpp"
#include "sidecar/supervisor.hpp"
#include "signin/signin.hpp"
#include "support/capture/captured_stderr.hpp"
#include "test_support.hpp"

namespace {

// Pairs against a hidden, minimized main window and a keychain bound to fixed machine ids. The
// Shell's config points at the local token endpoint. The supervisor points at a runner path that
// does not exist and logs nothing, so pairing is observed without a real runner.
struct PairFixture : ::testing::Test {
  test::TempDir dir;
  test::ScopedEnv env;
  loopback::TokenEndpoint platform;
  fake::FakeApp app;
  std::shared_ptr<fake::FakeWindow> main = app.add_window("main", /*visible=*/false);
  std::shared_ptr<shell::Shell> state = std::make_shared<shell::Shell>();

  void SetUp() override {
    // Opening a URL from the app goes to the fake browser, which completes the sign-in by posting
    // to the loopback server.
    app.url_handler = fake_browser::open;
    // Clears the fake browser's control variables so each test starts from the default browser
    // behaviour unless it sets one itself.
    for (const char* name : {"FAKE_BROWSER_LINGER", "FAKE_BROWSER_ACTION", "FAKE_BROWSER_ORIGIN",
                             "FAKE_BROWSER_STATE", "FAKE_BROWSER_RESULT"})
      env.set(name, std::nullopt);
    app.config_dir = dir.path() / "config";
    app.home = dir.path() / "home";
    // Starting minimized lets the success test prove that pairing restores the window rather than
    // only showing it.
    main->minimized = true;
    keychain::testing::reset();
    keychain::testing::use_machine_ids(machine_id::from_values("uuid-for-tests", "host-for-tests"));
    // The keychain must be initialised here because a successful pairing stores the device token
    // in it.
    ASSERT_TRUE(keychain::init(app).has_value());

    state->config.platform_url = platform.url();
    state->config.agents_api_url = platform.url() + "/agents-api";
    state->config.device_fingerprint = "fp-for-tests";
    sidecar::SupervisorOptions quiet;
    quiet.log = [](const std::string&) {};
    state->supervisor = sidecar::Supervisor::make(
        app, {"/nonexistent/runner", "ws://x", "/ws", "/snivo", dir.path() / "runner"}, nullptr,
        quiet);
    // Registers the Shell so `pair_from_tray` can find the config and supervisor; the standalone
    // test below skips this to force a failed start.
    app.manage(state);
  }
  void TearDown() override {
    // Stops the supervisor before the keychain is reset, so nothing still running touches
    // credentials after the test.
    state->supervisor->shutdown();
    keychain::testing::reset();
  }
  // What the task wrote to standard error.
  std::string pair() {
    testing::internal::CaptureStderr();
    // Runs the tray task to completion on the calling thread, so everything it printed is in the
    // capture by the time it is read.
    runtime::block_on(shell::pair_from_tray(app));
    return capture::captured_stderr();
  }
};

}  // namespace

TEST_F(PairFixture, SuccessBringsBackTheMainWindowAndReloadsItOnce) {
  auto err = pair();
  // Failures are reported as lines starting "browser login: "; the absence of that prefix is how
  // success is recognised.
  EXPECT_EQ(err.find("browser login: "), std::string::npos) << err;
  EXPECT_EQ(keychain::load().token, "device-token-1");
  EXPECT_TRUE(main->visible);
  EXPECT_FALSE(main->minimized);
  EXPECT_TRUE(main->focused);
  // Exactly one reload script proves the page was reloaded once and not once per step.
  EXPECT_EQ(main->scripts, std::vector<std::string>{"window.location.reload()"});
}

TEST_F(PairFixture, SignInStartedByThePageIsLeftAlone) {
  // "none" makes the fake browser leave the page's own sign-in pending instead of completing it.
  env.set("FAKE_BROWSER_ACTION", "none");  // the page's sign-in stays pending
  ASSERT_TRUE(runtime::block_on(signin::desktop_login_start(app)).has_value());

  // The tray task refuses with this single line and leaves the window, the page and the keychain
  // untouched.
  EXPECT_EQ(pair(), "browser login: login_already_pending\n");
  EXPECT_FALSE(main->visible);
  EXPECT_TRUE(main->scripts.empty());
  EXPECT_FALSE(keychain::load().token.has_value());

  // Cancels the page's pending sign-in so it does not outlive the fixture.
  runtime::block_on(signin::desktop_cancel_login(app));
}

TEST(PairFromTray, FailedStartIsOneLineAndShowsNothing) {
  // Without the Shell state the sign-in cannot start.
  fake::FakeApp app;
  auto main = app.add_window("main", false);
  testing::internal::CaptureStderr();
  runtime::block_on(shell::pair_from_tray(app));
  auto err = capture::captured_stderr();
  EXPECT_TRUE(err.starts_with("browser login: ")) << err;
  // Counting newlines checks the failure is reported on exactly one line.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_FALSE(main->visible);
  EXPECT_TRUE(main->scripts.empty());
}
