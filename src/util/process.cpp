#include "util/process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "util/env.hpp"
#include "util/fs.hpp"

extern char** environ;

namespace util {

namespace {

void ignore_sigpipe_once() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

std::unexpected<std::string> os_failure(int err) { return std::unexpected(os_error(err)); }

// The leaders of the children's own process groups, until they are reaped. Fixed slots of
// atomics: the fatal paths read them from any thread without a lock.
std::array<std::atomic<pid_t>, 64> g_child_groups{};

void remember_group(pid_t leader) {
  for (auto& slot : g_child_groups) {
    pid_t empty = 0;
    if (slot.compare_exchange_strong(empty, leader)) return;
  }
}

void forget_group(pid_t leader) {
  for (auto& slot : g_child_groups) {
    pid_t expected = leader;
    if (slot.compare_exchange_strong(expected, 0)) return;
  }
}

// The kernel's parent-death signal comes when the *thread* that forked the child ends, not the
// process. Children that must end with the shell are therefore forked by one thread that lives
// as long as the process.
class SpawnerThread {
 public:
  static SpawnerThread& instance() {
    static SpawnerThread* spawner = new SpawnerThread;  // never destroyed: the thread never ends
    return *spawner;
  }
  bool here() const { return std::this_thread::get_id() == id_; }
  void run(const std::function<void()>& job) {
    bool finished = false;
    std::unique_lock lock(m_);
    jobs_.push_back([&] {
      job();
      std::lock_guard done(m_);
      finished = true;
      done_.notify_all();
    });
    wake_.notify_one();
    done_.wait(lock, [&] { return finished; });
  }

 private:
  SpawnerThread() {
    std::thread thread([this] {
      // Signals of the process are handled elsewhere.
      sigset_t all;
      sigfillset(&all);
      pthread_sigmask(SIG_SETMASK, &all, nullptr);
      for (;;) {
        std::unique_lock lock(m_);
        wake_.wait(lock, [&] { return !jobs_.empty(); });
        auto job = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        job();
      }
    });
    id_ = thread.get_id();
    thread.detach();
  }
  std::mutex m_;
  std::condition_variable wake_, done_;
  std::deque<std::function<void()>> jobs_;
  std::thread::id id_;
};

ExitStatus decode_status(int raw) {
  ExitStatus status;
  if (WIFEXITED(raw)) {
    status.code = WEXITSTATUS(raw);
  } else if (WIFSIGNALED(raw)) {
    status.signal = WTERMSIG(raw);
  }
  return status;
}

// Where execvp would look, worked out before fork: the child may only make async-signal-safe
// calls, and the PATH search allocates.
std::vector<std::string> exec_candidates(const std::string& program) {
  if (program.find('/') != std::string::npos) return {program};
  if (program.empty()) return {};
  const std::string path = env_var("PATH").value_or("/usr/local/bin:/usr/bin:/bin");
  std::vector<std::string> out;
  std::string_view rest = path;
  for (;;) {
    const auto colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    out.push_back(dir.empty() ? program : std::string(dir) + "/" + program);
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return out;
}

// Makes `fd` the child's descriptor `target`; dup2 onto itself would keep close-on-exec set.
bool install_fd(int fd, int target) {
  if (fd == target) {
    const int flags = ::fcntl(fd, F_GETFD);
    return flags >= 0 && ::fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC) == 0;
  }
  return ::dup2(fd, target) == target;
}

[[noreturn]] void child_fail(int error_pipe, int err) {
  const char* p = reinterpret_cast<const char*>(&err);
  std::size_t left = sizeof err;
  while (left > 0) {
    const ssize_t n = ::write(error_pipe, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  ::_exit(127);
}

// In the child: descriptors 0 to 2 stay, `keep` is left to exec (it is close-on-exec), and the
// rest goes, whatever its own flag says: libraries open sockets and files without it.
void close_inherited(int keep, long open_max) {
  bool closed;
  if (keep < 3) {
    closed = ::close_range(3, ~0U, 0) == 0;
  } else {
    closed = (keep == 3 || ::close_range(3, static_cast<unsigned>(keep) - 1, 0) == 0) &&
             ::close_range(static_cast<unsigned>(keep) + 1, ~0U, 0) == 0;
  }
  if (closed || close_listed_descriptors(keep)) return;
  for (long fd = 3; fd < open_max; ++fd)
    if (fd != keep) ::close(static_cast<int>(fd));
}

std::expected<std::pair<Fd, Fd>, std::string> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return os_failure(errno);
  return std::pair<Fd, Fd>{Fd(fds[0]), Fd(fds[1])};
}

}  // namespace

std::string ExitStatus::describe() const {
  if (code) return "exit status: " + std::to_string(*code);
  if (signal) {
    std::string out = "signal: " + std::to_string(*signal);
    if (const char* abbrev = ::sigabbrev_np(*signal)) out += std::string(" (SIG") + abbrev + ")";
    return out;
  }
  return "exit status: unknown";
}

Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    reset();
    fd_ = o.release();
  }
  return *this;
}

Fd::~Fd() { reset(); }

void Fd::reset() {
  if (fd_ >= 0) {
    // After close, even when interrupted, the descriptor is gone on Linux: never retry.
    ::close(fd_);
    fd_ = -1;
  }
}

std::expected<void, std::string> write_all(int fd, std::string_view data) {
  ignore_sigpipe_once();
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_failure(errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

bool close_listed_descriptors(int keep) {
  const int dir = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  alignas(struct dirent64) char buffer[4096];
  for (;;) {
    const long n = ::syscall(SYS_getdents64, dir, buffer, sizeof buffer);
    if (n <= 0) break;
    for (long at = 0; at < n;) {
      const auto* entry = reinterpret_cast<const struct dirent64*>(buffer + at);
      at += entry->d_reclen;
      int fd = 0;
      bool number = entry->d_name[0] != '\0';
      for (const char* c = entry->d_name; number && *c; ++c) {
        number = *c >= '0' && *c <= '9';
        fd = fd * 10 + (*c - '0');
      }
      if (number && fd > 2 && fd != keep && fd != dir) ::close(fd);
    }
  }
  ::close(dir);
  return true;
}

std::expected<void, std::string> set_cloexec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags < 0 || ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) != 0) return os_failure(errno);
  return {};
}

std::expected<std::optional<ExitStatus>, std::string> Child::collect(bool block) {
  if (status_) return status_;
  if (pid_ <= 0) return std::unexpected(std::string("no child process"));
  if (own_group_) {
    // The exited child stays unreaped while the rest of its group is killed, so that the
    // group's id cannot have passed to another process yet.
    siginfo_t info{};
    int r;
    do {
      r = ::waitid(P_PID, static_cast<id_t>(pid_), &info,
                   WEXITED | WNOWAIT | (block ? 0 : WNOHANG));
    } while (r < 0 && errno == EINTR);
    if (r < 0) return os_failure(errno);
    if (info.si_pid == 0) return std::optional<ExitStatus>{};
    ::kill(-pid_, SIGKILL);
    forget_group(pid_);
  }
  int raw = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &raw, block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return os_failure(errno);
  if (r == 0) return std::optional<ExitStatus>{};
  status_ = decode_status(raw);
  return status_;
}

std::expected<std::optional<ExitStatus>, std::string> Child::try_wait() { return collect(false); }

std::expected<ExitStatus, std::string> Child::wait() {
  auto status = collect(true);
  if (!status) return std::unexpected(status.error());
  if (!*status) return std::unexpected(std::string("no exit status"));
  return **status;
}

std::expected<void, std::string> Child::kill() {
  // Once reaped, the pid may already belong to another process.
  if (status_) return {};
  if (pid_ <= 0) return std::unexpected(std::string("no child process"));
  if (::kill(own_group_ ? -pid_ : pid_, SIGKILL) != 0) return os_failure(errno);
  return {};
}

void kill_child_process_groups() noexcept {
  for (const auto& slot : g_child_groups)
    if (const pid_t leader = slot.load(); leader > 0) ::kill(-leader, SIGKILL);
}

std::expected<Child, std::string> spawn(const Command& command) {
  if (command.end_with_parent && !SpawnerThread::instance().here()) {
    std::expected<Child, std::string> spawned;
    SpawnerThread::instance().run([&] { spawned = spawn(command); });
    return spawned;
  }
  ignore_sigpipe_once();
  const std::vector<std::string> candidates = exec_candidates(command.program);
  if (candidates.empty()) return os_failure(ENOENT);

  std::vector<std::string> arg_storage;
  arg_storage.reserve(command.args.size() + 1);
  arg_storage.push_back(command.program);
  arg_storage.insert(arg_storage.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv;
  for (auto& a : arg_storage) argv.push_back(a.data());
  argv.push_back(nullptr);

  Fd null_fd;
  if (command.stdin_mode == StdinMode::Null || command.stdout_mode == StdoutMode::Null ||
      command.stderr_mode == StderrMode::Null) {
    null_fd = Fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!null_fd) return os_failure(errno);
  }
  Fd stdin_child, stdin_parent, stdout_child, stdout_parent;
  if (command.stdin_mode == StdinMode::Piped) {
    auto p = make_pipe();
    if (!p) return std::unexpected(p.error());
    stdin_child = std::move(p->first);
    stdin_parent = std::move(p->second);
  }
  if (command.stdout_mode == StdoutMode::Piped) {
    auto p = make_pipe();
    if (!p) return std::unexpected(p.error());
    stdout_parent = std::move(p->first);
    stdout_child = std::move(p->second);
  }
  auto errors = make_pipe();
  if (!errors) return std::unexpected(errors.error());
  auto& [error_read, error_write] = *errors;

  const int in_fd = command.stdin_mode == StdinMode::Piped ? stdin_child.get() : null_fd.get();
  const int out_fd = command.stdout_mode == StdoutMode::Piped  ? stdout_child.get()
                     : command.stdout_mode == StdoutMode::Null ? null_fd.get()
                                                               : -1;
  const int err_fd = command.stderr_mode == StderrMode::Null ? null_fd.get() : -1;
  const bool own_group = command.own_process_group;
  const bool end_with_parent = command.end_with_parent;
  const pid_t parent = ::getpid();
  const long open_max = ::sysconf(_SC_OPEN_MAX);

  // No signal handler of ours may run in the child before exec.
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::signal(SIGPIPE, SIG_DFL);
    if (own_group) ::setpgid(0, 0);
    int report = error_write.get();
    if (report <= 2) report = ::fcntl(report, F_DUPFD_CLOEXEC, 3);
    if (end_with_parent) {
      if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) child_fail(report, errno);
      // Gone before the call: the signal will not come, and nobody is left to stop this child.
      if (::getppid() != parent) ::_exit(127);
    }
    // Descriptors 0 to 2 first take copies above them, so installing one cannot clobber another.
    int in = in_fd, out = out_fd, err = err_fd;
    if (in >= 0 && in <= 2) in = ::fcntl(in, F_DUPFD_CLOEXEC, 3);
    if (out >= 0 && out <= 2) out = ::fcntl(out, F_DUPFD_CLOEXEC, 3);
    if (err >= 0 && err <= 2) err = ::fcntl(err, F_DUPFD_CLOEXEC, 3);
    if (in_fd >= 0 && (in < 0 || !install_fd(in, 0))) child_fail(report, errno);
    if (out_fd >= 0 && (out < 0 || !install_fd(out, 1))) child_fail(report, errno);
    if (err_fd >= 0 && (err < 0 || !install_fd(err, 2))) child_fail(report, errno);
    close_inherited(report, open_max);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // As execvp does: keep looking past entries that do not exist or are not accessible, and
    // report EACCES if that was seen anywhere.
    int failure = ENOENT;
    bool denied = false;
    for (const auto& path : candidates) {
      ::execve(path.c_str(), argv.data(), environ);
      failure = errno;
      if (failure == EACCES) {
        denied = true;
      } else if (failure != ENOENT && failure != ENOTDIR) {
        break;
      }
    }
    if (denied && (failure == ENOENT || failure == ENOTDIR)) failure = EACCES;
    child_fail(report, failure);
  }
  const int fork_errno = errno;
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (pid < 0) return os_failure(fork_errno);
  // Also here, so that the group exists before spawn returns whichever of the two runs first;
  // once the child has run exec this fails harmlessly (it has made the call itself by then).
  if (own_group) ::setpgid(pid, pid);

  error_write.reset();
  stdin_child.reset();
  stdout_child.reset();
  int child_errno = 0;
  std::size_t got = 0;
  while (got < sizeof child_errno) {
    const ssize_t n = ::read(error_read.get(), reinterpret_cast<char*>(&child_errno) + got,
                             sizeof child_errno - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > 0) {
    // The child has exited (or is about to): collect it so it does not linger as a zombie.
    int raw;
    while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
    return os_failure(got == sizeof child_errno ? child_errno : EIO);
  }
  if (own_group) remember_group(pid);
  Child child;
  child.pid_ = pid;
  child.own_group_ = own_group;
  child.stdin_ = std::move(stdin_parent);
  child.stdout_ = std::move(stdout_parent);
  return child;
}

std::expected<std::string, std::string> read_to_end(
    int fd, std::size_t max_bytes, std::chrono::steady_clock::time_point deadline) {
  using Clock = std::chrono::steady_clock;
  // poll() skips negative descriptors, which would turn this into a wait for the deadline.
  if (fd < 0) return os_failure(EBADF);
  std::string out;
  char buffer[65536];
  for (;;) {
    int timeout_ms = -1;
    if (deadline != Clock::time_point::max()) {
      const auto left = deadline - Clock::now();
      // Rounded up so that the poll does not wake a hair before the deadline and spin; past
      // the deadline only what is there already is taken.
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      timeout_ms = ms <= 0 ? 0 : ms > 1'000'000 ? 1'000'000 : static_cast<int>(ms);
    }
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, timeout_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return os_failure(errno);
    }
    if (ready == 0) {
      if (timeout_ms == 0) return std::unexpected(std::string("timed out"));
      continue;
    }
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return os_failure(errno);
    }
    if (n == 0) return out;
    if (out.size() + static_cast<std::size_t>(n) > max_bytes) {
      return std::unexpected("output larger than " + std::to_string(max_bytes) + " bytes");
    }
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

std::expected<Output, std::string> run_capture(Command command) {
  // Generous for the system tools this runs, small enough that a runaway one cannot exhaust memory.
  constexpr std::size_t kMaxOutput = 16u << 20;
  command.stdout_mode = StdoutMode::Piped;
  auto child = spawn(command);
  if (!child) return std::unexpected(child.error());
  Fd out = child->take_stdout();
  auto text = read_to_end(out.get(), kMaxOutput, std::chrono::steady_clock::time_point::max());
  out.reset();
  if (!text) {
    (void)child->kill();
    (void)child->wait();
    return std::unexpected(text.error());
  }
  auto status = child->wait();
  if (!status) return std::unexpected(status.error());
  return Output{*status, std::move(*text)};
}

}  // namespace util
