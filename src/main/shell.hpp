#pragma once
// The shell's application state, registered once in set-up and looked up by type.
#include <memory>

#include "main/shell_config.hpp"
#include "runtime/runtime.hpp"
#include "signin/login_slot.hpp"

namespace sidecar {
class Supervisor;
}

namespace shell {

struct Shell {
  ShellConfig config;
  std::shared_ptr<sidecar::Supervisor> supervisor;
  // The pending browser sign-in, one holder at a time.
  std::shared_ptr<runtime::AsyncMutexed<signin::LoginSlot>> login =
      std::make_shared<runtime::AsyncMutexed<signin::LoginSlot>>();
};

}  // namespace shell
