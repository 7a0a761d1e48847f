// Reader and runner of tokenizer definitions in the published tokenizer.json
// format, as far as static embedding models need them: the added (special)
// tokens, the normaliser, the pre-tokeniser and the model sections, giving a
// text's token ids with no special tokens added around it. Supported are the
// BERT-style WordPiece family (BertNormalizer, BertPreTokenizer, WordPiece and
// WordLevel) and Unigram with Metaspace, plus the small normalisers and
// pre-tokenisers such files combine them with. Padding, truncation,
// post-processing and decoding sections are not read: the static model sets
// its own length limit and never adds special tokens.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace keldarium::embedder {

// Hash map from token text to id that looks up by string_view without
// building a string.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using TokenMap = std::unordered_map<std::string, uint32_t, TextHash, std::equal_to<>>;

struct NormalizerStep;
struct PreTokenizerStep;
struct TokenModel;

class Tokenizer {
 public:
  // Parses the JSON text of a tokenizer.json file. Errors are ModelLoading
  // with a text naming the unsupported or malformed part.
  static Result<Tokenizer> from_json(std::string_view json_text);

  Tokenizer(Tokenizer&&) noexcept;
  Tokenizer& operator=(Tokenizer&&) noexcept;
  ~Tokenizer();

  // Token ids of a text, without special tokens added. Stops once `limit`
  // ids are produced (the result then holds exactly `limit` ids).
  std::vector<uint32_t> encode(std::string_view text, size_t limit = SIZE_MAX) const;

  // Id of a token text: added tokens first, then the model's vocabulary.
  std::optional<uint32_t> token_to_id(std::string_view token) const;
  // The id that stands for an unknown token, when the model has one.
  std::optional<uint32_t> unk_id() const { return unk_id_; }
  // The whole vocabulary (model and added tokens, an added token overriding a
  // model token of the same text), as token text -> id.
  TokenMap vocabulary() const;

 private:
  Tokenizer();
  struct AddedToken;
  struct Piece;
  void split_added(std::vector<Piece>& pieces, bool normalized_tokens) const;
  // Normalises in place; true when the result still begins with a character
  // that stems from the text's first one.
  bool normalize(std::u32string& text) const;

  std::vector<AddedToken> added_;
  std::unordered_set<char32_t> added_first_;  // first characters of added tokens
  bool has_raw_added_ = false, has_normalized_added_ = false;
  std::vector<NormalizerStep> normalizer_;
  std::vector<PreTokenizerStep> pre_tokenizer_;
  std::unique_ptr<TokenModel> model_;
  std::optional<uint32_t> unk_id_;
};

}  // namespace keldarium::embedder
