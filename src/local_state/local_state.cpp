/*
 * Keeps a small JSON record in the application configuration directory: a fingerprint and optional
 * device and organisation ids. Every read, and every read-change-write cycle, runs under one
 * process-wide mutex, so the cycles never interleave. Each change callback returns whether the
 * changed state should be written. A missing, oversized, non-regular or undecodable file reads as
 * the default record, and writes replace the whole file. startup_fingerprint combines the stored
 * fingerprint, the keychain's pairing state and a freshly computed fingerprint to decide what to
 * record.
 */
#include "local_state/local_state.hpp"

#include <mutex>

#include "device_identity/device_identity.hpp"
#include "keychain/keychain.hpp"
#include "util/fs.hpp"
#include "util/json.hpp"
#include "util/text.hpp"
#include "window_shell/window_shell.hpp"

namespace local_state {

namespace {

namespace fs = std::filesystem;
using util::Json;

// The file lives in the directory that path() returns.
constexpr const char* kFileName = "desktop-state.json";
// The record is a few hundred bytes; a larger file is not ours and reads as the default, so
// nothing larger is written either.
constexpr std::size_t kMaxFile = 1024 * 1024;

// Main-thread commands and the sign-in worker both run read-change-write cycles.
std::mutex cycle_mutex;

// The caller holds cycle_mutex.
std::expected<LocalState, std::string> load_locked(const fs::path& file) {
  auto text = util::read_file(file, kMaxFile);
  if (!text) {
    // A FIFO or device in the file's place holds no record, like a file that does not parse.
    if (text.error() == "not found" || text.error() == "too large" ||
        text.error() == util::kNotRegularFile)
      return LocalState{};
    // Other read failures, such as a denied permission, are returned, so a cycle never overwrites
    // a record it could not read.
    return std::unexpected("read " + file.string() + ": " + text.error());
  }
  // Text that is not a valid record reads as the default record, and the next write replaces it.
  return decode(*text).value_or(LocalState{});
}

template <class F>
std::expected<LocalState, std::string> change_file(window_shell::App& app, F&& change) {
  std::lock_guard lock(cycle_mutex);
  auto file = path(app);
  if (!file) return std::unexpected(file.error());
  auto state = load_locked(*file);
  if (!state) return state;
  // A false return means the loaded state needs no write; that state is returned unchanged.
  if (!change(*state)) return state;
  if (auto written = write(*file, *state); !written) return std::unexpected(written.error());
  return state;
}

}  // namespace

// Creates the private configuration directory on each call, so the first write finds it in place.
std::expected<fs::path, std::string> path(window_shell::App& app) {
  auto dir = app.app_config_dir();
  if (!dir) return std::unexpected("config dir: " + dir.error());
  if (auto made = util::make_private_dir(*dir); !made)
    return std::unexpected("config dir: " + made.error());
  return *dir / kFileName;
}

std::string encode(const LocalState& state) {
  // The fingerprint is always written, empty or not; the ids only when present.
  Json object{{"fingerprint", state.fingerprint}};
  if (state.device_id) object["device_id"] = *state.device_id;
  if (state.org_id) object["org_id"] = *state.org_id;
  return util::json_pretty(object);
}

std::optional<LocalState> decode(std::string_view text) {
  auto json = util::parse_json_strict(text);
  if (!json || !json->is_object()) return std::nullopt;
  // The fingerprint must be a string, and the ids may be absent or null. Any other type rejects
  // the record, which then reads as the default.
  auto fingerprint = util::json_required_string(*json, "fingerprint");
  auto device_id = util::json_optional_string(*json, "device_id");
  auto org_id = util::json_optional_string(*json, "org_id");
  if (!fingerprint || !device_id || !org_id) return std::nullopt;
  return LocalState{std::move(*fingerprint), std::move(*device_id), std::move(*org_id)};
}

std::expected<void, std::string> write(const fs::path& file, const LocalState& state) {
  for (const auto* text : {&state.fingerprint, state.device_id ? &*state.device_id : nullptr,
                           state.org_id ? &*state.org_id : nullptr}) {
    if (text && !util::is_valid_utf8(*text)) {
      return std::unexpected(std::string("encode state: invalid UTF-8"));
    }
  }
  const std::string text = encode(state);
  // The limit matches the read limit, since a larger file would read back as the default record.
  if (text.size() > kMaxFile) {
    return std::unexpected("encode state: " + std::to_string(text.size()) +
                           " bytes, more than the " + std::to_string(kMaxFile) +
                           " the state file is read with");
  }
  // Replaced through a temporary rather than rewritten in place, so that a crash part-way
  // through cannot leave a truncated file that would read as the default record and lose the
  // ids.
  return util::replace_file(file, text);
}

std::expected<LocalState, std::string> load(window_shell::App& app) {
  std::lock_guard lock(cycle_mutex);
  auto file = path(app);
  if (!file) return std::unexpected(file.error());
  return load_locked(*file);
}

std::expected<LocalState, std::string> set_device(window_shell::App& app,
                                                  const std::string& device_id,
                                                  const std::string& org_id) {
  // Always writes, even when the same values are already stored.
  return change_file(app, [&](LocalState& state) {
    state.device_id = device_id;
    state.org_id = org_id;
    return true;
  });
}

std::expected<void, std::string> clear_device(window_shell::App& app) {
  auto written = change_file(app, [](LocalState& state) {
    state.device_id.reset();
    state.org_id.reset();
    return true;
  });
  if (!written) return std::unexpected(written.error());
  return {};
}

std::expected<LocalState, std::string> update_fingerprint(window_shell::App& app,
                                                          const std::string& fingerprint) {
  return change_file(app, [&](LocalState& state) {
    state.fingerprint = fingerprint;
    return true;
  });
}

std::expected<LocalState, std::string> ensure_fingerprint_with(window_shell::App& app,
                                                               const std::string& fingerprint) {
  return change_file(app, [&](LocalState& state) {
    // A fingerprint of only whitespace counts as missing; a stored one is left alone and nothing
    // is written.
    if (!util::trim(state.fingerprint).empty()) return false;
    state.fingerprint = fingerprint;
    return true;
  });
}

std::expected<std::string, std::string> startup_fingerprint(window_shell::App& app) {
  auto state = load(app);
  if (!state) return std::unexpected(state.error());
  // Trimmed so that stray whitespace in the file neither counts as a change nor hides an empty
  // fingerprint.
  const std::string stored = util::trim(state->fingerprint);
  // keychain::load() before keychain::init() gives the empty record, so the device would then read
  // as unpaired.
  const keychain::Credentials credentials = keychain::load();
  // An empty token or device id counts like an absent one.
  const bool paired = credentials.token && !credentials.token->empty() && credentials.device_id &&
                      !credentials.device_id->empty();
  // When changed, update_fingerprint records the new value, and the ensure that follows writes
  // only if the file's fingerprint is still blank. An unpaired device whose stored fingerprint
  // differs gets no write at all.
  const auto resolved = device_identity::resolve_fingerprint(stored, paired);
  // A failed write only means the fingerprint is recorded at a later start instead.
  if (resolved.changed) {
    (void)update_fingerprint(app, resolved.fingerprint);
    (void)ensure_fingerprint_with(app, resolved.fingerprint);
  } else if (stored.empty()) {
    (void)ensure_fingerprint_with(app, resolved.fingerprint);
  }
  // The fresh fingerprint is returned whether or not any write succeeded.
  return resolved.fingerprint;
}

}  // namespace local_state
