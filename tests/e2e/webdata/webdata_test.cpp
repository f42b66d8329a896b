// Web data of the platform page (cookies, local storage) kept by the real shell across a restart
// on the same home, in the application's own data and cache folders, owner-only.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <fstream>

#include "e2e/support/e2e.hpp"
#include "support/proc/proc.hpp"

namespace e2e {
namespace {

class WebDataE2E : public DevelopmentOriginTest {
 protected:
  fs::path data_dir() { return desktop_.temp().path / "data" / VELMORA_APP_ID; }
  fs::path cache_dir() { return desktop_.temp().path / "cache" / VELMORA_APP_ID; }

  // Quits as the user does, from the tray.
  void quit(Shell& shell) {
    auto tray = TrayHost::find(desktop_.bus(), shell.pid());
    ASSERT_TRUE(tray);
    ASSERT_TRUE(tray->click("Выход"));
    EXPECT_EQ(shell.process().wait(60s), 0) << shell.stderr_text();
  }
};

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Entries below `dir` whose bits are not owner-only (0700 folders, 0600 files).
std::vector<std::string> wider_than_owner(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return {"no folder " + dir.string()};
  for (const auto& e : fs::recursive_directory_iterator(dir, ec)) {
    const unsigned m = mode_of(e.path());
    if ((e.is_directory() && m != 0700) || (e.is_regular_file() && m != 0600))
      out.push_back(std::to_string(m) + " " + e.path().string());
  }
  return out;
}

// Each way out keeps what the page wrote just before it, and waits for nothing else than the
// runner's stop and the web data: a limit that always runs out shows in the time.
TEST_F(WebDataE2E, ACookieWithMaxAgeAndLocalStorageOutliveARestart) {
  using Clock = std::chrono::steady_clock;
  struct Case {
    const char* name;
    bool runner;  // a runner that stops 1.5 s after its lifeline closes
    int signal;   // 0: the tray's quit item
  };
  const Case cases[] = {{"the tray with a runner", true, 0},
                        {"SIGTERM without a runner", false, SIGTERM},
                        {"SIGHUP without a runner", false, SIGHUP}};
  std::string previous;  // the values that the run before this one wrote
  for (const auto& [name, runner, signal] : cases) {
    SCOPED_TRACE(name);
    std::error_code ec;
    fs::remove(desktop_.app_config_dir() / "credentials.enc", ec);
    if (runner) desktop_.store_token("e2e-token");
    platform_->get("/__reset");
    auto shell = start(options({{"FAKE_RUNNER_LIFELINE", "delay:1500"}}));
    if (!previous.empty()) {
      EXPECT_EQ(page("return document.cookie;"), "session=" + previous);
      EXPECT_EQ(page("return localStorage.getItem('draft');"), previous);
    }
    pid_t runner_pid = 0;
    if (runner) {
      ASSERT_TRUE(wait_until([&] {
        const Json status = page("return await shell.invoke('runner_status');");
        runner_pid = status.value("state", "") == "running" ? status.value("pid", 0) : 0;
        return runner_pid != 0;
      }));
    }
    const std::string value = std::string("kept-") + std::to_string(signal);
    EXPECT_EQ(page("document.cookie = 'session=" + value +
                   "; Max-Age=86400; Path=/; SameSite=Lax';"
                   "localStorage.setItem('draft', '" +
                   value +
                   "');"
                   "return document.cookie;"),
              "session=" + value);

    // At once, as a user who quits right after signing in.
    const auto asked = Clock::now();
    if (signal) {
      ASSERT_EQ(::kill(shell->pid(), signal), 0);
      EXPECT_EQ(shell->process().wait(60s), 0) << shell->stderr_text();
    } else {
      quit(*shell);
    }
    const auto ended = Clock::now();
    auto from = asked;
    if (runner) {
      const auto exits = desktop_.runner_events("exit");
      const auto exit = std::find_if(exits.begin(), exits.end(), [&](const Json& e) {
        return e.value("pid", 0) == runner_pid;
      });
      ASSERT_NE(exit, exits.end()) << shell->stderr_text();
      from = Clock::time_point(std::chrono::nanoseconds((*exit)["mono_ns"].get<std::int64_t>()));
      EXPECT_GE(from - asked, 1s) << "the runner was not given its graceful stop";
    }
    EXPECT_LT(ended - from, 1s) << "the exit took "
                                << std::chrono::duration<double>(ended - from).count() << " s";
    previous = value;
  }
  // In WebKit's own form, in the application's own folders.
  EXPECT_TRUE(fs::exists(data_dir() / "cookies.sqlite"));
  EXPECT_TRUE(fs::is_directory(data_dir() / "localstorage"));
  EXPECT_TRUE(fs::is_directory(cache_dir() / "WebKitCache"));
  platform_->get("/__reset");
  auto shell = start(options());
  EXPECT_EQ(page("return document.cookie;"), "session=" + previous);
  EXPECT_EQ(page("return localStorage.getItem('draft');"), previous);
}

// Folders an earlier version left open, with a file WebKit made with its default bits.
TEST_F(WebDataE2E, TheFoldersAndWebKitsFilesInThemAreOwnerOnly) {
  const fs::path stale = data_dir() / "localstorage" / "http_127.0.0.1_5173.localstorage";
  fs::create_directories(stale.parent_path());
  fs::create_directories(cache_dir());
  std::ofstream(stale) << "";
  for (const fs::path& p : {data_dir(), stale.parent_path(), cache_dir()}) ::chmod(p.c_str(), 0755);
  ::chmod(stale.c_str(), 0644);

  auto shell = start(options());
  EXPECT_TRUE(wait_until([&] {
    return mode_of(data_dir()) == 0700 && mode_of(cache_dir()) == 0700 && mode_of(stale) == 0600;
  })) << std::oct
      << mode_of(data_dir()) << " " << mode_of(cache_dir()) << " " << mode_of(stale);
  // WebKit's network process writes the web data all through the run and past the shell's
  // exit, so it makes its files owner-only itself; the page's own process and every other
  // child keep the user's umask.
  const auto network = proc::children_named(shell->pid(), "WebKitNetwork");
  ASSERT_EQ(network.size(), 1u);
  EXPECT_EQ(proc::umask_of(network[0]), "0077");
  const auto web = proc::children_named(shell->pid(), "WebKitWebProces");
  ASSERT_FALSE(web.empty());
  EXPECT_EQ(proc::umask_of(web[0]), proc::umask_of(::getpid()));
  page(R"(
    document.cookie = 'session=s; Max-Age=600; Path=/';
    localStorage.setItem('draft', 'x');
    indexedDB.open('drafts', 1);)");
  quit(*shell);
  // Its last writes come once the shell has gone: only then is all of it there to look at.
  ASSERT_TRUE(wait_until([&] { return proc::dead(network[0]); }));
  EXPECT_TRUE(fs::exists(data_dir() / "cookies.sqlite"));
  EXPECT_EQ(wider_than_owner(data_dir()), std::vector<std::string>{});
  EXPECT_EQ(wider_than_owner(cache_dir()), std::vector<std::string>{});
}

}  // namespace
}  // namespace e2e
