// Runs the registered Google Benchmark cases with the usual console output and hands back the
// time per iteration of each, so a bench program can print its ratios afterwards.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace bench {

// Times are in each case's own unit, keyed by its function name; failed runs are left out.
inline std::map<std::string, double> run_benchmarks(int* argc, char** argv) {
  class Recorder : public benchmark::ConsoleReporter {
   public:
    void ReportRuns(const std::vector<Run>& runs) override {
      for (const Run& run : runs)
        if (run.iterations > 0 && !run.error_occurred)
          times[run.run_name.function_name] = run.GetAdjustedRealTime();
      ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;
  };
  benchmark::Initialize(argc, argv);
  Recorder recorder;
  benchmark::RunSpecifiedBenchmarks(&recorder);
  benchmark::Shutdown();
  return std::move(recorder.times);
}

// The time of `name`, or 0 when it did not run.
inline double time_of(const std::map<std::string, double>& times, const std::string& name) {
  auto it = times.find(name);
  return it == times.end() ? 0 : it->second;
}

}  // namespace bench
