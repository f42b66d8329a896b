#pragma once
// The loopback callback server that receives the browser's hand-off during sign-in.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "runtime/runtime.hpp"

namespace auth {

// The hand-off posted by the platform's page (JSON keys camelCase).
struct CallbackPayload {
  std::string state;
  std::string pairing_code;  // "pairingCode"
  std::string user;
  std::optional<std::string> mode;
  std::optional<std::string> org_slug;  // "orgSlug"
  std::optional<std::string> org_id;    // "orgId"
};

// A hand-off passed to the waiting sign-in, with the channel for its outcome
// (the user text, or the error text), which the server turns into the browser's answer.
struct CallbackRequest {
  CallbackPayload payload;
  std::shared_ptr<runtime::Sender<std::expected<std::string, std::string>>> reply;
};

struct CallbackServer {
  std::uint16_t port = 0;
  runtime::Receiver<CallbackRequest> handoff;
};

// Binds 127.0.0.1 on a system-chosen port and starts serving on the runtime.
// Errors: "callback listener: " / "callback address: " + system text.
std::expected<CallbackServer, std::string> start_callback(const std::string& allowed_origin,
                                                          const std::string& state);

}  // namespace auth
