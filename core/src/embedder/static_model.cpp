// Loading and encoding of static models. The length limit (config
// "max_length", 512 when absent, none when null) applies twice, as in the
// reference runtime: the text is first cut to limit x median token length
// characters, which bounds tokenising work on huge texts, and then the token
// list is cut to the limit. Unknown tokens are removed after that cut.
#include "embedder/static_model.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <thread>

#include "embedder/safetensors.hpp"

namespace keldarium::embedder {

namespace {

// Turns a text into one vector by averaging the matrix rows of its tokens. The load step reads
// three files and hands them to from_parts, which checks tokenizer, tensors and config against
// each other. Encoding then takes ids from token_ids, looks up a row and an optional weight for
// each, and averages them. Those lookups have no bounds checks, so they rely on from_parts having
// matched the tables to the vocabulary's ids. Encoding changes no member, which lets encode_batch
// share one model among threads.
constexpr size_t kDefaultMaxLength = 512;
constexpr size_t kMaxBatchThreads = 4;
// A further thread is used only once each would have this many texts: 255 texts run on the calling
// thread, 256 may use two.
constexpr size_t kTextsPerBatchThread = 128;

Result<std::string> read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return KeldariumError::model_loading("cannot open " + p.string());
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return KeldariumError::model_loading("cannot read " + p.string());
  return data;
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so a two-byte letter counts
// once. The text is not validated.
size_t utf8_chars(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// The first `chars` characters of a UTF-8 text.
std::string_view utf8_prefix(std::string_view s, size_t chars) {
  // The cut falls just before the lead byte of the character after the last one kept, so no
  // character is split. With "né!" and 2 characters, the result is the first three bytes.
  size_t seen = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (seen == chars) return s.substr(0, i);
      ++seen;
    }
  }
  return s;
}

}  // namespace

Result<StaticModel> StaticModel::load(const std::filesystem::path& folder) {
  KD_TRY(std::string tok, read_file(folder / "tokenizer.json"));
  KD_TRY(std::string tensors, read_file(folder / "model.safetensors"));
  KD_TRY(std::string config, read_file(folder / "config.json"));
  return from_parts(tok, Bytes(tensors.begin(), tensors.end()), config);
}

Result<StaticModel> StaticModel::from_parts(std::string_view tokenizer_json, Bytes safetensors,
                                            std::string_view config_json) {
  StaticModel m;
  nlohmann::json config = nlohmann::json::parse(config_json, nullptr, false);
  if (config.is_discarded() || !config.is_object())
    return KeldariumError::model_loading("config.json: not a JSON object");
  // A value that is not a boolean is ignored and leaves the member's default in place.
  if (auto it = config.find("normalize"); it != config.end() && it->is_boolean()) m.normalize_ = it->get<bool>();
  if (auto it = config.find("max_length"); it == config.end()) {
    m.max_length_ = kDefaultMaxLength;
  } else if (it->is_number_unsigned()) {
    // Negative and fractional numbers are not unsigned, so they reach the error below, while null
    // leaves the limit unset.
    m.max_length_ = it->get<size_t>();
  } else if (!it->is_null()) {
    return KeldariumError::model_loading("config.json: max_length is neither a count nor null");
  }

  KD_TRY(Tokenizer tok, Tokenizer::from_json(tokenizer_json));
  KD_TRY(SafetensorsFile file, SafetensorsFile::parse(std::move(safetensors)));
  const TensorInfo* emb = file.find("embeddings");
  if (!emb) return KeldariumError::model_loading("model.safetensors: no tensor \"embeddings\"");
  if (emb->shape.size() != 2 || emb->shape[1] == 0)
    return KeldariumError::model_loading("model.safetensors: \"embeddings\" is not a non-empty matrix");
  KD_TRY(m.rows_, file.to_f32(*emb));
  m.n_rows_ = emb->shape[0];
  m.dim_ = emb->shape[1];

  TokenMap vocab = tok.vocabulary();
  // The highest id matters as well as the token count, because ids may have gaps and the tables
  // are indexed by id.
  uint64_t max_id = 0;
  std::vector<size_t> lengths;
  lengths.reserve(vocab.size());
  for (const auto& [text, id] : vocab) {
    max_id = std::max<uint64_t>(max_id, id);
    lengths.push_back(utf8_chars(text));
  }
  const size_t id_space = vocab.empty() ? 0 : max_id + 1;

  if (const TensorInfo* map = file.find("mapping")) {
    KD_TRY(std::vector<int64_t> raw, file.to_i64(*map));
    // A longer mapping is accepted, but each entry is still checked, including those past the last
    // vocabulary id.
    if (raw.size() < id_space)
      return KeldariumError::model_loading("model.safetensors: \"mapping\" is shorter than the vocabulary");
    std::vector<uint32_t> mapping(raw.size());
    for (size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] < 0 || static_cast<uint64_t>(raw[i]) >= m.n_rows_)
        return KeldariumError::model_loading("model.safetensors: \"mapping\" points outside \"embeddings\"");
      mapping[i] = static_cast<uint32_t>(raw[i]);
    }
    // Without a mapping the token id is itself the row number, so ids and rows must agree. Three
    // tokens with ids 0, 1 and 5 match three rows in count, yet id_space is 6 and the model is
    // rejected.
    m.mapping_ = std::move(mapping);
  } else if (vocab.size() != m.n_rows_ || id_space > m.n_rows_) {
    return KeldariumError::model_loading("model.safetensors: " + std::to_string(m.n_rows_) +
                                         " rows for a vocabulary of " + std::to_string(vocab.size()) + " tokens");
  }
  // Weights are indexed by token id, not by matrix row, so tokens mapped to the same row can still
  // weigh differently.
  if (const TensorInfo* w = file.find("weights")) {
    KD_TRY(std::vector<float> weights, file.to_f32(*w));
    if (weights.size() < id_space)
      return KeldariumError::model_loading("model.safetensors: \"weights\" is shorter than the vocabulary");
    m.weights_ = std::move(weights);
  }

  // Median of the token lengths in characters, truncated to a whole number.
  if (!lengths.empty()) {
    // A partial sort suffices: nth_element puts the upper middle value at mid and nothing larger
    // before it, so the lower middle is the maximum of the left part. Lengths 1, 4, 2, 7 give
    // upper 4, lower 2 and median 3.
    size_t mid = lengths.size() / 2;
    std::nth_element(lengths.begin(), lengths.begin() + mid, lengths.end());
    size_t upper = lengths[mid];
    if (lengths.size() % 2 == 1) {
      m.median_token_chars_ = upper;
    } else {
      size_t lower = *std::max_element(lengths.begin(), lengths.begin() + mid);
      m.median_token_chars_ = (lower + upper) / 2;
    }
  }
  m.tokenizer_ = std::make_shared<const Tokenizer>(std::move(tok));
  return m;
}

std::vector<uint32_t> StaticModel::token_ids(std::string_view text) const {
  size_t limit = SIZE_MAX;
  if (max_length_) {
    limit = *max_length_;
    // With a limit of 512 and a median of 6, the text is cut to 3072 characters. If the product
    // wraps, the division below no longer gives the limit back, and the character cut is dropped
    // while the token limit still holds.
    size_t chars = *max_length_ * median_token_chars_;
    if (median_token_chars_ != 0 && chars / median_token_chars_ != *max_length_) chars = SIZE_MAX;
    text = utf8_prefix(text, chars);
  }
  std::vector<uint32_t> ids = tokenizer_->encode(text, limit);
  // The list is not refilled after this, so it may be shorter than the limit, or empty, even for a
  // long text.
  if (auto unk = tokenizer_->unk_id()) std::erase(ids, *unk);
  return ids;
}

std::vector<float> StaticModel::encode(std::string_view text) const {
  std::vector<uint32_t> ids = token_ids(text);
  // Sums are kept in double so that rounding errors stay small over many tokens; only the final
  // values are narrowed to float.
  std::vector<double> sum(dim_, 0.0);
  for (uint32_t id : ids) {
    size_t row = mapping_ ? (*mapping_)[id] : id;
    const float* r = rows_.data() + row * dim_;
    double w = weights_ ? (*weights_)[id] : 1.0;
    for (size_t k = 0; k < dim_; ++k) sum[k] += w * r[k];
  }
  std::vector<float> out(dim_, 0.0f);
  // A text with no usable token gives a zero vector of full length, which also avoids dividing by
  // zero below.
  if (ids.empty()) return out;
  double norm = 0;
  for (size_t k = 0; k < dim_; ++k) {
    // Divides by the number of tokens, not by the sum of their weights. Values 2 and 4 with
    // weights 1 and 3 give (2 + 12) / 2 = 7.
    sum[k] /= static_cast<double>(ids.size());
    norm += sum[k] * sum[k];
  }
  // The reference adds a tiny constant instead of testing for zero.
  double scale = normalize_ ? 1.0 / (std::sqrt(norm) + 1e-32) : 1.0;
  // With normalisation, a mean of (3, 4) has norm 5 and becomes (0.6, 0.8). A zero mean stays
  // zero, since 0 times the huge scale is 0.
  for (size_t k = 0; k < dim_; ++k) out[k] = static_cast<float>(sum[k] * scale);
  return out;
}

std::vector<std::vector<float>> StaticModel::encode_batch(const std::vector<std::string>& texts) const {
  std::vector<std::vector<float>> out(texts.size());
  // Large batches are shared among a few threads; each text is independent
  // and the model is read-only, so the result does not depend on the split.
  size_t threads = std::min<size_t>({kMaxBatchThreads, std::max(1u, std::thread::hardware_concurrency()),
                                     texts.size() / kTextsPerBatchThread});
  // Fewer than 128 texts make the quotient 0, so this also covers small and empty batches.
  if (threads <= 1) {
    for (size_t i = 0; i < texts.size(); ++i) out[i] = encode(texts[i]);
    return out;
  }
  std::vector<std::jthread> workers;
  workers.reserve(threads - 1);
  auto run = [&](size_t w) {
    // Worker w takes texts w, w + threads, w + 2 * threads and so on. No two workers write the
    // same element of out, which was sized beforehand, so no lock is needed.
    for (size_t i = w; i < texts.size(); i += threads) out[i] = encode(texts[i]);
  };
  for (size_t w = 1; w < threads; ++w) workers.emplace_back(run, w);
  // The calling thread does share 0 itself, which is why only threads - 1 workers are started.
  run(0);
  for (auto& w : workers) w.join();  // before `out` is returned (moved)
  return out;
}

}  // namespace keldarium::embedder
