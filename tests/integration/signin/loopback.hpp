#pragma once
// Loopback HTTP tooling for the sign-in tests and benchmark: a raw client for the callback
// server, and a stand-in for the platform's token endpoint whose answers a test chooses.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace loopback {

// Connects to 127.0.0.1:port, sends `request`, and reads until the server closes. A connection
// that cannot be made, or breaks, gives "error: " + the system text. Never waits longer than
// `limit` for any single step.
std::string exchange(std::uint16_t port, std::string_view request,
                     std::chrono::milliseconds limit = std::chrono::seconds(30));

// A connection attempt to `address`:port is refused (nothing listens there).
bool refused(std::uint16_t port, const char* address = "127.0.0.1");

// An open connection that sends in parts.
class Connection {
 public:
  // Gives up connecting after `limit`; ok() then tells.
  explicit Connection(std::uint16_t port,
                      std::chrono::milliseconds limit = std::chrono::seconds(30));
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  bool ok() const { return fd_ >= 0; }
  void send(std::string_view bytes);
  // Reads until the server closes.
  std::string read_all(std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Nothing has come back yet, not even the server's close.
  bool unanswered() const;

 private:
  int fd_ = -1;
};

// A client that sends `bytes` one at a time, each `every` after the last, until all are sent,
// it is destroyed, or the server is gone; as a slow or hostile local process can.
class Dripper {
 public:
  Dripper(std::uint16_t port, std::string bytes, std::chrono::milliseconds every);
  ~Dripper();
  Dripper(const Dripper&) = delete;
  Dripper& operator=(const Dripper&) = delete;
  Connection& connection() { return connection_; }

 private:
  Connection connection_;
  std::mutex mutex_;
  std::condition_variable stopped_;
  bool stop_ = false;
  std::thread thread_;
};

// Many local processes at once: `idle` connections that send nothing and `dripping` ones that
// each send a header byte every `every`, from one thread, until destroyed. They connect
// without waiting to be accepted.
class Crowd {
 public:
  Crowd(std::uint16_t port, std::size_t idle, std::size_t dripping,
        std::chrono::milliseconds every);
  ~Crowd();
  Crowd(const Crowd&) = delete;
  Crowd& operator=(const Crowd&) = delete;
  // How many of them the server has closed or answered (anything came back).
  std::size_t closed_by_server() const;

 private:
  std::vector<int> idle_, dripping_;
  std::mutex mutex_;
  std::condition_variable stopped_;
  bool stop_ = false;
  std::thread drip_;
};

// Polls `condition` every few milliseconds until it holds or `limit` has passed.
bool wait_until(const std::function<bool()>& condition,
                std::chrono::milliseconds limit = std::chrono::seconds(15));

// The status code of an answer ("HTTP/1.1 200 OK..." gives 200), 0 when there is none.
int status_of(std::string_view answer);
// The body after the blank line.
std::string body_of(std::string_view answer);

struct RecordedRequest {
  std::string method, path;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// A listener on 127.0.0.1 that runs `handle` for each connection, on a thread of its own, until
// it ends; then wake_fd() turns readable, which ends the handlers' waits too.
class Listener {
 public:
  explicit Listener(std::function<void(int fd)> handle);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  std::uint16_t port() const { return port_; }
  int wake_fd() const { return wake_[0]; }

 private:
  void serve();

  std::function<void(int)> handle_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

// A tiny HTTP/1.1 server on 127.0.0.1 that answers every request with the reply set last.
class TokenEndpoint {
 public:
  struct Reply {
    int status = 200;
    std::string body = R"({"token":"device-token-1","deviceId":"device-1"})";
    std::string content_type = "application/json";
    std::chrono::milliseconds delay{0};  // before the answer is written
    // When set, a request for any other path is redirected here (302 with a Location header).
    std::optional<std::string> redirect_to = std::nullopt;
    // When set, only this many bytes of the body follow the head, which declares all of it,
    // and then the connection closes.
    std::optional<std::size_t> body_sent = std::nullopt;
    // How long the endpoint then holds the connection open, sending nothing, before it closes.
    std::chrono::milliseconds stall{0};
  };

  TokenEndpoint() = default;
  TokenEndpoint(const TokenEndpoint&) = delete;
  TokenEndpoint& operator=(const TokenEndpoint&) = delete;

  std::uint16_t port() const { return listener_.port(); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port()); }
  void set_reply(Reply reply);
  std::vector<RecordedRequest> requests();

 private:
  void handle(int fd);

  std::mutex mutex_;
  Reply reply_;
  std::vector<RecordedRequest> requests_;
  Listener listener_{[this](int fd) { handle(fd); }};  // last: its threads use the rest
};

// A proxy on 127.0.0.1, as a desktop is given one in its environment: it relays plain requests
// to a local origin, or takes a CONNECT request and then misbehaves in a chosen way, as proxies
// between a desktop and the internet do.
class Proxy {
 public:
  enum class Mode {
    Relay,                   // a plain request for any host goes to the origin, byte for byte
    Close,                   // closes without an answer
    Garbage,                 // answers something that is not HTTP
    AuthenticationRequired,  // answers 407
    Silent,                  // never answers
    TunnelThenClose,         // 200 Connection established, then closes
    TunnelThenGarbage,       // 200 Connection established, then no TLS server behind it
    TunnelThenSilent,        // 200 Connection established, then nothing
  };
  // `origin_port`: where Relay sends every request, on 127.0.0.1.
  explicit Proxy(Mode mode, std::uint16_t origin_port = 0)
      : mode_(mode), origin_port_(origin_port) {}
  Proxy(const Proxy&) = delete;
  Proxy& operator=(const Proxy&) = delete;
  std::string url() const { return "http://127.0.0.1:" + std::to_string(listener_.port()); }
  // The request lines received, in order.
  std::vector<std::string> requests();

 private:
  void handle(int fd);
  void relay(int fd, std::string request);

  const Mode mode_;
  const std::uint16_t origin_port_;
  std::mutex mutex_;
  std::vector<std::string> requests_;
  Listener listener_{[this](int fd) { handle(fd); }};  // last: its threads use the rest
};

}  // namespace loopback
