/*
 * Tests the sidecar supervisor, which starts, watches, restarts and stops an external runner
 * process. First come the pure helpers: a state's JSON and tray label, the restart back-off, and
 * the runner's arguments chosen from its probed capabilities. The fixture then builds a Supervisor
 * over a fake app, the fake runner binary and a counting manual clock, and steps it by hand with
 * tick(). The runner's records, read through fake_runner::Control, show what it received. Each new
 * state is published as a runner-state event, a tray tooltip and a menu item text, and TearDown
 * fails if any child process remains.
 */
#include "sidecar/supervisor.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <future>

#include "fake_runner/control.hpp"
#include "fake_runner/supervision.hpp"
#include "fake_shell/fake_shell.hpp"
#include "shell_state/shell.hpp"

namespace {

using namespace std::chrono_literals;
using namespace sidecar;
using fake_runner::shape;
using fake_runner::shapes;
using fake_runner::TempDir;
using util::Json;
namespace fs = std::filesystem;
namespace asio = boost::asio;

// ---------------------------------------------------------------- state texts

struct TextCase {
  RunnerState state;
  std::string json;
  std::string label;
};

// Running carries pid and restarts, Stopping only the pid, and Crashed writes a missing exit code
// as null. The label rounds retry_in_ms up to whole seconds: 1000 gives 1 s, 1001 gives 2 s, 0
// gives 0 s. The 64-bit maximum gives 18446744073709552 s, so the rounding must not wrap around.
TEST(RunnerStateTexts, JsonAndTrayText) {
  const TextCase cases[] = {
      {Stopped{}, R"({"state":"stopped"})", "Раннер: остановлен"},
      {Running{4242, 3}, R"({"state":"running","pid":4242,"restarts":3})", "Раннер: работает"},
      {Stopping{7}, R"({"state":"stopping","pid":7})", "Раннер: остановка\u2026"},
      {Crashed{1, 1000, 0}, R"({"state":"crashed","restarts":1,"retry_in_ms":1000,"exit_code":0})",
       "Раннер: сбой, перезапуск через 1 с"},
      {Crashed{7, 30000, std::nullopt},
       R"({"state":"crashed","restarts":7,"retry_in_ms":30000,"exit_code":null})",
       "Раннер: сбой, перезапуск через 30 с"},
      {Crashed{2, 1001, -1},
       R"({"state":"crashed","restarts":2,"retry_in_ms":1001,"exit_code":-1})",
       "Раннер: сбой, перезапуск через 2 с"},
      {Crashed{0, 0, std::nullopt},
       R"({"state":"crashed","restarts":0,"retry_in_ms":0,"exit_code":null})",
       "Раннер: сбой, перезапуск через 0 с"},
      {Crashed{4294967295u, 18446744073709551615u, 255},
       R"({"state":"crashed","restarts":4294967295,"retry_in_ms":18446744073709551615,"exit_code":255})",
       "Раннер: сбой, перезапуск через 18446744073709552 с"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(util::json_compact(to_json(c.state)), c.json);
    EXPECT_EQ(label(c.state), c.label);
  }
}

// backoff(n) is 1000 ms doubled n times and capped at 30000 ms. Since 2^5 s = 32 s is over the
// cap, every count from 5 up gives 30 s. Counts like 31 or the 32-bit maximum must not overflow
// into a smaller value.
TEST(Backoff, DoublesFromOneSecondAndStopsAtThirty) {
  const std::pair<std::uint32_t, long> cases[] = {{0, 1000},  {1, 2000},   {2, 4000},
                                                  {3, 8000},  {4, 16000},  {5, 30000},
                                                  {6, 30000}, {31, 30000}, {4294967295u, 30000}};
  for (auto [restarts, ms] : cases) EXPECT_EQ(backoff(restarts).count(), ms) << restarts;
}

// With no probe answer, only the URL and workspace are passed. Any answer adds --state-dir. The
// second flag adds --lifeline, and the home option with its path appears in the cases where the
// last two flags are set. The protocol number does not change the list, so 9 behaves like 1.
TEST(RunnerArgs, OptionsOnlyForARunnerThatAnswered) {
  const SidecarConfig config{"/bin/runner", "wss://c.example/x", "/ws", "/home/u/.snivo",
                             "/cfg/runner"};
  using Caps = staging::RunnerCapabilities;
  const std::pair<std::optional<Caps>, std::vector<std::string>> cases[] = {
      {std::nullopt, {"wss://c.example/x", "/ws"}},
      {Caps{1, false, false, false}, {"wss://c.example/x", "/ws", "--state-dir", "/cfg/runner"}},
      {Caps{1, false, true, true},
       {"wss://c.example/x", "/ws", "--state-dir", "/cfg/runner", "--snivo-home",
        "/home/u/.snivo"}},
      {Caps{9, true, false, false},
       {"wss://c.example/x", "/ws", "--state-dir", "/cfg/runner", "--lifeline"}},
      {Caps{1, true, true, true},
       {"wss://c.example/x", "/ws", "--state-dir", "/cfg/runner", "--snivo-home", "/home/u/.snivo",
        "--lifeline"}},
  };
  for (const auto& [caps, args] : cases) EXPECT_EQ(runner_args(config, caps), args);
}

// ---------------------------------------------------------------- supervising the fake runner

// Manual time that counts the sleeps begun, so a test moves time on exactly once per sleep.
class TestClock : public runtime::Clock {
 public:
  runtime::TimePoint now() const override { return inner_.now(); }
  // The count goes up before delegating, so the test can see that a sleep has begun while it is
  // still pending and advance time exactly then.
  runtime::Task<void> sleep_until(runtime::TimePoint t) override {
    ++sleeps_;
    co_await inner_.sleep_until(t);
  }
  void advance(runtime::Duration d) { inner_.advance(d); }
  int sleeps() const { return sleeps_; }

 private:
  runtime::ManualClock inner_;
  // Atomic because sleeps begin on the supervisor's task while the test thread reads the count.
  std::atomic<int> sleeps_{0};
};

class SupervisorTest : public testing::Test {
 protected:
  // SetUp builds the fake app with its tray and menu items, which make() looks up by id.
  void SetUp() override { ASSERT_TRUE(fake_runner::build_runner_tray(app)); }
  void TearDown() override {
    // Shutting down first stops any runner the supervisor still holds, so the child check below
    // sees only processes that leaked.
    if (sup) sup->shutdown();
    EXPECT_TRUE(fake_runner::children().empty()) << "a runner process was left behind";
  }

  // Tests pass another binary to make the start fail, as with a missing or non-executable file.
  SidecarConfig config(fs::path binary = fake_runner::binary()) {
    return {binary, "wss://connect.example/agents", tmp / "workspace", tmp / "home/.snivo",
            tmp / "config/runner"};
  }
  Supervisor& make(SidecarConfig c, window_shell::MenuItemPtr item = nullptr) {
    SupervisorOptions options;
    options.clock = clock;
    // The callback can run on the supervisor's task while the test reads lines(), hence the shared
    // mutex.
    options.log = [this](const std::string& line) {
      std::lock_guard lock(log_mutex);
      log.push_back(line);
    };
    // Without a given item, the app's "runner-status" item receives the labels; a test can pass
    // its own item to watch how it is called.
    sup = Supervisor::make(app, std::move(c), item ? item : app.menu_item("runner-status"),
                           std::move(options));
    return *sup;
  }
  Supervisor& make() { return make(config()); }
  // A supervisor whose first step starts the fake runner with `token`; gives the runner's pid.
  std::uint32_t start_runner(const std::string& token = "t") {
    make().connect(token);
    sup->tick();
    return running_pid();
  }

  std::vector<Json> published() {
    std::vector<Json> out;
    for (auto& e : app.events_named("runner-state")) out.push_back(e.payload);
    return out;
  }
  std::vector<Json> published_shapes() { return fake_runner::published_shapes(app); }
  std::vector<std::string> lines() {
    std::lock_guard lock(log_mutex);
    return log;
  }
  // When the state is not Running, this gives 0 and records a failure with the state's JSON,
  // instead of letting std::get throw.
  std::uint32_t running_pid() {
    auto state = sup->status();
    EXPECT_TRUE(std::holds_alternative<Running>(state)) << to_json(state).dump();
    return std::holds_alternative<Running>(state) ? std::get<Running>(state).pid : 0;
  }
  // The runner's record of `event`, waiting for it to be written.
  nlohmann::json record(std::uint32_t pid, const std::string& event) {
    // The runner writes its records as it runs, so the check is retried until the record appears.
    EXPECT_TRUE(fake_runner::wait_until([&] {
      return !runner.records_of(static_cast<pid_t>(pid), event).empty();
    })) << event
        << " of " << pid;
    auto found = runner.records_of(static_cast<pid_t>(pid), event);
    // An empty json value is returned when nothing was written, so a caller's comparison fails
    // instead of indexing a missing element.
    return found.empty() ? nlohmann::json() : found[0];
  }
  // Kills and reaps the runner behind the supervisor's back, so that its own wait fails.
  void reap_behind_its_back(pid_t pid) {
    ::kill(pid, SIGKILL);
    // After this reap, the supervisor's own wait gets ECHILD, logged as "No child processes (os
    // error 10)".
    ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);
  }
  // Waits (in real time) until the runner has exited on its own, then takes a step.
  void tick_after_exit(pid_t pid) {
    // A zombie has exited but is not yet reaped, so the next tick's poll is sure to see the exit.
    ASSERT_TRUE(fake_runner::wait_until([&] { return fake_runner::zombie(pid); })) << pid;
    sup->tick();
  }
  // The graceful stop, moving time on by its poll interval whenever it sleeps and `may_advance`
  // allows it. Gives the simulated time it took.
  runtime::Duration graceful_stop(const std::function<bool()>& may_advance = [] { return true; }) {
    const auto start = clock->now();
    // Each new sleep is matched by exactly one 100 ms advance, so the returned duration counts the
    // polls the stop made.
    int seen = clock->sleeps();
    auto done = asio::co_spawn(runtime::executor(), sup->shutdown_and_wait(), asio::use_future);
    // shutdown_and_wait runs on the runtime executor, while simulated time moves only when this
    // loop advances it. Without the advances, a stop that sleeps would never finish.
    while (done.wait_for(1ms) != std::future_status::ready) {
      if (clock->sleeps() > seen && may_advance()) {
        ++seen;
        clock->advance(100ms);
      }
    }
    done.get();
    return clock->now() - start;
  }

  TempDir tmp;
  fake_runner::Control runner{tmp / "runner"};
  fake::FakeApp app;
  std::shared_ptr<TestClock> clock = std::make_shared<TestClock>();
  // Held in a shared_ptr because drive() and the main-thread item also refer to the supervisor.
  std::shared_ptr<Supervisor> sup;
  std::mutex log_mutex;
  std::vector<std::string> log;
};

// On the first tick the supervisor probes capabilities, logs the one line, and starts the runner
// with the full argument list. It then writes the token as a single newline-terminated stdin line.
// disconnect() moves straight to Stopping; the runner exits on its own, and the next tick reaps it
// and publishes Stopped. Each state reaches all three places: the event, the prefixed tooltip and
// the menu item.
TEST_F(SupervisorTest, StartsWithTheTokenAsFirstLineAndPublishesEverywhere) {
  make().connect("token-1");
  EXPECT_TRUE(sup->tick());
  const auto pid = running_pid();
  EXPECT_EQ(sup->status(), (RunnerState{Running{pid, 0}}));
  EXPECT_EQ(lines(),
            std::vector<std::string>{
                "runner capabilities: protocol 1, lifeline true, control true, snivo home true"});

  EXPECT_EQ(record(pid, "start")["args"],
            nlohmann::json::array({"wss://connect.example/agents", (tmp / "workspace").string(),
                                   "--state-dir", (tmp / "config/runner").string(), "--snivo-home",
                                   (tmp / "home/.snivo").string(), "--lifeline"}));
  auto token = record(pid, "token");
  EXPECT_EQ(token["line"], "token-1");
  EXPECT_EQ(token["terminated"], true);

  sup->disconnect();  // closes the lifeline; the runner stops by itself
  tick_after_exit(pid);
  EXPECT_EQ(published(), (std::vector<Json>{to_json(Running{pid, 0}), to_json(Stopping{pid}),
                                            to_json(Stopped{})}));
  EXPECT_EQ(runner.records_of(pid, "stdin-data").size(), 0u);  // the token line only
  const std::vector<std::string> labels{"Раннер: работает", "Раннер: остановка…",
                                        "Раннер: остановлен"};
  EXPECT_EQ(app.tray->tooltip_history(),
            (std::vector<std::string>{"Velmora — " + labels[0], "Velmora — " + labels[1],
                                      "Velmora — " + labels[2]}));
  auto item = std::dynamic_pointer_cast<fake::FakeMenuItem>(app.menu_item("runner-status"));
  EXPECT_EQ(item->history(), labels);
  EXPECT_EQ(lines().size(), 1u);  // a requested stop writes no line
}

// Without a token only the capability probe runs, once, and the runner is never started. The
// initial Stopped is not published, so nothing reaches the tray.
TEST_F(SupervisorTest, WithoutATokenProbesOnceAndPublishesNothing) {
  make();
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(sup->tick());
    clock->advance(250ms);
  }
  EXPECT_EQ(runner.records("start").size(), 1u);  // the probe
  EXPECT_EQ(sup->status(), RunnerState{Stopped{}});
  EXPECT_TRUE(published().empty());
  EXPECT_TRUE(app.tray->tooltip_history().empty());

  sup->connect("late");  // a token arriving later starts the runner at the next step
  sup->tick();
  const auto pid = running_pid();
  EXPECT_EQ(sup->status(), (RunnerState{Running{pid, 0}}));
  // This waits for the second start to be recorded before the count, since the child writes it on
  // its own schedule.
  record(pid, "start");
  EXPECT_EQ(runner.records("start").size(), 2u);
}

// The runner exits with code 0 after every start. Each iteration advances 250 ms: while Running,
// the test waits for the exit and ticks, noting a crash time; otherwise it ticks and notes a
// start. Because every delay is a multiple of 250 ms, each restart lands exactly backoff(i) after
// crash i. The first seven rounds must publish delays 1, 2, 4, 8, 16, 30 and 30 s.
TEST_F(SupervisorTest, ACrashLoopBacksOffAndStartsOncePerPeriod) {
  runner.set("EXIT", "code:0");
  make().connect("t");
  std::vector<runtime::TimePoint> starts, crashes;
  const auto end = clock->now() + 90s;
  for (; clock->now() < end; clock->advance(250ms)) {
    auto before = sup->status();
    if (std::holds_alternative<Running>(before)) {
      tick_after_exit(std::get<Running>(before).pid);
      crashes.push_back(clock->now());
    } else {
      sup->tick();
      if (std::holds_alternative<Running>(sup->status())) starts.push_back(clock->now());
    }
  }
  std::vector<RunnerState> expected;
  const std::uint64_t delays[] = {1000, 2000, 4000, 8000, 16000, 30000, 30000};
  for (std::uint32_t i = 0; i < 7; ++i) {
    // The pid is 0 because shapes are compared without the pid, which differs on every start.
    expected.push_back(Running{0, i});
    expected.push_back(Crashed{i + 1, delays[i], 0});
  }
  auto got = published_shapes();
  ASSERT_GE(got.size(), expected.size());
  got.resize(expected.size());
  EXPECT_EQ(got, shapes(expected));
  for (std::size_t i = 0; i + 1 < starts.size() && i < crashes.size(); ++i)
    EXPECT_EQ(starts[i + 1] - crashes[i], std::chrono::milliseconds(backoff(i))) << i;
  EXPECT_EQ(runner.records("start").size(), starts.size() + 1);  // one probe, then one per period
  EXPECT_THAT(lines(), testing::Contains("runner exited (exit status: 0); retrying in 1000 ms"));
  EXPECT_THAT(lines(), testing::Contains("runner exited (exit status: 0); retrying in 30000 ms"));
  auto item = std::dynamic_pointer_cast<fake::FakeMenuItem>(app.menu_item("runner-status"));
  // Labels alternate between running and crashed, so index 11 is the sixth crash, the first whose
  // delay reaches the 30 s cap.
  EXPECT_EQ(item->history()[11], "Раннер: сбой, перезапуск через 30 с");
}

struct ExitCase {
  std::string exit;
  std::optional<std::int32_t> code;
  std::string words;
};

// restart skips the back-off wait and resets the count, since every case expects Crashed{1, 1000,
// ...}. A death by signal has no exit code, and the log names the signal instead.
TEST_F(SupervisorTest, AnExitOnItsOwnIsACrashWithItsCode) {
  const ExitCase cases[] = {
      {"code:3", 3, "exit status: 3"},
      {"code:0", 0, "exit status: 0"},
      {"signal:9", std::nullopt, "signal: 9 (SIGKILL)"},
      {"signal:15", std::nullopt, "signal: 15 (SIGTERM)"},
  };
  make().connect("t");
  for (const auto& c : cases) {
    runner.set("EXIT", c.exit);
    sup->restart();  // no back-off wait
    sup->tick();
    tick_after_exit(running_pid());
    EXPECT_EQ(sup->status(), (RunnerState{Crashed{1, 1000, c.code}})) << c.exit;
    EXPECT_EQ(lines().back(), "runner exited (" + c.words + "); retrying in 1000 ms");
  }
}

// A poll whose wait fails is handled like a crash without an exit code, with the normal 1 s
// back-off.
TEST_F(SupervisorTest, AFailedPollDropsTheRunnerAndBacksOff) {
  reap_behind_its_back(static_cast<pid_t>(start_runner()));
  sup->tick();
  EXPECT_EQ(sup->status(), (RunnerState{Crashed{1, 1000, std::nullopt}}));
  EXPECT_EQ(lines().back(),
            "runner wait failed: No child processes (os error 10); retrying in 1000 ms");
}

struct MissingCase {
  std::string name;
  std::function<fs::path(const fs::path&)> make_binary;
  std::string error;
};

// A failed probe is logged and the start falls back to the legacy invocation, which also fails.
// That counts as Crashed with no code. After 750 ms the 1000 ms back-off is not over; 250 ms more
// reaches it, and the second failure gives Crashed{2, 2000} with one more log line, not a second
// probe line.
TEST_F(SupervisorTest, ARunnerThatCannotStartBacksOffWithoutACrash) {
  const MissingCase cases[] = {
      {"missing", [](const fs::path& dir) { return dir / "missing"; },
       "No such file or directory (os error 2)"},
      {"not executable",
       [](const fs::path& dir) {
         // ofstream creates the file without execute permission, so exec fails with EACCES despite
         // the shebang.
         std::ofstream(dir / "plain") << "#!/bin/sh\n";
         return dir / "plain";
       },
       "Permission denied (os error 13)"},
  };
  for (const auto& c : cases) {
    const auto binary = c.make_binary(tmp.path());
    make(config(binary)).connect("t");
    sup->tick();
    const std::string failed = "runner failed to start (" + binary.string() + "): " + c.error;
    EXPECT_EQ(lines(),
              (std::vector<std::string>{"runner " + binary.string() +
                                            " has no capability probe; using the legacy invocation",
                                        failed}))
        << c.name;
    EXPECT_EQ(sup->status(), (RunnerState{Crashed{1, 1000, std::nullopt}}));
    clock->advance(750ms);
    sup->tick();  // still waiting
    clock->advance(250ms);
    sup->tick();
    EXPECT_EQ(sup->status(), (RunnerState{Crashed{2, 2000, std::nullopt}}));
    EXPECT_EQ(lines().size(), 3u);
    // Each case replaces the supervisor through make(), so the old one is shut down first and its
    // log and events are cleared.
    sup->shutdown();
    log.clear();
    app.clear_events();
  }
}

// The first start record is the probe and the second is the real start. After the failed write,
// that child must be killed and reaped, with no state other than Crashed.
TEST_F(SupervisorTest, AFailedTokenWriteKillsAndReapsTheRunner) {
  runner.set("STDIN", "close");  // it never reads; a token larger than the pipe cannot go through
  make().connect(std::string(1 << 20, 'k'));
  sup->tick();
  EXPECT_EQ(lines().back(), "runner failed to start (" + fake_runner::binary().string() +
                                "): Broken pipe (os error 32)");
  EXPECT_EQ(sup->status(), (RunnerState{Crashed{1, 1000, std::nullopt}}));
  auto starts = runner.records("start");
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_TRUE(fake_runner::gone(starts[1]["pid"].get<pid_t>()));
  EXPECT_TRUE(fake_runner::children().empty());
}

// After one crash and a restart, the runner is Running with 1 restart. Connecting again with the
// same token keeps the process and publishes nothing beyond Running, Crashed, Running, but it
// resets the count, so the next crash reports 1 instead of 2.
TEST_F(SupervisorTest, ConnectWithTheSameTokenKeepsTheRunnerButResetsTheBackoff) {
  runner.set("EXIT", "code:1");
  make().connect("same");
  sup->tick();
  tick_after_exit(running_pid());
  runner.clear("EXIT");
  clock->advance(1s);
  sup->tick();
  const auto pid = running_pid();
  EXPECT_EQ(sup->status(), (RunnerState{Running{pid, 1}}));

  sup->connect("same");
  sup->tick();
  EXPECT_EQ(sup->status(), (RunnerState{Running{pid, 1}}));  // same runner, nothing published
  EXPECT_EQ(published().size(), 3u);
  ::kill(static_cast<pid_t>(pid), SIGKILL);
  tick_after_exit(pid);
  EXPECT_EQ(sup->status(), (RunnerState{Crashed{1, 1000, std::nullopt}}));  // counted from 0 again
}

// A new token moves the state to Stopping at once, without a tick. The tick that reaps the old
// runner does not start the new one; the following tick does. No Stopped is published between the
// two runners.
TEST_F(SupervisorTest, ConnectWithAnotherTokenReplacesTheRunnerWithoutStopped) {
  runner.set("LIFELINE", "delay:100");
  const auto first = start_runner("old");
  sup->connect("new");
  EXPECT_EQ(sup->status(), (RunnerState{Stopping{first}}));
  tick_after_exit(first);  // reaped; nothing starts in the same step
  EXPECT_EQ(sup->status(), (RunnerState{Stopping{first}}));
  sup->tick();
  const auto second = running_pid();
  EXPECT_NE(second, first);
  EXPECT_EQ(published(), (std::vector<Json>{to_json(Running{first, 0}), to_json(Stopping{first}),
                                            to_json(Running{second, 0})}));
  EXPECT_EQ(record(second, "token")["line"], "new");
}

// restart during the back-off drops the remaining wait and resets the count, so the next tick
// starts a runner with 0 restarts.
TEST_F(SupervisorTest, RestartDuringTheBackoffStartsAtTheNextStep) {
  runner.set("EXIT", "code:2");
  tick_after_exit(start_runner());
  EXPECT_EQ(sup->status(), (RunnerState{Crashed{1, 1000, 2}}));
  runner.clear("EXIT");
  sup->restart();
  sup->tick();  // no time has passed
  EXPECT_EQ(sup->status(), (RunnerState{Running{running_pid(), 0}}));
}

// The record call waits until the runner has seen the end of its input. At 5999 ms the deadline
// has not passed and the runner is still alive. At exactly 6000 ms the tick kills it, logs the
// kill and publishes Stopped.
TEST_F(SupervisorTest, ARunnerIgnoringItsLifelineIsKilledAfterSixSeconds) {
  runner.set("LIFELINE", "ignore");
  const auto pid = start_runner();
  sup->disconnect();
  EXPECT_EQ(sup->status(), (RunnerState{Stopping{pid}}));
  record(pid, "stdin-eof");
  clock->advance(5999ms);
  sup->tick();
  EXPECT_EQ(sup->status(), (RunnerState{Stopping{pid}}));
  EXPECT_FALSE(fake_runner::zombie(pid));
  clock->advance(1ms);
  sup->tick();
  EXPECT_EQ(sup->status(), RunnerState{Stopped{}});
  EXPECT_EQ(lines().back(), "runner did not stop within 6000 ms; killing it");
  EXPECT_TRUE(fake_runner::gone(pid));
}

// restart stops a runner that ignores its lifeline. After the 6 s deadline it is killed, and
// because a token is still set, the next tick starts a replacement without any Stopped state.
TEST_F(SupervisorTest, AKilledRunnerIsReplacedWhileATokenIsSet) {
  runner.set("LIFELINE", "ignore");
  const auto first = start_runner();
  sup->restart();
  clock->advance(6s);
  sup->tick();  // killed; nothing starts in the same step and nothing says stopped
  EXPECT_EQ(sup->status(), (RunnerState{Stopping{first}}));
  sup->tick();
  EXPECT_EQ(published_shapes(), shapes({Running{0, 0}, Stopping{0}, Running{0, 0}}));
}

// disconnect clears the token and cancels the pending retry. Only the probe and the first start
// are recorded, however much time passes.
TEST_F(SupervisorTest, DisconnectWhileCrashedStopsForGood) {
  runner.set("EXIT", "code:0");
  tick_after_exit(start_runner());
  sup->disconnect();
  EXPECT_EQ(sup->status(), RunnerState{Stopped{}});
  for (int i = 0; i < 10; ++i, clock->advance(10s)) sup->tick();
  EXPECT_EQ(runner.records("start").size(), 2u);
  EXPECT_EQ(published_shapes(), shapes({Running{0, 0}, Crashed{1, 1000, 0}, Stopped{}}));
}

// With no probe answer the runner gets the two legacy arguments and its input closes after the
// token. Since the end of input does not stop it, disconnect kills it at once and never publishes
// Stopping.
TEST_F(SupervisorTest, ALegacyRunnerGetsTwoArgumentsAndIsKilledAtOnce) {
  runner.set("CAPS", "none");
  make().connect("legacy-token");
  sup->tick();
  const auto binary = fake_runner::binary().string();
  EXPECT_EQ(lines(),
            std::vector<std::string>{"runner " + binary +
                                     " has no capability probe; using the legacy invocation"});
  const auto pid = running_pid();
  EXPECT_EQ(record(pid, "start")["args"],
            nlohmann::json::array({"wss://connect.example/agents", (tmp / "workspace").string()}));
  // Its standard input ends right after the token line.
  record(pid, "stdin-eof");
  EXPECT_EQ(record(pid, "token")["line"], "legacy-token");
  EXPECT_TRUE(runner.records_of(pid, "stdin-data").empty());
  EXPECT_FALSE(fake_runner::zombie(pid));  // end of input does not stop it

  sup->disconnect();
  EXPECT_TRUE(fake_runner::gone(pid));
  EXPECT_EQ(published_shapes(), shapes({Running{0, 0}, Stopped{}}));
}

// Repeated disconnect and restart calls while the runner is still Stopping leave the state
// unchanged, so nothing further is published.
TEST_F(SupervisorTest, TheSameStateIsPublishedOnce) {
  runner.set("LIFELINE", "ignore");
  make().connect("t");
  sup->tick();
  sup->disconnect();
  sup->restart();
  sup->disconnect();
  sup->tick();
  EXPECT_EQ(published_shapes(), shapes({Running{0, 0}, Stopping{0}}));
}

// shutdown kills the runner at once and leaves Stopped. From then on tick returns false and a
// later connect starts nothing.
TEST_F(SupervisorTest, ShutdownKillsTheRunnerAndEndsTheTask) {
  const auto pid = start_runner();
  record(pid, "start");
  sup->shutdown();
  EXPECT_TRUE(fake_runner::gone(pid));
  EXPECT_EQ(sup->status(), RunnerState{Stopped{}});
  sup->connect("again");
  EXPECT_FALSE(sup->tick());
  EXPECT_EQ(runner.records("start").size(), 2u);
}

// drive ticks and sleeps in a loop. The test waits for its first sleep so shutdown lands while it
// is asleep; the advance then wakes the loop, which sees the shutdown and ends.
TEST_F(SupervisorTest, TheTaskStepsUntilShutdown) {
  make().connect("t");
  auto task = asio::co_spawn(runtime::executor(), Supervisor::drive(sup), asio::use_future);
  ASSERT_TRUE(
      fake_runner::wait_until([&] { return std::holds_alternative<Running>(sup->status()); }));
  ASSERT_TRUE(fake_runner::wait_until([&] { return clock->sleeps() == 1; }));
  sup->shutdown();
  clock->advance(250ms);
  EXPECT_EQ(task.wait_for(15s), std::future_status::ready);
}

// A status item that, like the real one, waits for the main thread, which itself reads the
// supervisor's state.
class MainThreadItem : public window_shell::MenuItem {
 public:
  MainThreadItem(fake::FakeApp& app, std::shared_ptr<Supervisor>& sup) : app_(app), sup_(sup) {}
  std::string id() const override { return "runner-status"; }
  // The 5 s wait turns a deadlock into a failure. If the supervisor called set_text while holding
  // its state lock, status() on the main thread would wait for that lock while this call waits for
  // the main thread.
  window_shell::Status set_text(const std::string& text) override {
    auto status = std::make_shared<std::promise<RunnerState>>();
    auto answer = status->get_future();
    (void)app_.post_to_main([status, sup = sup_] { status->set_value(sup->status()); });
    if (answer.wait_for(5s) != std::future_status::ready) {
      blocked = true;
      return std::unexpected("main thread blocked");
    }
    texts.push_back(text);
    return {};
  }
  window_shell::Result<std::string> text() override { return texts.empty() ? "" : texts.back(); }
  window_shell::Result<bool> is_enabled() override { return true; }
  std::vector<std::string> texts;
  std::atomic<bool> blocked{false};

 private:
  fake::FakeApp& app_;
  // A reference to the fixture's pointer, because the item is built before make() assigns sup.
  std::shared_ptr<Supervisor>& sup_;
};

TEST_F(SupervisorTest, PublishesWithoutHoldingTheStateLockInOrder) {
  app.start_main_thread();
  auto item = std::make_shared<MainThreadItem>(app, sup);
  make(config(), item).connect("t");
  sup->tick();
  const auto pid = running_pid();
  sup->disconnect();
  tick_after_exit(static_cast<pid_t>(pid));
  app.stop_main_thread();
  EXPECT_FALSE(item->blocked);
  EXPECT_EQ(item->texts, (std::vector<std::string>{"Раннер: работает", "Раннер: остановка…",
                                                   "Раннер: остановлен"}));
}

// ---------------------------------------------------------------- the graceful stop

TEST_F(SupervisorTest, GracefulStopWaitsForALifelineRunner) {
  // The runner exits with code 3 soon after its lifeline closes. Time is advanced only once it is
  // a zombie, so the stop's first 100 ms poll finds the exit and the whole wait takes one
  // interval. A later tick returns false because the supervisor has shut down.
  runner.set("LIFELINE", "delay:150");
  runner.set("EOF_EXIT_CODE", "3");
  const auto pid = start_runner();
  // Time moves on only once the runner has exited, so its own exit ends the wait.
  EXPECT_EQ(graceful_stop([&] { return fake_runner::zombie(pid); }), 100ms);
  EXPECT_EQ(lines().back(), "runner stopped gracefully (exit status: 3)");
  EXPECT_EQ(published(), (std::vector<Json>{to_json(Running{pid, 0}), to_json(Stopping{pid}),
                                            to_json(Stopped{})}));
  EXPECT_TRUE(fake_runner::gone(pid));
  EXPECT_FALSE(sup->tick());
}

// A runner that ignores its lifeline is polled every 100 ms until the 6 s deadline, then killed
// with no log line.
TEST_F(SupervisorTest, GracefulStopKillsAtTheDeadlineWithoutALine) {
  runner.set("LIFELINE", "ignore");
  const auto pid = start_runner();
  EXPECT_EQ(graceful_stop(), 6s);
  EXPECT_EQ(lines().size(), 1u);  // only the probe's
  EXPECT_EQ(published_shapes(), shapes({Running{0, 0}, Stopping{0}, Stopped{}}));
  EXPECT_TRUE(fake_runner::gone(pid));
}

// The 5 s already spent Stopping after the disconnect does not count; the graceful stop allows its
// full 6 s.
TEST_F(SupervisorTest, GracefulStopGivesAnEarlierStopTheFullTime) {
  runner.set("LIFELINE", "ignore");
  make().connect("t");
  sup->tick();
  sup->disconnect();  // a sign-out shortly before
  clock->advance(5s);
  EXPECT_EQ(graceful_stop(), 6s);
  EXPECT_EQ(sup->status(), RunnerState{Stopped{}});
}

// A legacy runner has no lifeline, so it is killed without waiting. A second call with nothing
// running takes no time and publishes nothing.
TEST_F(SupervisorTest, GracefulStopWithoutALifelineOrRunnerIsImmediate) {
  runner.set("CAPS", "none");
  const auto pid = start_runner();
  EXPECT_EQ(graceful_stop(), 0s);
  EXPECT_TRUE(fake_runner::gone(pid));
  EXPECT_EQ(published_shapes(), shapes({Running{0, 0}, Stopped{}}));

  EXPECT_EQ(graceful_stop(), 0s);  // nothing left: no second publication
  EXPECT_EQ(published().size(), 2u);
}

// A failed wait during the stop is logged with "while stopping" and ends in a kill, leaving
// Stopped.
TEST_F(SupervisorTest, GracefulStopEndsAFailedWaitWithAKill) {
  reap_behind_its_back(static_cast<pid_t>(start_runner()));
  graceful_stop();
  EXPECT_EQ(lines().back(), "runner wait failed while stopping: No child processes (os error 10)");
  EXPECT_EQ(sup->status(), RunnerState{Stopped{}});
}

// With no shell state managed, graceful_exit requests exit code 0 at once. Once a shell holding
// the supervisor is managed, the runner must already be gone when the run-event hook sees the exit
// request.
TEST_F(SupervisorTest, GracefulExitStopsTheRunnerBeforeAskingToExit) {
  bool runner_gone_at_exit = false;
  pid_t pid = 0;
  app.on_run_event = [&](window_shell::App&, window_shell::RunEvent& ev) {
    if (ev.kind == window_shell::RunEvent::Kind::ExitRequested)
      runner_gone_at_exit = fake_runner::gone(pid);
  };
  runtime::block_on(graceful_exit(app));  // no shell state yet: exits at once
  EXPECT_EQ(app.exit_requests, std::vector<int>{0});

  runner.set("CAPS", "none");
  make().connect("t");
  sup->tick();
  pid = static_cast<pid_t>(running_pid());
  auto shell = std::make_shared<shell::Shell>();
  shell->supervisor = sup;
  app.manage(shell);
  runtime::block_on(graceful_exit(app));
  EXPECT_EQ(app.exit_requests, (std::vector<int>{0, 0}));
  EXPECT_TRUE(runner_gone_at_exit);
  EXPECT_FALSE(sup->tick());
}

}  // namespace
