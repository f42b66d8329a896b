// Main-thread dispatch of the GTK backend: waiting callers get the task's result as soon as it
// is there, tasks keep their order, a nested loop holds up nothing queued behind it, and once the
// loop has ended nobody waits forever.
#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>

#include "window_shell/gtk/internal.hpp"

namespace {

using namespace window_shell;
using gtk::main_thread;

void dispatch_scenario() {
  main_thread().bind();
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  std::vector<int> order;
  std::thread worker([&] {
    Result<int> r = gtk::on_main([&]() -> Result<int> {
      order.push_back(1);
      return main_thread().is_main() ? 42 : -1;
    });
    EXPECT_EQ(r, Result<int>(42));
    for (int i = 2; i <= 4; ++i)
      ASSERT_TRUE(main_thread().post([&order, i] { order.push_back(i); }));
    ASSERT_TRUE(main_thread().post([loop] { g_main_loop_quit(loop); }));
  });
  g_main_loop_run(loop);
  worker.join();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));

  // On the main thread the task runs inline; posting from there never does.
  EXPECT_EQ(gtk::on_main([]() -> Result<int> { return 7; }), Result<int>(7));
  bool ran = false;
  ASSERT_TRUE(main_thread().post([&ran] { ran = true; }));
  EXPECT_FALSE(ran);
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  EXPECT_TRUE(ran);

  // A caller waiting when the loop ends is released with an error; its task never runs.
  bool late_ran = false;
  Status late;
  std::thread waiter([&] {
    late = gtk::on_main([&]() -> Status {
      late_ran = true;
      return {};
    });
  });
  for (int i = 0; i < 1000 && !g_main_context_pending(nullptr); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  main_thread().close();
  waiter.join();
  EXPECT_FALSE(late_ran);
  EXPECT_EQ(late, Status(std::unexpect, gtk::kLoopGone));
  EXPECT_EQ(main_thread().post([] {}), Status(std::unexpect, gtk::kLoopGone));
  g_main_loop_unref(loop);
}

// A fault in the scenarios below shows as a wait that runs out, never as a hang.
constexpr auto kLimit = std::chrono::seconds(5);

// Turns the default context until `done` holds; false when `kLimit` has passed.
bool iterate_until(const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + kLimit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Until a worker's main-thread task is queued (its idle source is then ready).
void until_queued() {
  for (int i = 0; i < 5000 && !g_main_context_pending(nullptr); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Tasks queued together before the loop turns: a waiter is woken as soon as its own task has
// run, while a later task still blocks; a task that turns a nested main loop (as a modal dialog
// does) holds up neither the tasks queued behind it nor their waiters.
void prompt_wake_scenario() {
  main_thread().bind();
  std::mutex m;
  std::condition_variable cv;

  bool first_woken = false;
  std::thread first([&] {
    EXPECT_EQ(gtk::on_main([]() -> Result<int> { return 1; }), Result<int>(1));
    std::lock_guard lock(m);
    first_woken = true;
    cv.notify_all();
  });
  until_queued();
  bool woken_while_blocked = false;
  ASSERT_TRUE(main_thread().post([&] {
    std::unique_lock lock(m);
    woken_while_blocked = cv.wait_for(lock, kLimit, [&] { return first_woken; });
  }));
  EXPECT_TRUE(iterate_until([&] {
    std::lock_guard lock(m);
    return first_woken;
  }));
  first.join();
  EXPECT_TRUE(woken_while_blocked) << "the waiter was woken only after the task behind it";

  // The nested loop ends once the tasks behind it have been seen from inside it, or at the limit.
  std::atomic<bool> nested_running = false, plain_ran_inside = false, waiter_woken_inside = false;
  ASSERT_TRUE(main_thread().post([&] {
    GMainLoop* nested = g_main_loop_new(nullptr, FALSE);
    nested_running = true;
    const auto end = std::chrono::steady_clock::now() + kLimit;
    struct Watch {
      GMainLoop* loop;
      std::function<bool()> over;
    } watch{nested, [&] {
              return (plain_ran_inside && waiter_woken_inside) ||
                     std::chrono::steady_clock::now() >= end;
            }};
    g_timeout_add(
        10,
        +[](gpointer data) -> gboolean {
          auto* w = static_cast<Watch*>(data);
          if (!w->over()) return G_SOURCE_CONTINUE;
          g_main_loop_quit(w->loop);
          return G_SOURCE_REMOVE;
        },
        &watch);
    g_main_loop_run(nested);  // the watch removes itself as it ends the loop
    nested_running = false;
    g_main_loop_unref(nested);
  }));
  std::thread waiter([&] {
    EXPECT_TRUE(gtk::on_main([]() -> Status { return {}; }));
    waiter_woken_inside = nested_running.load();
  });
  // Give the worker time to queue its task behind the modal one; the plain task shows the fault
  // either way.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(main_thread().post([&] { plain_ran_inside = nested_running.load(); }));
  EXPECT_TRUE(iterate_until([&] { return !nested_running && plain_ran_inside; }));
  waiter.join();
  EXPECT_TRUE(plain_ran_inside) << "a task behind a nested loop waited for it to end";
  EXPECT_TRUE(waiter_woken_inside) << "a waiter behind a nested loop waited for it to end";
}

// The dispatcher is process-wide and closing it is final: each scenario runs in a process of its
// own.
void in_own_process(void (*scenario)()) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        scenario();
        std::exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(GtkMainThread, DispatchesInOrderAndFailsOnceTheLoopHasEnded) {
  in_own_process(dispatch_scenario);
}

TEST(GtkMainThread, WakesEachWaiterAsSoonAsItsTaskHasRun) { in_own_process(prompt_wake_scenario); }

}  // namespace
