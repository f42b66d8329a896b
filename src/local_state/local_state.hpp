#pragma once
// The unencrypted device state "desktop-state.json": the device fingerprint and, once the device
// is paired, the device id and the organisation id. No cache: every operation reads the file,
// changes the record and writes the whole file back. Operations in this process are serialised,
// so a read-change-write cycle on one thread never loses another thread's change.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace window_shell {
class App;
}

namespace local_state {

struct LocalState {
  std::string fingerprint;  // empty when none has been recorded
  std::optional<std::string> device_id;
  std::optional<std::string> org_id;
  bool operator==(const LocalState&) const = default;
};

// A missing or unreadable file is the default record, never an error. Errors: "config dir: ",
// "read <path>: " with the cause.
std::expected<LocalState, std::string> load(window_shell::App& app);
std::expected<LocalState, std::string> set_device(window_shell::App& app,
                                                  const std::string& device_id,
                                                  const std::string& org_id);
// Drops both ids; the fingerprint stays.
std::expected<void, std::string> clear_device(window_shell::App& app);
std::expected<LocalState, std::string> update_fingerprint(window_shell::App& app,
                                                          const std::string& fingerprint);
// Records `fingerprint` only when the stored one is blank; otherwise returns the stored record.
std::expected<LocalState, std::string> ensure_fingerprint_with(window_shell::App& app,
                                                               const std::string& fingerprint);
// The fingerprint for ShellConfig when no fixed one is configured: the machine's fingerprint,
// recorded when none is stored or when it changed for a paired device. Fails only when the
// state cannot be loaded; a failed write is not reported.
std::expected<std::string, std::string> startup_fingerprint(window_shell::App& app);

// The file's path in the configuration directory (created when missing).
std::expected<std::filesystem::path, std::string> path(window_shell::App& app);
// Two-space pretty JSON, keys in field order, absent ids left out, no line break at the end.
std::string encode(const LocalState& state);
// Nothing when the text is not an object with a string `fingerprint` (ids: string or null), has
// a repeated key, or has anything but white space after it.
std::optional<LocalState> decode(std::string_view text);
// Replaces the file through a temporary beside it; errors name the temporary. A record larger
// than the reader takes is refused ("encode state: ...") and nothing is written.
std::expected<void, std::string> write(const std::filesystem::path& file, const LocalState& state);

}  // namespace local_state
