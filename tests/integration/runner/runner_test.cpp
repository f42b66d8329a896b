// The supervisor against the real fake runner in real time: the task's own steps, crashes,
// restarts, the lifeline and the kill at the stop limit.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "fake_runner/control.hpp"
#include "fake_runner/supervision.hpp"
#include "fake_shell/fake_shell.hpp"
#include "shell_state/shell.hpp"
#include "sidecar/supervisor.hpp"
#include "support/proc/proc.hpp"

namespace {

using namespace std::chrono_literals;
using namespace sidecar;
using fake_runner::shape;
using fake_runner::TempDir;
using util::Json;
namespace asio = boost::asio;

using proc::dead;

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
  // The children that the runners forked (FAKE_RUNNER_FORK) so far.
  std::vector<pid_t> forked() {
    std::vector<pid_t> out;
    for (const auto& e : runner.records("forked")) out.push_back(e["pid"].get<pid_t>());
    return out;
  }
  // The first `count` of them have ended.
  void expect_forked_children_end(std::size_t count) {
    ASSERT_TRUE(fake_runner::wait_until([&] { return forked().size() >= count; }));
    const auto children = forked();
    for (const pid_t child : std::vector<pid_t>(children.begin(), children.begin() + count)) {
      EXPECT_TRUE(fake_runner::wait_until([&] { return dead(child); })) << child;
      if (!dead(child)) ::kill(child, SIGKILL);
    }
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

TEST_F(RunnerTest, ARunnerIgnoringItsLifelineIsKilledAtTheStopLimitWithWhatItStarted) {
  runner.set("LIFELINE", "ignore");
  runner.set("FORK", "ignore-term");
  start(config());
  sup->connect("t");
  const auto pid = pid_of(wait_for(Running{0, 0}));
  sup->disconnect();
  EXPECT_EQ(sup->status(), (RunnerState{Stopping{pid}}));
  wait_for(Stopped{});
  EXPECT_EQ(lines().back(), "runner did not stop within 6000 ms; killing it");
  EXPECT_TRUE(fake_runner::gone(static_cast<pid_t>(pid)));
  expect_forked_children_end(1);
}

TEST_F(RunnerTest, WhatTheRunnerStartsEndsWithItOnACrashAStopAndTheShutdown) {
  runner.set("FORK", "ignore-term");
  start(config());
  sup->connect("t");
  const auto first = pid_of(wait_for(Running{0, 0}));
  ASSERT_TRUE(fake_runner::wait_until([&] { return forked().size() == 1; }));
  ::kill(static_cast<pid_t>(first), SIGKILL);  // a crash: the runner's child is orphaned
  wait_for(Crashed{1, 1000, std::nullopt});
  expect_forked_children_end(1);

  wait_for(Running{0, 1});
  ASSERT_TRUE(fake_runner::wait_until([&] { return forked().size() == 2; }));
  sup->restart();  // a stop through the lifeline: the runner exits by itself
  wait_for(Running{0, 0});
  expect_forked_children_end(2);

  ASSERT_TRUE(fake_runner::wait_until([&] { return forked().size() == 3; }));
  sup->shutdown();
  expect_forked_children_end(3);
}

// The failed start's path: the record of a runner whose token could not be written is dropped,
// and with it the runner and what it has started.
TEST_F(RunnerTest, ADroppedRunnerRecordEndsWhatTheRunnerStarted) {
  runner.set("FORK", "ignore-term");
  auto spawned = util::spawn({.program = fake_runner::binary().string(),
                              .args = {"ws://127.0.0.1:9/connect", tmp.path().string()},
                              .stdin_mode = util::StdinMode::Piped,
                              .own_process_group = true});
  ASSERT_TRUE(spawned) << spawned.error();
  const pid_t pid = spawned->pid();
  auto pipe = spawned->take_stdin();
  ASSERT_TRUE(util::write_all(pipe.get(), "t\n"));
  {
    RunningChild record("t", std::move(*spawned), std::move(pipe));
    ASSERT_TRUE(fake_runner::wait_until([&] { return forked().size() == 1; }));
  }
  EXPECT_TRUE(fake_runner::gone(pid));
  expect_forked_children_end(1);
}

// The token line is written with the state lock held: a runner that never reads its standard
// input neither holds up the supervisor (a long line still fits the pipe) nor, with a line too
// long for any pipe, keeps it waiting for more than a moment.
TEST_F(RunnerTest, ARunnerThatDoesNotReadItsTokenHoldsUpNoOne) {
  runner.set("CAPS", "none");  // no lifeline: a stop kills at once
  runner.set("STDIN", "ignore");
  start(config());
  sup->connect(std::string(200 * 1024, 'a'));
  const auto pid = pid_of(wait_for(Running{0, 0}));
  sup->disconnect();
  wait_for(Stopped{});
  EXPECT_TRUE(fake_runner::gone(static_cast<pid_t>(pid)));

  sup->connect(std::string(4 << 20, 'b'));
  wait_for(Crashed{1, 1000, std::nullopt});
  EXPECT_THAT(lines(),
              testing::Contains("runner failed to start (" + fake_runner::binary().string() +
                                "): failed to write whole buffer"));
  // The started process was killed and reaped: TearDown finds no child left.
}

TEST_F(RunnerTest, TheRunnerAndItsProbeGetOnlyTheirStandardStreams) {
  // What the shell holds without close-on-exec, as its libraries open sockets and files.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  const int file = ::open("/dev/urandom", O_RDONLY);
  start(config());
  sup->connect("t");
  wait_for(Running{0, 0});
  // The probe, then the runner (which records its start itself, a moment later).
  ASSERT_TRUE(fake_runner::wait_until([&] { return runner.records("start").size() == 2; }));
  const auto starts = runner.records("start");
  for (const auto& start : starts) {
    std::vector<std::string> fds;
    for (const auto& [fd, target] : start["fds"].items()) fds.push_back(fd);
    EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2"})) << start.dump();
  }
  ::close(listener);
  ::close(file);
}

TEST_F(RunnerTest, ShutdownLeavesNoRunnerAndEndsTheTask) {
  start(config());
  sup->connect("t");
  const auto pid = pid_of(wait_for(Running{0, 0}));
  sup->shutdown();
  EXPECT_TRUE(fake_runner::gone(static_cast<pid_t>(pid)));
  EXPECT_EQ(task.wait_for(10s), std::future_status::ready);
}

// A runner without a lifeline is ended by the kernel when the shell ends; the kernel's signal
// comes when the thread that forked the child ends, which must not be the thread of the step
// that started it (a pool thread may end whenever it is idle).
TEST_F(RunnerTest, ARunnerWithoutALifelineOutlivesTheThreadThatStartedIt) {
  runner.set("CAPS", "none");
  SupervisorOptions quiet;
  quiet.log = [](const std::string&) {};
  sup = Supervisor::make(app, config(), app.menu_item("runner-status"), std::move(quiet));
  sup->connect("t");
  std::thread([&] { sup->tick(); }).join();
  const auto pid = static_cast<pid_t>(pid_of(sup->status()));
  ASSERT_NE(pid, 0) << to_json(sup->status()).dump();
  ASSERT_TRUE(fake_runner::wait_until([&] { return runner.records("token").size() == 1; }));
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(proc::alive(pid));
  EXPECT_TRUE(sup->tick());
  EXPECT_EQ(shape(to_json(sup->status())), shape(to_json(Running{0, 0})));
}

TEST_F(RunnerTest, ShutdownEndsACapabilityProbeStillRunningAndReapsIt) {
  runner.set("CAPS", "slow");  // it would answer only after 10 s
  start(config());
  ASSERT_TRUE(fake_runner::wait_until([&] { return !runner.records("start").empty(); }));
  const auto probe = runner.records("start")[0]["pid"].get<pid_t>();
  sup->shutdown();
  EXPECT_TRUE(fake_runner::gone(probe));
  EXPECT_EQ(task.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(lines(), std::vector<std::string>{}) << "an ended probe is not a runner without one";
}

TEST_F(RunnerTest, TheExitTaskStopsTheRunnerGracefullyThenExits) {
  runner.set("LIFELINE", "delay:300");
  runner.set("FORK", "ignore-term");
  start(config());
  auto shell = std::make_shared<shell::Shell>();
  shell->supervisor = sup;
  app.manage(shell);
  sup->connect("t");
  const auto pid = pid_of(wait_for(Running{0, 0}));
  ASSERT_TRUE(fake_runner::wait_until([&] { return forked().size() == 1; }));
  runtime::block_on(graceful_exit(app));
  EXPECT_EQ(app.exit_requests, std::vector<int>{0});
  EXPECT_TRUE(fake_runner::gone(static_cast<pid_t>(pid)));
  EXPECT_EQ(lines().back(), "runner stopped gracefully (exit status: 0)");
  EXPECT_EQ(sup->status(), RunnerState{Stopped{}});
  EXPECT_EQ(task.wait_for(10s), std::future_status::ready);  // no runner is started again
  expect_forked_children_end(1);
}

TEST_F(RunnerTest, AMissingRunnerKeepsFailingWithTheBackoff) {
  const auto missing = tmp / "no-such-runner";
  // The production entry point: the task is started and detached by create().
  sup = Supervisor::create(app, config(missing), app.menu_item("runner-status"));
  sup->connect("t");
  wait_for(Crashed{1, 1000, std::nullopt});
  wait_for(Crashed{2, 2000, std::nullopt});
  auto item = std::dynamic_pointer_cast<fake::FakeMenuItem>(app.menu_item("runner-status"));
  // The tray hears of a state once the state lock is released, a moment after the state is set.
  EXPECT_TRUE(fake_runner::wait_until([&] {
    return item->history().size() >= 2 &&
           app.tray->tooltip() == "Velmora — Раннер: сбой, перезапуск через 2 с";
  }));
  EXPECT_EQ(item->history(), (std::vector<std::string>{"Раннер: сбой, перезапуск через 1 с",
                                                       "Раннер: сбой, перезапуск через 2 с"}));
  EXPECT_EQ(app.tray->tooltip(), "Velmora — Раннер: сбой, перезапуск через 2 с");
}

}  // namespace
