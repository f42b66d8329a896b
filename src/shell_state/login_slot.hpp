#pragma once
#include <optional>

#include "auth/callback.hpp"
#include "runtime/runtime.hpp"

namespace signin {

// The single browser sign-in in progress; all empty when none is.
struct LoginSlot {
  std::optional<runtime::Receiver<auth::CallbackRequest>> callback_rx;
  std::optional<runtime::Receiver<runtime::Unit>> cancel_rx;
  std::optional<runtime::Sender<runtime::Unit>> cancel_tx;
};

}  // namespace signin
