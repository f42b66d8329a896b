#include "main/notifications.hpp"

#include "util/text.hpp"

namespace shell {

window_shell::Result<bool> desktop_notify(window_shell::App& app, const std::string& title,
                                          const std::string& body,
                                          const std::optional<std::string>& url) {
  window_shell::Notification notification{.title = title, .body = body, .extra = {}};
  // The link is kept exactly as given; only a blank one is left out.
  if (url && !util::trim(*url).empty()) notification.extra.emplace("quorb_url", util::Json(*url));
  if (auto shown = app.show_notification(notification); !shown)
    return std::unexpected("notification show: " + shown.error());
  return true;
}

void install_notification_click_forwarder(window_shell::App& app) {
  // Clicks arrive on the notification service's own thread; emitting is safe from any thread.
  app.on_notification_action([&app](const window_shell::NotificationAction& action) {
    if (action.action_id != "tap" || !action.notification) return;
    const auto& extra = action.notification->extra;
    auto link = extra.find("quorb_url");
    if (link == extra.end() || !link->second.is_string()) return;
    (void)app.emit("desktop://notification-clicked", link->second);
  });
}

}  // namespace shell
