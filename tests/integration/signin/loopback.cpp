#include "loopback.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

namespace loopback {

namespace {

sockaddr_in loopback_address(std::uint16_t port, const char* address = "127.0.0.1") {
  // Value-initialised first, so every field not set below is zero. The port goes in network byte
  // order: for example, 8080 becomes the bytes 0x1F 0x90.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, address, &a.sin_addr);
  return a;
}

// A server whose accept queue is full lets a connection attempt hang for minutes in the
// system's retries; `limit` bounds that wait.
int connect_to(std::uint16_t port, int& error, const char* address = "127.0.0.1",
               std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  // Made non-blocking so that connect returns at once with EINPROGRESS and poll can bound the
  // wait. The flag is cleared again before the descriptor is returned, so callers get ordinary
  // blocking sends and reads.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    error = errno;
    return -1;
  }
  // Every failure after the socket exists goes through here, so the descriptor is closed and
  // `error` holds the cause.
  auto fail = [&](int e) {
    error = e;
    ::close(fd);
    return -1;
  };
  auto a = loopback_address(port, address);
  // A loopback connect can complete at once and return 0, in which case the whole poll step is
  // skipped.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (errno != EINPROGRESS) return fail(errno);
    // Writability marks the end of the handshake, whether it succeeded or not. On EINTR, poll is
    // retried with the full limit again.
    pollfd p{fd, POLLOUT, 0};
    int r = 0;
    while ((r = ::poll(&p, 1, static_cast<int>(limit.count()))) < 0 && errno == EINTR) {
    }
    // A return of 0 means the limit passed. A poll error other than EINTR falls through to the
    // SO_ERROR check.
    if (r == 0) return fail(ETIMEDOUT);
    // SO_ERROR tells how the finished attempt went: for example, ECONNREFUSED when nothing
    // listens, which is what refused() looks for.
    int so_error = 0;
    socklen_t len = sizeof so_error;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len);
    if (so_error != 0) return fail(so_error);
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

// Loops because send may take fewer bytes than offered. MSG_NOSIGNAL turns a write to a closed
// peer into an error return instead of SIGPIPE. A zero return, or any error but EINTR, ends the
// loop quietly with the rest unsent.
void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    auto n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Collects bytes until the peer's orderly close, when recv returns 0. `limit` applies to each wait
// for data, not to the whole read, so a peer that keeps trickling bytes keeps this going. Failures
// come back in-band as text starting with "error: "; for a timeout or a recv failure, what had
// arrived so far follows in parentheses.
std::string read_until_closed(int fd, std::chrono::milliseconds limit) {
  std::string out;
  char buf[8192];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(limit.count()));
    if (r == 0) return "error: no answer in time (" + out + ")";
    if (r < 0) {
      if (errno == EINTR) continue;
      return "error: " + std::string(std::strerror(errno));
    }
    auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0) return out;
    if (n < 0) {
      if (errno == EINTR) continue;
      return "error: " + std::string(std::strerror(errno)) + " (" + out + ")";
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace

// Opens a connection, sends the whole request and reads until the close. `limit` bounds the
// connect and each read wait. A failed connect gives a fixed error text, and the Connection closes
// its descriptor on return.
std::string exchange(std::uint16_t port, std::string_view request,
                     std::chrono::milliseconds limit) {
  Connection c(port, limit);
  if (!c.ok()) return "error: cannot connect";
  c.send(request);
  return c.read_all(limit);
}

// True only when the connect failed with ECONNREFUSED. A successful connect, a timeout or any
// other error counts as not refused. The tests poll this to see that a sign-in's server has
// stopped listening.
bool refused(std::uint16_t port, const char* address) {
  int error = 0;
  int fd = connect_to(port, error, address);
  if (fd >= 0) {
    ::close(fd);
    return false;
  }
  return error == ECONNREFUSED;
}

// The connect error is dropped; a failure only leaves fd_ at -1, which ok() reports.
Connection::Connection(std::uint16_t port, std::chrono::milliseconds limit) {
  int error = 0;
  fd_ = connect_to(port, error, "127.0.0.1", limit);
}

Connection::~Connection() {
  if (fd_ >= 0) ::close(fd_);
}

// With fd_ at -1, the send fails with an error and send_all returns at once.
void Connection::send(std::string_view bytes) { send_all(fd_, bytes); }

std::string Connection::read_all(std::chrono::milliseconds limit) {
  return read_until_closed(fd_, limit);
}

// Polls with a zero timeout. Any revents, including POLLHUP or POLLERR, makes poll return 1 and so
// counts as an answer. A connection that never opened (fd_ is -1) is never unanswered.
bool Connection::unanswered() const {
  pollfd p{fd_, POLLIN, 0};
  return fd_ >= 0 && ::poll(&p, 1, 0) == 0;
}

// The Connection is built in the initialiser list before the thread starts, because the thread's
// first step uses it; the members are declared in that order, with thread_ last. After each byte,
// the thread sleeps `every` on the condition variable while holding mutex_, so the destructor's
// stop_ cuts the sleep short instead of waiting out a whole interval.
Dripper::Dripper(std::uint16_t port, std::string bytes, std::chrono::milliseconds every)
    : connection_(port), thread_([this, bytes = std::move(bytes), every] {
        std::unique_lock lock(mutex_);
        // stop_ is read under the lock, so a stop set by the destructor ends the loop at the next
        // check, even partway through `bytes`.
        for (std::size_t i = 0; i < bytes.size() && !stop_; ++i) {
          connection_.send(bytes.substr(i, 1));
          stopped_.wait_for(lock, every, [this] { return stop_; });
        }
      }) {}

// Sets stop_ under the lock, then wakes the thread and joins it. Members are destroyed after this
// body, so connection_ closes its socket only once the thread can no longer send on it.
Dripper::~Dripper() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  stopped_.notify_all();
  thread_.join();
}

// Opens `idle` sockets and then `dripping` sockets, each non-blocking, with the connect started
// but not awaited. A failed socket call stores -1 in the vector. The thread starts only when there
// are dripping sockets, and each round it sends one byte to all of them.
Crowd::Crowd(std::uint16_t port, std::size_t idle, std::size_t dripping,
             std::chrono::milliseconds every) {
  const auto a = loopback_address(port);
  auto open = [&] {
    // Not waiting for each connection to be taken: a server that takes them slowly keeps the
    // rest in the system's queue, as it would keep a crowd of real clients.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    // The connect result is ignored. On a non-blocking socket it is normally EINPROGRESS, and the
    // handshake then completes, or not, in the kernel.
    if (fd >= 0) (void)::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
    return fd;
  };
  for (std::size_t i = 0; i < idle; ++i) idle_.push_back(open());
  for (std::size_t i = 0; i < dripping; ++i) dripping_.push_back(open());
  // With no dripping sockets, drip_ stays unjoinable, which the destructor checks.
  if (dripping_.empty()) return;
  drip_ = std::thread([this, every] {
    // The request head goes out one byte per round, then 'a' on every later round as the value of
    // the last header, so the head never ends. Round i sends kHead[i] while i < kHead.size(), and
    // 'a' from i == kHead.size() on.
    static constexpr std::string_view kHead = "OPTIONS /desktop/session HTTP/1.1\r\nX-Slow: ";
    std::unique_lock lock(mutex_);
    for (std::size_t i = 0; !stop_; ++i) {
      const char byte = i < kHead.size() ? kHead[i] : 'a';
      // MSG_DONTWAIT keeps a full send buffer from blocking the thread, and MSG_NOSIGNAL avoids
      // SIGPIPE on a closed peer. Results are ignored, so one socket's failure does not stop the
      // others.
      for (int fd : dripping_) (void)::send(fd, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      stopped_.wait_for(lock, every, [this] { return stop_; });
    }
  });
}

// Stops and joins the drip thread before closing the sockets, so the thread never sends on a
// closed or reused descriptor.
Crowd::~Crowd() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  stopped_.notify_all();
  if (drip_.joinable()) drip_.join();
  for (int fd : idle_) ::close(fd);
  for (int fd : dripping_) ::close(fd);
}

// Peeks at one byte, neither consuming it nor blocking. A return of 0 (peer closed) or 1 (data
// arrived) counts, as does any error other than would-block or ENOTCONN, such as a reset. ENOTCONN
// is what a socket gives while its connect has not completed.
std::size_t Crowd::closed_by_server() const {
  std::size_t closed = 0;
  for (const auto* fds : {&idle_, &dripping_}) {
    for (int fd : *fds) {
      char byte;
      auto n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOTCONN)) ++closed;
    }
  }
  return closed;
}

// The condition is checked before the deadline each time, so one already true returns at once even
// with a zero limit. Between checks the thread sleeps 5 ms.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Needs at least 12 characters: the 9 of "HTTP/1.1 " plus three digits. For example, "HTTP/1.1 204
// No Content" gives substr(9, 3) = "204". atoi yields 0 for non-digits, so garbage also maps to 0.
int status_of(std::string_view answer) {
  if (!answer.starts_with("HTTP/1.1 ") || answer.size() < 12) return 0;
  return std::atoi(std::string(answer.substr(9, 3)).c_str());
}

// Everything after the first blank line. An answer without one gives an empty string, the same as
// an empty body.
std::string body_of(std::string_view answer) {
  auto at = answer.find("\r\n\r\n");
  return at == std::string_view::npos ? std::string() : std::string(answer.substr(at + 4));
}

namespace {

// The request's head parsed: its request line and headers.
RecordedRequest parse_head(std::string_view head) {
  // Splits the request line, which ends at the first CRLF, at its first two spaces: "POST
  // /desktop/session HTTP/1.1" gives method POST and path /desktop/session. Header lines follow;
  // each is found by searching for the next CRLF after the current one, so pos always points at a
  // CRLF.
  RecordedRequest r;
  auto line_end = head.find("\r\n");
  auto request_line = head.substr(0, line_end);
  auto sp1 = request_line.find(' ');
  auto sp2 = request_line.find(' ', sp1 + 1);
  r.method = std::string(request_line.substr(0, sp1));
  r.path = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
  for (std::size_t pos = line_end; pos != std::string_view::npos && pos < head.size();) {
    auto next = head.find("\r\n", pos + 2);
    auto line = head.substr(
        pos + 2, next == std::string_view::npos ? std::string_view::npos : next - pos - 2);
    auto colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string name(line.substr(0, colon));
      // Names are lower-cased so lookups such as "content-length" match whatever case the client
      // sent. A repeated header keeps only its last value.
      for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      auto value = line.substr(colon + 1);
      // Strips leading spaces only. For an all-space value, find_first_not_of gives npos, and min
      // keeps remove_prefix within range.
      value.remove_prefix(std::min(value.find_first_not_of(' '), value.size()));
      r.headers[name] = std::string(value);
    }
    pos = next;
  }
  return r;
}

// One request as read_request returns it: the parsed form for the tests to inspect, and the raw
// bytes that Proxy records and relays.
struct WholeRequest {
  RecordedRequest parsed;
  std::string raw;  // the bytes as they came, up to the end of the body
};

// Reads one request, head and the body its content length declares. Nothing when the peer
// closes or stalls first, or `wake_fd` turns readable.
std::optional<WholeRequest> read_request(int fd, int wake_fd) {
  // Accumulates bytes until the head's blank line appears, parses the head once, then keeps
  // reading until the declared body is in. With no Content-Length the body length is 0, so a
  // request ends at the blank line. Bytes beyond head plus body are cut off by the resize below.
  std::string in;
  char buf[4096];
  std::size_t head_end = std::string::npos, length = 0;
  RecordedRequest r;
  for (;;) {
    if (head_end == std::string::npos) {
      head_end = in.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        r = parse_head(std::string_view(in).substr(0, head_end));
        if (auto it = r.headers.find("content-length"); it != r.headers.end())
          length = std::stoul(it->second);
      }
    }
    // The request is complete once the head, the 4-byte blank line and `length` body bytes are
    // buffered: for example, head_end 100 and length 25 need 129 bytes.
    if (head_end != std::string::npos && in.size() >= head_end + 4 + length) break;
    pollfd p[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    // Gives up after 30 s of silence, on a poll error, or when the wake pipe is readable, which
    // happens once the listener's destructor has written to it.
    if (::poll(p, 2, 30000) <= 0 || p[1].revents) return std::nullopt;
    auto n = ::recv(fd, buf, sizeof buf, 0);
    // A close (0) or an error before the request is whole leaves nothing to answer.
    if (n <= 0) return std::nullopt;
    in.append(buf, static_cast<std::size_t>(n));
  }
  r.body = in.substr(head_end + 4, length);
  in.resize(head_end + 4 + length);
  return WholeRequest{std::move(r), std::move(in)};
}

}  // namespace

// ---------------------------------------------------------------- the listener

Listener::Listener(std::function<void(int fd)> handle) : handle_(std::move(handle)) {
  // Port 0 lets the system pick a free port, which getsockname reads back, so servers in different
  // tests do not collide. The listen backlog is 64.
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto a = loopback_address(0);
  ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(listen_fd_, 64);
  socklen_t len = sizeof a;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  // The wake pipe lets the destructor interrupt the poll in serve and in every handler. If the
  // pipe cannot be made, both ends stay -1.
  if (::pipe2(wake_, O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
  // Started last, once listen_fd_, port_ and the pipe exist, since serve uses all of them.
  acceptor_ = std::thread([this] { serve(); });
}

// The single byte on the pipe is never read, so the read end stays readable and wakes every poll
// that includes it, now or later. The acceptor is joined first, so no worker is added to workers_
// while the workers are joined.
Listener::~Listener() {
  if (wake_[1] >= 0) (void)::write(wake_[1], "x", 1);
  acceptor_.join();
  for (auto& w : workers_) w.join();
  ::close(listen_fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

// Blocks with no timeout on the listening socket and the wake pipe, and the wake pipe wins when
// both are ready. Each accepted connection gets its own thread running handle_, which takes over
// the descriptor; that thread is joined only at destruction.
void Listener::serve() {
  for (;;) {
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[1].revents) return;
    // A failed accept is skipped, and the loop polls again.
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) workers_.emplace_back([this, fd] { handle_(fd); });
  }
}

// ---------------------------------------------------------------- the token endpoint

void TokenEndpoint::set_reply(Reply reply) {
  // Replaces the reply for later requests; a handler already running keeps the copy it took.
  std::lock_guard lock(mutex_);
  reply_ = std::move(reply);
}

// Returns a copy taken under the lock, so callers can read it while handlers append.
std::vector<RecordedRequest> TokenEndpoint::requests() {
  std::lock_guard lock(mutex_);
  return requests_;
}

// Records the request and copies the reply under the same lock, so a concurrent set_reply affects
// only later requests. Every exit closes fd.
void TokenEndpoint::handle(int fd) {
  auto read = read_request(fd, listener_.wake_fd());
  if (!read) {
    ::close(fd);
    return;
  }
  RecordedRequest& r = read->parsed;
  Reply reply;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(r);
    reply = reply_;
  }
  // Waits out a delay, or the endpoint's end, whichever comes first: false at the end.
  auto hold = [&](std::chrono::milliseconds delay) {
    pollfd p{listener_.wake_fd(), POLLIN, 0};
    // A zero or negative delay passes at once. Otherwise poll returns 0 on timeout, meaning carry
    // on, or 1 when the wake pipe is readable, meaning stop.
    return delay.count() <= 0 || ::poll(&p, 1, static_cast<int>(delay.count())) == 0;
  };
  if (!hold(reply.delay)) {
    ::close(fd);
    return;
  }
  std::string out;
  // Only requests to other paths are redirected, so a client that follows the Location gets the
  // normal reply there. For example, redirect_to "/moved/devices/token" turns a POST to
  // /agents-api/devices/token into a 302, and the follow-up request to /moved/devices/token gets
  // the configured status and body.
  if (reply.redirect_to && r.path != *reply.redirect_to) {
    out = "HTTP/1.1 302 Found\r\nLocation: " + *reply.redirect_to +
          "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  } else {
    // Content-Length always declares the whole body, while body_sent can cut the bytes actually
    // sent: a 96-byte body with body_sent 32 declares 96 and sends 32, leaving the client short.
    out = "HTTP/1.1 " + std::to_string(reply.status) +
          " Whatever\r\nContent-Type: " + reply.content_type +
          "\r\nContent-Length: " + std::to_string(reply.body.size()) +
          "\r\nConnection: close\r\n\r\n" +
          reply.body.substr(0, reply.body_sent.value_or(std::string::npos));
  }
  // After sending, waits out `stall` or the listener's end, then shuts the write side so the
  // client sees where the answer ends, then closes.
  send_all(fd, out);
  (void)hold(reply.stall);
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
}

// ---------------------------------------------------------------- the proxy

std::vector<std::string> Proxy::requests() {
  // The request line of each request in arrival order, copied under the lock.
  std::lock_guard lock(mutex_);
  return requests_;
}

// Reads one request, records its first line, then acts according to mode_. The descriptor is
// closed at the end in every mode, so modes that only send leave the client with a close after
// their bytes.
void Proxy::handle(int fd) {
  // Until the proxy ends, or the client gives up.
  auto hold = [&] {
    // Reads and discards whatever the client sends until the client closes, recv fails, or the
    // wake pipe turns readable. poll has no timeout here.
    pollfd p[2] = {{fd, POLLIN, 0}, {listener_.wake_fd(), POLLIN, 0}};
    char sink[4096];
    while (::poll(p, 2, -1) > 0 && !p[1].revents && ::recv(fd, sink, sizeof sink, 0) > 0) {
    }
  };
  auto read = read_request(fd, listener_.wake_fd());
  if (!read) {
    ::close(fd);
    return;
  }
  {
    std::lock_guard lock(mutex_);
    // Only the request line is kept, for example "CONNECT platform.test:443 HTTP/1.1"; the raw
    // bytes themselves go on to relay.
    requests_.push_back(read->raw.substr(0, read->raw.find("\r\n")));
  }
  // A bare status line and a blank line, with no headers, which the client takes as an open
  // tunnel.
  const std::string established = "HTTP/1.1 200 Connection established\r\n\r\n";
  switch (mode_) {
    case Mode::Relay:
      // The whole raw request, body included, is handed over to be rewritten and forwarded.
      relay(fd, std::move(read->raw));
      break;
    case Mode::Close:
      break;
    case Mode::Garbage:
      send_all(fd, "SSH-2.0-nonsense\r\n\r\n");
      break;
    case Mode::AuthenticationRequired:
      send_all(fd,
               "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic "
               "realm=\"corp\"\r\nContent-Length: 0\r\n\r\n");
      hold();
      break;
    case Mode::Silent:
      hold();
      break;
    case Mode::TunnelThenClose:
      send_all(fd, established);
      break;
    case Mode::TunnelThenGarbage:
      send_all(fd, established);
      send_all(fd, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
      hold();
      break;
    case Mode::TunnelThenSilent:
      send_all(fd, established);
      hold();
      break;
  }
  ::close(fd);
}

void Proxy::relay(int fd, std::string request) {
  // "POST http://host:port/path HTTP/1.1" goes on as "POST /path HTTP/1.1".
  auto scheme = request.find("://");
  // The first '/' after "://" starts the path, and the check below requires it to lie on the
  // request line. A request without "://", such as CONNECT host:443, is not relayed, and the
  // client only gets the close.
  auto path = scheme == std::string::npos ? scheme : request.find('/', scheme + 3);
  auto method_end = request.find(' ');
  if (path == std::string::npos || method_end == std::string::npos || path > request.find("\r\n"))
    return;
  request.erase(method_end + 1, path - method_end - 1);
  int error = 0;
  // Connects to the origin only after the rewrite succeeded; if the connect fails, the client just
  // gets a close.
  int origin = connect_to(origin_port_, error);
  if (origin < 0) return;
  send_all(origin, request);
  char buf[8192];
  for (;;) {
    pollfd p[2] = {{origin, POLLIN, 0}, {listener_.wake_fd(), POLLIN, 0}};
    if (::poll(p, 2, 30000) <= 0 || p[1].revents) break;
    auto n = ::recv(origin, buf, sizeof buf, 0);
    if (n <= 0) break;
    send_all(fd, std::string_view(buf, static_cast<std::size_t>(n)));
  }
  ::close(origin);
  ::shutdown(fd, SHUT_WR);
}

}  // namespace loopback
