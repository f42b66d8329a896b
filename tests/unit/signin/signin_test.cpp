// Sign-in pieces without the network: the device name, the token exchange's body and answers,
// the slot without a start, and the session and device commands over real files.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <fstream>

#include "keychain/keychain.hpp"
#include "local_state/local_state.hpp"
#include "signin/signin.hpp"
#include "unit/signin/harness.hpp"

namespace {

using signin_test::ScopedEnv;
using signin_test::World;

// ---------------------------------------------------------------- device name

// Runs device_name() in a child with a host name of its own (a private UTS namespace).
std::optional<std::string> device_name_with_host(const std::string& host) {
  // The pipe carries the child's answer back. The parent reads until end of file, which arrives
  // once the child exits and its write end is closed.
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  pid_t pid = ::fork();
  // The child keeps only the write end. It leaves through _exit, so no exit handlers run and no
  // inherited stdio buffers are flushed a second time.
  if (pid == 0) {
    ::close(fds[0]);
    // Exit code 2 means a private host name could not be set. The parent then returns nullopt, and
    // the test skips.
    if (::unshare(CLONE_NEWUTS) != 0 || ::sethostname(host.data(), host.size()) != 0) ::_exit(2);
    auto name = signin::device_name();
    (void)!::write(fds[1], name.data(), name.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[256];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
    out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // An abnormal end or any nonzero exit, including the code 2 above, returns nullopt instead of
  // partial output.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

// The cases show the order of choice. A configured name, trimmed of ASCII and Unicode white space,
// wins. A blank or non-UTF-8 one falls back to the trimmed host name. If that is also blank or not
// UTF-8, the fixed product name is used.
TEST(DeviceName, ConfiguredNameThenHostNameThenTheProductName) {
  struct Case {
    const char* what;
    std::optional<std::string> configured;
    std::string host, expected;
  };
  for (const auto& c : std::vector<Case>{
           {"configured, trimmed", "  Office Mac \t", "box", "Office Mac"},
           {"configured blank", " \u3000 ", "  box-7  ", "box-7"},
           {"not configured", std::nullopt, "box", "box"},
           {"configured not UTF-8", "\xff\xfe", "box", "box"},
           {"host name blank too", "   ", " ", "Velmora desktop"},
           {"host name not UTF-8", std::nullopt, "bad\xff", "Velmora desktop"},
       }) {
    // A fresh ScopedEnv for each case keeps one case's setting of the variable from reaching the
    // next.
    ScopedEnv env;
    if (c.configured)
      env.set("QUORB_DEVICE_NAME", *c.configured);
    else
      env.unset("QUORB_DEVICE_NAME");
    auto name = device_name_with_host(c.host);
    // GTEST_SKIP returns from the whole test, so once private host names are unavailable, the
    // remaining cases are skipped too.
    if (!name) GTEST_SKIP() << "no private host name here (needs CAP_SYS_ADMIN)";
    EXPECT_EQ(*name, c.expected) << c.what;
  }
}

// ---------------------------------------------------------------- the token exchange

TEST(TokenExchange, RequestBodyHasItsKeysInOrder) {
#if defined(__linux__) && defined(__x86_64__)
  // The expected body fixes the key order and the escaping of the quotes in the name. os and arch
  // depend on the build, hence the platform guard.
  EXPECT_EQ(signin::token_request_body("code-1", "Anna's \"Mac\"", "fp-9"),
            R"({"code":"code-1","name":"Anna's \"Mac\"","os":"linux","arch":"x86_64",)"
            R"("appVersion":"0.1.0","runnerVersion":"1.0.0","fingerprint":"fp-9"})");
#else
  GTEST_SKIP() << "the expected os and arch are written for linux x86_64";
#endif
}

// A body is accepted only as one object whose token is a string (even empty) and whose deviceId is
// absent, null or a string. Duplicate token or deviceId keys are refused even when the values are
// equal. Duplicates in other keys or nested objects are ignored. Leading bytes before the brace,
// trailing text, arrays, HTML and empty bodies all fail.
TEST(TokenExchange, ResponsesNeedATextToken) {
  struct Case {
    std::string body;
    std::optional<signin::TokenResponse> response;
  };
  for (const auto& c : std::vector<Case>{
           {R"({"token":"t","deviceId":"d"})", signin::TokenResponse{"t", "d"}},
           {R"( {"deviceId":null,"token":"t","other":{"x":1}} )", signin::TokenResponse{"t", {}}},
           {R"({"token":"t"})", signin::TokenResponse{"t", {}}},
           {R"({"token":""})", signin::TokenResponse{"", {}}},
           {R"({"deviceId":"d"})", std::nullopt},
           {R"({"token":null})", std::nullopt},
           {R"({"token":42})", std::nullopt},
           {R"({"token":"t","deviceId":7})", std::nullopt},
           {R"({"token":"t","token":"u"})", std::nullopt},
           {R"({"token":"t","token":"t"})", std::nullopt},
           {R"({"token":"t","deviceId":"d","deviceId":null})", std::nullopt},
           {R"({"token":"t","meta":{"a":1,"a":2}})", signin::TokenResponse{"t", {}}},
           {R"({"token":"t","meta":1,"meta":2})", signin::TokenResponse{"t", {}}},
           {R"({"meta":[],"deviceId":"d","meta":{},"token":"t"})", signin::TokenResponse{"t", "d"}},
           {"\xEF\xBB\xBF{\"token\":\"t\"}", std::nullopt},
           {R"({"token":"t"} trailing)", std::nullopt},
           {R"(["t"])", std::nullopt},
           {"<html>ok</html>", std::nullopt},
           {"", std::nullopt},
       }) {
    auto parsed = signin::parse_token_response(c.body);
    if (c.response) {
      ASSERT_TRUE(parsed) << c.body;
      EXPECT_EQ(*parsed, *c.response) << c.body;
    } else {
      ASSERT_FALSE(parsed) << c.body;
      // Every refusal carries this one message, whatever its cause.
      EXPECT_EQ(parsed.error(), "pairing response was not JSON");
    }
  }
}

// A string error field is returned as is, even when it is empty. Anything else gives "HTTP", the
// status and its reason phrase, with a placeholder for codes that have no phrase, as 599 shows.
TEST(TokenExchange, RejectionsNameThePlatformsErrorOrTheStatus) {
  struct Case {
    long status;
    std::string body, message;
  };
  for (const auto& c : std::vector<Case>{
           {401, R"({"error":"invalid_code"})", "invalid_code"},
           {400, R"({"error":"","detail":"x"})", ""},
           {401, R"({"error":5})", "HTTP 401 Unauthorized"},
           {403, R"({"message":"no"})", "HTTP 403 Forbidden"},
           {500, "<html><body>Oops</body></html>", "HTTP 500 Internal Server Error"},
           {404, "", "HTTP 404 Not Found"},
           {429, R"(["error"])", "HTTP 429 Too Many Requests"},
           {302, "", "HTTP 302 Found"},
           {599, "", "HTTP 599 <unknown status code>"},
       }) {
    EXPECT_EQ(signin::rejection_message(c.status, c.body), c.message) << c.status << " " << c.body;
  }
}

// ---------------------------------------------------------------- the slot without a start

TEST(LoginSlot, WaitAndCancelWithoutAStartChangeNothing) {
  World world;
  // wait_running defaults to false, so these three flags describe a fully empty slot.
  const World::SlotParts empty{false, false, false};
  auto waited = runtime::block_on(signin::desktop_login_wait(world.app));
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error(), "no_pending_login");
  // Cancelling without a start must not fail or leave a channel behind. The second wait shows the
  // state is still unstarted.
  runtime::block_on(signin::desktop_cancel_login(world.app));
  EXPECT_EQ(world.slot(), empty);
  waited = runtime::block_on(signin::desktop_login_wait(world.app));
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error(), "no_pending_login");
}

TEST(LoginSlot, AnUnusablePlatformUrlRefusesTheStart) {
  // The URL cannot be parsed, so the start fails before any part of the slot is filled.
  World world("not a url");
  auto started = runtime::block_on(signin::desktop_login_start(world.app));
  ASSERT_FALSE(started);
  EXPECT_TRUE(started.error().starts_with("platform url: ")) << started.error();
  EXPECT_EQ(world.slot(), (World::SlotParts{false, false, false}));
}

// ---------------------------------------------------------------- session commands

TEST(SessionCommands, SessionAnswersNullOrTheUserWithModeAndSlug) {
  World world;
  // Before anything is stored, the session is JSON null.
  EXPECT_EQ(signin::desktop_session(), nullptr);
  // Mode and org slug were not given, so both are reported as null. The next store replaces the
  // whole session.
  ASSERT_TRUE(keychain::store_login("ann@example.com", "tok", "dev", std::nullopt, std::nullopt));
  EXPECT_EQ(util::json_compact(signin::desktop_session()),
            R"({"user":"ann@example.com","mode":null,"orgSlug":null})");
  ASSERT_TRUE(keychain::store_login("bob", "tok", std::nullopt, "byo", "acme"));
  EXPECT_EQ(util::json_compact(signin::desktop_session()),
            R"({"user":"bob","mode":"byo","orgSlug":"acme"})");
}

TEST(SessionCommands, SavingTheSameSessionLeavesTheFileAlone) {
  World world;
  ASSERT_TRUE(keychain::store_login("ann", "tok", "dev", "platform", "acme"));
  // The test relies on a rewrite replacing the file, which gives it a new inode. An equal inode
  // therefore means the file was left alone.
  auto inode = [&] {
    struct stat st {};
    ::stat(world.credentials_file().c_str(), &st);
    return st.st_ino;
  };
  auto before = inode();
  // st was zero-initialised, so 0 means stat failed and no credentials file exists.
  ASSERT_NE(before, 0u);
  ASSERT_TRUE(signin::desktop_save_session("ann"));
  EXPECT_EQ(inode(), before) << "an unchanged session must not rewrite credentials.enc";
  // Only the user changes. Mode, org slug and token are carried over from the stored login.
  ASSERT_TRUE(signin::desktop_save_session("ann v2"));
  EXPECT_NE(inode(), before);
  EXPECT_EQ(util::json_compact(signin::desktop_session()),
            R"({"user":"ann v2","mode":"platform","orgSlug":"acme"})");
  EXPECT_EQ(keychain::load().token, "tok") << "only the session changes";
}

TEST(SessionCommands, DeviceInfoReportsThePairingAndTheFolders) {
  World world;
  // Builds the expected JSON in key order. device is passed already quoted, or as null.
  auto expected = [&](const std::string& device, bool paired) {
    return R"({"deviceId":)" + device + R"(,"workspaceRoot":")" +
           (world.dir.path() / "workspace").string() + R"(","snivoHome":")" +
           (world.dir.path() / "home" / ".snivo").string() + R"(","paired":)" +
           (paired ? "true" : "false") + "}";
  };
  auto info = signin::desktop_device_info(world.app);
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(util::json_compact(*info), expected("null", false));

  // Empty strings for both ids are enough to count as paired.
  ASSERT_TRUE(local_state::set_device(world.app, "", ""));
  info = signin::desktop_device_info(world.app);
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(util::json_compact(*info), expected(R"("")", true))
      << "empty ids still count as present";

  // A device id without an organisation is not a pairing.
  std::ofstream(world.state_file()) << R"({"fingerprint":"f","device_id":"dev-1"})";
  // The state file was written by hand with a device id but no organisation. The id is reported,
  // but paired stays false.
  info = signin::desktop_device_info(world.app);
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(util::json_compact(*info), expected(R"("dev-1")", false));
}

TEST(SessionCommands, DeviceInfoFailsWithTheLocalStateError) {
  World world;
  // The fake app's config dir lookup fails, and its text must reach the caller inside the error.
  world.app.fail("app_config_dir", "disk gone");
  auto info = signin::desktop_device_info(world.app);
  ASSERT_FALSE(info);
  EXPECT_NE(info.error().find("disk gone"), std::string::npos) << info.error();
}

}  // namespace
