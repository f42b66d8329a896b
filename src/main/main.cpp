// The `velmora` executable.
#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "macos_text/macos_text.hpp"
#include "main/diagnostics.hpp"
#include "main/lifecycle.hpp"
#include "manifest/app_context.hpp"
#include "util/log.hpp"
#include "window_shell/backend.hpp"

namespace {

constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;

struct ContextJob {
  std::optional<manifest::AppContext> context;
};

void* build_context_thread(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  pthread_setname_np(pthread_self(), "app-context");
  // A failure is reported by the main thread, in one fixed line.
  if (auto built = manifest::build_context()) job->context = std::move(*built);
  return nullptr;
}

// A system error as a diagnostic would show it.
std::string os_error_debug(int err) {
  return "Os { code: " + std::to_string(err) + ", message: \"" + std::strerror(err) + "\" }";
}

[[noreturn]] void fatal(const std::string& line) {
  shell::log_line(line);
  (void)util::flush_log(util::kExitFlushLimit);
  std::exit(101);
}

// The context is built on a thread of its own with a generous stack: the generated tables are
// deep. The main thread waits for it.
manifest::AppContext build_context_on_big_stack() {
  ContextJob job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int err = pthread_attr_setstacksize(&attr, kContextStackBytes);
  pthread_t thread{};
  if (err == 0) err = pthread_create(&thread, &attr, build_context_thread, &job);
  pthread_attr_destroy(&attr);
  if (err != 0) fatal("unable to create thread with 8MiB stack: " + os_error_debug(err));
  pthread_join(thread, nullptr);
  if (!job.context) fatal("the generated application context failed during its creation");
  return std::move(*job.context);
}

}  // namespace

int main(int argc, char** argv) {
  macos_text::disable_typing_substitutions();
  auto exit_requested = std::make_shared<std::atomic<bool>>(false);
  std::vector<std::string> args(argv, argv + argc);
  auto builder = shell::make_builder(std::move(args), exit_requested);
  auto context = build_context_on_big_stack();
  auto application = window_shell::build(std::move(builder), std::move(context));
  if (!application) fatal("failed to build the Velmora shell: " + application.error());
  int code = (*application)->run();
  // Runtime workers (the exit task among them) may still be using the application: end the
  // process here rather than destroy it under them.
  std::fflush(nullptr);
  (void)util::flush_log(util::kExitFlushLimit);
  std::_Exit(code);
}
