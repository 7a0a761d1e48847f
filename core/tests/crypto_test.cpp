// Encryption at rest, Base64 and digests: round trips, the exact failure
// texts callers show, known-answer vectors, and nonce freshness across
// threads and across fork().
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.hpp"
#include "base/crypto.hpp"
#include "base/digest.hpp"

namespace crypto_tests {

using namespace keldarium;

namespace {

// Takes its length from the view. A plain C string passed in ends at its first NUL, so text with
// an embedded NUL must arrive as a sized string.
Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Reads two digits at a time, so "530f" becomes the bytes 0x53 and 0x0F. An odd digit left at the
// end is dropped without notice, and std::stoi throws on a pair that doesn't start with a hex
// digit, so vectors must be typed in full.
Bytes from_hex(std::string_view hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

// Writes the high four bits first and in lower case. The expected digests are compared as strings,
// so their literals must be lower case too.
std::string to_hex(ByteView bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

// Byte i is seed + 7 * i modulo 256, so seed 3 gives 3, 10, 17 and so on. Two different seeds
// differ in every byte, which makes fixed_key(3) and fixed_key(4) a reliable right key and wrong
// key that stay the same from run to run.
Key fixed_key(uint8_t seed) {
  Key k;
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(seed + i * 7);
  return k;
}

// Compares text(), which lacks the "encryption error: " prefix that display() adds. The EXPECT
// checks don't stop the caller, so a loop over cases goes on and reports each mismatch.
void expect_encryption_error(const KeldariumError& err, const std::string& text) {
  EXPECT_EQ(err.kind(), ErrorKind::Encryption);
  EXPECT_EQ(err.text(), text);
}

// ---- Base64 ----

TEST(Base64Test, Rfc4648Vectors) {
  // Lengths 0 to 6 cover each remainder modulo 3 twice or more, and with it the three endings: no
  // padding, "==" and "=".
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : cases) {
    SCOPED_TRACE(plain);
    EXPECT_EQ(base64_encode(bytes_of(plain)), encoded);
    auto decoded = base64_decode(encoded);
    // Must be an ASSERT: it leaves the test before the dereference below could touch a result that
    // holds an error.
    ASSERT_TRUE(decoded.ok()) << decoded.error().text();
    EXPECT_EQ(*decoded, bytes_of(plain));
  }
}

TEST(Base64Test, EveryByteValueRoundTripsThroughTheStandardAlphabet) {
  Bytes all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<uint8_t>(i));
  // 254, 255 and 256 leave remainders 2, 0 and 1 modulo 3, so the long inputs also end in each of
  // the three padding forms.
  for (size_t len : {254u, 255u, 256u}) {
    Bytes input(all.begin(), all.begin() + len);
    const std::string text = base64_encode(input);
    EXPECT_EQ(text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
              std::string::npos);
    auto back = base64_decode(text);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, input);
  }
  // Pins the last two symbols of the alphabet. The bits 11111011 11111111 split into 62, 63 and,
  // filled with two zero bits, 60: "+", "/" and "8", then one "=".
  EXPECT_EQ(base64_encode(Bytes{0xFB, 0xFF}), "+/8=");
}

TEST(Base64Test, DecoderAcceptsOnlyCanonicalPaddedText) {
  // Symbols are reported by their decimal byte value and offsets count from zero, while the input
  // length includes the padding. For the trailing-bit cases, "h" is 33, or 100001, and only its
  // top two bits belong to the byte; the low four must be zero, as in "g", which is 32. In the
  // same way "9" is 61, or 111101, where "8" is 60, or 111100.
  const std::pair<const char*, const char*> cases[] = {
      {"Zg", "Invalid padding"},                            // padding missing
      {"Zm8", "Invalid padding"},                           // padding missing
      {"Zg=", "Invalid padding"},                           // padding short
      {"Zg===", "Invalid padding"},                         // padding long
      {"Zm9v=", "Invalid padding"},                         // padding on a full group
      {"Z", "Invalid input length: 1"},                     // six bits never make a byte
      {"Zm9vY===", "Invalid input length: 8"},
      {"Zm-v", "Invalid symbol 45, offset 2."},             // URL-safe alphabet
      {"Zm_v", "Invalid symbol 95, offset 2."},
      {"Zm 9v", "Invalid symbol 32, offset 2."},            // whitespace is not skipped
      {"Zm9v\n", "Invalid symbol 10, offset 4."},
      {"Zg==Zg==", "Invalid symbol 61, offset 2."},         // padding in the middle
      {"Zh==", "Invalid last symbol 104, offset 1."},       // non-zero trailing bits
      {"Zm9=", "Invalid last symbol 57, offset 2."},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text);
    auto decoded = base64_decode(text);
    ASSERT_FALSE(decoded.ok());
    // The decoder itself reports InvalidInput. The same fault met through decrypt_string is an
    // Encryption error whose text starts with "base64 decode: ".
    EXPECT_EQ(decoded.error().kind(), ErrorKind::InvalidInput);
    EXPECT_EQ(decoded.error().text(), message);
  }
}

// ---- Keys and sealing ----

TEST(CryptoTest, RandomSourceAndKeys) {
  // Asking for no bytes succeeds with an empty buffer; it is not an error.
  auto none = random_bytes(0);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  auto some = random_bytes(100);
  ASSERT_TRUE(some.ok());
  EXPECT_EQ(some->size(), 100u);

  auto a = generate_key(), b = generate_key();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(*a, *b);

  // Exactly 32 bytes make a key. One byte less or more gives no key, rather than a padded or cut
  // one.
  EXPECT_TRUE(key_from_bytes(Bytes(32, 1)).has_value());
  EXPECT_FALSE(key_from_bytes(Bytes(31, 1)).has_value());
  EXPECT_FALSE(key_from_bytes(Bytes(33, 1)).has_value());
}

// Assembles the sealed bytes by hand as nonce, ciphertext and tag, then opens them. The check goes
// through decryption because encrypt_bytes draws its own nonce, so its output can't be compared
// with a fixed vector. A change of layout would break data already stored, even if round trips
// still passed.
TEST(CryptoTest, SealedLayoutMatchesAes256GcmKnownAnswer) {
  // All-zero key and nonce: the GCM reference vectors for AES-256.
  const auto zero = EncryptionProvider::from_dek(Key{});
  const Bytes nonce(12, 0);

  // An empty plaintext leaves just the 12-byte nonce and the 16-byte tag, 28 bytes in all, the
  // shortest input that can open.
  Bytes empty_sealed = nonce;
  const Bytes empty_tag = from_hex("530f8afbc74536b9a963b4f1c4cb738b");
  empty_sealed.insert(empty_sealed.end(), empty_tag.begin(), empty_tag.end());
  auto opened_empty = zero.decrypt_bytes(empty_sealed);
  ASSERT_TRUE(opened_empty.ok()) << opened_empty.error().display();
  EXPECT_TRUE(opened_empty->empty());

  Bytes block_sealed = nonce;
  // The first 16 bytes are the ciphertext and the last 16 the tag.
  const Bytes body = from_hex("cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919");
  block_sealed.insert(block_sealed.end(), body.begin(), body.end());
  auto opened_block = zero.decrypt_bytes(block_sealed);
  ASSERT_TRUE(opened_block.ok()) << opened_block.error().display();
  EXPECT_EQ(*opened_block, Bytes(16, 0));
}

TEST(CryptoTest, SealAndOpenRoundTrip) {
  const auto provider = EncryptionProvider::from_dek(fixed_key(3));
  // The lengths sit on both sides of the 16-byte AES block, with the empty input and a run of many
  // blocks added.
  for (size_t len : {0u, 1u, 15u, 16u, 17u, 1000u}) {
    SCOPED_TRACE(len);
    Bytes plain(len);
    // As 31 is odd, the pattern repeats only after 256 bytes, so neighbouring blocks differ and a
    // swapped or repeated block would show.
    for (size_t i = 0; i < len; ++i) plain[i] = static_cast<uint8_t>(i * 31 + 5);
    auto first = provider.encrypt_bytes(plain);
    auto second = provider.encrypt_bytes(plain);
    ASSERT_TRUE(first.ok() && second.ok());
    EXPECT_EQ(first->size(), len + kSealOverheadBytes);
    EXPECT_NE(*first, *second);  // fresh nonce each time
    for (const Bytes* sealed : {&*first, &*second}) {
      auto opened = provider.decrypt_bytes(*sealed);
      ASSERT_TRUE(opened.ok());
      EXPECT_EQ(*opened, plain);
    }
  }
}

TEST(CryptoTest, OpeningFailuresHaveTheirTexts) {
  const auto provider = EncryptionProvider::from_dek(fixed_key(3));
  // Runs through each length from 0 to 27. Below 12 bytes there isn't even a whole nonce and the
  // text says so; from 12 on, a missing or partial tag is reported just like a wrong key.
  for (size_t len = 0; len < kSealOverheadBytes; ++len) {
    SCOPED_TRACE(len);
    auto opened = provider.decrypt_bytes(Bytes(len, 0xAB));
    ASSERT_FALSE(opened.ok());
    expect_encryption_error(opened.error(), len < kNonceBytes ? "ciphertext too short" : "decrypt failed (wrong key?)");
  }

  auto sealed = provider.encrypt_bytes(bytes_of("hello world"));
  ASSERT_TRUE(sealed.ok());
  // The 11-byte text seals to 39 bytes, so a single flipped bit is tried in each byte of the
  // nonce, the ciphertext and the tag.
  for (size_t pos = 0; pos < sealed->size(); ++pos) {
    SCOPED_TRACE(pos);
    Bytes altered = *sealed;
    altered[pos] ^= 0x01;
    auto opened = provider.decrypt_bytes(altered);
    ASSERT_FALSE(opened.ok());
    expect_encryption_error(opened.error(), "decrypt failed (wrong key?)");
  }

  Bytes truncated(sealed->begin(), sealed->end() - 1);
  Bytes extended = *sealed;
  extended.push_back(0);
  const auto other = EncryptionProvider::from_dek(fixed_key(4));
  // Holds pointers, so the providers and buffers aren't copied; they are locals that outlive the
  // loop.
  const std::pair<const EncryptionProvider*, const Bytes*> misuse[] = {
      {&provider, &truncated}, {&provider, &extended}, {&other, &*sealed}};
  for (const auto& [who, what] : misuse) {
    auto opened = who->decrypt_bytes(*what);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().display(), "encryption error: decrypt failed (wrong key?)");
  }
}

TEST(CryptoTest, SealedTextRoundTrip) {
  const auto provider = EncryptionProvider::from_dek(fixed_key(9));
  // The last string needs its explicit length of 10: built from the literal alone it would end at
  // the NUL and hold just "nul".
  for (std::string plain : {std::string(), std::string("ab"), std::string("naïve café — 日本語 ✓"),
                            std::string("nul\0inside", 10)}) {
    SCOPED_TRACE(plain);
    auto sealed = provider.encrypt_string(plain);
    ASSERT_TRUE(sealed.ok());
    // Padded Base64 takes 4 characters for each started group of 3 bytes. Empty text seals to 28
    // bytes and "ab" to 30, and both come to 40 characters.
    EXPECT_EQ(sealed->size(), (plain.size() + kSealOverheadBytes + 2) / 3 * 4);
    auto opened = provider.decrypt_string(*sealed);
    ASSERT_TRUE(opened.ok()) << opened.error().display();
    EXPECT_EQ(*opened, plain);
  }
}

TEST(CryptoTest, SealedTextFailuresHaveTheirTexts) {
  const auto provider = EncryptionProvider::from_dek(fixed_key(9));
  // Seals arbitrary bytes under the right key, so that decoding and authentication succeed and the
  // UTF-8 check is the step that refuses them.
  auto seal_bytes_as_text = [&](const Bytes& b) { return base64_encode(*provider.encrypt_bytes(b)); };

  // 3 + 28 = 31 bytes: the Base64 form ends in "==".
  std::string padded = *provider.encrypt_string("abc");
  // Guards the cut below, which would otherwise remove two data characters instead of the padding.
  ASSERT_EQ(padded.substr(padded.size() - 2), "==");
  const std::string unpadded = padded.substr(0, padded.size() - 2);
  std::string other_key_text = *EncryptionProvider::from_dek(fixed_key(10)).encrypt_string("abc");

  // The cases follow the stages of decrypt_string: Base64, length, authentication, UTF-8. "AAAA"
  // decodes to 3 bytes, less than a nonce, while 36 characters decode to 27, enough for a nonce
  // but one short of the 28-byte minimum. 0xED can't be followed by 0xA0, so that sequence is
  // invalid at its first byte; 0xE2 0x82 is a good start cut off by the end, hence "incomplete".
  const std::pair<std::string, std::string> cases[] = {
      {"not base64!", "base64 decode: Invalid symbol 32, offset 3."},
      {unpadded, "base64 decode: Invalid padding"},
      {"AAAA", "ciphertext too short"},
      {std::string(36, 'A'), "decrypt failed (wrong key?)"},
      {other_key_text, "decrypt failed (wrong key?)"},
      {seal_bytes_as_text(Bytes{'a', 0xFF, 'b'}), "invalid UTF-8: invalid utf-8 sequence of 1 bytes from index 1"},
      {seal_bytes_as_text(Bytes{'a', 0xED, 0xA0, 0x80}),  // an encoded surrogate
       "invalid UTF-8: invalid utf-8 sequence of 1 bytes from index 1"},
      {seal_bytes_as_text(Bytes{'a', 0xE2, 0x82}), "invalid UTF-8: incomplete utf-8 byte sequence from index 1"},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text);
    auto opened = provider.decrypt_string(text);
    ASSERT_FALSE(opened.ok());
    expect_encryption_error(opened.error(), message);
  }
}

TEST(CryptoTest, DataKeyWrapping) {
  const Key master = fixed_key(1);
  auto dek = generate_key();
  ASSERT_TRUE(dek.ok());

  auto wrapped = wrap_dek(master, *dek);
  ASSERT_TRUE(wrapped.ok());
  // A 32-byte key plus 28 bytes of overhead is 60. That divides by 3, so the stored text has 80
  // characters and no padding.
  EXPECT_EQ(wrapped->size(), kWrappedKeyBytes);
  const std::string stored = base64_encode(*wrapped);
  EXPECT_EQ(stored.size(), 80u);
  EXPECT_EQ(stored.find('='), std::string::npos);

  auto unwrapped = unwrap_dek(master, *base64_decode(stored));
  ASSERT_TRUE(unwrapped.ok());
  EXPECT_EQ(*unwrapped, *dek);

  auto wrong_master = unwrap_dek(fixed_key(2), *wrapped);
  ASSERT_FALSE(wrong_master.ok());
  expect_encryption_error(wrong_master.error(), "decrypt failed (wrong key?)");

  // Seals 16 bytes under the correct master key. They authenticate, so the length check after
  // opening is what must refuse them.
  auto short_key = EncryptionProvider::from_dek(master).encrypt_bytes(Bytes(16, 7));
  ASSERT_TRUE(short_key.ok());
  auto wrong_length = unwrap_dek(master, *short_key);
  ASSERT_FALSE(wrong_length.ok());
  expect_encryption_error(wrong_length.error(), "DEK wrong length: expected 32, got 16");

  auto too_short = unwrap_dek(master, Bytes(5, 0));
  ASSERT_FALSE(too_short.ok());
  expect_encryption_error(too_short.error(), "ciphertext too short");
}

TEST(CryptoTest, SharedProviderAcrossThreadsDrawsDistinctNonces) {
  const auto provider = EncryptionProvider::from_dek(fixed_key(5));
  constexpr int kThreads = 8, kSealsPerThread = 200;
  // Both vectors get their full size before a thread starts. Each thread then writes just its own
  // element, so no lock is needed and nothing moves under a running thread.
  std::vector<std::vector<Bytes>> nonces(kThreads);
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, t] {
      const Bytes plain = bytes_of("thread " + std::to_string(t));
      for (int i = 0; i < kSealsPerThread; ++i) {
        auto sealed = provider.encrypt_bytes(plain);
        if (!sealed.ok()) { ++failures[t]; continue; }
        auto opened = provider.decrypt_bytes(*sealed);
        if (!opened.ok() || *opened != plain) ++failures[t];
        nonces[t].emplace_back(sealed->begin(), sealed->begin() + kNonceBytes);
      }
    });
  }
  // The joins must come before the results are read, since nothing else orders the threads' writes
  // before these reads.
  for (auto& th : threads) th.join();
  std::set<Bytes> distinct;
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(failures[t], 0) << "thread " << t;
    distinct.insert(nonces[t].begin(), nonces[t].end());
  }
  // Eight threads with 200 seals each should leave 1600 entries; the set drops duplicates, so one
  // repeated nonce makes it smaller.
  EXPECT_EQ(distinct.size(), static_cast<size_t>(kThreads * kSealsPerThread));
}

TEST(CryptoTest, ForkedChildDoesNotRepeatTheParentsNonce) {
  const auto provider = EncryptionProvider::from_dek(fixed_key(6));
  const Bytes plain = bytes_of("same plaintext");
  ASSERT_TRUE(provider.encrypt_bytes(plain).ok());  // the generator is in use before the fork

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(fds[0]);
    auto sealed = provider.encrypt_bytes(plain);
    int status = 1;
    // Sends just the nonce. A write this small to a pipe isn't split, so anything but the full
    // count is a failure, passed on through the exit status.
    if (sealed.ok() && write(fds[1], sealed->data(), kNonceBytes) == static_cast<ssize_t>(kNonceBytes)) status = 0;
    close(fds[1]);
    // _exit ends the child here, without exit handlers or a second flush of inherited output
    // buffers, and keeps it from running on into the remaining tests.
    _exit(status);
  }
  // The parent must drop its own write end, or the read loop would never see end of file if the
  // child ended without writing.
  close(fds[1]);
  auto parent_sealed = provider.encrypt_bytes(plain);
  Bytes child_nonce(kNonceBytes);
  size_t got = 0;
  // A read may return fewer bytes than asked for, so it repeats until the nonce is whole; end of
  // file or an error leaves got short, which is checked below.
  while (got < kNonceBytes) {
    const ssize_t n = read(fds[0], child_nonce.data() + got, kNonceBytes - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fds[0]);
  int status = 0;
  // Reaps the child before the other results are checked, so a failed check on them leaves no
  // zombie behind.
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(got, kNonceBytes);
  ASSERT_TRUE(parent_sealed.ok());
  EXPECT_NE(Bytes(parent_sealed->begin(), parent_sealed->begin() + kNonceBytes), child_nonce);
}

// ---- Digests ----

TEST(CryptoTest, KeyedDigestIsFixedPerKeyAndContextAndHidesTheText) {
  const auto provider = EncryptionProvider::from_dek(fixed_key(3));
  const auto other = EncryptionProvider::from_dek(fixed_key(4));
  const Digest d = provider.keyed_digest("ctx one", "where is the kettle");
  EXPECT_EQ(provider.keyed_digest("ctx one", "where is the kettle"), d);
  // The first three vary one input each: text, context, key. The last is the unkeyed hash of the
  // same text, which must not equal the keyed digest.
  for (const Digest& differs : {provider.keyed_digest("ctx one", "where is the kettle?"),
                                provider.keyed_digest("ctx two", "where is the kettle"),
                                other.keyed_digest("ctx one", "where is the kettle"),
                                blake3_digest(bytes_of("where is the kettle"))}) {
    EXPECT_NE(differs, d);
  }
}

TEST(DigestTest, KnownAnswers) {
  // Fixed outputs catch a change that stays consistent with itself, such as a swapped algorithm,
  // which comparing two calls of the same function would miss.
  const std::pair<std::string, std::string> sha[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
  };
  for (const auto& [input, hex] : sha) EXPECT_EQ(to_hex(sha256(bytes_of(input))), hex) << input;

  const std::pair<std::string, std::string> b3[] = {
      {"", "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262"},
      {"abc", "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85"},
  };
  for (const auto& [input, hex] : b3) EXPECT_EQ(to_hex(blake3_digest(bytes_of(input))), hex) << input;
}

}  // namespace

}  // namespace crypto_tests
