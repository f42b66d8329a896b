/*
 * Stops the supervisor's runner gracefully, when there is one, then asks the app to exit with code
 * 0.
 */
#include "shell_state/shell.hpp"
#include "sidecar/supervisor.hpp"

namespace sidecar {

runtime::Task<void> graceful_exit(window_shell::App& app) {
  if (auto shell = app.state<shell::Shell>(); shell && shell->supervisor)
    co_await shell->supervisor->shutdown_and_wait();
  app.request_exit(0);
}

}  // namespace sidecar
