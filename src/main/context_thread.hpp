#pragma once
// The application context of start-up, built on a thread of its own with a generous stack: the
// generated tables are deep. The main thread waits for it.
#include <expected>
#include <string>

#include "manifest/app_context.hpp"

namespace shell {

using ContextBuilder = std::expected<manifest::AppContext, std::string> (*)();

// Runs `build` on the context thread and answers its context. A thread that cannot be made ends
// the process with code 101 and its line on standard error; a build that fails, with a line
// naming the build's error and then a fixed line.
manifest::AppContext build_context_on_big_stack(ContextBuilder build);

// Writes `line` to standard error and ends the process with code 101.
[[noreturn]] void fatal_start_up(const std::string& line);

}  // namespace shell
