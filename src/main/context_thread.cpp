/*
 * Builds the start-up context on a pthread with an 8 MiB stack while the main thread waits in
 * pthread_join. The ContextJob lives on the main thread's stack and is shared with the worker; the
 * join happens before the main thread reads it. Every failure ends the process through
 * fatal_start_up with code 101.
 */
#include "main/context_thread.hpp"

#include <pthread.h>

#include <cstdlib>
#include <cstring>
#include <optional>

#include "main/diagnostics.hpp"
#include "util/log.hpp"

namespace shell {

namespace {

constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;

struct ContextJob {
  ContextBuilder build;
  std::optional<manifest::AppContext> context;
};

// Fills job->context only on success, so an empty optional tells the main thread that the build
// failed.
void* build_context_thread(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  pthread_setname_np(pthread_self(), "app-context");
  // The thread's own diagnostic names what failed; the main thread then ends start-up with its
  // fixed line.
  if (auto built = job->build())
    job->context = std::move(*built);
  else
    shell::log_line("application context: " + built.error());
  return nullptr;
}

// A system error as a diagnostic would show it.
std::string os_error_debug(int err) {
  // Formats an error number as `Os { code: 11, message: "..." }`, with the strerror text inside
  // the quotes.
  return "Os { code: " + std::to_string(err) + ", message: \"" + std::strerror(err) + "\" }";
}

}  // namespace

void fatal_start_up(const std::string& line) {
  shell::log_line(line);
  (void)util::flush_log(util::kExitFlushLimit);
  std::exit(101);
}

manifest::AppContext build_context_on_big_stack(ContextBuilder build) {
  ContextJob job{build, std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int err = pthread_attr_setstacksize(&attr, kContextStackBytes);
  pthread_t thread{};
  // The thread is created only if the stack size was accepted; err carries whichever step failed.
  if (err == 0) err = pthread_create(&thread, &attr, build_context_thread, &job);
  pthread_attr_destroy(&attr);
  if (err != 0) fatal_start_up("unable to create thread with 8MiB stack: " + os_error_debug(err));
  // The job is read only after the join, once the worker has finished writing it.
  pthread_join(thread, nullptr);
  if (!job.context) fatal_start_up("the generated application context failed during its creation");
  return std::move(*job.context);
}

}  // namespace shell
