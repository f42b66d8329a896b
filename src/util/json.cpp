/*
 * Parses JSON into nlohmann's ordered DOM through a SAX builder that refuses repeated keys
 * according to a RepeatedKeys policy and refuses nesting deeper than 256 levels, and words type
 * errors for the field readers. parse_json refuses a leading byte-order mark, then drives
 * StrictBuilder with sax_parse. A builder callback that returns false stops the parse, and the
 * fault it recorded becomes the error. Exceptions from the parser lose their bracketed tag. The
 * field readers share member lookup and describe_type_mismatch's wording.
 */
#include "util/json.hpp"

#include <algorithm>
#include <vector>

namespace util {

namespace {

// Serialising is recursive; a bound on nesting keeps a hostile document from exhausting the
// stack of whichever thread later writes or walks it.
constexpr std::size_t kMaxNesting = 256;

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
  // An indent of -1 gives one quoted, escaped line. Invalid UTF-8 is replaced rather than thrown
  // on, so an error that quotes a peer's key cannot throw while it is being built.
  return Json(s).dump(-1, ' ', false, Json::error_handler_t::replace);
}

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
// nlohmann skips a leading byte-order mark by itself, so it is refused before parsing.
const char* const kByteOrderMarkFault =
    "parse error at line 1, column 1: a byte-order mark is not allowed before the value";

}  // namespace

// The result never checks nested objects. An empty list would refuse every top-level key, just as
// RefusedAtTopLevel does.
RepeatedKeys RepeatedKeys::RefusedAmong(std::initializer_list<std::string_view> keys) {
  return RepeatedKeys(false, std::vector<std::string>(keys.begin(), keys.end()));
}

bool RepeatedKeys::refuses(std::string_view key) const {
  // Example: RefusedAmong({"id"}) refuses a second "id" in the outermost object but lets "note"
  // repeat.
  return only_.empty() || std::find(only_.begin(), only_.end(), key) != only_.end();
}

namespace {

// Builds the value as nlohmann's own DOM parser does, refusing repeated keys and deep nesting on
// the way: the key check looks in the object being built, so it needs no set of its own, and no
// callback runs for every token.
class StrictBuilder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  // The policy is held by reference, so it must outlive the builder. parse_json keeps both within
  // one call.
  explicit StrictBuilder(const RepeatedKeys& repeated) : repeated_(repeated) {}

  // Each scalar callback stores its value and returns true so that parsing goes on. The float's
  // source text is dropped.
  bool null() { return place(nullptr); }
  bool boolean(bool value) { return place(value); }
  bool number_integer(number_integer_t value) { return place(value); }
  bool number_unsigned(number_unsigned_t value) { return place(value); }
  bool number_float(number_float_t value, const string_t&) { return place(value); }
  bool string(string_t& value) { return place(std::move(value)); }
  bool binary(binary_t& value) { return place(Json::binary(std::move(value))); }
  // A container is placed as an empty value first and then pushed on open_, so that later values
  // land inside it.
  bool start_object(std::size_t) { return open(Json::object()); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  // The parser reports keys only inside objects, so open_.back() is an object here. Its depth is
  // open_.size() - 1, and 0 is the outermost object.
  bool key(string_t& key) {
    Json& object = *open_.back();
    // Only objects whose keys are checked search: a peer's nested objects can be large.
    if (repeated_.checks(open_.size() - 1) && repeated_.refuses(key) && object.contains(key))
      return fail("duplicate key " + json_string_literal(key));
    // operator[] makes a null slot that member_ points at until the value arrives. A repeated key
    // that is not checked keeps its first position and takes the last value.
    member_ = &object[std::move(key)];
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    return fail(parse_error_text(e));
  }

  Json& result() { return root_; }
  const std::string& fault() const { return fault_; }

 private:
  // Returns where the value now lives: the root, the new last element of an array, or the slot
  // key() prepared. These pointers stay valid because a container gets no new element while one of
  // its children is still open.
  template <class V>
  Json* placed(V&& value) {
    if (open_.empty()) {
      root_ = std::forward<V>(value);
      return &root_;
    }
    Json& parent = *open_.back();
    if (parent.is_array()) {
      parent.emplace_back(std::forward<V>(value));
      return &parent.back();
    }
    *member_ = std::forward<V>(value);
    return member_;
  }
  template <class V>
  bool place(V&& value) {
    placed(std::forward<V>(value));
    return true;
  }
  bool open(Json empty) {
    // Example: with 256 containers open, the 257th is refused before it is placed, so nothing is
    // added for it.
    if (open_.size() >= kMaxNesting)
      return fail("nesting deeper than " + std::to_string(kMaxNesting) + " levels");
    open_.push_back(placed(std::move(empty)));
    return true;
  }
  bool close() {
    open_.pop_back();
    return true;
  }
  // Returning false makes sax_parse stop and return false, and parse_json then reports fault_.
  bool fail(std::string text) {
    fault_ = std::move(text);
    return false;
  }

  const RepeatedKeys& repeated_;
  Json root_;
  std::vector<Json*> open_;
  Json* member_ = nullptr;
  std::string fault_;
};

}  // namespace

std::expected<Json, std::string> parse_json(std::string_view text, const RepeatedKeys& repeated) {
  if (text.starts_with(kByteOrderMark)) return std::unexpected(std::string(kByteOrderMarkFault));
  StrictBuilder builder(repeated);
  try {
    // In strict mode anything but white space after the value is an error. Comments are not
    // skipped.
    if (!Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json,
                         /*strict=*/true, /*ignore_comments=*/false))
      return std::unexpected(builder.fault());
  } catch (const std::exception& e) {
    // Any exception from the parser or the builder becomes the error text, so the function never
    // throws.
    return std::unexpected(parse_error_text(e));
  }
  return std::move(builder.result());
}

std::expected<Json, std::string> parse_json_strict(std::string_view text) {
  return parse_json(text, RepeatedKeys::Refused);
}

bool is_json_value(std::string_view text) {
  // accept builds no DOM, so repeated keys and nesting depth are not checked.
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
  // A value that is not an object gets "expected a map" rather than a missing-field error.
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
  // An explicit null counts as absent, the same as a missing key.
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
