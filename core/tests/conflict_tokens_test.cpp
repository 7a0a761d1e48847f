/*
 * Checks two building blocks of conflict detection: splitting text into sets of words and decoding
 * embeddings as they are stored. Both are table driven, with one expected value per input form, so
 * that differences in punctuation, accents, encryption or compression must not change the result.
 */
#include <gtest/gtest.h>

#include "base/blob.hpp"
#include "base/crypto.hpp"
#include "distributed/token_sets.hpp"
#include "engine/indices.hpp"

namespace conflict_tokens_tests {

namespace {

using namespace keldarium;

TEST(ConflictTokensTest, TokenAndWordSets) {
  struct Case {
    const char* text;
    TokenSet tokens;
    TokenSet words;
  };
  // Tokens are lower-cased and words keep their case, so "Monday," and "monday." make one token
  // but two words. Punctuation is stripped only at the ends, which keeps the hyphen in "e-mail",
  // and pieces made of nothing else vanish.
  const Case cases[] = {
      {"Meeting on Monday, then monday.", {"meeting", "on", "monday", "then"}, {"Meeting", "on", "Monday", "then", "monday"}},
      {"  e-mail\t(it's)  \u00c9T\u00c9 ", {"e-mail", "it's", "\u00e9t\u00e9"}, {"e-mail", "it's", "\u00c9T\u00c9"}},
      {"-- ... !!", {}, {}},
      {"", {}, {}},
      {"\u0130stanbul 42nd", {"i\u0307stanbul", "42nd"}, {"\u0130stanbul", "42nd"}},
      // A decomposed accent, also one that ends a word, is the composed word.
      {"Zu\u0308rich cafe\u0301", {"z\u00fcrich", "caf\u00e9"}, {"Z\u00fcrich", "caf\u00e9"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(token_set(c.text), c.tokens) << c.text;
    EXPECT_EQ(word_set(c.text), c.words) << c.text;
  }
  TokenSet a = token_set("we deploy on AWS today");
  TokenSet b = token_set("We deploy on gcp, today!");
  // The difference is one-sided: it lists what the first set has and the second lacks, so swapping
  // the arguments turns aws into gcp.
  EXPECT_EQ(token_difference_sets(a, b), (std::vector<std::string>{"aws"}));
  EXPECT_EQ(token_difference_sets(b, a), (std::vector<std::string>{"gcp"}));
  EXPECT_TRUE(token_difference_sets(a, a).empty());
}

TEST(ConflictTokensTest, StoredEmbeddingDecode) {
  const std::vector<float> v = {0.5f, -1.0f, 2.0f};
  Key key{};
  key[0] = 9;
  std::optional<EncryptionProvider> provider(EncryptionProvider::from_dek(key));
  std::optional<EncryptionProvider> none;
  Bytes hot = serialize_f32(v);
  Bytes cold = *compress_embedding(v);
  struct Case {
    // Points at the locals above, which must outlive the table.
    const std::optional<EncryptionProvider>* p;
    Bytes stored;
    bool cold;
  };
  // Encryption wraps the already compressed bytes, so decoding decrypts first and decompresses
  // second. All four forms must come back to the same plain bytes.
  const Case cases[] = {{&none, hot, false},
                        {&none, cold, true},
                        {&provider, *provider->encrypt_bytes(hot), false},
                        {&provider, *provider->encrypt_bytes(cold), true}};
  for (const Case& c : cases) {
    auto blob = decode_stored_embedding(*c.p, c.stored, c.cold);
    ASSERT_TRUE(blob.ok()) << blob.error().display();
    EXPECT_EQ(*blob, hot);
    auto vec = decode_stored_vector(*c.p, c.stored, c.cold);
    ASSERT_TRUE(vec.ok()) << vec.error().display();
    EXPECT_EQ(*vec, v);
  }
  // Ciphertext is never taken for a vector, and a frame that does not
  // decompress is an error, not an empty vector.
  auto sealed_plain = decode_stored_vector(provider, hot, false);
  ASSERT_FALSE(sealed_plain.ok());
  EXPECT_EQ(sealed_plain.error().kind(), ErrorKind::Encryption);
  // Uncompressed bytes marked as cold have to fail, so the tier flag must match how the row was
  // written.
  EXPECT_FALSE(decode_stored_vector(none, hot, true).ok());
}

}  // namespace

}  // namespace conflict_tokens_tests
