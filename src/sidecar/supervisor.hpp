#pragma once
// The runner supervisor: owns the one runner child process. Public surface used by set-up,
// sign-in, the session commands, the tray and the exit task.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "runtime/runtime.hpp"
#include "util/json.hpp"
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

class Supervisor {
 public:
  // Starts the supervisor task at once (detached). `clock` is injectable for tests.
  static std::shared_ptr<Supervisor> create(window_shell::App& app, SidecarConfig config,
                                            window_shell::MenuItemPtr status_item,
                                            std::shared_ptr<runtime::Clock> clock = runtime::steady_clock());
  virtual ~Supervisor() = default;

  virtual void connect(std::string token) = 0;
  virtual void disconnect() = 0;
  virtual void restart() = 0;
  virtual RunnerState status() = 0;
  virtual void shutdown() = 0;
  // The graceful stop at the first exit request.
  virtual runtime::Task<void> shutdown_and_wait() = 0;
};

}  // namespace sidecar
