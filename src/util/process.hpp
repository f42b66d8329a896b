#pragma once
// Child processes (fork/exec, every descriptor close-on-exec). A Child that is destroyed
// without having been waited for is neither killed nor reaped: owners decide.
#include <sys/types.h>

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace util {

enum class StdinMode { Null, Piped };
enum class StdoutMode { Inherit, Piped, Null };
enum class StderrMode { Inherit, Null };

struct Command {
  std::string program;  // looked up on PATH when it has no "/"
  std::vector<std::string> args;
  StdinMode stdin_mode = StdinMode::Null;
  StdoutMode stdout_mode = StdoutMode::Inherit;
  StderrMode stderr_mode = StderrMode::Inherit;
  // Environment and working directory are the shell's own.
};

struct ExitStatus {
  std::optional<int> code;    // normal exit
  std::optional<int> signal;  // killed by a signal
  bool success() const { return code && *code == 0; }
  // "exit status: 3" or "signal: 9 (SIGKILL)".
  std::string describe() const;
};

// An owned file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept;
  ~Fd();
  int get() const { return fd_; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  explicit operator bool() const { return fd_ >= 0; }
  void reset();

 private:
  int fd_ = -1;
};

// Writes everything (retrying on EINTR/partial writes; SIGPIPE is never raised: MSG-less
// write with the signal ignored process-wide by spawn()). Error: the system text.
std::expected<void, std::string> write_all(int fd, std::string_view data);

class Child {
 public:
  Child() = default;
  Child(Child&&) noexcept = default;
  Child& operator=(Child&&) noexcept = default;

  pid_t pid() const { return pid_; }
  Fd take_stdin() { return std::move(stdin_); }
  Fd take_stdout() { return std::move(stdout_); }

  // Non-blocking: the status once the child has exited (collected once, remembered after).
  std::expected<std::optional<ExitStatus>, std::string> try_wait();
  std::expected<ExitStatus, std::string> wait();
  // SIGKILL; no signal is sent once the exit status has been collected.
  std::expected<void, std::string> kill();
  bool reaped() const { return status_.has_value(); }

 private:
  friend std::expected<Child, std::string> spawn(const Command&);
  pid_t pid_ = -1;
  Fd stdin_, stdout_;
  std::optional<ExitStatus> status_;
};

// Starts the program. Error: the system text (for example "No such file or directory (os error
// 2)").
std::expected<Child, std::string> spawn(const Command& command);

// Reads `fd` until end of file, at most `max_bytes` (more is an error), giving up at `deadline`.
std::expected<std::string, std::string> read_to_end(int fd, std::size_t max_bytes,
                                                    std::chrono::steady_clock::time_point deadline);

struct Output {
  ExitStatus status;
  std::string out;  // captured standard output
};
// Runs the program with standard output captured and waits for it.
std::expected<Output, std::string> run_capture(Command command);

}  // namespace util
