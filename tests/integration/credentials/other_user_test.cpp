// The credential store and the local state file beside files and folders of a real second user
// (`nobody`), who plants links and files where the shell writes, as in a shared, sticky folder.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "fake_shell/fake_shell.hpp"
#include "keychain/keychain.hpp"
#include "local_state/local_state.hpp"
#include "unit/credentials/support.hpp"

namespace {

namespace fs = std::filesystem;
constexpr uid_t kNobody = 65534;
constexpr const char* kToken = "tok-SECRET-7";

// Runs `work` in a child process as `nobody`; its result, or false when it could not run.
bool as_nobody(const std::function<bool()>& work) {
  const pid_t child = ::fork();
  if (child == 0) {
    const bool done = ::setgroups(0, nullptr) == 0 && ::setresgid(kNobody, kNobody, kNobody) == 0 &&
                      ::setresuid(kNobody, kNobody, kNobody) == 0 && work();
    ::_exit(done ? 0 : 1);
  }
  int status = 0;
  return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

struct Owner {
  uid_t uid;
  unsigned mode;
  bool link;
};
Owner owner_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return {~0u, 0, false};
  return {st.st_uid, st.st_mode & 07777u, S_ISLNK(st.st_mode)};
}

class OtherUserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
    // A shared, sticky folder such as /tmp, that nobody can reach.
    ::chmod(dir.path().c_str(), 0755);
    fs::create_directory(shared);
    ::chmod(shared.c_str(), 01777);
    credtest::write_all(victim, "someone else's file");
    keychain::testing::reset();
    keychain::testing::use_machine_ids(machine_id::MachineIds{"UUID-1", "host-1"});
    app.config_dir = config;
  }
  void TearDown() override { keychain::testing::reset(); }

  credtest::TempDir dir;
  fs::path shared = dir / "shared";
  fs::path config = shared / VELMORA_APP_ID;
  fs::path victim = dir / "victim";
  fake::FakeApp app;
};

TEST_F(OtherUserTest, AConfigurationFolderOfAnotherUserIsRefusedAndNothingIsWrittenThroughIt) {
  // Made by nobody ahead of the shell, open to everyone, with links where the shell's
  // temporaries used to be and where its files are.
  ASSERT_TRUE(as_nobody([&] {
    return ::mkdir(config.c_str(), 0777) == 0 && ::chmod(config.c_str(), 0777) == 0 &&
           ::symlink(victim.c_str(), (config / "credentials.enc.tmp").c_str()) == 0 &&
           ::symlink(victim.c_str(), (config / "desktop-state.json.tmp").c_str()) == 0 &&
           ::symlink(victim.c_str(), (config / "desktop-state.json").c_str()) == 0;
  }));
  const std::string refused = "config dir: " + config.string() + " belongs to another user";
  auto opened = keychain::init(app);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), refused);
  EXPECT_EQ(keychain::store_login("ann", kToken, "dev-1", std::nullopt, std::nullopt).error(),
            "credential store not initialized");
  EXPECT_EQ(local_state::set_device(app, "dev-1", "org-1").error(), refused);
  EXPECT_EQ(local_state::load(app).error(), refused);

  EXPECT_EQ(credtest::read_all(victim), "someone else's file");
  EXPECT_EQ(credtest::names_but(config, ""),
            (std::vector<std::string>{"credentials.enc.tmp", "desktop-state.json",
                                      "desktop-state.json.tmp"}));
  EXPECT_EQ(owner_of(config).uid, kNobody);
  EXPECT_EQ(owner_of(config).mode, 0777u);
}

// Left behind where only the shell can write now (an earlier, open folder; a restored backup):
// the shell's files become its own, owner-only files, whatever was there.
TEST_F(OtherUserTest, FilesOfAnotherUserInTheShellsFolderAreReplacedNeverWrittenThrough) {
  fs::create_directory(config);
  ::chmod(config.c_str(), 0755);  // narrowed at the first use
  for (const char* name : {"credentials.enc.tmp", "desktop-state.json.tmp"}) {
    credtest::write_all(config / name, "");
    ASSERT_EQ(::chown((config / name).c_str(), kNobody, kNobody), 0);
    ::chmod((config / name).c_str(), 0666);
  }
  fs::create_symlink(victim, config / "desktop-state.json");
  ASSERT_EQ(::lchown((config / "desktop-state.json").c_str(), kNobody, kNobody), 0);

  ASSERT_TRUE(keychain::init(app));
  ASSERT_TRUE(keychain::store_login("ann", kToken, "dev-1", std::nullopt, std::nullopt));
  ASSERT_TRUE(local_state::set_device(app, "dev-1", "org-1"));

  EXPECT_EQ(credtest::read_all(victim), "someone else's file");
  EXPECT_EQ(credtest::names_but(config, ""),
            (std::vector<std::string>{"credentials.enc", "desktop-state.json"}));
  for (const char* name : {"credentials.enc", "desktop-state.json"}) {
    const Owner file = owner_of(config / name);
    EXPECT_EQ(file.uid, ::geteuid()) << name;
    EXPECT_EQ(file.mode, 0600u) << name;
    EXPECT_FALSE(file.link) << name;
  }
  EXPECT_EQ(owner_of(config).mode, 0700u);
  // The second user can read neither the sealed token nor the folder that holds it.
  const fs::path sealed = config / "credentials.enc";
  EXPECT_TRUE(as_nobody([&] { return ::open(sealed.c_str(), O_RDONLY) < 0 && errno == EACCES; }));
  keychain::testing::reset();
  keychain::testing::use_machine_ids(machine_id::MachineIds{"UUID-1", "host-1"});
  ASSERT_TRUE(keychain::init(app));
  EXPECT_EQ(keychain::load().token, kToken);
}

}  // namespace
