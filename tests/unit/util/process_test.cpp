/*
 * Unit tests for util's process layer. spawn starts a Command with a mode for each standard
 * stream, a Child hands out its pipe ends and is waited on or killed, and read_to_end and
 * run_capture collect output under a cap and a deadline. Helpers build sh -c commands, capture
 * stdout, and use waitpid to check that no child is left unreaped. ProcessTest adds a temporary
 * folder and writes shell scripts into it with a chosen mode. Many tests end with
 * no_children_left, so every path that starts a process, including failed starts, must also reap
 * it.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "support/proc/proc.hpp"
#include "unit/util/temp_dir.hpp"
#include "util/process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using util::Command;

// A deadline far enough away that only a hang would reach it.
auto far_deadline() { return std::chrono::steady_clock::now() + 60s; }

Command sh(std::string script) {
  Command c;
  c.program = "sh";
  c.args = {"-c", std::move(script)};
  return c;
}

// Records a failure and returns "" when the command cannot be run, so callers can compare the text
// directly.
std::string capture(Command c) {
  auto out = util::run_capture(std::move(c));
  EXPECT_TRUE(out) << out.error();
  return out ? out->out : "";
}

bool no_children_left() {
  int status;
  // waitpid(-1, WNOHANG) fails with ECHILD only when this process has no child at all, reaped or
  // not.
  return ::waitpid(-1, &status, WNOHANG) == -1 && errno == ECHILD;
}

class ProcessTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = util_test::make_temp_dir("velmora-proc");
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Writes a #!/bin/sh script holding body and sets its mode, so a test can make both runnable and
  // non-runnable files.
  fs::path script(const std::string& name, const std::string& body, unsigned mode) {
    const fs::path p = dir_ / name;
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    ::chmod(p.c_str(), mode);
    return p;
  }
  fs::path dir_;
};

TEST_F(ProcessTest, StartFailuresAreReportedAndLeaveNoZombie) {
  const fs::path plain = script("plain", "exit 0", 0644);
  // A bare name not on PATH, a missing absolute path and an empty name give ENOENT. A file without
  // execute bits and a folder give EACCES.
  const std::pair<std::string, std::string> cases[] = {
      {"velmora-no-such-program", "No such file or directory (os error 2)"},
      {(dir_ / "missing").string(), "No such file or directory (os error 2)"},
      {plain.string(), "Permission denied (os error 13)"},
      {dir_.string(), "Permission denied (os error 13)"},
      {"", "No such file or directory (os error 2)"},
  };
  for (const auto& [program, error] : cases) {
    Command c;
    c.program = program;
    auto child = util::spawn(c);
    ASSERT_FALSE(child) << program;
    EXPECT_EQ(child.error(), error) << program;
  }
  EXPECT_TRUE(no_children_left());
}

TEST_F(ProcessTest, ProgramIsLookedUpOnPathPastUnusableEntries) {
  fs::create_directory(dir_ / "a");
  fs::create_directory(dir_ / "b");
  // PATH lists a missing folder, then a non-executable velmora-tool in a, then the runnable one in
  // b. The lookup must skip the first two, and "x y" must reach the script as one argument.
  std::ofstream(dir_ / "a" / "velmora-tool") << "not executable";
  script("b/velmora-tool", "echo \"from b: $1\"", 0755);
  const char* old = std::getenv("PATH");
  const std::string saved = old ? old : "";
  ::setenv("PATH",
           ((dir_ / "nope").string() + ":" + (dir_ / "a").string() + ":" + (dir_ / "b").string() +
            ":" + saved)
               .c_str(),
           1);
  Command c;
  c.program = "velmora-tool";
  c.args = {"x y"};
  auto out = util::run_capture(c);
  ::setenv("PATH", saved.c_str(), 1);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->out, "from b: x y\n");
  EXPECT_TRUE(out->status.success());
}

TEST_F(ProcessTest, PipedStdinReachesTheChildAndClosingItEndsIt) {
  Command c;
  c.program = "cat";
  c.stdin_mode = util::StdinMode::Piped;
  c.stdout_mode = util::StdoutMode::Piped;
  auto child = util::spawn(c);
  ASSERT_TRUE(child) << child.error();
  util::Fd in = child->take_stdin(), out = child->take_stdout();
  ASSERT_TRUE(in);
  ASSERT_TRUE(out);
  // 300000 bytes are more than a pipe holds, so a writer thread is needed: writing everything
  // before reading would block forever.
  const std::string data(300000, 'q');  // more than a pipe holds, so the reader must keep up
  std::thread writer([&] {
    EXPECT_TRUE(util::write_all(in.get(), data));
    // Closing the write end here is what lets cat see EOF and end.
    in.reset();
  });
  // If any copy of the stdin write end had leaked into the child, cat would never see EOF.
  auto text = util::read_to_end(out.get(), 1 << 20, far_deadline());
  writer.join();
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, data);
  EXPECT_TRUE(child->wait().value().success());
}

TEST_F(ProcessTest, StandardStreamsFollowTheirModes) {
  // /proc/self/fd/N of the shell itself: the null device where asked for.
  Command c = sh("readlink /proc/$$/fd/0; readlink /proc/$$/fd/2");
  c.stderr_mode = util::StderrMode::Null;
  EXPECT_EQ(capture(c), "/dev/null\n/dev/null\n");
  // The child sees the three standard descriptors only: not what this process holds without
  // close-on-exec (as libraries open their sockets and files), nor what spawn() made.
  const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
  const int file = ::open("/dev/urandom", O_RDONLY);
  ASSERT_GE(socket, 0);
  ASSERT_GE(file, 0);
  Command listing = sh("ls /proc/$$/fd");
  // The socket and file are opened without close-on-exec, and stdin is piped, yet the shell must
  // see only 0, 1 and 2.
  listing.stdin_mode = util::StdinMode::Piped;
  std::set<std::string> seen;
  std::istringstream lines(capture(listing));
  for (std::string line; std::getline(lines, line);) seen.insert(line);
  EXPECT_EQ(seen, (std::set<std::string>{"0", "1", "2"}));
  ::close(socket);
  ::close(file);
  // Ignoring SIGPIPE is the shell's own affair: children start with default dispositions
  // and no blocked signals. Read by the started process itself: sh blocks signals of its own
  // while it waits for a command it runs, so its status read meanwhile would show them.
  const std::string status = capture(sh("exec grep -E '^Sig(Ign|Blk)' /proc/self/status"));
  EXPECT_NE(status.find("SigBlk:\t0000000000000000"), std::string::npos) << status;
  const auto ign = status.find("SigIgn:\t");
  ASSERT_NE(ign, std::string::npos) << status;
  // SigIgn is a hex mask in which signal N is bit N-1. ign+8 skips the 8 characters of
  // "SigIgn:\t", and the next 16 characters are the mask.
  const unsigned long long ignored = std::stoull(status.substr(ign + 8, 16), nullptr, 16);
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << status;

  Command null_out = sh("echo hidden");
  null_out.stdout_mode = util::StdoutMode::Null;
  auto child = util::spawn(null_out);
  ASSERT_TRUE(child);
  // With StdoutMode::Null there is no pipe, so take_stdout yields an empty Fd.
  EXPECT_FALSE(child->take_stdout());
  EXPECT_TRUE(child->wait().value().success());
}

TEST_F(ProcessTest, WritingToAnExitedChildGivesEpipeNotASignal) {
  Command c;
  c.program = "true";
  c.stdin_mode = util::StdinMode::Piped;
  auto child = util::spawn(c);
  ASSERT_TRUE(child);
  util::Fd in = child->take_stdin();
  ASSERT_TRUE(child->wait().value().success());
  // true has already exited and been reaped, so writing 1 MiB to its stdin finds no reader. The
  // test process must get EPIPE as an error and keep running.
  auto written = util::write_all(in.get(), std::string(1 << 20, 'x'));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "Broken pipe (os error 32)");
}

TEST_F(ProcessTest, WaitKillAndStatusRemembered) {
  Command c;
  c.program = "sleep";
  c.args = {"30"};
  auto child = util::spawn(c);
  ASSERT_TRUE(child);
  // try_wait gives nullopt while the child still runs.
  EXPECT_EQ(child->try_wait().value(), std::nullopt);
  EXPECT_FALSE(child->reaped());
  ASSERT_TRUE(child->kill());
  const util::ExitStatus st = child->wait().value();
  EXPECT_EQ(st.signal, SIGKILL);
  EXPECT_FALSE(st.success());
  // describe gives the signal number and its name.
  EXPECT_EQ(st.describe(), "signal: 9 (SIGKILL)");
  EXPECT_TRUE(child->reaped());
  // Collected once: later calls give the same status and kill sends nothing.
  EXPECT_EQ(child->try_wait().value()->signal, SIGKILL);
  EXPECT_EQ(child->wait().value().signal, SIGKILL);
  // Once reaped, kill reports success without sending anything.
  EXPECT_TRUE(child->kill());
  EXPECT_TRUE(no_children_left());

  auto quick = util::spawn(sh("exit 3"));
  ASSERT_TRUE(quick);
  std::optional<util::ExitStatus> done;
  const auto limit = std::chrono::steady_clock::now() + 30s;
  // Polls try_wait every 5 ms, for up to 30 s, until the shell's exit 3 is seen.
  while (!done && std::chrono::steady_clock::now() < limit) {
    done = quick->try_wait().value();
    if (!done) std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(done);
  EXPECT_EQ(done->code, 3);
  EXPECT_EQ(done->describe(), "exit status: 3");
  EXPECT_EQ(quick->wait().value().code, 3);

  // A default Child has no process, so wait and kill both fail.
  util::Child empty;
  EXPECT_FALSE(empty.wait());
  EXPECT_FALSE(empty.kill());
}

// Without close_range the child walks its own descriptor list; tried here in a forked child.
TEST(CloseListedDescriptors, ClosesEverythingAboveTwoButTheOneToKeep) {
  // Runs in a forked child because closing descriptors would break the test process. _exit skips
  // the parent's copied exit handlers and stdio buffers.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Copies stdin onto 10, 11, 40 and 50. Exit code 2, 3 or 4 tells the parent which step failed.
    for (int fd : {10, 11, 40, 50}) ::dup2(0, fd);
    if (!util::close_listed_descriptors(40)) ::_exit(2);
    for (int fd : {0, 1, 2, 40})
      if (::fcntl(fd, F_GETFD) < 0) ::_exit(3);
    for (int fd : {10, 11, 50})
      if (::fcntl(fd, F_GETFD) >= 0) ::_exit(4);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

using proc::dead;

TEST_F(ProcessTest, AChildWithAGroupOfItsOwnTakesTheGroupAlong) {
  // The child starts a process that ignores SIGTERM and prints its pid; then it either waits
  // (and is killed) or exits on its own.
  for (const bool killed : {true, false}) {
    // The shell starts a sleep that ignores SIGTERM and prints its pid. The shell then either
    // waits, to be killed, or exits at once.
    Command c = sh(std::string("(trap '' TERM; exec sleep 600) & echo $!; ") +
                   (killed ? "wait" : "exit 0"));
    c.stdout_mode = util::StdoutMode::Piped;
    c.own_process_group = true;
    auto child = util::spawn(c);
    ASSERT_TRUE(child) << child.error();
    // own_process_group makes the child lead a group whose id is its pid.
    EXPECT_EQ(::getpgid(child->pid()), child->pid());
    util::Fd out = child->take_stdout();
    std::string line;
    // Reads one byte at a time up to the newline to get the started pid.
    for (char ch; ::read(out.get(), &ch, 1) == 1 && ch != '\n';) line += ch;
    const pid_t started = std::stoi(line);
    if (killed) {
      ASSERT_TRUE(child->kill());
    }
    (void)child->wait().value();
    const auto limit = std::chrono::steady_clock::now() + 10s;
    // Whether the child was killed or exited on its own, the sleep must die within 10 s even
    // though it ignores SIGTERM.
    while (!dead(started) && std::chrono::steady_clock::now() < limit)
      std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(dead(started)) << (killed ? "killed" : "exited");
    // Kills any survivor so it does not outlive the test.
    if (!dead(started)) ::kill(started, SIGKILL);
  }
  EXPECT_TRUE(no_children_left());
}

TEST(ExitStatusDescribe, CodesAndSignalNames) {
  // ExitStatus holds a code or a signal, and success means code 0 only.
  const std::pair<util::ExitStatus, std::string> cases[] = {
      {{0, std::nullopt}, "exit status: 0"},        {{101, std::nullopt}, "exit status: 101"},
      {{std::nullopt, 9}, "signal: 9 (SIGKILL)"},   {{std::nullopt, 15}, "signal: 15 (SIGTERM)"},
      {{std::nullopt, 11}, "signal: 11 (SIGSEGV)"},
  };
  for (const auto& [status, text] : cases) EXPECT_EQ(status.describe(), text);
  EXPECT_TRUE((util::ExitStatus{0, std::nullopt}.success()));
  EXPECT_FALSE((util::ExitStatus{1, std::nullopt}.success()));
  EXPECT_FALSE((util::ExitStatus{std::nullopt, 9}.success()));
}

TEST_F(ProcessTest, ReadToEndHonoursCapAndDeadline) {
  Command c = sh("head -c 5000 /dev/zero");
  c.stdout_mode = util::StdoutMode::Piped;
  // A 5000-byte output passes with cap 5000 and fails with cap 4999.
  for (const std::size_t cap : {std::size_t{5000}, std::size_t{4999}}) {
    auto child = util::spawn(c);
    ASSERT_TRUE(child);
    util::Fd out = child->take_stdout();
    auto text = util::read_to_end(out.get(), cap, far_deadline());
    EXPECT_EQ(text.has_value(), cap == 5000) << cap;
    // The read end is closed before wait, so a writer still blocked on a full pipe gets EPIPE
    // instead of hanging.
    out.reset();
    (void)child->wait();
  }

  Command slow;
  slow.program = "sleep";
  slow.args = {"30"};
  slow.stdout_mode = util::StdoutMode::Piped;
  auto child = util::spawn(slow);
  ASSERT_TRUE(child);
  util::Fd out = child->take_stdout();
  // sleep writes nothing, so the 50 ms deadline expires with "timed out". An invalid descriptor is
  // an error.
  auto text = util::read_to_end(out.get(), 100, std::chrono::steady_clock::now() + 50ms);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error(), "timed out");
  EXPECT_FALSE(util::read_to_end(-1, 100, std::chrono::steady_clock::time_point::max()));
  // A writer that finished before the deadline is read even by a reader that comes late.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::write(fds[1], "answer", 6), 6);
  ::close(fds[1]);
  // The data is already in the pipe and the write end is closed, so a deadline that has already
  // passed still yields "answer".
  EXPECT_EQ(util::read_to_end(fds[0], 100, std::chrono::steady_clock::now() - 1s).value(),
            "answer");
  ::close(fds[0]);
  ASSERT_TRUE(child->kill());
  EXPECT_EQ(child->wait().value().signal, SIGKILL);
}

TEST_F(ProcessTest, RunCaptureGivesOutputAndStatus) {
  Command c;
  c.program = "printf";
  // The arguments reach printf as given, with no shell, so the space and the non-ASCII bytes
  // arrive intact.
  c.args = {"%s|%s\n", "a b", "\xC3\xA9"};
  auto out = util::run_capture(c);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->out, "a b|\xC3\xA9\n");
  EXPECT_TRUE(out->status.success());

  // A non-zero exit is not an error: the partial output and code 4 are both returned.
  auto failing = util::run_capture(sh("printf partial; exit 4"));
  ASSERT_TRUE(failing);
  EXPECT_EQ(failing->out, "partial");
  EXPECT_EQ(failing->status.code, 4);

  Command missing;
  missing.program = "/nonexistent/tool";
  // A program that cannot be started is an error and leaves no child behind.
  EXPECT_EQ(util::run_capture(missing).error(), "No such file or directory (os error 2)");
  EXPECT_TRUE(no_children_left());
}

}  // namespace
