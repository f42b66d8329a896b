#pragma once
// Cryptographic primitives over OpenSSL 3 (EVP). Nothing here is hand-written cryptography.
#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace util {

using Bytes = std::vector<std::uint8_t>;

// From the operating system's random source.
std::expected<Bytes, std::string> random_bytes(std::size_t count);

// A fresh random UUID version 4 in its simple form: 32 lowercase hexadecimal digits.
std::string uuid_v4_simple();

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> data);
std::array<std::uint8_t, 32> sha256(std::string_view data);
std::string sha256_hex(std::string_view data);  // 64 lowercase hex digits

// HKDF with SHA-256 (RFC 5869), extract and expand.
std::expected<Bytes, std::string> hkdf_sha256(std::span<const std::uint8_t> ikm,
                                              std::span<const std::uint8_t> salt,
                                              std::span<const std::uint8_t> info,
                                              std::size_t length);

// AES-256-GCM with a 12-byte nonce and a 16-byte tag. seal() gives ciphertext followed by the
// tag; open() takes the same and fails (with a fixed text) when authentication fails.
std::expected<Bytes, std::string> aes256gcm_seal(std::span<const std::uint8_t> key,
                                                 std::span<const std::uint8_t> nonce,
                                                 std::span<const std::uint8_t> plaintext,
                                                 std::span<const std::uint8_t> aad);
std::expected<Bytes, std::string> aes256gcm_open(std::span<const std::uint8_t> key,
                                                 std::span<const std::uint8_t> nonce,
                                                 std::span<const std::uint8_t> ciphertext_and_tag,
                                                 std::span<const std::uint8_t> aad);

inline std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace util
