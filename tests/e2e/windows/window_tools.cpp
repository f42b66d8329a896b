#include "e2e/windows/window_tools.hpp"

#include <map>
#include <sstream>

#include "e2e/support/e2e.hpp"
#include "support/proc/proc.hpp"

namespace e2e {

std::optional<std::string> xdotool(const std::vector<std::string>& args) {
  TempDir logs;
  std::vector<std::string> argv = {"xdotool"};
  argv.insert(argv.end(), args.begin(), args.end());
  Process p(argv, environment({}), logs.path / "out", logs.path / "err");
  if (p.wait(30s) != 0) return std::nullopt;
  return read_file(logs.path / "out");
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

std::optional<unsigned long> window_titled(pid_t pid, const std::string& title) {
  for (auto id : visible_windows_of(pid)) {
    auto name = xdotool({"getwindowname", std::to_string(id)});
    if (name && trimmed(*name) == title) return id;
  }
  return std::nullopt;
}

bool move_window(unsigned long window, int x, int y, int width, int height) {
  const std::string id = std::to_string(window);
  return xdotool({"windowsize", id, std::to_string(width), std::to_string(height)}) &&
         xdotool({"windowmove", id, std::to_string(x), std::to_string(y)});
}

namespace {
// Children of every process, from the parent links in /proc.
std::map<pid_t, std::vector<pid_t>> children_by_parent() {
  std::map<pid_t, std::vector<pid_t>> children;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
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
    if (stat.find("(WebKitWebProces)") != std::string::npos && !fields.empty() && fields[0] != "Z")
      out.push_back(child);
  }
  return out;
}

long tree_pss_kib(pid_t root) {
  auto children = children_by_parent();
  std::vector<pid_t> tree = {root};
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
