#pragma once
// The async runtime: one io_context run by one thread per processor, C++20 coroutines on
// Boost.Asio, a pool for blocking work, one-shot channels, a FIFO async mutex, waiting for the
// first of several receivers in random order, and an injectable clock.
//
// Keep this header out of GTK translation units (compile time).
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

namespace runtime {

namespace asio = boost::asio;
template <class T = void>
using Task = asio::awaitable<T>;
using SteadyClock = std::chrono::steady_clock;
using TimePoint = SteadyClock::time_point;
using Duration = SteadyClock::duration;

struct Unit {
  bool operator==(const Unit&) const = default;
};

// ---------------------------------------------------------------- the runtime

class Runtime {
 public:
  explicit Runtime(unsigned threads = 0);  // 0: one per processor
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io() { return io_; }
  asio::any_io_executor executor() { return io_.get_executor(); }
  asio::thread_pool& blocking_pool() { return blocking_; }
  // Stops the loop and joins the threads; idempotent.
  void shutdown();

 private:
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  asio::thread_pool blocking_;
  std::vector<std::thread> threads_;
  std::once_flag shutdown_once_;
};

// The process-wide runtime, created on first use.
Runtime& global();
inline asio::any_io_executor executor() { return global().executor(); }

// Starts a detached task on the runtime. An exception that escapes it is written to standard
// error as "task failed: " + what(); it never crosses into the caller.
void spawn(Task<void> task);
void spawn(asio::any_io_executor ex, Task<void> task);

// Runs the task on the runtime and blocks the calling thread until it ends (tests, set-up).
// Must not be called from a runtime thread.
template <class T>
T block_on(Task<T> task) {
  return asio::co_spawn(executor(), std::move(task), asio::use_future).get();
}

// Runs `f` on the blocking pool and resumes the caller on its own executor afterwards.
//
// g++ 12 destroys a temporary with a non-trivial destructor twice when it stands inside a
// co_await expression. So the callable travels as a coroutine parameter here, and callers
// must name a capturing lambda and move it in rather than write it inside the co_await:
//   auto job = [text] { ... };
//   auto r = co_await runtime::spawn_blocking(std::move(job));
template <class F>
Task<std::invoke_result_t<F>> spawn_blocking(F f) {
  using R = std::invoke_result_t<F>;
  auto run = [](F g) -> Task<R> { co_return g(); };
  auto task = run(std::move(f));
  co_return co_await asio::co_spawn(global().blocking_pool(), std::move(task), asio::use_awaitable);
}

// ---------------------------------------------------------------- wakers

// One waiter's doorbell: wake() from any thread; wait() suspends until woken or the deadline.
class Waker {
 public:
  explicit Waker(asio::any_io_executor ex) : bell_(ex, 1) {}
  void wake() { bell_.try_send(boost::system::error_code{}); }
  // true: woken; false: the deadline passed first.
  Task<bool> wait(std::optional<TimePoint> deadline);
 private:
  asio::experimental::concurrent_channel<void(boost::system::error_code)> bell_;
};

// A set of waiters to wake on a change; used by the channel and the mutex.
class WaiterList {
 public:
  void add(const std::shared_ptr<Waker>& w) { waiters_.push_back(w); }
  void remove(const std::shared_ptr<Waker>& w) { std::erase(waiters_, w); }
  void wake_all() {
    for (auto& w : waiters_) w->wake();
  }

 private:
  std::vector<std::shared_ptr<Waker>> waiters_;
};

// ---------------------------------------------------------------- clock

// Monotonic time and sleeping, injectable so back-off and time-outs are tested without waiting.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;
  virtual Task<void> sleep_until(TimePoint t) = 0;
  Task<void> sleep(Duration d) { co_await sleep_until(now() + d); }
};

// The real steady clock with asio timers.
std::shared_ptr<Clock> steady_clock();

// Time moves only by advance(); sleepers wake when their time has come.
class ManualClock : public Clock {
 public:
  ManualClock() : now_(TimePoint{} + std::chrono::hours(1)) {}
  TimePoint now() const override;
  Task<void> sleep_until(TimePoint t) override;
  void advance(Duration d);
  std::size_t sleepers() const;

 private:
  mutable std::mutex m_;
  TimePoint now_;
  WaiterList waiters_;
  std::size_t sleeping_ = 0;
};

inline Task<void> sleep(Duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Runs the task with a time limit: the value, or nothing when the time ran out (the task is
// cancelled at its next suspension point).
template <class T>
Task<std::optional<T>> with_timeout(Task<T> task, Duration limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer t(co_await asio::this_coro::executor, limit);
  auto r = co_await (std::move(task) || t.async_wait(asio::use_awaitable));
  if (r.index() == 0) co_return std::get<0>(std::move(r));
  co_return std::nullopt;
}

// ---------------------------------------------------------------- one-shot channel

enum class RecvError { Closed, Timeout };
inline const char* describe(RecvError e) {
  return e == RecvError::Closed ? "channel closed" : "timed out";
}

namespace detail {
template <class T>
struct OneshotState {
  std::mutex m;
  std::condition_variable cv;  // for blocking receivers
  std::optional<T> value;
  bool sender_gone = false;
  bool receiver_gone = false;
  WaiterList receivers;  // waiting for a value or the sender's drop
  WaiterList senders;    // waiting for the receiver's drop
};
}  // namespace detail

template <class T>
class Receiver;

// The sending end. Destroying it without sending closes the channel.
template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::OneshotState<T>> s) : s_(std::move(s)) {}
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender&& o) noexcept {
    if (this != &o) {
      reset();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~Sender() { reset(); }

  // Sends once. When the receiver is gone the value comes back.
  std::expected<void, T> send(T value) {
    if (!s_) return std::unexpected(std::move(value));
    auto s = std::move(s_);
    std::lock_guard lock(s->m);
    s->sender_gone = true;
    if (s->receiver_gone) return std::unexpected(std::move(value));
    s->value = std::move(value);
    s->receivers.wake_all();
    s->cv.notify_all();
    return {};
  }
  bool is_closed() const {
    if (!s_) return true;
    std::lock_guard lock(s_->m);
    return s_->receiver_gone;
  }
  explicit operator bool() const { return s_ != nullptr; }
  // Completes when the receiver has been destroyed.
  Task<void> closed() {
    auto s = s_;
    if (!s) co_return;
    auto w = std::make_shared<Waker>(co_await asio::this_coro::executor);
    for (;;) {
      {
        std::lock_guard lock(s->m);
        if (s->receiver_gone) {
          s->senders.remove(w);
          co_return;
        }
        s->senders.add(w);
      }
      co_await w->wait(std::nullopt);
    }
  }
  void reset() {
    if (!s_) return;
    std::lock_guard lock(s_->m);
    s_->sender_gone = true;
    s_->receivers.wake_all();
    s_->cv.notify_all();
    s_.reset();
  }

 private:
  std::shared_ptr<detail::OneshotState<T>> s_;
};

// The receiving end. Completes once, with the value or with Closed.
template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::OneshotState<T>> s) : s_(std::move(s)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      reset();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~Receiver() { reset(); }

  // Ready when a value is there or the sender is gone.
  bool ready() const {
    if (!s_) return true;
    std::lock_guard lock(s_->m);
    return s_->value.has_value() || s_->sender_gone;
  }
  // Takes the outcome when ready; nothing while pending.
  std::optional<std::expected<T, RecvError>> try_recv() {
    if (!s_) return std::expected<T, RecvError>(std::unexpected(RecvError::Closed));
    std::lock_guard lock(s_->m);
    if (s_->value) {
      auto v = std::move(*s_->value);
      s_->value.reset();
      return std::expected<T, RecvError>(std::move(v));
    }
    if (s_->sender_gone) return std::expected<T, RecvError>(std::unexpected(RecvError::Closed));
    return std::nullopt;
  }
  // Waits for the outcome; Timeout only when the deadline passes while still pending.
  Task<std::expected<T, RecvError>> recv(std::optional<TimePoint> deadline = std::nullopt) {
    auto w = std::make_shared<Waker>(co_await asio::this_coro::executor);
    for (;;) {
      if (!register_waker(w)) {
        unregister_waker(w);
        co_return *try_recv();
      }
      bool woken = co_await w->wait(deadline);
      unregister_waker(w);
      if (auto r = try_recv()) co_return std::move(*r);
      if (!woken) co_return std::unexpected(RecvError::Timeout);
    }
  }
  // Blocking form for threads outside the runtime (the main thread never waits for itself).
  std::expected<T, RecvError> blocking_recv() {
    if (!s_) return std::unexpected(RecvError::Closed);
    std::unique_lock lock(s_->m);
    s_->cv.wait(lock, [&] { return s_->value.has_value() || s_->sender_gone; });
    if (s_->value) {
      auto v = std::move(*s_->value);
      s_->value.reset();
      return v;
    }
    return std::unexpected(RecvError::Closed);
  }
  explicit operator bool() const { return s_ != nullptr; }
  void reset() {
    if (!s_) return;
    std::lock_guard lock(s_->m);
    s_->receiver_gone = true;
    s_->senders.wake_all();
    s_.reset();
  }

  // For first_of: register a waker unless already ready (false = ready now).
  bool register_waker(const std::shared_ptr<Waker>& w) {
    if (!s_) return false;
    std::lock_guard lock(s_->m);
    if (s_->value.has_value() || s_->sender_gone) return false;
    s_->receivers.add(w);
    return true;
  }
  void unregister_waker(const std::shared_ptr<Waker>& w) {
    if (!s_) return;
    std::lock_guard lock(s_->m);
    s_->receivers.remove(w);
  }

 private:
  std::shared_ptr<detail::OneshotState<T>> s_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> oneshot() {
  auto s = std::make_shared<detail::OneshotState<T>>();
  return {Sender<T>(s), Receiver<T>(s)};
}

// Waits until one of the receivers is ready or the deadline passes. On each resumption the
// receivers are looked at in a fresh random order; the first ready one found wins. The
// deadline counts only when every receiver was found pending. Returns the winner's index, or
// nothing on time-out. The caller then takes the outcome with try_recv().
template <class... R>
Task<std::optional<std::size_t>> first_of(std::optional<TimePoint> deadline, R&... receivers) {
  constexpr std::size_t N = sizeof...(R);
  auto w = std::make_shared<Waker>(co_await asio::this_coro::executor);
  thread_local std::mt19937_64 rng{std::random_device{}()};
  for (;;) {
    std::array<std::size_t, N> order;
    for (std::size_t i = 0; i < N; ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), rng);
    std::array<std::function<bool()>, N> is_ready{[&] { return receivers.ready(); }...};
    for (std::size_t i : order)
      if (is_ready[i]()) co_return i;
    if (deadline && SteadyClock::now() >= *deadline) co_return std::nullopt;
    bool ready_now = false;
    ((ready_now = !receivers.register_waker(w) || ready_now), ...);
    if (!ready_now) co_await w->wait(deadline);
    (receivers.unregister_waker(w), ...);
  }
}

// ---------------------------------------------------------------- async mutex

// Suspends waiters without blocking a thread; serves them in arrival order.
class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        unlock();
        m_ = std::exchange(o.m_, nullptr);
      }
      return *this;
    }
    ~Guard() { unlock(); }
    void unlock() {
      if (m_) std::exchange(m_, nullptr)->unlock();
    }
    explicit operator bool() const { return m_ != nullptr; }

   private:
    AsyncMutex* m_ = nullptr;
  };

  // Not cancellable part-way: a waiter whose task is destroyed gives up its place (or the lock,
  // when it was already handed over) on destruction.
  Task<Guard> lock();
  std::optional<Guard> try_lock();

 private:
  struct Ticket {
    std::shared_ptr<Waker> waker;
    bool granted = false;
  };
  void unlock();
  std::mutex m_;
  bool locked_ = false;
  std::deque<std::shared_ptr<Ticket>> queue_;
};

// A value behind an AsyncMutex.
template <class T>
class AsyncMutexed {
 public:
  class Locked {
   public:
    Locked(AsyncMutex::Guard g, T* v) : g_(std::move(g)), v_(v) {}
    T* operator->() const { return v_; }
    T& operator*() const { return *v_; }
    void unlock() { g_.unlock(); v_ = nullptr; }

   private:
    AsyncMutex::Guard g_;
    T* v_;
  };
  template <class... A>
  explicit AsyncMutexed(A&&... a) : value_(std::forward<A>(a)...) {}
  Task<Locked> lock() { co_return Locked(co_await m_.lock(), &value_); }

 private:
  AsyncMutex m_;
  T value_;
};

}  // namespace runtime
