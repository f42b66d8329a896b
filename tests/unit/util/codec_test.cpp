// Base64 and the OpenSSL-backed primitives, checked against published vectors.
#include <gtest/gtest.h>

#include <set>

#include "util/base64.hpp"
#include "util/crypto.hpp"
#include "util/text.hpp"

namespace {

using util::Bytes;

// Reads two hex digits at a time. A trailing odd digit is ignored, an empty string gives no bytes,
// and std::stoi throws on a non-hex pair.
Bytes unhex(std::string_view hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// The expectations are lowercase hex, so they rely on hex_encode writing lowercase.
std::string hex(std::span<const std::uint8_t> b) { return util::hex_encode(b.data(), b.size()); }

// The cases cover the empty input, both padding lengths and unpadded input, and each is checked by
// encoding and by decoding.
TEST(Base64, Rfc4648VectorsBothWays) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(util::base64_encode(plain), encoded);
    auto decoded = util::base64_decode(encoded);
    ASSERT_TRUE(decoded) << encoded << ": " << decoded.error();
    EXPECT_EQ(std::string(decoded->begin(), decoded->end()), plain);
  }
  // The bytes run from 255 down to 0, covering every value. Prefixes of length 0, 37, 74, ... 222
  // round-trip, and the loop stops before 259.
  Bytes all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(255 - i);
  for (std::size_t n = 0; n <= all.size(); n += 37) {
    const std::span<const std::uint8_t> part(all.data(), n);
    EXPECT_EQ(util::base64_decode(util::base64_encode(part)).value(),
              Bytes(part.begin(), part.end()));
  }
}

// The decoder takes only canonical text: a length that is a multiple of four, and padding only at
// the end and of the exact amount. It refuses whitespace anywhere, characters outside the standard
// alphabet, and nonzero unused bits in the last symbol.
TEST(Base64, DecodesCanonicalTextOnly) {
  const char* refused[] = {
      "Zg=",
      "Zg",
      "Z",
      "Zg===",
      "====",
      "Z===",
      "Zg=a",
      "Zh==",  // stray bits after the one encoded byte
      "Zm9=",  // stray bits after two bytes
      "Zg==Zg==",
      "Zm9v====",
      " Zg==",
      "Zg== ",
      "Zm9v\n",
      "Zm\r\n9v",
      "Zm9\tv",
      "Zm$v",
      "Zm-_",  // URL-safe alphabet is not this one
      "\xC3\xA9\xC3\xA9",
  };
  for (const char* text : refused) {
    auto decoded = util::base64_decode(text);
    EXPECT_FALSE(decoded) << testing::PrintToString(std::string(text));
    if (!decoded) {
      // Error text stays on one line even when the input holds line breaks.
      EXPECT_EQ(decoded.error().find('\n'), std::string::npos);
    }
  }
  // The explicit length of 8 makes the NULs reach the decoder instead of ending the string.
  EXPECT_FALSE(util::base64_decode(std::string_view("Zm9v\0\0\0\0", 8)));
}

TEST(Sha256, KnownDigests) {
  EXPECT_EQ(util::sha256_hex(""),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(util::sha256_hex("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The embedded NUL is hashed as data, so "a\0b" differs from "a", and the byte and hex forms
  // agree.
  const std::string nul("a\0b", 3);
  EXPECT_EQ(hex(util::sha256(util::as_bytes(nul))), util::sha256_hex(nul));
  EXPECT_NE(util::sha256_hex(nul), util::sha256_hex("a"));
}

// The key material, salt, info and expected output are hex text; length is the output size in
// bytes.
struct HkdfCase {
  std::string ikm, salt, info;
  std::size_t length;
  std::string okm;
};

TEST(HkdfSha256, Rfc5869Vectors) {
  const HkdfCase cases[] = {
      // Test case 1.
      {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "000102030405060708090a0b0c",
       "f0f1f2f3f4f5f6f7f8f9", 42,
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      // Test case 3: empty salt and info.
      {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "", "", 42,
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    auto okm = util::hkdf_sha256(unhex(c.ikm), unhex(c.salt), unhex(c.info), c.length);
    ASSERT_TRUE(okm) << okm.error();
    EXPECT_EQ(hex(*okm), c.okm);
  }
  const Bytes ikm = unhex("0b0b");
  // The output length must be 1 to 255 * 32 = 8160 bytes, 255 blocks of the 32-byte digest. Empty
  // key material is accepted.
  EXPECT_FALSE(util::hkdf_sha256(ikm, {}, {}, 0));
  EXPECT_FALSE(util::hkdf_sha256(ikm, {}, {}, 255 * 32 + 1));
  EXPECT_EQ(util::hkdf_sha256(ikm, {}, {}, 255 * 32).value().size(), 255u * 32);
  EXPECT_EQ(util::hkdf_sha256({}, unhex("01"), util::as_bytes("info"), 32).value().size(), 32u);
}

TEST(Aes256Gcm, McGrewViegaVectors) {
  struct Case {
    std::string key, nonce, plain, aad, cipher, tag;
  };
  const Case cases[] = {
      // Test case 13: zero key, empty plaintext.
      {std::string(64, '0'), std::string(24, '0'), "", "", "", "530f8afbc74536b9a963b4f1c4cb738b"},
      // Test case 14.
      {std::string(64, '0'), std::string(24, '0'), std::string(32, '0'), "",
       "cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919"},
      // Test case 16: with associated data.
      {"feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308",
       "cafebabefacedbaddecaf888",
       "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e24"
       "49a6b525b16aedf5aa0de657ba637b39",
       "feedfacedeadbeeffeedfacedeadbeefabaddad2",
       "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b10"
       "56828838c5f61e6393ba7a0abcc9f662",
       "76fc6ece0f4e1768cddf8853bb2d551b"},
  };
  for (const auto& c : cases) {
    const Bytes key = unhex(c.key), nonce = unhex(c.nonce), aad = unhex(c.aad);
    auto sealed = util::aes256gcm_seal(key, nonce, unhex(c.plain), aad);
    ASSERT_TRUE(sealed) << sealed.error();
    // A sealed result is the ciphertext followed by the 16-byte tag, so open reverses it with the
    // same key, nonce and associated data.
    EXPECT_EQ(hex(*sealed), c.cipher + c.tag);
    auto opened = util::aes256gcm_open(key, nonce, *sealed, aad);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(hex(*opened), c.plain);
  }
}

// Every tampering fails with the same message: a flipped first or last byte, changed or missing
// associated data, another key or nonce, or input shorter than a tag. Sixteen bytes of sealed data
// alone also fail.
TEST(Aes256Gcm, OpenRefusesAnyChange) {
  const Bytes key(32, 7), nonce(12, 9), aad = unhex("0102");
  const Bytes sealed = util::aes256gcm_seal(key, nonce, util::as_bytes("secret"), aad).value();
  // Six plaintext bytes plus a 16-byte tag.
  ASSERT_EQ(sealed.size(), 6u + 16u);
  auto flipped = [&](std::size_t i) {
    Bytes b = sealed;
    b[i] ^= 1;
    return b;
  };
  const std::string failed = "authentication failed";
  EXPECT_EQ(util::aes256gcm_open(key, nonce, flipped(0), aad).error(), failed);
  EXPECT_EQ(util::aes256gcm_open(key, nonce, flipped(sealed.size() - 1), aad).error(), failed);
  EXPECT_EQ(util::aes256gcm_open(key, nonce, sealed, unhex("0103")).error(), failed);
  EXPECT_EQ(util::aes256gcm_open(key, nonce, sealed, {}).error(), failed);
  EXPECT_EQ(util::aes256gcm_open(Bytes(32, 8), nonce, sealed, aad).error(), failed);
  EXPECT_EQ(util::aes256gcm_open(key, Bytes(12, 0), sealed, aad).error(), failed);
  EXPECT_EQ(util::aes256gcm_open(key, nonce, Bytes(15, 0), aad).error(), failed);
  EXPECT_EQ(util::aes256gcm_open(key, nonce, std::span(sealed).first(16), aad).error(), failed);
  // Keys and nonces of the wrong size are refused before any cipher work.
  EXPECT_FALSE(util::aes256gcm_seal(Bytes(16, 0), nonce, {}, {}));
  EXPECT_FALSE(util::aes256gcm_seal(key, Bytes(16, 0), {}, {}));
  EXPECT_FALSE(util::aes256gcm_open(Bytes(31, 0), nonce, sealed, aad));
}

// A zero-length request succeeds with no bytes, two 32-byte draws differ, and large requests are
// served whole.
TEST(RandomAndUuid, FreshValuesOfTheRightShape) {
  EXPECT_EQ(util::random_bytes(0).value().size(), 0u);
  const Bytes a = util::random_bytes(32).value(), b = util::random_bytes(32).value();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
  EXPECT_EQ(util::random_bytes(100000).value().size(), 100000u);

  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    // The id is 32 lowercase hex digits without hyphens. Position 12 holds the version digit 4,
    // and position 16 is one of 8, 9, a or b. All 64 ids must be distinct.
    const std::string id = util::uuid_v4_simple();
    ASSERT_EQ(id.size(), 32u) << id;
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    EXPECT_EQ(id[12], '4') << id;
    EXPECT_NE(std::string("89ab").find(id[16]), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 64u);
}

}  // namespace
