/*
 * Tests the runner staging code against temporary directories, a fake app and a fake runner
 * binary. The pieces are checked in turn: the environment override, the config directory and its
 * temporary-directory fallback, and the search for the sidecar binary. Next come copying into a
 * version directory with ownership and permission checks, removal of other versions, and parsing
 * the runner's capability answer. Then the probe run with deadlines, grandchildren and
 * cancellation is tested. Last is locate_runner, which chains override, staging, fallback and
 * cleanup.
 */
#include "staging/staging.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <future>

#include "fake_runner/control.hpp"
#include "fake_shell/fake_shell.hpp"
#include "support/capture/captured_stderr.hpp"
#include "support/proc/proc.hpp"

namespace {

using namespace std::chrono_literals;
using fake_runner::ScopedEnv;
using fake_runner::TempDir;
using staging::RunnerCapabilities;
namespace fs = std::filesystem;

// Parent directories are created first, so a test can write a deep path in one call.
void write_file(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

using proc::dead;

// Sorted so that comparisons with expected lists do not depend on directory iteration order.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// ---------------------------------------------------------------- override and config dir

struct OverrideCase {
  std::optional<std::string> value;
  std::optional<fs::path> expected;
};

// The override is trimmed of ASCII and Unicode white space. Blank or invalid UTF-8 values count as
// unset. A relative path is returned as given, not resolved.
TEST(RunnerBinaryOverride, TrimsAndTreatsBlankAsUnset) {
  const OverrideCase cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {" \t\n ", std::nullopt},
      {"\u00a0\u2003", std::nullopt},  // Unicode white space only
      {"/opt/runner", "/opt/runner"},
      {"  /opt/my runner/bin \n", "/opt/my runner/bin"},
      {"relative/runner", "relative/runner"},  // not resolved
      {"/opt/\xff", std::nullopt},             // not valid Unicode
  };
  for (const auto& c : cases) {
    // A nullopt value makes ScopedEnv unset the variable for that case.
    ScopedEnv env("SNIVO_RUNNER_BIN", c.value);
    EXPECT_EQ(staging::runner_binary_override(), c.expected) << c.value.value_or("<unset>");
  }
}

TEST(RunnerConfigDir, IsTheAppConfigDir) {
  TempDir tmp;
  fake::FakeApp app;
  app.config_dir = tmp / "config";
  EXPECT_EQ(staging::runner_config_dir(app), tmp / "config");
}

TEST(RunnerConfigDir, FallsBackUnderTheTemporaryDirectoryWithOneLine) {
  TempDir tmp;
  ScopedEnv env("TMPDIR", tmp.path().string());
  fake::FakeApp app;
  app.fail("app_config_dir", "no home");
  // Stderr is captured because the fallback must print exactly one line, naming the reason and the
  // fallback directory.
  testing::internal::CaptureStderr();
  auto dir = staging::runner_config_dir(app);
  EXPECT_EQ(capture::captured_stderr(),
            "app config dir unavailable (no home); runner files fall back to " +
                (tmp / "quorb-runner").string() + "\n");
  EXPECT_EQ(dir, tmp / "quorb-runner");
  EXPECT_FALSE(fs::exists(dir));  // created only when something is staged there
}

// ---------------------------------------------------------------- sidecar_binary

// A shell whose executable and resource directories are empty temporary directories.
class WithShellDirs : public testing::Test {
 protected:
  // Both directories exist but are empty, so each test places only the binaries it wants found.
  void SetUp() override {
    app.exe_dir = tmp / "bin";
    app.resources = tmp / "share";
    fs::create_directories(app.exe_dir);
    fs::create_directories(app.resources);
  }
  TempDir tmp;
  fake::FakeApp app;
  // Clears any override from the environment, so the search is not cut short by it.
  ScopedEnv no_override{"SNIVO_RUNNER_BIN", std::nullopt};
};

using SidecarBinary = WithShellDirs;

TEST_F(SidecarBinary, OverrideWinsOverEveryOtherPlace) {
  write_file(app.exe_dir / "snivo-runner-host", "beside");
  ScopedEnv env("SNIVO_RUNNER_BIN", " /somewhere/else ");
  EXPECT_EQ(staging::sidecar_binary(app), "/somewhere/else");
}

// The resources copy is found first. Once a copy exists beside the executable, that copy takes
// precedence.
TEST_F(SidecarBinary, PrefersTheExecutableDirectoryThenResources) {
  write_file(app.resources / "snivo-runner-host", "resource");
  EXPECT_EQ(staging::sidecar_binary(app), app.resources / "snivo-runner-host");
  write_file(app.exe_dir / "snivo-runner-host", "beside");
  EXPECT_EQ(staging::sidecar_binary(app), app.exe_dir / "snivo-runner-host");
}

// The directory beside the executable is skipped. The symlink in resources points at a regular
// file, so it is accepted and returned as the link path, not as its target.
TEST_F(SidecarBinary, FollowsLinksAndSkipsWhatIsNotAFile) {
  fs::create_directories(app.exe_dir / "snivo-runner-host");  // a directory does not count
  write_file(tmp / "real-runner", "x");
  fs::create_symlink(tmp / "real-runner", app.resources / "snivo-runner-host");
  EXPECT_EQ(staging::sidecar_binary(app), app.resources / "snivo-runner-host");
}

// With both lookups failing, the result is a suffixed name in a binaries directory. Only its shape
// is checked, not that it exists.
TEST_F(SidecarBinary, FallsBackToTheDevelopmentCopyUntested) {
  app.fail("executable_dir");
  app.fail("resource_dir");
  auto path = staging::sidecar_binary(app);
  EXPECT_EQ(path.parent_path().filename(), "binaries");
  EXPECT_THAT(path.filename().string(), testing::StartsWith("snivo-runner-host-"));
  // A known but empty executable dir leads to the same fallback path as a failed lookup.
  app.clear_failure("executable_dir");
  app.exe_dir.clear();  // no parent directory known
  EXPECT_EQ(staging::sidecar_binary(app), path);
}

// ---------------------------------------------------------------- stage_binary

class StageBinary : public testing::Test {
 protected:
  void SetUp() override { write_file(source, "runner v1"); }
  std::vector<std::string> staged_names() { return names_in(base / "runner/bin/0.1.0"); }
  TempDir tmp;
  fs::path source = tmp / "src/snivo-runner-host";
  fs::path base = tmp / "config";
  // The staged binary goes to base/runner/bin/version/file name, with version 0.1.0 here.
  fs::path target = base / "runner/bin/0.1.0/snivo-runner-host";
};

TEST_F(StageBinary, CopiesIntoTheVersionDirectoryAsExecutable) {
  auto staged = staging::stage_binary(source, base, "0.1.0");
  ASSERT_TRUE(staged) << staged.error();
  EXPECT_EQ(*staged, target);
  EXPECT_EQ(read_file(target), "runner v1");
  // 0755 is compared exactly, so no other permission bits may be set.
  EXPECT_EQ(fs::status(target).permissions(), static_cast<fs::perms>(0755));
  EXPECT_EQ(staged_names(), std::vector<std::string>{"snivo-runner-host"});  // no temporary left
}

// Only the size is compared. "runner v2" has the same 9 bytes as "runner v1", so it is kept. "old"
// has 3 bytes, so it is replaced.
TEST_F(StageBinary, SameSizeIsNotCopiedAgainOtherSizeIs) {
  write_file(target, "runner v2");  // same size, other contents: kept
  ASSERT_TRUE(staging::stage_binary(source, base, "0.1.0"));
  EXPECT_EQ(read_file(target), "runner v2");

  write_file(target, "old");
  ASSERT_TRUE(staging::stage_binary(source, base, "0.1.0"));
  EXPECT_EQ(read_file(target), "runner v1");
}

// An empty directory at the target is removed and the rename retried, leaving only the binary.
TEST_F(StageBinary, ATargetInTheWayIsRemovedAndTheRenameRepeated) {
  fs::create_directories(target);  // an empty directory: the first rename fails
  auto staged = staging::stage_binary(source, base, "0.1.0");
  ASSERT_TRUE(staged) << staged.error();
  EXPECT_EQ(read_file(target), "runner v1");
  EXPECT_EQ(staged_names(), std::vector<std::string>{"snivo-runner-host"});
}

TEST_F(StageBinary, ATargetThatCannotBeRemovedGivesTheRenameErrorAndNoTemporary) {
  write_file(target / "keep", "x");  // a non-empty directory
  auto staged = staging::stage_binary(source, base, "0.1.0");
  ASSERT_FALSE(staged);
  // The error names the rename from a temporary beside the target to the target. The temporary's
  // varying suffix is not checked. The temporary itself is removed, and the directory's content is
  // kept.
  EXPECT_TRUE(staged.error().starts_with("rename " + target.string() + ".tmp-")) << staged.error();
  EXPECT_TRUE(staged.error().ends_with(" -> " + target.string() + ": Is a directory (os error 21)"))
      << staged.error();
  EXPECT_EQ(staged_names(), std::vector<std::string>{"snivo-runner-host"});
  EXPECT_TRUE(fs::exists(target / "keep"));
}

TEST_F(StageBinary, Errors) {
  auto missing = staging::stage_binary(tmp / "src/nothing", base, "0.1.0");
  ASSERT_FALSE(missing);
  // Only the OS error text is returned. The version directory exists but stays empty, since
  // names_in would throw on a missing one.
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
  EXPECT_TRUE(staged_names().empty());

  // The root path has no file name, so no target name can be formed.
  auto nameless = staging::stage_binary("/", base, "0.1.0");
  ASSERT_FALSE(nameless);
  EXPECT_EQ(nameless.error(), "source has no file name");

  // A base that is a regular file cannot hold the version directory.
  write_file(tmp / "file-base", "");
  EXPECT_FALSE(staging::stage_binary(source, tmp / "file-base", "0.1.0"));

  // A directory given as the source is refused by the copy, and no temporary is left behind.
  auto directory = staging::stage_binary(tmp / "src", base, "0.1.0");  // copy refuses it
  EXPECT_FALSE(directory);
  EXPECT_EQ(staged_names(), std::vector<std::string>{});
}

// Every directory from the base down must be neither writable by others nor owned by another user.
// For a symlink, the link's own owner counts, as the lchown case shows.
TEST_F(StageBinary, RefusesADirectoryOthersCouldChange) {
  struct Case {
    std::string name;
    std::function<void()> spoil;
    std::string error;
  };
  const Case cases[] = {
      {"writable by others", [&] { fs::permissions(base / "runner", fs::perms::all); },
       (base / "runner").string() + " can be written by other users"},
      {"owned by another user",
       [&] { ASSERT_EQ(::chown((base / "runner/bin").c_str(), 65534, 65534), 0); },
       (base / "runner/bin").string() + " belongs to another user"},
      {"a link owned by another user",
       [&] {
         fs::rename(base, tmp / "moved");
         fs::create_directory_symlink(tmp / "moved", base);
         ASSERT_EQ(::lchown(base.c_str(), 65534, 65534), 0);
       },
       base.string() + " belongs to another user"},
  };
  for (const auto& [name, spoil, error] : cases) {
    // Only the first case runs without root, since giving a path to another uid needs root.
    if (name != "writable by others" && ::geteuid() != 0) continue;  // giving files away needs root
    // Each case rebuilds the tree, undoing the previous case's move and link.
    fs::remove_all(base);
    fs::remove_all(tmp / "moved");
    fs::create_directories(base / "runner/bin/0.1.0");
    spoil();
    auto staged = staging::stage_binary(source, base, "0.1.0");
    ASSERT_FALSE(staged) << name;
    EXPECT_EQ(staged.error(), error) << name;
    EXPECT_FALSE(fs::exists(target)) << name;
  }
  fs::remove(base);
  fs::create_directories(tmp / "real-base");
  fs::create_directory_symlink(tmp / "real-base", base);  // a link of this user's is fine
  EXPECT_TRUE(staging::stage_binary(source, base, "0.1.0"));
}

// ---------------------------------------------------------------- cleanup_old_versions

TEST(CleanupOldVersions, RemovesOtherVersionDirectoriesOnly) {
  // The tree mixes two old version directories (one nested deeply), the current version, a plain
  // file, and a link to a directory outside.
  TempDir tmp;
  const auto bin = tmp / "runner/bin";
  write_file(bin / "0.0.9/snivo-runner-host", "old");
  write_file(bin / "0.0.8/nested/deeper/file", "old");
  write_file(bin / "0.1.0/snivo-runner-host", "current");
  write_file(bin / "notes", "a plain file");
  write_file(tmp / "elsewhere/file", "linked");
  fs::create_directory_symlink(tmp / "elsewhere", bin / "link");

  // Only real directories other than the current version are removed. The plain file and the link
  // stay, and the link is not followed into its target.
  staging::cleanup_old_versions(tmp.path(), "0.1.0");
  EXPECT_EQ(names_in(bin), (std::vector<std::string>{"0.1.0", "link", "notes"}));
  EXPECT_TRUE(fs::exists(tmp / "elsewhere/file"));

  staging::cleanup_old_versions(tmp / "missing", "0.1.0");  // nothing to list: nothing happens
}

// ---------------------------------------------------------------- the probe's answer

struct AnswerCase {
  std::string output;
  std::optional<RunnerCapabilities> expected;
};

// The answer must be one JSON object with only white space around it. protocol must be an integer
// from 1 to 4294967295, with no fraction or exponent. lifeline and control must be booleans.
// snivoHome counts only as a JSON true. Duplicates of known keys are refused, while unknown keys
// are ignored even when duplicated.
TEST(ParseCapabilities, AppliesTheAnswerRules) {
  // The fourth flag stays false whenever snivoHome is missing or is not the boolean true.
  const RunnerCapabilities p2{2, true, false, false};
  const AnswerCase cases[] = {
      {R"({"protocol":2,"lifeline":true,"control":false})", p2},
      {" \n{\"protocol\":2,\"lifeline\":true,\"control\":false}\n\t", p2},
      {R"({"control":false,"extra":[1],"lifeline":true,"protocol":2})", p2},
      {R"({"protocol":2,"lifeline":true,"control":false,"snivoHome":"yes"})", p2},
      {R"({"protocol":2,"lifeline":true,"control":false,"snivoHome":null})", p2},
      {R"({"protocol":4294967295,"lifeline":false,"control":true,"snivoHome":true})",
       RunnerCapabilities{4294967295u, false, true, true}},
      {R"({"protocol":1,"lifeline":false,"control":false})",
       RunnerCapabilities{1, false, false, false}},
      {R"({"protocol":0,"lifeline":true,"control":false})", std::nullopt},
      {R"({"protocol":-1,"lifeline":true,"control":false})", std::nullopt},
      {R"({"protocol":4294967296,"lifeline":true,"control":false})", std::nullopt},
      {R"({"protocol":2.0,"lifeline":true,"control":false})", std::nullopt},
      {R"({"protocol":2e0,"lifeline":true,"control":false})", std::nullopt},
      {R"({"protocol":"2","lifeline":true,"control":false})", std::nullopt},
      {R"({"protocol":2,"lifeline":true})", std::nullopt},
      {R"({"protocol":2,"control":false})", std::nullopt},
      {R"({"protocol":2,"lifeline":1,"control":false})", std::nullopt},
      {R"({"protocol":2,"lifeline":true,"control":null})", std::nullopt},
      {R"({"protocol":2,"lifeline":true,"control":false} {})", std::nullopt},
      {R"({"protocol":2,"protocol":2,"lifeline":true,"control":false})", std::nullopt},
      {R"({"protocol":2,"lifeline":true,"lifeline":false,"control":false})", std::nullopt},
      {R"({"protocol":2,"lifeline":true,"control":false,"control":false})", std::nullopt},
      {R"({"protocol":2,"lifeline":true,"control":false,"snivoHome":true,"snivoHome":false})",
       std::nullopt},
      {R"({"protocol":2,"lifeline":true,"control":false,"build":{"os":"x","os":"y"}})", p2},
      {R"({"protocol":2,"lifeline":true,"build":"a","control":false,"build":"b"})", p2},
      {"\xEF\xBB\xBF{\"protocol\":2,\"lifeline\":true,\"control\":false}", std::nullopt},
      {R"([{"protocol":2,"lifeline":true,"control":false}])", std::nullopt},
      {"", std::nullopt},
      {"\xff{}", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(staging::parse_capabilities(c.output), c.expected) << c.output;
}

// ---------------------------------------------------------------- the probe run

class Probe : public testing::Test {
 protected:
  // The default 20 s deadline is generous, so only tests that pass a short one reach it.
  std::optional<RunnerCapabilities> probe(std::chrono::milliseconds deadline = 20s) {
    return staging::probe_capabilities(fake_runner::binary(), {.deadline = deadline});
  }
  // Every probe must reap its process, including any it had to kill.
  void TearDown() override {
    EXPECT_TRUE(fake_runner::children().empty()) << "a probe process was left behind";
  }
  TempDir tmp;
  // Settings made on runner shape how the fake runner answers. Its records show each start and
  // each grandchild.
  fake_runner::Control runner{tmp / "runner"};
};

struct ProbeCase {
  std::map<std::string, std::string> settings;
  std::optional<RunnerCapabilities> expected;
};

// The answer counts only when the runner exits with status zero and its output parses. With no
// settings, the fake runner answers protocol 1 with every flag true.
TEST_F(Probe, ReadsTheAnswerOfACleanExitOnly) {
  const ProbeCase cases[] = {
      {{}, RunnerCapabilities{1, true, true, true}},
      {{{"CAPS", R"(json:{"protocol":2,"lifeline":true,"control":false})"}},
       RunnerCapabilities{2, true, false, false}},
      {{{"CAPS", "invalid"}}, std::nullopt},
      {{{"CAPS", "none"}}, std::nullopt},
      {{{"CAPS_EXIT", "1"}}, std::nullopt},  // a valid answer, but a failed run
      {{{"CAPS", R"(json:{"protocol":3,"lifeline":true,"control":true} trailing)"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    // Settings apply to one case and are cleared after it, so each case starts from the defaults.
    for (auto& [k, v] : c.settings) runner.set(k, v);
    EXPECT_EQ(probe(), c.expected) << testing::PrintToString(c.settings);
    for (auto& [k, v] : c.settings) runner.clear(k);
  }
  // Every start must have received exactly the one capabilities argument.
  for (auto& start : runner.records("start"))
    EXPECT_EQ(start["args"], nlohmann::json::array({"--capabilities"}));
}

// A runner that answers too late and one that never finishes its output must both be stopped at
// the deadline, with their process gone.
TEST_F(Probe, KillsARunnerThatOverrunsTheDeadline) {
  for (const char* mode : {"slow", "oversized"}) {
    runner.set("CAPS", mode);  // it would answer only after 10 s, or never
    EXPECT_EQ(probe(400ms), std::nullopt) << mode;
    auto starts = runner.records("start");
    ASSERT_FALSE(starts.empty());
    EXPECT_TRUE(fake_runner::gone(starts.back()["pid"].get<pid_t>())) << mode;
  }
}

TEST_F(Probe, AnAnswerGivenInTheLastPollIntervalIsRead) {
  // The runner answers and exits long before the next poll, which comes after the deadline;
  // a child it left in its group is being killed while the answer is read.
  for (const char* mode : {"valid", "grandchild"}) {
    runner.set("CAPS", mode);
    // The poll interval is longer than the deadline, so the only check comes after the deadline.
    // Even so, the answer already written is used.
    EXPECT_EQ(staging::probe_capabilities(fake_runner::binary(),
                                          {.deadline = 300ms, .poll_interval = 2s}),
              (RunnerCapabilities{1, true, true, true}))
        << mode;
  }
  // Only the grandchild mode starts a grandchild, so there is exactly one record.
  const auto grandchildren = runner.records("grandchild");
  ASSERT_EQ(grandchildren.size(), 1u);
  EXPECT_TRUE(fake_runner::wait_until([&] { return dead(grandchildren[0]["pid"].get<pid_t>()); }));
}

TEST_F(Probe, WhatTheProbeStartedEndsWithItAndAnEscapeeCannotHoldTheProbe) {
  runner.set("CAPS", "grandchild");
  runner.set("GRANDCHILD_MS", "60000");
  // A child in the probe's group is ended with it, so the answer is read at once.
  EXPECT_EQ(probe(20s), (RunnerCapabilities{1, true, true, true}));
  // The grandchild's record may appear after the probe returns, so the test waits for it.
  ASSERT_TRUE(fake_runner::wait_until([&] { return runner.records("grandchild").size() == 1; }));
  const auto stayed = runner.records("grandchild")[0]["pid"].get<pid_t>();
  EXPECT_TRUE(fake_runner::wait_until([&] { return dead(stayed); }));

  // One that left the group still holds the pipe when the deadline ends the probe.
  runner.set("GRANDCHILD_ESCAPE", "1");
  // The escapee still holds the pipe, so the probe lasts until its 3 s deadline and returns
  // nothing.
  EXPECT_EQ(probe(3s), std::nullopt);
  ASSERT_TRUE(fake_runner::wait_until([&] { return runner.records("grandchild").size() == 2; }));
  const auto escaped = runner.records("grandchild")[1]["pid"].get<pid_t>();
  // Having left the group, it outlives the probe, so the test kills it itself.
  EXPECT_FALSE(dead(escaped));
  ::kill(escaped, SIGKILL);
}

TEST_F(Probe, ACancelledProbeEndsAtOnceWithoutAnAnswer) {
  runner.set("CAPS", "slow");  // it would answer only after 10 s
  staging::ProbeCancel cancel;
  // The probe runs on another thread, so this one can cancel it while it waits.
  auto probing = std::async(std::launch::async, [&] {
    return staging::probe_capabilities(fake_runner::binary(), {}, &cancel);
  });
  // Cancelling only after the start is recorded makes the cancel hit a running process.
  ASSERT_TRUE(fake_runner::wait_until([&] { return !runner.records("start").empty(); }));
  cancel.cancel();
  // wait_reaped must report that the cancelled process was reaped within 5 s.
  EXPECT_TRUE(cancel.wait_reaped(5s));
  EXPECT_TRUE(fake_runner::gone(runner.records("start")[0]["pid"].get<pid_t>()));
  ASSERT_EQ(probing.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(probing.get(), std::nullopt);
  // A probe that starts after the cancel is ended right after its start.
  EXPECT_EQ(staging::probe_capabilities(fake_runner::binary(), {}, &cancel), std::nullopt);
}

TEST_F(Probe, NoRunnerNoAnswer) {
  EXPECT_EQ(staging::probe_capabilities(tmp / "missing"), std::nullopt);
  write_file(tmp / "not-executable", "#!/bin/sh\necho '{}'\n");
  EXPECT_EQ(staging::probe_capabilities(tmp / "not-executable"), std::nullopt);
}

// ---------------------------------------------------------------- the location sequence

class LocateRunner : public WithShellDirs {
 protected:
  // Adds a config dir holding old version 0.0.9, so each test can see whether cleanup ran.
  void SetUp() override {
    WithShellDirs::SetUp();
    app.config_dir = tmp / "config";
    write_file(tmp / "config/runner/bin/0.0.9/snivo-runner-host", "old");
  }
  bool old_version_left() { return fs::exists(tmp / "config/runner/bin/0.0.9"); }
};

TEST_F(LocateRunner, AnOverrideIsUsedUnchangedWithoutStagingOrCleanUp) {
  write_file(app.exe_dir / "snivo-runner-host", "beside");
  ScopedEnv env("SNIVO_RUNNER_BIN", "  /opt/runner  ");
  // The override is trimmed and used as is. runner_dir still comes from the config dir, and
  // neither staging nor cleanup happens.
  auto location = staging::locate_runner(app, "0.1.0");
  EXPECT_EQ(location.binary, "/opt/runner");
  EXPECT_EQ(location.runner_dir, tmp / "config/runner");
  EXPECT_TRUE(old_version_left());
  EXPECT_FALSE(fs::exists(tmp / "config/runner/bin/0.1.0"));
}

TEST_F(LocateRunner, StagesTheRunnerBesideTheShellAndRemovesOldVersions) {
  write_file(app.exe_dir / "snivo-runner-host", "beside");
  // The binary beside the executable is copied into the 0.1.0 directory, and the old version is
  // removed.
  auto location = staging::locate_runner(app, "0.1.0");
  EXPECT_EQ(location.binary, tmp / "config/runner/bin/0.1.0/snivo-runner-host");
  EXPECT_EQ(read_file(location.binary), "beside");
  EXPECT_FALSE(old_version_left());
}

// When staging fails, one stderr line names the source and the rename error. The source itself is
// returned, and old versions are still removed.
TEST_F(LocateRunner, AFailedStagingRunsTheSourceAndStillCleansUp) {
  write_file(app.exe_dir / "snivo-runner-host", "beside");
  write_file(tmp / "config/runner/bin/0.1.0/snivo-runner-host/x", "");  // cannot be replaced
  testing::internal::CaptureStderr();
  auto location = staging::locate_runner(app, "0.1.0");
  const fs::path staged = tmp / "config/runner/bin/0.1.0/snivo-runner-host";
  const std::string line = capture::captured_stderr();
  EXPECT_TRUE(line.starts_with("sidecar staging failed (" +
                               (app.exe_dir / "snivo-runner-host").string() + "): rename " +
                               staged.string() + ".tmp-"))
      << line;
  EXPECT_TRUE(line.ends_with(" -> " + staged.string() + ": Is a directory (os error 21)\n"))
      << line;
  EXPECT_EQ(location.binary, app.exe_dir / "snivo-runner-host");
  EXPECT_FALSE(old_version_left());
}

TEST_F(LocateRunner, WithoutAConfigDirEverythingMovesUnderTheTemporaryDirectory) {
  // TMPDIR points inside the scratch directory, so the fallback stays within the test's own files.
  ScopedEnv env("TMPDIR", (tmp / "tmp").string());
  app.fail("app_config_dir", "unavailable");
  write_file(app.exe_dir / "snivo-runner-host", "beside");
  testing::internal::CaptureStderr();
  auto location = staging::locate_runner(app, "0.1.0");
  EXPECT_EQ(capture::captured_stderr(),
            "app config dir unavailable (unavailable); runner files fall back to " +
                (tmp / "tmp/quorb-runner").string() + "\n");
  // The fallback base replaces the config dir for both the staged binary and the runner directory.
  EXPECT_EQ(location.binary, tmp / "tmp/quorb-runner/runner/bin/0.1.0/snivo-runner-host");
  EXPECT_EQ(location.runner_dir, tmp / "tmp/quorb-runner/runner");
}

}  // namespace
