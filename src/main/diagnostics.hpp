#pragma once
// Lines on standard error for problems that must not stop the shell.
#include <cstdio>
#include <string>
#include <string_view>
#include <system_error>

namespace shell {

// One whole line per write, so lines from different threads do not interleave.
inline void log_line(std::string_view text) {
  std::string line(text);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

inline std::string describe(const std::string& error) { return error; }
inline std::string describe(const std::error_code& error) { return error.message(); }

}  // namespace shell
