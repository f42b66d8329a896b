#pragma once
// For tests of the supervisor: the tray it publishes to, and its published states with the
// process ids blanked so that sequences can be compared.
#include <vector>

#include "fake_shell/fake_shell.hpp"
#include "sidecar/supervisor.hpp"

namespace fake_runner {

// The tray icon "main" with the item "runner-status".
inline window_shell::Status build_runner_tray(fake::FakeApp& app) {
  window_shell::MenuEntry status;
  status.id = "runner-status";
  window_shell::TraySpec tray;
  tray.id = "main";
  tray.menu = {status};
  return app.build_tray(tray);
}

inline util::Json shape(util::Json j) {
  if (j.contains("pid")) j["pid"] = 0;
  return j;
}

inline std::vector<util::Json> shapes(const std::vector<sidecar::RunnerState>& states) {
  std::vector<util::Json> out;
  for (auto& s : states) out.push_back(shape(sidecar::to_json(s)));
  return out;
}

// Every "runner-state" payload so far, shaped.
inline std::vector<util::Json> published_shapes(fake::FakeApp& app) {
  std::vector<util::Json> out;
  for (auto& e : app.events_named("runner-state")) out.push_back(shape(e.payload));
  return out;
}

}  // namespace fake_runner
