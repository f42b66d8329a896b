#pragma once
// Diagnostic lines on standard error that never hold up the caller. Whatever reads the stream
// may stall (a terminal paused with Ctrl-S, a full pipe nobody drains): one writer thread does
// the writing, callers only queue, and a line that finds the queue full is dropped and counted.
#include <chrono>
#include <cstdint>
#include <string_view>

namespace util {

// Queues `text` and a line feed for standard error; returns at once.
void log_line(std::string_view text);

// Waits until every queued line has been written, at most `limit`; false when lines are still
// waiting (the exit paths, which must not hang on a stalled stream either).
bool flush_log(std::chrono::milliseconds limit);
// What the exit paths give the stream.
inline constexpr std::chrono::milliseconds kExitFlushLimit{1000};

// Lines dropped so far because the stream did not take them in time.
std::uint64_t dropped_log_lines();

}  // namespace util
