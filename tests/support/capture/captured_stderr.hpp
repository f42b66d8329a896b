#pragma once
// Standard error captured by GoogleTest, read once the shell's diagnostics writer has written
// every line queued so far (it writes on a thread of its own).
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "util/log.hpp"

namespace capture {

inline std::string captured_stderr() {
  (void)util::flush_log(std::chrono::seconds(10));
  return testing::internal::GetCapturedStderr();
}

}  // namespace capture
