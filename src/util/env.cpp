/*
 * Reads settings from the process environment and the user database. env_flag builds on env_var,
 * which treats values that are not valid UTF-8 as unset, and home_dir prefers an absolute $HOME
 * before asking getpwuid_r for the effective user's entry.
 */
#include "util/env.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "util/text.hpp"

namespace util {

std::optional<std::string> env_var(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (!value || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

bool env_flag(std::string_view name) {
  auto value = env_var(name);
  if (!value) return false;
  const std::string v = ascii_lower(trim(*value));
  return v == "1" || v == "true" || v == "yes" || v == "on";
}

std::expected<std::string, std::string> home_dir() {
  if (auto home = env_var("HOME"); home && home->starts_with('/')) return *home;
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  // A sysconf result of -1, meaning no size is known, falls back to 4096 bytes.
  std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 4096);
  passwd entry{};
  passwd* found = nullptr;
  int err = 0;
  // ERANGE means the entry did not fit: the buffer doubles while it is under 1 MiB, and after that
  // the last error stands.
  while ((err = getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
         buffer.size() < (1u << 20)) {
    buffer.resize(buffer.size() * 2);
  }
  if (err == 0 && found && found->pw_dir && found->pw_dir[0] == '/') {
    return std::string(found->pw_dir);
  }
  return std::unexpected(std::string("home directory not found"));
}

}  // namespace util
