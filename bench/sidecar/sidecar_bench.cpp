// sidecar_bench: the supervisor against the fake runner in real time.
//   1. publication delay: from a runner's exit (its own clock reading, the monotonic clock is
//      shared between processes) to the "runner-state" event that reports the crash, as a
//      ratio to the 250 ms step that bounds it;
//   2. idle cost: the process CPU time while one runner runs and nothing happens, per minute
//      and as a ratio to wall time.
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <numeric>
#include <thread>

#include "fake_runner/control.hpp"
#include "fake_shell/fake_shell.hpp"
#include "sidecar/supervisor.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Records when each crash was published.
class TimedApp : public fake::FakeApp {
 public:
  window_shell::Status emit(const std::string& event, const util::Json& payload) override {
    if (payload.value("state", "") == "crashed") {
      std::lock_guard lock(m);
      crash_published.push_back(Clock::now());
    }
    return FakeApp::emit(event, payload);
  }
  std::size_t crashes() {
    std::lock_guard lock(m);
    return crash_published.size();
  }
  std::mutex m;
  std::vector<Clock::time_point> crash_published;
};

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

sidecar::SidecarConfig config(const fake_runner::TempDir& tmp) {
  return {fake_runner::binary(), "ws://127.0.0.1:9/connect", tmp / "ws", tmp / "home",
          tmp / "state"};
}

void publication_delay() {
  fake_runner::TempDir tmp;
  fake_runner::Control runner(tmp / "runner");
  runner.set("EXIT", "code:0");
  TimedApp app;
  sidecar::SupervisorOptions quiet;
  quiet.log = [](const std::string&) {};
  auto sup = sidecar::Supervisor::make(app, config(tmp), nullptr, quiet);
  auto task = boost::asio::co_spawn(runtime::executor(), sidecar::Supervisor::drive(sup),
                                    boost::asio::use_future);
  constexpr int kRuns = 24;
  std::vector<double> delays_ms;
  for (int i = 0; i < kRuns; ++i) {
    // Exits land at different phases of the step.
    runner.set("EXIT_DELAY_MS", std::to_string(20 + (i * 37) % 250));
    sup->restart();  // no back-off wait
    sup->connect("bench");
    fake_runner::wait_until([&] { return app.crashes() > static_cast<std::size_t>(i); }, 10s);
  }
  sup->shutdown();
  task.wait();
  auto exits = runner.records("exit");
  for (std::size_t i = 0; i < exits.size() && i < app.crash_published.size(); ++i) {
    Clock::time_point exited{std::chrono::nanoseconds(exits[i]["mono_ns"].get<long long>())};
    delays_ms.push_back(
        std::chrono::duration<double, std::milli>(app.crash_published[i] - exited).count());
  }
  std::sort(delays_ms.begin(), delays_ms.end());
  const double mean = std::accumulate(delays_ms.begin(), delays_ms.end(), 0.0) / delays_ms.size();
  const double step = std::chrono::duration<double, std::milli>(sidecar::Supervisor::kStep).count();
  std::printf("exit -> published crash over %zu exits: mean %.1f ms, median %.1f ms, max %.1f ms\n",
              delays_ms.size(), mean, delays_ms[delays_ms.size() / 2], delays_ms.back());
  std::printf("  ratio to the %.0f ms step: mean %.2f, max %.2f (bounded by 1)\n", step,
              mean / step, delays_ms.back() / step);
}

// CPU seconds per wall second of this process over `window`.
double cpu_ratio(std::chrono::seconds window) {
  const double cpu0 = cpu_seconds();
  const auto wall0 = Clock::now();
  std::this_thread::sleep_for(window);
  return (cpu_seconds() - cpu0) / std::chrono::duration<double>(Clock::now() - wall0).count();
}

void idle_cost() {
  runtime::executor();  // the runtime's threads exist in both measurements
  const double baseline = cpu_ratio(5s);

  fake_runner::TempDir tmp;
  fake_runner::Control runner(tmp / "runner");
  fake::FakeApp app;
  sidecar::SupervisorOptions quiet;
  quiet.log = [](const std::string&) {};
  auto sup = sidecar::Supervisor::make(app, config(tmp), nullptr, quiet);
  auto task = boost::asio::co_spawn(runtime::executor(), sidecar::Supervisor::drive(sup),
                                    boost::asio::use_future);
  sup->connect("bench");
  fake_runner::wait_until([&] { return std::holds_alternative<sidecar::Running>(sup->status()); });
  const double supervised = cpu_ratio(10s);
  sup->shutdown();
  task.wait();
  std::printf(
      "idle CPU per minute: runtime alone %.1f ms, with the supervisor and one runner %.1f ms\n",
      baseline * 60e3, supervised * 60e3);
  std::printf("  CPU / wall: %.6f (runtime alone %.6f)\n", supervised, baseline);
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  publication_delay();
  idle_cost();
}
