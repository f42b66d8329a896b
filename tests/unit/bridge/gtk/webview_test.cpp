// The GTK backend with real web views: the relay and the page API in WebKit, the gate with the
// page address that the relay reads, event delivery into the page, frames that try to reach
// the bridge, and the start-up failure path. Needs a display (CI runs under Xvfb); each
// scenario runs in a process of its own, because an application runs its loop once.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "manifest/app_context.hpp"
#include "manifest/gate.hpp"
#include "support/scratch/scratch.hpp"
#include "window_shell/backend.hpp"

namespace {

using namespace window_shell;

// Serves two pages on an ephemeral loopback port until the process ends.
class PageServer {
 public:
  explicit PageServer(std::map<std::string, std::string> pages) : pages_(std::move(pages)) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(fd_, 16) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port_ = ntohs(a.sin_port);
    std::thread([this] { serve(); }).detach();
  }
  int port() const { return port_; }

 private:
  void serve() {
    for (;;) {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      ssize_t n = read(c, buf, sizeof buf - 1);
      std::string request(buf, n > 0 ? std::size_t(n) : 0);
      // The engine opens connections ahead of need and may close them unused.
      if (!request.starts_with("GET ")) {
        close(c);
        continue;
      }
      std::string path = request.substr(4, request.find(' ', 4) - 4);
      auto it = pages_.find(path);
      std::string body = it == pages_.end() ? "" : it->second;
      std::string head = it == pages_.end() ? "404 Not Found" : "200 OK";
      std::string response =
          "HTTP/1.1 " + head +
          "\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(body.size()) +
          "\r\nConnection: close\r\n\r\n" + body;
      (void)!write(c, response.data(), response.size());
      close(c);
    }
  }
  std::map<std::string, std::string> pages_;
  int fd_ = -1;
  int port_ = 0;
};

// The built-in context, with the test server's origin as the shell's own content.
manifest::AppContext context_for(int port, const std::string& page) {
  auto context = manifest::build_context();
  EXPECT_TRUE(context) << (context ? "" : context.error());
  manifest::LocalContent local;
  local.frontend_scheme = "http";
  local.frontend_host = "127.0.0.1";
  local.frontend_port = static_cast<std::uint16_t>(port);
  auto table = manifest::AccessTable::build(manifest::built_in::kData, std::move(local));
  EXPECT_TRUE(table);
  context->access_table = std::make_shared<const manifest::AccessTable>(std::move(*table));
  context->config.windows.at(0).url = page;
  return std::move(*context);
}

const char* kPage = R"HTML(<!doctype html><html><body>
<iframe id="frame"></iframe>
<script>
const S = window.__SHELL__;
const settle = (p) => p.then((v) => ({value: v}), (e) => ({error: e, type: typeof e}));
const frameResult = new Promise((resolve) => window.addEventListener('message', (e) => {
  if (e.data && e.data.frame) resolve(e.data.frame);
}));
document.getElementById('frame').src = 'http://localhost:' + location.port + '/frame.html';
(async () => {
  const out = {};
  out.echo = await settle(S.invoke('desktop_shell_info', {a: [1, 'x']}));
  out.refused = await settle(S.invoke('desktop_notify', {}));
  out.notFound = await settle(S.invoke('desktop_session', {}));
  out.name = await settle(S.app.getName());
  out.badArgs = await settle(S.invoke('plugin:app|name', 'text'));
  out.frame = await frameResult;
  out.events = [];
  await S.event.listen('native', (e) => {
    out.events.push(e.payload);
    S.invoke('runner_status', {report: out});
  });
  await S.invoke('runner_status', {listening: true});
})();
</script></body></html>)HTML";

// Another origin (localhost instead of 127.0.0.1) tries both ways into the parent's bridge.
const char* kFrame = R"HTML(<!doctype html><html><body><script>
const r = {shell: typeof window.__SHELL__};
try {
  parent.dispatchEvent(new CustomEvent('__velmoraShellRequest',
      {detail: JSON.stringify({id: 1, cmd: 'desktop_shell_info', args: {fromFrame: true}})}));
  r.dispatch = 'sent';
} catch (e) { r.dispatch = e.name; }
parent.postMessage({__velmoraShellRequest: 2, cmd: 'desktop_shell_info', args: {fromFrame: true}}, '*');
parent.postMessage({frame: r}, '*');
</script></body></html>)HTML";

void page_scenario() {
  // The page's web data goes to the application's own folders: here, scratch ones.
  scratch::TempDir home("velmora-webview");
  scratch::ScopedEnv env("XDG_DATA_HOME", (home / "data").string());
  env.set("XDG_CACHE_HOME", (home / "cache").string());
  PageServer server({{"/page.html", kPage}, {"/frame.html", kFrame}});
  ASSERT_GT(server.port(), 0);
  std::string page = "http://127.0.0.1:" + std::to_string(server.port()) + "/page.html";

  std::mutex m;
  std::vector<Json> from_frame;
  Json report;
  Builder builder;
  builder.hooks.setup = [](App&) -> Status {
    g_timeout_add_seconds(
        60,
        +[](gpointer) -> gboolean {
          ADD_FAILURE() << "the page did not report in time";
          std::exit(1);
        },
        nullptr);
    return {};
  };
  builder.hooks.invoke_handler = [&](App& app, Invoke call) {
    std::lock_guard lock(m);
    if (call.command == "desktop_shell_info") {
      if (call.args.contains("fromFrame")) from_frame.push_back(call.args);
      call.respond(Json{{"echo", call.args}, {"window", call.window->label()}});
      return true;
    }
    if (call.command != "runner_status") return false;
    if (call.args.contains("listening"))  // events come from any thread
      std::thread([&app] { EXPECT_TRUE(app.emit("native", 42)); }).detach();
    if (call.args.contains("report")) {
      report = call.args["report"];
      app.exit(0);
    }
    call.respond(Json());
    return true;
  };
  auto application = build(std::move(builder), context_for(server.port(), page));
  ASSERT_TRUE(application) << application.error();
  ASSERT_EQ((*application)->run(), 0);

  std::lock_guard lock(m);
  EXPECT_EQ(report["echo"], (Json{{"value", {{"echo", {{"a", {1, "x"}}}}, {"window", "main"}}}}));
  EXPECT_EQ(report["refused"],
            (Json{{"error", "Command desktop_notify not allowed by ACL"}, {"type", "string"}}));
  EXPECT_EQ(report["notFound"],
            (Json{{"error", "Command desktop_session not found"}, {"type", "string"}}));
  EXPECT_EQ(report["name"], (Json{{"value", "Velmora"}}));
  EXPECT_TRUE(report["badArgs"]["error"].get<std::string>().starts_with("invalid args for command"))
      << report["badArgs"];
  EXPECT_EQ(report["frame"], (Json{{"shell", "undefined"}, {"dispatch", "SecurityError"}}));
  EXPECT_EQ(report["events"], Json({42}));
  EXPECT_TRUE(from_frame.empty()) << Json(from_frame);
}

bool have_display() {
  const char* d = std::getenv("DISPLAY");
  return d && *d;
}

TEST(GtkBackend, PagesReachTheShellOnlyThroughTheGate) {
  if (!have_display()) GTEST_SKIP() << "needs a display";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        page_scenario();
        std::exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(GtkBackend, FailingSetupEndsTheLoopWithCode101) {
  if (!have_display()) GTEST_SKIP() << "needs a display";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Builder builder;
        builder.hooks.setup = [](App& app) -> Status {
          // The declared window exists before setup runs.
          if (!app.get_window("main")) return std::unexpected("no main window");
          return std::unexpected("credential store: no keys");
        };
        auto application = build(std::move(builder), context_for(1, "about:blank"));
        std::exit(application ? (*application)->run() : 2);
      },
      ::testing::ExitedWithCode(101),
      "Failed to setup app: error encountered during setup hook: credential store: no keys");
}

}  // namespace
