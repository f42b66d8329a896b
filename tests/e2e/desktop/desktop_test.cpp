// The real shell on a desktop as users have it: addresses and folders go to the desktop's
// registered default handler through GIO and are never waited for; FIFOs where the shell keeps
// its files do not hold up start-up; the configuration directory is the user's alone.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "e2e/support/e2e.hpp"

namespace e2e {
namespace {

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

class RealDesktop : public DevelopmentOriginTest {
 protected:
  fs::path handler_log() { return desktop_.temp().path / "handler.log"; }
  // Lines the handler was started with, in order.
  std::vector<std::string> handled() {
    std::vector<std::string> lines;
    std::istringstream in(read_file(handler_log()));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
};

TEST_F(RealDesktop, TheOpenerStartsTheDesktopsHandlerAndDoesNotWaitForIt) {
  desktop_.register_url_handler(fs::path(FAKE_BROWSER_DIR) / "fake-browser");
  // Like a browser or file manager that was not running yet: it stays until the user quits.
  auto shell = start(options({{"FAKE_BROWSER_ACTION", "none"},
                              {"FAKE_BROWSER_LINGER", "30"},
                              {"FAKE_BROWSER_LOG", handler_log().string()}}));
  auto opened = platform_->eval(
      kMainPage,
      "return await shell.invoke('plugin:opener|open_url', {url: 'https://example.com/a?b=1'});",
      15s);
  ASSERT_TRUE(opened) << "the opener waited for the handler\n" << shell->stderr_text();
  EXPECT_TRUE(opened->value("ok", false)) << opened->dump();
  ASSERT_TRUE(wait_until([&] { return handled().size() == 1; }, 15s));
  EXPECT_EQ(handled()[0], "https://example.com/a?b=1");

  const fs::path item = desktop_.home() / "report.txt";
  std::ofstream(item) << "x";
  auto revealed =
      platform_->eval(kMainPage,
                      "return await shell.invoke('plugin:opener|reveal_item_in_dir', {paths: [" +
                          Json(item.string()).dump() + "]});",
                      15s);
  ASSERT_TRUE(revealed) << shell->stderr_text();
  EXPECT_TRUE(revealed->value("ok", false)) << revealed->dump();
  ASSERT_TRUE(wait_until([&] { return handled().size() == 2; }, 15s));
  // GIO hands a local folder over as its path to a handler that takes one address (%u).
  EXPECT_EQ(handled()[1], desktop_.home().string());
}

TEST_F(RealDesktop, WithoutAHandlerASignInStartFailsWithTheLaunchersTextAndLeavesNothing) {
  // The system's shared data as it is, less its applications: no program is registered for any
  // address, whatever this machine has installed.
  const fs::path shared = desktop_.temp().path / "share";
  fs::create_directories(shared);
  for (const auto& entry : fs::directory_iterator("/usr/share"))
    if (entry.path().filename() != "applications")
      fs::create_symlink(entry.path(), shared / entry.path().filename());
  auto shell = start(options({{"XDG_DATA_DIRS", shared.string()}}));
  auto started = platform_->eval(kMainPage, "return await shell.invoke('desktop_login_start');");
  ASSERT_TRUE(started) << shell->stderr_text();
  EXPECT_FALSE(started->value("ok", true));
  // GIO's own text alone ("Operation not supported") would not tell what is missing.
  const std::string error = started->value("error", "");
  EXPECT_TRUE(error.starts_with("open_browser: no application is set to open http addresses ("))
      << error;
  auto waited = platform_->eval(kMainPage, "return await shell.invoke('desktop_login_wait');");
  ASSERT_TRUE(waited);
  EXPECT_EQ(waited->value("error", ""), "no_pending_login") << "nothing is left pending";
  auto again = platform_->eval(kMainPage, "return await shell.invoke('desktop_login_start');");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->value("error", ""), error) << "a later start tries again";
}

TEST_F(RealDesktop, FifosWhereTheShellKeepsItsFilesDoNotHoldUpStartUp) {
  const fs::path dir = desktop_.app_config_dir();
  struct Case {
    const char* what;
    std::vector<std::string> fifos;
  };
  for (const auto& c : std::vector<Case>{
           // Without a sealed store, the legacy file is read for its import.
           {"legacy credentials and state", {"credentials.json", "desktop-state.json"}},
           {"sealed credentials and state", {"credentials.enc", "desktop-state.json"}},
       }) {
    SCOPED_TRACE(c.what);
    platform_->get("/__reset");  // the earlier shell's page reports are gone
    fs::remove_all(dir);
    fs::create_directories(dir);
    ::chmod(dir.c_str(), 0755);
    for (const auto& name : c.fifos) ASSERT_EQ(::mkfifo((dir / name).c_str(), 0600), 0) << name;
    {
      auto shell = start(options());
      ASSERT_FALSE(HasFailure()) << "start-up waited on a FIFO";
      EXPECT_EQ(page("return await shell.invoke('desktop_session');"), nullptr)
          << "unreadable credentials: signed out";
      // The start-up fingerprint went into a regular file of the user's own in a private folder.
      ASSERT_TRUE(wait_until([&] { return fs::is_regular_file(dir / "desktop-state.json"); }));
      EXPECT_EQ(mode_of(dir / "desktop-state.json"), 0600u);
      EXPECT_NE(read_file(dir / "desktop-state.json").find("\"fingerprint\": \""),
                std::string::npos);
      EXPECT_EQ(mode_of(dir), 0700u) << "the wider folder was narrowed";
    }
  }
}

}  // namespace
}  // namespace e2e
