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
  if (!scheduled_) {
    scheduled_ = true;
    // An idle source rather than g_main_context_invoke: that would run the task inline when
    // posted from the main thread, and posting must never re-enter the caller.
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, reinterpret_cast<GSourceFunc>(&MainThread::drain), this, nullptr);
    g_source_attach(source, nullptr);
    g_source_unref(source);
  }
  return {};
}

int MainThread::drain(void* self) {
  auto* mt = static_cast<MainThread*>(self);
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(mt->m_);
    batch.swap(mt->queue_);
    mt->scheduled_ = false;
  }
  for (auto& task : batch) task();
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
