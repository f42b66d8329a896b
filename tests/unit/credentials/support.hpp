#pragma once
// Shared by the credential tests: a scratch directory, small file helpers, and a second
// implementation of the sealed-file format written straight against OpenSSL, so the format is
// checked against an independent reader and writer rather than only round-tripped.
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstddef>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include "support/scratch/scratch.hpp"

namespace credtest {

using scratch::TempDir;

namespace fs = std::filesystem;

inline std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void write_all(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

inline unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// The names in `dir` but `except`, sorted: what a write left beside its target.
inline std::vector<std::string> names_but(const fs::path& dir, const std::string& except) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(dir))
    if (entry.path().filename() != except) out.push_back(entry.path().filename());
  std::ranges::sort(out);
  return out;
}

// While it lives, a file write stops after 64 bytes (EFBIG instead of SIGXFSZ): a write that
// fails part-way, on any file system and as root too.
class SmallFileSizeLimit {
 public:
  SmallFileSizeLimit() {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old_;
    small.rlim_cur = 64;
    ::setrlimit(RLIMIT_FSIZE, &small);
  }
  ~SmallFileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, old_handler_);
  }
  SmallFileSizeLimit(const SmallFileSizeLimit&) = delete;
  SmallFileSizeLimit& operator=(const SmallFileSizeLimit&) = delete;

 private:
  struct rlimit old_ {};
  sighandler_t old_handler_ = nullptr;
};

// The largest n up to `ceiling` for which `fits(n)` holds, `fits` being true up to some n and
// false from there on; fits(0) must hold.
template <class Fits>
std::size_t largest_fitting(Fits fits, std::size_t ceiling) {
  std::size_t low = 0, high = ceiling;
  while (low < high) {
    const std::size_t mid = low + (high - low + 1) / 2;
    if (fits(mid))
      low = mid;
    else
      high = mid - 1;
  }
  return low;
}

// The label both implementations must agree on, spelled out here rather than taken from the
// code under test.
inline std::string payload_label() { return std::string(VELMORA_APP_ID) + "/credentials-v1"; }

using Bytes = std::vector<unsigned char>;

inline std::optional<Bytes> b64_decode(const std::string& text) {
  if (text.size() % 4 != 0) return std::nullopt;
  Bytes out(text.size() / 4 * 3 + 1);
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  std::size_t pad = 0;
  if (!text.empty() && text.back() == '=') pad = text[text.size() - 2] == '=' ? 2 : 1;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

inline std::string b64_encode(const Bytes& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

inline Bytes hkdf(const std::string& ikm, const Bytes& salt, const std::string& info) {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
      EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr), EVP_PKEY_CTX_free);
  Bytes key(32);
  std::size_t len = key.size();
  EVP_PKEY_derive_init(ctx.get());
  EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha256());
  EVP_PKEY_CTX_set1_hkdf_salt(ctx.get(), salt.data(), static_cast<int>(salt.size()));
  EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), reinterpret_cast<const unsigned char*>(ikm.data()),
                             static_cast<int>(ikm.size()));
  EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), reinterpret_cast<const unsigned char*>(info.data()),
                              static_cast<int>(info.size()));
  if (EVP_PKEY_derive(ctx.get(), key.data(), &len) != 1) return {};
  return key;
}

// AES-256-GCM; `data` is ciphertext + tag when opening. Nothing when authentication fails.
inline std::optional<Bytes> gcm(bool encrypt, const Bytes& key, const Bytes& nonce, Bytes data,
                                const std::string& aad) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      EVP_CIPHER_CTX_free);
  Bytes tag(16);
  if (!encrypt) {
    if (data.size() < 16) return std::nullopt;
    tag.assign(data.end() - 16, data.end());
    data.resize(data.size() - 16);
  }
  EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data(), encrypt);
  int len = 0;
  EVP_CipherUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()),
                   static_cast<int>(aad.size()));
  Bytes out(data.size() + 16);
  EVP_CipherUpdate(ctx.get(), out.data(), &len, data.data(), static_cast<int>(data.size()));
  if (!encrypt) EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, tag.data());
  int final_len = 0;
  if (EVP_CipherFinal_ex(ctx.get(), out.data() + len, &final_len) != 1) return std::nullopt;
  out.resize(static_cast<std::size_t>(len + final_len));
  if (encrypt) {
    EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, tag.data());
    out.insert(out.end(), tag.begin(), tag.end());
  }
  return out;
}

// Opens a sealed file through the wrap named `id`, with that identifier's value.
inline std::optional<std::string> independent_open(const std::string& file, const std::string& id,
                                                   const std::string& value) {
  auto json = nlohmann::json::parse(file, nullptr, false);
  if (json.is_discarded()) return std::nullopt;
  for (const auto& wrap : json["wraps"]) {
    if (wrap["id"] != id) continue;
    const auto salt = b64_decode(wrap["salt"]);
    const auto nonce = b64_decode(wrap["nonce"]);
    const auto wrapped = b64_decode(wrap["wrapped"]);
    const std::string aad = payload_label() + "/" + id;
    auto dek = gcm(false, hkdf(value, *salt, aad), *nonce, *wrapped, aad);
    if (!dek) continue;
    auto plain = gcm(false, *dek, *b64_decode(json["nonce"]), *b64_decode(json["ciphertext"]),
                     payload_label());
    if (!plain) return std::nullopt;
    return std::string(plain->begin(), plain->end());
  }
  return std::nullopt;
}

inline Bytes random(std::size_t n) {
  Bytes out(n);
  RAND_bytes(out.data(), static_cast<int>(n));
  return out;
}

// Seals `plaintext` for the (name, value) pairs in the given order, as an outside writer would.
inline std::string independent_seal(const std::string& plaintext,
                                    const std::vector<std::pair<std::string, std::string>>& ids) {
  const Bytes dek = random(32), nonce = random(12);
  nlohmann::ordered_json out{
      {"version", 1},
      {"nonce", b64_encode(nonce)},
      {"ciphertext", b64_encode(*gcm(true, dek, nonce, Bytes(plaintext.begin(), plaintext.end()),
                                     payload_label()))},
      {"wraps", nlohmann::ordered_json::array()}};
  for (const auto& [name, value] : ids) {
    const Bytes salt = random(16), wrap_nonce = random(12);
    const std::string aad = payload_label() + "/" + name;
    out["wraps"].push_back(
        {{"id", name},
         {"salt", b64_encode(salt)},
         {"nonce", b64_encode(wrap_nonce)},
         {"wrapped", b64_encode(*gcm(true, hkdf(value, salt, aad), wrap_nonce, dek, aad))}});
  }
  return out.dump();
}

}  // namespace credtest
