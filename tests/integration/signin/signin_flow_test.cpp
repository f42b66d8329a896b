// The browser sign-in end to end inside one process: the real callback server, the fake
// browser (tests/support/fake_browser/fake-browser) as the window shell's default handler, a
// local token endpoint, the real credential store and local state file, and a supervisor with
// the fake runner.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <regex>
#include <set>
#include <sstream>

#include "fake_browser/fake_browser.hpp"
#include "fake_runner/control.hpp"
#include "keychain/keychain.hpp"
#include "local_state/local_state.hpp"
#include "loopback.hpp"
#include "signin/signin.hpp"
#include "support/capture/captured_stderr.hpp"
#include "support/proc/proc.hpp"
#include "unit/signin/harness.hpp"
#include "util/url.hpp"

namespace {

using namespace std::chrono_literals;
using signin_test::World;
using Parts = World::SlotParts;
using Json = util::Json;

// Slot states that world->slot() is compared against: kPending after a start, kCancelledEarly
// after a cancel before any wait, kWaiting while a wait runs, and kEmpty when nothing is pending.
const Parts kEmpty{false, false, false, false};
const Parts kPending{true, true, true, false};
const Parts kCancelledEarly{true, true, false, false};
const Parts kWaiting{false, false, true, true};

// One address the default handler was asked to open, with its query parsed. port and handoff stay
// 0 and empty when the line does not parse as a URL.
struct Opened {
  std::string url;
  std::uint16_t port = 0;
  std::string handoff;
  std::map<std::string, std::string> query;
};

// Each test gets a fresh World around the shared token endpoint `platform`, along with a fake
// runner and a supervisor. TearDown shuts the supervisor down.
class SigninFlow : public ::testing::Test {
 protected:
  void SetUp() override { fresh(); }
  void TearDown() override { supervisor->shutdown(); }

  // A new world: the old one goes first, so its settings do not outlive it into the new one.
  void fresh() {
    // The old parts are shut down and dropped in reverse order of creation before new ones are
    // built.
    if (supervisor) supervisor->shutdown();
    supervisor.reset();
    runner.reset();
    world.reset();
    // The world is given the URL of `platform`, which outlives every fresh() call, so each rebuilt
    // world talks to the same endpoint, and its reply stays as last set.
    world = std::make_unique<World>(platform.url());
    runner = std::make_unique<fake_runner::Control>(world->dir.path() / "runner");
    sidecar::SupervisorOptions quiet;
    quiet.log = [](const std::string&) {};
    supervisor = sidecar::Supervisor::make(
        world->app,
        sidecar::SidecarConfig{fake_runner::binary(), world->shell->config.connect_url,
                               world->shell->config.workspace_root, world->shell->config.snivo_home,
                               world->dir.path() / "runner-state"},
        nullptr, quiet);
    world->shell->supervisor = supervisor;
    // The fake browser handles every opened address unless a test swaps the handler, and it writes
    // its answers to result_file().
    world->app.url_handler = fake_browser::open;
    auto& env = world->env;
    env.set("FAKE_BROWSER_RESULT", result_file().string());
    // Spaces around the device name on purpose; the first test checks that it arrives trimmed as
    // "Test Box 1".
    env.set("QUORB_DEVICE_NAME", "  Test Box 1 ");
    // The fake browser's other settings are cleared, so settings from one loop case do not carry
    // into the next.
    for (auto name : {"FAKE_BROWSER_LINGER", "FAKE_BROWSER_ACTION", "FAKE_BROWSER_ORIGIN",
                      "FAKE_BROWSER_STATE", "FAKE_BROWSER_PAIRING_CODE", "FAKE_BROWSER_USER",
                      "FAKE_BROWSER_ACCOUNT_MODE", "FAKE_BROWSER_ORG_SLUG", "FAKE_BROWSER_ORG_ID"})
      env.unset(name);
  }

  std::filesystem::path result_file() const { return world->dir.path() / "browser.json"; }

  // What the default handler was asked to open, in order.
  std::vector<Opened> opened() {
    std::vector<Opened> all;
    std::vector<std::string> lines;
    {
      std::lock_guard lock(world->app.mutex);
      lines = world->app.opened;
    }
    for (const std::string& line : lines) {
      Opened o{line, 0, "", {}};
      if (auto url = util::Url::parse(line)) {
        for (auto& [k, v] : url->query_pairs()) o.query[k] = v;
        o.port = static_cast<std::uint16_t>(std::stoi(o.query["port"]));
        o.handoff = o.query["handoff"];
      }
      all.push_back(std::move(o));
    }
    return all;
  }

  // The answers the fake browser got from the loopback server.
  Json browser_result() {
    // Waits up to 90 s for the fake browser to write its result file, then parses it.
    EXPECT_TRUE(loopback::wait_until([&] { return std::filesystem::exists(result_file()); }, 90s));
    return Json::parse(signin_test::read_file(result_file()));
  }

  // start, wait and cancel run the sign-in coroutines to completion on the calling thread through
  // block_on.
  std::expected<void, std::string> start() {
    return runtime::block_on(signin::desktop_login_start(world->app));
  }
  std::expected<std::string, std::string> wait(runtime::Duration limit = signin::kLoginWaitLimit) {
    return runtime::block_on(signin::finish_desktop_login(world->app, limit));
  }
  void cancel() { runtime::block_on(signin::desktop_cancel_login(world->app)); }
  std::future<std::expected<std::string, std::string>> wait_in_background(
      runtime::Duration limit = signin::kLoginWaitLimit) {
    // The wait runs on its own thread. This returns only after the slot shows the wait has begun,
    // so a cancel or start that follows races a running wait rather than one not yet started.
    auto f = std::async(std::launch::async, [this, limit] { return wait(limit); });
    EXPECT_TRUE(loopback::wait_until([&] { return world->slot() == kWaiting; }))
        << "the wait began";
    return f;
  }

  // Posts a hand-off the way the platform's page does.
  std::string post_handoff(const Opened& o, std::string state, std::string origin,
                           std::string code = "code-1") {
    // Builds the same JSON body the platform's page posts, with `state` and `origin` chosen by the
    // test so wrong values can be tried.
    auto body =
        R"({"state":")" + state + R"(","pairingCode":")" + code + R"(","user":"ann@example.com"})";
    return loopback::exchange(o.port, "POST /desktop/session HTTP/1.1\r\nOrigin: " + origin +
                                          "\r\nContent-Type: application/json\r\nContent-Length: " +
                                          std::to_string(body.size()) + "\r\n\r\n" + body);
  }

  // The runner the supervisor starts next, and the token it was given.
  std::optional<std::string> runner_token_after_a_step() {
    // Runs one supervisor step. Only if the supervisor then reports Running is the fake runner
    // polled for recorded token lines, and the newest one is returned.
    supervisor->tick();
    if (!std::holds_alternative<sidecar::Running>(supervisor->status())) return std::nullopt;
    std::vector<nlohmann::json> tokens;
    loopback::wait_until([&] { return !(tokens = runner->records("token")).empty(); });
    if (tokens.empty()) return std::nullopt;
    return tokens.back()["line"].get<std::string>();
  }

  loopback::TokenEndpoint platform;
  std::unique_ptr<World> world;
  std::unique_ptr<fake_runner::Control> runner;
  std::shared_ptr<sidecar::Supervisor> supervisor;
};

// The whole happy path. The fake browser posts a code padded with whitespace plus account details,
// and the test checks the opened page, the browser's answers, the token request, what was stored,
// the window, the server's stop, the runner's token, and that stderr kept no secrets.
TEST_F(SigninFlow, SignsInPairsTheDeviceAndStartsTheRunner) {
  auto& env = world->env;
  env.set("FAKE_BROWSER_PAIRING_CODE", "  code-77 \n");
  env.set("FAKE_BROWSER_USER", "ann@example.com");
  env.set("FAKE_BROWSER_ACCOUNT_MODE", "byo");
  env.set("FAKE_BROWSER_ORG_SLUG", "acme");
  env.set("FAKE_BROWSER_ORG_ID", "org-7");

  // Stderr is captured from before start until after wait, so the diagnostics cover the whole
  // sign-in.
  testing::internal::CaptureStderr();
  ASSERT_TRUE(start());
  auto waited = wait();
  auto diagnostics = capture::captured_stderr();
  ASSERT_TRUE(waited) << waited.error();
  EXPECT_EQ(*waited, "ann@example.com");

  // The authorisation page, opened once with the listener's port and a fresh state.
  auto pages = opened();
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_TRUE(pages[0].url.starts_with(platform.url() + "/desktop/authorize?port="))
      << pages[0].url;
  // The handoff must be exactly 32 lowercase hex characters.
  EXPECT_TRUE(std::regex_match(pages[0].handoff, std::regex("[0-9a-f]{32}"))) << pages[0].handoff;
  EXPECT_NE(pages[0].url.find("&fingerprint=fp-0123&name=Test+Box+1"), std::string::npos)
      << pages[0].url;

  // The browser's preflight and hand-off were answered.
  auto browser = browser_result();
  // 204 for the browser's preflight and 200 for the posted hand-off.
  EXPECT_EQ(browser.value("preflight", 0), 204) << browser.dump();
  EXPECT_EQ(browser.value("status", 0), 200) << browser.dump();
  EXPECT_EQ(browser.value("body", ""), R"({"ok":true})");

  // One token request, with the trimmed code and the keys in their order.
  auto requests = platform.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/agents-api/devices/token");
  EXPECT_EQ(requests[0].headers["content-type"], "application/json");
  // The order of keys in the sent JSON is checked as well as their values.
  auto body = Json::parse(requests[0].body);
  std::vector<std::string> keys;
  for (auto& [k, v] : body.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"code", "name", "os", "arch", "appVersion",
                                            "runnerVersion", "fingerprint"}));
  // "  code-77 \n", as the browser sent it, must arrive trimmed.
  EXPECT_EQ(body["code"], "code-77");
  EXPECT_EQ(body["name"], "Test Box 1");
  EXPECT_EQ(body["fingerprint"], "fp-0123");
  EXPECT_EQ(body["appVersion"], "0.1.0");
  EXPECT_EQ(body["runnerVersion"], "1.0.0");

  // Stored, recorded, shown, connected; the server is gone and the slot empty.
  EXPECT_EQ(keychain::load(), (keychain::Credentials{"device-token-1", "ann@example.com", "byo",
                                                     "acme", "device-1"}));
  auto state = local_state::load(world->app);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->device_id, "device-1");
  EXPECT_EQ(state->org_id, "org-7");
  EXPECT_TRUE(world->main_window->visible);
  EXPECT_FALSE(world->main_window->minimized);
  EXPECT_TRUE(world->main_window->focused);
  EXPECT_EQ(world->slot(), kEmpty);
  // The sign-in's loopback server must stop listening; wait_until retries until a connect is
  // refused.
  EXPECT_TRUE(loopback::wait_until([&] { return loopback::refused(pages[0].port); }));
  // After one step, the supervisor has started the runner with the token just stored.
  EXPECT_EQ(runner_token_after_a_step(), "device-token-1");

  // Secrets stay out of the diagnostics.
  EXPECT_EQ(diagnostics.find("code-77"), std::string::npos) << diagnostics;
  EXPECT_EQ(diagnostics.find("device-token-1"), std::string::npos) << diagnostics;
}

// Each case rebuilds the world and sets the endpoint's reply and the browser's account mode and
// organisation. It then checks the wait's result, the stored credentials, and whether the local
// state file was written.
TEST_F(SigninFlow, WhatIsStoredFollowsThePlatformsAnswerAndTheHandOff) {
  struct Case {
    const char* what;
    loopback::TokenEndpoint::Reply reply;
    std::optional<std::string> account_mode, org_id;
    std::expected<std::string, std::string> result;
    keychain::Credentials stored;
    bool recorded;  // the local state file got the device
  };
  using Reply = loopback::TokenEndpoint::Reply;
  const std::string user = "tester@example.com";
  // As the expected values show: a missing device id or a missing organisation id leaves the state
  // file unwritten; a mode in another case is not stored; a redirect is followed; a 401 carrying
  // an error field and a 500 page are both reported as pairing_rejected; and a 200 that is not
  // JSON is reported as such.
  for (const auto& c : std::vector<Case>{
           {"no device id",
            Reply{.body = R"({"token":"t-2"})"},
            "platform",
            "org-1",
            user,
            {"t-2", user, "platform", std::nullopt, std::nullopt},
            false},
           {"no organisation id",
            Reply{},
            std::nullopt,
            std::nullopt,
            user,
            {"device-token-1", user, std::nullopt, std::nullopt, "device-1"},
            false},
           {"mode in other case",
            Reply{},
            "Platform",
            "org-1",
            user,
            {"device-token-1", user, std::nullopt, std::nullopt, "device-1"},
            true},
           {"redirected",
            Reply{.redirect_to = "/moved/devices/token"},
            "byo",
            "org-1",
            user,
            {"device-token-1", user, "byo", std::nullopt, "device-1"},
            true},
           {"rejected with a reason",
            Reply{.status = 401, .body = R"({"error":"invalid_code"})"},
            "byo",
            "org-1",
            std::unexpected("pairing_rejected: invalid_code"),
            {},
            false},
           {"server error page",
            Reply{.status = 500, .body = "<html>down</html>", .content_type = "text/html"},
            "byo",
            "org-1",
            std::unexpected("pairing_rejected: HTTP 500 Internal Server Error"),
            {},
            false},
           {"answer not JSON",
            Reply{.body = "<html>ok</html>", .content_type = "text/html"},
            "byo",
            "org-1",
            std::unexpected("pairing response was not JSON"),
            {},
            false},
       }) {
    SCOPED_TRACE(c.what);
    // fresh() comes first, so the previous case's world and its settings do not carry into this
    // one.
    fresh();
    platform.set_reply(c.reply);
    if (c.account_mode) world->env.set("FAKE_BROWSER_ACCOUNT_MODE", *c.account_mode);
    if (c.org_id) world->env.set("FAKE_BROWSER_ORG_ID", *c.org_id);
    ASSERT_TRUE(start());
    EXPECT_EQ(wait(), c.result);
    EXPECT_EQ(keychain::load(), c.stored);
    EXPECT_EQ(std::filesystem::exists(world->state_file()), c.recorded);
    auto browser = browser_result();
    // On success the browser got 200 and the runner starts with the stored token. On failure the
    // browser got 502 with the same error text as JSON, no runner starts, and the main window
    // stays hidden.
    if (c.result) {
      EXPECT_EQ(browser.value("status", 0), 200);
      EXPECT_EQ(runner_token_after_a_step(), c.stored.token);
    } else {
      EXPECT_EQ(browser.value("status", 0), 502);
      EXPECT_EQ(browser.value("body", ""), util::json_compact(Json{{"error", c.result.error()}}));
      EXPECT_EQ(runner_token_after_a_step(), std::nullopt) << "the runner is not started";
      EXPECT_FALSE(world->main_window->visible);
    }
  }
}

// A code of whitespace only counts as no code: the wait fails before any token request is made,
// and nothing is stored.
TEST_F(SigninFlow, ABlankPairingCodeIsRefusedWithoutAskingThePlatform) {
  world->env.set("FAKE_BROWSER_PAIRING_CODE", " \t ");
  ASSERT_TRUE(start());
  auto waited = wait();
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error(), "pairing_code_missing");
  auto browser = browser_result();
  EXPECT_EQ(browser.value("status", 0), 502);
  EXPECT_EQ(browser.value("body", ""), R"({"error":"pairing_code_missing"})");
  EXPECT_TRUE(platform.requests().empty());
  EXPECT_EQ(keychain::load(), keychain::Credentials{});
  EXPECT_EQ(world->slot(), kEmpty);
}

// Calls redeem_pairing alone, without a browser, against targets that fail in different ways.
// Every error must start with the same prefix, and the timeouts must say so.
TEST_F(SigninFlow, TokenExchangeFailuresNameTheRequest) {
  using Reply = loopback::TokenEndpoint::Reply;
  struct Case {
    const char* what;
    std::string agents_api_url;
    runtime::Duration timeout;
    Reply reply = {};
    bool timed_out = false;  // the client's text says so
  };
  const std::string token = R"({"token":"t-3","deviceId":"d-3"})";
  const std::string padding(64, ' ');
  // In the cut-off case, body_sent equal to token.size() sends exactly the JSON object and then
  // stalls. Only a client that waits for the declared length runs into the 300 ms timeout.
  for (const auto& c : std::vector<Case>{
           {"no answer in time", platform.url() + "/agents-api", 300ms, Reply{.delay = 10s}, true},
           // A whole JSON object has come, so the part would parse if it were taken for all.
           {"a token cut off by the time-out", platform.url() + "/agents-api", 300ms,
            Reply{.body = token + padding, .body_sent = token.size(), .stall = 10s}, true},
           {"nothing listening", "http://127.0.0.1:1/agents-api", 5s},
           {"not an address", "http://exa mple/agents-api", 5s},
           {"not http", "file:///etc/agents-api", 5s},
       }) {
    platform.set_reply(c.reply);
    // agents_api_url decides where redeem_pairing sends the token request.
    world->shell->config.agents_api_url = c.agents_api_url;
    auto redeemed = runtime::block_on(signin::redeem_pairing(world->app, "code-1", c.timeout));
    ASSERT_FALSE(redeemed) << c.what;
    EXPECT_TRUE(redeemed.error().starts_with("pairing request failed: "))
        << c.what << ": " << redeemed.error();
    if (c.timed_out) {
      EXPECT_NE(redeemed.error().find("timed out"), std::string::npos)
          << c.what << ": " << redeemed.error();
    }
  }
}

// What a child started now would hold, started as the web engine starts its processes:
// keeping every descriptor that is not close-on-exec. Its descriptors' targets.
std::set<std::string> what_a_child_inherits() {
  // Spawns a shell whose stdout is a close-on-exec pipe, and has it list the targets of its own
  // descriptor links. dup2 onto fd 1 gives the child a copy without that flag, so the shell can
  // still write to it.
  int out[2];
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  const char* argv[] = {"sh", "-c", "for f in /proc/$$/fd/*; do readlink \"$f\"; done", nullptr};
  pid_t pid = 0;
  EXPECT_EQ(::posix_spawnp(&pid, "sh", &actions, nullptr, const_cast<char**>(argv), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string listing;
  char buf[4096];
  // Reads until every holder of the write end has closed it. The parent's copy is closed first, or
  // the read would never see end of file.
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) listing.append(buf, std::size_t(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  std::set<std::string> targets;
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) targets.insert(line);
  return targets;
}

// The TCP connections to `port` on this machine, as "socket:[inode]".
std::set<std::string> connections_to(std::uint16_t port) {
  std::set<std::string> out;
  // Each entry's text takes the same form readlink shows for a socket descriptor, so it can be
  // compared with what the child lists.
  for (const auto& socket : proc::tcp_sockets())
    if (socket.remote_port == port) out.insert("socket:[" + socket.inode + "]");
  return out;
}

// The endpoint delays its answer by 3 s, which keeps the client's connection open long enough to
// look for it in a child's descriptors. No connection to the endpoint may be among what a freshly
// spawned child holds, and the exchange must still succeed.
TEST_F(SigninFlow, AChildStartedDuringTheTokenExchangeDoesNotHoldItsConnection) {
  platform.set_reply({.delay = 3s});
  auto redeeming = std::async(std::launch::async, [&] {
    return runtime::block_on(signin::redeem_pairing(world->app, "code-1", 10s));
  });
  // A recorded request means the connection is up and the request has been read.
  ASSERT_TRUE(loopback::wait_until([&] { return !platform.requests().empty(); }));
  const auto connections = connections_to(platform.port());
  ASSERT_FALSE(connections.empty());
  for (const auto& held : what_a_child_inherits()) EXPECT_FALSE(connections.contains(held)) << held;
  EXPECT_TRUE(redeeming.get());
}

// Every misbehaving proxy mode must end in a "pairing request failed" error, with the proxy having
// seen exactly one CONNECT, for the platform's host on port 443.
TEST_F(SigninFlow, BehindAProxyOnlyThePlatformsOwnAnswerCounts) {
  using Mode = loopback::Proxy::Mode;
  // Cleared so that they cannot change which proxy is used.
  for (auto name : {"no_proxy", "NO_PROXY", "all_proxy", "ALL_PROXY"}) world->env.unset(name);
  // Resolved by the proxy, never here.
  world->shell->config.agents_api_url = "https://platform.test/agents-api";
  for (auto mode : {Mode::Close, Mode::Garbage, Mode::AuthenticationRequired, Mode::Silent,
                    Mode::TunnelThenClose, Mode::TunnelThenGarbage, Mode::TunnelThenSilent}) {
    SCOPED_TRACE(static_cast<int>(mode));
    // A new proxy for each mode, destroyed at the end of the round; that wakes any of its handlers
    // still holding a connection.
    loopback::Proxy proxy(mode);
    world->env.set("https_proxy", proxy.url());
    world->env.set("HTTPS_PROXY", proxy.url());
    // The 2 s limit bounds the modes that never answer.
    auto redeemed = runtime::block_on(signin::redeem_pairing(world->app, "code-1", 2s));
    ASSERT_FALSE(redeemed);
    EXPECT_TRUE(redeemed.error().starts_with("pairing request failed: ")) << redeemed.error();
    EXPECT_EQ(proxy.requests(), std::vector<std::string>{"CONNECT platform.test:443 HTTP/1.1"});
  }
}

// The control for the case above: what the platform itself answers counts, also when only
// part of it arrives, whether it comes straight or through a proxy.
TEST_F(SigninFlow, ThePlatformsOwnAnswerCountsStraightOrThroughAProxy) {
  using Reply = loopback::TokenEndpoint::Reply;
  using Result = std::expected<signin::TokenResponse, std::string>;
  struct Case {
    const char* what;
    Reply reply;
    Result result;
  };
  // Whole JSON objects followed by padding, so that a cut-off body would still parse if the
  // part that came were taken for the answer.
  const std::string token = R"({"token":"t-3","deviceId":"d-3"})";
  const std::string error = R"({"error":"platform_down"})";
  const std::string padding(64, ' ');
  // Each case is tried both straight and through a Relay proxy. A cut-off success must not parse
  // as JSON, while a cut-off error is still reported by its status line.
  const std::vector<Case> cases{
      {"a token", Reply{.body = token}, signin::TokenResponse{"t-3", "d-3"}},
      {"a rejection with a reason", Reply{.status = 401, .body = error},
       std::unexpected("pairing_rejected: platform_down")},
      {"a success whose body is cut off", Reply{.body = token + padding, .body_sent = token.size()},
       std::unexpected("pairing response was not JSON")},
      {"an error whose body is cut off",
       Reply{.status = 500, .body = error + padding, .body_sent = error.size()},
       std::unexpected("pairing_rejected: HTTP 500 Internal Server Error")},
  };
  for (auto name : {"no_proxy", "NO_PROXY", "all_proxy", "ALL_PROXY", "http_proxy", "HTTP_PROXY"})
    world->env.unset(name);
  // Straight rounds run first, while http_proxy is still unset. Once set, it stays set, and every
  // later round is proxied.
  for (bool proxied : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (proxied ? ", through a proxy" : ", straight"));
      platform.set_reply(c.reply);
      // The count taken before each case lets the check below see exactly one new request per
      // case.
      const auto before = platform.requests().size();
      // The optional proxy lives only for its case and is destroyed at the end of the loop body.
      std::optional<loopback::Proxy> proxy;
      if (proxied) {
        proxy.emplace(loopback::Proxy::Mode::Relay, platform.port());
        world->env.set("http_proxy", proxy->url());
        // Resolved by the proxy, never here.
        world->shell->config.agents_api_url = "http://platform.test/agents-api";
      } else {
        world->shell->config.agents_api_url = platform.url() + "/agents-api";
      }
      EXPECT_EQ(runtime::block_on(signin::redeem_pairing(world->app, "code-1", 10s)), c.result);
      auto requests = platform.requests();
      ASSERT_EQ(requests.size(), before + 1);
      EXPECT_EQ(requests.back().path, "/agents-api/devices/token");
      if (proxy) {
        // The proxy saw the absolute-form request line, while the endpoint saw only the path that
        // relay left.
        EXPECT_EQ(proxy->requests(),
                  std::vector<std::string>{
                      "POST http://platform.test/agents-api/devices/token HTTP/1.1"});
      }
    }
  }
}

// A body of exactly 1048576 bytes is accepted, but one byte more is refused with the size error. A
// 500 answer one byte over the size is refused the same way, so the limit holds for error answers
// too.
TEST_F(SigninFlow, AnAnswerLargerThanAMebibyteIsRefused) {
  const std::string head = R"({"token":"t","deviceId":"d","padding":")", tail = R"("})";
  // The padding fills the gap so that head, x's and tail total exactly 1 << 20 bytes, which the
  // assert checks.
  const std::string mebibyte =
      head + std::string((1 << 20) - head.size() - tail.size(), 'x') + tail;
  ASSERT_EQ(mebibyte.size(), 1u << 20);
  auto redeem = [&] { return runtime::block_on(signin::redeem_pairing(world->app, "code-1")); };
  platform.set_reply({.body = mebibyte});
  EXPECT_EQ(redeem(), (signin::TokenResponse{"t", "d"}));
  const auto too_large = std::unexpected(
      std::string("pairing request failed: the answer is larger than 1048576 bytes"));
  platform.set_reply({.body = mebibyte + " "});
  EXPECT_EQ(redeem(), too_large);
  platform.set_reply({.status = 500, .body = std::string((1 << 20) + 1, 'x')});
  EXPECT_EQ(redeem(), too_large);
}

TEST_F(SigninFlow, StallingLocalClientsDoNotHoldUpTheBrowsersHandOff) {
  // Any local process can connect to the loopback port. Here 200 connections send nothing and
  // 100 send a header byte every 8 s, all before the browser, against the server's real
  // limits: more than it keeps open, each of them sending in time for any per-read limit.
  // Served one after another, or waited out, they would keep the browser's preflight waiting
  // for more than the 60 s that the hand-off has.
  world->app.url_handler = nullptr;  // the browser is started below, after them
  ASSERT_TRUE(start());
  // With the handler null, start only records the page address. The crowd and three more
  // connections then connect before the browser is run by hand.
  const auto page = opened().at(0);
  loopback::Crowd crowd(page.port, 200, 100, 8s);
  // A pause so the crowd's connections are made before the three below.
  std::this_thread::sleep_for(300ms);
  // The newest ones, opened last, are still open when the browser comes.
  std::vector<std::unique_ptr<loopback::Connection>> idle;
  for (int i = 0; i < 3; ++i) idle.push_back(std::make_unique<loopback::Connection>(page.port));
  // The fake browser is called directly with the recorded page address.
  ASSERT_TRUE(fake_browser::open(page.url));

  EXPECT_EQ(wait(), "tester@example.com");
  auto browser = browser_result();
  EXPECT_EQ(browser.value("preflight", 0), 204) << browser.dump();
  EXPECT_EQ(browser.value("status", 0), 200) << browser.dump();
  // Each that was not closed to make room gets the answer it always got once its request's
  // time is up.
  for (const auto& client : idle)
    EXPECT_EQ(loopback::body_of(client->read_all(30s)), R"({"error":"bad_request"})");
}

// Walks the slot through its states: a second start while pending, cancels before any wait, a wait
// that ends at once on a cancelled slot, and a cancel during a running wait. No token request is
// made at any point.
TEST_F(SigninFlow, OneSignInAtATime) {
  // "none" keeps the browser from posting a hand-off, so only the test moves the slot.
  world->env.set("FAKE_BROWSER_ACTION", "none");
  // Start twice: the second is refused and opens nothing.
  ASSERT_TRUE(start());
  EXPECT_EQ(start(), std::unexpected("login_already_pending"));
  EXPECT_EQ(world->slot(), kPending);
  EXPECT_EQ(opened().size(), 1u);

  // Cancelled before any wait: still refused until a wait takes the slot, which ends at once.
  cancel();
  EXPECT_EQ(world->slot(), kCancelledEarly);
  // A second cancel changes nothing.
  cancel();
  EXPECT_EQ(world->slot(), kCancelledEarly);
  EXPECT_EQ(start(), std::unexpected("login_already_pending"));
  EXPECT_EQ(wait(), std::unexpected("login_cancelled"));
  EXPECT_EQ(world->slot(), kEmpty);
  EXPECT_TRUE(loopback::wait_until([&] { return loopback::refused(opened()[0].port); }))
      << "the cancelled sign-in's server stops";

  // While a wait runs: a second wait and a second start are refused, and the wait goes on.
  ASSERT_TRUE(start());
  auto first = wait_in_background();
  EXPECT_EQ(wait(), std::unexpected("no_pending_login"));
  EXPECT_EQ(start(), std::unexpected("login_already_pending"));
  EXPECT_EQ(world->slot(), kWaiting);
  // Two pages so far: one from each successful start.
  EXPECT_EQ(opened().size(), 2u) << "the refused start opened no page";
  cancel();
  EXPECT_EQ(first.get(), std::unexpected("login_cancelled"));
  EXPECT_EQ(world->slot(), kEmpty);
  EXPECT_TRUE(loopback::wait_until([&] { return loopback::refused(opened()[1].port); }));
  EXPECT_TRUE(platform.requests().empty());
}

// Thirty rounds of a wait, a racing start and a cancel. Whichever way each race goes, the round
// must end with a sign-in pending that the cancelled wait's clean-up left alone.
TEST_F(SigninFlow, ACancelledWaitNeverTakesTheNextSignInWithIt) {
  world->app.url_handler = nullptr;  // the addresses are only recorded: the test posts itself
  ASSERT_TRUE(start());
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE(round);
    auto waiting = wait_in_background();
    // Another start races the cancel: refused while the wait runs or is still ending, never
    // let in to be wiped by the ending wait's clean-up.
    auto racing = std::async(std::launch::async, [this] { return start(); });
    cancel();
    // A refused start must give the pending error, and once the cancel has returned, a new start
    // must succeed.
    if (auto raced = racing.get(); !raced) {
      EXPECT_EQ(raced.error(), "login_already_pending");
      ASSERT_TRUE(start()) << "the cancel answered once the wait was over";
    }
    EXPECT_EQ(waiting.get(), std::unexpected("login_cancelled"));
    ASSERT_EQ(world->slot(), kPending) << "the new sign-in survived the old wait";
  }
  // The last sign-in is whole: its server takes the hand-off and the wait completes it.
  auto page = opened().back();
  // The last page's own handoff, posted with the platform's origin, completes the final wait.
  auto waiting = wait_in_background();
  EXPECT_EQ(loopback::status_of(post_handoff(page, page.handoff, platform.url())), 200);
  EXPECT_EQ(waiting.get(), "ann@example.com");
}

// A hand-off from another origin, or with a state that differs in its first character, gets 403
// and leaves the wait running, with nothing requested or stored. The right pair then completes the
// wait.
TEST_F(SigninFlow, OnlyTheRightOriginAndStateReachTheWait) {
  world->env.set("FAKE_BROWSER_ACTION", "none");
  ASSERT_TRUE(start());
  auto page = opened().at(0);
  auto waiting = wait_in_background();
  EXPECT_EQ(loopback::status_of(post_handoff(page, page.handoff, "https://evil.example")), 403);
  auto other_state = page.handoff;
  // Always changes the first character, whatever it was, so the state differs in exactly one
  // place.
  other_state[0] = other_state[0] == 'a' ? 'b' : 'a';
  EXPECT_EQ(loopback::status_of(post_handoff(page, other_state, platform.url())), 403);
  EXPECT_EQ(world->slot(), kWaiting) << "the wait goes on";
  EXPECT_TRUE(platform.requests().empty());
  EXPECT_EQ(keychain::load(), keychain::Credentials{});

  auto answer = post_handoff(page, page.handoff, platform.url());
  EXPECT_EQ(loopback::status_of(answer), 200) << answer;
  EXPECT_EQ(waiting.get(), "ann@example.com");
}

// The hand-off is posted before any wait runs. The test polls until the sign-in slot holds a
// received callback, then starts the wait, which must pick it up.
TEST_F(SigninFlow, AHandOffBeforeTheWaitIsKeptForIt) {
  world->env.set("FAKE_BROWSER_ACTION", "none");
  ASSERT_TRUE(start());
  auto page = opened().at(0);
  auto answer = std::async(std::launch::async,
                           [&] { return post_handoff(page, page.handoff, platform.url()); });
  ASSERT_TRUE(loopback::wait_until([&] {
    // Reads the slot under its lock inside a coroutine that is run to completion on every poll.
    return runtime::block_on([](std::shared_ptr<shell::Shell> s) -> runtime::Task<bool> {
      auto slot = co_await s->login->lock();
      co_return slot->callback_rx && slot->callback_rx->ready();
    }(world->shell));
  }));
  EXPECT_EQ(wait(), "ann@example.com");
  EXPECT_EQ(loopback::status_of(answer.get()), 200);
}

// A 300 ms limit ends the wait with login_timeout, empties the slot, stops the server, and leaves
// the way open for a new start.
TEST_F(SigninFlow, AWaitEndsAfterItsLimitAndItsServerStops) {
  world->env.set("FAKE_BROWSER_ACTION", "none");
  ASSERT_TRUE(start());
  EXPECT_EQ(wait(300ms), std::unexpected("login_timeout"));
  EXPECT_EQ(world->slot(), kEmpty);
  EXPECT_TRUE(loopback::wait_until([&] { return loopback::refused(opened().at(0).port); }));
  ASSERT_TRUE(start()) << "a new sign-in can start";
}

// A handler that fails makes start fail with the handler's text after "open_browser: ", and
// nothing stays pending. The address is still recorded, which the refused check below reads.
TEST_F(SigninFlow, ABrowserThatCannotBeStartedLeavesNothingBehind) {
  world->env.set("FAKE_BROWSER_ACTION", "none");
  // The window shell's text where the desktop has no browser set.
  const std::string no_handler =
      "no application is set to open http addresses (Operation not supported)";
  world->app.url_handler = [&](const std::string&) -> window_shell::Status {
    return std::unexpected(no_handler);
  };
  EXPECT_EQ(start(), std::unexpected("open_browser: " + no_handler));
  EXPECT_EQ(world->slot(), kEmpty);
  EXPECT_TRUE(loopback::wait_until([&] { return loopback::refused(opened().at(0).port); }));
  EXPECT_EQ(wait(), std::unexpected("no_pending_login"));
  world->app.url_handler = fake_browser::open;
  ASSERT_TRUE(start()) << "a later start opens the page";
}

// A non-empty directory in place of the state file makes the state write fail. The sign-in still
// succeeds, stores the token and starts the runner, and writes exactly one diagnostic line
// starting with "local state: ".
TEST_F(SigninFlow, AFailedLocalStateWriteDoesNotFailTheSignIn) {
  world->env.set("FAKE_BROWSER_ORG_ID", "org-1");
  std::filesystem::create_directories(world->state_file() / "blocker");
  testing::internal::CaptureStderr();
  ASSERT_TRUE(start());
  auto waited = wait();
  auto diagnostics = capture::captured_stderr();
  EXPECT_EQ(waited, "tester@example.com");
  EXPECT_TRUE(diagnostics.starts_with("local state: ")) << diagnostics;
  EXPECT_EQ(std::count(diagnostics.begin(), diagnostics.end(), '\n'), 1) << diagnostics;
  EXPECT_EQ(keychain::load().token, "device-token-1");
  EXPECT_EQ(runner_token_after_a_step(), "device-token-1");
}

}  // namespace

// ---------------------------------------------------------------- session and device commands

namespace {

// Logout and disconnect, starting from a device put into the paired state directly rather than
// through a sign-in.
class DeviceCommands : public SigninFlow {
 protected:
  // A paired, signed-in device whose runner runs.
  void pair() {
    // Fingerprint, credentials and device are written straight to the stores. The supervisor is
    // then connected with the same token and must have started the runner with it.
    ASSERT_TRUE(local_state::update_fingerprint(world->app, "fp-0123"));
    ASSERT_TRUE(keychain::store_login("ann@example.com", "tok-1", "dev-1", "byo", "acme"));
    ASSERT_TRUE(local_state::set_device(world->app, "dev-1", "org-1"));
    supervisor->connect("tok-1");
    ASSERT_EQ(runner_token_after_a_step(), "tok-1");
  }
  // Steps the supervisor on each poll until it reports Stopped.
  bool runner_stops() {
    return loopback::wait_until([&] {
      supervisor->tick();
      return std::holds_alternative<sidecar::Stopped>(supervisor->status());
    });
  }
  std::string session() { return util::json_compact(signin::desktop_session()); }
  local_state::LocalState state() {
    // A missing or unreadable state comes back as all-"?" fields, so it compares unequal to every
    // expected state here.
    return local_state::load(world->app).value_or(local_state::LocalState{"?", "?", "?"});
  }
};

// Logs out twice; the second logout, on a device already logged out, must also succeed and leave
// the same state.
TEST_F(DeviceCommands, LogoutForgetsTheCredentialsAndTheDeviceAndStopsTheRunner) {
  pair();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    EXPECT_TRUE(runtime::block_on(signin::desktop_logout(world->app)));
    EXPECT_FALSE(std::filesystem::exists(world->credentials_file()));
    EXPECT_EQ(session(), "null");
    EXPECT_EQ(state(), (local_state::LocalState{"fp-0123", std::nullopt, std::nullopt}));
    EXPECT_TRUE(runner_stops());
  }
  auto info = signin::desktop_device_info(world->app);
  ASSERT_TRUE(info);
  EXPECT_EQ((*info)["paired"], false);
  EXPECT_EQ((*info)["deviceId"], nullptr);
}

// Disconnect drops the token and the device id but keeps the user, mode and organisation slug. It
// also clears the device from local state and stops the runner.
TEST_F(DeviceCommands, DisconnectKeepsTheSessionButDropsTheDevice) {
  pair();
  EXPECT_TRUE(runtime::block_on(signin::disconnect_device(world->app)));
  EXPECT_EQ(keychain::load(),
            (keychain::Credentials{std::nullopt, "ann@example.com", "byo", "acme", std::nullopt}));
  EXPECT_EQ(session(), R"({"user":"ann@example.com","mode":"byo","orgSlug":"acme"})");
  EXPECT_EQ(state(), (local_state::LocalState{"fp-0123", std::nullopt, std::nullopt}));
  EXPECT_TRUE(runner_stops());
}

// With no device ever set, disconnect still succeeds, and the session stays as saved.
TEST_F(DeviceCommands, DisconnectOnANeverPairedMachineKeepsTheSession) {
  ASSERT_TRUE(keychain::store_login("ann", "tok", std::nullopt, std::nullopt, std::nullopt));
  ASSERT_TRUE(signin::desktop_save_session("ann"));
  EXPECT_TRUE(runtime::block_on(signin::disconnect_device(world->app)));
  EXPECT_EQ(session(), R"({"user":"ann","mode":null,"orgSlug":null})");
  EXPECT_EQ(state().device_id, std::nullopt);
}

// Each command runs with the credential store's file replaced by a non-empty directory. It must
// fail with an error naming the file, leave the local state's device as paired, and leave the
// runner running.
TEST_F(DeviceCommands, AFailingCredentialStoreChangesNothingElse) {
  struct Case {
    const char* what;
    std::function<std::expected<void, std::string>()> command;
  };
  for (const auto& c : std::vector<Case>{
           {"logout", [&] { return runtime::block_on(signin::desktop_logout(world->app)); }},
           {"disconnect", [&] { return runtime::block_on(signin::disconnect_device(world->app)); }},
       }) {
    SCOPED_TRACE(c.what);
    fresh();
    pair();
    // The store's file cannot be replaced or removed while a folder with content is in its place.
    std::filesystem::remove(world->credentials_file());
    std::filesystem::create_directories(world->credentials_file() / "blocker");
    auto result = c.command();
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().find("credentials.enc"), std::string::npos) << result.error();
    EXPECT_EQ(state(), (local_state::LocalState{"fp-0123", "dev-1", "org-1"}));
    supervisor->tick();
    EXPECT_TRUE(std::holds_alternative<sidecar::Running>(supervisor->status()));
  }
}

}  // namespace
