/*
 * Declares how to post a desktop notification with an optional link, and how to install the
 * handler that re-emits clicked links as an app event.
 */
#pragma once
#include <optional>
#include <string>

#include "window_shell/window_shell.hpp"

namespace shell {

window_shell::Result<bool> desktop_notify(window_shell::App& app, const std::string& title,
                                          const std::string& body,
                                          const std::optional<std::string>& url);
void install_notification_click_forwarder(window_shell::App& app);

}  // namespace shell
