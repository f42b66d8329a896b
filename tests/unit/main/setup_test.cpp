// Set-up on the fake window shell with the real modules: temporary directories, the fake runner.
#include <gtest/gtest.h>

#include "chrome/chrome.hpp"
#include "fake_runner/control.hpp"
#include "fake_shell/fake_shell.hpp"
#include "keychain/keychain.hpp"
#include "machine_id/machine_id.hpp"
#include "main/lifecycle.hpp"
#include "shell_state/shell.hpp"
#include "sidecar/supervisor.hpp"
#include "support/capture/captured_stderr.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;

namespace {

// Version "0.1.0" is the directory name the staging tests expect under runner/bin, and the product
// name is what setup shows.
manifest::AppContext test_context() {
  manifest::AppContext context;
  context.config.product_name = "Velmora";
  context.config.version = "0.1.0";
  context.config.platform_url = VELMORA_PLATFORM_URL;
  context.package.version = "0.1.0";
  return context;
}

// Runs setup against a hidden main window with all paths in a temporary directory.
// `SNIVO_RUNNER_BIN` is pointed at the fake runner binary by default. The runner's records are
// read back from the runner-control directory.
struct SetupFixture : ::testing::Test {
  test::TempDir dir;
  test::ScopedEnv env;
  fake::FakeApp app{test_context()};
  std::shared_ptr<fake::FakeWindow> main = app.add_window("main", /*visible=*/false);
  std::optional<fake_runner::Control> runner;

  void SetUp() override {
    // Clears the configuration overrides so values from the host environment cannot reach setup;
    // tests set only what they need.
    for (const char* name : {"QUORB_PLATFORM_URL", "QUORB_WORKSPACE_ROOT", "SNIVO_HOME",
                             "QUORB_DEVICE_FINGERPRINT", "QUORB_DISABLE_TRANSPARENCY"})
      env.set(name, std::nullopt);
    env.set("XDG_CONFIG_HOME", (dir.path() / "xdg").string());
    // With this override set, setup uses the fake runner directly; the staging tests unset it to
    // exercise the shipped-binary path.
    env.set("SNIVO_RUNNER_BIN", fake_runner::binary().string());
    fs::create_directories(dir.path() / "runner-control");
    // The control directory must exist before `Control` is built on it; the fake runner writes its
    // records there.
    runner.emplace(dir.path() / "runner-control");
    app.config_dir = dir.path() / "config";
    app.home = dir.path() / "home";
    app.exe_dir = dir.path() / "exe";
    app.resources = dir.path() / "resources";
    keychain::testing::reset();
    keychain::testing::use_machine_ids(machine_id::from_values("uuid-for-tests", "host-for-tests"));
  }

  void TearDown() override {
    // A Shell exists only when setup got past its early checks, so failed-setup tests skip the
    // supervisor shutdown.
    if (auto state = app.state<shell::Shell>()) {
      auto supervisor = state->supervisor;
      supervisor->shutdown();
      // The supervisor task holds the application handle until its last step ends; then only
      // Shell and this copy own the supervisor.
      EXPECT_TRUE(test::wait_until([&] { return supervisor.use_count() == 2; }));
    }
    // Every test must end with no fake runner child alive, whatever path setup took.
    EXPECT_TRUE(fake_runner::wait_until([] { return fake_runner::children().empty(); }))
        << "a runner process was left behind";
    keychain::testing::reset();
  }

  // Only the program name is passed, so no `--platform-url` argument takes part.
  window_shell::Status run_setup() { return shell::setup(app, {"velmora"}); }

  // Stores a login through a freshly initialised keychain and then drops the in-memory state. The
  // next setup must therefore read the token from the stored file.
  void store_token(const std::string& token) {
    ASSERT_TRUE(keychain::init(app).has_value());
    ASSERT_TRUE(
        keychain::store_login("session", token, "dev-1", std::nullopt, std::nullopt).has_value());
    keychain::testing::reset();  // as at the next launch: only the file remains
    keychain::testing::use_machine_ids(machine_id::from_values("uuid-for-tests", "host-for-tests"));
  }
};

}  // namespace

TEST_F(SetupFixture, RegistersStateAndBringsUpTheMainWindow) {
  // The trailing slash lets the test see that the config strips it while the window is still
  // loaded with a URL ending in one.
  env.set("QUORB_PLATFORM_URL", "http://127.0.0.1:5173/");
  ASSERT_TRUE(run_setup().has_value());

  auto state = app.state<shell::Shell>();
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(state->config.platform_url, "http://127.0.0.1:5173");
  ASSERT_NE(state->supervisor, nullptr);
  EXPECT_NE(state->login, nullptr);

  auto chrome_state = app.state<chrome::ChromeState>();
  ASSERT_NE(chrome_state, nullptr);
  // Setup registers the chrome state with an opaque white background.
  EXPECT_EQ(chrome_state->snapshot().background, (window_shell::Color{255, 255, 255, 255}));

  ASSERT_NE(app.tray_by_id("main"), nullptr);
  EXPECT_TRUE(main->visible);
  EXPECT_EQ(main->current_url, "http://127.0.0.1:5173/");

  // A tap here reaching the event list shows setup also installed the notification click
  // forwarder.
  app.simulate_notification_action(
      {"tap", window_shell::Notification{"T", "B", {{"quorb_url", util::Json("/inbox")}}}});
  EXPECT_EQ(app.events_named("desktop://notification-clicked").size(), 1u);
}

TEST_F(SetupFixture, StoredTokenIsHandedToTheRunnerEvenWhenEmpty) {
  // The empty token is still passed to the runner as an empty line rather than being skipped.
  for (const std::string token : {"tok-123", ""}) {
    SCOPED_TRACE("token '" + token + "'");
    // Each launch gets its own app but shares config dir and home with the fixture, so it finds
    // the login file `store_token` wrote.
    fake::FakeApp launch{test_context()};
    launch.config_dir = app.config_dir;
    launch.home = app.home;
    launch.add_window("main", false);
    // Removing the record file makes the token records below come only from this launch.
    fs::remove(dir.path() / "runner-control" / "fake-runner.record");
    store_token(token);

    ASSERT_TRUE(shell::setup(launch, {"velmora"}).has_value());
    ASSERT_TRUE(fake_runner::wait_until([&] { return !runner->records("token").empty(); }));
    EXPECT_EQ(runner->records("token").at(0)["line"], token);

    // The final exit event kills the runner.
    window_shell::RunEvent exit{window_shell::RunEvent::Kind::Exit, 0, {}};
    std::atomic<bool> flag{false};
    // Delivering the final exit event must kill the runner; the loop then waits for the child to
    // disappear before the next token.
    shell::on_run_event(launch, exit, flag);
    EXPECT_TRUE(fake_runner::wait_until([] { return fake_runner::children().empty(); }));
    auto supervisor = launch.state<shell::Shell>()->supervisor;
    EXPECT_TRUE(test::wait_until([&] { return supervisor.use_count() == 2; }));
  }
}

// Each case fails at a different early step: the config directory, the platform URL scheme, then
// tray building. In every case setup returns that error with no tray, no Shell and the main window
// still hidden.
TEST_F(SetupFixture, EarlyFailuresEndSetupBeforeTheTrayOrSupervisor) {
  struct Case {
    const char* name;
    std::function<void(SetupFixture&)> arrange;
    std::string error;
    bool tray_built;
  };
  const Case cases[] = {
      {"credential store", [](SetupFixture& f) { f.app.fail("app_config_dir", "disk gone"); },
       "config dir: disk gone", false},
      {"configuration", [](SetupFixture& f) { f.env.set("QUORB_PLATFORM_URL", "ftp://p.test"); },
       "platform url must be http(s), got ftp", false},
      {"tray", [](SetupFixture& f) { f.app.fail("build_tray", "no status area"); },
       "no status area", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange(*this);
    auto done = run_setup();
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error(), c.error);
    EXPECT_EQ(app.tray != nullptr, c.tray_built);
    EXPECT_EQ(app.state<shell::Shell>(), nullptr);
    EXPECT_FALSE(main->visible);
    // The fixture's app and environment are shared by all cases, so each injected failure and
    // override is undone before the next one.
    app.clear_failure("app_config_dir");
    app.clear_failure("build_tray");
    env.set("QUORB_PLATFORM_URL", std::nullopt);
  }
  // No case got far enough to spawn a runner.
  EXPECT_TRUE(fake_runner::children().empty());
}

// With `SNIVO_RUNNER_BIN` set by the fixture, setup neither stages a 0.1.0 copy nor removes the
// old 0.0.9 directory.
TEST_F(SetupFixture, OverrideSkipsStagingAndCleanUp) {
  auto old_version = app.config_dir / "runner" / "bin" / "0.0.9";
  fs::create_directories(old_version);
  ASSERT_TRUE(run_setup().has_value());
  EXPECT_TRUE(fs::exists(old_version));
  EXPECT_FALSE(fs::exists(app.config_dir / "runner" / "bin" / "0.1.0"));
}

TEST_F(SetupFixture, ShippedRunnerIsStagedAndOldVersionsRemoved) {
  // Without the override, setup looks for the shipped `snivo-runner-host` next to the executable.
  // It copies the binary into runner/bin/0.1.0 and deletes other version directories.
  env.set("SNIVO_RUNNER_BIN", std::nullopt);
  fs::create_directories(app.exe_dir);
  fs::copy_file(fake_runner::binary(), app.exe_dir / "snivo-runner-host");
  auto old_version = app.config_dir / "runner" / "bin" / "0.0.9";
  fs::create_directories(old_version);

  ASSERT_TRUE(run_setup().has_value());
  EXPECT_TRUE(
      fs::is_regular_file(app.config_dir / "runner" / "bin" / "0.1.0" / "snivo-runner-host"));
  EXPECT_FALSE(fs::exists(old_version));
}

// Here nothing ships the runner, so staging fails. Setup still succeeds, logs "sidecar staging
// failed (" to standard error and removes old versions anyway.
TEST_F(SetupFixture, StagingFailureIsReportedAndCleanUpStillRuns) {
  env.set("SNIVO_RUNNER_BIN", std::nullopt);  // no shipped runner anywhere
  auto old_version = app.config_dir / "runner" / "bin" / "0.0.9";
  fs::create_directories(old_version);

  testing::internal::CaptureStderr();
  auto done = run_setup();
  auto err = capture::captured_stderr();
  ASSERT_TRUE(done.has_value()) << done.error();
  EXPECT_NE(err.find("sidecar staging failed ("), std::string::npos) << err;
  EXPECT_FALSE(fs::exists(old_version));
  EXPECT_NE(app.state<shell::Shell>(), nullptr);
}
