#pragma once
// The sealed credential file: the plaintext is encrypted once under a random data key, and that
// key is sealed once per machine identifier under a key derived from the identifier's value.
// The file opens wherever one of its identifiers still has the value it had when written.
// No state, no locks: the caller serialises the calls.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "machine_id/machine_id.hpp"
#include "util/crypto.hpp"

namespace credential_store {

// The application identifier followed by a fixed suffix naming the store and its format
// version. Writer and reader must agree byte for byte: a file sealed under another label never
// opens.
inline constexpr std::string_view kPayloadLabel = VELMORA_APP_ID "/credentials-v1";
static_assert(kPayloadLabel.size() == 33, "the application identifier must be 18 characters");

inline constexpr std::uint32_t kVersion = 1;
inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kSaltSize = 16;
// The largest file the store reads back. The writer refuses to seal anything larger, so that no
// write can leave a file that the next start would take for no credentials at all.
inline constexpr std::size_t kMaxFileSize = 1024 * 1024;

struct Wrap {
  std::string id;                    // machine identifier name
  std::string salt, nonce, wrapped;  // Base64
  bool operator==(const Wrap&) const = default;
};

struct Envelope {
  std::uint32_t version = kVersion;
  std::string nonce, ciphertext;  // Base64
  std::vector<Wrap> wraps;
  bool operator==(const Envelope&) const = default;
};

struct Opened {
  std::string plaintext;
  std::string wrap_id;                // the wrap that opened the file
  std::vector<std::string> wrap_ids;  // every wrap's id, in file order, repeats included
};

// Compact JSON with the keys in format order.
std::string encode_envelope(const Envelope& envelope);
// Keys in any order, unknown keys ignored; the error is the JSON reader's text.
std::expected<Envelope, std::string> decode_envelope(std::string_view text);

// The file content for `plaintext`, sealed for every available identifier.
std::expected<std::string, std::string> seal(std::string_view plaintext,
                                             const machine_id::MachineIds& ids);
// seal(), then the replace of `target` through a fresh temporary beside it. A failure, a sealed
// file larger than kMaxFileSize among them, leaves an existing target untouched.
std::expected<void, std::string> write_payload(const std::filesystem::path& target,
                                               std::string_view plaintext,
                                               const machine_id::MachineIds& ids);
// Touches no file.
std::expected<Opened, std::string> open(std::string_view text, const machine_id::MachineIds& ids);
// True when the file should be sealed again for the identifiers available now.
bool needs_rewrap(const Opened& opened, const machine_id::MachineIds& ids);

std::expected<util::Bytes, std::string> derive_wrap_key(std::string_view name,
                                                        std::string_view value,
                                                        std::span<const std::uint8_t> salt);
// The payload label, "/" and the identifier name: the HKDF info and the wrap's associated data.
std::string wrap_aad(std::string_view name);
// A Base64 field that must hold exactly `size` bytes. Errors: "<label>: <decoder text>" or
// "<label>: wrong length".
std::expected<util::Bytes, std::string> decode_fixed(std::string_view text, std::string_view label,
                                                     std::size_t size = kNonceSize);

}  // namespace credential_store
