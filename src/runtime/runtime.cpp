/*
 * Runs asynchronous work on one I/O context served by a fixed set of threads, plus coroutine
 * helpers around it. spawn starts detached tasks and logs any exception they end with; Waker::wait
 * suspends until its bell rings or a deadline passes. The clocks give real or manually advanced
 * time, where ManualClock wakes every registered sleeper on each advance so each rechecks its
 * deadline. AsyncMutex hands the lock to queued waiters in arrival order through per-waiter
 * tickets and wakers.
 */
#include "runtime/runtime.hpp"

#include <cstdio>
#include <exception>
#include <thread>

#include "util/log.hpp"

namespace runtime {

Runtime::Runtime(unsigned threads)
    : work_(asio::make_work_guard(io_)), blocking_(32) {
  // Zero means one thread per hardware thread, at least one since hardware_concurrency may report
  // 0.
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  threads_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  // call_once lets both an explicit shutdown and the destructor call this without joining twice;
  // the guard is dropped and the context stopped before the joins, or run() would not return.
  std::call_once(shutdown_once_, [this] {
    work_.reset();
    io_.stop();
    for (auto& t : threads_)
      if (t.joinable()) t.join();
    blocking_.stop();
    blocking_.join();
  });
}

Runtime& global() {
  // Never destroyed: detached tasks may still run while static destructors do.
  static Runtime* rt = new Runtime();
  return *rt;
}

namespace {
void report(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    util::log_line(std::string("task failed: ") + ex.what());
  } catch (...) {
    util::log_line("task failed: unknown exception");
  }
}
}  // namespace

void spawn(asio::any_io_executor ex, Task<void> task) {
  asio::co_spawn(ex, std::move(task), [](std::exception_ptr e) { report(e); });
}

void spawn(Task<void> task) { spawn(executor(), std::move(task)); }

Task<bool> Waker::wait(std::optional<TimePoint> deadline) {
  using namespace asio::experimental::awaitable_operators;
  if (!deadline) {
    // With no deadline only the bell can end the wait, so the result is always true.
    auto [ec] = co_await bell_.async_receive(asio::as_tuple(asio::use_awaitable));
    (void)ec;
    co_return true;
  }
  asio::steady_timer t(co_await asio::this_coro::executor, *deadline);
  // The two waits race and the other is cancelled when one completes; index 0 means the bell rang
  // first, giving true, while false means the deadline passed.
  auto r = co_await (bell_.async_receive(asio::as_tuple(asio::use_awaitable)) ||
                     t.async_wait(asio::as_tuple(asio::use_awaitable)));
  co_return r.index() == 0;
}

namespace {
class RealClock : public Clock {
 public:
  TimePoint now() const override { return SteadyClock::now(); }
  Task<void> sleep_until(TimePoint t) override {
    asio::steady_timer timer(co_await asio::this_coro::executor, t);
    co_await timer.async_wait(asio::use_awaitable);
  }
};
}  // namespace

std::shared_ptr<Clock> steady_clock() {
  static auto clock = std::make_shared<RealClock>();
  return clock;
}

TimePoint ManualClock::now() const {
  std::lock_guard lock(m_);
  return now_;
}

Task<void> ManualClock::sleep_until(TimePoint t) {
  auto w = std::make_shared<Waker>(co_await asio::this_coro::executor);
  {
    std::lock_guard lock(m_);
    ++sleeping_;
  }
  for (;;) {
    {
      // The time check and the registration happen under the lock that advance takes, so an
      // advance cannot slip between them unseen; the loop rechecks after each wake because advance
      // wakes every sleeper whatever its deadline.
      std::lock_guard lock(m_);
      if (now_ >= t) {
        waiters_.remove(w);
        --sleeping_;
        co_return;
      }
      waiters_.add(w);
    }
    co_await w->wait(std::nullopt);
  }
}

void ManualClock::advance(Duration d) {
  std::lock_guard lock(m_);
  now_ += d;
  waiters_.wake_all();
}

std::size_t ManualClock::sleepers() const {
  std::lock_guard lock(m_);
  return sleeping_;
}

Task<AsyncMutex::Guard> AsyncMutex::lock() {
  auto ex = co_await asio::this_coro::executor;
  auto ticket = std::make_shared<Ticket>();
  ticket->waker = std::make_shared<Waker>(ex);
  {
    std::lock_guard lock(m_);
    // The fast path is taken only when nobody is queued, so a new caller cannot overtake waiters.
    if (!locked_ && queue_.empty()) {
      locked_ = true;
      co_return Guard(this);
    }
    queue_.push_back(ticket);
  }
  // If this task is destroyed while queued, leave the queue or pass on a lock handed to us.
  struct Abandon {
    AsyncMutex* self;
    std::shared_ptr<Ticket> ticket;
    bool taken = false;
    ~Abandon() {
      if (taken) return;
      bool granted;
      {
        std::lock_guard lock(self->m_);
        // A granted ticket means unlock already handed the lock to this task, so it must be passed
        // on here or it would stay held forever.
        granted = ticket->granted;
        if (!granted) std::erase(self->queue_, ticket);
      }
      if (granted) self->unlock();
    }
  } abandon{this, ticket};
  for (;;) {
    {
      std::lock_guard lock(m_);
      if (ticket->granted) {
        abandon.taken = true;
        co_return Guard(this);
      }
    }
    co_await ticket->waker->wait(std::nullopt);
  }
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard lock(m_);
  // Fails while anyone is queued, keeping the arrival order that unlock keeps.
  if (locked_ || !queue_.empty()) return std::nullopt;
  locked_ = true;
  return Guard(this);
}

void AsyncMutex::unlock() {
  std::lock_guard lock(m_);
  // locked_ stays true when handing over, so the mutex never looks free between owners.
  if (queue_.empty()) {
    locked_ = false;
    return;
  }
  // Ownership passes straight to the oldest waiter, so nobody can overtake it.
  auto next = queue_.front();
  queue_.pop_front();
  next->granted = true;
  next->waker->wake();
}

}  // namespace runtime
