/*
 * Tests `ShellConfig::from_env`, which builds the shell config from environment variables,
 * command-line arguments, the app's home directory and a fingerprint callback. The fixture clears
 * the variables the cases use and fixes home at /home/user. It also counts how often the callback
 * runs and what it returns. A table-driven test checks one field per case, or the error. Separate
 * tests pin the order of checks: a platform URL error comes before a home error, and a home error
 * comes before the callback. The callback runs only when no fixed fingerprint is set.
 * `absolute_path` is tested on its own.
 */
#include "shell_state/shell_config.hpp"

#include <gtest/gtest.h>

#include "fake_shell/fake_shell.hpp"
#include "test_support.hpp"

using shell::ShellConfig;

namespace {

// The variables the cases set, cleared before each test so the host environment cannot change the
// results.
const std::vector<std::string> kVariables{"QUORB_PLATFORM_URL", "QUORB_WORKSPACE_ROOT",
                                          "SNIVO_HOME", "XDG_CONFIG_HOME",
                                          "QUORB_DEVICE_FINGERPRINT"};

struct ConfigFixture : ::testing::Test {
  test::ScopedEnv env;
  fake::FakeApp app;
  // Counts calls to the fingerprint callback, showing whether `from_env` asked for it at all.
  int resolver_calls = 0;
  // Returned by the callback on each call; tests swap in an error to see it passed through
  // unchanged.
  std::expected<std::string, std::string> resolved = std::string("fp-from-state");

  void SetUp() override {
    for (const auto& name : kVariables) env.set(name, std::nullopt);
    app.home = "/home/user";
  }
  // By default the arguments hold only a program name, so no `--platform-url` flag is present.
  std::expected<ShellConfig, std::string> resolve(const std::vector<std::string>& args = {
                                                      "velmora"}) {
    return ShellConfig::from_env(app, args, [this](window_shell::App&) {
      ++resolver_calls;
      return resolved;
    });
  }
};

// Selects which config member a case compares; `Error` means the case expects `from_env` to fail.
enum class Field {
  PlatformUrl,
  AgentsApiUrl,
  ConnectUrl,
  WorkspaceRoot,
  SnivoHome,
  Fingerprint,
  Error
};

// For `Error` it returns "<no error>", a placeholder used only in failure messages.
std::string field_of(const ShellConfig& c, Field f) {
  switch (f) {
    case Field::PlatformUrl:
      return c.platform_url;
    case Field::AgentsApiUrl:
      return c.agents_api_url;
    case Field::ConnectUrl:
      return c.connect_url;
    case Field::WorkspaceRoot:
      return c.workspace_root.string();
    case Field::SnivoHome:
      return c.snivo_home.string();
    case Field::Fingerprint:
      return c.device_fingerprint;
    case Field::Error:
      break;
  }
  return "<no error>";
}

struct Case {
  const char* name;
  std::map<std::string, std::string> env;
  std::vector<std::string> args;
  Field field;
  std::string expected;
};

}  // namespace

TEST_F(ConfigFixture, ResolvesEachFieldFromItsSources) {
  // The compiled-in platform URL, used when neither the environment nor an argument gives a usable
  // one.
  const std::string builtin = VELMORA_PLATFORM_URL;
  const std::string prog = "/usr/bin/velmora";
  using F = Field;
  const char* url = "QUORB_PLATFORM_URL";
  const char* workspace = "QUORB_WORKSPACE_ROOT";
  // clang-format off
  const std::vector<Case> cases{
      // Platform URL.
      {"env trimmed, trailing slashes dropped", {{url, "  https://p.test/// \t"}}, {prog}, F::PlatformUrl, "https://p.test"},
      {"env of blanks and slashes counts as unset", {{url, " // "}}, {prog, "--platform-url=http://arg.test"}, F::PlatformUrl, "http://arg.test"},
      {"env not UTF-8 counts as unset", {{url, "http://\xff.test"}}, {prog, "--platform-url=http://arg.test"}, F::PlatformUrl, "http://arg.test"},
      {"env wins over the argument", {{url, "http://env.test"}}, {prog, "--platform-url=http://arg.test"}, F::PlatformUrl, "http://env.test"},
      {"argument loses trailing slashes only", {}, {prog, "--platform-url=http://arg.test///"}, F::PlatformUrl, "http://arg.test"},
      {"blanks in the argument stay", {}, {prog, "--platform-url= http://arg.test "}, F::PlatformUrl, " http://arg.test "},
      {"earlier argument wins", {}, {prog, "--platform-url=http://one.test", "--platform-url=http://two.test"}, F::PlatformUrl, "http://one.test"},
      {"empty argument selects the built-in URL", {}, {prog, "--platform-url=", "--platform-url=http://two.test"}, F::PlatformUrl, builtin},
      {"slashes-only argument selects the built-in URL", {}, {prog, "--platform-url=//", "--platform-url=http://two.test"}, F::PlatformUrl, builtin},
      {"program path is scanned too", {}, {"--platform-url=http://prog.test"}, F::PlatformUrl, "http://prog.test"},
      {"argument not UTF-8 is skipped", {}, {prog, "--platform-url=http://\xc3(.test", "--platform-url=http://ok.test"}, F::PlatformUrl, "http://ok.test"},
      {"flag must start the argument", {}, {prog, "x--platform-url=http://no.test"}, F::PlatformUrl, builtin},
      {"no source: built-in URL", {}, {}, F::PlatformUrl, builtin},
      // Agents API and connect URLs.
      {"agents api is plain concatenation", {{url, "http://h.test:8080/base/?q=1#frag"}}, {}, F::AgentsApiUrl, "http://h.test:8080/base/?q=1#frag/agents-api"},
      {"connect url keeps path, drops query and fragment", {{url, "http://h.test:8080/base/?q=1#frag"}}, {}, F::ConnectUrl, "ws://h.test:8080/base/agents-api/devices/connect"},
      {"connect url without path", {{url, "https://h.test"}}, {}, F::ConnectUrl, "wss://h.test/agents-api/devices/connect"},
      {"upper-case scheme accepted", {{url, "HTTPS://H.test"}}, {}, F::ConnectUrl, "wss://h.test/agents-api/devices/connect"},
      {"credentials and port kept", {{url, "https://u:p@h.test:8443"}}, {}, F::ConnectUrl, "wss://u:p@h.test:8443/agents-api/devices/connect"},
      {"ftp refused", {{url, "ftp://h.test"}}, {}, F::Error, "platform url must be http(s), got ftp"},
      {"mailto refused", {{url, "mailto:a@h.test"}}, {}, F::Error, "platform url must be http(s), got mailto"},
      // Workspace root.
      {"workspace root defaults to home", {}, {}, F::WorkspaceRoot, "/home/user"},
      {"workspace root trimmed", {{workspace, "  /work/space "}}, {}, F::WorkspaceRoot, "/work/space"},
      {"relative workspace root used unchanged", {{workspace, "rel/ws"}}, {}, F::WorkspaceRoot, "rel/ws"},
      {"blank workspace root falls back", {{workspace, " \t "}}, {}, F::WorkspaceRoot, "/home/user"},
      // Runner home.
      {"runner home defaults under home", {}, {}, F::SnivoHome, "/home/user/.config/.snivo"},
      {"absolute SNIVO_HOME used as it is", {{"SNIVO_HOME", " /opt/snivo "}}, {}, F::SnivoHome, "/opt/snivo"},
      {"relative SNIVO_HOME ignored", {{"SNIVO_HOME", "snivo"}, {"XDG_CONFIG_HOME", "/xdg"}}, {}, F::SnivoHome, "/xdg/.snivo"},
      {"relative XDG_CONFIG_HOME ignored", {{"XDG_CONFIG_HOME", "xdg"}}, {}, F::SnivoHome, "/home/user/.config/.snivo"},
      // Fingerprint.
      {"fixed fingerprint trimmed", {{"QUORB_DEVICE_FINGERPRINT", " fixed-fp "}}, {}, F::Fingerprint, "fixed-fp"},
      {"blank fixed fingerprint falls back", {{"QUORB_DEVICE_FINGERPRINT", "  "}}, {}, F::Fingerprint, "fp-from-state"},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case sets its variables through its own `ScopedEnv`, separate from the fixture's.
    test::ScopedEnv scoped;
    for (const auto& [name, value] : c.env) scoped.set(name, value);
    // Runner home uses `SNIVO_HOME` when absolute, else an absolute `XDG_CONFIG_HOME` plus
    // "/.snivo", else home plus "/.config/.snivo". The workspace root is trimmed and falls back to
    // home only when blank.
    auto config = resolve(c.args);
    if (c.field == Field::Error) {
      // When the config unexpectedly resolved, the message shows the platform URL it ended up
      // with.
      ASSERT_FALSE(config.has_value()) << field_of(*config, Field::PlatformUrl);
      EXPECT_EQ(config.error(), c.expected);
    } else {
      ASSERT_TRUE(config.has_value()) << config.error();
      EXPECT_EQ(field_of(*config, c.field), c.expected);
    }
  }
}

TEST_F(ConfigFixture, UnparsablePlatformUrlNamesTheParserError) {
  env.set("QUORB_PLATFORM_URL", "http://");
  auto config = resolve();
  ASSERT_FALSE(config.has_value());
  EXPECT_TRUE(config.error().starts_with("platform url: ")) << config.error();
  EXPECT_GT(config.error().size(), std::string("platform url: ").size());
}

// Home is required even when both paths are overridden. The callback count of zero shows that home
// is checked before the fingerprint is asked for.
TEST_F(ConfigFixture, MissingHomeFailsEvenWithEveryOverride) {
  app.fail("home_dir", "HOME unset");
  env.set("QUORB_WORKSPACE_ROOT", "/ws");
  env.set("SNIVO_HOME", "/snivo");
  auto config = resolve();
  ASSERT_FALSE(config.has_value());
  EXPECT_EQ(config.error(), "home directory: HOME unset");
  EXPECT_EQ(resolver_calls, 0);
}

// A fixed fingerprint skips the callback entirely. Without one, the callback's error becomes the
// config error unchanged.
TEST_F(ConfigFixture, FingerprintSourceAskedOnlyWithoutFixedValue) {
  env.set("QUORB_DEVICE_FINGERPRINT", "fixed");
  ASSERT_TRUE(resolve().has_value());
  EXPECT_EQ(resolver_calls, 0);

  env.set("QUORB_DEVICE_FINGERPRINT", std::nullopt);
  resolved = std::unexpected(std::string("local state: broken file"));
  auto config = resolve();
  ASSERT_FALSE(config.has_value());
  EXPECT_EQ(config.error(), "local state: broken file");
  EXPECT_EQ(resolver_calls, 1);
}

// Both the URL and home are broken, and the URL error wins, so the platform URL is checked first.
TEST_F(ConfigFixture, PlatformUrlErrorComesBeforeHomeError) {
  app.fail("home_dir", "HOME unset");
  env.set("QUORB_PLATFORM_URL", "ftp://h.test");
  EXPECT_EQ(resolve().error(), "platform url must be http(s), got ftp");
}

TEST(AbsolutePath, TrimsAndKeepsOnlyAbsolute) {
  struct Case {
    std::optional<std::string> in;
    std::optional<std::filesystem::path> out;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"  ", std::nullopt},
      {"rel/x", std::nullopt},
      {"./x", std::nullopt},
      {"~/x", std::nullopt},
      {"/x", "/x"},
      {" \t/x/y \n", "/x/y"},
      {"\u00a0/z\u2003", "/z"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(shell::absolute_path(c.in), c.out) << c.in.value_or("<none>");
}
