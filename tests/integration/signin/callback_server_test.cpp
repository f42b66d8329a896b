// The loopback callback server over real sockets: every dispatch rule, the read limits, serving
// side by side, and when the server stops.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <boost/asio/strand.hpp>

#include <filesystem>
#include <future>

#include "auth/callback.hpp"
#include "loopback.hpp"

namespace {

using namespace std::chrono_literals;

const std::string kOrigin = "https://app.velmora.io";
const std::string kState = "00112233445566778899aabbccddeeff";
const auth::ServerLimits kQuick{.request_timeout = 300ms, .outcome_timeout = 300ms};

std::string json_answer(std::uint16_t status, std::string_view code, bool names_origin) {
  std::string body = code.empty() ? "" : R"({"error":")" + std::string(code) + R"("})";
  return auth::answer_text(status, body, names_origin ? std::optional(kOrigin) : std::nullopt);
}

std::string post(std::string_view path, std::string_view body,
                 std::string origin_lines = "Origin: " + kOrigin + "\r\n") {
  return "POST " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + origin_lines +
         "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + std::string(body);
}

std::string handoff_body(std::string_view state = kState) {
  return R"({"state":")" + std::string(state) +
         R"(","pairingCode":"code-1","user":"ann@example.com","orgId":"org-9"})";
}

// A POST whose head, blank line and body come to exactly `total` bytes.
std::string post_of_size(std::size_t total) {
  for (std::size_t body = total; body > 0; --body) {
    auto request = post("/desktop/session", std::string(body, 'x'));
    if (request.size() == total) return request;
  }
  return {};
}

auth::CallbackServer start(auth::ServerLimits limits = kQuick) {
  auto server = auth::start_callback(kOrigin, kState, limits);
  EXPECT_TRUE(server) << server.error();
  return std::move(*server);
}

TEST(CallbackServer, AnswersEveryRequestThatIsNoHandOffAndKeepsServing) {
  auto server = start();
  struct Case {
    const char* what;
    std::string request;
    std::string answer;
  };
  const std::string preflight = "OPTIONS /desktop/session HTTP/1.1\r\n";
  const std::string exact = post_of_size(auth::kMaxRequestBytes);
  const std::string over = post_of_size(auth::kMaxRequestBytes + 1);
  ASSERT_EQ(exact.size(), auth::kMaxRequestBytes);
  ASSERT_EQ(over.size(), auth::kMaxRequestBytes + 1);
  for (const auto& c : std::vector<Case>{
           {"no request line", "GARBAGE\r\n\r\n", json_answer(400, "bad_request", false)},
           {"silent client", "", json_answer(400, "bad_request", false)},
           {"body never arrives", post("/desktop/session", handoff_body()).substr(0, 150),
            json_answer(400, "bad_request", false)},
           {"one byte over the limit", over, json_answer(400, "bad_request", false)},
           {"exactly the limit is read", exact, json_answer(400, "bad_json", true)},
           {"no origin", preflight + "\r\n", json_answer(403, "bad_origin", false)},
           {"other origin",
            post("/desktop/session", handoff_body(), "Origin: http://evil.test\r\n"),
            json_answer(403, "bad_origin", false)},
           {"origin 'null'", preflight + "Origin: null\r\n\r\n",
            json_answer(403, "bad_origin", false)},
           {"preflight", preflight + "Origin: " + kOrigin + "\r\n\r\n", json_answer(204, "", true)},
           {"header name in capitals", preflight + "ORIGIN: " + kOrigin + "\r\n\r\n",
            json_answer(204, "", true)},
           {"second origin replaces the first",
            preflight + "Origin: http://evil.test\r\norigin: " + kOrigin + "\r\n\r\n",
            json_answer(204, "", true)},
           {"second origin is the wrong one",
            preflight + "Origin: " + kOrigin + "\r\nOrigin: http://evil.test\r\n\r\n",
            json_answer(403, "bad_origin", false)},
           {"get", "GET /desktop/session HTTP/1.1\r\nOrigin: " + kOrigin + "\r\n\r\n",
            json_answer(404, "not_found", true)},
           {"method in lower case",
            "post /desktop/session HTTP/1.1\r\nOrigin: " + kOrigin +
                "\r\nContent-Length: 0\r\n\r\n",
            json_answer(404, "not_found", true)},
           {"path with a query", post("/desktop/session?x=1", handoff_body()),
            json_answer(404, "not_found", true)},
           {"other path", post("/desktop/login", handoff_body()),
            json_answer(404, "not_found", true)},
           {"body not a hand-off", post("/desktop/session", R"({"state":"x"})"),
            json_answer(400, "bad_json", true)},
           {"wrong state",
            post("/desktop/session", handoff_body("ffeeddccbbaa99887766554433221100")),
            json_answer(403, "bad_state", true)},
       }) {
    EXPECT_EQ(loopback::exchange(server.port, c.request), c.answer) << c.what;
  }
  EXPECT_FALSE(server.handoff.ready()) << "nothing may reach the sign-in before both checks pass";

  // The browser may post again after a refusal; the right hand-off then goes through.
  auto answer = std::async(std::launch::async, [&] {
    return loopback::exchange(server.port, post("/desktop/session", handoff_body()));
  });
  auto request = server.handoff.blocking_recv();
  ASSERT_TRUE(request);
  EXPECT_EQ(request->payload,
            (auth::CallbackPayload{kState, "code-1", "ann@example.com", {}, {}, "org-9"}));
  ASSERT_TRUE(request->reply->send(auth::CallbackOutcome("ann@example.com")));
  EXPECT_EQ(answer.get(), auth::answer_text(200, R"({"ok":true})", kOrigin));
  EXPECT_TRUE(loopback::wait_until([&] { return loopback::refused(server.port); }))
      << "the server stops after a hand-off";
}

const std::string kPreflight =
    "OPTIONS /desktop/session HTTP/1.1\r\nOrigin: " + kOrigin + "\r\n\r\n";

// The server's accepted connections to `port` that it still holds open: this process's
// connected sockets on that port (those it closed, and those still in the system's queue, have
// no descriptor; the listener has no peer).
std::size_t held_open(std::uint16_t port) {
  std::size_t held = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    const int fd = std::atoi(entry.path().filename().c_str());
    sockaddr_in local{}, peer{};
    socklen_t local_size = sizeof local, peer_size = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_size) == 0 &&
        local.sin_family == AF_INET && ntohs(local.sin_port) == port &&
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_size) == 0)
      ++held;
  }
  return held;
}

TEST(CallbackServer, TheBrowserIsServedPastIdleAndDrippingClients) {
  // Local processes that connect and send nothing, or a header byte now and then, before the
  // browser hands over the sign-in: more of them than the server keeps open. Their requests
  // get a whole minute here, so only closing the oldest of them lets the browser in soon.
  auto limits = auth::ServerLimits{};
  limits.request_timeout = 60s;
  auto server = start(limits);
  loopback::Crowd crowd(server.port, 200, 100, 1s);
  ASSERT_TRUE(loopback::wait_until([&] {
    return crowd.closed_by_server() == 300 - limits.max_connections &&
           held_open(server.port) == limits.max_connections;
  })) << crowd.closed_by_server()
      << " closed, " << held_open(server.port) << " open";

  auto served = [&](std::string request, std::chrono::milliseconds limit) {
    auto started = std::chrono::steady_clock::now();
    auto answer = loopback::exchange(server.port, request, limit);
    return std::make_pair(answer, std::chrono::steady_clock::now() - started);
  };
  // Far more than a loopback answer takes on a busy machine, far less than a client's minute.
  constexpr auto kBound = 15s;
  auto [preflight, preflight_took] = served(kPreflight, 30s);
  EXPECT_EQ(preflight, json_answer(204, "", true));
  EXPECT_LT(preflight_took, kBound);
  auto post_answer = std::async(
      std::launch::async, [&] { return served(post("/desktop/session", handoff_body()), 30s); });
  ASSERT_TRUE(loopback::wait_until([&] { return server.handoff.ready(); }, 30s));
  auto request = server.handoff.try_recv();
  ASSERT_TRUE(request && *request);
  ASSERT_TRUE((*request)->reply->send(auth::CallbackOutcome("ann@example.com")));
  auto [answer, post_took] = post_answer.get();
  EXPECT_EQ(answer, auth::answer_text(200, R"({"ok":true})", kOrigin));
  EXPECT_LT(post_took, kBound);
  EXPECT_LE(held_open(server.port), limits.max_connections);
}

TEST(CallbackServer, ARequestMustBeCompleteWithinItsDeadline) {
  auto limits = kQuick;
  limits.request_timeout = 1s;
  auto server = start(limits);
  // A byte every 50 ms, so no single read waits long: only the deadline ends this request.
  loopback::Dripper dripping(server.port, "OPTIONS / HTTP/1.1\r\nX-Slow: " + std::string(1000, 'a'),
                             50ms);
  // Bytes may still be on their way when the server closes, so the answer may end in a reset.
  auto cut_off = dripping.connection().read_all(30s);
  EXPECT_NE(cut_off.find(json_answer(400, "bad_request", false)), std::string::npos) << cut_off;
}

TEST(CallbackServer, AtTheCapTheOldestIncompleteConnectionMakesRoom) {
  auto limits = kQuick;
  limits.request_timeout = 60s;
  limits.max_connections = 2;
  auto server = start(limits);
  // The older one sends part of its request, the newer one nothing.
  loopback::Connection partial(server.port), idle(server.port);
  partial.send("OPTIONS / HTTP/1.1\r\n");
  ASSERT_TRUE(loopback::wait_until([&] { return held_open(server.port) == 2; }))
      << held_open(server.port);
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(partial.unanswered() && idle.unanswered()) << "nobody is closed before the cap";

  EXPECT_EQ(loopback::exchange(server.port, kPreflight), json_answer(204, "", true));
  EXPECT_FALSE(partial.unanswered()) << "the oldest was closed";
  EXPECT_EQ(partial.read_all(5s).find("HTTP/"), std::string::npos) << "without an answer";
  EXPECT_TRUE(idle.unanswered()) << "only the oldest was closed";
  // Once the browser's connection is gone there is room again.
  ASSERT_TRUE(loopback::wait_until([&] { return held_open(server.port) == 1; }));
  EXPECT_EQ(loopback::exchange(server.port, kPreflight), json_answer(204, "", true));
  EXPECT_TRUE(idle.unanswered()) << "below the cap nobody is closed";
}

TEST(CallbackServer, OpenConnectionsStayFarBelowTheDescriptorLimit) {
  // A shell started with few descriptors: the server keeps at most a quarter of them.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit lowered = saved;
  lowered.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  auto server = auth::start_callback(kOrigin, kState, {.request_timeout = 60s});
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_TRUE(server) << server.error();
  loopback::Crowd crowd(server->port, 100, 0, 1s);
  ASSERT_TRUE(loopback::wait_until([&] { return crowd.closed_by_server() == 100 - 64; }))
      << crowd.closed_by_server();
  EXPECT_EQ(held_open(server->port), 64u);
}

TEST(CallbackServer, ListensOnTheLoopbackAddressOnly) {
  auto server = start();
  EXPECT_TRUE(loopback::refused(server.port, "127.0.0.2"));
  EXPECT_FALSE(loopback::refused(server.port, "127.0.0.1"));
}

TEST(CallbackServer, TellsTheBrowserTheSignInsOutcomeAndStops) {
  struct Case {
    const char* what;
    // What the sign-in does with the request: answer, drop the reply, or not look at it.
    std::function<void(auth::CallbackRequest&)> act;
    std::string answer;
  };
  for (const auto& c : std::vector<Case>{
           {"failure text, escaped",
            [](auth::CallbackRequest& r) {
              (void)r.reply->send(std::unexpected(R"(pairing_rejected: "bad" \ code)"));
            },
            auth::answer_text(502, R"({"error":"pairing_rejected: \"bad\" \\ code"})", kOrigin)},
           {"reply dropped unanswered", [](auth::CallbackRequest& r) { r.reply.reset(); },
            json_answer(504, "pairing_timeout", true)},
           {"no answer in time", [](auth::CallbackRequest&) {},
            json_answer(504, "pairing_timeout", true)},
       }) {
    auto server = start();
    auto answer = std::async(std::launch::async, [&] {
      return loopback::exchange(server.port, post("/desktop/session", handoff_body()));
    });
    auto request = server.handoff.blocking_recv();
    ASSERT_TRUE(request) << c.what;
    c.act(*request);
    EXPECT_EQ(answer.get(), c.answer) << c.what;
    EXPECT_TRUE(loopback::wait_until([&] { return loopback::refused(server.port); })) << c.what;
  }
}

TEST(CallbackServer, AHandOffNobodyWaitsForStaysForALaterWait) {
  auto server = start();
  EXPECT_EQ(loopback::exchange(server.port, post("/desktop/session", handoff_body())),
            json_answer(504, "pairing_timeout", true));
  auto request = server.handoff.try_recv();
  ASSERT_TRUE(request && *request);
  EXPECT_EQ((*request)->payload.pairing_code, "code-1");
  EXPECT_FALSE((*request)->reply->send(auth::CallbackOutcome("late")))
      << "the server stopped waiting";
}

TEST(CallbackServer, StopsAtTheNextAcceptOnceTheReceiverIsGone) {
  auto server = start();
  EXPECT_EQ(
      loopback::exchange(server.port, "OPTIONS / HTTP/1.1\r\nOrigin: " + kOrigin + "\r\n\r\n"),
      json_answer(204, "", true));
  auto port = server.port;
  server.handoff.reset();
  EXPECT_TRUE(loopback::wait_until([&] { return loopback::refused(port); }));
}

TEST(CallbackServer, AHandOffForASignInThatWentAwayGets500) {
  // The receiver goes while the connection is already waiting; the server may take either
  // first, so try until it took the connection.
  int got_500 = 0;
  for (int attempt = 0; attempt < 50 && got_500 == 0; ++attempt) {
    auto strand = boost::asio::make_strand(runtime::executor());
    auth::tcp::acceptor listener(strand, {boost::asio::ip::address_v4::loopback(), 0});
    auto port = listener.local_endpoint().port();
    loopback::Connection browser(port);
    browser.send(post("/desktop/session", handoff_body()));
    auto [tx, rx] = runtime::oneshot<auth::CallbackRequest>();
    rx.reset();
    runtime::spawn(strand,
                   auth::serve(std::move(listener), kOrigin, kState, std::move(tx), kQuick));
    auto answer = browser.read_all();
    if (answer.empty() || answer.starts_with("error:")) continue;  // it stopped first
    EXPECT_EQ(answer, json_answer(500, "login_cancelled", true));
    ++got_500;
  }
  EXPECT_EQ(got_500, 1);
}

}  // namespace
