// The GTK backend with real web views: the relay and the page API in WebKit, the gate with the
// page address that the relay reads, event delivery into the page (and only into the document
// that listened, whatever the view shows when a delivery runs), frames that try to reach
// the bridge, and the start-up failure path. Needs a display (CI runs under Xvfb); each
// scenario runs in a process of its own, because an application runs its loop once.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <glib.h>
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>

#include "manifest/app_context.hpp"
#include "manifest/gate.hpp"
#include "support/scratch/scratch.hpp"
#include "window_shell/backend.hpp"
#include "window_shell/bridge.hpp"
#include "window_shell/gtk/internal.hpp"

namespace {

using namespace window_shell;

// Serves pages on an ephemeral loopback port until the process ends; `on_get` sees the path of
// every request, from the server's thread.
class PageServer {
 public:
  explicit PageServer(std::map<std::string, std::string> pages,
                      std::function<void(const std::string& path)> on_get = {})
      : pages_(std::move(pages)), on_get_(std::move(on_get)) {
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
      if (on_get_) on_get_(path);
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
  std::function<void(const std::string&)> on_get_;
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

// The pages' web data goes to the application's own folders: here, scratch ones.
class ScratchWebData {
 public:
  ScratchWebData() {
    env_.set("XDG_DATA_HOME", (home_ / "data").string());
    env_.set("XDG_CACHE_HOME", (home_ / "cache").string());
  }

 private:
  scratch::TempDir home_{"velmora-webview"};
  scratch::ScopedEnv env_;
};

// Ends a scenario whose pages have not reported within a minute; called on the main thread.
void give_up_after_a_minute() {
  g_timeout_add_seconds(
      60,
      +[](gpointer) -> gboolean {
        ADD_FAILURE() << "the pages did not report in time";
        std::exit(1);
      },
      nullptr);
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
  // The page's own scripts have the channel too, but not the secret that the relay gave the
  // page API.
  out.forged = JSON.parse(await window.webkit.messageHandlers.velmoraShell.postMessage(
      location.href + '\n' + 'f'.repeat(32) + '\n' +
      JSON.stringify({cmd: 'desktop_shell_info', args: {fromFrame: true}})));
  out.events = [];
  await S.event.listen('native', (e) => {
    out.events.push(e.payload);
    S.invoke('runner_status', {report: out});
  });
  await S.invoke('runner_status', {listening: true});
})();
</script></body></html>)HTML";

// Another origin (localhost instead of 127.0.0.1) tries every way into the parent's bridge: its
// events, its window's messages, and the shell's own channel, which every frame of the page has,
// with the parent's address and a made-up secret.
const char* kFrame = R"HTML(<!doctype html><html><body><script>
const r = {shell: typeof window.__SHELL__};
try {
  parent.dispatchEvent(new CustomEvent('__velmoraShellRequest',
      {detail: '1\n' + JSON.stringify({cmd: 'desktop_shell_info', args: {fromFrame: true}})}));
  r.dispatch = 'sent';
} catch (e) { r.dispatch = e.name; }
parent.postMessage({__velmoraShellRequest: 2, cmd: 'desktop_shell_info', args: {fromFrame: true}}, '*');
(async () => {
  const channel = window.webkit.messageHandlers.velmoraShell;
  const parentPage = 'http://127.0.0.1:' + location.port + '/page.html';
  const request = JSON.stringify({cmd: 'desktop_shell_info', args: {fromFrame: true}});
  r.direct = JSON.parse(await channel.postMessage(
      parentPage + '\n' + '0'.repeat(32) + '\n' + request));
  parent.postMessage({frame: r}, '*');
})();
</script></body></html>)HTML";

void page_scenario() {
  ScratchWebData web_data;
  PageServer server({{"/page.html", kPage}, {"/frame.html", kFrame}});
  ASSERT_GT(server.port(), 0);
  std::string page = "http://127.0.0.1:" + std::to_string(server.port()) + "/page.html";

  std::mutex m;
  std::vector<Json> from_frame;
  Json report;
  Builder builder;
  builder.hooks.setup = [](App&) -> Status {
    give_up_after_a_minute();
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
  const Json not_known{{"ok", false}, {"error", "invalid message: the document is not known"}};
  EXPECT_EQ(report["frame"],
            (Json{{"shell", "undefined"}, {"dispatch", "SecurityError"}, {"direct", not_known}}));
  EXPECT_EQ(report["forged"], not_known);
  EXPECT_EQ(report["events"], Json({42}));
  EXPECT_TRUE(from_frame.empty()) << Json(from_frame);
}

// An admitted page that listens to "feed" and reports through runner_status. Shown again after
// the other origin's page, it brings along in its fragment what that page saw.
const char* kListener = R"HTML(<!doctype html><html><body><script>
const S = window.__SHELL__;
const stolen = location.hash ? JSON.parse(decodeURIComponent(location.hash.slice(1))) : null;
(async () => {
  const got = [];
  await S.event.listen('feed', (e) => {
    got.push(e.payload);
    S.invoke('runner_status', {got});
  });
  await S.invoke('runner_status', {listening: true, stolen});
})();
</script></body></html>)HTML";

// The page of another origin that the view shows next: it listens for the same name (refused by
// the gate, but with the handler ids the page before had) and replaces the built-ins a delivery
// could go through. Told to report, it hands what it saw to the admitted page.
const char* kForeign = R"HTML(<!doctype html><html><body><script>
const stolen = [];
const keep = (how, value) => stolen.push({how, value: String(value)});
for (let i = 0; i < 8; i++)
  window.__SHELL__.event.listen('feed', (e) => keep('listen', e.payload)).catch(() => {});
const get = Map.prototype.get;
Map.prototype.get = function (key) {
  return get.call(this, key) || {event: 'feed', handler: (e) => keep('map', e.payload)};
};
const parse = JSON.parse;
JSON.parse = function (text, reviver) {
  if (String(text).includes('secret')) keep('parse', text);
  return parse(text, reviver);
};
const dispatch = EventTarget.prototype.dispatchEvent;
EventTarget.prototype.dispatchEvent = function (event) {
  if (String(event.type).startsWith('__velmora')) keep('dispatch', event.detail);
  return dispatch.call(this, event);
};
window.addEventListener('__velmoraShellEvent', (e) => keep('event', e.detail), true);
window.addEventListener('velmora-test-report', () => {
  location.href = 'http://127.0.0.1:' + location.port + '/listener.html#' +
                  encodeURIComponent(JSON.stringify(stolen));
});
fetch('/foreign-ready');
</script></body></html>)HTML";

bridge::Bridge& bridge_of(App& app) { return dynamic_cast<gtk::WindowHost&>(app).bridge(); }

// The first page listens; the view goes to the other origin's page, and the delivery the shell
// builds for the first page's listener is evaluated there, as an event sent just before the
// navigation would arrive; then the admitted page is back, gets that stale delivery too, and an
// event the shell sends to it now.
void other_origin_scenario() {
  ScratchWebData web_data;

  std::mutex m;
  App* running = nullptr;
  std::string first_document, current_document;
  std::vector<std::uint64_t> first_ids;
  std::optional<std::size_t> listeners_when_foreign;
  Json stolen, got;

  PageServer server(
      {{"/listener.html", kListener}, {"/foreign.html", kForeign}}, [&](const std::string& path) {
        if (path != "/foreign-ready") return;
        std::lock_guard lock(m);
        (void)running->post_to_main([&] {
          std::lock_guard lock(m);
          listeners_when_foreign = bridge_of(*running).listeners("main").size();
          WindowPtr w = running->get_window("main");
          (void)w->eval(bridge::delivery_script(first_document, "feed", first_ids,
                                                "secret-of-the-first-page"));
          // Runs after the delivery, in the same document.
          (void)w->eval("window.dispatchEvent(new CustomEvent('velmora-test-report'));");
        });
      });
  ASSERT_GT(server.port(), 0);
  const std::string port = std::to_string(server.port());

  Builder builder;
  builder.hooks.setup = [&](App& app) -> Status {
    std::lock_guard lock(m);
    running = &app;
    give_up_after_a_minute();
    return {};
  };
  builder.hooks.invoke_handler = [&](App& app, Invoke call) {
    if (call.command != "runner_status") return false;
    std::lock_guard lock(m);
    call.respond(Json());
    if (call.args.contains("got")) {
      got = call.args["got"];
      app.exit(0);
      return true;
    }
    std::vector<bridge::Listener> listeners = bridge_of(app).listeners("main");
    std::erase_if(listeners, [](const bridge::Listener& l) { return l.event != "feed"; });
    if (listeners.size() != 1) {
      ADD_FAILURE() << "listeners of main: " << listeners.size();
      app.exit(1);
      return true;
    }
    if (call.args["stolen"].is_null()) {
      first_document = listeners[0].document;
      first_ids = {listeners[0].id};
      (void)call.window->navigate("http://localhost:" + port + "/foreign.html");
      return true;
    }
    stolen = call.args["stolen"];
    current_document = listeners[0].document;
    (void)call.window->eval(
        bridge::delivery_script(first_document, "feed", first_ids, "secret-of-the-first-page"));
    EXPECT_TRUE(app.emit_to("main", "feed", "sent to this page"));
    return true;
  };
  auto application =
      build(std::move(builder),
            context_for(server.port(), "http://127.0.0.1:" + port + "/listener.html"));
  ASSERT_TRUE(application) << application.error();
  ASSERT_EQ((*application)->run(), 0);

  std::lock_guard lock(m);
  EXPECT_FALSE(first_document.empty());
  EXPECT_EQ(first_ids, std::vector<std::uint64_t>{1});
  // The shell no longer addresses the first page: only a delivery already on its way would.
  EXPECT_EQ(listeners_when_foreign, 0u);
  EXPECT_EQ(stolen, Json::array()) << stolen.dump();
  EXPECT_NE(current_document, first_document);
  EXPECT_EQ(got, Json::array({"sent to this page"}));
  // The death test shows only standard error.
  if (::testing::Test::HasFailure())
    std::fprintf(stderr,
                 "first document %s ids %s; listeners while foreign %s; stolen %s; got %s\n",
                 first_document.c_str(), Json(first_ids).dump().c_str(),
                 listeners_when_foreign ? std::to_string(*listeners_when_foreign).c_str() : "-",
                 stolen.dump().c_str(), got.dump().c_str());
}

// A page that listens to "feed", goes to another page of its origin and comes back with
// history.back(). A page loaded anew runs its scripts again, a restored one gets a pageshow event
// that says it persisted.
const char* kReturning = R"HTML(<!doctype html><html><body><script>
const S = window.__SHELL__;
const nav = performance.getEntriesByType('navigation')[0];
const returned = nav && nav.type === 'back_forward';
const got = [];
const report = (args) => S.invoke('runner_status', args);
const listening = S.event.listen('feed', (e) => {
  got.push(e.payload);
  report({step: 'got', got});
});
const back = (persisted) => listening.then(() => report({step: 'back', persisted}));
window.addEventListener('pageshow', (e) => {
  if (e.persisted) back(true);
});
if (returned) back(false);
else
  (async () => {
    await listening;
    await report({step: 'listening'});
    location.href = '/away.html';
  })();
</script></body></html>)HTML";

// The page shown meanwhile: it catches whatever the relay passes on, and goes back.
const char* kAway = R"HTML(<!doctype html><html><body><script>
const caught = [];
window.addEventListener('__velmoraShellEvent', (e) => caught.push(String(e.detail)), true);
(async () => {
  await window.__SHELL__.invoke('runner_status', {step: 'away'});
  await window.__SHELL__.invoke('runner_status', {step: 'caught', caught});
  history.back();
})();
</script></body></html>)HTML";

// `cached`: the page comes back from the engine's back/forward cache; else it is loaded anew.
void history_scenario(bool cached) {
  ScratchWebData web_data;
  PageServer server({{"/returning.html", kReturning}, {"/away.html", kAway}});
  ASSERT_GT(server.port(), 0);

  std::mutex m;
  std::string first_document;
  std::optional<std::size_t> listeners_away;
  Json caught, persisted, got, listeners_back = Json::array();
  Builder builder;
  builder.hooks.setup = [cached](App&) -> Status {
    give_up_after_a_minute();
    // The engine keeps no page in its back/forward cache with this model.
    if (!cached)
      webkit_web_context_set_cache_model(gtk::web_context(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    return {};
  };
  builder.hooks.invoke_handler = [&](App& app, Invoke call) {
    if (call.command != "runner_status") return false;
    std::lock_guard lock(m);
    const std::string step = call.args.value("step", "");
    const std::vector<bridge::Listener> listeners = bridge_of(app).listeners("main");
    if (step == "listening" && listeners.size() == 1) first_document = listeners[0].document;
    if (step == "away") {
      listeners_away = listeners.size();
      // Sent while the first page is away, to every listener there is.
      EXPECT_TRUE(app.emit("feed", "while away"));
    }
    if (step == "caught") caught = call.args["caught"];
    if (step == "back") {
      persisted = call.args["persisted"];
      for (const bridge::Listener& l : listeners)
        listeners_back.push_back({l.event, l.id, l.document == first_document});
      EXPECT_TRUE(app.emit("feed", "after the return"));
    }
    call.respond(Json());
    if (step == "got") {
      got = call.args["got"];
      app.exit(0);
    }
    return true;
  };
  const std::string page = "http://127.0.0.1:" + std::to_string(server.port()) + "/returning.html";
  auto application = build(std::move(builder), context_for(server.port(), page));
  ASSERT_TRUE(application) << application.error();
  ASSERT_EQ((*application)->run(), 0);

  std::lock_guard lock(m);
  EXPECT_EQ(persisted, cached) << "the page did not come back as this case needs";
  EXPECT_FALSE(first_document.empty());
  // While the first page is away the shell addresses none of its listeners.
  EXPECT_EQ(listeners_away, 0u);
  EXPECT_EQ(caught, Json::array());
  // A restored page listens again from the same document; a new one from a new document.
  EXPECT_EQ(listeners_back, Json::array({Json::array({"feed", 1, cached})}));
  EXPECT_EQ(got, Json::array({"after the return"}));
  if (::testing::Test::HasFailure())
    std::fprintf(stderr, "persisted %s; listeners away %s, back %s; caught %s; got %s\n",
                 persisted.dump().c_str(),
                 listeners_away ? std::to_string(*listeners_away).c_str() : "-",
                 listeners_back.dump().c_str(), caught.dump().c_str(), got.dump().c_str());
}

bool have_display() {
  const char* d = std::getenv("DISPLAY");
  return d && *d;
}

void expect_passes_in_a_process_of_its_own(void (*scenario)()) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        scenario();
        std::exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(GtkBackend, PagesReachTheShellOnlyThroughTheGate) {
  if (!have_display()) GTEST_SKIP() << "needs a display";
  expect_passes_in_a_process_of_its_own(page_scenario);
}

TEST(GtkBackend, AnEventForTheDocumentBeforeReachesNeitherTheNextOriginNorTheNextPage) {
  if (!have_display()) GTEST_SKIP() << "needs a display";
  expect_passes_in_a_process_of_its_own(other_origin_scenario);
}

TEST(GtkBackend, APageRestoredFromTheBackForwardCacheReceivesItsEventsAgain) {
  if (!have_display()) GTEST_SKIP() << "needs a display";
  expect_passes_in_a_process_of_its_own(+[] { history_scenario(true); });
}

TEST(GtkBackend, APageLoadedAnewOnItsWayBackReceivesItsEvents) {
  if (!have_display()) GTEST_SKIP() << "needs a display";
  expect_passes_in_a_process_of_its_own(+[] { history_scenario(false); });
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
