/*
 * Reads a window's state into a snapshot, and runs a task on the main thread while the caller
 * waits for its Status, which comes back through a one-shot channel.
 */
#include "window_shell/window_shell.hpp"

#include "runtime/runtime.hpp"

namespace window_shell {

WindowSnapshot read_snapshot(const WindowPtr& window) {
  return WindowSnapshot{window,
                        window->label(),
                        window->is_visible(),
                        window->is_minimized(),
                        window->outer_position(),
                        window->outer_size(),
                        window->scale_factor()};
}

Status run_on_main_and_wait(App& app, std::function<Status()> task) {
  if (app.is_main_thread()) return task();
  auto [tx, rx] = runtime::oneshot<Status>();
  // The sender sits in a shared_ptr so that the posted lambda stays copyable, as std::function
  // requires.
  auto sender = std::make_shared<runtime::Sender<Status>>(std::move(tx));
  auto posted = app.post_to_main([sender, task = std::move(task)] { (void)sender->send(task()); });
  if (!posted) return std::unexpected("main thread dispatch: " + posted.error());
  // Only the task keeps the sender from here on. If the task is dropped unrun, the channel closes
  // and blocking_recv returns an error instead of waiting forever.
  sender.reset();
  auto r = rx.blocking_recv();
  if (!r)
    return std::unexpected(std::string("main thread result: ") + runtime::describe(r.error()));
  return *r;
}

}  // namespace window_shell
