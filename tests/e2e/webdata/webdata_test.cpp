// Web data of the platform page (cookies, local storage) kept by the real shell across a restart
// on the same home, in the application's own data and cache folders, owner-only.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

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

TEST_F(WebDataE2E, ACookieWithMaxAgeAndLocalStorageOutliveARestart) {
  {
    auto shell = start(options());
    EXPECT_EQ(page(R"(
      document.cookie = 'session=kept-7; Max-Age=86400; Path=/; SameSite=Lax';
      localStorage.setItem('draft', 'kept too');
      return document.cookie;)"),
              "session=kept-7");
    // At once, as a user who quits right after signing in.
    quit(*shell);
  }
  // In WebKit's own form, in the application's own folders.
  EXPECT_TRUE(fs::exists(data_dir() / "cookies.sqlite"));
  EXPECT_TRUE(fs::is_directory(data_dir() / "localstorage"));
  EXPECT_TRUE(fs::is_directory(cache_dir() / "WebKitCache"));
  platform_->get("/__reset");
  auto shell = start(options());
  EXPECT_EQ(page("return document.cookie;"), "session=kept-7");
  EXPECT_EQ(page("return localStorage.getItem('draft');"), "kept too");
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
