#pragma once
// Where the runner's files live, which runner executable is run, its per-version staged copy,
// and the capability probe that decides how it is started.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "util/process.hpp"

namespace window_shell {
class App;
}

namespace staging {

namespace fs = std::filesystem;

// The runner's file name beside the shell and in its resources.
inline constexpr std::string_view kRunnerName = "snivo-runner-host";

// The probe's answer. Any answer also means that the runner accepts "--state-dir".
struct RunnerCapabilities {
  std::uint32_t protocol = 0;  // only logged
  bool lifeline = false;       // accepts "--lifeline": end of its standard input asks it to stop
  bool control = false;        // only logged
  bool snivo_home = false;     // accepts "--snivo-home" with the runner home folder
  bool operator==(const RunnerCapabilities&) const = default;
};

// The application configuration directory, or the temporary directory's "quorb-runner" (with
// a line on standard error) when the window shell cannot give one. Never fails.
fs::path runner_config_dir(window_shell::App& app);

// SNIVO_RUNNER_BIN, trimmed, when it holds anything; neither tested nor resolved.
std::optional<fs::path> runner_binary_override();

// The runner to stage: the override, beside the shell's executable, in the resource directory,
// else the development copy under the source tree's binaries/ (returned even when missing).
fs::path sidecar_binary(window_shell::App& app);

// Copies `source` to base/runner/bin/<version>/<file name> (0755) through a temporary beside it
// unless a file of the same size is already there. The folders on the way, the base included,
// must be this user's own (see util::make_private_dir). Error: the failing step's text.
std::expected<fs::path, std::string> stage_binary(const fs::path& source, const fs::path& base,
                                                  std::string_view version);

// Removes every directory in base/runner/bin except `keep`; errors are swallowed.
void cleanup_old_versions(const fs::path& base, std::string_view keep);

struct ProbeLimits {
  std::chrono::milliseconds deadline = std::chrono::seconds(5);
  std::chrono::milliseconds poll_interval = std::chrono::milliseconds(20);
  std::size_t max_output = 64 * 1024;
};

// Ends a probe from another thread (the shell's exit): its process, with whatever it started,
// is killed at once and then reaped by the probe, which gives no answer. A probe that starts
// after cancel() is ended right after its start.
class ProbeCancel {
 public:
  void cancel();
  // After cancel(): waits until no probe runs any more, its process reaped, at most `limit`.
  bool wait_reaped(std::chrono::milliseconds limit);

 private:
  friend std::optional<RunnerCapabilities> probe_capabilities(const fs::path&, const ProbeLimits&,
                                                              ProbeCancel*);
  // The probe's side. begin() is false when cancelled already; a group attached after the
  // cancel is killed at once.
  bool begin();
  void attach(pid_t group);
  // Polls under the lock, so that cancel() never signals a group whose leader has been reaped.
  std::expected<std::optional<util::ExitStatus>, std::string> poll(util::Child& child);
  void detach();
  void end();
  bool cancelled();

  std::mutex m_;
  std::condition_variable ended_;
  pid_t group_ = 0;  // the running probe's process group
  bool running_ = false;
  bool cancelled_ = false;
};

// Runs `binary --capabilities` (in a process group of its own) and reads its answer. Blocks the
// calling thread until the answer, the deadline or `cancel` (the process is then killed);
// nothing when there is no valid answer.
std::optional<RunnerCapabilities> probe_capabilities(const fs::path& binary,
                                                     const ProbeLimits& limits = {},
                                                     ProbeCancel* cancel = nullptr);

// Reads the probe's output; nothing when it is not a valid answer.
std::optional<RunnerCapabilities> parse_capabilities(std::string_view output);

// The location sequence of set-up: the runner executable (the override unchanged; else the
// staged copy, or the unstaged source when staging fails, with a line on standard error; older
// versions removed either way) and the runner's state directory.
struct RunnerLocation {
  fs::path binary;
  fs::path runner_dir;  // base / "runner"
};
RunnerLocation locate_runner(window_shell::App& app, std::string_view version);

}  // namespace staging
