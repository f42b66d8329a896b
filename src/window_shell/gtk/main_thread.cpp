#include <glib.h>

#include "window_shell/gtk/internal.hpp"

namespace window_shell::gtk {

MainThread& main_thread() {
  static MainThread instance;
  return instance;
}

void MainThread::bind() { id_ = std::this_thread::get_id(); }

Status MainThread::post(std::function<void()> task) {
  std::lock_guard lock(m_);
  if (!open_) return std::unexpected(std::string(kLoopGone));
  queue_.push_back(std::move(task));
  schedule();
  return {};
}

void MainThread::schedule() {
  if (scheduled_) return;
  scheduled_ = true;
  // An idle source rather than g_main_context_invoke: that would run the task inline when
  // posted from the main thread, and posting must never re-enter the caller.
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, reinterpret_cast<GSourceFunc>(&MainThread::drain), this, nullptr);
  g_source_attach(source, nullptr);
  g_source_unref(source);
}

int MainThread::drain(void* self) {
  auto* mt = static_cast<MainThread*>(self);
  std::unique_lock lock(mt->m_);
  mt->scheduled_ = false;
  // What was queued by now; later tasks wait for the next turn of the loop, so a task that posts
  // again cannot keep the loop from its other sources.
  for (std::size_t n = mt->queue_.size(); n > 0 && !mt->queue_.empty(); --n) {
    std::function<void()> task = std::move(mt->queue_.front());
    mt->queue_.pop_front();
    // A task may turn a nested main loop (a modal dialog) and return only when it ends. This
    // source cannot be dispatched again inside it, so a fresh one stands ready for the tasks
    // behind; when this task returns normally, the loop here runs them first. Whenever tasks
    // are queued, a source is ready for them.
    if (!mt->queue_.empty()) mt->schedule();
    lock.unlock();
    task();
    task = nullptr;  // what it holds (a waiter's reply) goes now, not with a batch
    lock.lock();
  }
  return G_SOURCE_REMOVE;
}

void MainThread::close() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(m_);
    open_ = false;
    dropped.swap(queue_);
  }
  // Dropping the tasks outside the lock releases their waiters with an error.
}

}  // namespace window_shell::gtk
