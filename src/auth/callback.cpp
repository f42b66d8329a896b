#include "auth/callback.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <list>
#include <random>

#include <sys/resource.h>

#include "util/json.hpp"
#include "util/process.hpp"
#include "util/text.hpp"
#include "util/url.hpp"

namespace auth {

namespace asio = boost::asio;
using boost::system::error_code;

// ---------------------------------------------------------------- the sign-in page

std::expected<std::string, std::string> allowed_origin(const std::string& platform_url) {
  auto url = util::Url::parse(platform_url);
  if (!url) return std::unexpected("platform url: " + url.error());
  return url->origin().ascii_serialization();
}

std::expected<std::string, std::string> authorize_url(const std::string& platform_url,
                                                      std::uint16_t port, const std::string& state,
                                                      const std::string& fingerprint,
                                                      const std::string& name) {
  std::string base(util::trim_end_char(platform_url, '/'));
  auto url = util::Url::parse(base + "/desktop/authorize");
  if (!url) return std::unexpected("platform url: " + url.error());
  url->append_query_pair("port", std::to_string(port));
  url->append_query_pair("handoff", state);
  url->append_query_pair("fingerprint", fingerprint);
  url->append_query_pair("name", name);
  return url->serialize();
}

// ---------------------------------------------------------------- parsing

std::optional<std::uint64_t> parse_content_length(std::string_view value) {
  if (!value.empty() && value.front() == '+') value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

namespace {

// Splits at runs of Unicode white space, as a request line is read.
std::vector<std::string> split_whitespace(std::string_view line) {
  std::vector<std::string> pieces;
  std::u32string piece;
  for (char32_t c : util::utf8_decode(line)) {
    if (util::is_unicode_whitespace(c)) {
      if (!piece.empty()) pieces.push_back(util::utf8_encode(std::exchange(piece, {})));
    } else {
      piece.push_back(c);
    }
  }
  if (!piece.empty()) pieces.push_back(util::utf8_encode(piece));
  return pieces;
}

}  // namespace

RequestReader::State RequestReader::feed(std::string_view bytes) {
  if (state_ != State::NeedMore) return state_;
  buffer_.append(bytes);
  if (buffer_.size() > kMaxRequestBytes) return state_ = State::Refused;
  if (!needed_) {
    auto from = scanned_ >= 3 ? scanned_ - 3 : 0;
    auto end = buffer_.find("\r\n\r\n", from);
    scanned_ = buffer_.size();
    if (end == std::string::npos) return state_;
    if (parse_head(end) == State::Refused) return state_ = State::Refused;
  }
  if (buffer_.size() < *needed_) return state_;
  request_.body = buffer_.substr(body_start_, *needed_ - body_start_);
  return state_ = State::Complete;
}

RequestReader::State RequestReader::parse_head(std::size_t head_end) {
  auto head = util::lossy_utf8(std::string_view(buffer_).substr(0, head_end));
  std::vector<std::string_view> lines;
  for (std::size_t pos = 0;;) {
    auto next = head.find("\r\n", pos);
    lines.push_back(
        std::string_view(head).substr(pos, next == std::string::npos ? next : next - pos));
    if (next == std::string::npos) break;
    pos = next + 2;
  }
  auto request_line = split_whitespace(lines.front());
  if (request_line.size() < 2) return State::Refused;
  request_.method = std::move(request_line[0]);
  request_.path = std::move(request_line[1]);
  for (std::size_t i = 1; i < lines.size(); ++i) {
    auto colon = lines[i].find(':');
    if (colon == std::string_view::npos) continue;
    request_.headers[util::ascii_lower(util::trim(lines[i].substr(0, colon)))] =
        util::trim(lines[i].substr(colon + 1));
  }
  std::uint64_t length = 0;
  if (auto it = request_.headers.find("content-length"); it != request_.headers.end())
    length = parse_content_length(it->second).value_or(0);
  body_start_ = head_end + 4;
  if (length > UINT64_MAX - body_start_) return State::Refused;
  needed_ = body_start_ + length;
  return State::NeedMore;
}

std::expected<CallbackPayload, std::string> parse_payload(std::string_view body) {
  auto json = util::parse_json(body, util::RepeatedKeys::RefusedAtTopLevel);
  if (!json) return std::unexpected(json.error());
  if (!json->is_object()) return std::unexpected(util::describe_type_mismatch(*json, "a map"));
  CallbackPayload p;
  auto required = [&](std::string_view key, std::string& into) -> std::expected<void, std::string> {
    auto v = util::json_required_string(*json, key);
    if (!v) return std::unexpected(v.error());
    into = std::move(*v);
    return {};
  };
  auto optional = [&](std::string_view key,
                      std::optional<std::string>& into) -> std::expected<void, std::string> {
    auto v = util::json_optional_string(*json, key);
    if (!v) return std::unexpected(v.error());
    into = std::move(*v);
    return {};
  };
  for (auto r : {required("state", p.state), required("pairingCode", p.pairing_code),
                 required("user", p.user), optional("mode", p.mode),
                 optional("orgSlug", p.org_slug), optional("orgId", p.org_id)})
    if (!r) return std::unexpected(r.error());
  return p;
}

// ---------------------------------------------------------------- dispatch

namespace {
Answer error_answer(std::uint16_t status, std::string_view code, bool names_origin) {
  return {status, util::json_compact(util::Json{{"error", code}}), names_origin};
}
}  // namespace

std::variant<Answer, HandOff> route(const std::optional<HttpRequest>& request,
                                    std::string_view allowed_origin, std::string_view state) {
  if (!request) return error_answer(400, "bad_request", false);
  auto origin = request->headers.find("origin");
  if (origin == request->headers.end() || origin->second != allowed_origin)
    return error_answer(403, "bad_origin", false);
  if (request->method == "OPTIONS") return Answer{204, "", true};
  if (request->method != "POST" || request->path != "/desktop/session")
    return error_answer(404, "not_found", true);
  auto payload = parse_payload(request->body);
  if (!payload) return error_answer(400, "bad_json", true);
  if (payload->state != state) return error_answer(403, "bad_state", true);
  return HandOff{std::move(*payload)};
}

Answer outcome_answer(const std::optional<CallbackOutcome>& outcome) {
  if (!outcome) return error_answer(504, "pairing_timeout", true);
  if (*outcome) return {200, R"({"ok":true})", true};
  return error_answer(502, outcome->error(), true);
}

Answer undeliverable_answer() { return error_answer(500, "login_cancelled", true); }

std::string_view reason_phrase(std::uint16_t status) {
  switch (status) {
    case 204:
      return "No Content";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 504:
      return "Gateway Timeout";
    default:
      return "OK";
  }
}

std::string answer_text(std::uint16_t status, std::string_view body,
                        const std::optional<std::string>& origin) {
  std::string text = "HTTP/1.1 " + std::to_string(status) + " " +
                     std::string(reason_phrase(status)) +
                     "\r\n"
                     "Content-Type: application/json\r\n"
                     "Content-Length: " +
                     std::to_string(body.size()) +
                     "\r\n"
                     "Connection: close\r\n"
                     "Access-Control-Allow-Methods: POST, OPTIONS\r\n"
                     "Access-Control-Allow-Headers: content-type\r\n"
                     "Access-Control-Allow-Private-Network: true\r\n"
                     "Access-Control-Max-Age: 600\r\n";
  if (origin) text += "Access-Control-Allow-Origin: " + *origin + "\r\nVary: Origin\r\n";
  text += "\r\n";
  text += body;
  return text;
}

// ---------------------------------------------------------------- sockets

runtime::Task<std::optional<HttpRequest>> read_request(tcp::socket& connection,
                                                       runtime::TimePoint deadline) {
  using namespace asio::experimental::awaitable_operators;
  RequestReader reader;
  std::array<char, kReadChunkBytes> chunk;
  // One deadline for the whole request: a client that sends a byte now and then gains nothing.
  asio::steady_timer timer(connection.get_executor(), deadline);
  for (;;) {
    auto r = co_await (
        connection.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable)) ||
        timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (r.index() == 1) co_return std::nullopt;
    auto [ec, n] = std::get<0>(r);
    if (ec || n == 0) co_return std::nullopt;
    switch (reader.feed(std::string_view(chunk.data(), n))) {
      case RequestReader::State::Complete:
        co_return reader.take();
      case RequestReader::State::Refused:
        co_return std::nullopt;
      case RequestReader::State::NeedMore:
        break;
    }
  }
}

runtime::Task<error_code> respond(tcp::socket& connection, std::uint16_t status,
                                  std::string_view body, const std::optional<std::string>& origin,
                                  std::chrono::milliseconds write_timeout) {
  using namespace asio::experimental::awaitable_operators;
  auto text = answer_text(status, body, origin);
  asio::steady_timer timer(connection.get_executor(), write_timeout);
  auto r = co_await (
      asio::async_write(connection, asio::buffer(text), asio::as_tuple(asio::use_awaitable)) ||
      timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  error_code ec = r.index() == 0 ? std::get<0>(std::get<0>(r)) : asio::error::timed_out;
  error_code shut;
  connection.shutdown(tcp::socket::shutdown_send, shut);
  co_return ec ? ec : shut;
}

namespace {

// An accepted connection, while it is open.
struct OpenConnection {
  explicit OpenConnection(tcp::socket s) : socket(std::move(s)) {}
  tcp::socket socket;
  bool request_read = false;  // from then on it is answered, never closed to make room
  bool closed_for_room = false;
};

// What one server's tasks share: the accept loop, one task per connection and the watcher of
// the hand-off receiver. Touched only on the server's strand.
struct ServerState {
  ServerState(asio::any_io_executor ex, std::string origin, std::string handoff_state,
              runtime::Sender<CallbackRequest> handoff_sender, ServerLimits server_limits)
      : allowed_origin(std::move(origin)),
        state(std::move(handoff_state)),
        sender(std::move(handoff_sender)),
        limits(server_limits),
        room(ex, asio::steady_timer::time_point::max()) {}

  const std::string allowed_origin;
  const std::string state;
  runtime::Sender<CallbackRequest> sender;
  const ServerLimits limits;
  bool receiver_gone = false;
  bool handed_off = false;  // a hand-off reached the channel: nothing more is accepted
  std::list<std::shared_ptr<OpenConnection>> open;  // oldest first
  tcp::acceptor* listener = nullptr;                // while the accept loop runs
  asio::steady_timer room;  // cancelled whenever the loop may have something to do

  // Wakes the accept loop from its wait for a connection or for room.
  void nudge() {
    error_code ignored;
    if (listener) listener->cancel(ignored);
    room.cancel();
  }

  // Closes the oldest connection still sending its request; false when every open one has
  // sent it and is being answered, which takes no longer than the write limit.
  bool make_room() {
    auto oldest = std::ranges::find_if(open, [](const auto& c) { return !c->request_read; });
    if (oldest == open.end()) return false;
    (*oldest)->closed_for_room = true;
    error_code ignored;
    (*oldest)->socket.close(ignored);
    open.erase(oldest);
    return true;
  }
};

// Notices that the hand-off receiver was destroyed and wakes the accept loop.
runtime::Task<void> watch_receiver(std::shared_ptr<ServerState> server) {
  co_await server->sender.closed();
  server->receiver_gone = true;
  server->nudge();
}

// The hand-off's answer: passed to the waiting sign-in, whose outcome the browser gets.
runtime::Task<std::optional<Answer>> hand_off(ServerState& server, CallbackPayload payload) {
  // The browser posted twice: the first hand-off is the sign-in's, this one gets no answer.
  if (server.handed_off) co_return std::nullopt;
  auto [reply_tx, reply_rx] = runtime::oneshot<CallbackOutcome>();
  CallbackRequest request{std::move(payload),
                          std::make_shared<runtime::Sender<CallbackOutcome>>(std::move(reply_tx))};
  server.handed_off = true;
  server.nudge();
  if (!server.sender.send(std::move(request))) co_return undeliverable_answer();
  auto outcome =
      co_await reply_rx.recv(runtime::SteadyClock::now() + server.limits.outcome_timeout);
  co_return outcome_answer(outcome ? std::optional<CallbackOutcome>(std::move(*outcome))
                                   : std::nullopt);
}

// One connection, start to finish, alongside the others.
runtime::Task<void> serve_connection(std::shared_ptr<OpenConnection> connection,
                                     runtime::TimePoint deadline,
                                     std::shared_ptr<ServerState> server) {
  auto request = co_await read_request(connection->socket, deadline);
  if (connection->closed_for_room) co_return;
  connection->request_read = true;
  auto routed = route(request, server->allowed_origin, server->state);
  std::optional<Answer> answer;
  if (auto* a = std::get_if<Answer>(&routed)) {
    answer = std::move(*a);
  } else {
    answer = co_await hand_off(*server, std::move(std::get<HandOff>(routed).payload));
  }
  if (answer) {
    std::optional<std::string> origin;
    if (answer->names_origin) origin = server->allowed_origin;
    co_await respond(connection->socket, answer->status, answer->body, origin,
                     server->limits.write_timeout);
  }
  error_code ignored;
  connection->socket.close(ignored);
  std::erase(server->open, connection);
  server->nudge();
}

// Asio opens its sockets without close-on-exec; a child started meanwhile (the runner, the
// browser) must not keep the port open after the server has closed it.
template <class Socket>
void keep_from_children(Socket& socket) {
  (void)util::set_cloexec(socket.native_handle());
}

bool coin_flip() {
  thread_local std::mt19937 rng{std::random_device{}()};
  return (rng() & 1U) != 0;
}

// Open connections must leave the shell most of its descriptors.
std::size_t within_descriptor_limit(std::size_t wanted) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return wanted;
  return std::clamp<std::size_t>(static_cast<std::size_t>(limit.rlim_cur / 4), 1, wanted);
}

}  // namespace

runtime::Task<void> serve(tcp::acceptor listener, std::string allowed_origin, std::string state,
                          runtime::Sender<CallbackRequest> sender, ServerLimits limits) {
  limits.max_connections = std::max<std::size_t>(limits.max_connections, 1);
  auto ex = co_await asio::this_coro::executor;
  auto server = std::make_shared<ServerState>(ex, std::move(allowed_origin), std::move(state),
                                              std::move(sender), limits);
  server->listener = &listener;
  auto stop_watching = std::make_shared<asio::cancellation_signal>();
  asio::co_spawn(
      ex, watch_receiver(server),
      asio::bind_cancellation_slot(stop_watching->slot(), [stop_watching](std::exception_ptr) {}));

  error_code ec;
  listener.non_blocking(true, ec);
  for (;;) {
    // A waiting connection and a gone receiver are looked at in a random order.
    bool receiver_first = coin_flip();
    if ((receiver_first && server->receiver_gone) || server->handed_off) break;
    tcp::socket socket(ex);
    listener.accept(socket, ec);
    if (!ec) {
      keep_from_children(socket);
      const auto deadline = runtime::SteadyClock::now() + limits.request_timeout;
      // At the cap the new connection takes the place of the oldest one still sending its
      // request. When every open one is being answered, which ends within the write limit, it
      // waits for one of them.
      bool stopping = false;
      while (!stopping && server->open.size() >= limits.max_connections && !server->make_room()) {
        server->room.expires_at(asio::steady_timer::time_point::max());
        co_await server->room.async_wait(asio::as_tuple(asio::use_awaitable));
        stopping = server->receiver_gone || server->handed_off;
      }
      if (stopping) break;
      auto connection = std::make_shared<OpenConnection>(std::move(socket));
      server->open.push_back(connection);
      runtime::spawn(ex, serve_connection(std::move(connection), deadline, server));
      // The new connection reads what it was sent before the next one is taken, so that a
      // burst of connections cannot close it to make room before it could show its request.
      co_await asio::post(ex, asio::use_awaitable);
      continue;
    }
    if (server->receiver_gone) break;
    if (ec != asio::error::would_block && ec != asio::error::try_again) {
      // Accept errors are not fatal; a short pause keeps a persistent one (no descriptors
      // left) from spinning.
      asio::steady_timer pause(ex, std::chrono::milliseconds(50));
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    co_await listener.async_wait(tcp::acceptor::wait_read, asio::as_tuple(asio::use_awaitable));
  }
  // Connections still open finish within their own limits; nothing new gets in.
  server->listener = nullptr;
  listener.close(ec);
  stop_watching->emit(asio::cancellation_type::terminal);
}

std::expected<CallbackServer, std::string> start_callback(const std::string& allowed_origin,
                                                          const std::string& state,
                                                          ServerLimits limits) {
  auto strand = asio::make_strand(runtime::executor());
  tcp::acceptor listener(strand);
  error_code ec;
  const tcp::endpoint loopback(asio::ip::address_v4::loopback(), 0);
  if (listener.open(loopback.protocol(), ec); !ec) keep_from_children(listener);
  if (!ec) listener.bind(loopback, ec);
  // A burst of local connections must not fill the system's queue ahead of the browser.
  if (!ec) listener.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected("callback listener: " + ec.message());
  auto bound = listener.local_endpoint(ec);
  if (ec) return std::unexpected("callback address: " + ec.message());
  limits.max_connections = within_descriptor_limit(limits.max_connections);
  auto [tx, rx] = runtime::oneshot<CallbackRequest>();
  runtime::spawn(strand, serve(std::move(listener), allowed_origin, state, std::move(tx), limits));
  return CallbackServer{bound.port(), std::move(rx)};
}

}  // namespace auth
