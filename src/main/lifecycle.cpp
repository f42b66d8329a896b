/*
 * Connects the shell to the window library. make_builder registers the plugins and hooks, and
 * setup runs once the app exists. setup opens the keychain and reads the configuration, taking the
 * local state's startup fingerprint when no fixed one is configured. It then builds the tray,
 * locates the runner and starts its supervisor, connecting it when a token is stored. Last, it
 * registers the Shell and ChromeState states before preparing and showing the main window. Run
 * events coordinate exit: the first exit request is held back while a graceful stop of the runner
 * runs.
 */
#include "main/lifecycle.hpp"

#include "chrome/chrome.hpp"
#include "keychain/keychain.hpp"
#include "local_state/local_state.hpp"
#include "main/dispatcher.hpp"
#include "main/notifications.hpp"
#include "main/tabs.hpp"
#include "main/tray.hpp"
#include "shell_state/shell.hpp"
#include "sidecar/supervisor.hpp"
#include "staging/staging.hpp"
#include "util/text.hpp"
#include "util/url.hpp"

namespace shell {

using window_shell::App;

void open_window(App& app, const std::string& platform_url) {
  auto window = app.get_window("main");
  // Without a "main" window nothing is shown.
  if (!window) return;
  (void)window->show();
  // The declared window already loads the built-in page.
  if (util::trim_end_char(platform_url, '/') == builtin_platform_url()) return;
  auto url = util::Url::parse(platform_url);
  // A URL that does not parse leaves the built-in page in place.
  if (!url) return;
  (void)window->navigate(url->serialize());
}

window_shell::Status setup(App& app, const std::vector<std::string>& args) {
  // The steps run in order, and the first failure ends setup with its error before any later step
  // runs.
  if (auto opened = keychain::init(app); !opened) return std::unexpected(opened.error());
  auto config = ShellConfig::from_env(app, args, local_state::startup_fingerprint);
  if (!config) return std::unexpected(config.error());
  auto status_item = build_tray(app);
  if (!status_item) return std::unexpected(status_item.error());
  install_notification_click_forwarder(app);

  auto runner = staging::locate_runner(app, app.context().config.version);
  sidecar::SidecarConfig sidecar_config{
      .binary = std::move(runner.binary),
      .connect_url = config->connect_url,
      .workspace_root = config->workspace_root,
      .snivo_home = config->snivo_home,
      .runner_dir = std::move(runner.runner_dir),
  };
  // The supervisor is handed the tray's status item.
  auto supervisor = sidecar::Supervisor::create(app, std::move(sidecar_config), *status_item);
  // An empty token is passed on as well: only a missing one means "not signed in".
  if (auto token = keychain::load().token) supervisor->connect(*token);

  // The states are registered only now; commands that run before this answer "state ... is not
  // managed".
  auto state = std::make_shared<Shell>();
  state->config = *config;
  state->supervisor = supervisor;
  app.manage(state);
  app.manage(std::make_shared<chrome::ChromeState>());
  // The window is prepared before it is shown or navigated.
  chrome::prepare_window(app);
  open_window(app, config->platform_url);
  return {};
}

void on_window_event(App&, const window_shell::WindowPtr& window,
                     window_shell::WindowEvent& event) {
  // Only close requests that come with a window are handled.
  if (event.kind != window_shell::WindowEvent::Kind::CloseRequested || !window) return;
  // Closing the main window keeps the shell running in the tray; detached windows close.
  if (window->label() != "main") return;
  if (event.prevent_close) event.prevent_close();
  (void)window->hide();
}

void on_run_event(App& app, window_shell::RunEvent& event, std::atomic<bool>& exit_requested) {
  using Kind = window_shell::RunEvent::Kind;
  if (event.kind == Kind::ExitRequested) {
    // The first request waits for the runner's graceful stop; the exit task then asks again.
    if (exit_requested.exchange(true, std::memory_order_seq_cst)) return;
    if (event.prevent_exit) event.prevent_exit();
    runtime::spawn(sidecar::graceful_exit(app));
  } else if (event.kind == Kind::Exit) {
    // On the final exit the supervisor is shut down, if Shell was ever registered.
    if (auto state = app.state<Shell>()) state->supervisor->shutdown();
  }
}

void on_second_instance(App& app, std::vector<std::string>, std::string) { show_window(app); }

window_shell::Builder make_builder(std::vector<std::string> args,
                                   std::shared_ptr<std::atomic<bool>> exit_requested) {
  window_shell::Builder builder;
  builder.hooks.on_second_instance = on_second_instance;
  builder.plugins = {"single-instance", "opener", "notification", "dialog"};
  builder.manage(std::make_shared<DropAckState>());
  builder.hooks.invoke_handler = invoke_handler;
  builder.hooks.app_menu = app_menu;
  builder.hooks.setup = [args](App& app) { return setup(app, args); };
  builder.hooks.on_window_event = on_window_event;
  // The exit flag is shared through the shared_ptr, so every run event sees the same flag.
  builder.hooks.on_run_event = [exit_requested](App& app, window_shell::RunEvent& event) {
    on_run_event(app, event, *exit_requested);
  };
  builder.args = std::move(args);
  return builder;
}

}  // namespace shell
