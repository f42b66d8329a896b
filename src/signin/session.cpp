// The session and device commands: thin steps over the credential store, the local state file
// and the runner supervisor.
#include "keychain/keychain.hpp"
#include "local_state/local_state.hpp"
#include "shell_state/shell.hpp"
#include "sidecar/supervisor.hpp"
#include "signin/signin.hpp"
#include "util/text.hpp"

namespace signin {

namespace {

// Turns an absent value into JSON null, so the page always sees the key, holding null rather than
// missing.
util::Json text_or_null(const std::optional<std::string>& value) {
  return value ? util::Json(*value) : util::Json(nullptr);
}

// After the stored credentials changed: the device record goes (a failure there is not the
// page's concern) and the runner stops.
void forget_device(window_shell::App& app) {
  (void)local_state::clear_device(app);
  // The supervisor is told to disconnect only when the shell state is registered and holds one;
  // otherwise only the device record is cleared.
  if (auto shell = app.state<shell::Shell>(); shell && shell->supervisor)
    shell->supervisor->disconnect();
}

}  // namespace

// Returns JSON null when the stored credentials hold no session, so mode and org slug are never
// reported without a user.
util::Json desktop_session() {
  auto credentials = keychain::load();
  if (!credentials.session) return nullptr;
  util::Json info = util::Json::object();
  info["user"] = *credentials.session;
  info["mode"] = text_or_null(credentials.mode);
  info["orgSlug"] = text_or_null(credentials.org_slug);
  return info;
}

std::expected<void, std::string> desktop_save_session(const std::string& session) {
  return keychain::update_session(session);
}

// A local state load error is returned before the shell state is checked; paths go through lossy
// UTF-8 conversion, so bytes that are not UTF-8 still yield a string.
std::expected<util::Json, std::string> desktop_device_info(window_shell::App& app) {
  auto state = local_state::load(app);
  if (!state) return std::unexpected(state.error());
  auto shell = app.state<shell::Shell>();
  if (!shell) return std::unexpected("shell state not registered");
  util::Json info = util::Json::object();
  info["deviceId"] = text_or_null(state->device_id);
  info["workspaceRoot"] = util::lossy_utf8(shell->config.workspace_root.native());
  info["snivoHome"] = util::lossy_utf8(shell->config.snivo_home.native());
  // Paired needs both ids: a device id without an organisation id reports false.
  info["paired"] = state->device_id.has_value() && state->org_id.has_value();
  return info;
}

// The keychain is cleared first; if that fails, the device record and the runner are left as they
// were.
runtime::Task<std::expected<void, std::string>> desktop_logout(window_shell::App& app) {
  if (auto cleared = keychain::clear(); !cleared) co_return std::unexpected(cleared.error());
  forget_device(app);
  co_return std::expected<void, std::string>{};
}

// Uses keychain::update with only clear_token_and_device set, where logout calls keychain::clear;
// a failed update leaves the device record and the runner untouched.
runtime::Task<std::expected<void, std::string>> disconnect_device(window_shell::App& app) {
  auto updated = keychain::update(keychain::Change{.clear_token_and_device = true});
  if (!updated) co_return std::unexpected(updated.error());
  forget_device(app);
  co_return std::expected<void, std::string>{};
}

}  // namespace signin
