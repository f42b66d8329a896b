#pragma once
// Steering the fake runner from a test, reading what it was given, and checking that no runner
// process is left behind.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include "support/scratch/scratch.hpp"

namespace fake_runner {

using scratch::ScopedEnv;
using scratch::TempDir;

namespace fs = std::filesystem;

// The fake-runner executable of this build.
fs::path binary();

// A mode file and a record file in `dir`, announced to runners started from now on through
// the process environment (FAKE_RUNNER_MODE_FILE, FAKE_RUNNER_RECORD).
class Control {
 public:
  explicit Control(fs::path dir);
  // Sets a key for the next starts (replaces the mode file atomically).
  void set(const std::string& key, const std::string& value);
  void clear(const std::string& key);
  // Every recorded event, in order; with a name, only those events.
  std::vector<nlohmann::json> records() const;
  std::vector<nlohmann::json> records(const std::string& event) const;
  // Events of one process.
  std::vector<nlohmann::json> records_of(pid_t pid, const std::string& event) const;
  const fs::path& dir() const { return dir_; }

 private:
  void write() const;
  fs::path dir_, mode_file_, record_file_;
  std::map<std::string, std::string> settings_;
};

// Processes whose parent is this process.
std::vector<pid_t> children();
// The process no longer exists, not even as a zombie.
bool gone(pid_t pid);
// The process has exited and waits to be reaped.
bool zombie(pid_t pid);
// Polls `condition` every few milliseconds until it holds or `limit` has passed.
bool wait_until(const std::function<bool()>& condition,
                std::chrono::milliseconds limit = std::chrono::seconds(15));

}  // namespace fake_runner
