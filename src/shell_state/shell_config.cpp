/*
 * Resolves the shell's configuration from environment variables, process arguments and the app's
 * home folder. The platform URL comes from QUORB_PLATFORM_URL, then the first --platform-url=
 * argument, then the built-in value. The connect address and the agents API address are derived
 * from it. The workspace root, the snivo home and the device fingerprint each take an environment
 * override before falling back to the home folder or the resolver. Any failure ends from_env with
 * a text error rather than a partial config.
 */
#include "shell_state/shell_config.hpp"

#include "util/env.hpp"
#include "util/text.hpp"
#include "util/url.hpp"
#include "window_shell/window_shell.hpp"

namespace shell {
namespace {

constexpr std::string_view kPlatformUrlFlag = "--platform-url=";

// The environment value trimmed, when something is left.
std::optional<std::string> trimmed_env(std::string_view name) {
  // An unset or all-blank variable both count as absent here, so callers fall back the same way
  // for either.
  auto value = util::env_var(name);
  if (!value) return std::nullopt;
  auto trimmed = util::trim(*value);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

// A blank environment value falls through to the arguments, but a blank flag stops the search:
// "--platform-url=" alone gives the built-in URL even when a later flag holds one. Arguments that
// are not valid UTF-8 are skipped.
std::string resolve_platform_url(const std::vector<std::string>& args) {
  if (auto value = util::env_var("QUORB_PLATFORM_URL")) {
    auto trimmed = util::trim(*value);
    auto url = util::trim_end_char(trimmed, '/');
    if (!url.empty()) return std::string(url);
  }
  for (const auto& arg : args) {
    if (!util::is_valid_utf8(arg) || !arg.starts_with(kPlatformUrlFlag)) continue;
    // The first flag decides, even when it names nothing: then the built-in URL is used.
    auto url = util::trim_end_char(std::string_view(arg).substr(kPlatformUrlFlag.size()), '/');
    if (!url.empty()) return std::string(url);
    break;
  }
  return builtin_platform_url();
}

std::expected<std::string, std::string> resolve_connect_url(const std::string& platform_url) {
  auto parsed = util::Url::parse(platform_url);
  if (!parsed) return std::unexpected("platform url: " + parsed.error());
  auto url = std::move(*parsed);
  auto scheme = url.scheme();
  std::string ws_scheme;
  if (scheme == "http")
    ws_scheme = "ws";
  else if (scheme == "https")
    ws_scheme = "wss";
  else
    return std::unexpected("platform url must be http(s), got " + scheme);
  if (!url.set_scheme(ws_scheme))
    return std::unexpected("platform url scheme could not be rewritten");
  auto path = url.path();
  url.set_path(std::string(util::trim_end_char(path, '/')) + "/agents-api/devices/connect");
  url.set_query(std::nullopt);
  url.set_fragment(std::nullopt);
  return url.serialize();
}

std::expected<std::filesystem::path, std::string> home_folder(window_shell::App& app) {
  auto home = app.home_dir();
  if (!home) return std::unexpected("home directory: " + home.error());
  return *home;
}

}  // namespace

std::string builtin_platform_url() { return VELMORA_PLATFORM_URL; }

// Relative values such as "config" are rejected, so an override always names a rooted location.
std::optional<std::filesystem::path> absolute_path(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  auto trimmed = util::trim(*value);
  if (trimmed.empty() || !trimmed.starts_with('/')) return std::nullopt;
  return std::filesystem::path(trimmed);
}

// Steps run in order and stop at the first error. agents_api_url is built by plain concatenation,
// which relies on platform_url never ending in "/".
std::expected<ShellConfig, std::string> ShellConfig::from_env(window_shell::App& app,
                                                              const std::vector<std::string>& args,
                                                              const FingerprintResolver& resolver) {
  ShellConfig config;
  config.platform_url = resolve_platform_url(args);
  config.agents_api_url = config.platform_url + "/agents-api";

  auto connect_url = resolve_connect_url(config.platform_url);
  if (!connect_url) return std::unexpected(connect_url.error());
  config.connect_url = std::move(*connect_url);

  if (auto root = trimmed_env("QUORB_WORKSPACE_ROOT")) {
    config.workspace_root = *root;
  } else {
    auto home = home_folder(app);
    if (!home) return std::unexpected(home.error());
    config.workspace_root = *home;
  }

  // The home folder is required even when both overrides are set.
  auto home = home_folder(app);
  if (!home) return std::unexpected(home.error());
  // Without SNIVO_HOME, a home of /home/u and no XDG_CONFIG_HOME give /home/u/.config/.snivo.
  if (auto snivo_home = absolute_path(util::env_var("SNIVO_HOME"))) {
    config.snivo_home = *snivo_home;
  } else {
    auto base = absolute_path(util::env_var("XDG_CONFIG_HOME"));
    if (!base) base = std::filesystem::path(util::lossy_utf8(home->string())) / ".config";
    config.snivo_home = *base / ".snivo";
  }

  // A fixed fingerprint skips the resolver entirely, so a missing resolver is only an error when
  // this variable is unset.
  if (auto fixed = trimmed_env("QUORB_DEVICE_FINGERPRINT")) {
    config.device_fingerprint = *fixed;
  } else {
    if (!resolver) return std::unexpected(std::string("device fingerprint: no resolver"));
    auto resolved = resolver(app);
    if (!resolved) return std::unexpected(resolved.error());
    config.device_fingerprint = std::move(*resolved);
  }
  return config;
}

}  // namespace shell
