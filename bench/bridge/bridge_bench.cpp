// The page bridge against a bare WebKitGTK window with a plain script-message handler with
// reply, both loading the same local page: round trip of sequential calls (median, p99),
// start-up to the page's load, and idle PSS of the whole process tree (web and network
// processes included). Prints the ratios; needs a display:
//
//   bash scripts/headless.sh build/bench/bridge/bridge_bench [--runs=N] [--calls=N]
//       [--sides=bare,bare-relay,shell-api-only,shell,bare-again]
//
// Each call's time is also split into the native part (arrival to the answer leaving the
// handler) and the rest. --sides times other variants against the first, to tell the pieces of
// the difference apart: "bare-relay" is the bare handler behind the shell's relay and page API,
// "shell-api-only" the shell without its page scripts other than the page API, and "bare-again"
// the bare side once more, whose ratio to the first is how far this machine moves the figures.
//
// The driver serves the page on the numeric development origin (http://127.0.0.1:5173, whose
// pages the gate admits) and runs each side as a child process, alternating. Which cores the
// processes of a run land on moves its figures by a tenth either way, so the default is ten runs
// of each side, pooled.
//
// The call timed is `desktop_shell_info`, a synchronous command of the shell whose own work is
// trivial (a small record). The shell side serves it through the gate and the shell's real
// dispatcher; the bare side parses the message and answers the same record from the same body,
// so that what differs is the bridge alone.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "chrome/chrome.hpp"
#include "fake_shell/fake_shell.hpp"
#include "main/dispatcher.hpp"
#include "manifest/app_context.hpp"
#include "util/json.hpp"
#include "window_shell/backend.hpp"
#include "window_shell/bridge.hpp"
#include "window_shell/gtk/internal.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using util::Json;
using window_shell::gtk::add_script;
namespace fs = std::filesystem;

constexpr int kPort = 5173;
const std::string kUrl = "http://127.0.0.1:5173/bench.html";
const Clock::time_point kStart = Clock::now();
constexpr std::size_t kWarmUp = 100;

// The same page for both sides; only the call differs.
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
  const calls = Number(new URLSearchParams(location.search).get('calls') || 1000);
  for (let i = 0; i < 100 + calls + 1; i++) await call('desktop_shell_info', {i: i, tab: 'org/path'});
  await call('runner_status', {event: 'done'});
});
</script></body></html>)HTML";

double ms_since_start() {
  return std::chrono::duration<double, std::milli>(Clock::now() - kStart).count();
}

// ---------------------------------------------------------------- memory of the process tree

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

// ---------------------------------------------------------------- the two sides

// The round trip of one call is the time between the arrivals of two sequential calls: the
// native work, the answer's way to the page and the next call's way back. Timed natively,
// because the page's clock is coarse.
struct Measurement {
  double startup_ms = 0;
  std::vector<Clock::time_point> arrivals, departures;
  Json rtt = Json::array();
  // Of each call, the time from its arrival to its answer leaving the handler, and from that to
  // the next call's arrival: the native part and the rest.
  Json native = Json::array(), away = Json::array();

  void arrived() { arrivals.push_back(Clock::now()); }
  void departed() {
    if (departures.size() + 1 == arrivals.size()) departures.push_back(Clock::now());
  }
};

// Answers a report from the page; once it is done, waits for the tree to settle, measures and
// quits the loop through `quit`.
void on_report(const Json& args, Measurement& m, std::function<void()> quit) {
  if (args.value("event", "") == "loaded") m.startup_ms = ms_since_start();
  if (args.value("event", "") != "done") return;
  // The first arrivals are the page's warm-up.
  for (std::size_t i = kWarmUp + 1; i < m.arrivals.size(); ++i)
    m.rtt.push_back(
        std::chrono::duration<double, std::milli>(m.arrivals[i] - m.arrivals[i - 1]).count());
  for (std::size_t i = kWarmUp + 1; i < m.departures.size() && i < m.arrivals.size(); ++i) {
    m.native.push_back(
        std::chrono::duration<double, std::milli>(m.departures[i - 1] - m.arrivals[i - 1]).count());
    m.away.push_back(
        std::chrono::duration<double, std::milli>(m.arrivals[i] - m.departures[i - 1]).count());
  }
  g_timeout_add_seconds(
      3,
      +[](gpointer q) -> gboolean {
        (*static_cast<std::function<void()>*>(q))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(quit)));
}

void print(const Measurement& m) {
  std::printf("%s\n", Json{{"startup_ms", m.startup_ms},
                           {"rtt_ms", m.rtt},
                           {"native_ms", m.native},
                           {"away_ms", m.away},
                           {"pss_kib", tree_pss_kib()}}
                          .dump()
                          .c_str());
  std::fflush(stdout);
}

// The bare side's work for one message: the shell's body for `desktop_shell_info`, on a
// stand-in for the calling window (it reads only the label), and the page's reports. Sends the
// answer built from the record by `encode`.
template <typename Encode>
void serve_bare(JSCValue* value, WebKitScriptMessageReply* reply, Measurement* m,
                const Json& message, Encode encode) {
  Json args = message.is_object() ? message.value("args", Json::object()) : Json::object();
  std::string cmd = message.is_object() ? message.value("cmd", "") : "";
  Json info;
  if (cmd == "desktop_shell_info") {
    m->arrived();
    static fake::FakeApp app;
    static auto window = app.add_window("main");
    info = chrome::desktop_shell_info(*window);
  }
  if (cmd == "runner_status")
    on_report(args, *m, [m] {
      print(*m);
      gtk_main_quit();
    });
  JSCValue* v = jsc_value_new_string(jsc_value_get_context(value), encode(info).c_str());
  webkit_script_message_reply_return_value(reply, v);
  if (cmd == "desktop_shell_info") m->departed();
  g_object_unref(v);
}

gboolean on_bare_message(WebKitUserContentManager*, JSCValue* value,
                         WebKitScriptMessageReply* reply, Measurement* m) {
  char* text = jsc_value_to_string(value);
  Json message = Json::parse(text, nullptr, false);
  g_free(text);
  serve_bare(value, reply, m, message, [](const Json& info) {
    return Json{{"ok", true}, {"value", info}}.dump();
  });
  return TRUE;
}

// The bare handler behind the shell's own relay and page API: the page's side of the bridge as
// the shell's, the native side and the main loop as the bare one's. The relay's word of its
// document is answered and ignored.
gboolean on_relayed_message(WebKitUserContentManager*, JSCValue* value,
                            WebKitScriptMessageReply* reply, Measurement* m) {
  char* text = jsc_value_to_string(value);
  std::string_view raw(text);
  for (int line = 0; line < 2; ++line) raw.remove_prefix(raw.find('\n') + 1);
  auto end = raw.find('\n');
  Json id = std::stoull(std::string(raw.substr(0, end)));
  Json message = Json::parse(raw.substr(end + 1), nullptr, false);
  g_free(text);
  serve_bare(value, reply, m, message,
             [&id](const Json& info) { return window_shell::bridge::encode_reply(id, info); });
  return TRUE;
}

gboolean on_document(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                     gpointer) {
  JSCValue* nothing = jsc_value_new_null(jsc_value_get_context(value));
  webkit_script_message_reply_return_value(reply, nothing);
  g_object_unref(nothing);
  return TRUE;
}

int run_bare(const std::string& url, bool relayed) {
  gtk_init(nullptr, nullptr);
  static Measurement m;
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 860);
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  auto on = [ucm](const char* name, const char* world, auto handler, gpointer data) {
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, name, world);
    g_signal_connect(ucm, (std::string("script-message-with-reply-received::") + name).c_str(),
                     G_CALLBACK(+handler), data);
  };
  if (relayed) {
    namespace bridge = window_shell::bridge;
    auto context = manifest::build_context();
    on(bridge::kHandlerName, nullptr, on_relayed_message, &m);
    on(bridge::kDocumentHandlerName, bridge::kRelayWorld, on_document, nullptr);
    add_script(ucm, bridge::relay_script(), bridge::kRelayWorld);
    add_script(ucm, context->page_scripts.at(0), nullptr);
  } else {
    on("bare", nullptr, on_bare_message, &m);
  }
  GtkWidget* view = webkit_web_view_new_with_user_content_manager(ucm);
  g_object_unref(ucm);
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url.c_str());
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}

int run_shell(const std::string& url, bool api_only) {
  auto context = manifest::build_context();
  if (!context || context->config.windows.empty()) {
    std::fprintf(stderr, "context: %s\n", context ? "no window" : context.error().c_str());
    return 1;
  }
  context->config.windows[0].url = url;
  if (api_only) context->page_scripts.resize(1);
  static Measurement m;
  window_shell::Builder builder;
  builder.hooks.setup = [](window_shell::App& app) -> window_shell::Status {
    if (auto main = app.get_window("main")) (void)main->show();
    return {};
  };
  builder.hooks.invoke_handler = [](window_shell::App& app, window_shell::Invoke call) {
    // The page's reports; the bench has no runner.
    if (call.command == "runner_status") {
      on_report(call.args, m, [&app] {
        print(m);
        app.exit(0);
      });
      call.respond(Json());
      return true;
    }
    if (call.command != "desktop_shell_info") return shell::invoke_handler(app, std::move(call));
    m.arrived();
    bool handled = shell::invoke_handler(app, std::move(call));
    m.departed();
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

std::optional<Json> run_child(const std::string& self, const std::string& side, int calls) {
  std::string command = self + " --side=" + (side == "bare-again" ? "bare" : side) +
                        " '--url=" + kUrl + "?calls=" + std::to_string(calls) + "'";
  FILE* out = popen(command.c_str(), "r");
  if (!out) return std::nullopt;
  std::string text;
  char chunk[1 << 16];
  while (std::size_t n = fread(chunk, 1, sizeof chunk, out)) text.append(chunk, n);
  int status = pclose(out);
  auto line = text.rfind("{\"");
  if (status != 0 || line == std::string::npos) {
    std::fprintf(stderr, "%s side failed (status %d)\n", side.c_str(), status);
    return std::nullopt;
  }
  Json parsed = Json::parse(text.substr(line), nullptr, false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * (v.size() - 1) + 0.5))];
}

struct Side {
  std::vector<double> startup, rtt, pss, native, away;
};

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

int drive(const std::string& self, int runs, int calls, const std::vector<std::string>& names) {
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
  // Both sides keep their web data in scratch folders, not in the user's.
  char scratch[] = "/tmp/velmora-bridge-bench.XXXXXX";
  if (!mkdtemp(scratch)) {
    std::perror("mkdtemp");
    return 1;
  }
  setenv("XDG_DATA_HOME", (fs::path(scratch) / "data").c_str(), 1);
  setenv("XDG_CACHE_HOME", (fs::path(scratch) / "cache").c_str(), 1);

  std::map<std::string, Side> sides;
  for (int run = 0; run < runs; ++run) {
    // Rotate which side goes first, so warm caches favour none.
    for (std::size_t k = 0; k < names.size(); ++k) {
      const std::string& side = names[(k + run) % names.size()];
      auto result = run_child(self, side, calls);
      if (!result) return 1;
      Side& s = sides[side];
      s.startup.push_back((*result)["startup_ms"].get<double>());
      s.pss.push_back((*result)["pss_kib"].get<double>());
      for (const Json& t : (*result)["rtt_ms"]) s.rtt.push_back(t.get<double>());
      for (const Json& t : (*result)["native_ms"]) s.native.push_back(t.get<double>());
      for (const Json& t : (*result)["away_ms"]) s.away.push_back(t.get<double>());
    }
  }
  std::error_code ignored;
  fs::remove_all(scratch, ignored);
  std::printf("%d runs each, %d sequential calls per run%s\n", runs, calls,
              gpu ? "" : "; no GPU: both sides with WEBKIT_DISABLE_DMABUF_RENDERER=1");
  for (std::size_t k = 1; k < names.size(); ++k)
    print_table(names[0], sides[names[0]], names[k], sides[names[k]]);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string side, url = kUrl;
  std::vector<std::string> sides{"bare", "shell"};
  int runs = 10, calls = 1000;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.starts_with("--side="))
      side = a.substr(7);
    else if (a.starts_with("--url="))
      url = a.substr(6);
    else if (a.starts_with("--runs="))
      runs = std::max(1, std::atoi(a.c_str() + 7));
    else if (a.starts_with("--sides=")) {
      sides.clear();
      std::istringstream list(a.substr(8));
      for (std::string name; std::getline(list, name, ',');) sides.push_back(name);
    } else if (a.starts_with("--calls="))
      calls = std::max(1, std::atoi(a.c_str() + 8));
  }
  if (side == "bare" || side == "bare-relay") return run_bare(url, side == "bare-relay");
  if (side == "shell" || side == "shell-api-only") return run_shell(url, side == "shell-api-only");
  return drive(fs::read_symlink("/proc/self/exe").string(), runs, calls, sides);
}
