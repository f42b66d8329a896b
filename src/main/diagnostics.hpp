#pragma once
// Lines on standard error for problems that must not stop the shell.
#include <string>
#include <string_view>
#include <system_error>

#include "util/log.hpp"

namespace shell {

// Queued for the one writer of standard error: never holds up the caller.
inline void log_line(std::string_view text) { util::log_line(text); }

inline std::string describe(const std::string& error) { return error; }
inline std::string describe(const std::error_code& error) { return error.message(); }

}  // namespace shell
