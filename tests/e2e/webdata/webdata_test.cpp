// Web data of the platform page (cookies, local storage) kept by the real shell across a restart
// on the same home, in the application's own data and cache folders.
#include <gtest/gtest.h>

#include "e2e/support/e2e.hpp"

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

}  // namespace
}  // namespace e2e
