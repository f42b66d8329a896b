/*
 * Seals a plaintext so that only this machine can reopen it. A random data key encrypts the
 * plaintext with AES-256-GCM, and that key is sealed again once per available machine identifier,
 * under a key that HKDF-SHA256 derives from the identifier's value and a fresh salt. The result is
 * a compact JSON envelope whose binary fields are base64 text. open parses the envelope strictly,
 * checks its version and tries the wraps in file order until one unwraps the data key.
 * needs_rewrap tells the caller when the envelope no longer matches the current identifiers, so
 * the payload can be sealed again through write_payload.
 */
#include "credential_store/credential_store.hpp"

#include <algorithm>
#include <limits>

#include "util/base64.hpp"
#include "util/fs.hpp"
#include "util/json.hpp"

namespace credential_store {

namespace {

using util::Bytes;
using util::Json;

// Associated data for the payload encryption; seal and open must pass the same bytes, or
// authentication fails.
std::span<const std::uint8_t> label_bytes() { return util::as_bytes(kPayloadLabel); }

// The member `key` of `object` with the JSON type `is` checks; the error words the fault as a
// typed reader does.
std::expected<const Json*, std::string> field(const Json& object, std::string_view key,
                                              bool (Json::*is)() const noexcept,
                                              std::string_view expected) {
  // The type check goes through a member-function pointer such as &Json::is_string, so one lookup
  // serves strings, integers and arrays; a missing key and a wrong type give different messages.
  auto it = object.find(key);
  if (it == object.end()) return std::unexpected("missing field `" + std::string(key) + "`");
  if (!((*it).*is)()) return std::unexpected(util::describe_type_mismatch(*it, expected));
  // The pointer refers into object, so it is valid only while that JSON value lives.
  return &*it;
}

std::expected<std::string, std::string> string_field(const Json& object, std::string_view key) {
  auto value = field(object, key, &Json::is_string, "a string");
  if (!value) return std::unexpected(value.error());
  return (*value)->get<std::string>();
}

std::expected<Wrap, std::string> decode_wrap(const Json& value) {
  if (!value.is_object())
    return std::unexpected(util::describe_type_mismatch(value, "struct Wrap"));
  Wrap wrap;
  // The four members are read in this order and the first fault stops the decode; members not
  // listed are ignored.
  for (auto [key, out] : {std::pair{"id", &wrap.id}, std::pair{"salt", &wrap.salt},
                          std::pair{"nonce", &wrap.nonce}, std::pair{"wrapped", &wrap.wrapped}}) {
    auto text = string_field(value, key);
    if (!text) return std::unexpected(text.error());
    *out = std::move(*text);
  }
  return wrap;
}

std::expected<std::uint32_t, std::string> decode_version(const Json& object) {
  // Only integer JSON numbers pass the type check; a float such as 1.0 is refused as a type
  // mismatch.
  auto value = field(object, "version", &Json::is_number_integer, "u32");
  if (!value) return std::unexpected(value.error());
  const Json& number = **value;
  // Negative integers are not unsigned and values above 4294967295 do not fit, so both -1 and
  // 4294967296 reach the error below.
  if (number.is_number_unsigned() &&
      number.get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max()) {
    return static_cast<std::uint32_t>(number.get<std::uint64_t>());
  }
  return std::unexpected("invalid value: integer `" + number.dump() + "`, expected u32");
}

std::expected<Envelope, std::string> decode_envelope_json(const Json& json) {
  if (!json.is_object())
    return std::unexpected(util::describe_type_mismatch(json, "struct Envelope"));
  Envelope envelope;
  // Fields are checked in a fixed order, version first, so a file with several faults reports the
  // earliest one.
  auto version = decode_version(json);
  if (!version) return std::unexpected(version.error());
  envelope.version = *version;
  auto nonce = string_field(json, "nonce");
  if (!nonce) return std::unexpected(nonce.error());
  envelope.nonce = std::move(*nonce);
  auto ciphertext = string_field(json, "ciphertext");
  if (!ciphertext) return std::unexpected(ciphertext.error());
  envelope.ciphertext = std::move(*ciphertext);
  auto wraps = field(json, "wraps", &Json::is_array, "a sequence");
  if (!wraps) return std::unexpected(wraps.error());
  // A single bad element fails the whole envelope. An empty array is accepted here, which leaves
  // open to report that no wrap matches.
  for (const Json& element : **wraps) {
    auto wrap = decode_wrap(element);
    if (!wrap) return std::unexpected(wrap.error());
    envelope.wraps.push_back(std::move(*wrap));
  }
  return envelope;
}

std::expected<Bytes, std::string> decode_labelled(std::string_view text, std::string_view label) {
  auto bytes = util::base64_decode(text);
  // The label goes in front of the decoder's message, so the failing field can be told apart.
  if (!bytes) return std::unexpected(std::string(label) + ": " + bytes.error());
  return bytes;
}

}  // namespace

std::string encode_envelope(const Envelope& envelope) {
  Json wraps = Json::array();
  for (const Wrap& w : envelope.wraps) {
    wraps.push_back(
        Json{{"id", w.id}, {"salt", w.salt}, {"nonce", w.nonce}, {"wrapped", w.wrapped}});
  }
  // The field names match those decode_envelope_json reads, so an encoded envelope decodes back to
  // the same fields.
  return util::json_compact(Json{{"version", envelope.version},
                                 {"nonce", envelope.nonce},
                                 {"ciphertext", envelope.ciphertext},
                                 {"wraps", std::move(wraps)}});
}

std::expected<Envelope, std::string> decode_envelope(std::string_view text) {
  auto json = util::parse_json_strict(text);
  if (!json) return std::unexpected(json.error());
  return decode_envelope_json(*json);
}

std::string wrap_aad(std::string_view name) {
  // For the name "x" this gives kPayloadLabel + "/x". It serves both as the HKDF info and as the
  // wrap's associated data, tying each wrapped key to the identifier name it was sealed for.
  std::string aad(kPayloadLabel);
  aad += '/';
  aad += name;
  return aad;
}

std::expected<Bytes, std::string> derive_wrap_key(std::string_view name, std::string_view value,
                                                  std::span<const std::uint8_t> salt) {
  auto key =
      util::hkdf_sha256(util::as_bytes(value), salt, util::as_bytes(wrap_aad(name)), kKeySize);
  // A key of any other length is refused, since every key in the envelope is kKeySize bytes.
  if (!key || key->size() != kKeySize) return std::unexpected(std::string("derive wrap key"));
  return key;
}

std::expected<Bytes, std::string> decode_fixed(std::string_view text, std::string_view label,
                                               std::size_t size) {
  auto bytes = decode_labelled(text, label);
  if (!bytes) return bytes;
  // Base64 that decodes cleanly but to the wrong number of bytes still fails, with the label in
  // the message.
  if (bytes->size() != size) return std::unexpected(std::string(label) + ": wrong length");
  return bytes;
}

std::expected<std::string, std::string> seal(std::string_view plaintext,
                                             const machine_id::MachineIds& ids) {
  const auto available = ids.available();
  // With no identifier there would be no wrap and the data key could never be recovered, so
  // nothing is sealed.
  if (available.empty()) return std::unexpected(std::string("no machine identifiers available"));

  auto data_key = util::random_bytes(kKeySize);
  if (!data_key) return std::unexpected(data_key.error());
  auto payload_nonce = util::random_bytes(kNonceSize);
  if (!payload_nonce) return std::unexpected(payload_nonce.error());
  // The data key's length is checked before it encrypts anything; a buffer of any other size is
  // refused.
  if (data_key->size() != kKeySize) return std::unexpected(std::string("dek key"));
  auto ciphertext =
      util::aes256gcm_seal(*data_key, *payload_nonce, util::as_bytes(plaintext), label_bytes());
  if (!ciphertext) return std::unexpected(std::string("payload encryption failed"));

  Envelope envelope{.nonce = util::base64_encode(*payload_nonce),
                    .ciphertext = util::base64_encode(*ciphertext),
                    .wraps = {}};
  // Wraps follow the order of available(), each with its own salt and nonce; any failure abandons
  // the whole seal rather than writing fewer wraps.
  for (const auto& [name, value] : available) {
    auto salt = util::random_bytes(kSaltSize);
    if (!salt) return std::unexpected(salt.error());
    auto wrap_key = derive_wrap_key(name, value, *salt);
    if (!wrap_key) return std::unexpected(wrap_key.error());
    auto wrap_nonce = util::random_bytes(kNonceSize);
    if (!wrap_nonce) return std::unexpected(wrap_nonce.error());
    auto wrapped =
        util::aes256gcm_seal(*wrap_key, *wrap_nonce, *data_key, util::as_bytes(wrap_aad(name)));
    if (!wrapped) return std::unexpected(std::string("dek wrap failed"));
    envelope.wraps.push_back({.id = name,
                              .salt = util::base64_encode(*salt),
                              .nonce = util::base64_encode(*wrap_nonce),
                              .wrapped = util::base64_encode(*wrapped)});
  }
  return encode_envelope(envelope);
}

std::expected<void, std::string> write_payload(const std::filesystem::path& target,
                                               std::string_view plaintext,
                                               const machine_id::MachineIds& ids) {
  auto sealed = seal(plaintext, ids);
  if (!sealed) return std::unexpected(sealed.error());
  // The size check comes before writing, so a sealed text too large to be read back never replaces
  // the target.
  if (sealed->size() > kMaxFileSize) {
    return std::unexpected("credentials too large: sealed they take " +
                           std::to_string(sealed->size()) +
                           " bytes, the store reads back at most " + std::to_string(kMaxFileSize));
  }
  return util::replace_file(target, *sealed);
}

std::expected<Opened, std::string> open(std::string_view text, const machine_id::MachineIds& ids) {
  auto envelope = decode_envelope(text);
  if (!envelope) return std::unexpected("decode envelope: " + envelope.error());
  // Only kVersion is accepted; any other number is refused before any base64 is decoded.
  if (envelope->version != kVersion) {
    return std::unexpected("unsupported envelope version " + std::to_string(envelope->version));
  }
  auto payload_nonce = decode_fixed(envelope->nonce, "payload nonce");
  if (!payload_nonce) return std::unexpected(payload_nonce.error());
  auto ciphertext = decode_labelled(envelope->ciphertext, "payload ciphertext");
  if (!ciphertext) return std::unexpected(ciphertext.error());

  const auto available = ids.available();
  // File order, not preference order: the first wrap that authenticates wins.
  for (const Wrap& wrap : envelope->wraps) {
    auto id = std::ranges::find(available, wrap.id, &machine_id::Identifier::name);
    // Wraps for identifiers this machine does not report are skipped.
    if (id == available.end()) continue;
    auto salt = decode_fixed(wrap.salt, "wrap salt", kSaltSize);
    // A malformed salt, nonce or wrapped key in a matching wrap fails the whole open, whereas a
    // failed unwrap moves on to the next wrap.
    if (!salt) return std::unexpected(salt.error());
    auto wrap_nonce = decode_fixed(wrap.nonce, "wrap nonce");
    if (!wrap_nonce) return std::unexpected(wrap_nonce.error());
    auto wrapped = decode_labelled(wrap.wrapped, "wrapped key");
    if (!wrapped) return std::unexpected(wrapped.error());
    auto wrap_key = derive_wrap_key(wrap.id, id->value, *salt);
    if (!wrap_key) return std::unexpected(wrap_key.error());
    auto data_key =
        util::aes256gcm_open(*wrap_key, *wrap_nonce, *wrapped, util::as_bytes(wrap_aad(wrap.id)));
    if (!data_key) continue;  // this identifier's value changed since the file was sealed
    if (data_key->size() != kKeySize) return std::unexpected(std::string("dek key"));
    auto plaintext = util::aes256gcm_open(*data_key, *payload_nonce, *ciphertext, label_bytes());
    // Once a wrap has yielded the data key, a payload that fails authentication is final and no
    // other wrap is tried.
    if (!plaintext) return std::unexpected(std::string("payload authentication failed"));
    Opened opened{.plaintext = std::string(plaintext->begin(), plaintext->end()),
                  .wrap_id = wrap.id,
                  .wrap_ids = {}};
    // Every wrap id is recorded in file order, duplicates included, so needs_rewrap can compare
    // them with the current identifiers.
    for (const Wrap& w : envelope->wraps) opened.wrap_ids.push_back(w.id);
    return opened;
  }
  return std::unexpected(std::string("no wrap matches this machine"));
}

bool needs_rewrap(const Opened& opened, const machine_id::MachineIds& ids) {
  const auto available = ids.available();
  // With no identifiers a reseal would fail in seal, so no rewrap is asked for.
  if (available.empty()) return false;
  // The envelope must have opened through the first available identifier: with available [b, a]
  // and the file opened via a, a rewrap is asked for.
  if (opened.wrap_id != available.front().name) return true;
  // Names are compared as sets, so order and duplicates do not matter: wraps {a, b} against
  // available [a, b, c] differ and ask for a rewrap, while wraps [a, b, a] against available [a,
  // b] do not.
  auto name_set = [](std::vector<std::string> names) {
    std::ranges::sort(names);
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
  };
  std::vector<std::string> available_names;
  for (const auto& id : available) available_names.push_back(id.name);
  return name_set(opened.wrap_ids) != name_set(std::move(available_names));
}

}  // namespace credential_store
