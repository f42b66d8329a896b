#pragma once
// Browser sign-in and device pairing, and the session and device commands.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/runtime.hpp"
#include "shell_state/login_slot.hpp"
#include "util/json.hpp"
#include "window_shell/window_shell.hpp"

namespace signin {

// How long a wait for the browser's hand-off lasts, and the token exchange in all.
inline constexpr std::chrono::seconds kLoginWaitLimit{180};
inline constexpr std::chrono::seconds kPairingTimeout{20};

// The shell's version and the runner version reported at pairing, and the build target.
std::string_view app_version();
inline constexpr std::string_view kRunnerVersion = "1.0.0";
std::string_view target_os();    // "linux", "macos"
std::string_view target_arch();  // "x86_64", "aarch64"

// QUORB_DEVICE_NAME when non-empty after trimming, else the host name, else "Velmora desktop".
std::string device_name();

// ---------------------------------------------------------------- sign-in

// Starts a sign-in: callback server, browser. A start while another sign-in is pending or
// waited for is refused with "login_already_pending".
runtime::Task<std::expected<void, std::string>> begin_desktop_login(window_shell::App& app);
// Waits for the hand-off (at most `wait_limit`), redeems it, stores the credentials, records the
// device and connects the runner. Gives the user text.
runtime::Task<std::expected<std::string, std::string>> finish_desktop_login(
    window_shell::App& app, runtime::Duration wait_limit = kLoginWaitLimit);

// Empties the slot, destroying whatever receivers and sender it holds.
runtime::Task<void> clear_login_slot(runtime::AsyncMutexed<LoginSlot>& slot);

// ---------------------------------------------------------------- the token exchange

struct TokenResponse {
  std::string token;
  std::optional<std::string> device_id;  // "deviceId"
  bool operator==(const TokenResponse&) const = default;
};

// The compact TokenRequest body, keys in their fixed order.
std::string token_request_body(const std::string& code, const std::string& name,
                               const std::string& fingerprint);
// A 2xx body. Error: "pairing response was not JSON".
std::expected<TokenResponse, std::string> parse_token_response(std::string_view body);
// The message for another status: the body's "error" text, else "HTTP <code> <reason>".
std::string rejection_message(long status, std::string_view body);
// The standard reason phrase, or "<unknown status code>".
std::string_view status_reason(long status);

// One POST of the pairing code to the agents API, on a blocking worker.
runtime::Task<std::expected<TokenResponse, std::string>> redeem_pairing(
    window_shell::App& app, const std::string& code, runtime::Duration timeout = kPairingTimeout);

// ---------------------------------------------------------------- commands

runtime::Task<std::expected<void, std::string>> desktop_login_start(window_shell::App& app);
runtime::Task<std::expected<std::string, std::string>> desktop_login_wait(window_shell::App& app);
runtime::Task<void> desktop_cancel_login(window_shell::App& app);
util::Json desktop_session();  // DesktopSessionInfo or null
std::expected<void, std::string> desktop_save_session(const std::string& session);
std::expected<util::Json, std::string> desktop_device_info(window_shell::App& app);
runtime::Task<std::expected<void, std::string>> desktop_logout(window_shell::App& app);
runtime::Task<std::expected<void, std::string>> disconnect_device(window_shell::App& app);

}  // namespace signin
