#pragma once
// The encrypted per-machine credential store ("credentials.enc") with its process-wide cache.
#include <expected>
#include <optional>
#include <string>

namespace window_shell {
class App;
}

namespace keychain {

// The signed-in device's record; all absent means no device is signed in.
struct Credentials {
  std::optional<std::string> token;
  std::optional<std::string> session;
  std::optional<std::string> mode;
  std::optional<std::string> org_slug;
  std::optional<std::string> device_id;
  bool operator==(const Credentials&) const = default;
};

// A change applied by update(); the one in use drops token and device_id.
struct Change {
  bool clear_token_and_device = false;
};

std::expected<void, std::string> init(window_shell::App& app);
Credentials load();
std::expected<Credentials, std::string> store_login(std::string session, std::string token,
                                                    std::optional<std::string> device_id,
                                                    std::optional<std::string> mode,
                                                    std::optional<std::string> org_slug);
std::expected<void, std::string> update_session(std::string session);
std::expected<Credentials, std::string> update(const Change& change);
std::expected<void, std::string> clear();

}  // namespace keychain
