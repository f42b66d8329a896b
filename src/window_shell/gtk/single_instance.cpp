// The single-instance guard: a Unix stream socket named from the application identifier. The
// running instance listens; a later launch connects, sends {"cwd": ..., "args": [...]} as one
// JSON line, waits for the "ok" line and exits. A lock file next to the socket is held for the
// life of the instance that listens: it decides who listens, so two launches at the same
// moment cannot both take over a stale socket, and it tells a launch whose hand-over failed
// whether the owner is gone (the lock is free) or alive and not answering (then the launch
// must not become a second instance).
//
// No GTK here: plain sockets and a thread; callbacks go to the async runtime.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>

#include "runtime/runtime.hpp"
#include "util/log.hpp"
#include "window_shell/gtk/services.hpp"

namespace window_shell::gtk {

namespace {

using Clock = std::chrono::steady_clock;
using Callback = std::function<void(std::vector<std::string>, std::string)>;

constexpr std::size_t kMaxMessage = 1 << 20;
constexpr auto kHandOverLimit = std::chrono::seconds(5);  // connect, send, ack
constexpr auto kReadLimit = std::chrono::seconds(3);      // one incoming launch
constexpr auto kStartingLimit = std::chrono::seconds(3);  // an instance that is still starting
// Launches served at the same time; more wait in the listener's queue until one is done.
constexpr std::size_t kMaxClients = 32;
constexpr const char* kAck = "ok\n";

void trace(const std::string& what) { util::log_line("single instance: " + what); }

std::string errno_text(int err) { return std::strerror(err); }

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Waits until the descriptor is ready for `events`; false at the deadline.
bool wait_for(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, remaining_ms(deadline));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return false;
  }
}

bool send_all(int fd, std::string_view data, Clock::time_point deadline) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && errno == EAGAIN) {
      if (!wait_for(fd, POLLOUT, deadline)) return false;
    } else {
      return false;
    }
  }
  return true;
}

// One line without its "\n"; nothing on end of input, a time-out, an error or an oversized line.
std::optional<std::string> read_line(int fd, Clock::time_point deadline) {
  std::string line;
  char buffer[4096];
  for (;;) {
    if (!wait_for(fd, POLLIN, deadline)) return std::nullopt;
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return std::nullopt;
    line.append(buffer, static_cast<std::size_t>(n));
    if (auto nl = line.find('\n'); nl != std::string::npos) return line.substr(0, nl);
    if (line.size() > kMaxMessage) return std::nullopt;
  }
}

// Only a process of the same user may hand over to us, or be handed over to.
bool same_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid();
}

// $XDG_RUNTIME_DIR is private to the user by definition. /tmp is not: there the socket goes
// into a folder of our own that only we can enter.
Result<fs::path> socket_dir(const std::string& app_id) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  struct stat st {};
  if (runtime && runtime[0] == '/' && ::stat(runtime, &st) == 0 && S_ISDIR(st.st_mode))
    return fs::path(runtime);
  fs::path dir = "/tmp/" + app_id + "-" + std::to_string(::getuid());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected("cannot create " + dir.string() + ": " + errno_text(errno));
  if (::lstat(dir.c_str(), &st) != 0)
    return std::unexpected("cannot inspect " + dir.string() + ": " + errno_text(errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0)
    return std::unexpected(dir.string() + " is not a private folder of this user");
  return dir;
}

Result<sockaddr_un> address_of(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.native().size() >= sizeof addr.sun_path)
    return std::unexpected("socket path too long: " + path.string());
  std::memcpy(addr.sun_path, path.c_str(), path.native().size() + 1);
  return addr;
}

enum class Contact { HandedOver, NobodyThere, Failed };

// Tries to hand this launch over to a running instance.
Contact hand_over(const sockaddr_un& addr, const std::string& message, std::string& why) {
  const auto deadline = Clock::now() + kHandOverLimit;
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) {
    why = "socket: " + errno_text(errno);
    return Contact::Failed;
  }
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno == ENOENT || errno == ECONNREFUSED) return Contact::NobodyThere;
    if (errno != EAGAIN && errno != EINPROGRESS) {
      why = std::string("connect ") + addr.sun_path + ": " + errno_text(errno);
      return Contact::Failed;
    }
    int err = 0;
    socklen_t len = sizeof err;
    if (!wait_for(fd.get(), POLLOUT, deadline) ||
        ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
      why = std::string("connect ") + addr.sun_path + ": " + (err ? errno_text(err) : "timed out");
      return Contact::Failed;
    }
  }
  if (!same_user(fd.get())) {
    why = std::string(addr.sun_path) + " belongs to another user";
    return Contact::Failed;
  }
  if (!send_all(fd.get(), message, deadline)) {
    why = "the running instance did not take the hand-over";
    return Contact::Failed;
  }
  auto ack = read_line(fd.get(), deadline);
  if (!ack || *ack + "\n" != kAck) {
    why = "the running instance did not acknowledge the hand-over";
    return Contact::Failed;
  }
  return Contact::HandedOver;
}

// {"cwd": text, "args": [text...]}; anything else is ignored.
std::optional<std::pair<std::vector<std::string>, std::string>> parse_message(
    const std::string& line) {
  auto json = Json::parse(line, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return std::nullopt;
  auto cwd = json.find("cwd");
  auto args = json.find("args");
  if (cwd == json.end() || !cwd->is_string() || args == json.end() || !args->is_array())
    return std::nullopt;
  std::vector<std::string> out;
  for (const auto& arg : *args) {
    if (!arg.is_string()) return std::nullopt;
    out.push_back(arg.get<std::string>());
  }
  return std::pair{std::move(out), cwd->get<std::string>()};
}

class NoGuard : public SingleInstance {};

class Listener : public SingleInstance {
 public:
  Listener(Fd lock, Fd socket, fs::path path, Callback callback)
      : lock_(std::move(lock)),
        socket_(std::move(socket)),
        wake_(::eventfd(0, EFD_CLOEXEC)),
        path_(std::move(path)),
        callback_(std::move(callback)) {
    thread_ = std::thread([this] { serve(); });
  }
  ~Listener() override {
    std::uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
    thread_.join();
    ::unlink(path_.c_str());  // ours: the lock is still held
  }

 private:
  // One launch being read; each has its own time limit, so an idle one holds up nobody.
  struct Client {
    Fd fd;
    std::string received;
    Clock::time_point deadline;
  };

  void serve() {
    std::vector<Client> clients;
    for (;;) {
      std::vector<pollfd> p = {{socket_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
      if (clients.size() >= kMaxClients) p[0].events = 0;
      int timeout = -1;
      for (const auto& c : clients) {
        p.push_back({c.fd.get(), POLLIN, 0});
        const int left = remaining_ms(c.deadline);
        timeout = timeout < 0 ? left : std::min(timeout, left);
      }
      if (::poll(p.data(), p.size(), timeout) < 0) {
        if (errno == EINTR) continue;
        trace("poll: " + errno_text(errno));
        return;
      }
      if (p[1].revents) return;
      for (std::size_t i = clients.size(); i-- > 0;) {
        const bool done =
            p[2 + i].revents ? take_input(clients[i]) : Clock::now() >= clients[i].deadline;
        if (done) clients.erase(clients.begin() + static_cast<std::ptrdiff_t>(i));
      }
      while (p[0].revents && clients.size() < kMaxClients) {
        Fd client(::accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!client) break;
        if (same_user(client.get()))
          clients.push_back({std::move(client), {}, Clock::now() + kReadLimit});
      }
    }
  }

  // Reads what has arrived; true once the launch is finished with (answered or given up).
  bool take_input(Client& c) {
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::recv(c.fd.get(), buffer, sizeof buffer, MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return false;
      if (n <= 0) return true;
      c.received.append(buffer, static_cast<std::size_t>(n));
      if (auto nl = c.received.find('\n'); nl != std::string::npos) {
        answer(c.fd.get(), c.received.substr(0, nl));
        return true;
      }
      if (c.received.size() > kMaxMessage) return true;
    }
  }

  void answer(int fd, const std::string& line) {
    auto message = parse_message(line);
    if (!message) return;
    // A launch that gave up waiting (it found us frozen, and has exited since) is not answered
    // by showing the window later: only an acknowledged launch has handed over.
    if (!send_all(fd, kAck, Clock::now() + kReadLimit)) {
      trace("a launch ended before its hand-over was acknowledged; it is ignored");
      return;
    }
    boost::asio::post(runtime::executor(),
                      [callback = callback_, message = std::move(*message)]() mutable {
                        try {
                          callback(std::move(message.first), std::move(message.second));
                        } catch (const std::exception& e) {
                          trace(std::string("second-instance callback failed: ") + e.what());
                        } catch (...) {
                          trace("second-instance callback failed");
                        }
                      });
  }

  Fd lock_;
  Fd socket_;
  Fd wake_;
  fs::path path_;
  Callback callback_;
  std::thread thread_;
};

Result<Fd> listen_at(const sockaddr_un& addr) {
  ::unlink(addr.sun_path);  // a stale socket of an instance that is gone
  // Non-blocking: the server takes every waiting launch at once and must not wait for one more.
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return std::unexpected("socket: " + errno_text(errno));
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
    return std::unexpected(std::string("bind ") + addr.sun_path + ": " + errno_text(errno));
  // The folder is private already; the bits say so too. Peers are checked on every connection.
  ::chmod(addr.sun_path, 0600);
  if (::listen(fd.get(), 64) != 0)
    return std::unexpected(std::string("listen ") + addr.sun_path + ": " + errno_text(errno));
  return fd;
}

std::string current_dir() {
  std::error_code ec;
  auto cwd = fs::current_path(ec);
  return ec ? std::string() : cwd.string();
}

}  // namespace

Result<std::unique_ptr<SingleInstance>> acquire_single_instance(
    const std::string& app_id, const std::vector<std::string>& args,
    std::function<void(std::vector<std::string> args, std::string cwd)> on_second_instance) {
  auto dir = socket_dir(app_id);
  if (!dir) {
    trace(dir.error());
    return std::make_unique<NoGuard>();
  }
  fs::path socket_path = *dir / (app_id + ".sock");
  fs::path lock_path = *dir / (app_id + ".lock");
  auto addr = address_of(socket_path);
  if (!addr) {
    trace(addr.error());
    return std::make_unique<NoGuard>();
  }
  const std::string message = Json{{"cwd", current_dir()}, {"args", args}}.dump(
                                  -1, ' ', false, Json::error_handler_t::replace) +
                              "\n";

  Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock) {
    trace("cannot open " + lock_path.string() + ": " + errno_text(errno));
    return std::make_unique<NoGuard>();
  }
  auto not_answering = [&](const std::string& why) {
    return std::unexpected("another instance of " + app_id + " is running and not answering (" +
                           why + ")");
  };
  const auto starting_deadline = Clock::now() + kStartingLimit;
  for (;;) {
    std::string why;
    const Contact contact = hand_over(*addr, message, why);
    if (contact == Contact::HandedOver) return nullptr;
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) {
      // Nobody holds the guard: whatever is left at the socket belongs to an instance that is
      // gone.
      if (contact == Contact::Failed) trace(why + "; its owner is gone, taking the guard over");
      auto socket = listen_at(*addr);
      if (!socket) {
        trace(socket.error() + "; starting without the single-instance guard");
        return std::make_unique<NoGuard>();
      }
      try {
        return std::make_unique<Listener>(std::move(lock), std::move(*socket), socket_path,
                                          std::move(on_second_instance));
      } catch (const std::system_error& e) {
        trace(std::string("cannot start the listener: ") + e.what());
        return std::make_unique<NoGuard>();
      }
    }
    if (errno != EWOULDBLOCK) {
      trace("cannot lock " + lock_path.string() + ": " + errno_text(errno) +
            "; starting without the single-instance guard");
      return std::make_unique<NoGuard>();
    }
    // An instance that is alive holds the guard.
    if (contact == Contact::Failed) return not_answering(why);
    // It may be about to listen: hand over to it once it does.
    if (Clock::now() >= starting_deadline)
      return not_answering("it holds " + lock_path.string() + " but does not listen");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace window_shell::gtk
