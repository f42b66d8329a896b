#pragma once
// The sign-in page address, the allowed origin, and the loopback callback server that receives
// the browser's hand-off during sign-in.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/ip/tcp.hpp>

#include "runtime/runtime.hpp"

namespace auth {

using tcp = boost::asio::ip::tcp;

// ---------------------------------------------------------------- the sign-in page

// The ASCII serialisation of the platform URL's origin. Error: "platform url: " + parser text.
std::expected<std::string, std::string> allowed_origin(const std::string& platform_url);

// "<platform url without trailing
// slashes>/desktop/authorize?port=..&handoff=..&fingerprint=..&name=..", form-encoded. Error:
// "platform url: " + parser text.
std::expected<std::string, std::string> authorize_url(const std::string& platform_url,
                                                      std::uint16_t port, const std::string& state,
                                                      const std::string& fingerprint,
                                                      const std::string& name);

// ---------------------------------------------------------------- records

// The hand-off posted by the platform's page (JSON keys camelCase).
struct CallbackPayload {
  std::string state;
  std::string pairing_code;  // "pairingCode"
  std::string user;
  std::optional<std::string> mode;
  std::optional<std::string> org_slug;  // "orgSlug"
  std::optional<std::string> org_id;    // "orgId"
  bool operator==(const CallbackPayload&) const = default;
};

// The sign-in's outcome for the browser: the user text, or the error text.
using CallbackOutcome = std::expected<std::string, std::string>;

// A hand-off passed to the waiting sign-in, with the channel for its outcome, which the server
// turns into the browser's answer.
struct CallbackRequest {
  CallbackPayload payload;
  std::shared_ptr<runtime::Sender<CallbackOutcome>> reply;
};

struct CallbackServer {
  std::uint16_t port = 0;
  runtime::Receiver<CallbackRequest> handoff;
};

// One parsed request. Header names are ASCII lower case, values trimmed, the last one wins.
struct HttpRequest {
  std::string method;
  std::string path;  // verbatim, a query included
  std::map<std::string, std::string> headers;
  std::string body;  // exactly the declared content length
};

// ---------------------------------------------------------------- limits

inline constexpr std::size_t kReadChunkBytes = 4096;
inline constexpr std::size_t kMaxRequestBytes = 262144;

// The server's waits and its share of the machine; tests shorten them. Connections are served
// side by side, and none can keep the browser out: each request must be complete within
// `request_timeout` of its connection, however its bytes trickle in, and a new connection at
// the cap closes the oldest one whose request is still incomplete.
struct ServerLimits {
  std::chrono::milliseconds request_timeout{std::chrono::seconds(5)};   // connection to request
  std::chrono::milliseconds outcome_timeout{std::chrono::seconds(60)};  // the sign-in's answer
  std::chrono::milliseconds write_timeout{std::chrono::seconds(10)};    // the whole answer
  // Open at once. start_callback lowers it to a quarter of the process's descriptor limit.
  std::size_t max_connections = 128;
};

// ---------------------------------------------------------------- the server

// Binds 127.0.0.1 on a system-chosen port and starts serving on the runtime.
// Errors: "callback listener: " / "callback address: " + system text.
std::expected<CallbackServer, std::string> start_callback(const std::string& allowed_origin,
                                                          const std::string& state,
                                                          ServerLimits limits = {});

// The server task: serves connections concurrently until a hand-off reached the channel, or
// until the receiving end is gone at the next accept. Closes the listener when it returns;
// connections still open finish within their limits. A connection closed to make room gets no
// answer.
runtime::Task<void> serve(tcp::acceptor listener, std::string allowed_origin, std::string state,
                          runtime::Sender<CallbackRequest> sender, ServerLimits limits = {});

// Reads one request; nothing when it is refused (read error, early close, a request not
// complete by `deadline`, more than kMaxRequestBytes, no valid request line, a length overflow).
runtime::Task<std::optional<HttpRequest>> read_request(tcp::socket& connection,
                                                       runtime::TimePoint deadline);

// Writes one complete answer within `write_timeout`, then shuts the sending side down. Gives the
// first error.
runtime::Task<boost::system::error_code> respond(
    tcp::socket& connection, std::uint16_t status, std::string_view body,
    const std::optional<std::string>& origin,
    std::chrono::milliseconds write_timeout = ServerLimits{}.write_timeout);

// ---------------------------------------------------------------- the pieces, socket-free

// The incremental reader behind read_request: bytes go in as they arrive.
class RequestReader {
 public:
  enum class State { NeedMore, Complete, Refused };
  State feed(std::string_view bytes);
  // After Complete: the request.
  HttpRequest take() { return std::move(request_); }

 private:
  State parse_head(std::size_t head_end);
  std::string buffer_;
  std::size_t scanned_ = 0;              // where the blank-line search goes on
  std::optional<std::uint64_t> needed_;  // head + blank line + body, once the head is parsed
  std::size_t body_start_ = 0;
  HttpRequest request_;
  State state_ = State::NeedMore;
};

// "+"-optional unsigned decimal of at most 64 bits; nothing for anything else.
std::optional<std::uint64_t> parse_content_length(std::string_view value);

// The hand-off body. Error: a short description (the server answers "bad_json").
std::expected<CallbackPayload, std::string> parse_payload(std::string_view body);

// An answer that needs no hand-off channel.
struct Answer {
  std::uint16_t status = 0;
  std::string body;
  bool names_origin = false;
  bool operator==(const Answer&) const = default;
};
// A hand-off that passed the origin and state checks.
struct HandOff {
  CallbackPayload payload;
};

// The dispatch rules for one request (nothing = it was refused).
std::variant<Answer, HandOff> route(const std::optional<HttpRequest>& request,
                                    std::string_view allowed_origin, std::string_view state);

// The answer for the sign-in's outcome (nothing: it never came).
Answer outcome_answer(const std::optional<CallbackOutcome>& outcome);
// The answer when the hand-off could not be delivered: the sign-in had gone away.
Answer undeliverable_answer();

std::string_view reason_phrase(std::uint16_t status);
// The whole answer as it goes on the wire.
std::string answer_text(std::uint16_t status, std::string_view body,
                        const std::optional<std::string>& origin);

}  // namespace auth
