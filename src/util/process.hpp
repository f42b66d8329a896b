#pragma once
// Child processes (fork/exec). A child gets descriptors 0, 1 and 2 only: everything else the
// shell holds is closed in the child, whatever its close-on-exec flag says. A Child that is
// destroyed without having been waited for is neither killed nor reaped: owners decide.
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
  // The child leads a process group of its own, which goes with it: killing the child kills
  // the group, and once the child has exited, what is left of its group is killed before the
  // child is reaped (until then no other process can take the group's id).
  bool own_process_group = false;
  // The kernel sends the child SIGKILL when the shell's process ends, however it ends (a crash,
  // SIGKILL): for a child that nothing else would tell to stop. A child started after the shell
  // has already gone ends at once. Only the child itself: what it starts is not covered.
  bool end_with_parent = false;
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
  // SIGKILL (to the group too when it has one of its own); no signal is sent once the exit
  // status has been collected.
  std::expected<void, std::string> kill();
  bool reaped() const { return status_.has_value(); }

 private:
  friend std::expected<Child, std::string> spawn(const Command&);
  // Collects the status of an exited child; `block` waits for the exit.
  std::expected<std::optional<ExitStatus>, std::string> collect(bool block);
  pid_t pid_ = -1;
  bool own_group_ = false;
  Fd stdin_, stdout_;
  std::optional<ExitStatus> status_;
};

// Starts the program. Error: the system text (for example "No such file or directory (os error
// 2)").
std::expected<Child, std::string> spawn(const Command& command);

// SIGKILL to the process group of every child started with its own group that has not been
// reaped yet. For the ways out that skip the owners' clean-up (a fatal error, a lost display):
// it takes no lock and allocates nothing, so it may run on any thread, in a signal handler too.
void kill_child_process_groups() noexcept;

// Makes a descriptor that a library opened close-on-exec (the children that other libraries
// start do not close what they inherit). Error: the system text.
std::expected<void, std::string> set_cloexec(int fd);

// Closes every descriptor above 2 except `keep` (-1: none), by walking /proc/self/fd. For a
// child between fork and exec (async-signal-safe) when close_range is not available; false when
// /proc cannot be read.
bool close_listed_descriptors(int keep);

// Reads `fd` until end of file, at most `max_bytes` (more is an error), giving up at `deadline`.
// What is already there when the deadline has passed is still read: a writer that finished in
// time is not turned into a time-out by a late reader.
std::expected<std::string, std::string> read_to_end(int fd, std::size_t max_bytes,
                                                    std::chrono::steady_clock::time_point deadline);

struct Output {
  ExitStatus status;
  std::string out;  // captured standard output
};
// Runs the program with standard output captured and waits for it.
std::expected<Output, std::string> run_capture(Command command);

}  // namespace util
