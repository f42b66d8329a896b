// The token exchange against the test platform's sign-in routes (tests/support/platform), the
// server the end-to-end tests and the development run use.
#include <gtest/gtest.h>
#include <unistd.h>

#include "loopback.hpp"
#include "signin/signin.hpp"
#include "unit/signin/harness.hpp"
#include "util/process.hpp"

namespace {

using namespace std::chrono_literals;

// Each test gets its own platform server process and World; SetUp learns the server's address from
// the first line it prints, and request() talks to that port directly.
class TestPlatform : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the server choose a free port, which it then reports on standard output.
    auto child = util::spawn({.program = "/usr/bin/python3",
                              .args = {PLATFORM_SERVER, "--port", "0"},
                              .stdin_mode = util::StdinMode::Null,
                              .stdout_mode = util::StdoutMode::Piped,
                              .stderr_mode = util::StderrMode::Inherit});
    ASSERT_TRUE(child) << child.error();
    server = std::move(*child);
    out = server->take_stdout();
    std::string line;
    char c;
    while (::read(out.get(), &c, 1) == 1 && c != '\n') line += c;
    ASSERT_TRUE(line.starts_with("listening on http://127.0.0.1:")) << line;
    url = line.substr(std::string("listening on ").size());
    port = static_cast<std::uint16_t>(std::stoi(line.substr(line.rfind(':') + 1)));
    world = std::make_unique<signin_test::World>(url);
    // This device name reappears as "Box" in the token request body checked in the test.
    world->env.set("QUORB_DEVICE_NAME", "Box");
  }
  // SetUp can fail before server is set, so teardown only kills and reaps a child that exists.
  void TearDown() override {
    if (server) {
      (void)server->kill();
      (void)server->wait();
    }
  }

  // Sends a raw HTTP/1.1 request with Connection: close and a Content-Length from the body size,
  // so an empty body sends "Content-Length: 0".
  std::string request(const std::string& method, const std::string& path,
                      const std::string& body = "") {
    return loopback::exchange(
        port, method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                  "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  }

  std::optional<util::Child> server;
  util::Fd out;
  std::string url;
  std::uint16_t port = 0;
  std::unique_ptr<signin_test::World> world;
};

TEST_F(TestPlatform, TokenModesGiveEachAnswerOfTheExchange) {
  struct Case {
    std::string mode;
    runtime::Duration timeout;
    std::expected<signin::TokenResponse, std::string> result;
  };
  // Each case switches the server's token mode, redeems the code, compares the whole result, then
  // checks the body the server recorded against token_request_body.
  for (const auto& c : std::vector<Case>{
           {R"({"mode":"ok"})", 20s, signin::TokenResponse{"test-device-token", "test-device-1"}},
           {R"({"mode":"ok","token":"t-9","deviceId":"d-9"})", 20s,
            signin::TokenResponse{"t-9", "d-9"}},
           {R"({"mode":"no-device-id"})", 20s, signin::TokenResponse{"test-device-token", {}}},
           {R"({"mode":"rejected"})", 20s,
            std::unexpected("pairing_rejected: invalid_pairing_code")},
           {R"({"mode":"server-error"})", 20s,
            std::unexpected("pairing_rejected: HTTP 500 Internal Server Error")},
           {R"({"mode":"not-json"})", 20s, std::unexpected("pairing response was not JSON")},
       }) {
    ASSERT_EQ(loopback::status_of(request("POST", "/__test/token-mode", c.mode)), 200) << c.mode;
    EXPECT_EQ(runtime::block_on(signin::redeem_pairing(world->app, "code-5", c.timeout)), c.result)
        << c.mode;
    EXPECT_EQ(loopback::body_of(request("GET", "/__test/last-token-request")),
              signin::token_request_body("code-5", "Box", "fp-0123"))
        << c.mode;
  }
  ASSERT_EQ(
      loopback::status_of(request("POST", "/__test/token-mode", R"({"mode":"slow","delay":3})")),
      200);
  // The 3-unit delay outlasts the 500ms timeout, so redeeming fails at the transport rather than
  // with a rejection.
  auto slow = runtime::block_on(signin::redeem_pairing(world->app, "code-5", 500ms));
  ASSERT_FALSE(slow);
  EXPECT_TRUE(slow.error().starts_with("pairing request failed: ")) << slow.error();

  // An unknown mode is refused with 400.
  EXPECT_EQ(loopback::status_of(request("POST", "/__test/token-mode", R"({"mode":"nope"})")), 400);
  // After the reset the server has no recorded request, which reads back as JSON null.
  request("GET", "/__reset");
  EXPECT_EQ(loopback::body_of(request("GET", "/__test/last-token-request")), "null");
}

TEST_F(TestPlatform, AuthorizePageCarriesTheHandOffSafely) {
  auto page = request(
      "GET", "/desktop/authorize?port=4321&handoff=ab%3C%2Fscript%3E&name=A+%3Cb%3E&fingerprint=f");
  EXPECT_EQ(loopback::status_of(page), 200);
  auto body = loopback::body_of(page);
  // The handoff decodes to "ab</script>" and must come back with its slash escaped as the page's
  // state, while the name is HTML-escaped.
  EXPECT_NE(body.find(R"("port": "4321", "state": "ab<\/script>")"), std::string::npos) << body;
  EXPECT_NE(body.find("A &lt;b&gt;"), std::string::npos);
}

}  // namespace
