/*
 * Tests the coroutine runtime: oneshot channels with separate sender and receiver halves, first_of
 * over several receivers, the AsyncMutex queue, ManualClock and spawn_blocking. Coroutines are
 * driven in three ways: synchronously with block_on, in the background with spawn, or on a private
 * io_context that the test polls itself. Where a coroutine finishes on another thread, the test
 * waits on an atomic flag with short real sleeps bounded by an iteration count, so a lost wakeup
 * fails the test instead of hanging it.
 */
#include "runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace runtime;
using namespace std::chrono_literals;

// A send into a live receiver succeeds. Dropping the sender with reset() before any send makes
// recv end with RecvError::Closed instead of waiting forever.
TEST(Oneshot, DeliversValueOrClosed) {
  auto [tx, rx] = oneshot<int>();
  EXPECT_TRUE(tx.send(7).has_value());
  auto v = block_on(rx.recv());
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, 7);

  auto [tx2, rx2] = oneshot<int>();
  tx2.reset();
  auto closed = block_on(rx2.recv());
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error(), RecvError::Closed);
}

// When the receiver is gone, send returns the value inside its error, so the caller keeps
// ownership; the check shows the string comes back intact.
TEST(Oneshot, SendToDroppedReceiverGivesValueBack) {
  auto [tx, rx] = oneshot<std::string>();
  rx.reset();
  auto r = tx.send("back");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "back");
}

// closed() resolves only once the receiver is dropped. The 20 ms sleep first shows it does not
// resolve early; the loop then allows up to about one second for the flag.
TEST(Oneshot, SenderAwaitsReceiverDrop) {
  auto [tx, rx] = oneshot<int>();
  std::atomic<bool> done{false};
  // Coroutine lambdas take what they keep as parameters: captures die with the lambda.
  spawn([](Sender<int> s, std::atomic<bool>& flag) -> Task<void> {
    co_await s.closed();
    flag = true;
  }(std::move(tx), done));
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(done);
  rx.reset();
  for (int i = 0; i < 200 && !done; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(done);
}

// With nothing sent and a deadline 20 ms ahead, recv gives Timeout. A timed-out recv leaves the
// receiver usable, so the later send still reaches the same rx.
TEST(Oneshot, RecvTimesOutOnlyWhilePending) {
  auto [tx, rx] = oneshot<int>();
  auto r = block_on(rx.recv(SteadyClock::now() + 20ms));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), RecvError::Timeout);
  (void)tx.send(1);
  auto late = block_on(rx.recv(SteadyClock::now() - 1s));  // ready beats a past deadline
  ASSERT_TRUE(late);
  EXPECT_EQ(*late, 1);
}

// blocking_recv parks the calling thread instead of needing a coroutine, so plain test code can
// wait while a std::thread sends 10 ms later.
TEST(Oneshot, BlockingReceiveFromAnotherThread) {
  auto [tx, rx] = oneshot<int>();
  std::thread t([s = std::move(tx)]() mutable {
    std::this_thread::sleep_for(10ms);
    (void)s.send(3);
  });
  EXPECT_EQ(rx.blocking_recv().value(), 3);
  t.join();
}

// Both receivers are already ready, so first_of may return either index. Over 200 rounds each side
// must win more than 40 times, which fails if the choice always favours the first argument. A
// nullopt deadline waits without limit; with a 20 ms deadline and nothing sent, the result is
// empty.
TEST(FirstOf, PicksBothReadyInRandomOrderAndTimesOut) {
  int first = 0, second = 0;
  for (int i = 0; i < 200; ++i) {
    auto [ta, ra] = oneshot<int>();
    auto [tb, rb] = oneshot<Unit>();
    (void)ta.send(1);
    (void)tb.send(Unit{});
    auto idx = block_on(first_of(std::nullopt, ra, rb));
    ASSERT_TRUE(idx);
    (*idx == 0 ? first : second)++;
  }
  EXPECT_GT(first, 40);
  EXPECT_GT(second, 40);

  auto [ta, ra] = oneshot<int>();
  auto [tb, rb] = oneshot<Unit>();
  auto none = block_on(first_of(SteadyClock::now() + 20ms, ra, rb));
  EXPECT_FALSE(none);
}

// Dropping the second sender counts as that receiver becoming ready, so first_of returns index 1
// although the first receiver never gets a value. try_recv afterwards still reports Closed.
TEST(FirstOf, WakesOnLaterSendAndOnSenderDrop) {
  auto [ta, ra] = oneshot<int>();
  auto [tb, rb] = oneshot<Unit>();
  std::thread t([s = std::move(tb)]() mutable {
    std::this_thread::sleep_for(20ms);
    s.reset();
  });
  auto idx = block_on(first_of(SteadyClock::now() + 5s, ra, rb));
  t.join();
  ASSERT_TRUE(idx);
  EXPECT_EQ(*idx, 1u);
  EXPECT_EQ(rb.try_recv()->error(), RecvError::Closed);
}

// try_lock takes the lock first, so every spawned waiter has to queue. Unlocking and then running
// the context lets each coroutine take the lock, push its id and release its guard at the end,
// which hands the lock to the next waiter.
TEST(AsyncMutex, ServesWaitersInArrivalOrder) {
  AsyncMutex m;
  auto first = m.try_lock();
  ASSERT_TRUE(first);
  std::vector<int> order;
  // One thread of our own runs the waiters, each until it waits for the lock before the next
  // is started: the arrival order is fixed, whatever the machine's load.
  boost::asio::io_context io;
  for (int i = 0; i < 5; ++i) {
    spawn(io.get_executor(), [](int id, AsyncMutex& mx, std::vector<int>& out) -> Task<void> {
      auto g = co_await mx.lock();
      out.push_back(id);
    }(i, m, order));
    // poll runs only handlers that are already ready and then returns, so the new coroutine gets
    // as far as its co_await on the lock and stops there.
    io.poll();
  }
  EXPECT_TRUE(order.empty());
  first->unlock();
  io.run_for(2s);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

// with_timeout abandons the waiting coroutine after 20 ms. If its queue entry stayed behind, the
// unlock would hand the lock to a waiter that no longer exists, and try_lock would then fail.
TEST(AsyncMutex, AbandonedWaiterDoesNotWedgeTheLock) {
  AsyncMutex m;
  auto held = m.try_lock();
  auto r = block_on(with_timeout(
      [](AsyncMutex& mx) -> Task<int> {
        auto g = co_await mx.lock();
        co_return 1;
      }(m),
      20ms));
  EXPECT_FALSE(r);
  held->unlock();
  EXPECT_TRUE(m.try_lock());
}

// The first loop waits in real time until the sleep is registered, since advancing earlier would
// move time with no sleeper to wake. Advancing 249 ms leaves it 1 ms short; the extra 1 ms reaches
// exactly 250 ms and wakes it.
TEST(ManualClock, SleepersWakeOnlyWhenTimeAdvances) {
  auto clock = std::make_shared<ManualClock>();
  std::atomic<bool> woke{false};
  spawn([](std::shared_ptr<ManualClock> c, std::atomic<bool>& flag) -> Task<void> {
    co_await c->sleep(250ms);
    flag = true;
  }(clock, woke));
  for (int i = 0; i < 200 && clock->sleepers() == 0; ++i) std::this_thread::sleep_for(1ms);
  clock->advance(249ms);
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(woke);
  clock->advance(1ms);
  for (int i = 0; i < 200 && !woke; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(woke);
}

// An id different from the caller's shows the closure ran on a thread other than the test's.
TEST(SpawnBlocking, RunsOffTheRuntimeAndReturnsTheValue) {
  auto caller = std::this_thread::get_id();
  auto id = block_on([]() -> Task<std::thread::id> {
    co_return co_await spawn_blocking([] { return std::this_thread::get_id(); });
  }());
  EXPECT_NE(id, caller);
}
