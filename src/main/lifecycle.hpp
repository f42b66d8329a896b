#pragma once
// Start-up, set-up and the lifecycle hooks: how the shell reacts to a second launch, to window
// close requests and to exit requests, and how the main window comes on screen.
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "shell_state/shell.hpp"
#include "window_shell/backend.hpp"
#include "window_shell/window_shell.hpp"

namespace shell {

// Shows "main" and navigates it to `platform_url` unless that is the built-in URL.
void open_window(window_shell::App& app, const std::string& platform_url);

// `args`: the process arguments, program path first (for the configuration).
window_shell::Status setup(window_shell::App& app, const std::vector<std::string>& args);
void on_window_event(window_shell::App& app, const window_shell::WindowPtr& window,
                     window_shell::WindowEvent& event);
// `exit_requested` is swapped to true by every exit request; only the first finds it false.
void on_run_event(window_shell::App& app, window_shell::RunEvent& event,
                  std::atomic<bool>& exit_requested);
void on_second_instance(window_shell::App& app, std::vector<std::string> args, std::string cwd);

// The application builder: plugins in order, DropAckState, then the hooks.
window_shell::Builder make_builder(std::vector<std::string> args,
                                   std::shared_ptr<std::atomic<bool>> exit_requested);

}  // namespace shell
