// Diagnostic lines when whatever reads standard error has stopped reading.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <future>
#include <sstream>
#include <string>

#include "util/log.hpp"

namespace {

using namespace std::chrono_literals;

// Standard error goes into a one-page pipe that nobody reads until drain() is called.
class StalledStderr {
 public:
  StalledStderr() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read_ = fds[0];
    write_ = fds[1];
    ::fcntl(write_, F_SETPIPE_SZ, 4096);
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(write_, STDERR_FILENO);
  }
  ~StalledStderr() {
    ::dup2(saved_, STDERR_FILENO);
    for (int fd : {read_, write_, saved_}) ::close(fd);
  }
  // Reads until the writer has nothing left and the pipe is empty (at most 30 s).
  std::string drain() {
    std::string out;
    char buffer[65536];
    const auto limit = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < limit) {
      pollfd p{read_, POLLIN, 0};
      if (::poll(&p, 1, 100) > 0) {
        const ssize_t n = ::read(read_, buffer, sizeof buffer);
        if (n <= 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
      } else if (util::flush_log(0ms)) {
        break;
      }
    }
    return out;
  }

 private:
  int read_ = -1, write_ = -1, saved_ = -1;
};

TEST(LogLine, AStalledStreamHoldsUpNoCallerAndEveryLineIsWrittenWholeOrCounted) {
  ASSERT_TRUE(util::flush_log(10s));
  constexpr int kLines = 5000;
  const std::string padding(100, '.');
  const auto dropped_before = util::dropped_log_lines();
  StalledStderr err;

  auto logging = std::async(std::launch::async, [&] {
    for (int i = 0; i < kLines; ++i) util::log_line("line " + std::to_string(i) + " " + padding);
  });
  ASSERT_EQ(logging.wait_for(30s), std::future_status::ready) << "a caller waited for the stream";
  EXPECT_GT(util::dropped_log_lines(), dropped_before);

  // Once the stream takes data again, the queued lines come out in order, each whole, with the
  // number of lost lines where they went missing.
  const std::string out = err.drain();
  std::istringstream lines(out);
  int next = 0, written = 0, dropped = 0;
  for (std::string line; std::getline(lines, line);) {
    unsigned long count = 0;
    if (std::sscanf(line.c_str(), "diagnostics: %lu lines dropped", &count) == 1) {
      EXPECT_EQ(line, "diagnostics: " + std::to_string(count) +
                          " lines dropped while standard error was not taking them");
      dropped += static_cast<int>(count);
      next += static_cast<int>(count);
      continue;
    }
    ASSERT_EQ(line, "line " + std::to_string(next) + " " + padding);
    ++next;
    ++written;
  }
  EXPECT_GT(dropped, 0);
  EXPECT_EQ(written + dropped, kLines);
  EXPECT_EQ(static_cast<std::uint64_t>(dropped), util::dropped_log_lines() - dropped_before);
  EXPECT_TRUE(util::flush_log(10s));
}

}  // namespace
