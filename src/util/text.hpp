#pragma once
// Text helpers. All texts are UTF-8 in std::string.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace util {

// True for the characters with the Unicode White_Space property.
bool is_unicode_whitespace(char32_t c);

// Removes Unicode white space at both ends. Invalid UTF-8 is left as it is (only whole
// white-space characters are removed).
std::string trim(std::string_view s);

// Removes every trailing occurrence of `c`.
std::string_view trim_end_char(std::string_view s, char c);

bool is_valid_utf8(std::string_view s);

// Decodes UTF-8, replacing each invalid sequence with U+FFFD (as the WHATWG decoder does).
std::string lossy_utf8(std::string_view s);

// Decodes valid UTF-8 into scalar values (invalid sequences become U+FFFD).
std::u32string utf8_decode(std::string_view s);
std::string utf8_encode(std::u32string_view s);

std::string ascii_lower(std::string_view s);

std::string hex_encode(const void* data, std::size_t size);

}  // namespace util
