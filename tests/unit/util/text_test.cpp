#include <gtest/gtest.h>

#include "util/text.hpp"

namespace {

using util::lossy_utf8;
using util::trim;

struct TrimCase {
  std::string input, expected;
};

TEST(Trim, RemovesWholeUnicodeWhiteSpaceOnly) {
  const TrimCase cases[] = {
      {"  abc \t\r\n", "abc"},
      {"\v\fabc\x0B", "abc"},
      {"\xC2\xA0"
       "abc"
       "\xC2\x85",
       "abc"},  // NBSP, NEL
      {"\xE3\x80\x80"
       "abc"
       "\xE2\x80\xAF",
       "abc"},  // ideographic space, narrow NBSP
      {"\xE2\x80\x80\xE2\x80\x8A"
       "a b"
       "\xE2\x80\xA8\xE2\x80\xA9",
       "a b"},
      {"\xE1\x9A\x80"
       "x"
       "\xE2\x81\x9F",
       "x"},  // ogham space, medium math space
      {"\xE2\x80\x8B"
       "x"
       "\xE2\x80\x8B",
       "\xE2\x80\x8B"
       "x"
       "\xE2\x80\x8B"},  // ZWSP is not
      {"\xE1\xA0\x8E"
       "x",
       "\xE1\xA0\x8E"
       "x"},  // U+180E lost the property
      {" \t\xC2\xA0\xE3\x80\x80 ", ""},
      {"", ""},
      // Invalid UTF-8 stays, and a truncated white-space sequence is not white space.
      {" \xFF x \xFF ", "\xFF x \xFF"},
      {"x \xE3\x80", "x \xE3\x80"},
      {"\x80\x80 x", "\x80\x80 x"},
      {"x\xE2\xE3\x80\x80", "x\xE2"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(trim(c.input), c.expected) << testing::PrintToString(c.input);
}

TEST(TrimEndChar, RemovesEveryTrailingCopy) {
  EXPECT_EQ(util::trim_end_char("https://a.io///", '/'), "https://a.io");
  EXPECT_EQ(util::trim_end_char("///", '/'), "");
  EXPECT_EQ(util::trim_end_char("/a/b", '/'), "/a/b");
}

struct LossyCase {
  std::string input, expected;
};

TEST(LossyUtf8, ReplacesLikeTheWhatwgDecoder) {
  const std::string r = "\xEF\xBF\xBD";
  const LossyCase cases[] = {
      {"plain", "plain"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"\x80", r},
      {"a\xFF"
       "b",
       "a" + r + "b"},
      {"\xC3", r},  // truncated at the end: one replacement
      {"\xE2\x82", r},
      {"\xF0\x9F\x98", r},
      {"\xE2\x82"
       "A",
       r + "A"},  // the offending byte starts afresh
      {"\xF0\x90\x80"
       "A",
       r + "A"},
      {"\xC0\xAF", r + r},                  // overlong lead bytes are never valid
      {"\xE0\x80\xAF", r + r + r},          // E0 needs A0..BF next
      {"\xED\xA0\x80", r + r + r},          // surrogates
      {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {"\xF5\x80", r + r},
      {"\xE2\xE2\x82\xAC", r + "\xE2\x82\xAC"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lossy_utf8(c.input), c.expected) << testing::PrintToString(c.input);
    EXPECT_EQ(util::is_valid_utf8(c.input), c.input == c.expected)
        << testing::PrintToString(c.input);
    EXPECT_EQ(util::utf8_encode(util::utf8_decode(c.input)), c.expected);
  }
}

TEST(Utf8Codec, EncodesScalarsAndReplacesNonScalars) {
  EXPECT_EQ(util::utf8_decode("a\xC3\xA9\xF0\x9F\x98\x80"), (std::u32string{U'a', 0xE9, 0x1F600}));
  EXPECT_EQ(util::utf8_encode(std::u32string{0x7F, 0x80, 0x7FF, 0x800, 0xFFFF, 0x10000, 0x10FFFF}),
            "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF");
  EXPECT_EQ(util::utf8_encode(std::u32string{0xD800, 0x110000}), "\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(AsciiHelpers, LowerOnlyAsciiAndHexIsLowerCase) {
  EXPECT_EQ(util::ascii_lower("TrUe \xC3\x89"), "true \xC3\x89");
  const unsigned char bytes[] = {0x00, 0x0F, 0xA5, 0xFF};
  EXPECT_EQ(util::hex_encode(bytes, sizeof bytes), "000fa5ff");
  EXPECT_EQ(util::hex_encode(bytes, 0), "");
}

}  // namespace
