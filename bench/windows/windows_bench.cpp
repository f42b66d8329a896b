// Memory of detached tab windows: proportional memory (PSS) of the whole process tree per extra
// window, (tree with N more windows - tree with the main window) / N, each window showing the
// same small test-platform page after it has loaded and settled. The real shell is measured
// against a bare GTK + WebKitGTK program run in the same session (one window and web view per
// window, nothing else) and the ratio to the bare program with WebKit's defaults is printed.
// With --cycles=N it also opens and closes one detached window N times and prints how the shell
// process's own resident memory moved.
//
//   flock /tmp/velmora-heavy.lock bash scripts/headless.sh build/bench/windows/windows_bench
//       [--windows=10,99] [--bare=default,older,shared,shared-older] [--cycles=N]
//
// VELMORA_OTHER_SHELL=path measures that build of the shell instead of this tree's.
//
// The bare variants: "older" runs WebKit's older renderer (WEBKIT_DISABLE_DMABUF_RENDERER=1),
// "shared" opens every later view as a related view of the first (one web process), each with a
// user content manager of its own. Heavy: 99 windows of the bare default take some 7 GiB.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/support/e2e.hpp"
#include "e2e/windows/window_tools.hpp"

namespace {

using namespace e2e;

// ---------------------------------------------------------------- the bare program

struct Bare {
  bool related = false;
  bool never_accelerated = false;
  std::string base;  // the test platform's address
  int count = 0;     // windows to open on SIGUSR1
  int opened = 0;
  std::string run;
  WebKitWebView* first = nullptr;
  // Open-and-close cycles instead: one window after the other, each closed once its page is in.
  int cycles = 0;
  int cycled = 0;
  long start_kib = 0;
};

long rss_kib(pid_t pid);

WebKitWebView* open_bare_window(Bare& bare, const std::string& label, int width, int height);

void on_bare_load(WebKitWebView*, WebKitLoadEvent event, Bare* bare) {
  // One after the other, as the shell's windows are opened: the next once this page is in.
  if (event != WEBKIT_LOAD_FINISHED || bare->opened >= bare->count) return;
  ++bare->opened;
  open_bare_window(*bare, bare->run + "-" + std::to_string(bare->opened), 1100, 780);
}

WebKitWebView* open_bare_window(Bare& bare, const std::string& label, int width, int height) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), width, height);
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  auto* view = WEBKIT_WEB_VIEW(
      bare.related && bare.first
          ? g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", bare.first, "user-content-manager",
                         ucm, nullptr)
          : g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", ucm, nullptr));
  g_object_unref(ucm);
  if (bare.never_accelerated)
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  if (bare.first) g_signal_connect(view, "load-changed", G_CALLBACK(on_bare_load), &bare);
  webkit_web_view_load_uri(view, (bare.base + "/acme/bare?label=" + label).c_str());
  gtk_widget_show_all(window);
  return view;
}

constexpr int kWarmUpCycles = 20;

void next_bare_cycle(Bare& bare);

void on_bare_cycle_load(WebKitWebView* view, WebKitLoadEvent event, Bare* bare) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  g_signal_handlers_disconnect_by_data(view, bare);
  gtk_widget_destroy(gtk_widget_get_toplevel(GTK_WIDGET(view)));
  ++bare->cycled;
  if (bare->cycled == kWarmUpCycles) {
    // Settled a moment, as the shell's side is.
    g_timeout_add(
        2000,
        +[](gpointer b) -> gboolean {
          auto* bare = static_cast<Bare*>(b);
          bare->start_kib = rss_kib(::getpid());
          next_bare_cycle(*bare);
          return G_SOURCE_REMOVE;
        },
        bare);
    return;
  }
  next_bare_cycle(*bare);
}

void next_bare_cycle(Bare& bare) {
  if (bare.cycled < kWarmUpCycles + bare.cycles) {
    WebKitWebView* view = open_bare_window(bare, bare.run + "-c", 1100, 780);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_bare_cycle_load), &bare);
    return;
  }
  g_timeout_add(
      2000,
      +[](gpointer b) -> gboolean {
        auto* bare = static_cast<Bare*>(b);
        const long end_kib = rss_kib(::getpid());
        std::printf("%d after %d to warm up; process RSS %ld KiB -> %ld KiB, %+.1f kB per cycle\n",
                    bare->cycles, kWarmUpCycles, bare->start_kib, end_kib,
                    static_cast<double>(end_kib - bare->start_kib) * 1.024 / bare->cycles);
        std::fflush(stdout);
        gtk_main_quit();
        return G_SOURCE_REMOVE;
      },
      &bare);
}

int run_bare(Bare bare) {
  gtk_init(nullptr, nullptr);
  static Bare state = std::move(bare);
  state.first = open_bare_window(state, state.run + "-main", 1280, 860);
  if (state.cycles > 0) {
    // Cycles start once the main page is in; its own load handler opens nothing (count 0).
    g_signal_connect(state.first, "load-changed",
                     G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent e, Bare* b) {
                       if (e != WEBKIT_LOAD_FINISHED) return;
                       g_signal_handlers_disconnect_by_data(v, b);
                       next_bare_cycle(*b);
                     }),
                     &state);
    gtk_main();
    return 0;
  }
  g_unix_signal_add(
      SIGUSR1,
      +[](gpointer) -> gboolean {
        if (state.opened == 0 && state.count > 0) {
          state.opened = 1;
          open_bare_window(state, state.run + "-1", 1100, 780);
        }
        return G_SOURCE_CONTINUE;
      },
      nullptr);
  gtk_main();
  return 0;
}

// ---------------------------------------------------------------- the driver

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "windows_bench: %s\n", what.c_str());
  std::exit(1);
}

std::vector<int> parse_counts(const std::string& text) {
  std::vector<int> out;
  std::istringstream in(text);
  for (std::string item; std::getline(in, item, ',');)
    if (int n = std::atoi(item.c_str()); n > 0 && n <= 99) out.push_back(n);
  return out;
}
std::vector<std::string> parse_words(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string item; std::getline(in, item, ',');)
    if (!item.empty()) out.push_back(item);
  return out;
}

// The tree's PSS once it has stopped moving (less than 0.5 % over a second), KiB.
long settled_pss(pid_t root) {
  std::this_thread::sleep_for(3s);
  long last = tree_pss_kib(root);
  for (int i = 0; i < 30; ++i) {
    std::this_thread::sleep_for(1s);
    const long now = tree_pss_kib(root);
    if (std::labs(now - last) * 200 < last) return now;
    last = now;
  }
  return last;
}

long rss_kib(pid_t pid) {
  std::istringstream in(read_file("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return 0;
}

struct Figure {
  std::string side;
  int windows = 0;
  long base_kib = 0, full_kib = 0;
  int processes = 0;
  double per_window_mib() const {
    return static_cast<double>(full_kib - base_kib) / 1024.0 / windows;
  }
};

// Each side gets a test platform of its own: a page of an earlier side that is gone could still
// hold the command channel of its label.
std::unique_ptr<Platform> fresh_platform(Desktop& desktop) {
  static int runs = 0;
  auto platform = std::make_unique<Platform>(
      kDevelopmentPort, desktop.temp().path / ("platform-" + std::to_string(++runs)));
  if (platform->port() != kDevelopmentPort) fail("the development port 5173 is taken");
  return platform;
}

// The bare program in `variant`'s form, on `platform`'s pages; `what` says what it does there.
Process start_bare(const std::string& self, Desktop& desktop, Platform& platform,
                   const std::string& variant, const std::string& run, const std::string& what) {
  std::map<std::string, std::string> env = desktop.shell_env({});
  if (variant.find("older") != std::string::npos) env["WEBKIT_DISABLE_DMABUF_RENDERER"] = "1";
  std::vector<std::string> argv = {self, "--side=bare", "--base=" + platform.url(), "--run=" + run,
                                   what};
  if (variant.starts_with("shared")) argv.push_back("--related");
  if (variant.find("never") != std::string::npos) argv.push_back("--never-accelerated");
  return Process(argv, env, desktop.temp().path / (run + ".out"),
                 desktop.temp().path / (run + ".err"));
}

Figure measure_bare(const std::string& self, Desktop& desktop, const std::string& variant, int n) {
  auto owned = fresh_platform(desktop);
  Platform& platform = *owned;
  static int runs = 0;
  const std::string run = "bare" + std::to_string(++runs);
  Process bare = start_bare(self, desktop, platform, variant, run, "--count=" + std::to_string(n));
  if (!platform.wait_ready(run + "-main", 60s)) fail("the bare main page did not load");
  Figure f{"bare " + variant, n};
  f.base_kib = settled_pss(bare.pid());
  ::kill(bare.pid(), SIGUSR1);
  if (!platform.wait_ready(run + "-" + std::to_string(n), 600s))
    fail("the bare program's windows did not load");
  f.full_kib = settled_pss(bare.pid());
  f.processes = static_cast<int>(web_processes_of(bare.pid()).size());
  bare.stop();
  return f;
}

// Runs a snippet in a page; its value, or the run ends.
Json run_js(Platform& platform, const std::string& label, const std::string& js,
            const Shell& shell) {
  auto r = platform.eval(label, js, 120s);
  if (!r || !r->value("ok", false))
    fail("page " + label + ": " + (r ? r->dump() : "no answer") + "\nshell:\n" +
         shell.stderr_text());
  return r->value("value", Json());
}

Figure measure_shell(Desktop& desktop, int n) {
  auto owned = fresh_platform(desktop);
  Platform& platform = *owned;
  static int runs = 0;
  const std::string run = "shell" + std::to_string(++runs);
  Shell shell(desktop, ShellOptions{.platform_url = platform.url(), .args = {}, .env = {}}, run);
  if (!platform.wait_ready("/", 60s)) fail("the main page did not load:\n" + shell.stderr_text());
  Figure f{"shell", n};
  f.base_kib = settled_pss(shell.pid());
  for (int k = 1; k <= n; ++k) {
    const std::string label = run + "-" + std::to_string(k);
    run_js(platform, "/",
           "return await shell.invoke('desktop_detach_tab', {orgSlug: 'acme', path: "
           "'/bare?label=" +
               label + "', title: 'w" + std::to_string(k) + "'});",
           shell);
    if (!platform.wait_ready(label, 60s)) fail("detached page " + label + " did not load");
  }
  f.full_kib = settled_pss(shell.pid());
  f.processes = static_cast<int>(web_processes_of(shell.pid()).size());
  shell.process().stop();
  return f;
}

// The bare program opens and closes one window `cycles` times, as the shell's side below does.
void measure_bare_cycles(const std::string& self, Desktop& desktop, const std::string& variant,
                         int cycles) {
  auto owned = fresh_platform(desktop);
  static int runs = 0;
  const std::string run = "barecycles" + std::to_string(++runs);
  Process bare =
      start_bare(self, desktop, *owned, variant, run, "--cycles=" + std::to_string(cycles));
  const fs::path out = desktop.temp().path / (run + ".out");
  if (!bare.wait(std::chrono::seconds(60 + cycles * 5)))
    fail("the bare program's cycles did not end");
  std::printf("detach-and-close cycles, bare %s: %s", variant.c_str(), read_file(out).c_str());
}

// Opens and closes one detached window `cycles` times; the shell process's own resident memory
// after a warm-up and at the end.
void measure_cycles(Desktop& desktop, int cycles) {
  auto owned = fresh_platform(desktop);
  Platform& platform = *owned;
  Shell shell(desktop, ShellOptions{.platform_url = platform.url(), .args = {}, .env = {}},
              "cycles");
  if (!platform.wait_ready("/", 60s)) fail("the main page did not load:\n" + shell.stderr_text());
  const int warm_up = kWarmUpCycles;
  long start_kib = 0;
  for (int k = 1; k <= warm_up + cycles; ++k) {
    if (k == warm_up + 1) {
      std::this_thread::sleep_for(2s);
      start_kib = rss_kib(shell.pid());
    }
    const std::string label = "cycle-" + std::to_string(k);
    run_js(platform, "/",
           "return await shell.invoke('desktop_detach_tab', {orgSlug: 'acme', path: "
           "'/bare?label=" +
               label + "', title: 'c'});",
           shell);
    if (!platform.wait_ready(label, 60s))
      fail("detached page " + label + " did not load; shell:\n" + shell.stderr_text());
    (void)platform.eval(
        label, "setTimeout(() => shell.invoke('desktop_window_close'), 0); return null;", 10s);
    if (!wait_until([&] {
          auto r = platform.eval("/", "return (await shell.window.getAll()).length;", 10s);
          return r && r->value("value", 0) == 1;
        }))
      fail("the detached window did not close");
    if (k % 100 == 0) platform.get("/__reset");
    if (k > warm_up && (k - warm_up) % 100 == 0)
      std::printf("  after %d cycles: shell process RSS %ld KiB\n", k - warm_up,
                  rss_kib(shell.pid()));
  }
  std::this_thread::sleep_for(2s);
  const long end_kib = rss_kib(shell.pid());
  std::printf(
      "detach-and-close cycles, shell: %d after %d to warm up; "
      "shell process RSS %ld KiB -> %ld KiB, %+.1f kB per cycle\n",
      cycles, warm_up, start_kib, end_kib,
      static_cast<double>(end_kib - start_kib) * 1.024 / cycles);
  shell.process().stop();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> counts = {10};
  std::vector<std::string> variants = {"default"};
  int cycles = 0;
  Bare bare;
  std::string side;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&](const char* key) -> std::optional<std::string> {
      if (!a.starts_with(key)) return std::nullopt;
      return a.substr(std::strlen(key));
    };
    if (auto v = value("--windows="))
      counts = parse_counts(*v);
    else if (auto v2 = value("--bare="))
      variants = parse_words(*v2);
    else if (auto v3 = value("--cycles="))
      cycles = bare.cycles = std::max(0, std::atoi(v3->c_str()));
    else if (auto v4 = value("--side="))
      side = *v4;
    else if (auto v5 = value("--base="))
      bare.base = *v5;
    else if (auto v6 = value("--count="))
      bare.count = std::atoi(v6->c_str());
    else if (auto v7 = value("--run="))
      bare.run = *v7;
    else if (a == "--related")
      bare.related = true;
    else if (a == "--never-accelerated")
      bare.never_accelerated = true;
    else
      fail(
          "usage: windows_bench [--windows=10,99] [--bare=default,older,shared,shared-older] "
          "[--cycles=N]");
  }
  if (side == "bare") return run_bare(std::move(bare));
  if (!have_display()) fail("no X display (run under scripts/headless.sh)");

  const std::string self = fs::read_symlink("/proc/self/exe").string();
  Desktop desktop;
  std::printf("%-22s %8s %14s %14s %10s %8s %10s\n", "", "windows", "main only MiB", "with N MiB",
              "MiB/window", "web procs", "ratio");
  for (int n : counts) {
    std::vector<Figure> figures;
    for (const std::string& variant : variants)
      figures.push_back(measure_bare(self, desktop, variant, n));
    figures.push_back(measure_shell(desktop, n));
    const double bare_default =
        figures.front().side == "bare default" ? figures.front().per_window_mib() : 0.0;
    for (const Figure& f : figures) {
      std::printf("%-22s %8d %14.1f %14.1f %10.1f %8d", f.side.c_str(), f.windows,
                  f.base_kib / 1024.0, f.full_kib / 1024.0, f.per_window_mib(), f.processes);
      if (bare_default > 0) std::printf(" %9.2fx", f.per_window_mib() / bare_default);
      std::printf("\n");
    }
    std::fflush(stdout);
  }
  if (cycles > 0) {
    for (const std::string& variant : variants) measure_bare_cycles(self, desktop, variant, cycles);
    measure_cycles(desktop, cycles);
  }
  return 0;
}
