// The model section of a tokenizer definition: maps one pre-tokenised word
// (UTF-8) to token ids. WordPiece (greedy longest match with a continuation
// prefix), WordLevel (whole-word lookup) and Unigram (best-scoring
// segmentation over the piece lattice) are supported.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"
#include "embedder/tokenizer.hpp"

namespace keldarium::embedder {

struct TokenModel {
  virtual ~TokenModel() = default;
  // Appends the ids of one word.
  virtual void tokenize(std::string_view word, std::vector<uint32_t>& out) const = 0;
  virtual std::optional<uint32_t> token_to_id(std::string_view token) const = 0;
  virtual TokenMap vocabulary() const = 0;
  // The unknown token's text (WordPiece, WordLevel) or, for models that name
  // it by id, its id (Unigram).
  virtual std::optional<std::string> unk_token() const { return std::nullopt; }
  virtual std::optional<uint32_t> unk_id() const { return std::nullopt; }
};

Result<std::unique_ptr<TokenModel>> parse_token_model(const nlohmann::json& model);

}  // namespace keldarium::embedder
