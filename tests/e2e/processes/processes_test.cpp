// The shell's processes under the faults a user's machine sees: children that would inherit the
// shell's sockets, a runner that forks, signals from a closed terminal or a log-out, a frozen
// first instance, a standard error that nobody reads, and what a run leaves on disk.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <set>
#include <sstream>

#include "e2e/support/e2e.hpp"
#include "support/proc/proc.hpp"

namespace e2e {
namespace {

using proc::alive;
bool ends(pid_t pid) {
  return wait_until([&] { return !alive(pid); }, 10s);
}

std::set<std::string> descriptors_of(pid_t pid) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec))
    out.insert(entry.path().filename().string());
  return out;
}

std::set<std::string> recorded_descriptors(const Json& start) {
  std::set<std::string> out;
  if (!start.is_object() || !start.contains("fds")) return out;
  for (const auto& [fd, target] : start["fds"].items()) out.insert(fd);
  return out;
}

const std::set<std::string> kStandardStreams = {"0", "1", "2"};

// The TCP ports that process `pid` listens on: its socket descriptors matched against the
// listening sockets of /proc/net/tcp.
std::set<int> listening_ports(pid_t pid) {
  std::set<std::string> inodes;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    const auto target = fs::read_symlink(entry.path(), ec).string();
    if (target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
  }
  std::set<int> ports;
  for (const auto& socket : proc::tcp_sockets())
    if (socket.listening && inodes.contains(socket.inode)) ports.insert(socket.local_port);
  return ports;
}

// Refused at once; a listener that still holds the port (or a full queue that drops the
// attempt) is not.
bool connection_refused(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int error = 0;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    error = errno;
    pollfd p{fd, POLLOUT, 0};
    if (error == EINPROGRESS && ::poll(&p, 1, 1000) == 1) {
      socklen_t len = sizeof error;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len);
    }
  }
  ::close(fd);
  return error == ECONNREFUSED;
}

class ProcessesE2E : public DevelopmentOriginTest {
 protected:
  // A shell after others on the same platform: its own page must have loaded, since commands
  // for the page might otherwise go to the page of a shell that has gone.
  std::unique_ptr<Shell> start_again(const ShellOptions& options) {
    auto loaded = [&] {
      auto reports = platform_->reports(kMainPage);
      return std::count_if(reports.begin(), reports.end(),
                           [](const Json& r) { return r.value("kind", "") == "ready"; });
    };
    const auto before = loaded();
    auto shell = std::make_unique<Shell>(desktop_, options);
    EXPECT_TRUE(wait_until([&] { return loaded() > before; }, 60s)) << shell->stderr_text();
    return shell;
  }
  Json runner_status() { return page("return await shell.invoke('runner_status');"); }
  pid_t running_pid(pid_t other_than = 0) {
    pid_t pid = 0;
    EXPECT_TRUE(wait_until([&] {
      const Json status = runner_status();
      pid = status.value("state", "") == "running" ? status.value("pid", 0) : 0;
      return pid != 0 && pid != other_than;
    })) << runner_status().dump();
    return pid;
  }
  // The fake runner's start record of process `pid`.
  Json start_of(pid_t pid) {
    for (const auto& start : desktop_.runner_events("start"))
      if (start.value("pid", 0) == pid) return start;
    return nullptr;
  }
  std::vector<Json> probes() {
    auto starts = desktop_.runner_events("start");
    std::erase_if(starts, [](const Json& e) { return e["args"] != Json{"--capabilities"}; });
    return starts;
  }
  // The child that runner `pid` forked (FAKE_RUNNER_FORK).
  pid_t forked_by(pid_t pid) {
    pid_t child = 0;
    wait_until([&] {
      for (const auto& e : desktop_.runner_events("forked"))
        if (e.value("parent", 0) == pid) child = e.value("pid", 0);
      return child != 0;
    });
    return child;
  }
  // A runner that ignores its lifeline and the child it has started, which a polite stop would
  // not end either: only the end of the runner's process group takes both.
  ShellOptions stubborn_runner() {
    return options({{"FAKE_RUNNER_LIFELINE", "ignore"}, {"FAKE_RUNNER_FORK", "ignore-term"}});
  }
  // The running runner and the child it forked; 0 for what did not come.
  std::pair<pid_t, pid_t> runner_and_child() {
    const pid_t runner = running_pid();
    return {runner, runner ? forked_by(runner) : 0};
  }
  // Each of `pids` ends; what does not is killed, so that no test leaves it behind.
  static void expect_ended(std::initializer_list<pid_t> pids) {
    for (const pid_t pid : pids) {
      EXPECT_TRUE(ends(pid)) << pid;
      if (alive(pid)) ::kill(pid, SIGKILL);
    }
  }
  fs::path socket_file() const { return desktop_.runtime_dir() / (VELMORA_APP_ID ".sock"); }
  std::vector<fs::path> tray_icon_files() const {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& entry :
         fs::directory_iterator(desktop_.runtime_dir() / (VELMORA_APP_ID "-tray"), ec))
      out.push_back(entry.path().filename());
    return out;
  }
};

TEST_F(ProcessesE2E, ChildrenGetOnlyTheirStandardStreamsAndTheClosedSignInPortIsRefused) {
  desktop_.store_token("e2e-token");
  // The browser the sign-in starts stays running past the sign-in, as a real one does.
  desktop_.register_url_handler(fs::path(FAKE_BROWSER_DIR) / "fake-browser");
  const fs::path browser_pid = desktop_.temp().path / "browser.pid";
  auto shell = start(options({{"FAKE_BROWSER_ACTION", "none"},
                              {"FAKE_BROWSER_LINGER", "60"},
                              {"FAKE_BROWSER_PID", browser_pid.string()}}));
  const pid_t first = running_pid();

  // A sign-in waits for the browser; the shell listens on its loopback port meanwhile.
  page("await shell.invoke('desktop_login_start');");
  std::set<int> ports;
  ASSERT_TRUE(wait_until([&] { return !(ports = listening_ports(shell->pid())).empty(); }));
  ASSERT_EQ(ports.size(), 1u);
  const int port = *ports.begin();

  // A runner started now, and the probe before it, hold nothing but their standard streams.
  auto tray = TrayHost::find(desktop_.bus(), shell->pid());
  ASSERT_TRUE(tray);
  ASSERT_TRUE(tray->click("Проверить связь"));
  const pid_t restarted = running_pid(first);
  EXPECT_EQ(descriptors_of(restarted), kStandardStreams);
  EXPECT_EQ(recorded_descriptors(start_of(restarted)), kStandardStreams)
      << start_of(restarted).dump();
  ASSERT_EQ(probes().size(), 1u);
  EXPECT_EQ(recorded_descriptors(probes()[0]), kStandardStreams) << probes()[0].dump();

  // Once the sign-in has ended, its port is closed for good, though that runner lives on.
  page(R"(const waiting = shell.invoke('desktop_login_wait');
          await shell.invoke('desktop_cancel_login');
          await waiting.catch(() => {});)");
  EXPECT_TRUE(wait_until([&] { return connection_refused(port); }, 10s));
  EXPECT_TRUE(alive(restarted));
  const pid_t browser = std::atoi(read_file(browser_pid).c_str());
  ASSERT_GT(browser, 0);
  EXPECT_TRUE(alive(browser));
  EXPECT_TRUE(listening_ports(browser).empty());
  ::kill(browser, SIGKILL);
}

TEST_F(ProcessesE2E, SignalsEndTheShellWithTheRunnerAndWhatItStartedAndLeaveNothingBehind) {
  desktop_.store_token("e2e-token");
  // A runner without a lifeline, which would outlive the shell if it were not ended, and a
  // child of it that a polite stop would not end.
  struct Case {
    int signal;
    bool under_nohup;  // started with SIGHUP ignored: a hang-up leaves it running
  };
  for (const auto& [signal, under_nohup] :
       {Case{SIGTERM, false}, Case{SIGINT, false}, Case{SIGHUP, false}, Case{SIGHUP, true}}) {
    SCOPED_TRACE(std::string(sigabbrev_np(signal)) + (under_nohup ? " under nohup" : ""));
    ShellOptions started =
        options({{"FAKE_RUNNER_CAPS", "none"}, {"FAKE_RUNNER_FORK", "ignore-term"}});
    started.ignore_hangup = under_nohup;
    auto shell = start_again(started);
    const pid_t runner = running_pid();
    const pid_t forked = forked_by(runner);
    ASSERT_NE(forked, 0) << shell->stderr_text();
    ASSERT_TRUE(fs::exists(socket_file()));

    ASSERT_EQ(::kill(shell->pid(), signal), 0);
    if (under_nohup) {
      // Still serving with the same runner once the hang-up has been delivered; a SIGTERM
      // ends it as usual.
      EXPECT_EQ(runner_status().value("pid", 0), runner) << shell->stderr_text();
      EXPECT_TRUE(shell->process().running());
      EXPECT_TRUE(alive(runner));
      ASSERT_EQ(::kill(shell->pid(), SIGTERM), 0);
    }
    EXPECT_EQ(shell->process().wait(30s), 0) << shell->stderr_text();
    EXPECT_TRUE(ends(runner));
    EXPECT_TRUE(ends(forked));
    EXPECT_FALSE(fs::exists(socket_file()));
    // One tray icon however many runs there were.
    EXPECT_EQ(tray_icon_files(), std::vector<fs::path>{VELMORA_APP_ID "-main.png"});
    if (alive(forked)) ::kill(forked, SIGKILL);
  }
}

TEST_F(ProcessesE2E, ASignalDuringStartUpEndsTheShellThroughItsNormalExit) {
  desktop_.store_token("e2e-token");
  const int watch = ::inotify_init1(IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, desktop_.runtime_dir().c_str(), IN_OPEN), 0);
  // The shell opening its lock file: start-up has just reached the single-instance guard.
  auto opened_lock = [&] {
    alignas(inotify_event) char buffer[4096];
    for (pollfd p{watch, POLLIN, 0}; ::poll(&p, 1, 30000) == 1;) {
      const ssize_t n = ::read(watch, buffer, sizeof buffer);
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if (event->len && std::string(event->name) == VELMORA_APP_ID ".lock") return true;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return false;
  };
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(sigabbrev_np(signal));
    Shell shell(desktop_, options());
    ASSERT_TRUE(opened_lock()) << shell.stderr_text();
    // Held there, so that the signal is waiting when start-up goes on.
    ASSERT_EQ(::kill(shell.pid(), SIGSTOP), 0);
    ASSERT_EQ(::kill(shell.pid(), signal), 0);
    ASSERT_EQ(::kill(shell.pid(), SIGCONT), 0);
    EXPECT_EQ(shell.process().wait(30s), 0) << shell.stderr_text();
    EXPECT_FALSE(fs::exists(socket_file()));
    for (const auto& start : desktop_.runner_events("start"))
      EXPECT_TRUE(ends(start.value("pid", 0))) << start.dump();
  }
  ::close(watch);
}

TEST_F(ProcessesE2E, AFailedStartLeavesNoSocketBehind) {
  // Set-up fails (an unusable platform URL), or the application cannot be built at all (no
  // display): both after the guard began to listen.
  const std::pair<ShellOptions, const char*> cases[] = {
      {ShellOptions{.platform_url = "ftp://files.example", .args = {}, .env = {}},
       "Failed to setup app: "},
      {options({{"DISPLAY", ""}}), "failed to build the Velmora shell: "},
  };
  for (const auto& [failing_options, line] : cases) {
    Shell failing(desktop_, failing_options);
    EXPECT_EQ(failing.process().wait(60s), 101) << failing.stderr_text();
    EXPECT_NE(failing.stderr_text().find(line), std::string::npos) << failing.stderr_text();
    EXPECT_FALSE(fs::exists(socket_file())) << line;
  }
}

TEST_F(ProcessesE2E, ACapabilityProbeStillRunningEndsWithTheShell) {
  // Ended within its first seconds, while the probe (which would answer after a minute, and be
  // given up by the shell after five seconds) still runs.
  Shell shell(desktop_,
              options({{"FAKE_RUNNER_CAPS", "slow"}, {"FAKE_RUNNER_CAPS_DELAY_MS", "60000"}}));
  ASSERT_TRUE(wait_until([&] { return !probes().empty(); }));
  const pid_t probe = probes()[0].value("pid", 0);
  ASSERT_EQ(::kill(shell.pid(), SIGTERM), 0);
  EXPECT_EQ(shell.process().wait(30s), 0) << shell.stderr_text();
  EXPECT_TRUE(ends(probe));
  if (alive(probe)) ::kill(probe, SIGKILL);
}

TEST_F(ProcessesE2E, AFrozenFirstInstanceKeepsALaterLaunchFromBecomingASecondOne) {
  desktop_.store_token("e2e-token");
  auto shell = start(options());
  running_pid();
  // Hidden, so that a hand-over shows in the window coming back.
  std::vector<unsigned long> windows;
  ASSERT_TRUE(wait_until([&] { return !(windows = visible_windows_of(shell->pid())).empty(); }));
  for (auto w : windows) ASSERT_TRUE(request_close(w));
  ASSERT_TRUE(wait_until([&] { return visible_windows_of(shell->pid()).empty(); }));

  ASSERT_EQ(::kill(shell->pid(), SIGSTOP), 0);
  {
    Shell second(desktop_, options(), "second");
    const auto code = second.process().wait(30s);
    EXPECT_TRUE(code && *code != 0) << "the second launch kept running or exited 0";
    EXPECT_NE(second.stderr_text().find("another instance of " VELMORA_APP_ID
                                        " is running and not answering"),
              std::string::npos)
        << second.stderr_text();
  }
  ASSERT_EQ(::kill(shell->pid(), SIGCONT), 0);
  // The refused launch still waits in the socket's queue; thawed, the shell finds it gone and
  // does not bring the window back for it.
  EXPECT_TRUE(wait_until([&] {
    return shell->stderr_text().find("a launch ended before its hand-over was acknowledged") !=
           std::string::npos;
  })) << shell->stderr_text();
  EXPECT_EQ(page("return await shell.window.getCurrent().isVisible();"), false);
  EXPECT_TRUE(visible_windows_of(shell->pid()).empty());
  // One probe and one runner: the refused launch started neither.
  EXPECT_EQ(probes().size(), 1u);
  EXPECT_EQ(desktop_.runner_events("start").size(), 2u);

  // Idle clients of the same user holding the socket do not keep a launch from handing over.
  std::vector<int> idle;
  for (int i = 0; i < 4; ++i) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket_file().c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    idle.push_back(fd);
  }
  Shell third(desktop_, options(), "third");
  EXPECT_EQ(third.process().wait(30s), 0) << third.stderr_text();
  for (const int fd : idle) ::close(fd);
  EXPECT_TRUE(shell->process().running());
  // A launch that did hand over brings it back.
  EXPECT_TRUE(wait_until([&] { return !visible_windows_of(shell->pid()).empty(); }));
}

TEST_F(ProcessesE2E, AStandardErrorThatNobodyReadsStallsNeitherTheBridgeNorTheExit) {
  // A one-page pipe that is never read. The runner fills it to the last byte, then crashes,
  // so the shell has lines to write while the pipe is full.
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::fcntl(fds[1], F_SETPIPE_SZ, 4096);
  desktop_.store_token("e2e-token");
  ShellOptions stalled = options({{"FAKE_RUNNER_STDERR_FLOOD", "1"},
                                  {"FAKE_RUNNER_EXIT", "code:3"},
                                  {"FAKE_RUNNER_EXIT_DELAY_MS", "1000"}});
  stalled.stderr_fd = fds[1];
  auto shell = start(stalled);
  ::close(fds[1]);
  // The supervisor wrote its crash line and went on: the runner was started again.
  ASSERT_TRUE(wait_until([&] { return !desktop_.runner_events("exit").empty(); }, 30s));
  EXPECT_TRUE(wait_until([&] { return desktop_.runner_events("start").size() >= 3; }, 30s));
  for (const char* command : {"runner_status", "desktop_shell_info"}) {
    auto answer = platform_->eval(
        kMainPage, std::string("return await shell.invoke('") + command + "');", 10s);
    EXPECT_TRUE(answer && answer->value("ok", false)) << command;
  }
  std::vector<pid_t> runners;
  for (const auto& start : desktop_.runner_events("start"))
    runners.push_back(start.value("pid", 0));
  ASSERT_EQ(::kill(shell->pid(), SIGTERM), 0);
  EXPECT_EQ(shell->process().wait(30s), 0);
  for (const pid_t runner : runners) EXPECT_TRUE(ends(runner)) << runner;
  ::close(fds[0]);
}

// The ways out that skip the shell's own exit: what the runner started must not outlive them.
TEST_F(ProcessesE2E, ALostDisplayEndsTheShellWithTheRunnerAndWhatItStarted) {
  PrivateDisplay display(desktop_.temp().path);
  ASSERT_FALSE(display.name().empty()) << display.error();
  desktop_.store_token("e2e-token");
  auto shell = start_again(stubborn_runner());
  const auto [runner, forked] = runner_and_child();
  ASSERT_NE(forked, 0) << shell->stderr_text();

  ASSERT_EQ(::kill(display.server().pid(), SIGKILL), 0);
  EXPECT_EQ(shell->process().wait(30s), 1) << shell->stderr_text();
  EXPECT_NE(shell->stderr_text().find("the connection to the display " + display.name() +
                                      " was lost; the shell exits"),
            std::string::npos)
      << shell->stderr_text();
  expect_ended({runner, forked});
}

// The web engine ends the whole process with a fatal error (a breakpoint trap) when a web
// process it has started is gone before it has reported in. The page's web process is killed;
// the reload starts a new one, which is killed at once. A kill that comes too late costs only a
// reload, and the next one is tried.
TEST_F(ProcessesE2E, TheWebEnginesFatalErrorEndsTheRunnerAndWhatItStarted) {
  desktop_.store_token("e2e-token");
  auto shell = start_again(stubborn_runner());
  const auto [runner, forked] = runner_and_child();
  ASSERT_NE(forked, 0) << shell->stderr_text();

  std::optional<int> code;
  for (int attempt = 0; attempt < 6 && !code; ++attempt) {
    const auto before = proc::children_named(shell->pid(), "");
    const std::set<pid_t> known(before.begin(), before.end());
    for (const pid_t web : proc::children_named(shell->pid(), "WebKitWebProces"))
      ::kill(web, SIGKILL);
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    for (bool killed = false; !killed && std::chrono::steady_clock::now() < deadline;) {
      for (const pid_t child : proc::children_named(shell->pid(), ""))
        if (!known.contains(child)) killed = ::kill(child, SIGKILL) == 0 || killed;
    }
    code = shell->process().wait(3s);
  }
  ASSERT_TRUE(code) << "no young web process was caught; " << shell->stderr_text();
  EXPECT_EQ(*code, 128 + SIGTRAP) << shell->stderr_text();
  expect_ended({runner, forked});
}

// A shell killed outright runs nothing of its own. A runner with a lifeline reads its end; one
// without is ended by the kernel. What either of them started is out of reach then.
TEST_F(ProcessesE2E, ARunnerWithoutALifelineEndsWhenTheShellIsKilled) {
  desktop_.store_token("e2e-token");
  auto shell =
      start_again(options({{"FAKE_RUNNER_CAPS", "none"}, {"FAKE_RUNNER_FORK", "ignore-term"}}));
  const auto [runner, forked] = runner_and_child();
  ASSERT_NE(forked, 0) << shell->stderr_text();

  ASSERT_EQ(::kill(shell->pid(), SIGKILL), 0);
  EXPECT_EQ(shell->process().wait(30s), 128 + SIGKILL);
  expect_ended({runner});
  if (alive(forked)) ::kill(forked, SIGKILL);
}

}  // namespace
}  // namespace e2e
