#include "util/base64.hpp"

#include <openssl/evp.h>

#include <algorithm>

namespace util {

namespace {

// The EVP block functions take an int length; larger inputs go through in chunks.
constexpr std::size_t kChunk = 3 * 4 * (1u << 20);

int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(4 * ((bytes.size() + 2) / 3) + 1);
  for (std::size_t pos = 0; pos < bytes.size(); pos += kChunk) {
    const std::size_t n = std::min(kChunk, bytes.size() - pos);
    const std::size_t at = out.size();
    out.resize(at + 4 * ((n + 2) / 3) + 1);
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + at),
                                        bytes.data() + pos, static_cast<int>(n));
    out.resize(at + static_cast<std::size_t>(written));
  }
  return out;
}

std::string base64_encode(std::string_view bytes) {
  return base64_encode(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::expected<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view text) {
  // EVP_DecodeBlock skips white space and cannot tell padding from encoded zero bytes, so the
  // canonical form is checked here and the library only does the arithmetic.
  if (text.size() % 4 != 0) {
    return std::unexpected("invalid base64 length " + std::to_string(text.size()));
  }
  if (text.empty()) return std::vector<std::uint8_t>{};
  std::size_t padding = 0;
  if (text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  for (std::size_t i = 0; i < text.size() - padding; ++i) {
    if (sextet(text[i]) < 0) {
      return std::unexpected("invalid base64 character at offset " + std::to_string(i));
    }
  }
  if (padding > 0) {
    // The last data character may carry only bits of the encoded bytes.
    const int last = sextet(text[text.size() - padding - 1]);
    if (last & (padding == 2 ? 0x0F : 0x03)) {
      return std::unexpected(std::string("invalid base64: non-zero trailing bits"));
    }
  }
  std::vector<std::uint8_t> out(text.size() / 4 * 3);
  for (std::size_t pos = 0; pos < text.size(); pos += kChunk) {
    const std::size_t n = std::min(kChunk, text.size() - pos);
    const int decoded = EVP_DecodeBlock(out.data() + pos / 4 * 3,
                                        reinterpret_cast<const unsigned char*>(text.data() + pos),
                                        static_cast<int>(n));
    if (decoded < 0 || static_cast<std::size_t>(decoded) != n / 4 * 3) {
      return std::unexpected(std::string("invalid base64"));
    }
  }
  out.resize(out.size() - padding);
  return out;
}

}  // namespace util
