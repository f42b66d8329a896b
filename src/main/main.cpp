// The `velmora` executable.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "macos_text/macos_text.hpp"
#include "main/context_thread.hpp"
#include "main/lifecycle.hpp"
#include "manifest/app_context.hpp"
#include "util/log.hpp"
#include "window_shell/backend.hpp"

int main(int argc, char** argv) {
  macos_text::disable_typing_substitutions();
  auto exit_requested = std::make_shared<std::atomic<bool>>(false);
  std::vector<std::string> args(argv, argv + argc);
  auto builder = shell::make_builder(std::move(args), exit_requested);
  auto context = shell::build_context_on_big_stack([] { return manifest::build_context(); });
  auto application = window_shell::build(std::move(builder), std::move(context));
  if (!application)
    shell::fatal_start_up("failed to build the Velmora shell: " + application.error());
  int code = (*application)->run();
  // Runtime workers (the exit task among them) may still be using the application: end the
  // process here rather than destroy it under them.
  std::fflush(nullptr);
  (void)util::flush_log(util::kExitFlushLimit);
  std::_Exit(code);
}
