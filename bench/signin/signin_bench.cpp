// From the browser's hand-off POST to the resolution of the page's wait, with an instant local
// token endpoint, against one plain loopback HTTP request to that endpoint, measured in one run
// and printed as a ratio. The hand-off path holds the callback server's read and dispatch, the
// channel to the waiting sign-in, the token exchange (a second loopback request, through
// libcurl), sealing and writing the credential file and the local state file, and the answer.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <future>
#include <map>
#include <string>

#include "loopback.hpp"
#include "signin/signin.hpp"
#include "unit/signin/harness.hpp"
#include "util/url.hpp"

#include "../support/timings.hpp"

namespace {

using Clock = std::chrono::steady_clock;

std::string post_request(const std::string& path, const std::string& origin,
                         const std::string& body) {
  return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: " + origin +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

void BM_LoopbackRequest(benchmark::State& state) {
  loopback::TokenEndpoint platform;
  const auto request =
      post_request("/agents-api/devices/token", "http://127.0.0.1", R"({"code":"c"})");
  for (auto _ : state) {
    auto answer = loopback::exchange(platform.port(), request);
    if (loopback::status_of(answer) != 200) state.SkipWithError("the endpoint did not answer");
  }
}

void BM_HandOffToWait(benchmark::State& state) {
  loopback::TokenEndpoint platform;
  signin_test::World world(platform.url());
  world.env.set("FAKE_BROWSER_ACTION", "none");
  for (auto _ : state) {
    if (!runtime::block_on(signin::desktop_login_start(world.app))) {
      state.SkipWithError("the sign-in did not start");
      break;
    }
    std::string last;
    {
      std::lock_guard lock(world.app.mutex);
      last = world.app.opened.back();
    }
    std::map<std::string, std::string> query;
    for (auto& [k, v] : util::Url::parse(last)->query_pairs()) query[k] = v;
    auto port = static_cast<std::uint16_t>(std::stoi(query["port"]));
    auto request =
        post_request("/desktop/session", platform.url(),
                     R"({"state":")" + query["handoff"] +
                         R"(","pairingCode":"code-1","user":"ann@example.com","orgId":"org-1"})");

    auto waited = std::async(std::launch::async, [&] {
      auto result = runtime::block_on(signin::desktop_login_wait(world.app));
      return std::make_pair(result, Clock::now());
    });
    loopback::wait_until([&] {
      return world.slot() == signin_test::World::SlotParts{false, false, true, true};
    });
    auto t0 = Clock::now();
    auto answer = loopback::exchange(port, request);
    auto [result, t1] = waited.get();
    if (!result || loopback::status_of(answer) != 200) {
      state.SkipWithError("the sign-in failed");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
}

BENCHMARK(BM_LoopbackRequest)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HandOffToWait)->UseManualTime()->Iterations(40)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  const auto us = bench::run_benchmarks(&argc, argv);
  const double baseline = bench::time_of(us, "BM_LoopbackRequest");
  const double handoff = bench::time_of(us, "BM_HandOffToWait");
  if (baseline <= 0 || handoff <= 0) return 0;
  std::printf(
      "\nhand-off POST to resolved wait: %.0f us, %.1fx one loopback HTTP request (%.0f us)\n",
      handoff, handoff / baseline, baseline);
  return 0;
}
