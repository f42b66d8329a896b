/*
 * Declares the tab commands and DropAckState, the mutex-guarded table that links each pending
 * drop's request id to the one-shot sender its router is waiting on.
 */
#pragma once
// Detached tab windows and tab-drop routing between windows.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "runtime/runtime.hpp"
#include "util/json.hpp"
#include "window_shell/window_shell.hpp"

namespace shell {

// True for a path that may follow the organization slug in a detached window's URL.
bool validate_tab_path(std::string_view path);

// Creates, prepares, shows and focuses one detached window; answers its label.
window_shell::Result<std::string> open_detached_window(window_shell::App& app,
                                                       const std::string& org_slug,
                                                       const std::string& path,
                                                       const std::string& title);

// The table of pending tab-drop acknowledgements.
class DropAckState {
 public:
  // Stores the sender under the id, replacing any earlier one; fails once the table is unusable.
  window_shell::Status register_drop(const std::string& request_id, runtime::Sender<bool> sender);
  // Takes the sender out, or returns nothing if the id is absent or the table is unusable.
  std::optional<runtime::Sender<bool>> remove(const std::string& request_id);

 private:
  std::mutex m_;
  // Set for good when an insertion throws.
  bool unusable_ = false;
  std::unordered_map<std::string, runtime::Sender<bool>> map_;
};

// Commands.
window_shell::Result<std::string> desktop_detach_tab(window_shell::App& app,
                                                     const std::string& org_slug,
                                                     const std::string& path,
                                                     const std::string& title);
// Answers {action, label}, where action is inside, new or existing.
runtime::Task<window_shell::Result<util::Json>> desktop_route_tab_drop(window_shell::App& app,
                                                                       std::string org_slug,
                                                                       std::string path,
                                                                       std::string title,
                                                                       std::string source_label);
// Hands the page's answer to the waiting router; returns false if nothing is pending under the id.
bool desktop_ack_drop(window_shell::App& app, const std::string& request_id, bool accepted);
window_shell::Result<bool> desktop_claim_tab(window_shell::App& app,
                                             const std::string& source_label,
                                             const std::string& source_window_key,
                                             const std::string& source_tab_id);

}  // namespace shell
