#pragma once
// Standard padded Base64 (RFC 4648), with canonical decoding.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace util {

std::string base64_encode(std::span<const std::uint8_t> bytes);
std::string base64_encode(std::string_view bytes);

// Canonical only: length a multiple of 4, exactly the needed "=" at the end, no white space,
// no other character, no stray bits in the last character. The error is one line of text.
std::expected<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view text);

}  // namespace util
