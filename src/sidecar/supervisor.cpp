/*
 * Keeps one runner child process alive for the current token and reports its state to the UI. A
 * driver coroutine calls tick() each kStep. The first tick probes the binary's capabilities
 * without the state lock held. Later ticks reap an exited child, kill one that outlived kStopLimit
 * after a stop request, and start a new one once the back-off has passed. connect, disconnect,
 * restart and the two shutdown paths change the shared Inner under the state lock. set_state
 * queues each change, and whichever Locked releases the lock publishes the queue, so UI calls run
 * without it.
 */
#include "sidecar/supervisor.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "util/fs.hpp"
#include "util/log.hpp"

namespace sidecar {

using namespace std::chrono_literals;

// ---------------------------------------------------------------- state texts

namespace {
// Merges the lambdas into one visitor so std::visit picks the overload for the active RunnerState
// alternative.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
}  // namespace

util::Json to_json(const RunnerState& state) {
  return std::visit(
      Overloaded{
          [](const Stopped&) {
            return util::Json{{"state", "stopped"}};
          },
          [](const Running& s) {
            return util::Json{{"state", "running"}, {"pid", s.pid}, {"restarts", s.restarts}};
          },
          [](const Stopping& s) {
            return util::Json{{"state", "stopping"}, {"pid", s.pid}};
          },
          [](const Crashed& s) {
            util::Json j{
                {"state", "crashed"}, {"restarts", s.restarts}, {"retry_in_ms", s.retry_in_ms}};
            // An absent exit code is written as JSON null, so the key is present in every crashed
            // state.
            j["exit_code"] = s.exit_code ? util::Json(*s.exit_code) : util::Json(nullptr);
            return j;
          },
      },
      state);
}

std::string label(const RunnerState& state) {
  return std::visit(Overloaded{
                        [](const Stopped&) -> std::string { return "Раннер: остановлен"; },
                        [](const Running&) -> std::string { return "Раннер: работает"; },
                        [](const Stopping&) -> std::string { return "Раннер: остановка…"; },
                        [](const Crashed& s) -> std::string {
                          // Rounds up to whole seconds, so a retry in 1500 ms shows 2 s and 1000
                          // ms shows 1 s.
                          auto seconds = s.retry_in_ms / 1000 + (s.retry_in_ms % 1000 != 0);
                          return "Раннер: сбой, перезапуск через " + std::to_string(seconds) + " с";
                        },
                    },
                    state);
}

std::chrono::milliseconds backoff(std::uint32_t restarts) {
  // Doubles from one second, capping the exponent at 5: restarts 0 gives 1000 ms, 4 gives 16000
  // ms, and 5 or more gives 32000 ms, clamped to 30000 ms.
  return std::min(1000ms * (1u << std::min(restarts, 5u)), std::chrono::milliseconds(30000));
}

// Without a probe result only the two positional arguments are passed. The capability flags are
// added only when the runner reported support for them.
std::vector<std::string> runner_args(const SidecarConfig& config,
                                     const std::optional<staging::RunnerCapabilities>& caps) {
  std::vector<std::string> args{config.connect_url, config.workspace_root.string()};
  if (!caps) return args;
  args.insert(args.end(), {"--state-dir", config.runner_dir.string()});
  if (caps->snivo_home) args.insert(args.end(), {"--snivo-home", config.snivo_home.string()});
  if (caps->lifeline) args.emplace_back("--lifeline");
  return args;
}

namespace {

// Keeps the counter at its maximum instead of wrapping to zero, which would reset the back-off.
std::uint32_t saturating_increment(std::uint32_t n) { return n == UINT32_MAX ? n : n + 1; }

// The token line is written under the state lock, which the main thread also takes, so the
// write must not wait on a runner that does not read: the pipe is made large enough to hold the
// line whole, and a runner that leaves it full for a second fails the start like a write that
// accepts no bytes. A write cut short by a signal is repeated.
constexpr std::size_t kMaxTokenPipe = 1 << 20;
constexpr auto kTokenWriteLimit = std::chrono::seconds(1);

std::expected<void, std::string> write_token_line(int fd, std::string_view data) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
    return std::unexpected(util::os_error(errno));
  // The pipe is grown only when the line is larger than its current capacity, and never beyond
  // kMaxTokenPipe.
  const int capacity = ::fcntl(fd, F_GETPIPE_SZ);
  if (capacity >= 0 && data.size() > static_cast<std::size_t>(capacity))
    (void)::fcntl(fd, F_SETPIPE_SZ, static_cast<int>(std::min(data.size(), kMaxTokenPipe)));
  const auto deadline = std::chrono::steady_clock::now() + kTokenWriteLimit;
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    // A full pipe waits for writability with the remaining time rounded up to whole milliseconds.
    // An expired deadline or a poll timeout fails the write.
    if (n < 0 && errno == EAGAIN) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd, POLLOUT, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) == 0)
        return std::unexpected("failed to write whole buffer");
      continue;
    }
    if (n < 0) return std::unexpected(util::os_error(errno));
    if (n == 0) return std::unexpected("failed to write whole buffer");
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::string flag(bool b) { return b ? "true" : "false"; }

}  // namespace

// ---------------------------------------------------------------- RunningChild

RunningChild::RunningChild(std::string token, util::Child child, util::Fd lifeline)
    : token(std::move(token)),
      pid(static_cast<std::uint32_t>(child.pid())),
      child_(std::move(child)),
      lifeline_(std::move(lifeline)) {}

RunningChild::~RunningChild() { kill(); }

// Moving the child out first makes a second kill(), including the destructor's, a no-op. The wait
// reaps the killed process.
void RunningChild::kill() {
  if (child_) {
    auto child = std::move(*child_);
    child_.reset();
    (void)child.kill();
    (void)child.wait();
  }
  lifeline_.reset();
}

// Fails once kill() has reaped the child, so callers treat that like a wait error.
std::expected<std::optional<util::ExitStatus>, std::string> RunningChild::try_wait() {
  if (!child_) return std::unexpected("the runner process has already been reaped");
  return child_->try_wait();
}

// ---------------------------------------------------------------- Supervisor

// The state lock; what was published under it goes out once it is released.
class Supervisor::Locked {
 public:
  explicit Locked(Supervisor& s) : s_(s), lock_(s.state_mutex_) {}
  ~Locked() { unlock(); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;
  Inner& operator*() { return s_.inner_; }
  Inner* operator->() { return &s_.inner_; }
  // Publication happens only after the mutex is released, so UI calls never run under the state
  // lock.
  void unlock() {
    if (!lock_.owns_lock()) return;
    lock_.unlock();
    s_.publish_queued();
  }

 private:
  Supervisor& s_;
  std::unique_lock<std::mutex> lock_;
};

Supervisor::Supervisor(window_shell::App& app, SidecarConfig config,
                       window_shell::MenuItemPtr status_item, SupervisorOptions options)
    : app_(app),
      status_item_(std::move(status_item)),
      options_(std::move(options)),
      config_(std::move(config)) {
  // Without an injected clock the real steady clock is used, so later code may always dereference
  // options_.clock.
  if (!options_.clock) options_.clock = runtime::steady_clock();
}

std::shared_ptr<Supervisor> Supervisor::make(window_shell::App& app, SidecarConfig config,
                                             window_shell::MenuItemPtr status_item,
                                             SupervisorOptions options) {
  return std::make_shared<Supervisor>(app, std::move(config), std::move(status_item),
                                      std::move(options));
}

std::shared_ptr<Supervisor> Supervisor::create(window_shell::App& app, SidecarConfig config,
                                               window_shell::MenuItemPtr status_item,
                                               std::shared_ptr<runtime::Clock> clock) {
  SupervisorOptions options;
  options.clock = std::move(clock);
  auto supervisor = make(app, std::move(config), std::move(status_item), std::move(options));
  // The driver holds its own shared pointer, so the supervisor lives at least until tick() reports
  // shutdown.
  runtime::spawn(drive(supervisor));
  return supervisor;
}

runtime::Task<void> Supervisor::drive(std::shared_ptr<Supervisor> self) {
  // The step holds a plain pointer: `self` keeps the supervisor alive, and g++ 12 destroys a
  // lambda temporary of a co_await expression twice, which must not touch a reference count.
  Supervisor* supervisor = self.get();
  for (bool probed = false;; probed = true) {
    // The first step's probe may block for seconds, so that step runs on the blocking pool;
    // the later ones are short and run here, which keeps the idle cost low.
    bool more = probed
                    ? supervisor->tick()
                    : co_await runtime::spawn_blocking([supervisor] { return supervisor->tick(); });
    // tick() returns false only once shutting down, which ends the loop.
    if (!more) co_return;
    co_await self->options_.clock->sleep(kStep);
  }
}

// An injected logger replaces the default sink entirely.
void Supervisor::log(const std::string& line) {
  if (options_.log) return options_.log(line);
  util::log_line(line);
}

// Returns a copy taken under its own mutex, so the probe and start can read the config without
// holding the state lock.
SidecarConfig Supervisor::config_copy() {
  std::lock_guard lock(config_mutex_);
  return config_;
}

// Returns false when shutting down and true otherwise. Each lock is released between phases so the
// long probe never blocks the main thread.
bool Supervisor::tick() {
  {
    Locked inner(*this);
    if (inner->shutting_down) return false;
  }
  bool probed;
  {
    Locked inner(*this);
    probed = inner->probed;
  }
  if (!probed) {
    // No lock is held while the probe runs: it may take seconds.
    const auto binary = config_copy().binary;
    auto caps = staging::probe_capabilities(binary, options_.probe, &probe_cancel_);
    Locked inner(*this);
    // A probe that the final exit ended gave no answer to report.
    if (inner->shutting_down) return false;
    if (caps)
      log("runner capabilities: protocol " + std::to_string(caps->protocol) + ", lifeline " +
          flag(caps->lifeline) + ", control " + flag(caps->control) + ", snivo home " +
          flag(caps->snivo_home));
    else
      log("runner " + binary.string() + " has no capability probe; using the legacy invocation");
    // A failed probe is stored as no capabilities and is not retried, because probed is set either
    // way.
    inner->capabilities = caps;
    inner->probed = true;
  }

  Locked locked(*this);
  Inner& inner = *locked;
  if (inner.shutting_down) return false;
  bool stopped_in_this_step = false;

  // An empty polled value means a wait error, and a filled inner optional means the child exited.
  // Either way the child is dropped.
  if (inner.child) {
    auto polled = inner.child->try_wait();
    if (!polled || *polled) {
      const bool stop_requested = inner.child->stop_requested_at.has_value();
      inner.child.reset();
      inner.retry_at.reset();
      // With a token still set, for example after connect with a new token, the state is left as
      // is so the next step starts the new runner.
      if (stop_requested) {
        if (!inner.token) set_state(inner, Stopped{});
        stopped_in_this_step = true;
      } else {
        // A runner that exits unasked with restarts at 2 waits 4000 ms, and record_failure raises
        // restarts to 3.
        const auto delay = backoff(inner.restarts);
        const auto retrying = "; retrying in " + std::to_string(delay.count()) + " ms";
        if (polled) {
          log("runner exited (" + (*polled)->describe() + ")" + retrying);
          record_failure(inner, delay, (*polled)->code);
        } else {
          log("runner wait failed: " + polled.error() + retrying);
          record_failure(inner, delay, std::nullopt);
        }
      }
    }
  }

  // A stop that the runner ignored for kStopLimit turns into a kill.
  if (inner.child && inner.child->stop_requested_at &&
      options_.clock->now() - *inner.child->stop_requested_at >= kStopLimit) {
    log("runner did not stop within " +
        std::to_string(std::chrono::milliseconds(kStopLimit).count()) + " ms; killing it");
    inner.child->kill();
    inner.child.reset();
    inner.retry_at.reset();
    if (!inner.token) set_state(inner, Stopped{});
    stopped_in_this_step = true;
  }

  // A child stopped in this step is replaced no earlier than the next step. No token, a live child
  // or a pending retry time also skip the start.
  if (stopped_in_this_step || inner.child || !inner.token ||
      (inner.retry_at && *inner.retry_at > options_.clock->now()))
    return true;
  start(inner);
  return true;
}

// The token is copied before spawning, so the token line and RunningChild::token match the token
// under which the child was started.
void Supervisor::start(Inner& inner) {
  const std::string token = *inner.token;
  const auto caps = inner.capabilities;
  const auto config = config_copy();
  const bool lifeline = caps && caps->lifeline;
  // A group of its own: whatever the runner starts is ended with it. A runner with a lifeline
  // stops by itself when the shell's end closes it; one without is ended by the kernel.
  util::Command command{.program = config.binary.string(),
                        .args = runner_args(config, caps),
                        .stdin_mode = util::StdinMode::Piped,
                        .stdout_mode = util::StdoutMode::Inherit,
                        .stderr_mode = util::StderrMode::Inherit,
                        .own_process_group = true,
                        .end_with_parent = !lifeline};
  auto child = util::spawn(command);
  // A spawn failure counts as a crash with no exit code and schedules a retry after the back-off.
  if (!child) return fail_start(inner, config.binary, child.error());
  auto pipe = child->take_stdin();
  inner.child.reset();
  auto& runner = inner.child.emplace(token, std::move(*child), std::move(pipe));
  // The token goes over the child's stdin, which doubles as the lifeline, and is ended by a
  // newline.
  if (auto written = write_token_line(runner.lifeline_fd(), token + "\n"); !written) {
    inner.child.reset();  // kills and reaps it
    return fail_start(inner, config.binary, written.error());
  }
  // Without a lifeline the runner reads end of input right after its token.
  if (!lifeline) runner.close_lifeline();
  inner.retry_at.reset();
  // Running carries the current restart count, so the state shows how many failures preceded this
  // start.
  set_state(inner, Running{runner.pid, inner.restarts});
}

void Supervisor::fail_start(Inner& inner, const std::filesystem::path& binary,
                            const std::string& error) {
  log("runner failed to start (" + binary.string() + "): " + error);
  record_failure(inner, backoff(inner.restarts), std::nullopt);
}

void Supervisor::record_failure(Inner& inner, std::chrono::milliseconds delay,
                                std::optional<std::int32_t> exit_code) {
  inner.restarts = saturating_increment(inner.restarts);
  inner.retry_at = options_.clock->now() + delay;
  // Crashed receives the count after the increment and the delay in milliseconds, which label()
  // turns into seconds.
  set_state(inner, Crashed{inner.restarts, static_cast<std::uint64_t>(delay.count()), exit_code});
}

void Supervisor::begin_stop(Inner& inner) {
  if (!inner.child) return;
  auto& runner = *inner.child;
  // A second stop request keeps the first request time, so the kStopLimit countdown is not
  // restarted.
  if (runner.stop_requested_at) return set_state(inner, Stopping{runner.pid});
  // A runner without a lifeline has no graceful stop, so it is killed at once.
  if (!runner.has_lifeline()) {
    inner.child.reset();  // kills and reaps it
    return set_state(inner, Stopped{});
  }
  // Closing the lifeline asks the runner to exit. tick() or shutdown_and_wait() then reaps it or
  // kills it after kStopLimit.
  runner.close_lifeline();
  runner.stop_requested_at = options_.clock->now();
  set_state(inner, Stopping{runner.pid});
}

void Supervisor::set_state(Inner& inner, RunnerState state) {
  // Equal states are dropped, so repeated calls such as begin_stop while already stopping publish
  // nothing new.
  if (inner.state == state) return;
  inner.state = state;
  // Must be called with the state lock held. Queueing under the separate publish mutex keeps the
  // changes in the order they happened.
  std::lock_guard lock(publish_mutex_);
  pending_.push_back(std::move(state));
}

void Supervisor::publish_queued() {
  std::unique_lock lock(publish_mutex_);
  // Only one thread drains the queue at a time. Another releaser just returns, and the draining
  // loop picks up its entries because it checks the queue again under the lock.
  if (publishing_) return;
  publishing_ = true;
  while (!pending_.empty()) {
    auto state = std::move(pending_.front());
    pending_.pop_front();
    // The publish mutex is released during publication so set_state on other threads can keep
    // queueing.
    lock.unlock();
    try {
      publish(state);
    } catch (...) {
      // A failed publication never stops the supervisor.
    }
    lock.lock();
  }
  publishing_ = false;
}

void Supervisor::publish(const RunnerState& state) {
  const auto text = label(state);
  (void)app_.emit("runner-state", to_json(state));
  if (status_item_) (void)status_item_->set_text(text);
  // Menu item and tray are both optional, and their failures are ignored like the event's.
  if (auto tray = app_.tray_by_id("main")) (void)tray->set_tooltip("Velmora — " + text);
}

// ---------------------------------------------------------------- operations

void Supervisor::connect(std::string token) {
  Locked locked(*this);
  Inner& inner = *locked;
  // A connect with the same token keeps the running child. A different token stops it, and tick()
  // starts the new one afterwards.
  if (inner.child && inner.child->token != token) begin_stop(inner);
  inner.token = std::move(token);
  // Clearing restarts and retry_at lets the next step start without waiting out an earlier
  // back-off.
  inner.restarts = 0;
  inner.retry_at.reset();
}

void Supervisor::disconnect() {
  Locked locked(*this);
  Inner& inner = *locked;
  inner.token.reset();
  inner.restarts = 0;
  inner.retry_at.reset();
  begin_stop(inner);
  // With no child, for example while waiting to retry after a crash, the state goes straight to
  // Stopped.
  if (!inner.child) set_state(inner, Stopped{});
}

// Keeps the token, so once the stop completes tick() starts a fresh runner.
void Supervisor::restart() {
  Locked locked(*this);
  Inner& inner = *locked;
  inner.restarts = 0;
  inner.retry_at.reset();
  begin_stop(inner);
}

RunnerState Supervisor::status() {
  Locked locked(*this);
  return locked->state;
}

// Ends the runner immediately without waiting for a graceful exit.
void Supervisor::shutdown() {
  {
    Locked locked(*this);
    Inner& inner = *locked;
    // Set first so that a tick in progress, including one returning from the probe, gives up
    // instead of starting a runner.
    inner.shutting_down = true;
    inner.token.reset();
    inner.retry_at.reset();
    inner.child.reset();  // kills and reaps it
    set_state(inner, Stopped{});
  }
  // The process ends right after this: a capability probe still running goes with it, and
  // the probe's thread reaps it within one poll interval.
  probe_cancel_.cancel();
  (void)probe_cancel_.wait_reaped(kProbeReapLimit);
}

// The graceful counterpart of shutdown(): the runner gets until kStopLimit after its lifeline
// closes, checked every kExitPoll, before it is killed.
runtime::Task<void> Supervisor::shutdown_and_wait() {
  // Keeps the supervisor alive across the suspensions below, even if every other owner lets go.
  auto self = shared_from_this();
  auto& clock = *options_.clock;
  const auto deadline = clock.now() + kStopLimit;
  {
    Locked locked(*this);
    Inner& inner = *locked;
    inner.shutting_down = true;
    inner.token.reset();
    inner.restarts = 0;
    inner.retry_at.reset();
    // Because shutting_down ends the driver loop, this coroutine polls the child itself instead of
    // relying on tick().
    begin_stop(inner);
    if (!inner.child) {
      set_state(inner, Stopped{});
      co_return;
    }
  }
  for (;;) {
    {
      Locked locked(*this);
      Inner& inner = *locked;
      if (!inner.child) {  // the final exit event got there first
        set_state(inner, Stopped{});
        co_return;
      }
      auto polled = inner.child->try_wait();
      if (polled && *polled) {
        inner.child.reset();
        log("runner stopped gracefully (" + (*polled)->describe() + ")");
        set_state(inner, Stopped{});
        co_return;
      }
      if (!polled) {
        log("runner wait failed while stopping: " + polled.error());
        inner.child.reset();  // kills and reaps it
        set_state(inner, Stopped{});
        co_return;
      }
    }
    // At the deadline the child is dropped, which kills and reaps it.
    if (clock.now() >= deadline) {
      Locked locked(*this);
      locked->child.reset();
      set_state(*locked, Stopped{});
      co_return;
    }
    co_await clock.sleep(kExitPoll);
  }
}

}  // namespace sidecar
