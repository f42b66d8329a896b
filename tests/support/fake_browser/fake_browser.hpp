#pragma once
// The fake browser of this folder as the window shell's default handler where no desktop runs:
// `app.url_handler = fake_browser::open;` on the fake window shell. It is run to its end, so
// FAKE_BROWSER_LINGER must stay unset there. Needs FAKE_BROWSER_DIR defined to this folder.
#include <string>

#include "util/process.hpp"
#include "window_shell/window_shell.hpp"

namespace fake_browser {

inline window_shell::Status open(const std::string& url) {
  util::Command command{.program = std::string(FAKE_BROWSER_DIR) + "/fake-browser",
                        .args = {url},
                        .stdin_mode = util::StdinMode::Null,
                        .stdout_mode = util::StdoutMode::Null,
                        .stderr_mode = util::StderrMode::Inherit};
  auto child = util::spawn(command);
  if (!child) return std::unexpected(child.error());
  auto status = child->wait();
  if (!status) return std::unexpected(status.error());
  if (!status->success()) return std::unexpected(status->describe());
  return {};
}

}  // namespace fake_browser
