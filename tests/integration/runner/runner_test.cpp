// The supervisor against the real fake runner in real time: the task's own steps, crashes,
// restarts, the lifeline and the kill at the stop limit.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <future>

#include "fake_runner/control.hpp"
#include "fake_runner/supervision.hpp"
#include "fake_shell/fake_shell.hpp"
#include "shell_state/shell.hpp"
#include "sidecar/supervisor.hpp"

namespace {

using namespace std::chrono_literals;
using namespace sidecar;
using fake_runner::shape;
using fake_runner::TempDir;
using util::Json;
namespace asio = boost::asio;

class RunnerTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(fake_runner::build_runner_tray(app)); }
  void TearDown() override {
    if (sup) sup->shutdown();
    if (task.valid()) {
      EXPECT_EQ(task.wait_for(10s), std::future_status::ready) << "the task kept running";
    }
    EXPECT_TRUE(fake_runner::children().empty()) << "a runner process was left behind";
  }

  SidecarConfig config(std::filesystem::path binary = fake_runner::binary()) {
    return {binary, "ws://127.0.0.1:9/connect", tmp / "workspace", tmp / "home",
            tmp / "runner-state"};
  }
  // A supervisor whose task runs in real time; the test can wait for the task to end.
  void start(SidecarConfig c) {
    SupervisorOptions options;
    options.log = [this](const std::string& line) {
      std::lock_guard lock(log_mutex);
      log.push_back(line);
    };
    sup = Supervisor::make(app, std::move(c), app.menu_item("runner-status"), std::move(options));
    task = asio::co_spawn(runtime::executor(), Supervisor::drive(sup), asio::use_future);
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(log_mutex);
    return log;
  }
  // Waits until the supervisor's state is `expected` (pids not compared when 0).
  RunnerState wait_for(const RunnerState& expected) {
    RunnerState seen;
    bool reached = fake_runner::wait_until(
        [&] {
          seen = sup->status();
          return shape(to_json(seen)) == shape(to_json(expected));
        },
        20s);
    EXPECT_TRUE(reached) << "expected " << to_json(expected).dump() << ", still "
                         << to_json(seen).dump();
    return seen;
  }
  std::uint32_t pid_of(const RunnerState& s) {
    return std::visit(
        [](const auto& v) -> std::uint32_t {
          if constexpr (requires { v.pid; })
            return v.pid;
          else
            return 0;
        },
        s);
  }

  TempDir tmp;
  fake_runner::Control runner{tmp / "runner"};
  fake::FakeApp app;
  std::shared_ptr<Supervisor> sup;
  std::future<void> task;
  std::mutex log_mutex;
  std::vector<std::string> log;
};

TEST_F(RunnerTest, StartsCrashesRestartsAndStopsThroughTheLifeline) {
  start(config());
  sup->connect("device-token");
  const auto first = pid_of(wait_for(Running{0, 0}));
  ASSERT_TRUE(fake_runner::wait_until([&] { return !runner.records_of(first, "token").empty(); }));
  EXPECT_EQ(runner.records_of(first, "token")[0]["line"], "device-token");

  ::kill(static_cast<pid_t>(first), SIGKILL);  // a crash
  wait_for(Crashed{1, 1000, std::nullopt});
  const auto second = pid_of(wait_for(Running{0, 1}));
  EXPECT_NE(second, first);
  EXPECT_TRUE(fake_runner::gone(static_cast<pid_t>(first)));

  sup->disconnect();
  wait_for(Stopped{});
  EXPECT_TRUE(fake_runner::gone(static_cast<pid_t>(second)));
  EXPECT_EQ(fake_runner::published_shapes(app),
            fake_runner::shapes({Running{0, 0}, Crashed{1, 1000, std::nullopt}, Running{0, 1},
                                 Stopping{0}, Stopped{}}));
  EXPECT_THAT(lines(),
              testing::Contains("runner exited (signal: 9 (SIGKILL)); retrying in 1000 ms"));
}

TEST_F(RunnerTest, ARunnerIgnoringItsLifelineIsKilledAtTheStopLimit) {
  runner.set("LIFELINE", "ignore");
  start(config());
  sup->connect("t");
  const auto pid = pid_of(wait_for(Running{0, 0}));
  sup->disconnect();
  EXPECT_EQ(sup->status(), (RunnerState{Stopping{pid}}));
  wait_for(Stopped{});
  EXPECT_EQ(lines().back(), "runner did not stop within 6000 ms; killing it");
  EXPECT_TRUE(fake_runner::gone(static_cast<pid_t>(pid)));
}

TEST_F(RunnerTest, ShutdownLeavesNoRunnerAndEndsTheTask) {
  start(config());
  sup->connect("t");
  const auto pid = pid_of(wait_for(Running{0, 0}));
  sup->shutdown();
  EXPECT_TRUE(fake_runner::gone(static_cast<pid_t>(pid)));
  EXPECT_EQ(task.wait_for(10s), std::future_status::ready);
}

TEST_F(RunnerTest, TheExitTaskStopsTheRunnerGracefullyThenExits) {
  runner.set("LIFELINE", "delay:300");
  start(config());
  auto shell = std::make_shared<shell::Shell>();
  shell->supervisor = sup;
  app.manage(shell);
  sup->connect("t");
  const auto pid = pid_of(wait_for(Running{0, 0}));
  runtime::block_on(graceful_exit(app));
  EXPECT_EQ(app.exit_requests, std::vector<int>{0});
  EXPECT_TRUE(fake_runner::gone(static_cast<pid_t>(pid)));
  EXPECT_EQ(lines().back(), "runner stopped gracefully (exit status: 0)");
  EXPECT_EQ(sup->status(), RunnerState{Stopped{}});
  EXPECT_EQ(task.wait_for(10s), std::future_status::ready);  // no runner is started again
}

TEST_F(RunnerTest, AMissingRunnerKeepsFailingWithTheBackoff) {
  const auto missing = tmp / "no-such-runner";
  // The production entry point: the task is started and detached by create().
  sup = Supervisor::create(app, config(missing), app.menu_item("runner-status"));
  sup->connect("t");
  wait_for(Crashed{1, 1000, std::nullopt});
  wait_for(Crashed{2, 2000, std::nullopt});
  auto item = std::dynamic_pointer_cast<fake::FakeMenuItem>(app.menu_item("runner-status"));
  EXPECT_EQ(item->history(), (std::vector<std::string>{"Раннер: сбой, перезапуск через 1 с",
                                                       "Раннер: сбой, перезапуск через 2 с"}));
  EXPECT_EQ(app.tray->tooltip(), "Velmora — Раннер: сбой, перезапуск через 2 с");
}

}  // namespace
