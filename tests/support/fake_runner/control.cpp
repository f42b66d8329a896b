/*
 * Lets a test steer the fake runner through a mode file of key=value lines and read back the JSON
 * lines the runner appends to a record file, both named to child processes through environment
 * variables. Alongside come helpers that look at processes through /proc and a polling wait.
 */
#include "fake_runner/control.hpp"

#include "support/proc/proc.hpp"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace fake_runner {

// Path fixed at build time through the FAKE_RUNNER_BIN definition.
fs::path binary() { return FAKE_RUNNER_BIN; }

Control::Control(fs::path dir)
    : dir_(std::move(dir)),
      mode_file_(dir_ / "fake-runner.mode"),
      record_file_(dir_ / "fake-runner.record") {
  fs::create_directories(dir_);
  // An empty mode file is written before the variables are exported, so a runner started at once
  // finds a file to read.
  write();
  setenv("FAKE_RUNNER_MODE_FILE", mode_file_.c_str(), 1);
  setenv("FAKE_RUNNER_RECORD", record_file_.c_str(), 1);
}

void Control::set(const std::string& key, const std::string& value) {
  settings_[key] = value;
  write();
}

void Control::clear(const std::string& key) {
  settings_.erase(key);
  write();
}

void Control::write() const {
  auto tmp = mode_file_;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    for (auto& [k, v] : settings_) out << k << '=' << v << '\n';
  }
  // The complete file is written under a temporary name and renamed over the old one, so a runner
  // never reads it half written.
  fs::rename(tmp, mode_file_);
}

std::vector<nlohmann::json> Control::records() const {
  std::vector<nlohmann::json> out;
  std::ifstream in(record_file_);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(nlohmann::json::parse(line, nullptr, false));
  return out;
}

std::vector<nlohmann::json> Control::records(const std::string& event) const {
  std::vector<nlohmann::json> out;
  for (auto& r : records())
    if (r.is_object() && r.value("event", "") == event) out.push_back(r);
  return out;
}

std::vector<nlohmann::json> Control::records_of(pid_t pid, const std::string& event) const {
  std::vector<nlohmann::json> out;
  for (auto& r : records(event))
    if (r.value("pid", -1L) == pid) out.push_back(r);
  return out;
}

using proc::stat_fields;

std::vector<pid_t> children() {
  std::vector<pid_t> out;
  const auto self = std::to_string(getpid());
  for (auto& entry : fs::directory_iterator("/proc")) {
    auto name = entry.path().filename().string();
    // Skips entries that are not process ids, such as "self".
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto fields = stat_fields(std::stoi(name));
    // Keeps entries whose stat field 1, as text, equals this process's id.
    if (fields.size() > 1 && fields[1] == self) out.push_back(std::stoi(name));
  }
  return out;
}

// A zombie still has its /proc entry, so it does not count as gone.
bool gone(pid_t pid) { return !fs::exists("/proc/" + std::to_string(pid)); }

bool zombie(pid_t pid) {
  auto fields = stat_fields(pid);
  return !fields.empty() && fields[0] == "Z";
}

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  // The condition is tested before the deadline, so one that already holds returns true even with
  // a zero limit; otherwise it is retried every 2 ms.
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace fake_runner
