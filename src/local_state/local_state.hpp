#pragma once
// The unencrypted device state "desktop-state.json".
#include <expected>
#include <optional>
#include <string>

namespace window_shell {
class App;
}

namespace local_state {

struct LocalState {
  std::string fingerprint;
  std::optional<std::string> device_id;
  std::optional<std::string> org_id;
  bool operator==(const LocalState&) const = default;
};

std::expected<LocalState, std::string> load(window_shell::App& app);
std::expected<LocalState, std::string> set_device(window_shell::App& app, const std::string& device_id,
                                                  const std::string& org_id);
std::expected<void, std::string> clear_device(window_shell::App& app);
std::expected<LocalState, std::string> update_fingerprint(window_shell::App& app,
                                                          const std::string& fingerprint);
std::expected<LocalState, std::string> ensure_fingerprint_with(window_shell::App& app,
                                                               const std::string& fingerprint);
// The start-up fingerprint resolution (stored fingerprint, stored credentials, machine identity).
std::expected<std::string, std::string> startup_fingerprint(window_shell::App& app);

}  // namespace local_state
