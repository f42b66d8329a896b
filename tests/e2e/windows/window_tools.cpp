/*
 * Runs the X tools (xdotool, xwininfo, xprop) and reads /proc for the window tests. Each tool runs
 * as a child process whose output goes to a temporary folder, and a failed run yields nothing, so
 * callers can tell failure from empty output. Window lookup, moving and X state reading build on
 * that runner. The process helpers build one map from parents to their children out of /proc, then
 * read it to find live WebKit web processes or to sum the memory of a whole process tree.
 */
#include "e2e/windows/window_tools.hpp"

#include <algorithm>
#include <map>
#include <sstream>

#include "e2e/support/e2e.hpp"
#include "support/proc/proc.hpp"

namespace e2e {

namespace {
// Standard output of a tool that must succeed.
std::optional<std::string> tool_output(const std::vector<std::string>& argv) {
  TempDir logs;
  Process p(argv, environment({}), logs.path / "out", logs.path / "err");
  // Anything but a zero result within 30 s counts as failure; the output file is read only after
  // the tool has ended.
  if (p.wait(30s) != 0) return std::nullopt;
  return read_file(logs.path / "out");
}
}  // namespace

std::optional<std::string> xdotool(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"xdotool"};
  argv.insert(argv.end(), args.begin(), args.end());
  return tool_output(argv);
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

std::optional<unsigned long> window_titled(pid_t pid, const std::string& title) {
  for (auto id : visible_windows_of(pid)) {
    auto name = xdotool({"getwindowname", std::to_string(id)});
    // With two windows of the same title, the first one listed is answered.
    if (name && trimmed(*name) == title) return id;
  }
  return std::nullopt;
}

bool move_window(unsigned long window, int x, int y, int width, int height) {
  const std::string id = std::to_string(window);
  // The size is set before the move, and if windowsize fails, the && means windowmove is never
  // run.
  return xdotool({"windowsize", id, std::to_string(width), std::to_string(height)}) &&
         xdotool({"windowmove", id, std::to_string(x), std::to_string(y)});
}

bool XWindowState::has_state(const std::string& atom) const {
  return std::find(net_wm_state.begin(), net_wm_state.end(), atom) != net_wm_state.end();
}

std::optional<XWindowState> x_window_state(unsigned long window) {
  const std::string id = std::to_string(window);
  auto info = tool_output({"xwininfo", "-id", id});
  auto props = tool_output({"xprop", "-id", id, "_NET_WM_STATE"});
  if (!info || !props) return std::nullopt;
  XWindowState out;
  std::istringstream lines(*info);
  for (std::string line; std::getline(lines, line);) {
    // std::stoi skips the blanks after the key and stops at the first non-digit, so "  Width: 960"
    // gives 960; a key that is not found leaves the field at 0.
    auto value = [&](const char* key, int& into) {
      if (auto at = line.find(key); at != std::string::npos)
        into = std::stoi(line.substr(at + std::string(key).size()));
    };
    value("Absolute upper-left X:", out.x);
    value("Absolute upper-left Y:", out.y);
    value("Width:", out.width);
    value("Height:", out.height);
    if (line.find("Map State: IsViewable") != std::string::npos) out.viewable = true;
  }
  // "_NET_WM_STATE(ATOM) = _NET_WM_STATE_HIDDEN, _NET_WM_STATE_MAXIMIZED_VERT"
  if (auto eq = props->find(" = "); eq != std::string::npos) {
    // Without " = ", because the property is unset, net_wm_state stays empty.
    std::istringstream atoms(props->substr(eq + 3));
    for (std::string atom; std::getline(atoms, atom, ',');)
      out.net_wm_state.push_back(trimmed(atom.substr(atom.find_first_not_of(' '))));
  }
  return out;
}

namespace {
// Children of every process, from the parent links in /proc.
std::map<pid_t, std::vector<pid_t>> children_by_parent() {
  std::map<pid_t, std::vector<pid_t>> children;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    // Only the all-digit entries of /proc are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto fields = proc::stat_fields(std::stoi(name));
    if (fields.size() < 2) continue;
    children[std::stoi(fields[1])].push_back(std::stoi(name));
  }
  return children;
}
}  // namespace

std::vector<pid_t> web_processes_of(pid_t parent) {
  std::vector<pid_t> out;
  auto children = children_by_parent();
  for (pid_t child : children[parent]) {
    const std::string stat = read_file("/proc/" + std::to_string(child) + "/stat");
    const auto fields = proc::stat_fields(child);
    // Zombie children are left out, so a web process that has ended but was not yet reaped is not
    // counted.
    if (stat.find("(WebKitWebProces)") != std::string::npos && !fields.empty() && fields[0] != "Z")
      out.push_back(child);
  }
  return out;
}

long tree_pss_kib(pid_t root) {
  auto children = children_by_parent();
  std::vector<pid_t> tree = {root};
  // The tree grows while it is walked, giving a breadth-first walk; an index is used because
  // push_back invalidates iterators.
  for (std::size_t i = 0; i < tree.size(); ++i)
    for (pid_t c : children[tree[i]]) tree.push_back(c);
  long total = 0;
  for (pid_t pid : tree) {
    std::istringstream in(read_file("/proc/" + std::to_string(pid) + "/smaps_rollup"));
    for (std::string line; std::getline(in, line);)
      if (line.starts_with("Pss:")) total += std::stol(line.substr(4));
  }
  return total;
}

}  // namespace e2e
