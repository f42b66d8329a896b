#pragma once
// The runner supervisor: owns the one runner child process. Public surface used by set-up,
// sign-in, the session commands, the tray and the exit task.
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "runtime/runtime.hpp"
#include "staging/staging.hpp"
#include "util/json.hpp"
#include "util/process.hpp"
#include "window_shell/window_shell.hpp"

namespace sidecar {

struct SidecarConfig {
  std::filesystem::path binary;
  std::string connect_url;
  std::filesystem::path workspace_root;
  std::filesystem::path snivo_home;
  std::filesystem::path runner_dir;
};

struct Stopped {
  bool operator==(const Stopped&) const = default;
};
struct Running {
  std::uint32_t pid = 0;
  std::uint32_t restarts = 0;
  bool operator==(const Running&) const = default;
};
struct Stopping {
  std::uint32_t pid = 0;
  bool operator==(const Stopping&) const = default;
};
struct Crashed {
  std::uint32_t restarts = 0;
  std::uint64_t retry_in_ms = 0;
  std::optional<std::int32_t> exit_code;
  bool operator==(const Crashed&) const = default;
};
using RunnerState = std::variant<Stopped, Running, Stopping, Crashed>;

util::Json to_json(const RunnerState& state);  // compact object tagged by "state"
std::string label(const RunnerState& state);   // the tray text

// The wait before the next start after `restarts` failures: 1, 2, 4, 8, 16 s, then 30 s.
std::chrono::milliseconds backoff(std::uint32_t restarts);

// The runner's argument list; the options only for a runner that answered the probe.
std::vector<std::string> runner_args(const SidecarConfig& config,
                                     const std::optional<staging::RunnerCapabilities>& caps);

// One started runner, leader of a process group of its own. Destroying it kills and reaps a
// process still held, with whatever it started, so dropping the record never leaves the runner
// or its children behind.
class RunningChild {
 public:
  RunningChild(std::string token, util::Child child, util::Fd lifeline);
  RunningChild(const RunningChild&) = delete;
  RunningChild& operator=(const RunningChild&) = delete;
  ~RunningChild();

  // SIGKILL and reap when the process is still held, then close the lifeline.
  void kill();
  // Non-blocking: the exit status once the runner has exited.
  std::expected<std::optional<util::ExitStatus>, std::string> try_wait();
  void close_lifeline() { lifeline_.reset(); }
  bool has_lifeline() const { return static_cast<bool>(lifeline_); }
  int lifeline_fd() const { return lifeline_.get(); }

  std::string token;
  std::optional<runtime::TimePoint> stop_requested_at;
  std::uint32_t pid = 0;

 private:
  std::optional<util::Child> child_;
  util::Fd lifeline_;
};

struct SupervisorOptions {
  std::shared_ptr<runtime::Clock> clock = runtime::steady_clock();
  // Where the diagnostic lines go; standard error when empty.
  std::function<void(const std::string&)> log;
  // How long the first step's capability probe may take.
  staging::ProbeLimits probe;
};

class Supervisor : public std::enable_shared_from_this<Supervisor> {
 public:
  static constexpr auto kStep = std::chrono::milliseconds(250);
  static constexpr auto kStopLimit = std::chrono::seconds(6);
  static constexpr auto kExitPoll = std::chrono::milliseconds(100);
  static constexpr auto kProbeReapLimit = std::chrono::seconds(1);

  // Starts the supervisor task at once (detached). `clock` is injectable for tests.
  static std::shared_ptr<Supervisor> create(
      window_shell::App& app, SidecarConfig config, window_shell::MenuItemPtr status_item,
      std::shared_ptr<runtime::Clock> clock = runtime::steady_clock());
  // Without the task: the caller runs drive() or calls tick() itself (tests, benchmarks).
  static std::shared_ptr<Supervisor> make(window_shell::App& app, SidecarConfig config,
                                          window_shell::MenuItemPtr status_item,
                                          SupervisorOptions options = {});

  void connect(std::string token);
  void disconnect();
  void restart();
  RunnerState status();
  void shutdown();
  // The graceful stop at the first exit request: up to 6 seconds, then a kill.
  runtime::Task<void> shutdown_and_wait();

  // The supervisor task: a step every 250 ms until a step returns false.
  static runtime::Task<void> drive(std::shared_ptr<Supervisor> self);
  // One step; false once the supervisor is shutting down.
  bool tick();

  Supervisor(window_shell::App& app, SidecarConfig config, window_shell::MenuItemPtr status_item,
             SupervisorOptions options);

 private:
  struct Inner {
    std::optional<std::string> token;
    std::optional<RunningChild> child;
    RunnerState state = Stopped{};
    std::optional<runtime::TimePoint> retry_at;
    std::optional<staging::RunnerCapabilities> capabilities;
    std::uint32_t restarts = 0;
    bool shutting_down = false;
    bool probed = false;
  };
  class Locked;

  // Called with the state lock held.
  void begin_stop(Inner& inner);
  void set_state(Inner& inner, RunnerState state);
  void start(Inner& inner);
  void fail_start(Inner& inner, const std::filesystem::path& binary, const std::string& error);
  // A crash, a failed poll or a failed start: the back-off and the published `Crashed`.
  void record_failure(Inner& inner, std::chrono::milliseconds delay,
                      std::optional<std::int32_t> exit_code);
  // Hands queued publications to the window shell; never called with the state lock held.
  void publish_queued();
  void publish(const RunnerState& state);
  void log(const std::string& line);
  SidecarConfig config_copy();

  window_shell::App& app_;
  window_shell::MenuItemPtr status_item_;
  SupervisorOptions options_;

  std::mutex config_mutex_;  // the launch-configuration lock, taken after the state lock
  SidecarConfig config_;

  std::mutex state_mutex_;  // the state lock
  Inner inner_;

  staging::ProbeCancel probe_cancel_;  // ends the first step's probe at the final exit

  // Publications in the order of the state changes. The window shell may wait for the main
  // thread, which itself takes the state lock, so they are made outside it by one thread at a
  // time; a caller that finds another one publishing leaves its states to that one.
  std::mutex publish_mutex_;
  std::deque<RunnerState> pending_;
  bool publishing_ = false;
};

// The exit task of the first exit request: stops the runner gracefully (when the shell state
// is registered), then asks the application to exit with code 0.
runtime::Task<void> graceful_exit(window_shell::App& app);

}  // namespace sidecar
