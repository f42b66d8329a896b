/*
 * Unit tests for util's JSON layer over the Json value type. It covers strict parsing that takes
 * exactly one well-formed value, parse_json with RepeatedKeys policies that decide which repeated
 * object keys are refused, typed field readers that report mismatches as error strings, and
 * compact and pretty output. Errors are compared by their text, so these tests fix the wording
 * callers see.
 */
#include <gtest/gtest.h>

#include "util/json.hpp"

namespace {

using util::Json;
using util::parse_json_strict;

TEST(ParseJsonStrict, AcceptsOneValueWithSurroundingWhiteSpace) {
  // Space, tab, CR and LF are allowed on both sides of the one value.
  auto v = parse_json_strict(" \t\r\n{\"b\":1,\"a\":[true,null,\"x\"]} \n");
  ASSERT_TRUE(v) << v.error();
  // Key order is kept as written.
  EXPECT_EQ(util::json_compact(*v), R"({"b":1,"a":[true,null,"x"]})");
  EXPECT_EQ(parse_json_strict("\"\\u00e9\"").value(), Json("\xC3\xA9"));
}

TEST(ParseJsonStrict, RefusesWhatALenientReaderWouldTake) {
  // Refused: no value at all, trailing data or a second value, trailing commas, single quotes,
  // comments, NaN, leading zeros, invalid UTF-8, and a raw newline inside a string.
  const char* cases[] = {
      "",           "   ",     "{} x",      "{}{}",   "1 2", "[1,]",
      "{\"a\":1,}", "{'a':1}", "/* c */ 1", "1 // c", "NaN", "01",
      "\"\xFF\"",  // a JSON text is UTF-8
      "\"a\nb\"",
  };
  for (const char* text : cases) {
    auto v = parse_json_strict(text);
    ASSERT_FALSE(v) << text;
    // Each error must fit on one line and must not be the library's raw exception text.
    EXPECT_EQ(v.error().find('\n'), std::string::npos) << v.error();
    EXPECT_FALSE(v.error().starts_with("[json.exception")) << v.error();
  }
}

TEST(ParseJsonStrict, RefusesRepeatedKeysAtAnyDepth) {
  // Repeats are refused at any depth, with the same value or a different one, including when the
  // two values are an object and an array.
  const char* cases[] = {
      R"({"a":1,"a":2})",
      R"({"a":1,"b":{"c":1,"c":1}})",
      R"([{"x":null,"y":0,"x":null}])",
      R"({"k":{},"k":[]})",
  };
  for (const char* text : cases) {
    auto v = parse_json_strict(text);
    ASSERT_FALSE(v) << text;
    EXPECT_NE(v.error().find("duplicate key"), std::string::npos) << v.error();
  }
  // The same key in sibling or nested objects is no repeat.
  const char* fine[] = {
      R"({"a":{"a":{"a":1}}})",
      R"([{"a":1},{"a":2}])",
      R"({"a":[{"a":1}],"b":{"a":2}})",
  };
  for (const char* text : fine) EXPECT_TRUE(parse_json_strict(text)) << text;
}

TEST(ParseJson, PeersJsonIsHeldToUniqueKeysOnlyAmongTheOutermostMembers) {
  const std::pair<const char*, bool> cases[] = {
      {R"({"a":1,"a":2})", false},
      {R"({"a":1,"x":{"c":1,"c":2}})", true},
      {R"({"x":[{"c":1,"c":{"d":0,"d":0}}]})", true},
      {R"([{"c":1,"c":2}])", true},
      {R"({"a":1} x)", false},
  };
  for (const auto& [text, accepted] : cases) {
    // Only the outermost object's keys must be unique. Repeats in nested objects, or in an object
    // inside a top-level array, pass, while trailing text is still refused.
    EXPECT_EQ(util::parse_json(text, util::RepeatedKeys::RefusedAtTopLevel).has_value(), accepted)
        << text;
    if (accepted) {
      // Each case accepted here is refused by parse_json_strict, which proves it really contains a
      // repeat.
      EXPECT_FALSE(parse_json_strict(text)) << text;
    }
  }
}

TEST(ParseJson, AReaderCanRefuseRepeatsOfOnlyTheKeysItTakes) {
  // Only repeats of the listed keys in the outermost object are refused, and names match
  // case-sensitively. The error still mentions "duplicate key".
  const auto taken = util::RepeatedKeys::RefusedAmong({"a", "b"});
  const std::pair<const char*, bool> cases[] = {
      {R"({"a":1,"a":1})", false},                           // a key taken, even the same value
      {R"({"a":1,"x":0,"b":2,"b":null})", false},            // any of them
      {R"({"a":1,"x":0,"x":{}})", true},                     // a key the reader ignores
      {R"({"a":{"a":1,"a":2},"b":[{"b":0,"b":0}]})", true},  // inside a member
      {R"({"A":1,"A":2,"a":1})", true},                      // keys match exactly
      {R"([{"a":1,"a":2}])", true},                          // no object is outermost
  };
  for (const auto& [text, accepted] : cases) {
    auto v = util::parse_json(text, taken);
    EXPECT_EQ(v.has_value(), accepted) << text;
    if (!v) {
      EXPECT_NE(v.error().find("duplicate key"), std::string::npos) << v.error();
    }
  }
}

TEST(ParseJson, AByteOrderMarkIsNotWhiteSpace) {
  // The JSON library would skip it silently; no reader of the shell takes it.
  const std::string bom = "\xEF\xBB\xBF";
  // All three policies refuse a leading byte-order mark and name it in the error.
  for (const auto& repeated : {util::RepeatedKeys::Refused, util::RepeatedKeys::RefusedAtTopLevel,
                               util::RepeatedKeys::RefusedAmong({"a"})}) {
    auto v = util::parse_json(bom + R"({"a":1})", repeated);
    ASSERT_FALSE(v);
    EXPECT_NE(v.error().find("byte-order mark"), std::string::npos) << v.error();
  }
  // is_json_value also rejects the mark, even after a space. It accepts repeated keys but not two
  // values.
  EXPECT_FALSE(util::is_json_value(bom + "{}"));
  EXPECT_FALSE(util::is_json_value(" " + bom + "{}"));
  EXPECT_TRUE(util::is_json_value(R"( {"a":1,"a":[]} )"));
  EXPECT_FALSE(util::is_json_value("{} {}"));
}

TEST(ParseJsonStrict, BoundsNestingInsteadOfOverflowingLater) {
  // 100000 levels are refused with an error mentioning nesting, while 200 are accepted, so the
  // bound lies somewhere in between.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  auto v = parse_json_strict(deep);
  ASSERT_FALSE(v);
  EXPECT_NE(v.error().find("nesting"), std::string::npos) << v.error();
  const std::string ok = std::string(200, '[') + std::string(200, ']');
  EXPECT_TRUE(parse_json_strict(ok));
}

struct MismatchCase {
  Json value;
  std::string expected_type, text;
};

TEST(DescribeTypeMismatch, WordsEachKindOfValue) {
  // Strings are quoted with JSON escaping, booleans and numbers go in backticks, objects are
  // "map", and arrays are "sequence".
  const MismatchCase cases[] = {
      {"x", "a boolean", "invalid type: string \"x\", expected a boolean"},
      {"say \"hi\"\\", "a boolean", R"(invalid type: string "say \"hi\"\\", expected a boolean)"},
      {nullptr, "a string", "invalid type: null, expected a string"},
      {true, "a string", "invalid type: boolean `true`, expected a string"},
      {false, "a string", "invalid type: boolean `false`, expected a string"},
      {5, "a string", "invalid type: integer `5`, expected a string"},
      {-7, "a string", "invalid type: integer `-7`, expected a string"},
      {1.5, "a string", "invalid type: floating point `1.5`, expected a string"},
      {Json::object(), "a string", "invalid type: map, expected a string"},
      {Json::array(), "a string", "invalid type: sequence, expected a string"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(util::describe_type_mismatch(c.value, c.expected_type), c.text);
  }
}

TEST(JsonFields, RequiredOptionalAndNullAsAbsent) {
  // A missing field is "missing field `<name>`". null is a type mismatch for the required readers
  // but counts as absent for json_optional_string.
  const Json obj = parse_json_strict(R"({"s":"v","n":null,"b":true,"i":3,"f":false})").value();
  EXPECT_EQ(util::json_required_string(obj, "s").value(), "v");
  EXPECT_EQ(util::json_required_string(obj, "zz").error(), "missing field `zz`");
  EXPECT_EQ(util::json_required_string(obj, "n").error(), "invalid type: null, expected a string");
  EXPECT_EQ(util::json_required_string(obj, "i").error(),
            "invalid type: integer `3`, expected a string");

  EXPECT_EQ(util::json_optional_string(obj, "s").value(), "v");
  EXPECT_EQ(util::json_optional_string(obj, "n").value(), std::nullopt);
  EXPECT_EQ(util::json_optional_string(obj, "zz").value(), std::nullopt);
  EXPECT_EQ(util::json_optional_string(obj, "b").error(),
            "invalid type: boolean `true`, expected a string");

  EXPECT_EQ(util::json_required_bool(obj, "b").value(), true);
  EXPECT_EQ(util::json_required_bool(obj, "f").value(), false);
  EXPECT_EQ(util::json_required_bool(obj, "zz").error(), "missing field `zz`");
  EXPECT_EQ(util::json_required_bool(obj, "s").error(),
            "invalid type: string \"v\", expected a boolean");
  EXPECT_EQ(util::json_required_bool(obj, "n").error(), "invalid type: null, expected a boolean");

  // Not an object at all: a mismatch, never an exception.
  EXPECT_FALSE(util::json_required_string(Json::array(), "s"));
  EXPECT_FALSE(util::json_optional_string(Json("x"), "s"));
  EXPECT_FALSE(util::json_required_bool(Json(nullptr), "s"));
}

TEST(JsonOutput, CompactPrettyAndInvalidUtf8Replaced) {
  Json v = Json::object();
  v["b"] = 1;
  v["a"] = Json::array({true, "x"});
  v["e"] = Json::object();
  v["f"] = Json::array();
  EXPECT_EQ(util::json_compact(v), R"({"b":1,"a":[true,"x"],"e":{},"f":[]})");
  // Pretty output indents by two spaces and uses ": " between key and value. Empty containers stay
  // as {} and [], and a scalar prints with no trailing newline.
  EXPECT_EQ(util::json_pretty(v),
            "{\n  \"b\": 1,\n  \"a\": [\n    true,\n    \"x\"\n  ],\n  \"e\": {},\n  \"f\": []\n}");
  EXPECT_EQ(util::json_pretty(Json(1)), "1");

  const Json bad = Json::object({{"k\xFF", "a\xC3"}});
  // Invalid UTF-8 in keys and in values is replaced by the sequence shown rather than refused or
  // escaped.
  EXPECT_EQ(util::json_compact(bad), "{\"k\xEF\xBF\xBD\":\"a\xEF\xBF\xBD\"}");
  EXPECT_EQ(util::json_pretty(bad), "{\n  \"k\xEF\xBF\xBD\": \"a\xEF\xBF\xBD\"\n}");
  // Non-ASCII stays as UTF-8, control characters are escaped.
  EXPECT_EQ(util::json_compact(Json("\xC3\xA9\x01")), "\"\xC3\xA9\\u0001\"");
}

}  // namespace
