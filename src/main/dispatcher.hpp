#pragma once
// The command dispatcher: the shell's own commands offered to the page.
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/json.hpp"
#include "window_shell/window_shell.hpp"

namespace shell {

// Handles a page call of one of the shell's commands: synchronous ones are answered before
// it returns, asynchronous ones by a runtime task when they end. False for any other name.
bool invoke_handler(window_shell::App& app, window_shell::Invoke invoke);

// How one argument is taken from the page's JSON object.
enum class ArgKind { Text, Boolean, OptionalText };
struct ArgSpec {
  std::string_view key;
  ArgKind kind;
};
using ArgValue = std::variant<std::string, bool, std::optional<std::string>>;

// Takes the arguments in order; the first failure is the page bridge's "invalid args" text.
std::expected<std::vector<ArgValue>, std::string> take_args(std::string_view command,
                                                            const util::Json& args,
                                                            std::span<const ArgSpec> specs);

// The names of the command table, in table order.
std::vector<std::string_view> command_names();

}  // namespace shell
