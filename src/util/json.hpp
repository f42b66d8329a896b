#pragma once
// JSON: nlohmann's ordered_json (key order is part of several formats) plus a strict reader.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace util {

using Json = nlohmann::ordered_json;

// Parses one JSON value. Refuses a repeated key in any object and any text other than
// white space after the value. Never throws; the error is one line of text.
std::expected<Json, std::string> parse_json_strict(std::string_view text);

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
