/*
 * Wraps OpenSSL and the kernel random source to provide random bytes, random version-4
 * identifiers, SHA-256, HKDF-SHA256 key derivation, and AES-256-GCM sealing and opening. The GCM
 * pair shares gcm_context, which checks key and nonce sizes and sets up the cipher, and
 * gcm_update, which pushes the associated data and then the body through in int-sized pieces. A
 * sealed buffer is the ciphertext followed by its 16-byte tag, and opening expects that same
 * layout. Errors come back as short text.
 */
#include "util/crypto.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "util/fs.hpp"
#include "util/text.hpp"

namespace util {

namespace {

constexpr std::size_t kKeyLen = 32;
// The IV length is set explicitly to this in gcm_context, so a nonce of any other size is refused
// there rather than handed to OpenSSL.
constexpr std::size_t kNonceLen = 12;
constexpr std::size_t kTagLen = 16;
// Opening gives this one text for a too-short input, a tag mismatch or any failing cipher step, so
// callers cannot tell these apart.
constexpr char kAuthFailed[] = "authentication failed";

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// One deleter type serves both the fetched algorithm and its context, with the overload picked by
// the pointer type.
struct KdfFree {
  void operator()(EVP_KDF* k) const { EVP_KDF_free(k); }
  void operator()(EVP_KDF_CTX* c) const { EVP_KDF_CTX_free(c); }
};

// OpenSSL takes lengths as int; these helpers keep the casts in one place.
int len(std::size_t n) { return static_cast<int>(n); }
// The OpenSSL parameter and tag-setting calls take non-const pointers even for input they read, so
// constness is cast away here.
unsigned char* mut(const std::uint8_t* p) { return const_cast<unsigned char*>(p); }

std::expected<CipherCtx, std::string> gcm_context(std::span<const std::uint8_t> key,
                                                  std::span<const std::uint8_t> nonce,
                                                  bool encrypt) {
  if (key.size() != kKeyLen) return std::unexpected(std::string("invalid key length"));
  if (nonce.size() != kNonceLen) return std::unexpected(std::string("invalid nonce length"));
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return std::unexpected(std::string("cipher context unavailable"));
  // The steps run in this order on purpose: cipher first, then the IV length, and only then the
  // key and nonce, because the length must be known before the nonce is loaded.
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr, encrypt) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, len(kNonceLen), nullptr) != 1 ||
      EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data(), encrypt) != 1) {
    return std::unexpected(std::string("cipher initialisation failed"));
  }
  return ctx;
}

// Feeds the associated data and the input through the cipher, in pieces small enough for int.
bool gcm_update(EVP_CIPHER_CTX* ctx, std::span<const std::uint8_t> aad,
                std::span<const std::uint8_t> in, std::uint8_t* out) {
  // A 1 GiB piece stays below INT_MAX, so len() never wraps for any input size.
  constexpr std::size_t kPiece = 1u << 30;
  int n = 0;
  for (std::size_t pos = 0; pos < aad.size(); pos += kPiece) {
    const std::size_t m = std::min(kPiece, aad.size() - pos);
    // A null output pointer makes these bytes associated data, which is authenticated but neither
    // encrypted nor written.
    if (EVP_CipherUpdate(ctx, nullptr, &n, aad.data() + pos, len(m)) != 1) return false;
  }
  for (std::size_t pos = 0; pos < in.size(); pos += kPiece) {
    const std::size_t m = std::min(kPiece, in.size() - pos);
    // GCM is a stream mode, so each piece writes exactly as many bytes as it reads, and output
    // offsets follow input offsets.
    if (EVP_CipherUpdate(ctx, out + pos, &n, in.data() + pos, len(m)) != 1) return false;
  }
  return true;
}

}  // namespace

// Loops because getrandom may return fewer bytes than asked or be interrupted by a signal (EINTR
// is retried). A count of 0 skips the loop and gives an empty buffer.
std::expected<Bytes, std::string> random_bytes(std::size_t count) {
  Bytes out(count);
  std::size_t filled = 0;
  while (filled < count) {
    const ssize_t n = ::getrandom(out.data() + filled, count - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected("random source: " + os_error(errno));
    }
    filled += static_cast<std::size_t>(n);
  }
  return out;
}

std::string uuid_v4_simple() {
  std::uint8_t b[16];
  auto fresh = random_bytes(sizeof b);
  if (fresh) {
    std::copy(fresh->begin(), fresh->end(), b);
  } else if (RAND_bytes(b, sizeof b) != 1) {
    // Without any random source an identifier would not be unique; nothing sane remains.
    std::fputs("no random source for a UUID\n", stderr);
    std::abort();
  }
  // Forces the version nibble to 4 and the variant bits to binary 10. For example, byte 6 of 0xA7
  // becomes 0x47, and byte 8 of 0xF3 becomes 0xB3.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  return hex_encode(b, sizeof b);
}

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> data) {
  std::array<std::uint8_t, 32> out{};
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_sha256(), nullptr);
  return out;
}

std::array<std::uint8_t, 32> sha256(std::string_view data) { return sha256(as_bytes(data)); }

std::string sha256_hex(std::string_view data) {
  const auto digest = sha256(data);
  return hex_encode(digest.data(), digest.size());
}

std::expected<Bytes, std::string> hkdf_sha256(std::span<const std::uint8_t> ikm,
                                              std::span<const std::uint8_t> salt,
                                              std::span<const std::uint8_t> info,
                                              std::size_t length) {
  // HKDF output is capped at 255 hash blocks, which is 255 * 32 = 8160 bytes for SHA-256. A zero
  // length is refused too.
  if (length == 0 || length > 255 * 32) return std::unexpected(std::string("invalid hkdf length"));
  std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  if (!kdf) return std::unexpected(std::string("hkdf unavailable"));
  std::unique_ptr<EVP_KDF_CTX, KdfFree> ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) return std::unexpected(std::string("hkdf unavailable"));
  // An empty salt is the hash-length zero salt of RFC 5869, which is OpenSSL's default too;
  // empty octet strings are left out because some providers refuse them.
  static const unsigned char kZeroByte = 0;
  // There is room for the digest, the key, the optional salt, the optional info and the end
  // marker.
  OSSL_PARAM params[5];
  std::size_t p = 0;
  params[p++] =
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA256"), 0);
  // An empty key is passed as a pointer to a real byte with length 0, so the parameter never
  // carries a null pointer.
  params[p++] = OSSL_PARAM_construct_octet_string(
      OSSL_KDF_PARAM_KEY, ikm.empty() ? const_cast<unsigned char*>(&kZeroByte) : mut(ikm.data()),
      ikm.size());
  if (!salt.empty()) {
    params[p++] =
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, mut(salt.data()), salt.size());
  }
  if (!info.empty()) {
    params[p++] =
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, mut(info.data()), info.size());
  }
  params[p] = OSSL_PARAM_construct_end();
  Bytes out(length);
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) {
    return std::unexpected(std::string("hkdf failed"));
  }
  return out;
}

std::expected<Bytes, std::string> aes256gcm_seal(std::span<const std::uint8_t> key,
                                                 std::span<const std::uint8_t> nonce,
                                                 std::span<const std::uint8_t> plaintext,
                                                 std::span<const std::uint8_t> aad) {
  auto ctx = gcm_context(key, nonce, true);
  if (!ctx) return std::unexpected(ctx.error());
  // The ciphertext is as long as the plaintext, and the tag is written right after it.
  Bytes out(plaintext.size() + kTagLen);
  unsigned char tail[kTagLen];  // GCM emits nothing at the end; the buffer is for form's sake
  int n = 0;
  if (!gcm_update(ctx->get(), aad, plaintext, out.data()) ||
      EVP_CipherFinal_ex(ctx->get(), tail, &n) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_GCM_GET_TAG, len(kTagLen),
                          out.data() + plaintext.size()) != 1) {
    return std::unexpected(std::string("encryption failed"));
  }
  return out;
}

std::expected<Bytes, std::string> aes256gcm_open(std::span<const std::uint8_t> key,
                                                 std::span<const std::uint8_t> nonce,
                                                 std::span<const std::uint8_t> ciphertext_and_tag,
                                                 std::span<const std::uint8_t> aad) {
  auto ctx = gcm_context(key, nonce, false);
  if (!ctx) return std::unexpected(ctx.error());
  // Input shorter than a tag cannot be genuine, so it gets the same text as a failed tag check.
  if (ciphertext_and_tag.size() < kTagLen) return std::unexpected(std::string(kAuthFailed));
  const std::size_t body = ciphertext_and_tag.size() - kTagLen;
  Bytes out(body);
  unsigned char tail[kTagLen];
  int n = 0;
  // The expected tag must be set before EVP_CipherFinal_ex, where the comparison happens. The
  // decrypted bytes already sit in out but are returned only when that check passes.
  if (!gcm_update(ctx->get(), aad, ciphertext_and_tag.first(body), out.data()) ||
      EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_GCM_SET_TAG, len(kTagLen),
                          mut(ciphertext_and_tag.data() + body)) != 1 ||
      EVP_CipherFinal_ex(ctx->get(), tail, &n) != 1) {
    return std::unexpected(std::string(kAuthFailed));
  }
  return out;
}

}  // namespace util
