#pragma once
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace util {

// The variable's value; unset or not valid UTF-8 counts as unset.
std::optional<std::string> env_var(std::string_view name);

// True when the value, trimmed and ASCII-lower-cased, is "1", "true", "yes" or "on".
// Read afresh at every call.
bool env_flag(std::string_view name);

// The user's home folder: $HOME when absolute, else the user database. Error: a short text.
std::expected<std::string, std::string> home_dir();

}  // namespace util
