#pragma once
// Reading other processes' /proc entries from tests, where the process may end at any moment.
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace proc {

// The whole file, or what could be read of it; empty when it cannot be opened. Plain read(2):
// a process that exits between the open and the read makes the read fail with ESRCH, which an
// ifstream would throw out of its iterator instead of reporting.
inline std::string read_quietly(const std::filesystem::path& path) {
  std::string out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// The fields of /proc/<pid>/stat after the command name (state, ppid, ...); empty once the
// process is gone.
inline std::vector<std::string> stat_fields(pid_t pid) {
  const std::string all = read_quietly("/proc/" + std::to_string(pid) + "/stat");
  const auto close = all.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream rest(all.substr(close + 1));
  std::vector<std::string> fields;
  for (std::string f; rest >> f;) fields.push_back(f);
  return fields;
}

// The process runs: it exists and is not a zombie waiting for whoever adopted it (a killed
// process whose parent has gone may linger as one, and it is dead all the same).
inline bool alive(pid_t pid) {
  if (pid <= 0) return false;
  const auto fields = stat_fields(pid);
  return !fields.empty() && fields[0] != "Z" && fields[0] != "X";
}

inline bool dead(pid_t pid) { return !alive(pid); }

// The running children of `parent` whose command name (as /proc/<pid>/stat gives it, at most
// 15 characters) starts with `name`.
inline std::vector<pid_t> children_named(pid_t parent, std::string_view name) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string id = entry.path().filename();
    if (id.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string all = read_quietly(entry.path() / "stat");
    const auto open = all.find('('), close = all.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(all.substr(close + 1));
    std::string state;
    pid_t ppid = 0;
    if (!(rest >> state >> ppid) || ppid != parent || state == "Z" || state == "X") continue;
    if (std::string_view(all).substr(open + 1, close - open - 1).starts_with(name))
      out.push_back(static_cast<pid_t>(std::stoi(id)));
  }
  return out;
}

// One IPv4 TCP socket of this machine, as /proc/net/tcp lists it.
struct TcpSocket {
  int local_port = 0;
  int remote_port = 0;
  bool listening = false;
  std::string inode;  // what /proc/<pid>/fd/<n> names "socket:[<inode>]"
};
inline std::vector<TcpSocket> tcp_sockets() {
  std::vector<TcpSocket> out;
  std::istringstream table(read_quietly("/proc/net/tcp"));
  std::string line;
  std::getline(table, line);  // the heading
  auto port = [](const std::string& address) {
    return std::stoi(address.substr(address.find(':') + 1), nullptr, 16);
  };
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
        timeout >> inode;
    if (!inode.empty()) out.push_back({port(local), port(remote), state == "0A", inode});
  }
  return out;
}

// The "Umask:" value of /proc/<pid>/status ("0022"), empty when it cannot be read.
inline std::string umask_of(pid_t pid) {
  std::istringstream status(read_quietly("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (!line.starts_with("Umask:")) continue;
    const auto value = line.find_first_not_of(" \t", 6);
    return value == std::string::npos ? std::string() : line.substr(value);
  }
  return {};
}

}  // namespace proc
