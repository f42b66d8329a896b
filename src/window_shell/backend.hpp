#pragma once
// Building and running the application on the platform backend (GTK here). Start-up calls
// build() once and then run(); see src/main/main.cpp.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "manifest/app_context.hpp"
#include "window_shell/window_shell.hpp"

namespace window_shell {

struct Builder {
  Hooks hooks;
  // Plugins in registration order: "single-instance", "opener", "notification", "dialog".
  std::vector<std::string> plugins;
  // States put into the state store before anything else runs (DropAckState).
  std::vector<std::function<void(App&)>> initial_state;
  std::vector<std::string> args;  // the process arguments, program path first

  template <class T>
  Builder& manage(std::shared_ptr<T> value) {
    initial_state.push_back([value](App& app) { app.manage(value); });
    return *this;
  }
};

class Application {
 public:
  virtual ~Application() = default;
  virtual App& app() = 0;
  // Runs the event loop on the calling (main) thread until exit; returns the exit code.
  // On the loop's first event the declared windows are created and hooks.setup runs; a failing
  // setup writes "Failed to setup app: ..." and makes run() return 101.
  virtual int run() = 0;
};

// Creates the event loop, builds the application menu and runs each plugin's set-up. When the
// single-instance guard hands over to a running instance the process exits with code 0 here.
// Errors are the diagnostic text ("failed to build the Velmora shell: " is added by the caller).
Result<std::unique_ptr<Application>> build(Builder builder, manifest::AppContext context);

}  // namespace window_shell
