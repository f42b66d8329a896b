// How long the browser waits for the callback server's answers to its preflight and its
// hand-off POST while local processes hold connections open to the same port: some send
// nothing, some send a header byte every 8 s. Each crowd is measured against the quiet server
// in the same run; the figures are printed in milliseconds and as ratios. A wait is given up after
// 60 s, which is past the time the browser's page waits.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <future>
#include <map>
#include <string>

#include "auth/callback.hpp"
#include "loopback.hpp"

#include "../support/timings.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kOrigin = "https://app.velmora.io";
const std::string kState = "00112233445566778899aabbccddeeff";
constexpr auto kGiveUp = 60s;

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Each crowd's figures, by its size.
struct Figures {
  double preflight = 0, post = 0;
  bool answered = false;
};
std::map<std::pair<long, long>, Figures> figures;

void BM_BrowserPastCrowd(benchmark::State& state) {
  const auto idle = static_cast<std::size_t>(state.range(0));
  const auto dripping = static_cast<std::size_t>(state.range(1));
  Figures f;
  for (auto _ : state) {
    auto server = auth::start_callback(kOrigin, kState);
    if (!server) {
      state.SkipWithError(server.error().c_str());
      return;
    }
    loopback::Crowd crowd(server->port, idle, dripping, 8s);
    std::this_thread::sleep_for(300ms);  // the crowd is there before the browser

    const auto preflight_started = Clock::now();
    auto preflight = loopback::exchange(
        server->port, "OPTIONS /desktop/session HTTP/1.1\r\nOrigin: " + kOrigin + "\r\n\r\n",
        kGiveUp);
    f.preflight = seconds_since(preflight_started);

    const std::string body =
        R"({"state":")" + kState + R"(","pairingCode":"code-1","user":"ann@example.com"})";
    const auto post_started = Clock::now();
    auto post = std::async(std::launch::async, [&] {
      return loopback::exchange(server->port,
                                "POST /desktop/session HTTP/1.1\r\nOrigin: " + kOrigin +
                                    "\r\nContent-Type: application/json\r\nContent-Length: " +
                                    std::to_string(body.size()) + "\r\n\r\n" + body,
                                kGiveUp);
    });
    // The sign-in answers at once.
    if (loopback::wait_until([&] { return server->handoff.ready(); }, kGiveUp)) {
      if (auto request = server->handoff.try_recv(); request && *request)
        (void)(*request)->reply->send(auth::CallbackOutcome("ann@example.com"));
    }
    auto post_answer = post.get();
    f.post = seconds_since(post_started);
    f.answered = loopback::status_of(preflight) == 204 && loopback::status_of(post_answer) == 200;
    state.SetIterationTime(f.preflight + f.post);
  }
  state.counters["preflight_s"] = f.preflight;
  state.counters["post_s"] = f.post;
  if (!f.answered) state.counters["unanswered"] = 1;
  figures[{state.range(0), state.range(1)}] = f;
}

BENCHMARK(BM_BrowserPastCrowd)
    ->ArgNames({"idle", "dripping"})
    ->Args({0, 0})
    ->Args({16, 0})
    ->Args({0, 16})
    ->Args({0, 100})
    ->Args({200, 100})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  (void)bench::run_benchmarks(&argc, argv);
  auto quiet = figures.find({0, 0});
  if (quiet == figures.end()) return 0;
  const double base = std::max(quiet->second.preflight + quiet->second.post, 1e-6);
  std::printf("\n%6s %9s %15s %15s %10s\n", "idle", "dripping", "preflight (ms)", "POST (ms)",
              "x quiet");
  for (const auto& [size, f] : figures) {
    std::printf("%6ld %9ld %15.1f %15.1f %10.1f%s\n", size.first, size.second, f.preflight * 1000,
                f.post * 1000, (f.preflight + f.post) / base, f.answered ? "" : "  (not answered)");
  }
  return 0;
}
