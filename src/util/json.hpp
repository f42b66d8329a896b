#pragma once
// JSON: nlohmann's ordered_json (key order is part of several formats) plus a strict reader.
#include <cstddef>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace util {

using Json = nlohmann::ordered_json;

// Which repeated object keys a reader refuses. The shell's own files refuse them everywhere.
// JSON that a peer writes is held to that only among the outermost object's members, where the
// shell reads: what a peer nests inside members the shell ignores is the peer's business.
class RepeatedKeys {
 public:
  // In any object.
  static const RepeatedKeys Refused;
  // Any member of the outermost object: a record in which a member given twice is invalid.
  static const RepeatedKeys RefusedAtTopLevel;
  // Only these members of the outermost object: the keys a reader takes, where two values
  // would leave the answer ambiguous. A key the reader ignores may repeat.
  static RepeatedKeys RefusedAmong(std::initializer_list<std::string_view> keys);

  // Whether keys are tracked in an object `depth` levels down (0: the outermost value).
  bool checks(std::size_t depth) const { return everywhere_ || depth == 0; }
  // Whether a second `key` in an object that checks() is refused.
  bool refuses(std::string_view key) const;

 private:
  constexpr RepeatedKeys(bool everywhere, std::vector<std::string> only)
      : everywhere_(everywhere), only_(std::move(only)) {}

  bool everywhere_;
  std::vector<std::string> only_;  // empty: every key
};

inline constinit const RepeatedKeys RepeatedKeys::Refused{true, {}};
inline constinit const RepeatedKeys RepeatedKeys::RefusedAtTopLevel{false, {}};

// Parses one JSON value with only JSON white space around it: a leading byte-order mark is
// text, not white space, and is refused like any other. Never throws; the error is one line.
std::expected<Json, std::string> parse_json(std::string_view text, const RepeatedKeys& repeated);

// parse_json(text, RepeatedKeys::Refused): the reader of the shell's own JSON.
std::expected<Json, std::string> parse_json_strict(std::string_view text);

// Whether `text` is one JSON value of any depth, repeated keys allowed, with only white space
// around it.
bool is_json_value(std::string_view text);

// The one-line description of a value of the wrong type, as a typed deserialiser words it:
//   invalid type: string "x", expected a boolean
//   invalid type: null, expected a string
//   invalid type: boolean `true`, expected a string
//   invalid type: integer `5`, expected a string      (floating point `1.5` for doubles)
//   invalid type: map, expected a string              (sequence for arrays)
// `expected` is the text after "expected " ("a string", "a boolean").
std::string describe_type_mismatch(const Json& value, std::string_view expected);

// Field readers for JSON objects. Null counts as absent for optional fields.
// Errors: "missing field `key`" for a required key, or describe_type_mismatch().
std::expected<std::string, std::string> json_required_string(const Json& object,
                                                             std::string_view key);
std::expected<std::optional<std::string>, std::string> json_optional_string(const Json& object,
                                                                            std::string_view key);
std::expected<bool, std::string> json_required_bool(const Json& object, std::string_view key);

// Compact output, and two-space pretty output without a trailing newline.
// Invalid UTF-8 inside strings is replaced, never thrown on.
std::string json_compact(const Json& value);
std::string json_pretty(const Json& value);

}  // namespace util
