// The shell's own files and folders with the real shell: a saved session kept across a restart
// up to what the credential store reads back, and folders that a second user (`nobody`) made
// where the shell keeps its files, which end start-up instead of being used.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "e2e/support/e2e.hpp"

namespace e2e {
namespace {

constexpr std::size_t kStoreReadLimit = 1024 * 1024;  // what the credential store reads back
constexpr uid_t kNobody = 65534;

class FilesE2E : public DevelopmentOriginTest {
 protected:
  fs::path sealed() const { return desktop_.app_config_dir() / "credentials.enc"; }

  // Quits as the user does, from the tray.
  void quit(Shell& shell) {
    auto tray = TrayHost::find(desktop_.bus(), shell.pid());
    ASSERT_TRUE(tray);
    ASSERT_TRUE(tray->click("Выход"));
    EXPECT_EQ(shell.process().wait(60s), 0) << shell.stderr_text();
  }
  // The tokens the runners started so far were given, in order.
  std::vector<std::string> runner_tokens() const {
    std::vector<std::string> out;
    for (const auto& event : desktop_.runner_events("token"))
      out.push_back(event.value("line", ""));
    return out;
  }
};

// The sealed file grows with the session in steps of four Base64 characters; the largest
// session that fits is saved, then one character more, which must be refused before anything
// is written: the next start still finds the device paired, with the session that was kept.
TEST_F(FilesE2E, ASavedSessionOutlivesARestartUpToWhatTheStoreReadsBackAndALargerOneIsRefused) {
  desktop_.store_token("e2e-token");
  std::size_t largest = 0;
  {
    auto shell = start(options());
    EXPECT_EQ(page("return await shell.invoke('desktop_session');"), nullptr);
    ASSERT_TRUE(wait_until([&] { return runner_tokens().size() == 1; })) << shell->stderr_text();
    // Imported at start-up: {"token":"e2e-token"} sealed, its Base64 being 4 * ceil((n + 16) / 3)
    // for n bytes of plaintext.
    auto base64 = [](std::size_t n) { return 4 * ((n + 16 + 2) / 3); };
    const std::size_t imported = std::string_view(R"({"token":"e2e-token"})").size();
    const std::size_t overhead = fs::file_size(sealed()) - base64(imported);
    const std::size_t with_session =
        std::string_view(R"({"token":"e2e-token","session":""})").size();
    while (overhead + base64(with_session + largest + 1) <= kStoreReadLimit) ++largest;
    ASSERT_GT(largest, 700'000u);

    const std::string save =
        "return await shell.invoke('desktop_save_session', {session: 's'.repeat(";
    EXPECT_EQ(page(save + std::to_string(largest) + ")});"), nullptr);
    EXPECT_LE(fs::file_size(sealed()), kStoreReadLimit);
    EXPECT_GT(fs::file_size(sealed()), kStoreReadLimit - 4);
    const std::string kept = read_file(sealed());

    auto refused = platform_->eval(kMainPage, save + std::to_string(largest + 1) + ")});");
    ASSERT_TRUE(refused);
    EXPECT_FALSE(refused->value("ok", true));
    EXPECT_TRUE(refused->value("error", "").starts_with("credentials too large: "))
        << refused->dump();
    EXPECT_TRUE(read_file(sealed()) == kept) << "the file was written";
    EXPECT_EQ(page("return (await shell.invoke('desktop_session')).user.length;"), largest);
    quit(*shell);
  }
  platform_->get("/__reset");
  auto shell = start(options());
  EXPECT_EQ(page("const s = await shell.invoke('desktop_session'); return s.user === 's'.repeat(" +
                 std::to_string(largest) + ");"),
            true);
  ASSERT_TRUE(wait_until([&] { return runner_tokens().size() == 2; })) << shell->stderr_text();
  EXPECT_EQ(runner_tokens(), (std::vector<std::string>{"e2e-token", "e2e-token"}));
  EXPECT_EQ(shell->stderr_text().find("credential"), std::string::npos) << shell->stderr_text();
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// A folder of the shell's that another user made in advance, open to everyone and holding
// links where the shell's temporaries and files go, as in a shared, sticky folder: start-up
// ends with a line naming the folder, and nothing is written through it.
TEST(OtherUsersFolders, AFolderOfTheShellsThatAnotherUserMadeEndsStartUp) {
  REQUIRE_DESKTOP();
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give folders to another user";
  struct Case {
    const char* variable;  // the base folder the shell's own folder is made in
    std::string folder;    // the shell's own folder in it
    std::string line;      // what start-up ends with, before the folder's name
  };
  const Case cases[] = {
      {"XDG_CONFIG_HOME", VELMORA_APP_ID,
       "Failed to setup app: error encountered during setup hook: config dir: "},
      {"XDG_DATA_HOME", VELMORA_APP_ID, "failed to build the Velmora shell: web data: "},
      {"XDG_CACHE_HOME", VELMORA_APP_ID, "failed to build the Velmora shell: web data: "},
      {"XDG_RUNTIME_DIR", VELMORA_APP_ID "-tray",
       "Failed to setup app: error encountered during setup hook: tray icon: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variable);
    Desktop desktop;
    const fs::path shared = desktop.temp().path / "shared";
    fs::create_directory(shared);
    ::chmod(shared.c_str(), 01777);
    const fs::path theirs = shared / c.folder, victim = desktop.temp().path / "victim";
    std::ofstream(victim) << "someone else's file";
    fs::create_directory(theirs);
    ::chmod(theirs.c_str(), 0777);
    for (const char* name : {"credentials.enc.tmp", "desktop-state.json.tmp", "credentials.enc",
                             "desktop-state.json", "cookies.sqlite"})
      fs::create_symlink(victim, theirs / name);
    for (const auto& entry : fs::directory_iterator(theirs))
      ASSERT_EQ(::lchown(entry.path().c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(::chown(theirs.c_str(), kNobody, kNobody), 0);
    Shell shell(desktop, ShellOptions{.platform_url = "http://127.0.0.1:9",
                                      .args = {},
                                      .env = {{c.variable, shared.string()}}});
    EXPECT_EQ(shell.process().wait(60s), 101) << shell.stderr_text();
    EXPECT_NE(shell.stderr_text().find(c.line + theirs.string() + " belongs to another user\n"),
              std::string::npos)
        << shell.stderr_text();
    EXPECT_EQ(read_file(victim), "someone else's file");
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(theirs))
      names.push_back(entry.path().filename());
    EXPECT_EQ(names.size(), 5u) << "nothing was added";
    EXPECT_EQ(mode_of(theirs), 0777u) << "left as it is";
  }
}

}  // namespace
}  // namespace e2e
