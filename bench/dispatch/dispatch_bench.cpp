// The command dispatcher's cost per synchronous page call on the fake window shell, against a
// plain std::map lookup of a command name, measured in the same run and printed as ratios.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

#include "chrome/chrome.hpp"
#include "fake_shell/fake_shell.hpp"
#include "main/dispatcher.hpp"

#include "../support/timings.hpp"

namespace {

// One app with a single window labelled "main"; the constructor registers a ChromeState with the
// app before any command is dispatched.
struct Fixture {
  fake::FakeApp app;
  std::shared_ptr<fake::FakeWindow> window = app.add_window("main");
  Fixture() { app.manage(std::make_shared<chrome::ChromeState>()); }
};

// Built on first use and then shared by every case, so all dispatches go to the same app and
// window.
Fixture& fixture() {
  static Fixture f;
  return f;
}

// The respond callback adds one to `answered` only when the result holds a value, so error answers
// are not counted; `answered` is captured by reference and must outlive the returned Invoke.
window_shell::Invoke page_call(const char* command, util::Json args,
                               benchmark::IterationCount& answered) {
  window_shell::Invoke invoke;
  invoke.command = command;
  invoke.args = std::move(args);
  invoke.window = fixture().window;
  invoke.webview_label = "main";
  invoke.respond = [&answered](window_shell::Result<util::Json> r) { answered += r.has_value(); };
  return invoke;
}

// A cheap synchronous command: the body only asks the window for one state bit.
void BM_DispatchSyncCall(benchmark::State& state) {
  benchmark::IterationCount answered = 0;
  for (auto _ : state) {
    bool handled = shell::invoke_handler(
        fixture().app, page_call("desktop_window_is_maximized", util::Json::object(), answered));
    benchmark::DoNotOptimize(handled);
  }
  // Every iteration must have produced one successful answer; for example, 1000 iterations with
  // 999 answers marks the run as failed, and run_benchmarks then leaves it out of the printed
  // ratios.
  if (answered != state.iterations()) state.SkipWithError("a call went unanswered");
}
BENCHMARK(BM_DispatchSyncCall);

// Argument extraction on top: two texts and a boolean.
void BM_DispatchSyncCallWithArgs(benchmark::State& state) {
  benchmark::IterationCount answered = 0;
  const util::Json args{{"mode", "opaque"}, {"dark", false}, {"background", nullptr}};
  for (auto _ : state) {
    bool handled = shell::invoke_handler(fixture().app,
                                         page_call("desktop_set_window_surface", args, answered));
    benchmark::DoNotOptimize(handled);
  }
  if (answered != state.iterations()) state.SkipWithError("a call went unanswered");
}
BENCHMARK(BM_DispatchSyncCallWithArgs);

// Unlike the other dispatch cases, this one does not compare the answer count with the iteration
// count.
void BM_DispatchNotFound(benchmark::State& state) {
  benchmark::IterationCount answered = 0;
  for (auto _ : state) {
    bool handled = shell::invoke_handler(
        fixture().app, page_call("desktop_unknown", util::Json::object(), answered));
    benchmark::DoNotOptimize(handled);
  }
}
BENCHMARK(BM_DispatchNotFound);

void BM_MapLookup(benchmark::State& state) {
  std::map<std::string, int> table;
  int i = 0;
  // Holds every command name, so the baseline looks up the same name as BM_DispatchSyncCall in a
  // table of the same size.
  for (auto name : shell::command_names()) table.emplace(std::string(name), i++);
  const std::string name = "desktop_window_is_maximized";
  for (auto _ : state) {
    auto it = table.find(name);
    benchmark::DoNotOptimize(it);
  }
}
BENCHMARK(BM_MapLookup);

}  // namespace

int main(int argc, char** argv) {
  const auto ns = bench::run_benchmarks(&argc, argv);
  const double base = bench::time_of(ns, "BM_MapLookup");
  // A missing or failed baseline gives 0 from time_of, so nothing is printed and nothing is
  // divided by zero.
  if (base <= 0) return 0;
  for (const char* name :
       {"BM_DispatchSyncCall", "BM_DispatchSyncCallWithArgs", "BM_DispatchNotFound"})
    if (double time = bench::time_of(ns, name); time > 0)
      std::printf("%s / std::map lookup: %.1fx (%.0f ns per call)\n", name, time / base, time);
  return 0;
}
