#pragma once
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace window_shell {
class App;
}

namespace shell {

// The shell's whole run-time configuration, resolved once in set-up; read-only afterwards.
struct ShellConfig {
  std::string platform_url;    // never ends in "/"
  std::string agents_api_url;  // platform_url + "/agents-api"
  std::string connect_url;     // ws(s) address the runner connects to
  std::filesystem::path workspace_root;
  std::filesystem::path snivo_home;
  std::string device_fingerprint;

  // The fingerprint source when QUORB_DEVICE_FINGERPRINT is not set (the stored / machine
  // fingerprint resolution of local_state).
  using FingerprintResolver =
      std::function<std::expected<std::string, std::string>(window_shell::App&)>;

  // `args` are the process arguments, the program path first.
  static std::expected<ShellConfig, std::string> from_env(window_shell::App& app,
                                                          const std::vector<std::string>& args,
                                                          const FingerprintResolver& resolver);
};

// The deployment's built-in platform URL: https, no path, no trailing "/".
std::string builtin_platform_url();

// Trimmed value when non-empty and absolute ("/..."), else nothing.
std::optional<std::filesystem::path> absolute_path(const std::optional<std::string>& value);

}  // namespace shell
