/*
 * Stands in for a defaults store with one process-wide list of key/boolean pairs. Every accessor
 * locks the same mutex, so reads and writes from different threads are serialised. Lookups are
 * linear, which keeps the list in first-write order.
 */
#include "macos_text/macos_text.hpp"

#include <algorithm>
#include <mutex>

namespace macos_text {
namespace {

struct Store {
  std::mutex m;
  // A vector, not a map, so the first-write order survives.
  std::vector<std::pair<std::string, bool>> values;
};

Store& store() {
  static Store s;
  return s;
}

}  // namespace

void set_user_default(std::string_view key, bool value) {
  auto& s = store();
  std::lock_guard lock(s.m);
  auto it = std::ranges::find(s.values, key, &std::pair<std::string, bool>::first);
  // Overwriting keeps the key at its original position.
  if (it != s.values.end())
    it->second = value;
  else
    s.values.emplace_back(std::string(key), value);
}

std::optional<bool> user_default(std::string_view key) {
  auto& s = store();
  std::lock_guard lock(s.m);
  auto it = std::ranges::find(s.values, key, &std::pair<std::string, bool>::first);
  if (it == s.values.end()) return std::nullopt;
  return it->second;
}

std::vector<std::pair<std::string, bool>> user_defaults() {
  auto& s = store();
  std::lock_guard lock(s.m);
  // Returns a copy taken under the lock.
  return s.values;
}

void disable_typing_substitutions() {
  // Each key is written in array order, each under its own lock.
  for (auto key : kTypingSubstitutionKeys) set_user_default(key, false);
}

}  // namespace macos_text
