#include "util/json.hpp"

#include <algorithm>
#include <set>
#include <vector>

namespace util {

namespace {

// Serialising is recursive; a bound on nesting keeps a hostile document from exhausting the
// stack of whichever thread later writes or walks it.
constexpr std::size_t kMaxNesting = 256;

struct StrictFault {
  std::string text;
};

// The parser's own text without its "[json.exception.parse_error.101] " tag.
std::string parse_error_text(const std::exception& e) {
  std::string_view text = e.what();
  if (text.starts_with("[json.exception.")) {
    if (auto close = text.find("] "); close != std::string_view::npos)
      text.remove_prefix(close + 2);
  }
  return std::string(text);
}

std::string json_string_literal(const std::string& s) {
  return Json(s).dump(-1, ' ', false, Json::error_handler_t::replace);
}

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
// nlohmann skips a leading byte-order mark by itself, so it is refused before parsing.
const char* const kByteOrderMarkFault =
    "parse error at line 1, column 1: a byte-order mark is not allowed before the value";

}  // namespace

RepeatedKeys RepeatedKeys::RefusedAmong(std::initializer_list<std::string_view> keys) {
  return RepeatedKeys(false, std::vector<std::string>(keys.begin(), keys.end()));
}

bool RepeatedKeys::refuses(std::string_view key) const {
  return only_.empty() || std::find(only_.begin(), only_.end(), key) != only_.end();
}

std::expected<Json, std::string> parse_json(std::string_view text, const RepeatedKeys& repeated) {
  if (text.starts_with(kByteOrderMark)) return std::unexpected(std::string(kByteOrderMarkFault));
  // One entry per open container: the keys seen so far in an object whose keys are checked,
  // nothing for an array or an unchecked object.
  std::vector<std::optional<std::set<std::string>>> open;
  auto check = [&open, &repeated](int /*depth*/, nlohmann::detail::parse_event_t event,
                                  Json& parsed) {
    using E = nlohmann::detail::parse_event_t;
    switch (event) {
      case E::object_start:
      case E::array_start: {
        if (open.size() >= kMaxNesting)
          throw StrictFault{"nesting deeper than " + std::to_string(kMaxNesting) + " levels"};
        const bool checked = event == E::object_start && repeated.checks(open.size());
        if (checked) {
          open.emplace_back(std::set<std::string>{});
        } else {
          open.emplace_back(std::nullopt);
        }
        break;
      }
      case E::object_end:
      case E::array_end:
        if (!open.empty()) open.pop_back();
        break;
      case E::key: {
        if (!open.empty() && open.back()) {
          auto key = parsed.get<std::string>();
          if (repeated.refuses(key) && !open.back()->insert(key).second)
            throw StrictFault{"duplicate key " + json_string_literal(key)};
        }
        break;
      }
      case E::value:
        break;
    }
    return true;
  };
  try {
    return Json::parse(text.begin(), text.end(), check, /*allow_exceptions=*/true,
                       /*ignore_comments=*/false);
  } catch (const StrictFault& fault) {
    return std::unexpected(fault.text);
  } catch (const std::exception& e) {
    return std::unexpected(parse_error_text(e));
  }
}

std::expected<Json, std::string> parse_json_strict(std::string_view text) {
  return parse_json(text, RepeatedKeys::Refused);
}

bool is_json_value(std::string_view text) {
  return !text.starts_with(kByteOrderMark) && Json::accept(text.begin(), text.end());
}

std::string describe_type_mismatch(const Json& value, std::string_view expected) {
  std::string what;
  switch (value.type()) {
    case Json::value_t::null:
      what = "null";
      break;
    case Json::value_t::boolean:
      what = value.get<bool>() ? "boolean `true`" : "boolean `false`";
      break;
    case Json::value_t::string:
      what = "string " + json_string_literal(value.get_ref<const std::string&>());
      break;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      what = "integer `" + value.dump() + "`";
      break;
    case Json::value_t::number_float:
      what = "floating point `" + value.dump() + "`";
      break;
    case Json::value_t::object:
      what = "map";
      break;
    case Json::value_t::array:
      what = "sequence";
      break;
    case Json::value_t::binary:
      what = "byte array";
      break;
    case Json::value_t::discarded:
      what = "discarded value";
      break;
  }
  return "invalid type: " + what + ", expected " + std::string(expected);
}

namespace {

// The member, or null when it is absent or `object` is no object.
const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::string missing_field(std::string_view key) {
  return "missing field `" + std::string(key) + "`";
}

}  // namespace

std::expected<std::string, std::string> json_required_string(const Json& object,
                                                             std::string_view key) {
  if (!object.is_object()) return std::unexpected(describe_type_mismatch(object, "a map"));
  const Json* v = member(object, key);
  if (!v) return std::unexpected(missing_field(key));
  if (!v->is_string()) return std::unexpected(describe_type_mismatch(*v, "a string"));
  return v->get<std::string>();
}

std::expected<std::optional<std::string>, std::string> json_optional_string(const Json& object,
                                                                            std::string_view key) {
  if (!object.is_object()) return std::unexpected(describe_type_mismatch(object, "a map"));
  const Json* v = member(object, key);
  if (!v || v->is_null()) return std::optional<std::string>{};
  if (!v->is_string()) return std::unexpected(describe_type_mismatch(*v, "a string"));
  return std::optional<std::string>{v->get<std::string>()};
}

std::expected<bool, std::string> json_required_bool(const Json& object, std::string_view key) {
  if (!object.is_object()) return std::unexpected(describe_type_mismatch(object, "a map"));
  const Json* v = member(object, key);
  if (!v) return std::unexpected(missing_field(key));
  if (!v->is_boolean()) return std::unexpected(describe_type_mismatch(*v, "a boolean"));
  return v->get<bool>();
}

std::string json_compact(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string json_pretty(const Json& value) {
  return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

}  // namespace util
