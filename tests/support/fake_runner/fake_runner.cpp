// fake-runner: stands in for the runner executable in tests and in scripts/run.sh.
//
// Behaviour comes from the environment (FAKE_RUNNER_<KEY>=value) and, overriding it, from the
// mode file named by FAKE_RUNNER_MODE_FILE (lines KEY=value, read at every start), so a test
// can change what the next start does. Keys:
//   CAPS           answer to "--capabilities": valid (default) | invalid | oversized | none |
//                  slow | grandchild | json:<text printed as it is>
//   CAPS_EXIT      exit code after answering (default 0)
//   CAPS_DELAY_MS  how long "slow" sleeps before answering (default 10000)
//   GRANDCHILD_MS  how long the "grandchild" answer's child keeps the pipe (default 20000)
//   GRANDCHILD_ESCAPE  1: that child leaves the runner's process group (a session of its own)
//   STDIN          read (default: read the token line, then watch for end of input) |
//                  close (close standard input at once without reading anything) |
//                  ignore (never read it, and keep it open)
//   LIFELINE       what end of standard input does after the token: auto (default: stop when
//                  started with "--lifeline", keep running otherwise) | honour | ignore |
//                  delay:<ms> (stop that long after it)
//   EOF_EXIT_CODE  exit code when stopping at end of input (default 0)
//   EXIT           after the token: none (default: keep running) | code:<n> | signal:<n>
//   EXIT_DELAY_MS  wait before EXIT takes effect (default 0)
//   FORK           after the token: none (default) | ignore-term (start a child that ignores
//                  SIGTERM and sleeps for ten minutes, recorded as "forked" with its "parent")
//   STDERR_FLOOD   1: write lines to standard error without end, blocking when nobody reads
//   RECORD         file that gets one JSON line per event: start (pid, args), token (line,
//                  terminated), stdin-data, stdin-eof, stdin-closed, grandchild, forked, exit,
//                  signal; each with "pid" and "mono_ns" (the monotonic clock). "start" also
//                  has "fds": every descriptor open at start, number to what it refers to

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

std::map<std::string, std::string> g_settings;
std::string g_record;

void load_settings() {
  static const char* const keys[] = {
      "CAPS",  "CAPS_EXIT",    "CAPS_DELAY_MS", "GRANDCHILD_MS", "GRANDCHILD_ESCAPE",
      "STDIN", "LIFELINE",     "EOF_EXIT_CODE", "EXIT",          "EXIT_DELAY_MS",
      "FORK",  "STDERR_FLOOD", "RECORD"};
  for (const char* key : keys)
    if (const char* v = std::getenv(("FAKE_RUNNER_" + std::string(key)).c_str()))
      g_settings[key] = v;
  if (const char* file = std::getenv("FAKE_RUNNER_MODE_FILE")) {
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
      auto eq = line.find('=');
      if (eq != std::string::npos) g_settings[line.substr(0, eq)] = line.substr(eq + 1);
    }
  }
  g_record = g_settings["RECORD"];
}

std::string setting(const std::string& key, const std::string& fallback) {
  auto it = g_settings.find(key);
  return it == g_settings.end() || it->second.empty() ? fallback : it->second;
}

long number(const std::string& key, long fallback) {
  auto v = setting(key, "");
  return v.empty() ? fallback : std::strtol(v.c_str(), nullptr, 10);
}

void record(json event) {
  if (g_record.empty()) return;
  event["pid"] = static_cast<long>(getpid());
  // The monotonic clock is shared by every process, so a test can time what followed.
  event["mono_ns"] =
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
  std::string line = event.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
  int fd = open(g_record.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  // One write per line: O_APPEND keeps lines of concurrent runners whole.
  (void)!write(fd, line.data(), line.size());
  close(fd);
}

// What this process was given: its descriptors as its own /proc/self/fd shows them.
json open_descriptors() {
  json out = json::object();
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return out;
  const int own = dirfd(dir);
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const int fd = std::atoi(entry->d_name);
    if (fd == own) continue;
    char target[4096];
    const std::string link = "/proc/self/fd/" + std::string(entry->d_name);
    const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    out[entry->d_name] =
        n < 0 ? std::string("?") : std::string(target, static_cast<std::size_t>(n));
  }
  closedir(dir);
  return out;
}

void write_out(const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(STDOUT_FILENO, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

int capabilities() {
  const std::string valid = R"({"protocol":1,"lifeline":true,"control":true,"snivoHome":true})";
  std::string caps = setting("CAPS", "valid");
  if (caps == "valid") {
    write_out(valid + "\n");
  } else if (caps == "invalid") {
    write_out(R"({"protocol":0,"lifeline":true,"control":true})");
  } else if (caps == "oversized") {
    // More than a pipe holds, so the write blocks while nobody reads.
    write_out(R"({"protocol":1,"lifeline":true,"control":true,"pad":")" +
              std::string(1 << 20, 'x') + "\"}");
  } else if (caps == "none") {
    return 2;  // a runner that does not know the option
  } else if (caps == "slow") {
    std::this_thread::sleep_for(std::chrono::milliseconds(number("CAPS_DELAY_MS", 10000)));
    write_out(valid);
  } else if (caps == "grandchild") {
    int ready[2];
    if (pipe(ready) != 0) return 3;
    pid_t child = fork();
    if (child == 0) {
      if (setting("GRANDCHILD_ESCAPE", "") == "1") setsid();
      // Keeps the inherited standard output open after its parent has exited.
      record({{"event", "grandchild"}});
      (void)!write(ready[1], "x", 1);
      std::this_thread::sleep_for(std::chrono::milliseconds(number("GRANDCHILD_MS", 20000)));
      _exit(0);
    }
    // The answer comes once the child is on its way, so that it is there when this exits.
    char x;
    close(ready[1]);
    (void)!read(ready[0], &x, 1);
    write_out(valid);
  } else if (caps.starts_with("json:")) {
    write_out(caps.substr(5));
  }
  return static_cast<int>(number("CAPS_EXIT", 0));
}

[[noreturn]] void leave(const std::string& how) {
  if (how.starts_with("signal:")) {
    int sig = std::atoi(how.c_str() + 7);
    record({{"event", "signal"}, {"signal", sig}});
    signal(sig, SIG_DFL);
    raise(sig);
    _exit(128 + sig);  // a signal that does not end the process
  }
  int code = how.starts_with("code:") ? std::atoi(how.c_str() + 5) : 0;
  record({{"event", "exit"}, {"code", code}});
  _exit(code);
}

// Reads the first line of standard input; nothing when it ends before any byte.
std::optional<std::pair<std::string, bool>> read_token_line() {
  std::string line;
  char c;
  for (;;) {
    ssize_t n = read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return line.empty() ? std::nullopt : std::optional(std::pair(line, false));
    if (c == '\n') return std::pair(line, true);
    line.push_back(c);
  }
}

// A child of the runner that a polite stop would not end.
void fork_stubborn_child() {
  pid_t child = fork();
  if (child != 0) return;
  signal(SIGTERM, SIG_IGN);
  record({{"event", "forked"}, {"parent", static_cast<long>(getppid())}});
  std::this_thread::sleep_for(std::chrono::minutes(10));
  _exit(0);
}

// A byte at a time, so that the stream ends up full to the last byte, not with a little room
// that short lines of the shell would still fit into.
void flood_stderr() {
  std::thread([] {
    const std::string line = "fake-runner: " + std::string(200, '#') + "\n";
    for (;;)
      for (char c : line)
        if (write(STDERR_FILENO, &c, 1) < 0 && errno != EINTR) return;
  }).detach();
}

int run(bool lifeline_flag) {
  bool stdin_open = true;
  std::optional<Clock::time_point> stop_at;  // a lifeline stop in progress
  if (setting("STDIN", "read") == "close") {
    close(STDIN_FILENO);
    stdin_open = false;
    record({{"event", "stdin-closed"}});
  } else if (setting("STDIN", "read") == "ignore") {
    stdin_open = false;
  } else if (auto token = read_token_line()) {
    record({{"event", "token"}, {"line", token->first}, {"terminated", token->second}});
  }
  if (setting("FORK", "none") == "ignore-term") fork_stubborn_child();
  if (setting("STDERR_FLOOD", "") == "1") flood_stderr();

  std::string exit_how = setting("EXIT", "none");
  std::optional<Clock::time_point> exit_at;
  if (exit_how != "none")
    exit_at = Clock::now() + std::chrono::milliseconds(number("EXIT_DELAY_MS", 0));

  std::string lifeline = setting("LIFELINE", "auto");
  if (lifeline == "auto") lifeline = lifeline_flag ? "honour" : "ignore";
  const std::string eof_exit = "code:" + std::to_string(number("EOF_EXIT_CODE", 0));

  for (;;) {
    auto now = Clock::now();
    if (exit_at && now >= *exit_at) leave(exit_how);
    if (stop_at && now >= *stop_at) leave(eof_exit);
    int timeout = -1;
    for (auto& at : {exit_at, stop_at})
      if (at) {
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(*at - now).count();
        timeout = timeout < 0 ? static_cast<int>(ms) : std::min(timeout, static_cast<int>(ms));
      }
    pollfd p{STDIN_FILENO, POLLIN, 0};
    int ready = poll(&p, stdin_open ? 1 : 0, timeout);
    if (ready <= 0 || !stdin_open) continue;
    char buf[4096];
    ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n > 0) {
      record({{"event", "stdin-data"}, {"data", std::string(buf, static_cast<std::size_t>(n))}});
      continue;
    }
    record({{"event", "stdin-eof"}});
    close(STDIN_FILENO);
    stdin_open = false;
    if (lifeline == "honour") leave(eof_exit);
    if (lifeline.starts_with("delay:"))
      stop_at = Clock::now() + std::chrono::milliseconds(std::atol(lifeline.c_str() + 6));
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything of its own is opened.
  json fds = open_descriptors();
  load_settings();
  std::vector<std::string> args(argv + 1, argv + argc);
  record({{"event", "start"}, {"args", args}, {"fds", fds}});
  if (args.size() == 1 && args[0] == "--capabilities") return capabilities();
  bool lifeline_flag = false;
  for (auto& a : args) lifeline_flag = lifeline_flag || a == "--lifeline";
  return run(lifeline_flag);
}
