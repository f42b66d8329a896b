// Feeds the same bytes to the strict JSON reader and to the URL parser. Beyond "no crash, no
// exception, no sanitizer report", each checks that what it accepts survives its own output.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "util/json.hpp"
#include "util/url.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void fuzz_json(std::string_view text) {
  auto value = util::parse_json_strict(text);
  if (!value) return;
  const std::string compact = util::json_compact(*value);
  auto again = util::parse_json_strict(compact);
  check(again && *again == *value && util::json_compact(*again) == compact);
  auto pretty = util::parse_json_strict(util::json_pretty(*value));
  check(pretty && *pretty == *value);
  if (value->is_object() && !value->empty()) {
    const std::string& key = value->begin().key();
    (void)util::json_required_string(*value, key);
    (void)util::json_optional_string(*value, key);
    (void)util::json_required_bool(*value, key);
    (void)util::describe_type_mismatch(value->begin().value(), "a string");
  }
}

// Serialising is a fixed point of parsing.
void check_fixed_point(const util::Url& url) {
  const std::string href = url.serialize();
  auto again = util::Url::parse(href);
  check(again.has_value() && again->serialize() == href);
  check(again->origin().ascii_serialization() == url.origin().ascii_serialization());
}

void fuzz_url(std::string_view text) {
  auto url = util::Url::parse(text);
  if (!url) return;
  check_fixed_point(*url);
  (void)url->query_pairs();
  (void)url->port_or_known_default();
  // The input once more, this time through every setter.
  const std::size_t cut = text.size() / 2;
  util::Url edited = *url;
  edited.set_path(text.substr(0, cut));
  edited.set_query(text.substr(cut));
  edited.append_query_pair(text.substr(cut), text.substr(0, cut));
  edited.set_fragment(text);
  (void)edited.set_scheme(text.substr(0, cut));
  check_fixed_point(edited);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  fuzz_json(text);
  fuzz_url(text);
  return 0;
}
