/*
 * Keeps the signed-in device's credentials in a sealed file under the configuration directory,
 * with one process-wide cached copy. init() fixes the directory and machine identifiers in STORE
 * and imports a plain legacy file. The first load reads and opens the file, reseals it when the
 * identifiers call for it, decodes it and caches the result. Every change goes through
 * change_record. It applies the change to a copy of the cached record and seals the file only when
 * the record differs. The cache is updated only after that write succeeds. kFields gives encoding,
 * decoding and the UTF-8 check one shared field order.
 */
#include "keychain/keychain.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <mutex>

#include "credential_store/credential_store.hpp"
#include "util/fs.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "window_shell/window_shell.hpp"

namespace keychain {

namespace {

namespace fs = std::filesystem;
using util::Json;

// Both names are resolved inside the configuration directory chosen by init().
constexpr const char* kStoreFile = "credentials.enc";
constexpr const char* kLegacyFile = "credentials.json";
// The writer's limit too: a larger file is not one the store wrote.
constexpr std::size_t kMaxFile = credential_store::kMaxFileSize;

// Set by init(): the directory the file lives in and the machine identifiers it is sealed for.
struct StoreConfig {
  fs::path dir;
  machine_id::MachineIds machine_ids;
};

template <class T>
struct Guarded {
  std::mutex mutex;
  std::optional<T> value;
};

// Lock order: CACHE before STORE.
Guarded<StoreConfig> STORE;
// Once set, CACHE.value holds the record as last loaded or written, the empty one included, so the
// file is read at most once until reset.
Guarded<Credentials> CACHE;
// Guarded by STORE.mutex.
std::optional<machine_id::MachineIds> machine_ids_override;

// Field order of the record, which is also the key order of the sealed plaintext.
constexpr std::pair<const char*, std::optional<std::string> Credentials::*> kFields[] = {
    {"token", &Credentials::token},         {"session", &Credentials::session},
    {"mode", &Credentials::mode},           {"org_slug", &Credentials::org_slug},
    {"device_id", &Credentials::device_id},
};

void print_line(const std::string& line) { util::log_line(line); }

std::optional<fs::path> store_path() {
  std::lock_guard lock(STORE.mutex);
  if (!STORE.value) return std::nullopt;
  return STORE.value->dir / kStoreFile;
}

// Before init() this gives an empty set of identifiers.
machine_id::MachineIds machine_ids() {
  std::lock_guard lock(STORE.mutex);
  return STORE.value ? STORE.value->machine_ids : machine_id::MachineIds{};
}

// Seals exactly the legacy bytes (not re-encoded) so nothing the old file held is reinterpreted.
void import_legacy(const fs::path& dir, const machine_id::MachineIds& ids) {
  const fs::path legacy = dir / kLegacyFile;
  auto bytes = util::read_file(legacy, kMaxFile);
  if (!bytes) {
    // A missing legacy file is the usual case and stays silent; any other read failure is printed,
    // and the legacy file stays in place.
    if (bytes.error() != "not found") {
      print_line("credential import: read " + legacy.string() + ": " + bytes.error());
    }
    return;
  }
  // Text that is not JSON is neither imported nor removed.
  if (!util::is_json_value(*bytes)) return;
  if (auto written = credential_store::write_payload(dir / kStoreFile, *bytes, ids); !written) {
    print_line("credential import: " + written.error());
    return;
  }
  // The legacy file is removed only after the sealed file is written, and a failed removal is
  // ignored. init() imports only while the sealed file is absent, so a leftover is not imported
  // again.
  std::error_code ignored;
  fs::remove(legacy, ignored);
}

Credentials read_sealed(const fs::path& path, const machine_id::MachineIds& ids) {
  auto text = util::read_file(path, kMaxFile);
  // A missing, oversized or non-UTF-8 file gives the empty record, as does one that no available
  // identifier opens.
  if (!text || !util::is_valid_utf8(*text)) return {};
  auto opened = credential_store::open(*text, ids);
  if (!opened) return {};
  // The opened plaintext is returned even when resealing fails; the failure is only printed, and
  // the reseal is tried again when the file is next read.
  if (credential_store::needs_rewrap(*opened, ids)) {
    if (auto resealed = credential_store::write_payload(path, opened->plaintext, ids); !resealed) {
      print_line("credential rewrap: " + resealed.error());
    }
  }
  // Plaintext that is not a JSON object of strings or nulls also gives the empty record.
  return decode_credentials(opened->plaintext).value_or(Credentials{});
}

// The caller holds CACHE.mutex.
Credentials load_locked(std::optional<Credentials>& cache) {
  if (cache) return *cache;
  const auto ids = machine_ids();
  const auto path = store_path();
  // Called before init(), this caches the empty record, and later loads return it without reading
  // the file, so init() must come first.
  cache = path ? read_sealed(*path, ids) : Credentials{};
  return *cache;
}

std::expected<void, std::string> write(const Credentials& credentials) {
  const auto path = store_path();
  if (!path) return std::unexpected(std::string("credential store not initialized"));
  // The check runs before sealing, so nothing is written when any field is not UTF-8; the error
  // names the first such field in kFields order.
  for (const auto& [key, member] : kFields) {
    const auto& value = credentials.*member;
    if (value && !util::is_valid_utf8(*value)) {
      return std::unexpected("encode credentials: invalid UTF-8 in `" + std::string(key) + "`");
    }
  }
  return credential_store::write_payload(*path, encode_credentials(credentials), machine_ids());
}

template <class F>
std::expected<Credentials, std::string> change_record(F&& change) {
  std::lock_guard lock(CACHE.mutex);
  const Credentials current = load_locked(CACHE.value);
  Credentials next = current;
  change(next);
  // update_session with the session already stored leaves the record equal, so nothing is written
  // and the cache keeps the same value.
  if (next != current) {
    // On a failed write the cache keeps the old record, so load() goes on matching the file on
    // disk.
    if (auto written = write(next); !written) return std::unexpected(written.error());
  }
  CACHE.value = next;
  return next;
}

}  // namespace

std::string encode_credentials(const Credentials& credentials) {
  Json object = Json::object();
  for (const auto& [key, member] : kFields) {
    // Absent fields are omitted, while a present empty string is written as "", which keeps the
    // two apart.
    if (const auto& value = credentials.*member) object[key] = *value;
  }
  return util::json_compact(object);
}

std::optional<Credentials> decode_credentials(std::string_view text) {
  auto json = util::parse_json_strict(text);
  if (!json || !json->is_object()) return std::nullopt;
  Credentials credentials;
  for (const auto& [key, member] : kFields) {
    auto value = util::json_optional_string(*json, key);
    // A known key holding anything but a string or null rejects the whole text; absent keys stay
    // absent.
    if (!value) return std::nullopt;
    credentials.*member = std::move(*value);
  }
  return credentials;
}

std::expected<void, std::string> init(window_shell::App& app) {
  auto dir = app.app_config_dir();
  if (!dir) return std::unexpected("config dir: " + dir.error());
  if (auto made = util::make_private_dir(*dir); !made)
    return std::unexpected("config dir: " + made.error());

  std::optional<machine_id::MachineIds> fixed;
  {
    std::lock_guard lock(STORE.mutex);
    // Only the override is read under the lock; reading the machine and the import run without it.
    fixed = machine_ids_override;
  }
  const machine_id::MachineIds ids = fixed ? *fixed : machine_id::current();

  struct stat st {};
  // Any stat failure, not only a missing file, leads to an import attempt. The import writes
  // through credential_store directly, because STORE is not set yet.
  if (::stat((*dir / kStoreFile).c_str(), &st) != 0) import_legacy(*dir, ids);

  std::lock_guard lock(STORE.mutex);
  // A second init() replaces the configuration but leaves the cache as loaded.
  STORE.value = StoreConfig{*dir, ids};
  return {};
}

Credentials load() {
  std::lock_guard lock(CACHE.mutex);
  return load_locked(CACHE.value);
}

std::expected<Credentials, std::string> store_login(std::string session, std::string token,
                                                    std::optional<std::string> device_id,
                                                    std::optional<std::string> mode,
                                                    std::optional<std::string> org_slug) {
  // Replaces the whole record, so a field passed as nothing becomes absent even if it was stored
  // before.
  return change_record([&](Credentials& record) {
    record = Credentials{.token = std::move(token),
                         .session = std::move(session),
                         .mode = std::move(mode),
                         .org_slug = std::move(org_slug),
                         .device_id = std::move(device_id)};
  });
}

std::expected<void, std::string> update_session(std::string session) {
  auto stored = change_record([&](Credentials& record) { record.session = std::move(session); });
  if (!stored) return std::unexpected(stored.error());
  return {};
}

std::expected<Credentials, std::string> update(const Change& change) {
  return change_record([&](Credentials& record) {
    // Without clear_token_and_device the record stays equal and nothing is written.
    if (change.clear_token_and_device) {
      record.token.reset();
      record.device_id.reset();
    }
  });
}

std::expected<void, std::string> clear() {
  std::lock_guard lock(CACHE.mutex);
  if (const auto path = store_path()) {
    // Before init() no file is removed, yet the cache is still emptied.
    if (::unlink(path->c_str()) != 0) {
      const int err = errno;
      if (err != ENOENT) {
        return std::unexpected("remove " + path->string() + ": " + util::os_error(err));
      }
    }
  }
  // The cache becomes the empty record rather than unloaded, so the next load() does not read the
  // disk.
  CACHE.value = Credentials{};
  return {};
}

namespace testing {

void reset() {
  // Takes the locks in the documented order, cache then store.
  std::lock_guard cache(CACHE.mutex);
  std::lock_guard store(STORE.mutex);
  CACHE.value.reset();
  STORE.value.reset();
  machine_ids_override.reset();
}

void use_machine_ids(std::optional<machine_id::MachineIds> ids) {
  std::lock_guard lock(STORE.mutex);
  // Only init() reads the override, so it must be set before init() to take effect.
  machine_ids_override = std::move(ids);
}

}  // namespace testing

}  // namespace keychain
