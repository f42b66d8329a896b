// The page bridge against a bare WebKitGTK window with a plain script-message handler with
// reply, both loading the same local page: round trip of sequential calls (median, p99),
// start-up to the page's load, and idle PSS of the whole process tree (web and network
// processes included). Prints the ratios; needs a display:
//
//   bash scripts/headless.sh build/bench/bridge/bridge_bench [--runs=N] [--calls=N]
//       [--warm-up=N] [--block=N] [--memory-runs=N] [--no-pin]
//       [--sides=bare,bare-relay,shell-api-only,shell,bare-again]
//
// Each call's time is also split into the native part (arrival to the answer leaving the
// handler) and the rest. --sides times other variants against the first, to tell the pieces of
// the difference apart: "bare-relay" is the bare handler behind the shell's relay and page API,
// "shell-api-only" the shell without its page scripts other than the page API, and "bare-again"
// the bare side once more, whose ratio to the first is how far this machine moves the figures.
//
// The driver serves the page on the numeric development origin (http://127.0.0.1:5173, whose
// pages the gate admits) and runs each side as a child process.
//
// Round trip: the figures of one side move by half or more from one process to the next on a
// shared virtual machine, with which cores its threads land on and with what the host does
// meanwhile. So in each run every side is started and then they take turns: one side makes a
// block of calls while the others wait, so that every side meets the same moments of the host.
// The first calls of a block, which find the caches as the other side left them, are not
// counted, nor is the warm-up, in which the engine still compiles the page's script. And every
// side's threads run on the same cores: with four to spare, the UI process's main thread on
// one and its other threads on a second, the web and network processes' main threads on a third
// and their other threads on a fourth; with two or three, the UI process on one and its
// children on another (--no-pin leaves the placement to the scheduler).
//
// Start-up and memory are measured apart, one side at a time, with nothing else running.
//
// The call timed is `desktop_shell_info`, a synchronous command of the shell whose own work is
// trivial (a small record). The shell side serves it through the gate and the shell's real
// dispatcher; the bare side parses the message and answers the same record from the same body,
// so that what differs is the bridge alone.
#include <arpa/inet.h>
#include <fcntl.h>
#include <glib-unix.h>
#include <netinet/in.h>
#include <sched.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "chrome/chrome.hpp"
#include "fake_shell/fake_shell.hpp"
#include "main/dispatcher.hpp"
#include "manifest/app_context.hpp"
#include "util/json.hpp"
#include "window_shell/backend.hpp"
#include "window_shell/bridge.hpp"
#include "window_shell/gtk/internal.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using util::Json;
using window_shell::gtk::add_script;
namespace fs = std::filesystem;

constexpr int kPort = 5173;
const std::string kUrl = "http://127.0.0.1:5173/bench.html";
const Clock::time_point kStart = Clock::now();

// The same page for both sides; only the call differs. After a warm-up, the page reports
// "block" before each block of calls and goes on when the report is answered.
const char* kPage =
    R"HTML(<!doctype html><html><head><meta charset="utf-8"><title>bench</title></head>
<body style="font:14px sans-serif"><h1>bridge bench</h1><script>
const shell = window.__SHELL__;
const bare = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.bare;
function call(cmd, args) {
  if (shell) return shell.invoke(cmd, args);
  return bare.postMessage(JSON.stringify({cmd: cmd, args: args})).then(function (t) {
    const a = JSON.parse(t);
    if (a.ok) return a.value;
    throw a.error;
  });
}
window.addEventListener('load', async function () {
  await call('runner_status', {event: 'loaded'});
  const query = new URLSearchParams(location.search);
  const calls = Number(query.get('calls') || 1000), block = Number(query.get('block') || 0);
  const warmUp = Number(query.get('warm-up') || 0);
  for (let i = 0; i < warmUp; i++) await call('desktop_shell_info', {i: i, tab: 'org/path'});
  for (let i = 0; i < calls; i++) {
    if (block && i % block === 0) await call('runner_status', {event: 'block'});
    await call('desktop_shell_info', {i: i, tab: 'org/path'});
  }
  await call('runner_status', {event: 'done'});
});
</script></body></html>)HTML";

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// ---------------------------------------------------------------- the process tree

std::map<int, int> parents() {
  std::map<int, int> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    int pid = std::atoi(e.path().filename().c_str());
    if (pid <= 0) continue;
    std::ifstream stat(e.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state;
    int ppid;
    if (rest >> state >> ppid) out[pid] = ppid;
  }
  return out;
}

long pss_kib(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("Pss:")) return std::atol(line.c_str() + 4);
  return 0;
}

long tree_pss_kib() {
  auto ppid = parents();
  std::vector<int> tree{getpid()};
  for (std::size_t i = 0; i < tree.size(); ++i)
    for (const auto& [pid, parent] : ppid)
      if (parent == tree[i]) tree.push_back(pid);
  long total = 0;
  for (int pid : tree) total += pss_kib(pid);
  return total;
}

// Each thread of `pid` on one core: its main thread on `main`, the others on `rest`.
void place_process(int pid, int main, int rest) {
  std::error_code ec;
  for (const auto& t : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    const int tid = std::atoi(t.path().filename().c_str());
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(tid == pid ? main : rest, &set);
    (void)sched_setaffinity(tid, sizeof set, &set);
  }
}

// This process and its children on the given cores (four or two, see the top); again at every
// block, for the threads started since. The children are those of the first time: the page's
// web and network processes, which the calls do not change.
void place_tree(const std::vector<int>& cores) {
  if (cores.size() < 2) return;
  static const std::vector<int> children = [] {
    std::vector<int> out;
    for (const auto& [pid, parent] : parents())
      if (parent == getpid()) out.push_back(pid);
    return out;
  }();
  const bool four = cores.size() >= 4;
  place_process(getpid(), cores[0], cores[four ? 1 : 0]);
  for (int pid : children) place_process(pid, cores[four ? 2 : 1], cores[four ? 3 : 1]);
}

// ---------------------------------------------------------------- a side, in its child process

struct Options {
  std::string url = kUrl;
  bool trip = false;       // the round trip in turns with the other sides
  std::vector<int> cores;  // where the threads run (see place_tree)
};

// The first calls of each block, which are not counted.
constexpr int kColdCalls = 5;

// The round trip of one call is the time between the arrivals of two sequential calls of a
// block: the native work, the answer's way to the page and the next call's way back. Timed
// natively, because the page's clock is coarse.
struct Measurement {
  Options options;
  double startup_ms = 0;
  std::optional<Clock::time_point> arrival, departure;  // of the block's last call
  int cold = -1;  // calls of this block still not to count; -1 before the first block
  Json rtt = Json::array();
  // Of each call, the time from its arrival to its answer leaving the handler, and from that to
  // the next call's arrival: the native part and the rest.
  Json native = Json::array(), away = Json::array();
  std::function<void()> held;  // answers the page's report that waits for its turn

  void arrived() {
    const auto now = Clock::now();
    if (cold == 0 && arrival && departure) {
      rtt.push_back(ms(now - *arrival));
      native.push_back(ms(*departure - *arrival));
      away.push_back(ms(now - *departure));
    } else if (cold > 0 && arrival) {
      --cold;
    }
    arrival = now;
    departure.reset();
  }
  void departed() {
    if (arrival && !departure) departure = Clock::now();
  }
  void cut() {
    arrival.reset();
    departure.reset();
    cold = kColdCalls;
  }
};

Measurement& measurement() {
  static Measurement m;
  return m;
}

void print_result(long pss) {
  const Measurement& m = measurement();
  std::printf("%s\n", Json{{"startup_ms", m.startup_ms},
                           {"rtt_ms", m.rtt},
                           {"native_ms", m.native},
                           {"away_ms", m.away},
                           {"pss_kib", pss}}
                          .dump()
                          .c_str());
  std::fflush(stdout);
}

// The driver's word on standard input: "g" lets the held report go on, "q" ends the side.
void listen_to_driver(std::function<void()> quit) {
  g_unix_fd_add(
      STDIN_FILENO, G_IO_IN,
      +[](gint fd, GIOCondition, gpointer q) -> gboolean {
        char c;
        if (read(fd, &c, 1) != 1) std::_Exit(1);  // the driver is gone
        if (c == 'q') (*static_cast<std::function<void()>*>(q))();
        if (c == 'g' && measurement().held) std::exchange(measurement().held, nullptr)();
        return G_SOURCE_CONTINUE;
      },
      new std::function<void()>(std::move(quit)));
}

// Answers a report from the page through `answer`, now or when the driver says; `quit` ends
// the side.
void on_report(const Json& args, std::function<void()> answer, std::function<void()> quit) {
  Measurement& m = measurement();
  const std::string event = args.value("event", "");
  if (event == "loaded") {
    m.startup_ms = ms(Clock::now() - kStart);
    place_tree(m.options.cores);
  } else if (event == "block") {
    place_tree(m.options.cores);
    m.cut();
    m.held = std::move(answer);
    std::printf("block\n");
    std::fflush(stdout);
    return;
  } else if (event == "done" && m.options.trip) {
    // Ends when the driver says, so that its exit disturbs no other side's block.
    print_result(0);
  } else if (event == "done") {
    // Memory once the tree has settled.
    g_timeout_add_seconds(
        3,
        +[](gpointer q) -> gboolean {
          print_result(tree_pss_kib());
          (*static_cast<std::function<void()>*>(q))();
          return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(quit)));
  }
  answer();
}

// A report's answer, kept until it is sent.
std::function<void()> later_reply(JSCValue* value, WebKitScriptMessageReply* reply,
                                  std::string text) {
  auto* context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  webkit_script_message_reply_ref(reply);
  auto send = [context, reply, text = std::move(text)] {
    JSCValue* v = jsc_value_new_string(context, text.c_str());
    webkit_script_message_reply_return_value(reply, v);
    g_object_unref(v);
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  };
  return send;
}

// The bare side's work for one message: the shell's body for `desktop_shell_info`, on a
// stand-in for the calling window (it reads only the label), and the page's reports. Sends the
// answer built from the record by `encode`.
template <typename Encode>
void serve_bare(JSCValue* value, WebKitScriptMessageReply* reply, const Json& message,
                Encode encode) {
  Measurement& m = measurement();
  Json args = message.is_object() ? message.value("args", Json::object()) : Json::object();
  std::string cmd = message.is_object() ? message.value("cmd", "") : "";
  if (cmd == "runner_status") {
    on_report(args, later_reply(value, reply, encode(Json())), gtk_main_quit);
    return;
  }
  Json info;
  if (cmd == "desktop_shell_info") {
    m.arrived();
    static fake::FakeApp app;
    static auto window = app.add_window("main");
    info = chrome::desktop_shell_info(*window);
  }
  JSCValue* v = jsc_value_new_string(jsc_value_get_context(value), encode(info).c_str());
  webkit_script_message_reply_return_value(reply, v);
  if (cmd == "desktop_shell_info") m.departed();
  g_object_unref(v);
}

gboolean on_bare_message(WebKitUserContentManager*, JSCValue* value,
                         WebKitScriptMessageReply* reply, gpointer) {
  char* text = jsc_value_to_string(value);
  Json message = Json::parse(text, nullptr, false);
  g_free(text);
  serve_bare(value, reply, message, [](const Json& info) {
    return Json{{"ok", true}, {"value", info}}.dump();
  });
  return TRUE;
}

// The bare handler behind the shell's own relay and page API: the page's side of the bridge as
// the shell's, the native side and the main loop as the bare one's. The relay's word of its
// document is answered and ignored.
gboolean on_relayed_message(WebKitUserContentManager*, JSCValue* value,
                            WebKitScriptMessageReply* reply, gpointer) {
  char* text = jsc_value_to_string(value);
  std::string_view raw(text);
  for (int line = 0; line < 2; ++line) raw.remove_prefix(raw.find('\n') + 1);
  Json message = Json::parse(raw, nullptr, false);
  g_free(text);
  serve_bare(value, reply, message,
             [](const Json& info) { return window_shell::bridge::encode_answer(info); });
  return TRUE;
}

gboolean on_document(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                     gpointer) {
  JSCValue* nothing = jsc_value_new_null(jsc_value_get_context(value));
  webkit_script_message_reply_return_value(reply, nothing);
  g_object_unref(nothing);
  return TRUE;
}

int run_bare(bool relayed) {
  gtk_init(nullptr, nullptr);
  listen_to_driver(gtk_main_quit);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 860);
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  auto on = [ucm](const char* name, const char* world, auto handler) {
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, name, world);
    g_signal_connect(ucm, (std::string("script-message-with-reply-received::") + name).c_str(),
                     G_CALLBACK(+handler), nullptr);
  };
  if (relayed) {
    namespace bridge = window_shell::bridge;
    auto context = manifest::build_context();
    on(bridge::kHandlerName, nullptr, on_relayed_message);
    on(bridge::kDocumentHandlerName, bridge::kRelayWorld, on_document);
    add_script(ucm, bridge::relay_script(), bridge::kRelayWorld);
    add_script(ucm, context->page_scripts.at(0), nullptr);
  } else {
    on("bare", nullptr, on_bare_message);
  }
  GtkWidget* view = webkit_web_view_new_with_user_content_manager(ucm);
  g_object_unref(ucm);
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), measurement().options.url.c_str());
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}

int run_shell(bool api_only) {
  auto context = manifest::build_context();
  if (!context || context->config.windows.empty()) {
    std::fprintf(stderr, "context: %s\n", context ? "no window" : context.error().c_str());
    return 1;
  }
  context->config.windows[0].url = measurement().options.url;
  if (api_only) context->page_scripts.resize(1);
  window_shell::Builder builder;
  builder.hooks.setup = [](window_shell::App& app) -> window_shell::Status {
    listen_to_driver([&app] { app.exit(0); });
    if (auto main = app.get_window("main")) (void)main->show();
    return {};
  };
  builder.hooks.invoke_handler = [](window_shell::App& app, window_shell::Invoke call) {
    // The page's reports; the bench has no runner.
    if (call.command == "runner_status") {
      on_report(
          call.args, [respond = std::move(call.respond)] { respond(Json()); },
          [&app] { app.exit(0); });
      return true;
    }
    if (call.command != "desktop_shell_info") return shell::invoke_handler(app, std::move(call));
    measurement().arrived();
    bool handled = shell::invoke_handler(app, std::move(call));
    measurement().departed();
    return handled;
  };
  auto application = window_shell::build(std::move(builder), std::move(*context));
  if (!application) {
    std::fprintf(stderr, "build: %s\n", application.error().c_str());
    return 1;
  }
  return (*application)->run();
}

// ---------------------------------------------------------------- the driver

void serve_page(int listener) {
  for (;;) {
    int client = accept(listener, nullptr, nullptr);
    if (client < 0) return;
    char buffer[4096];
    (void)!read(client, buffer, sizeof buffer);
    std::string body = kPage;
    std::string response =
        "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    (void)!write(client, response.data(), response.size());
    close(client);
  }
}

// One side's child process, spoken to through its standard input and output.
class Child {
 public:
  Child(const std::string& self, const std::string& side, const std::vector<std::string>& flags)
      : side_(side) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) return;
    if (pipe2(out, O_CLOEXEC) != 0) {
      close(in[0]);
      close(in[1]);
      return;
    }
    std::vector<std::string> args{self, "--side=" + (side == "bare-again" ? "bare" : side)};
    args.insert(args.end(), flags.begin(), flags.end());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    if (posix_spawn(&pid_, self.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    to_ = fdopen(in[1], "w");
    from_ = fdopen(out[0], "r");
  }
  ~Child() {
    if (to_) std::fclose(to_);
    if (from_) std::fclose(from_);
    if (pid_ > 0) finish();
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  const std::string& side() const { return side_; }

  // The child's next report: "block" when it waits for its turn, or its result.
  std::optional<std::string> next() {
    char line[1 << 12];
    std::string text;
    while (from_ && std::fgets(line, sizeof line, from_)) {
      text += line;
      if (text.ends_with('\n')) {
        if (text == "block\n" || text.starts_with("{\"")) return text;
        text.clear();  // not ours
      }
    }
    return std::nullopt;
  }
  void say(char c) {
    if (!to_) return;
    std::fputc(c, to_);
    std::fflush(to_);
  }
  // Waits for the child's end; true when it ended well.
  bool finish() {
    int status = 0;
    const bool ok = pid_ > 0 && waitpid(pid_, &status, 0) == pid_ && WIFEXITED(status) &&
                    WEXITSTATUS(status) == 0;
    pid_ = -1;
    return ok;
  }

 private:
  std::string side_;
  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
};

std::optional<Json> result_of(const std::string& side, const std::optional<std::string>& text) {
  Json parsed = text && text->starts_with("{\"") ? Json::parse(*text, nullptr, false) : Json();
  if (!parsed.is_object()) {
    std::fprintf(stderr, "%s side failed\n", side.c_str());
    return std::nullopt;
  }
  return parsed;
}

struct Side {
  std::vector<double> startup, rtt, pss, native, away;
};

void add(std::vector<double>& to, const Json& values) {
  for (const Json& t : values) to.push_back(t.get<double>());
}

struct DriverOptions {
  std::vector<std::string> sides{"bare", "shell"};
  int runs = 10, memory_runs = 5, calls = 3000, warm_up = 1000, block = 50;
  bool pin = true;
};

std::string page_url(const DriverOptions& o, int block) {
  return kUrl + "?calls=" + std::to_string(o.calls) + "&warm-up=" + std::to_string(o.warm_up) +
         "&block=" + std::to_string(block);
}

// One run of the round trip: every side started in turn, then blocks of calls in turns until
// each has made its calls.
bool trip_run(const std::string& self, const std::vector<std::string>& names,
              const DriverOptions& o, const std::vector<int>& cores,
              std::map<std::string, Side>& sides) {
  std::vector<std::string> flags{"--trip", "--url=" + page_url(o, o.block)};
  if (!cores.empty()) {
    std::string list;
    for (int c : cores) list += (list.empty() ? "" : ",") + std::to_string(c);
    flags.push_back("--cores=" + list);
  }
  std::vector<std::unique_ptr<Child>> children;
  for (const std::string& name : names) {
    children.push_back(std::make_unique<Child>(self, name, flags));
    if (children.back()->next() != "block\n") {
      std::fprintf(stderr, "%s side did not start\n", name.c_str());
      return false;
    }
  }
  std::vector<std::optional<Json>> results(children.size());
  for (bool open = true; open;) {
    open = false;
    for (std::size_t k = 0; k < children.size(); ++k) {
      if (results[k]) continue;
      children[k]->say('g');
      auto report = children[k]->next();
      if (report == "block\n") {
        open = true;
        continue;
      }
      results[k] = result_of(children[k]->side(), report);
      if (!results[k]) return false;
    }
  }
  bool ok = true;
  for (std::size_t k = 0; k < children.size(); ++k) {
    children[k]->say('q');
    ok &= children[k]->finish();
    Side& s = sides[children[k]->side()];
    add(s.rtt, (*results[k])["rtt_ms"]);
    add(s.native, (*results[k])["native_ms"]);
    add(s.away, (*results[k])["away_ms"]);
  }
  return ok;
}

// One side alone, from its start to its idle tree after the calls.
bool memory_run(const std::string& self, const std::string& name, const DriverOptions& o,
                Side& side) {
  Child child(self, name, {"--url=" + page_url(o, 0)});
  auto result = result_of(name, child.next());
  if (!result || !child.finish()) return false;
  side.startup.push_back((*result)["startup_ms"].get<double>());
  side.pss.push_back((*result)["pss_kib"].get<double>());
  return true;
}

double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * (v.size() - 1) + 0.5))];
}

void print_table(const std::string& first, const Side& bare, const std::string& second,
                 const Side& shell) {
  struct Row {
    const char* name;
    double bare, shell, goal;
    const char* unit;
  };
  const Row rows[] = {
      {"round trip, median", quantile(bare.rtt, 0.5), quantile(shell.rtt, 0.5), 1.1, "ms"},
      {"round trip, p99", quantile(bare.rtt, 0.99), quantile(shell.rtt, 0.99), 1.1, "ms"},
      {"start-up to page load", quantile(bare.startup, 0.5), quantile(shell.startup, 0.5), 1.15,
       "ms"},
      {"native part, median", quantile(bare.native, 0.5), quantile(shell.native, 0.5), 0, "ms"},
      {"rest of the trip, median", quantile(bare.away, 0.5), quantile(shell.away, 0.5), 0, "ms"},
      {"idle PSS, process tree", quantile(bare.pss, 0.5) / 1024, quantile(shell.pss, 0.5) / 1024,
       1.15, "MiB"},
  };
  std::printf("%-26s %12s %12s %8s %6s\n", "", first.c_str(), second.c_str(), "ratio", "goal");
  for (const Row& r : rows) {
    double ratio = r.bare > 0 ? r.shell / r.bare : 0;
    if (r.goal == 0)  // a breakdown, without a goal of its own
      std::printf("%-26s %9.3f %-3s%9.3f %-3s%7.2fx\n", r.name, r.bare, r.unit, r.shell, r.unit,
                  ratio);
    else
      std::printf("%-26s %9.3f %-3s%9.3f %-3s%7.2fx %5.2fx %s\n", r.name, r.bare, r.unit, r.shell,
                  r.unit, ratio, r.goal, ratio <= r.goal ? "ok" : "OVER");
  }
}

// The last four cores this process may run on, or the last two (the first ones take more of
// the machine's own work); none on a single core.
std::vector<int> cores_to_use() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return {};
  std::vector<int> cores;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &set)) cores.push_back(c);
  const std::size_t used = cores.size() >= 4 ? 4 : cores.size() >= 2 ? 2 : 0;
  cores.erase(cores.begin(), cores.end() - static_cast<std::ptrdiff_t>(used));
  return cores;
}

std::string placement(const std::vector<int>& c) {
  auto n = [&c](std::size_t i) { return std::to_string(c[i]); };
  if (c.size() >= 4)
    return "UI main threads on core " + n(0) + ", their other threads on " + n(1) +
           ", web and network processes' main threads on " + n(2) + ", their other threads on " +
           n(3);
  if (c.size() >= 2) return "UI processes on core " + n(0) + ", their children on " + n(1);
  return "placed by the scheduler";
}

int drive(const std::string& self, const DriverOptions& o) {
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(kPort);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, 16) != 0) {
    std::perror("serving the bench page on 127.0.0.1:5173");
    return 1;
  }
  std::thread(serve_page, listener).detach();
  // The shell chooses WebKit's older renderer where there is no GPU render node; the bare side
  // gets the same, so only the bridge differs.
  bool gpu = false;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/dev/dri", ec))
    gpu |= e.path().filename().string().starts_with("renderD");
  if (!gpu) setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
  // Every side keeps its web data in scratch folders, not in the user's.
  char scratch[] = "/tmp/velmora-bridge-bench.XXXXXX";
  if (!mkdtemp(scratch)) {
    std::perror("mkdtemp");
    return 1;
  }
  setenv("XDG_DATA_HOME", (fs::path(scratch) / "data").c_str(), 1);
  setenv("XDG_CACHE_HOME", (fs::path(scratch) / "cache").c_str(), 1);

  const std::vector<int> cores = o.pin ? cores_to_use() : std::vector<int>{};
  std::map<std::string, Side> sides;
  bool ok = true;
  for (int run = 0; run < o.runs && ok; ++run) {
    // Rotate which side starts and goes first, so that no side always follows the same one.
    std::vector<std::string> order = o.sides;
    std::rotate(order.begin(), order.begin() + run % order.size(), order.end());
    ok = trip_run(self, order, o, cores, sides);
  }
  for (int run = 0; run < o.memory_runs && ok; ++run)
    for (std::size_t k = 0; k < o.sides.size() && ok; ++k) {
      const std::string& name = o.sides[(k + run) % o.sides.size()];
      ok = memory_run(self, name, o, sides[name]);
    }
  std::error_code ignored;
  fs::remove_all(scratch, ignored);
  if (!ok) return 1;
  std::printf(
      "round trip: %d runs, %d sequential calls per side after %d to warm up, in blocks of %d "
      "taking turns, the first %d of each block not counted; %s\n",
      o.runs, o.calls, o.warm_up, o.block, kColdCalls, placement(cores).c_str());
  std::printf("start-up and memory: %d runs of each side alone%s\n", o.memory_runs,
              gpu ? "" : "; no GPU: every side with WEBKIT_DISABLE_DMABUF_RENDERER=1");
  for (std::size_t k = 1; k < o.sides.size(); ++k)
    print_table(o.sides[0], sides[o.sides[0]], o.sides[k], sides[o.sides[k]]);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string side;
  Options& child = measurement().options;
  DriverOptions driver;
  auto number = [](const std::string& a, std::size_t skip) {
    return std::max(1, std::atoi(a.c_str() + skip));
  };
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.starts_with("--side="))
      side = a.substr(7);
    else if (a.starts_with("--url="))
      child.url = a.substr(6);
    else if (a == "--trip")
      child.trip = true;
    else if (a.starts_with("--cores=")) {
      std::istringstream list(a.substr(8));
      for (std::string core; std::getline(list, core, ',');) child.cores.push_back(std::stoi(core));
    } else if (a.starts_with("--runs="))
      driver.runs = number(a, 7);
    else if (a.starts_with("--memory-runs="))
      driver.memory_runs = std::max(0, std::atoi(a.c_str() + 14));
    else if (a.starts_with("--calls="))
      driver.calls = number(a, 8);
    else if (a.starts_with("--block="))
      driver.block = std::max(kColdCalls + 2, number(a, 8));
    else if (a.starts_with("--warm-up="))
      driver.warm_up = std::max(0, std::atoi(a.c_str() + 10));
    else if (a == "--no-pin")
      driver.pin = false;
    else if (a.starts_with("--sides=")) {
      driver.sides.clear();
      std::istringstream list(a.substr(8));
      for (std::string name; std::getline(list, name, ',');) driver.sides.push_back(name);
    }
  }
  if (side == "bare" || side == "bare-relay") return run_bare(side == "bare-relay");
  if (side == "shell" || side == "shell-api-only") return run_shell(side == "shell-api-only");
  return drive(fs::read_symlink("/proc/self/exe").string(), driver);
}
