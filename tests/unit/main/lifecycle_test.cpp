/*
 * Checks the shell's window and application lifecycle hooks against a fake app that logs every
 * window call. Showing and opening act only on the window labelled "main" and carry on past failed
 * steps. Closing hides main and destroys every other window. Run events use a shared flag: the
 * first exit request is held while an exit task stops the supervisor and asks again. The builder
 * wires plugins, state and hooks to the flag it is given.
 */
#include "main/lifecycle.hpp"

#include <gtest/gtest.h>

#include "fake_shell/fake_shell.hpp"
#include "main/tabs.hpp"
#include "shell_state/shell.hpp"
#include "shell_state/shell_config.hpp"
#include "sidecar/supervisor.hpp"
#include "test_support.hpp"

using namespace std::chrono_literals;

namespace {

std::vector<std::string> window_ops(const fake::FakeWindow& w) {
  // Copies the log under the window's lock, so reading it does not race with calls recorded from
  // other threads.
  std::lock_guard lock(w.mutex);
  return w.calls;
}

}  // namespace

TEST(ShowWindow, BringsBackAHiddenMinimisedMainWindow) {
  fake::FakeApp app;
  auto main = app.add_window("main", /*visible=*/false);
  main->minimized = true;
  shell::show_window(app);
  EXPECT_TRUE(main->visible);
  EXPECT_FALSE(main->minimized);
  EXPECT_TRUE(main->focused);
  // The window is shown, unminimised and focused, in that order.
  EXPECT_EQ(window_ops(*main), (std::vector<std::string>{"show", "unminimize", "set_focus"}));
}

TEST(ShowWindow, EveryStepRunsDespiteFailures) {
  fake::FakeApp app;
  auto main = app.add_window("main", false);
  main->fail("show");
  main->fail("unminimize");
  shell::show_window(app);
  // Failed show and unminimize steps do not stop the later ones.
  EXPECT_EQ(window_ops(*main), (std::vector<std::string>{"show", "unminimize", "set_focus"}));
  EXPECT_TRUE(main->focused);

  fake::FakeApp empty;
  auto other = empty.add_window("tab-1", false);
  // Only a window labelled exactly "main" is acted on.
  shell::show_window(empty);  // no main window: nothing happens
  EXPECT_TRUE(window_ops(*other).empty());
}

TEST(OpenWindow, NavigatesOnlyAwayFromTheBuiltInPage) {
  const std::string builtin = shell::builtin_platform_url();
  struct Case {
    std::string url;
    std::optional<std::string> navigated;
  };
  // The built-in URL with any number of trailing slashes stays put. A bare host gains a trailing
  // "/", and a path under the built-in URL does navigate. In the expected log a navigation is two
  // entries: "navigate" followed by "navigate:" and the URL.
  const Case cases[] = {
      {builtin, std::nullopt},
      {builtin + "/", std::nullopt},
      {builtin + "///", std::nullopt},
      {"http://127.0.0.1:5173", "http://127.0.0.1:5173/"},
      {"https://other.test/app", "https://other.test/app"},
      {builtin + "/sub", builtin + "/sub"},
      {"http://", std::nullopt},  // not a URL: stays on the built-in page
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    fake::FakeApp app;
    auto main = app.add_window("main", false);
    shell::open_window(app, c.url);
    EXPECT_TRUE(main->visible);
    std::vector<std::string> expected{"show"};
    if (c.navigated) expected.insert(expected.end(), {"navigate", "navigate:" + *c.navigated});
    EXPECT_EQ(window_ops(*main), expected);
  }
}

TEST(OpenWindow, FailuresAndMissingWindowAreIgnored) {
  fake::FakeApp app;
  auto main = app.add_window("main", false);
  main->fail("show");
  main->fail("navigate");
  shell::open_window(app, "http://127.0.0.1:5173");
  // A failed show does not prevent the navigation. A failed navigation leaves "navigate" with no
  // "navigate:" entry.
  EXPECT_EQ(window_ops(*main), (std::vector<std::string>{"show", "navigate"}));

  fake::FakeApp without_main;
  shell::open_window(without_main, "http://127.0.0.1:5173");  // no crash, nothing to do
  EXPECT_TRUE(without_main.windows().empty());
}

// Only the exact label "main" is kept on close; "main " with a trailing space is destroyed like
// any other window.
TEST(WindowEvents, ClosingMainHidesItOthersClose) {
  fake::FakeApp app;
  app.on_window_event = shell::on_window_event;
  auto main = app.add_window("main");
  auto tab = app.add_window("tab-1");
  auto lookalike = app.add_window("main ");

  ASSERT_TRUE(main->close().has_value());
  EXPECT_FALSE(main->visible);
  EXPECT_FALSE(main->destroyed);
  EXPECT_NE(app.get_window("main"), nullptr);

  ASSERT_TRUE(tab->close().has_value());
  EXPECT_TRUE(tab->destroyed);
  ASSERT_TRUE(lookalike->close().has_value());
  EXPECT_TRUE(lookalike->destroyed);

  // A failed hide still keeps the window.
  main->show();
  main->fail("hide");
  // The close still succeeds, and the window survives even though hiding it failed.
  ASSERT_TRUE(main->close().has_value());
  EXPECT_FALSE(main->destroyed);
}

namespace {

// `exit_requested` is the flag `on_run_event` sets on the first exit request. `handled` counts
// events whose handler has returned, including those the exit task raises from its worker thread.
struct RunEventFixture : ::testing::Test {
  fake::FakeApp app;
  std::atomic<bool> exit_requested{false};
  // Run events fully handled; the exit task's events come from a worker thread.
  std::atomic<int> handled{0};
  void SetUp() override {
    app.on_run_event = [this](window_shell::App& a, window_shell::RunEvent& e) {
      shell::on_run_event(a, e, exit_requested);
      ++handled;
    };
  }
  // request, the exit task's second request, and the final exit event
  bool exit_task_done() {
    // The three events are the first request, the exit task's second request and the final exit.
    return test::wait_until([&] { return handled.load() == 3; });
  }
  std::vector<int> exits() {
    std::lock_guard lock(app.mutex);
    return app.exits;
  }
  std::vector<int> requests() {
    std::lock_guard lock(app.mutex);
    return app.exit_requests;
  }
  // A supervisor without its task, so the test decides when it steps.
  std::shared_ptr<sidecar::Supervisor> register_shell() {
    auto item = std::make_shared<fake::FakeMenuItem>("runner-status", "", false);
    // The runner path does not exist, and the supervisor's task is never started, so it steps only
    // when the test calls `tick`.
    sidecar::SidecarConfig config{"/nonexistent/runner", "ws://x", "/ws", "/snivo", "/tmp/runner"};
    auto supervisor = sidecar::Supervisor::make(app, config, item);
    auto state = std::make_shared<shell::Shell>();
    state->supervisor = supervisor;
    app.manage(state);
    return supervisor;
  }
};

}  // namespace

TEST_F(RunEventFixture, FirstExitRequestIsHeldForTheExitTask) {
  app.request_exit(0);
  // Without Shell the exit task asks again at once; that request passes.
  ASSERT_TRUE(exit_task_done());
  // Both requests carry code 0, yet only one exit happens; the flag stays set afterwards.
  EXPECT_EQ(requests(), (std::vector<int>{0, 0}));
  EXPECT_EQ(exits(), (std::vector<int>{0}));
  EXPECT_TRUE(exit_requested.load());
}

TEST_F(RunEventFixture, LaterExitRequestsPass) {
  exit_requested = true;
  // With the flag already set, the request passes through straight away with its own code.
  app.request_exit(3);
  EXPECT_EQ(exits(), (std::vector<int>{3}));
  EXPECT_EQ(requests(), (std::vector<int>{3}));
}

TEST_F(RunEventFixture, FinalExitShutsTheSupervisorDown) {
  auto supervisor = register_shell();
  // A direct exit still shuts the supervisor down. The flag stays false because no exit request
  // was made.
  app.exit(0);  // the application menu's Quit: no exit request
  EXPECT_TRUE(requests().empty());
  EXPECT_FALSE(supervisor->tick()) << "supervisor still running after the final exit event";
  EXPECT_FALSE(exit_requested.load());
}

TEST_F(RunEventFixture, GracefulStopThenExitWithShell) {
  auto supervisor = register_shell();
  app.request_exit(0);
  ASSERT_TRUE(exit_task_done());
  EXPECT_EQ(exits(), (std::vector<int>{0}));
  // With a Shell present, the exit task brings the supervisor to Stopped before the exit.
  EXPECT_TRUE(std::holds_alternative<sidecar::Stopped>(supervisor->status()));
  EXPECT_FALSE(supervisor->tick());
}

TEST_F(RunEventFixture, OtherEventsAreIgnored) {
  // Its prevent callback fails the test if it is called, so the handler must leave other events
  // alone.
  window_shell::RunEvent other{window_shell::RunEvent::Kind::Other, 0,
                               [] { ADD_FAILURE() << "prevented"; }};
  shell::on_run_event(app, other, exit_requested);
  EXPECT_FALSE(exit_requested.load());
  EXPECT_TRUE(exits().empty());
}

TEST(SecondInstance, ShowsMainAndIgnoresItsArguments) {
  fake::FakeApp app;
  auto main = app.add_window("main", false);
  main->minimized = true;
  // Both the second instance's arguments and its working directory are ignored; only the main
  // window is brought back.
  shell::on_second_instance(app, {"velmora", "--platform-url=http://other.test"}, "/elsewhere");
  EXPECT_TRUE(main->visible);
  EXPECT_FALSE(main->minimized);
  EXPECT_TRUE(main->focused);
  EXPECT_EQ(window_ops(*main), (std::vector<std::string>{"show", "unminimize", "set_focus"}));
}

TEST(Builder, PluginsStateAndHooks) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  auto builder = shell::make_builder({"velmora", "--x"}, flag);
  EXPECT_EQ(builder.plugins,
            (std::vector<std::string>{"single-instance", "opener", "notification", "dialog"}));
  EXPECT_EQ(builder.args, (std::vector<std::string>{"velmora", "--x"}));
  EXPECT_TRUE(builder.hooks.invoke_handler && builder.hooks.app_menu && builder.hooks.setup &&
              builder.hooks.on_window_event && builder.hooks.on_run_event &&
              builder.hooks.on_second_instance);

  fake::FakeApp app;
  // Running each initial-state entry registers drop-ack state on the app.
  for (auto& put : builder.initial_state) put(app);
  EXPECT_NE(app.state<shell::DropAckState>(), nullptr);

  // The run hook shares the flag that main created.
  std::atomic<int> handled{0};
  app.on_run_event = [&](window_shell::App& a, window_shell::RunEvent& e) {
    builder.hooks.on_run_event(a, e);
    ++handled;
  };
  app.request_exit(0);
  EXPECT_TRUE(flag->load());
  // The hook behaves like `on_run_event` with the builder's flag: the first request is held, asked
  // again and then exited.
  ASSERT_TRUE(test::wait_until([&] { return handled.load() == 3; }));
  std::lock_guard lock(app.mutex);
  EXPECT_EQ(app.exit_requests, (std::vector<int>{0, 0}));
}
