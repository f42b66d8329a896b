#pragma once
// The encrypted per-machine credential store ("credentials.enc") with its process-wide cache.
// The file is read and opened at most once per process; every successful change seals it again.
//
// Locks: every operation but init() holds the cache mutex for its whole run, disk work
// included, and takes the store-configuration mutex briefly inside it (never the other way
// round); init() takes the store-configuration mutex alone.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "machine_id/machine_id.hpp"

namespace window_shell {
class App;
}

namespace keychain {

// The signed-in device's record; all absent means no device is signed in. An absent field
// differs from a present empty text.
struct Credentials {
  std::optional<std::string> token;
  std::optional<std::string> session;
  std::optional<std::string> mode;
  std::optional<std::string> org_slug;
  std::optional<std::string> device_id;
  bool operator==(const Credentials&) const = default;
};

// A change applied by update(); the one in use drops token and device_id (device disconnect).
struct Change {
  bool clear_token_and_device = false;
};

// Once, by the setup hook, before any other operation: the configuration directory, the one
// read of the machine identifiers, and the one-time import of a plain "credentials.json".
// Error: "config dir: " + cause. A failed import is printed, never returned.
std::expected<void, std::string> init(window_shell::App& app);
// Never fails: anything that keeps the credentials from being read gives the empty record.
Credentials load();
std::expected<Credentials, std::string> store_login(std::string session, std::string token,
                                                    std::optional<std::string> device_id,
                                                    std::optional<std::string> mode,
                                                    std::optional<std::string> org_slug);
std::expected<void, std::string> update_session(std::string session);
std::expected<Credentials, std::string> update(const Change& change);
// Removes "credentials.enc" (a missing file counts as removed) and empties the cache.
std::expected<void, std::string> clear();

// The sealed plaintext: compact JSON of the present fields, keys in field order ("{}" when
// empty).
std::string encode_credentials(const Credentials& credentials);
// Nothing when the text is not a JSON object whose known keys hold strings or null.
std::optional<Credentials> decode_credentials(std::string_view text);

namespace testing {
// Back to the state of a fresh process: store not initialised, cache not loaded.
void reset();
// init() takes these instead of reading the machine (nothing: read the machine again).
void use_machine_ids(std::optional<machine_id::MachineIds> ids);
}  // namespace testing

}  // namespace keychain
