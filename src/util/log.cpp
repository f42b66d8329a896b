#include "util/log.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace util {

namespace {

// Enough for bursts of ordinary diagnostics; a stream that takes nothing for longer than that
// loses lines instead of memory.
constexpr std::size_t kMaxQueuedBytes = 256 * 1024;
constexpr std::size_t kMaxBatchBytes = 64 * 1024;

// Blocks only the writer thread. A descriptor that someone else made non-blocking is waited
// for instead of spun on; one that is gone or broken takes the text without writing it.
void write_stderr(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n > 0) {
      text.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && errno == EAGAIN) {
      pollfd p{STDERR_FILENO, POLLOUT, 0};
      (void)::poll(&p, 1, -1);
    } else {
      return;
    }
  }
}

class Writer {
 public:
  Writer() : thread_([this] { run(); }) { thread_.detach(); }

  void push(std::string_view text) {
    std::lock_guard lock(m_);
    const std::size_t size = text.size() + 1;
    if (!queue_.empty() && queued_bytes_ + size > kMaxQueuedBytes) {
      // Counted where the lines went missing, so the count comes out in their place.
      ++dropped_;
      if (queue_.back().dropped == 0) queue_.push_back(Entry{});
      ++queue_.back().dropped;
      return;
    }
    Entry entry{std::string(text), 0};
    entry.text += '\n';
    queued_bytes_ += size;
    queue_.push_back(std::move(entry));
    wake_.notify_one();
  }

  bool flush(std::chrono::milliseconds limit) {
    std::unique_lock lock(m_);
    return idle_.wait_for(lock, limit, [this] { return queue_.empty() && !writing_; });
  }

  std::uint64_t dropped() {
    std::lock_guard lock(m_);
    return dropped_;
  }

 private:
  // A line, or in its place the number of lines dropped there.
  struct Entry {
    std::string text;
    std::uint64_t dropped = 0;
  };

  void run() {
    std::unique_lock lock(m_);
    for (;;) {
      wake_.wait(lock, [this] { return !queue_.empty(); });
      std::string batch;
      while (!queue_.empty() && batch.size() < kMaxBatchBytes) {
        Entry& entry = queue_.front();
        if (entry.dropped > 0) {
          batch += "diagnostics: " + std::to_string(entry.dropped) +
                   " lines dropped while standard error was not taking them\n";
        } else {
          queued_bytes_ -= entry.text.size();
          batch += entry.text;
        }
        queue_.pop_front();
      }
      writing_ = true;
      lock.unlock();
      write_stderr(batch);
      lock.lock();
      writing_ = false;
      if (queue_.empty()) idle_.notify_all();
    }
  }

  std::mutex m_;
  std::condition_variable wake_, idle_;
  std::deque<Entry> queue_;
  std::size_t queued_bytes_ = 0;
  std::uint64_t dropped_ = 0;
  bool writing_ = false;
  std::thread thread_;
};

Writer& writer() {
  // Never destroyed: lines may still be logged while static destructors run.
  static Writer* w = new Writer();
  return *w;
}

}  // namespace

void log_line(std::string_view text) { writer().push(text); }

bool flush_log(std::chrono::milliseconds limit) { return writer().flush(limit); }

std::uint64_t dropped_log_lines() { return writer().dropped(); }

}  // namespace util
