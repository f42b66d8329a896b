// Main-thread dispatch of the GTK backend: waiting callers get the task's result, tasks keep
// their order, and once the loop has ended nobody waits forever.
#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "window_shell/gtk/internal.hpp"

namespace {

using namespace window_shell;
using gtk::main_thread;

// The dispatcher is process-wide and closing it is final: each scenario of the GTK backend runs
// in a process of its own.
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

TEST(GtkMainThread, DispatchesInOrderAndFailsOnceTheLoopHasEnded) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        dispatch_scenario();
        std::exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
