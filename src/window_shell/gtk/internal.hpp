#pragma once
// Internals of the GTK backend shared by its translation units. Keep Boost.Asio out of here.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "window_shell/bridge.hpp"
#include "window_shell/window_shell.hpp"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitUserContentManager WebKitUserContentManager;

namespace window_shell::gtk {

// ---------------------------------------------------------------- the main thread

// The GTK main thread's task queue. Tasks start in posting order from the default main context,
// each destroyed as soon as it has run; once the loop has ended, queued tasks are dropped unrun
// and posting fails.
class MainThread {
 public:
  void bind();  // the calling thread is the main thread from now on
  bool is_main() const { return std::this_thread::get_id() == id_; }
  Status post(std::function<void()> task);  // never runs the task inline
  void close();

 private:
  static int drain(void* self);
  void schedule();  // with m_ held
  std::mutex m_;
  std::deque<std::function<void()>> queue_;
  bool scheduled_ = false, open_ = true;
  std::thread::id id_;
};

MainThread& main_thread();

inline constexpr const char* kLoopGone = "the event loop has ended";

// Runs `f` on the main thread and waits for its result: inline when already there. `f` returns
// a Result<T> or Status; a task that never ran gives an error of that type.
template <class F>
std::invoke_result_t<F> on_main(F f) {
  using R = std::invoke_result_t<F>;
  if (main_thread().is_main()) return f();
  struct State {
    std::mutex m;
    std::condition_variable cv;
    std::optional<R> value;
    bool done = false;
  };
  // Wakes the waiter once: with the result the moment the task has it, or empty-handed when the
  // task is destroyed unrun (the loop ended first).
  struct Reply {
    explicit Reply(std::shared_ptr<State> state) : s(std::move(state)) {}
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;
    ~Reply() { finish(std::nullopt); }
    void finish(std::optional<R> value) {
      std::lock_guard lock(s->m);
      if (s->done) return;
      s->value = std::move(value);
      s->done = true;
      s->cv.notify_all();
    }
    std::shared_ptr<State> s;
  };
  auto state = std::make_shared<State>();
  auto posted = main_thread().post(
      [reply = std::make_shared<Reply>(state), &f] { reply->finish(std::optional<R>(f())); });
  if (!posted) return R(std::unexpect, "main thread dispatch: " + posted.error());
  std::unique_lock lock(state->m);
  state->cv.wait(lock, [&] { return state->done; });
  if (state->value) return std::move(*state->value);
  return R(std::unexpect, std::string(kLoopGone));
}

// ---------------------------------------------------------------- windows

// What a window needs of its application.
class WindowHost {
 public:
  virtual ~WindowHost() = default;
  virtual App& app() = 0;
  virtual bridge::Bridge& bridge() = 0;
  virtual void window_event(const WindowPtr& window, WindowEvent& event) = 0;
  // Removes `window` from the window list (not a newer window that took its label).
  virtual void window_destroyed(const std::string& label, const Window* window) = 0;
  virtual const std::vector<std::string>& page_scripts() = 0;
};

// Main thread. Creates the window with its web view, realised (so its native view exists) and
// hidden unless the settings say visible.
Result<WindowPtr> create_window(WindowHost& host, const WindowSettings& settings);

// Main thread, once: web-engine settings shared by all web views, and the chrome's style.
void set_up_toolkit();

// Main thread, once, before the first web view: the web context that every web view uses, with
// the page's web data kept in the application's own data and cache folders. Error: "web data: "
// and why a folder cannot be the shell's own (see util::make_private_dir).
Status set_up_web_context(const std::string& identifier);
WebKitWebContext* web_context();
// Main thread, after the loop: closes the web views and the context and runs the loop until
// WebKit's network process, let go of, has written what it still holds (local storage is
// written in batches) and ended; at most `limit`. Some tens of milliseconds: `limit` is only a
// bound for a process that hangs.
void close_web_context(std::chrono::milliseconds limit);

// A script run at the start of every top-frame document of `ucm`, in `world` (null: the page's
// own world).
void add_script(WebKitUserContentManager* ucm, const std::string& source, const char* world);

// Once the display is open: losing it ends the shell with code 1, the runner's group ended and
// a line on standard error.
void end_when_display_lost();

// Native dialogs (main thread).
Status show_message_dialog(GtkWidget* parent, const MessageDialog& d,
                           std::function<void(bool)> done);
Status show_file_dialog(const FileDialog& d, std::function<void(std::vector<fs::path>)> done);

}  // namespace window_shell::gtk
