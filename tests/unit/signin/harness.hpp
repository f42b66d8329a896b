#pragma once
// The sign-in tests' world: a scratch directory, the fake window shell with a hidden main
// window, a registered Shell, a fresh credential store, and environment variables that are put
// back afterwards.
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "fake_shell/fake_shell.hpp"
#include "main/shell.hpp"
#include "sidecar/supervisor.hpp"

namespace signin_test {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Sets variables for the life of the object and restores their earlier values.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  void set(const std::string& name, const std::string& value);
  void unset(const std::string& name);

 private:
  void remember(const std::string& name);
  std::map<std::string, std::optional<std::string>> saved_;
};

std::string read_file(const fs::path& path);

struct World {
  // `platform_url`: also the base of the agents API. `supervisor`: registered in the Shell.
  explicit World(std::string platform_url = "https://app.velmora.io",
                 std::shared_ptr<sidecar::Supervisor> supervisor = nullptr);
  ~World();

  TempDir dir;
  fake::FakeApp app;
  std::shared_ptr<fake::FakeWindow> main_window;
  std::shared_ptr<shell::Shell> shell;
  ScopedEnv env;

  fs::path config_dir() const { return dir.path() / "config"; }
  fs::path state_file() const { return config_dir() / "desktop-state.json"; }
  fs::path credentials_file() const { return config_dir() / "credentials.enc"; }
  // Whether the slot holds each of its three parts.
  struct SlotParts {
    bool callback_rx, cancel_rx, cancel_tx;
    bool operator==(const SlotParts&) const = default;
  };
  SlotParts slot();
};

std::ostream& operator<<(std::ostream& os, const World::SlotParts& p);

}  // namespace signin_test
