#pragma once
// Desktop tools for the window tests and the tab benchmark: xdotool, windows found by title,
// and the memory of the shell's process tree.
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace e2e {

// Runs xdotool; its standard output, or nothing when it failed.
std::optional<std::string> xdotool(const std::vector<std::string>& args);

// Without trailing line breaks and blanks.
std::string trimmed(std::string s);

// The visible top-level window of process `pid` with this title.
std::optional<unsigned long> window_titled(pid_t pid, const std::string& title);

// Sizes and moves the window; false when xdotool refused.
bool move_window(unsigned long window, int x, int y, int width, int height);

// A window as the X server reports it (xwininfo, xprop): its place on the screen, whether it is
// mapped, and the states the window manager set on it (_NET_WM_STATE_HIDDEN, ...).
struct XWindowState {
  int x = 0, y = 0, width = 0, height = 0;
  bool viewable = false;
  std::vector<std::string> net_wm_state;
  bool has_state(const std::string& atom) const;
};
std::optional<XWindowState> x_window_state(unsigned long window);

// Proportional set size of `root` and all its descendants, in KiB.
long tree_pss_kib(pid_t root);

// WebKit's web processes that `parent` started and that still run.
std::vector<pid_t> web_processes_of(pid_t parent);

}  // namespace e2e
