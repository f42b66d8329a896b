/*
 * Sets up the shared fixture for the sign-in tests. The constructor fills a fake app and a Shell
 * rooted in a scratch directory, then opens a fresh keychain. The destructor resets the keychain
 * again. slot() reads which parts the login slot holds, under the slot's lock. The two printers
 * turn slot flags and token results into readable test-failure text.
 */
#include "unit/signin/harness.hpp"

#include <stdlib.h>

#include <fstream>
#include <ostream>
#include <sstream>

#include "keychain/keychain.hpp"
#include "machine_id/machine_id.hpp"
#include "runtime/runtime.hpp"

namespace signin_test {

// Reads the whole file in binary mode. A file that cannot be opened gives an empty string.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

World::World(std::string platform_url, std::shared_ptr<sidecar::Supervisor> supervisor) {
  // The config dir is set before keychain::init, which runs last, so the store is opened in this
  // scratch directory.
  app.config_dir = config_dir();
  app.home = dir.path() / "home";
  main_window = app.add_window("main", /*visible=*/false);
  main_window->minimized = true;

  shell::ShellConfig config;
  config.platform_url = platform_url;
  // The agents API uses the platform URL as its base, so an unusable platform URL spoils both.
  config.agents_api_url = platform_url + "/agents-api";
  config.connect_url = "wss://platform.invalid/connect";
  config.workspace_root = dir.path() / "workspace";
  config.snivo_home = dir.path() / "home" / ".snivo";
  config.device_fingerprint = "fp-0123";
  shell = std::make_shared<shell::Shell>();
  shell->config = std::move(config);
  shell->supervisor = std::move(supervisor);
  app.manage(shell);

  // The keychain is reset and given fixed machine ids, so each World starts with an empty store
  // opened under the same ids. A failed init throws, so no test runs against an unopened store.
  keychain::testing::reset();
  keychain::testing::use_machine_ids(machine_id::from_values("test-machine-uuid", "test-host"));
  auto opened = keychain::init(app);
  if (!opened) throw std::runtime_error("keychain init: " + opened.error());
}

// Resetting again keeps one test's stored login from leaking into the next.
World::~World() { keychain::testing::reset(); }

World::SlotParts World::slot() {
  // The coroutine takes the Shell pointer by value, so it stays alive for the whole task. block_on
  // waits for the four presence flags, which are read while the login lock is held.
  return runtime::block_on([](std::shared_ptr<shell::Shell> s) -> runtime::Task<SlotParts> {
    auto locked = co_await s->login->lock();
    co_return SlotParts{locked->callback_rx.has_value(), locked->cancel_rx.has_value(),
                        locked->cancel_tx.has_value(), locked->wait_running != nullptr};
  }(shell));
}

std::ostream& operator<<(std::ostream& os, const World::SlotParts& p) {
  return os << "{callback_rx " << p.callback_rx << ", cancel_rx " << p.cancel_rx << ", cancel_tx "
            << p.cancel_tx << ", wait_running " << p.wait_running << "}";
}

}  // namespace signin_test

namespace signin {
// A missing device id prints as none, so it cannot be confused with an empty quoted id.
void PrintTo(const std::expected<TokenResponse, std::string>& r, std::ostream* os) {
  if (!r) {
    *os << "error \"" << r.error() << "\"";
    return;
  }
  *os << "{token \"" << r->token << "\", deviceId "
      << (r->device_id ? "\"" + *r->device_id + "\"" : std::string("none")) << "}";
}
}  // namespace signin
