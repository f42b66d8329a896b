// The end of the shell when its display goes away. Apart from the rest of the backend: Xlib's
// header defines macros (Status among them) that clash with names of the window-shell interface.
#include <gdk/gdkx.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include "util/log.hpp"
#include "util/process.hpp"

namespace window_shell::gtk {

namespace {

// The X server gone (ended, or the connection dropped) ends the shell: Xlib must not be
// returned to (it would exit the process itself, without a word and past every clean-up), so
// this is the whole exit, the runner's group ended as on SIGTERM. It may come on any thread
// that uses the display, with the main loop anywhere: nothing here waits for another thread.
// The guard's socket stays, and the next launch, finding nobody behind it, replaces it.
int on_display_lost(Display* display) {
  static std::atomic<bool> ending{false};
  if (ending.exchange(true))
    for (;;) ::pause();  // another thread is already on its way out
  util::kill_child_process_groups();
  util::log_line(std::string("the connection to the display ") + DisplayString(display) +
                 " was lost; the shell exits");
  (void)util::flush_log(util::kExitFlushLimit);
  std::_Exit(1);
}

}  // namespace

void end_when_display_lost() {
  if (GDK_IS_X11_DISPLAY(gdk_display_get_default())) XSetIOErrorHandler(on_display_lost);
}

}  // namespace window_shell::gtk
