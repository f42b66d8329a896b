// The gate's cost per decision against a plain std::map lookup of the same keys, measured in
// one run and printed as ratios. The gate parses the page URL on every call (the page may have
// navigated), then looks the key up and matches at most five entries.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "manifest/app_context.hpp"
#include "manifest/gate.hpp"

#include "../support/timings.hpp"

namespace {

const manifest::AccessTable& table() {
  static const manifest::AppContext context = [] {
    auto built = manifest::build_context();
    if (!built) {
      std::fprintf(stderr, "build_context: %s\n", built.error().c_str());
      std::exit(1);
    }
    return std::move(*built);
  }();
  return *context.access_table;
}

const std::string kPlatformPage = std::string(VELMORA_PLATFORM_URL) + "/workspace/42?tab=runs";

void decide(benchmark::State& state, const std::string& command, const std::string& window,
            const std::string& url) {
  const auto& gate = table();
  for (auto _ : state) benchmark::DoNotOptimize(gate.check(command, window, window, url));
}

void BM_GatePlatformAdmitted(benchmark::State& state) {
  decide(state, "plugin:window|start_dragging", "tab-12", kPlatformPage);
}
void BM_GateDevelopmentAdmitted(benchmark::State& state) {
  decide(state, "plugin:window|start_dragging", "tab-12", "http://127.0.0.1:5173/app?x=1");
}
void BM_GateDevelopmentRefused(benchmark::State& state) {
  decide(state, "plugin:window|show", "main", "http://127.0.0.1:5173/app?x=1");
}
void BM_GateUnknownCommand(benchmark::State& state) {
  decide(state, "desktop_notify", "main", kPlatformPage);
}

// The baseline: the same ordered map of 140 keys, looked up by the same key.
void BM_MapLookup(benchmark::State& state) {
  std::map<std::string, std::vector<int>, std::less<>> plain;
  for (const auto& [key, entries] : table().allowed) plain[key].resize(entries.size());
  const std::string key = "plugin:window|start_dragging";
  for (auto _ : state) benchmark::DoNotOptimize(plain.find(key));
}

BENCHMARK(BM_GatePlatformAdmitted);
BENCHMARK(BM_GateDevelopmentAdmitted);
BENCHMARK(BM_GateDevelopmentRefused);
BENCHMARK(BM_GateUnknownCommand);
BENCHMARK(BM_MapLookup);

}  // namespace

int main(int argc, char** argv) {
  const auto ns = bench::run_benchmarks(&argc, argv);
  const double baseline = bench::time_of(ns, "BM_MapLookup");
  if (baseline <= 0) return 0;
  std::printf("\nper decision, against a plain std::map lookup (%.1f ns):\n", baseline);
  for (const auto& [name, time] : ns) {
    if (name == "BM_MapLookup") continue;
    std::printf("  %-28s %8.1f ns  %6.1fx  %s\n", name.c_str(), time, time / baseline,
                time < 5000 ? "(within a few microseconds)" : "(SLOWER than a few microseconds)");
  }
  return 0;
}
