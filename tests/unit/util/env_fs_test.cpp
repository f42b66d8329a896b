/*
 * Unit tests for util's environment readers and file-system helpers, run against real files in a
 * per-test temporary folder. The FsTest fixture creates that folder in SetUp, gives the owner full
 * rights again and removes it in TearDown, and offers slurp and mode to read back contents and
 * permission bits. names_in and opened_as let a test see which names a write left behind and which
 * path a descriptor was opened at. Together the tests fix replace_file's temporary naming, cleanup
 * and error wording, read_file's cap and not-found cases, and how make_private_dir and narrow_tree
 * set or refuse permissions.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <vector>

#include "support/scratch/fifo.hpp"
#include "support/scratch/scratch.hpp"
#include "unit/util/temp_dir.hpp"
#include "util/env.hpp"
#include "util/fs.hpp"
#include "util/process.hpp"

namespace {

using scratch::ScopedEnv;

namespace fs = std::filesystem;

// A valid UTF-8 value comes back byte for byte, trailing space included. Once the scope ends the
// variable reads as nullopt again. A value that is not valid UTF-8 also reads as nullopt, as if
// unset, while an empty value is kept as the empty string.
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

// Only 1, true, yes and on count, in any letter case and with surrounding white space trimmed,
// including the multi-byte sequences around On in one case. Near misses such as truee, o n, 01, a
// bare y, or a value starting with an invalid byte are false.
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
    // PrintToString quotes the value, escapes included, so a failing case shows which one it was.
    EXPECT_EQ(util::env_flag("VELMORA_TEST_FLAG"), expected) << testing::PrintToString(value);
  }
  // The variable being unset is also false.
  ScopedEnv unset("VELMORA_TEST_FLAG", nullptr);
  EXPECT_FALSE(util::env_flag("VELMORA_TEST_FLAG"));
}

// An absolute HOME is taken as it is. A relative, empty or unset HOME is passed over, and home_dir
// must still succeed with an absolute path.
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
    // Adding owner rwx before remove_all lets it enter and delete folders a test narrowed. Both
    // calls take ec, so a failure here does not throw out of TearDown.
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(dir_, ec);
  }
  static std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // Masks st_mode with 07777, which keeps the permission bits plus setuid, setgid and sticky and
  // drops the file-type bits.
  static unsigned mode(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
  }
  fs::path dir_;
};

// Folders and files given to another user, as a second user of the machine would leave them.
constexpr uid_t kNobody = 65534;

// The names in `dir`, sorted.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  // Only the last component is kept, so the results compare directly with bare names.
  for (const auto& entry : fs::directory_iterator(dir)) out.push_back(entry.path().filename());
  std::ranges::sort(out);
  return out;
}

// The path a descriptor of this process was opened with.
fs::path opened_as(int fd) { return fs::read_symlink("/proc/self/fd/" + std::to_string(fd)); }

TEST_F(FsTest, ReplaceWritesTheWholeFileOwnerOnlyAndClearsWhatInterruptedWritesLeft) {
  const fs::path target = dir_ / "credentials.enc";
  std::ofstream(target) << "previous";
  ::chmod(target.c_str(), 0644);
  // An interrupted earlier write of this version and of one that used a single name, and
  // names that are not the target's temporaries.
  for (const char* name :
       {"credentials.enc.tmp-1-0", "credentials.enc.tmp", "credentials.enc.tmpx", "other.tmp-1-0"})
    std::ofstream(dir_ / name) << "stale";
  // With the umask at 0, a resulting mode of 0600 shows replace_file sets owner-only itself rather
  // than relying on the umask to remove bits.
  const mode_t old = ::umask(0);
  auto written = util::replace_file(target, std::string(100000, 'z'));
  ::umask(old);
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(slurp(target), std::string(100000, 'z'));
  EXPECT_EQ(mode(target), 0600u);
  // The interrupted temporaries credentials.enc.tmp-1-0 and credentials.enc.tmp are removed.
  // credentials.enc.tmpx and other.tmp-1-0 do not match the target's temporary names, so they
  // stay.
  EXPECT_EQ(names_in(dir_),
            (std::vector<std::string>{"credentials.enc", "credentials.enc.tmpx", "other.tmp-1-0"}));
  // Empty content still replaces the file, leaving it empty rather than skipping the write.
  ASSERT_TRUE(util::replace_file(target, ""));
  EXPECT_EQ(slurp(target), "");

  // The bits asked for, whatever the umask; a folder in the target's place only when asked.
  const fs::path tool = dir_ / "tool";
  fs::create_directory(tool);
  auto fill = [](int fd) { return util::write_all(fd, "#!/bin/sh\n"); };
  // Without clear_the_way, renaming the filled temporary onto the existing empty folder fails, and
  // the error names the temporary, whose path starts with tool.tmp-.
  auto in_the_way = util::replace_file_with(tool, fill, {.mode = 0755});
  ASSERT_FALSE(in_the_way);
  EXPECT_TRUE(in_the_way.error().starts_with("rename " + (dir_ / "tool.tmp-").string()))
      << in_the_way.error();
  // With clear_the_way the empty folder is removed and the rename goes through. The file gets the
  // 0755 asked for even though the process's own umask is back in force.
  ASSERT_TRUE(util::replace_file_with(tool, fill, {.mode = 0755, .clear_the_way = true}));
  EXPECT_EQ(slurp(tool), "#!/bin/sh\n");
  EXPECT_EQ(mode(tool), 0755u);
}

TEST_F(FsTest, TheTemporaryIsAFreshOwnerOnlyFileNeverALinkOrAFileThatWasThere) {
  const fs::path target = dir_ / "desktop-state.json", victim = dir_ / "victim";
  std::ofstream(victim) << "not yours";
  // Links in the target's place and under the name earlier versions wrote through.
  fs::create_symlink(victim, target);
  fs::create_symlink(victim, dir_ / "desktop-state.json.tmp");
  fs::path first;
  // The filler sees the temporary before any byte is written. It must be a regular file with mode
  // 0600, owned by the effective user, and opened at a path that starts with target.tmp-.
  ASSERT_TRUE(util::replace_file_with(target, [&](int fd) -> std::expected<void, std::string> {
    struct stat st {};
    EXPECT_EQ(::fstat(fd, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u) << "owner-only before the first byte";
    EXPECT_EQ(st.st_uid, ::geteuid());
    first = opened_as(fd);
    return util::write_all(fd, "one");
  }));
  // victim keeps its text and target is no longer a link, so the link was replaced, not written
  // through.
  EXPECT_EQ(slurp(victim), "not yours");
  EXPECT_FALSE(fs::is_symlink(target));
  EXPECT_EQ(slurp(target), "one");
  EXPECT_TRUE(first.string().starts_with(target.string() + ".tmp-")) << first;

  // Whatever already holds the names the next writes would pick, a link or a file of someone
  // else's, is passed over: the temporary is always a file of this write's own.
  const std::string stem = first.string().substr(0, first.string().rfind('-') + 1);
  const unsigned long serial = std::stoul(first.string().substr(stem.size()));
  // Links take serial+1 to serial+3 and plain files take serial+4 to serial+6, so the next write,
  // which would otherwise take serial+1, must pass over six taken names. With serial 5 it lands on
  // 12.
  for (unsigned long n = serial + 1; n <= serial + 3; ++n) {
    fs::create_symlink(victim, stem + std::to_string(n));
    std::ofstream(stem + std::to_string(n + 3)) << "planted";
  }
  fs::path second;
  ASSERT_TRUE(util::replace_file_with(target, [&](int fd) {
    second = opened_as(fd);
    return util::write_all(fd, "two");
  }));
  EXPECT_EQ(second, stem + std::to_string(serial + 7));
  EXPECT_EQ(slurp(victim), "not yours");
  EXPECT_EQ(slurp(target), "two");
  // Only the target and victim remain, so the planted links and files and the old .tmp link were
  // all removed as well.
  EXPECT_EQ(names_in(dir_), (std::vector<std::string>{"desktop-state.json", "victim"}));
}

TEST_F(FsTest, ReplaceFailuresKeepTheTargetRemoveTheTemporaryAndNameIt) {
  const fs::path target = dir_ / "target";
  // A rename onto a non-empty folder fails after the temporary was fully written.
  fs::create_directory(target);
  std::ofstream(target / "inside") << "keep";
  // The temporary is fully written before the rename onto the non-empty folder fails. The error
  // reads "rename <temporary> -> <target>: <os error>".
  auto renamed = util::replace_file(target, "data");
  ASSERT_FALSE(renamed);
  EXPECT_TRUE(renamed.error().starts_with("rename " + (dir_ / "target.tmp-").string()))
      << renamed.error();
  EXPECT_TRUE(
      renamed.error().ends_with(" -> " + target.string() + ": Is a directory (os error 21)"))
      << renamed.error();
  // clear_the_way cannot remove a non-empty folder, so the error reported is still the rename's
  // and the folder's content survives.
  auto cleared = util::replace_file_with(target, [](int fd) { return util::write_all(fd, "x"); },
                                         {.clear_the_way = true});
  ASSERT_FALSE(cleared);
  // The folder cannot be removed: the error is the first rename's.
  EXPECT_TRUE(
      cleared.error().ends_with(" -> " + target.string() + ": Is a directory (os error 21)"))
      << cleared.error();
  EXPECT_EQ(slurp(target / "inside"), "keep");

  // A filler's failure is the write's.
  const fs::path file = dir_ / "file";
  std::ofstream(file) << "previous";
  // A filler's error text is wrapped as "write <temporary>: <message>". The old file keeps its
  // content, and names_in shows the temporary was removed.
  auto filled = util::replace_file_with(file, [](int) -> std::expected<void, std::string> {
    return std::unexpected(std::string("disk on fire"));
  });
  ASSERT_FALSE(filled);
  EXPECT_TRUE(filled.error().starts_with("write " + (dir_ / "file.tmp-").string()))
      << filled.error();
  EXPECT_TRUE(filled.error().ends_with(": disk on fire")) << filled.error();
  EXPECT_EQ(slurp(file), "previous");
  EXPECT_EQ(names_in(dir_), (std::vector<std::string>{"file", "target"}));

  // With the parent folder missing, the temporary cannot be created, and the error starts with
  // "create" and the temporary's name.
  const fs::path lost = dir_ / "no-such-dir" / "x";
  auto created = util::replace_file(lost, "data");
  ASSERT_FALSE(created);
  EXPECT_TRUE(created.error().starts_with("create " + lost.string() + ".tmp-")) << created.error();
  EXPECT_TRUE(created.error().ends_with(": No such file or directory (os error 2)"))
      << created.error();
}

// The cap is inclusive: 5 bytes pass with cap 5 and fail with cap 4 as "too large", with the
// embedded NUL kept. A missing file or missing parent is "not found", a folder gives some other
// error, and an empty file passes even with cap 0.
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

// A fifo and a bound Unix socket stand where files are expected, and /dev/null is checked too. All
// the calls run inside finishes_despite_fifos, which is given both fifo paths.
TEST_F(FsTest, AFifoOrSocketInAFilesPlaceIsRefusedWithoutWaiting) {
  const fs::path fifo = dir_ / "fifo", socket_file = dir_ / "socket";
  scratch::make_fifo(fifo);
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket_file.c_str(), sizeof address.sun_path - 1);
  // bind creates the socket file at socket_file. The listener stays open until the checks are
  // done.
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_TRUE(scratch::finishes_despite_fifos(
      [&] {
        EXPECT_EQ(util::read_file("/dev/null", 10).error(), util::kNotRegularFile);
        for (const auto& path : {fifo, socket_file}) {
          SCOPED_TRACE(path);
          EXPECT_EQ(util::read_file(path, 10).error(), util::kNotRegularFile);
          // copy_contents refuses the source by kind before the destination descriptor, here -1,
          // plays a part in the error.
          EXPECT_EQ(util::copy_contents(path, -1).error(), util::kNotRegularFile);
        }
        // Nor does a replace of one, or one that an earlier version's temporary name holds.
        scratch::make_fifo(dir_ / "state.tmp");
        // Replacing a fifo succeeds, and afterwards the path holds a regular file containing
        // "data".
        EXPECT_TRUE(util::replace_file(fifo, "data"));
        // A fifo at the old single temporary name does not stop the write to state, and it is gone
        // once the write is done.
        EXPECT_TRUE(util::replace_file(dir_ / "state", "data"));
      },
      {fifo, dir_ / "state.tmp"}));
  ::close(listener);
  EXPECT_EQ(slurp(fifo), "data");
  EXPECT_FALSE(fs::exists(dir_ / "state.tmp"));
}

TEST_F(FsTest, PrivateDirectoriesAreCreatedAndNarrowedOwnerOnly) {
  const fs::path deep = dir_ / "a" / "b" / "c";
  // Every level that had to be created, not just the deepest, ends at exactly 0700.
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
  // wide starts at 0775 with a file inside, and dir_ at 0755. The trailing slash in the path is
  // accepted.
  ASSERT_TRUE(util::make_private_dir(wide / ""));
  EXPECT_EQ(slurp(wide / "kept"), "x");
  struct stat st {};
  ::stat(wide.c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ::stat(dir_.c_str(), &st);
  // Only the named folder is narrowed. dir_, its parent, keeps 0755.
  EXPECT_EQ(st.st_mode & 07777, 0755u);

  // A link of this user's to a folder of this user's is as good as the folder.
  fs::create_directory_symlink(wide, dir_ / "mine");
  // A link owned by this user that points to this user's folder is accepted as the folder.
  EXPECT_TRUE(util::make_private_dir(dir_ / "mine"));

  std::ofstream(dir_ / "file") << "x";
  // A file in the way, or a path below a file, gives "cannot create <path>: Not a directory (os
  // error 20)".
  EXPECT_EQ(util::make_private_dir(dir_ / "file").error(),
            "cannot create " + (dir_ / "file").string() + ": Not a directory (os error 20)");
  EXPECT_EQ(
      util::make_private_dir(dir_ / "file" / "sub").error(),
      "cannot create " + (dir_ / "file" / "sub").string() + ": Not a directory (os error 20)");
}

// A folder that another user has a hand in is never used: whatever it holds may have been
// placed there (links to files elsewhere, a temporary made in advance), and it can change under
// the shell. It is left as it is.
TEST_F(FsTest, PrivateDirRefusesAFolderThatAnotherUserCanChange) {
  // Decides which cases can run, since chown and lchown to another owner need root.
  const bool root = ::geteuid() == 0;
  const fs::path shared = dir_ / "shared";  // a shared, sticky folder such as /tmp
  // what labels the trace, make builds the candidate at the given path, error is the expected
  // suffix after the path, and needs_root marks the cases that give files away.
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
    const char* error;
    bool needs_root;
  };
  // Three cases involve another owner, by the folder, by the link, or by the link's target. Two
  // let others write, either through 0777 or through sticky 01773, which still has the
  // others-write bit.
  const Case cases[] = {
      {"another user's folder",
       [](const fs::path& p) {
         fs::create_directory(p);
         ::chmod(p.c_str(), 0755);
         ASSERT_EQ(::chown(p.c_str(), kNobody, kNobody), 0);
       },
       " belongs to another user", true},
      {"another user's link to a folder of ours",
       [&](const fs::path& p) {
         fs::create_directory(dir_ / "ours");
         fs::create_directory_symlink(dir_ / "ours", p);
         ASSERT_EQ(::lchown(p.c_str(), kNobody, kNobody), 0);
       },
       " belongs to another user", true},
      {"our link to another user's folder",
       [&](const fs::path& p) {
         fs::create_directory(dir_ / "theirs");
         ASSERT_EQ(::chown((dir_ / "theirs").c_str(), kNobody, kNobody), 0);
         fs::create_directory_symlink(dir_ / "theirs", p);
       },
       " belongs to another user", true},
      {"a folder of ours that anyone can write in",
       [](const fs::path& p) {
         fs::create_directory(p);
         ::chmod(p.c_str(), 0777);
       },
       " can be written by other users", false},
      {"a sticky one",
       [](const fs::path& p) {
         fs::create_directory(p);
         ::chmod(p.c_str(), 01773);
       },
       " can be written by other users", false},
  };
  for (const auto& c : cases) {
    if (c.needs_root && !root) continue;  // giving files away needs root
    SCOPED_TRACE(c.what);
    // Everything is rebuilt for each case so none sees another's leftovers. shared is made sticky
    // and world-writable, 01777.
    fs::remove_all(shared);
    fs::remove_all(dir_ / "ours");
    fs::remove_all(dir_ / "theirs");
    fs::create_directory(shared);
    ::chmod(shared.c_str(), 01777);
    const fs::path app = shared / "com.velmora.client";
    c.make(app);
    struct stat before {};
    ASSERT_EQ(::stat(app.c_str(), &before), 0);
    // The call must fail with the path plus the case's suffix. Mode and owner, read through any
    // link by stat, must match the values from before, so nothing was narrowed or given back.
    auto made = util::make_private_dir(app);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error(), app.string() + c.error);
    struct stat after {};
    ASSERT_EQ(::stat(app.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
  }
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

  // Group and other bits go and the owner's stay: the 0755 folders and 0755 tool become 0700, and
  // the 0644 file becomes 0600. The file link and folder link inside the tree leave their outside
  // targets at 0644 and 0755.
  util::narrow_tree(tree);
  EXPECT_EQ(mode(tree / "a"), 0700u);
  EXPECT_EQ(mode(tree / "a" / "b"), 0700u);
  EXPECT_EQ(mode(tree / "a" / "b" / "store.sqlite"), 0600u);
  EXPECT_EQ(mode(tree / "tool"), 0700u);
  EXPECT_EQ(mode(outside), 0644u);
  EXPECT_EQ(mode(dir_ / "outside-dir"), 0755u);
  // A missing root is not an error, and the call returns nothing to check.
  util::narrow_tree(dir_ / "missing");  // nothing to do, no failure
}

TEST(OsError, SystemTextWithNumber) {
  // The system's text for the number, followed by "(os error N)".
  EXPECT_EQ(util::os_error(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(util::os_error(EACCES), "Permission denied (os error 13)");
}

}  // namespace
