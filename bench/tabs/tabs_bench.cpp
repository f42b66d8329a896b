// Detached tab windows and tab drops of the real shell, measured from its pages:
//
//  - detach: from the main page's call of desktop_detach_tab to the load-finished of the new
//    window's page, as a ratio to the main window's own load of the same page in the same run;
//  - drop: one desktop_route_tab_drop answered "existing", minus the target page's own delay
//    before it acknowledges, also as a ratio to a plain command's round trip.
//
//   bash scripts/headless.sh build/bench/tabs/tabs_bench [--runs=N] [--drops=N] [--ack-delay-ms=N]
//
// Pages are served by the test platform on the development origin (http://127.0.0.1:5173); the
// pointer is placed with xdotool. Prints medians and ratios; asserts nothing.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "e2e/support/e2e.hpp"
#include "e2e/windows/window_tools.hpp"

namespace {

using namespace e2e;

struct Options {
  int runs = 10;
  int drops = 50;
  int ack_delay_ms = 20;
};

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    auto value = [&](const char* key) -> const char* {
      const std::size_t n = std::strlen(key);
      return std::strncmp(argv[i], key, n) == 0 ? argv[i] + n : nullptr;
    };
    if (auto v = value("--runs="))
      o.runs = std::max(1, std::atoi(v));
    else if (auto v2 = value("--drops="))
      o.drops = std::max(1, std::atoi(v2));
    else if (auto v3 = value("--ack-delay-ms="))
      o.ack_delay_ms = std::max(0, std::atoi(v3));
    else {
      std::fprintf(stderr, "usage: tabs_bench [--runs=N] [--drops=N] [--ack-delay-ms=N]\n");
      std::exit(2);
    }
  }
  return o;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}
double mean(const std::vector<double>& v) {
  double sum = 0;
  for (double x : v) sum += x;
  return v.empty() ? 0 : sum / static_cast<double>(v.size());
}
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * v.size()))];
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "tabs_bench: %s\n", what.c_str());
  std::exit(1);
}

// A snippet's value in one page; any failure ends the run.
Json run(Platform& platform, const std::string& label, const std::string& js,
         Duration limit = 60s) {
  auto r = platform.eval(label, js, limit);
  if (!r) fail("no answer from page " + label + " to: " + js);
  if (!r->value("ok", false)) fail("page " + label + ": " + r->dump());
  return r->value("value", Json());
}

// Runs a snippet that ends its own page (a navigation, a close): its answer may never come back.
void fire(Platform& platform, const std::string& label, const std::string& js) {
  (void)platform.eval(label, js, 5s);
}

// Resolves when the page's load event has finished: its time origin and load end (ms).
constexpr const char* kLoadTiming = R"(
  if (document.readyState !== 'complete') await new Promise(r => addEventListener('load', r));
  await new Promise(r => setTimeout(r, 0));
  const n = performance.getEntriesByType('navigation')[0];
  return {origin: performance.timeOrigin, loadEnd: n.loadEventEnd};)";

bool wait_labels(Platform& platform, const std::string& main_label, std::size_t count) {
  return wait_until([&] {
    auto r = platform.eval(main_label, "return (await shell.window.getAll()).length;", 10s);
    return r && r->value("value", 0) == static_cast<int>(count);
  });
}

void bench_drops(Platform& platform, Shell& shell, const Options& o) {
  run(platform, "/",
      "return await shell.invoke('desktop_detach_tab', "
      "{orgSlug: 'acme', path: '/target?label=target', title: 'Drop target'});");
  if (!platform.wait_ready("target", 60s)) fail("the target page did not load");
  struct Placement {
    const char* label;
    const char* title;
    int x, y, w, h;
  };
  for (const Placement& p : {Placement{"/", "Velmora", 0, 0, 960, 640},
                             Placement{"target", "Drop target", 300, 660, 720, 480}}) {
    std::optional<unsigned long> id;
    if (!wait_until([&] { return (id = window_titled(shell.pid(), p.title)).has_value(); }))
      fail(std::string("no window titled ") + p.title);
    if (!move_window(*id, p.x, p.y, p.w, p.h)) fail("xdotool could not move the windows");
    if (!wait_until([&] {
          Json f =
              run(platform, p.label, "return await shell.window.getCurrent().outerPosition();");
          return f.value("x", -1) == p.x && f.value("y", -1) == p.y;
        }))
      fail(std::string(p.title) + " did not move");
  }
  if (!xdotool({"mousemove", "400", "760"})) fail("xdotool could not move the pointer");

  run(platform, "target", "window.ackDelay = " + std::to_string(o.ack_delay_ms) + R"(;
    window.delays = [];
    await shell.event.listen('desktop:drop-tab', e => {
      const t = performance.now();
      setTimeout(() => {
        window.delays.push(performance.now() - t);
        shell.invoke('desktop_ack_drop', {requestId: e.payload.requestId, accepted: true});
      }, window.ackDelay);
    });)");
  Json measured = run(platform, "/", "const n = " + std::to_string(o.drops) + R"(;
    const drop = {orgSlug: 'acme', path: '/moved', title: 'Moved', sourceLabel: 'main'};
    const trips = [], plain = [];
    for (let i = 0; i < 5; i++) await shell.invoke('desktop_route_tab_drop', drop);
    for (let i = 0; i < n; i++) {
      let t = performance.now();
      const outcome = await shell.invoke('desktop_route_tab_drop', drop);
      trips.push(performance.now() - t);
      if (outcome.action !== 'existing') throw 'unexpected outcome ' + JSON.stringify(outcome);
      t = performance.now();
      await shell.invoke('desktop_shell_info');
      plain.push(performance.now() - t);
    }
    return {trips, plain};)",
                      600s);
  Json delays = run(platform, "target", "return window.delays.slice(5);");
  std::vector<double> net, plain;
  for (std::size_t i = 0; i < measured["trips"].size() && i < delays.size(); ++i)
    net.push_back(measured["trips"][i].get<double>() - delays[i].get<double>());
  for (const auto& p : measured["plain"]) plain.push_back(p.get<double>());
  // Page clocks tick in whole milliseconds: the means carry the resolution.
  std::printf(
      "drop \"existing\" round trip minus the page's %d ms acknowledgement delay: mean %.2f ms, "
      "median %.2f ms, p90 %.2f ms (%zu drops)\n",
      o.ack_delay_ms, mean(net), median(net), percentile(net, 0.9), net.size());
  std::printf(
      "  plain command round trip (desktop_shell_info): mean %.2f ms; ratio drop/plain %.2f\n",
      mean(plain), mean(plain) > 0 ? mean(net) / mean(plain) : 0.0);

  fire(platform, "target",
       "setTimeout(() => shell.invoke('desktop_window_close'), 0); return null;");
  if (!wait_labels(platform, "/", 1)) fail("the target window did not close");
}

void bench_detach(Platform& platform, const Options& o) {
  std::string main_label = "/";
  std::vector<double> main_loads, detach_loads;
  for (int i = 0; i < o.runs; ++i) {
    // The main window's own load of the page.
    const std::string main_next = "main-" + std::to_string(i);
    fire(platform, main_label,
         "setTimeout(() => { location.href = '/acme/bench?label=" + main_next +
             "'; }, 0); return null;");
    if (!platform.wait_ready(main_next, 60s)) fail("the main window did not load " + main_next);
    main_label = main_next;
    Json main_timing = run(platform, main_label, kLoadTiming);
    main_loads.push_back(main_timing["loadEnd"].get<double>());

    // The same page in a new detached window, timed from the command's call.
    const std::string tab = "tab-page-" + std::to_string(i);
    Json started = run(platform, main_label,
                       "const t0 = performance.timeOrigin + performance.now();"
                       "const label = await shell.invoke('desktop_detach_tab', "
                       "{orgSlug: 'acme', path: '/bench?label=" +
                           tab + "', title: 'Bench'}); return {t0, label};");
    if (!platform.wait_ready(tab, 60s)) fail("the detached page did not load");
    Json tab_timing = run(platform, tab, kLoadTiming);
    detach_loads.push_back(tab_timing["origin"].get<double>() +
                           tab_timing["loadEnd"].get<double>() - started["t0"].get<double>());

    fire(platform, tab, "setTimeout(() => shell.invoke('desktop_window_close'), 0); return null;");
    if (!wait_labels(platform, main_label, 1)) fail("the detached window did not close");
  }
  const double detach = median(detach_loads), own = median(main_loads);
  std::printf(
      "detach to load-finished: median %.1f ms (p90 %.1f); the main window's own load of the "
      "same page: median %.1f ms (p90 %.1f); ratio %.2f (%d runs)\n",
      detach, percentile(detach_loads, 0.9), own, percentile(main_loads, 0.9),
      own > 0 ? detach / own : 0.0, o.runs);
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  if (!have_display()) fail("no X display (run under scripts/headless.sh)");
  Desktop desktop;
  Platform platform(5173, desktop.temp().path / "platform");
  if (platform.port() != 5173) fail("the development port 5173 is taken");
  Shell shell(desktop, ShellOptions{.platform_url = platform.url(), .args = {}, .env = {}});
  if (!platform.wait_ready("/", 60s)) fail("the main page did not load:\n" + shell.stderr_text());
  bench_drops(platform, shell, o);
  bench_detach(platform, o);
  return 0;
}
