#pragma once
// Browser sign-in and device pairing, and the session and device commands.
#include <expected>
#include <optional>
#include <string>

#include "runtime/runtime.hpp"
#include "util/json.hpp"
#include "window_shell/window_shell.hpp"

namespace signin {

std::string device_name();

runtime::Task<std::expected<void, std::string>> begin_desktop_login(window_shell::App& app);
runtime::Task<std::expected<std::string, std::string>> finish_desktop_login(window_shell::App& app);

// Commands.
runtime::Task<std::expected<void, std::string>> desktop_login_start(window_shell::App& app);
runtime::Task<std::expected<std::string, std::string>> desktop_login_wait(window_shell::App& app);
runtime::Task<void> desktop_cancel_login(window_shell::App& app);
util::Json desktop_session();  // DesktopSessionInfo or null
std::expected<void, std::string> desktop_save_session(const std::string& session);
std::expected<util::Json, std::string> desktop_device_info(window_shell::App& app);
runtime::Task<std::expected<void, std::string>> desktop_logout(window_shell::App& app);
runtime::Task<std::expected<void, std::string>> disconnect_device(window_shell::App& app);

}  // namespace signin
