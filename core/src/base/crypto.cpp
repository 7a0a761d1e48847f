// AES-256-GCM sealing and opening, key generation and data-key wrapping, on
// OpenSSL's EVP interface. Each call builds its own cipher context, so a
// provider holds nothing but its key and needs no lock. Nonces and keys come
// from RAND_bytes, whose generator is seeded by the operating system and is
// reseeded after fork(): a child process sealing under the same key as its
// parent must not repeat one of the parent's nonces, or GCM loses both
// confidentiality and integrity for the pair.
#include "base/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>

#include "base/base64.hpp"
#include "base/unicode.hpp"
#include "blake3.h"

namespace keldarium {

namespace {

constexpr const char* kEncryptFailed = "encrypt failed";
constexpr const char* kCiphertextTooShort = "ciphertext too short";
constexpr const char* kDecryptFailed = "decrypt failed (wrong key?)";
// EVP update calls take an int length; longer inputs go through in pieces.
constexpr size_t kMaxUpdateBytes = size_t{1} << 30;

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// The cipher is fetched from the provider once; fetching on every call would
// take OpenSSL's global name-lookup lock on every seal.
const EVP_CIPHER* aes_256_gcm() {
  static const EVP_CIPHER* cipher = [] {
    const EVP_CIPHER* fetched = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    return fetched != nullptr ? fetched : EVP_aes_256_gcm();
  }();
  return cipher;
}

// Runs the cipher over `in` into `out` (same length), piecewise.
bool cipher_update(EVP_CIPHER_CTX* ctx, bool encrypt, const uint8_t* in, size_t len, uint8_t* out) {
  size_t done = 0;
  while (done < len) {
    const size_t piece = std::min(len - done, kMaxUpdateBytes);
    int written = 0;
    const int ok = encrypt ? EVP_EncryptUpdate(ctx, out + done, &written, in + done, static_cast<int>(piece))
                           : EVP_DecryptUpdate(ctx, out + done, &written, in + done, static_cast<int>(piece));
    // GCM is a stream mode: every input byte comes out at once.
    if (ok != 1 || static_cast<size_t>(written) != piece) return false;
    done += piece;
  }
  return true;
}

std::string utf8_error_text(std::string_view text) {
  size_t valid_up_to = 0, error_len = 0;
  unicode::first_utf8_error(text, &valid_up_to, &error_len);
  const auto lead = static_cast<uint8_t>(text[valid_up_to]);
  // Bytes a sequence with this lead byte needs; a shorter error at the very
  // end is a sequence cut off rather than a wrong one.
  size_t expected = 1;
  if (lead >= 0xC2 && lead <= 0xDF) expected = 2;
  if (lead >= 0xE0 && lead <= 0xEF) expected = 3;
  if (lead >= 0xF0 && lead <= 0xF4) expected = 4;
  if (valid_up_to + error_len == text.size() && error_len < expected) {
    return "incomplete utf-8 byte sequence from index " + std::to_string(valid_up_to);
  }
  return "invalid utf-8 sequence of " + std::to_string(error_len) + " bytes from index " +
         std::to_string(valid_up_to);
}

}  // namespace

Result<Bytes> random_bytes(size_t n) {
  Bytes out(n);
  size_t done = 0;
  while (done < n) {
    const size_t piece = std::min(n - done, static_cast<size_t>(INT_MAX));
    if (RAND_bytes(out.data() + done, static_cast<int>(piece)) != 1) {
      return KeldariumError::encryption("random source failed");
    }
    done += piece;
  }
  return out;
}

Result<Key> generate_key() {
  Key key;
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) {
    return KeldariumError::encryption("random source failed");
  }
  return key;
}

std::optional<Key> key_from_bytes(ByteView bytes) {
  if (bytes.size() != kKeyBytes) return std::nullopt;
  Key key;
  std::copy(bytes.begin(), bytes.end(), key.begin());
  return key;
}

EncryptionProvider EncryptionProvider::from_dek(const Key& key) { return EncryptionProvider(key); }

EncryptionProvider::~EncryptionProvider() { OPENSSL_cleanse(key_.data(), key_.size()); }

Digest EncryptionProvider::keyed_digest(std::string_view context, std::string_view text) const {
  // A key of its own for each use (never the cipher's key itself), then the
  // keyed hash under it.
  const std::string context_text(context);
  Key derived;
  blake3_hasher hasher;
  blake3_hasher_init_derive_key(&hasher, context_text.c_str());
  blake3_hasher_update(&hasher, key_.data(), key_.size());
  blake3_hasher_finalize(&hasher, derived.data(), derived.size());
  blake3_hasher_init_keyed(&hasher, derived.data());
  blake3_hasher_update(&hasher, text.data(), text.size());
  Digest out;
  blake3_hasher_finalize(&hasher, out.data(), out.size());
  OPENSSL_cleanse(derived.data(), derived.size());
  return out;
}

Result<Bytes> EncryptionProvider::encrypt_bytes(ByteView plaintext) const {
  const size_t n = plaintext.size();
  Bytes out(kNonceBytes + n + kTagBytes);
  uint8_t* nonce = out.data();
  uint8_t* body = out.data() + kNonceBytes;
  uint8_t* tag = body + n;
  if (RAND_bytes(nonce, static_cast<int>(kNonceBytes)) != 1) return KeldariumError::encryption(kEncryptFailed);

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int final_len = 0;
  if (!ctx || EVP_EncryptInit_ex2(ctx.get(), aes_256_gcm(), key_.data(), nonce, nullptr) != 1 ||
      !cipher_update(ctx.get(), true, plaintext.data(), n, body) ||
      EVP_EncryptFinal_ex(ctx.get(), tag, &final_len) != 1 || final_len != 0 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes), tag) != 1) {
    return KeldariumError::encryption(kEncryptFailed);
  }
  return out;
}

Result<Bytes> EncryptionProvider::decrypt_bytes(ByteView sealed) const {
  if (sealed.size() < kNonceBytes) return KeldariumError::encryption(kCiphertextTooShort);
  if (sealed.size() < kSealOverheadBytes) return KeldariumError::encryption(kDecryptFailed);

  const size_t n = sealed.size() - kSealOverheadBytes;
  const uint8_t* nonce = sealed.data();
  const uint8_t* body = sealed.data() + kNonceBytes;
  // The tag control takes a mutable pointer even when it only reads.
  std::array<uint8_t, kTagBytes> tag;
  std::memcpy(tag.data(), body + n, kTagBytes);

  Bytes out(n);
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int final_len = 0;
  // EVP_DecryptFinal_ex verifies the tag with a constant-time comparison.
  if (!ctx || EVP_DecryptInit_ex2(ctx.get(), aes_256_gcm(), key_.data(), nonce, nullptr) != 1 ||
      !cipher_update(ctx.get(), false, body, n, out.data()) ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes), tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out.data() + n, &final_len) != 1) {
    // What was decrypted is unauthenticated; leave none of it in memory.
    if (!out.empty()) OPENSSL_cleanse(out.data(), out.size());
    return KeldariumError::encryption(kDecryptFailed);
  }
  return out;
}

Result<std::string> EncryptionProvider::encrypt_string(std::string_view plaintext) const {
  KD_TRY(Bytes sealed, encrypt_bytes(ByteView(reinterpret_cast<const uint8_t*>(plaintext.data()), plaintext.size())));
  return base64_encode(sealed);
}

Result<std::string> EncryptionProvider::decrypt_string(std::string_view sealed_text) const {
  auto sealed = base64_decode(sealed_text);
  if (!sealed.ok()) return KeldariumError::encryption("base64 decode: " + sealed.error().text());
  KD_TRY(Bytes plain, decrypt_bytes(*sealed));
  std::string text(plain.begin(), plain.end());
  if (!unicode::is_valid_utf8(text)) return KeldariumError::encryption("invalid UTF-8: " + utf8_error_text(text));
  return text;
}

Result<Bytes> wrap_dek(const Key& master, const Key& dek) {
  return EncryptionProvider::from_dek(master).encrypt_bytes(dek);
}

Result<Key> unwrap_dek(const Key& master, ByteView wrapped) {
  KD_TRY(Bytes plain, EncryptionProvider::from_dek(master).decrypt_bytes(wrapped));
  auto key = key_from_bytes(plain);
  if (!plain.empty()) OPENSSL_cleanse(plain.data(), plain.size());
  if (!key) {
    return KeldariumError::encryption("DEK wrong length: expected 32, got " + std::to_string(plain.size()));
  }
  return *key;
}

}  // namespace keldarium
