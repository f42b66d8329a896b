#pragma once
// The shell's application state, registered once in set-up and looked up by type.
#include <memory>

#include "runtime/runtime.hpp"
#include "shell_state/login_slot.hpp"
#include "shell_state/shell_config.hpp"
#include "window_shell/window_shell.hpp"

namespace sidecar {
class Supervisor;
}

namespace shell {

struct Shell {
  ShellConfig config;
  std::shared_ptr<sidecar::Supervisor> supervisor;
  // The pending browser sign-in, one holder at a time.
  std::shared_ptr<runtime::AsyncMutexed<signin::LoginSlot>> login =
      std::make_shared<runtime::AsyncMutexed<signin::LoginSlot>>();
};

// Shows, unminimises and focuses "main" when it exists; every failure is ignored. Here, so that
// sign-in, which brings the window back, needs nothing of the executable's module.
inline void show_window(window_shell::App& app) {
  auto window = app.get_window("main");
  if (!window) return;
  (void)window->show();
  (void)window->unminimize();
  (void)window->set_focus();
}

}  // namespace shell
