// Start-up's context thread: the context is built on a thread of its own with the stack the
// deep generated tables need, and a failed build ends start-up with its error and a fixed line.
#include "main/context_thread.hpp"

#include <pthread.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <string>

namespace {

std::size_t g_stack_bytes = 0;
std::string g_thread_name;

std::expected<manifest::AppContext, std::string> built_and_seen() {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    (void)pthread_attr_getstacksize(&attr, &g_stack_bytes);
    pthread_attr_destroy(&attr);
  }
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  g_thread_name = name;
  return manifest::build_context();
}

TEST(ContextThread, BuildsTheContextOnANamedThreadWithAnEightMebibyteStack) {
  manifest::AppContext context = shell::build_context_on_big_stack(built_and_seen);
  EXPECT_EQ(context.config.platform_url, VELMORA_PLATFORM_URL);
  EXPECT_GE(g_stack_bytes, std::size_t{8} * 1024 * 1024);
  EXPECT_EQ(g_thread_name, "app-context");
}

TEST(ContextThread, AFailedBuildNamesItsErrorThenWritesTheFixedLineAndEndsWithCode101) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The whole of standard error: the building thread's diagnostic, then the fixed line.
  EXPECT_EXIT(
      shell::build_context_on_big_stack([]() -> std::expected<manifest::AppContext, std::string> {
        return std::unexpected("front-end address \"https:///\": empty host");
      }),
      ::testing::ExitedWithCode(101),
      "^application context: front-end address \"https:///\": empty host\n"
      "the generated application context failed during its creation\n$");
}

}  // namespace
