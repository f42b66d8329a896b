#pragma once
// Internals of the page bridge shared by bridge.cpp and the command areas (areas_*.cpp).
#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "window_shell/bridge.hpp"

namespace window_shell::bridge::detail {

// Answers one call at most once; a call whose last copy is dropped unanswered is answered with
// an error, so the page never waits forever.
class Answer {
 public:
  explicit Answer(Reply reply);
  void operator()(Result<Json> outcome) const;

 private:
  struct State {
    Reply reply;
    std::atomic<bool> done{false};
    ~State();
  };
  std::shared_ptr<State> state_;
};

// Reads arguments with the command surface's texts:
// "invalid args `key` for command `cmd`: <cause>".
class Args {
 public:
  Args(const Json& object, std::string_view command) : object_(object), command_(command) {}

  Result<std::string> text(std::string_view key) const;
  Result<std::optional<std::string>> optional_text(std::string_view key) const;
  Result<bool> boolean(std::string_view key) const;
  Result<std::optional<bool>> optional_boolean(std::string_view key) const;
  Result<double> number(std::string_view key) const;
  Result<std::uint64_t> id(std::string_view key) const;  // a non-negative integer
  Result<std::vector<std::string>> texts(std::string_view key) const;
  // Nothing when absent or null.
  const Json* value(std::string_view key) const;
  std::string error(std::string_view key, std::string_view cause) const;

 private:
  Result<const Json*> required(std::string_view key) const;
  const Json& object_;
  std::string command_;
};

#define BRIDGE_TRY(var, expr) \
  auto var = (expr);          \
  if (!var) return std::unexpected(std::move(var).error())

struct AreaCall {
  Bridge& bridge;
  App& app;
  WindowPtr window;
  std::string webview_label;
  std::uint64_t generation = 0;
  std::string document;  // the relay's secret of the calling document
  std::string command;   // without "plugin:<area>|"
  Args args;
  Answer answer;
};

// Nothing: the handler answers later through call.answer.
using Outcome = std::optional<Result<Json>>;
using Handler = Outcome (*)(AreaCall&);
using Area = std::map<std::string, Handler, std::less<>>;

const Area& event_area();
const Area& window_area();
const Area& webview_area();
const Area& app_area();
const Area& path_area();
const Area& dialog_area();
const Area& notification_area();
const Area& opener_area();

Json position_json(PhysicalPosition p);
Json size_json(PhysicalSize s);
std::string lower_ascii(std::string_view s);

// A glob over the whole text: "*" matches any run of characters, every other character itself.
bool glob_match(std::string_view pattern, std::string_view text);

// POSIX path operations with the semantics pages know from JavaScript runtimes.
std::string normalize_path(std::string_view p);
std::string join_paths(const std::vector<std::string>& paths);
std::string resolve_paths(const std::vector<std::string>& paths, std::string_view cwd);
std::string dirname_of(std::string_view p);
std::string basename_of(std::string_view p, std::string_view ext);
std::string extname_of(std::string_view p);

}  // namespace window_shell::bridge::detail
