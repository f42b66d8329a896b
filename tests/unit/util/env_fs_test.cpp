#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>

#include "support/scratch/fifo.hpp"
#include "support/scratch/scratch.hpp"
#include "unit/util/temp_dir.hpp"
#include "util/env.hpp"
#include "util/fs.hpp"

namespace {

using scratch::ScopedEnv;

namespace fs = std::filesystem;

TEST(EnvVar, UnsetAndInvalidUtf8CountAsUnset) {
  {
    ScopedEnv v("VELMORA_TEST_VAR", "caf\xC3\xA9 ");
    EXPECT_EQ(util::env_var("VELMORA_TEST_VAR"), "caf\xC3\xA9 ");
  }
  EXPECT_EQ(util::env_var("VELMORA_TEST_VAR"), std::nullopt);
  ScopedEnv bad("VELMORA_TEST_VAR", "caf\xE9");
  EXPECT_EQ(util::env_var("VELMORA_TEST_VAR"), std::nullopt);
  ScopedEnv empty("VELMORA_TEST_EMPTY", "");
  EXPECT_EQ(util::env_var("VELMORA_TEST_EMPTY"), "");
}

TEST(EnvFlag, TrueForTheFourWordsTrimmedAnyCase) {
  const std::pair<const char*, bool> cases[] = {
      {"1", true},    {"true", true},     {" TRUE\n", true},
      {"Yes", true},  {"\ton ", true},    {"\xC2\xA0On\xE3\x80\x80", true},
      {"0", false},   {"false", false},   {"", false},
      {"y", false},   {"enabled", false}, {"truee", false},
      {"o n", false}, {"01", false},      {"\xFFon", false},
  };
  for (const auto& [value, expected] : cases) {
    ScopedEnv v("VELMORA_TEST_FLAG", value);
    EXPECT_EQ(util::env_flag("VELMORA_TEST_FLAG"), expected) << testing::PrintToString(value);
  }
  ScopedEnv unset("VELMORA_TEST_FLAG", nullptr);
  EXPECT_FALSE(util::env_flag("VELMORA_TEST_FLAG"));
}

TEST(HomeDir, AbsoluteHomeElseTheUserDatabase) {
  {
    ScopedEnv home("HOME", "/some/where");
    EXPECT_EQ(util::home_dir().value(), "/some/where");
  }
  for (const char* value : {"relative/dir", "", static_cast<const char*>(nullptr)}) {
    ScopedEnv home("HOME", value);
    auto dir = util::home_dir();
    ASSERT_TRUE(dir) << dir.error();
    EXPECT_TRUE(dir->starts_with('/')) << *dir;
  }
}

class FsTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = util_test::make_temp_dir("velmora-util");
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override {
    std::error_code ec;
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(dir_, ec);
  }
  static std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  static unsigned mode(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
  }
  fs::path dir_;
};

TEST_F(FsTest, CreateOwnerOnlyTruncatesAndRestrictsAnExistingFile) {
  const fs::path p = dir_ / "f";
  std::ofstream(p) << "old content";
  ::chmod(p.c_str(), 0644);
  auto fd = util::create_owner_only(p);
  ASSERT_TRUE(fd) << fd.error();
  EXPECT_GE(::fcntl(*fd, F_GETFD) & FD_CLOEXEC, 1);
  ::close(*fd);
  EXPECT_EQ(mode(p), 0600u);
  EXPECT_EQ(slurp(p), "");
  EXPECT_EQ(util::create_owner_only(dir_ / "missing" / "f").error(),
            "No such file or directory (os error 2)");
}

TEST_F(FsTest, WriteInPlace) {
  const fs::path p = dir_ / "state.json";
  ASSERT_TRUE(util::write_file_in_place(p, "first, longer"));
  ASSERT_TRUE(util::write_file_in_place(p, "second"));
  EXPECT_EQ(slurp(p), "second");
  EXPECT_EQ(mode(p), 0600u);
  const fs::path bad = dir_ / "missing" / "state.json";
  EXPECT_EQ(util::write_file_in_place(bad, "x").error(),
            "create " + bad.string() + ": No such file or directory (os error 2)");
}

TEST_F(FsTest, AtomicWriteReplacesAndLeavesNoTemporary) {
  const fs::path target = dir_ / "credentials.enc", tmp = dir_ / "credentials.enc.tmp";
  std::ofstream(target) << "previous";
  ASSERT_TRUE(util::write_file_atomic(target, tmp, std::string(100000, 'z')));
  EXPECT_EQ(slurp(target), std::string(100000, 'z'));
  EXPECT_EQ(mode(target), 0600u);
  EXPECT_FALSE(fs::exists(tmp));
  ASSERT_TRUE(util::write_file_atomic(target, tmp, ""));
  EXPECT_EQ(slurp(target), "");
}

TEST_F(FsTest, AtomicWriteFailuresKeepTheTargetAndRemoveTheTemporary) {
  // A rename onto a non-empty directory fails after the temporary was fully written.
  const fs::path target = dir_ / "target", tmp = dir_ / "target.tmp";
  fs::create_directory(target);
  std::ofstream(target / "inside") << "keep";
  auto r = util::write_file_atomic(target, tmp, "data");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("rename " + tmp.string() + " -> " + target.string() + ": "))
      << r.error();
  EXPECT_FALSE(fs::exists(tmp));
  EXPECT_EQ(slurp(target / "inside"), "keep");

  const fs::path lost = dir_ / "no-such-dir" / "x.tmp";
  EXPECT_EQ(util::write_file_atomic(dir_ / "x", lost, "data").error(),
            "create " + lost.string() + ": No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(dir_ / "x"));
}

TEST_F(FsTest, ReadFileWithCapAndDistinctNotFound) {
  const fs::path p = dir_ / "data";
  std::ofstream(p, std::ios::binary) << std::string("ab\0cd", 5);
  EXPECT_EQ(util::read_file(p, 5).value(), std::string("ab\0cd", 5));
  EXPECT_EQ(util::read_file(p, 4).error(), "too large");
  EXPECT_EQ(util::read_file(dir_ / "nope", 10).error(), "not found");
  EXPECT_EQ(util::read_file(dir_ / "nope" / "deeper", 10).error(), "not found");
  auto d = util::read_file(dir_, 10);
  ASSERT_FALSE(d);
  EXPECT_NE(d.error(), "not found");
  std::ofstream(dir_ / "empty");
  EXPECT_EQ(util::read_file(dir_ / "empty", 0).value(), "");
}

TEST_F(FsTest, AFifoOrSocketInAFilesPlaceIsRefusedWithoutWaiting) {
  const fs::path fifo = dir_ / "fifo", socket_file = dir_ / "socket";
  scratch::make_fifo(fifo);
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket_file.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_TRUE(scratch::finishes_despite_fifos(
      [&] {
        EXPECT_EQ(util::read_file("/dev/null", 10).error(), util::kNotRegularFile);
        for (const auto& path : {fifo, socket_file}) {
          SCOPED_TRACE(path);
          EXPECT_EQ(util::read_file(path, 10).error(), util::kNotRegularFile);
          auto written = util::create_owner_only(path);
          ASSERT_FALSE(written);
          EXPECT_EQ(written.error(), util::kNotRegularFile);
        }
        // The atomic write does not wait either when its temporary name is taken by one.
        auto atomic = util::write_file_atomic(dir_ / "target", fifo, "data");
        ASSERT_FALSE(atomic);
        EXPECT_EQ(atomic.error(), "create " + fifo.string() + ": not a regular file");
      },
      {fifo}));
  ::close(listener);
  EXPECT_FALSE(fs::exists(dir_ / "target"));
}

TEST_F(FsTest, PrivateDirectoriesAreCreatedAndNarrowedOwnerOnly) {
  const fs::path deep = dir_ / "a" / "b" / "c";
  ASSERT_TRUE(util::make_private_dir(deep));
  for (const auto& d : {dir_ / "a", dir_ / "a" / "b", deep}) {
    struct stat st {};
    ASSERT_EQ(::stat(d.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u) << d;
  }
  // An existing folder of ours is narrowed; the folders above it are not the shell's to change.
  const fs::path wide = dir_ / "wide";
  fs::create_directory(wide);
  ::chmod(wide.c_str(), 0775);
  std::ofstream(wide / "kept") << "x";
  ::chmod(dir_.c_str(), 0755);
  ASSERT_TRUE(util::make_private_dir(wide / ""));
  EXPECT_EQ(slurp(wide / "kept"), "x");
  struct stat st {};
  ::stat(wide.c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ::stat(dir_.c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0755u);

  std::ofstream(dir_ / "file") << "x";
  EXPECT_EQ(util::make_private_dir(dir_ / "file").error(), util::os_error(ENOTDIR));
  EXPECT_EQ(util::make_private_dir(dir_ / "file" / "sub").error(), util::os_error(ENOTDIR));
}

TEST_F(FsTest, PrivateDirLeavesAnotherUsersFolderAsItIs) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
  const fs::path theirs = dir_ / "theirs";
  fs::create_directory(theirs);
  ::chmod(theirs.c_str(), 0755);
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  EXPECT_TRUE(util::make_private_dir(theirs));
  EXPECT_EQ(mode(theirs), 0755u);
}

TEST_F(FsTest, NarrowTreeKeepsOwnerBitsAndLeavesLinkTargetsAlone) {
  const fs::path tree = dir_ / "tree";
  fs::create_directories(tree / "a" / "b");
  for (const fs::path& d : {tree / "a", tree / "a" / "b"}) ::chmod(d.c_str(), 0755);
  std::ofstream(tree / "a" / "b" / "store.sqlite") << "x";
  ::chmod((tree / "a" / "b" / "store.sqlite").c_str(), 0644);
  std::ofstream(tree / "tool") << "x";
  ::chmod((tree / "tool").c_str(), 0755);
  const fs::path outside = dir_ / "outside";
  std::ofstream(outside) << "x";
  ::chmod(outside.c_str(), 0644);
  fs::create_symlink(outside, tree / "a" / "link");
  fs::create_directory(dir_ / "outside-dir");
  ::chmod((dir_ / "outside-dir").c_str(), 0755);
  fs::create_directory_symlink(dir_ / "outside-dir", tree / "dir-link");

  util::narrow_tree(tree);
  EXPECT_EQ(mode(tree / "a"), 0700u);
  EXPECT_EQ(mode(tree / "a" / "b"), 0700u);
  EXPECT_EQ(mode(tree / "a" / "b" / "store.sqlite"), 0600u);
  EXPECT_EQ(mode(tree / "tool"), 0700u);
  EXPECT_EQ(mode(outside), 0644u);
  EXPECT_EQ(mode(dir_ / "outside-dir"), 0755u);
  util::narrow_tree(dir_ / "missing");  // nothing to do, no failure
}

TEST(OsError, SystemTextWithNumber) {
  EXPECT_EQ(util::os_error(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(util::os_error(EACCES), "Permission denied (os error 13)");
}

}  // namespace
