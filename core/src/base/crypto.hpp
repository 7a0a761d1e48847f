// Encryption at rest: the AES-256-GCM cipher over one 32-byte key, the
// secure random source, and wrapping of the data key under the master key.
//
// A sealed value is nonce (12 bytes) || ciphertext || tag (16 bytes), with no
// associated data; a sealed text is the standard padded Base64 of a sealed
// value. Every nonce comes from OpenSSL's OS-seeded generator, which reseeds
// itself in a forked child, so two processes sharing a key never draw the same
// nonce stream.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/digest.hpp"
#include "base/error.hpp"

namespace keldarium {

inline constexpr size_t kKeyBytes = 32;
inline constexpr size_t kNonceBytes = 12;
inline constexpr size_t kTagBytes = 16;
// Overhead of one seal: a sealed value is this much longer than its plaintext.
inline constexpr size_t kSealOverheadBytes = kNonceBytes + kTagBytes;
// A wrapped data key: the sealed value of 32 bytes.
inline constexpr size_t kWrappedKeyBytes = kKeyBytes + kSealOverheadBytes;

using Key = std::array<uint8_t, kKeyBytes>;

// n bytes from the cryptographically secure generator. Fails (Encryption,
// "random source failed") only when the generator cannot be seeded.
Result<Bytes> random_bytes(size_t n);

// A fresh 32-byte key from the secure generator.
Result<Key> generate_key();

// The key held in a byte string of exactly 32 bytes; nullopt for any other
// length (hosts hand keys over as byte strings).
std::optional<Key> key_from_bytes(ByteView bytes);

// AES-256-GCM over one key. Immutable after creation and safe to use from any
// number of threads at once. The key is wiped when the provider goes away.
class EncryptionProvider {
 public:
  static EncryptionProvider from_dek(const Key& key);

  EncryptionProvider(const EncryptionProvider&) = default;
  EncryptionProvider& operator=(const EncryptionProvider&) = default;
  EncryptionProvider(EncryptionProvider&&) = default;
  EncryptionProvider& operator=(EncryptionProvider&&) = default;
  ~EncryptionProvider();

  // Seals under a fresh nonce: Encryption "encrypt failed" on any cipher failure.
  Result<Bytes> encrypt_bytes(ByteView plaintext) const;
  // Opens a sealed value: Encryption "ciphertext too short" below 12 bytes,
  // "decrypt failed (wrong key?)" for anything else that does not verify.
  Result<Bytes> decrypt_bytes(ByteView sealed) const;

  // Sealed text of a UTF-8 text.
  Result<std::string> encrypt_string(std::string_view plaintext) const;
  // Opens a sealed text: the errors of decrypt_bytes, "base64 decode: ..." for
  // text that is not canonical padded Base64, "invalid UTF-8: ..." for a
  // plaintext that is not UTF-8.
  Result<std::string> decrypt_string(std::string_view sealed_text) const;

  // The BLAKE3 keyed hash of `text` under a key derived from this provider's
  // key for `context`. For a column that keys rows by their text and is
  // looked up by equality: one text always gives one digest, and the digest
  // tells nothing about the text to anyone without the key.
  Digest keyed_digest(std::string_view context, std::string_view text) const;

 private:
  explicit EncryptionProvider(const Key& key) : key_(key) {}
  Key key_;
};

// The data key sealed under the master key: 60 bytes.
Result<Bytes> wrap_dek(const Key& master, const Key& dek);
// Opens a wrapped data key: the errors of decrypt_bytes, or Encryption
// "DEK wrong length: expected 32, got N" when the plaintext is not 32 bytes.
Result<Key> unwrap_dek(const Key& master, ByteView wrapped);

}  // namespace keldarium
