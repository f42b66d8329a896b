#pragma once
// The sign-in tests' world: a scratch directory, the fake window shell with a hidden main
// window, a registered Shell, a fresh credential store, and environment variables that are put
// back afterwards.
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "fake_shell/fake_shell.hpp"
#include "shell_state/shell.hpp"
#include "sidecar/supervisor.hpp"
#include "signin/signin.hpp"
#include "support/scratch/scratch.hpp"

namespace signin_test {

using scratch::ScopedEnv;
using scratch::TempDir;

namespace fs = std::filesystem;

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
  // Whether the slot holds each of its parts.
  struct SlotParts {
    bool callback_rx, cancel_rx, cancel_tx;
    bool wait_running = false;
    bool operator==(const SlotParts&) const = default;
  };
  SlotParts slot();
};

std::ostream& operator<<(std::ostream& os, const World::SlotParts& p);

}  // namespace signin_test

namespace signin {
// For test failures: the token and device id, or the error text, instead of a byte dump.
void PrintTo(const std::expected<TokenResponse, std::string>& r, std::ostream* os);
}  // namespace signin
