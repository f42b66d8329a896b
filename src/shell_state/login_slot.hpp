#pragma once
#include <memory>
#include <optional>

#include "auth/callback.hpp"
#include "runtime/runtime.hpp"

namespace signin {

// The single browser sign-in in progress; all empty when none is.
struct LoginSlot {
  std::optional<runtime::Receiver<auth::CallbackRequest>> callback_rx;
  std::optional<runtime::Receiver<runtime::Unit>> cancel_rx;
  std::optional<runtime::Sender<runtime::Unit>> cancel_tx;
  // Present from the moment a wait takes the receivers until its clean-up has emptied the
  // slot, and ready (closed) once it has: a cancel takes `cancel_tx` away before the wait has
  // ended, and a start in that gap would otherwise be wiped by the ending wait's clean-up.
  std::shared_ptr<runtime::Receiver<runtime::Unit>> wait_running;
};

}  // namespace signin
