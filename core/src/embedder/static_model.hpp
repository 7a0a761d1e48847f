// Static token-embedding models: a tokenizer plus one matrix with a row per
// token. A text's vector is the mean of its tokens' rows, normalised when the
// model's config asks for it. Loads the published folder layout
// (model.safetensors, tokenizer.json, config.json) and computes vectors the
// way that layout's reference runtime does: no special tokens added, unknown
// tokens dropped, the text cut to the length limit before and after
// tokenising, an empty token list giving the zero vector.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "embedder/tokenizer.hpp"

namespace keldarium::embedder {

class StaticModel {
 public:
  // Loads a model folder; errors are ModelLoading with a text naming the
  // file and the fault.
  static Result<StaticModel> load(const std::filesystem::path& folder);
  // Builds a model from the contents of the three files.
  static Result<StaticModel> from_parts(std::string_view tokenizer_json, Bytes safetensors,
                                        std::string_view config_json);

  size_t dim() const { return dim_; }
  bool normalizes() const { return normalize_; }
  std::optional<size_t> max_length() const { return max_length_; }

  std::vector<float> encode(std::string_view text) const;
  std::vector<std::vector<float>> encode_batch(const std::vector<std::string>& texts) const;
  // The token ids that make up a text's vector (after the length limit and
  // with unknown tokens removed).
  std::vector<uint32_t> token_ids(std::string_view text) const;

 private:
  StaticModel() = default;
  std::shared_ptr<const Tokenizer> tokenizer_;
  std::vector<float> rows_;                // rows x dim_, row-major
  std::optional<std::vector<float>> weights_;     // per token id
  std::optional<std::vector<uint32_t>> mapping_;  // token id -> row
  size_t dim_ = 0;
  size_t n_rows_ = 0;
  bool normalize_ = false;
  std::optional<size_t> max_length_;
  size_t median_token_chars_ = 0;
};

}  // namespace keldarium::embedder
