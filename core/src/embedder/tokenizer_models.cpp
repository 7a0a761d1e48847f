// WordPiece, WordLevel and Unigram models of the tokenizer.json format, with
// the published behaviour on the edges: a WordPiece word longer than its
// character limit, or with any part missing from the vocabulary, becomes the
// unknown token as a whole; Unigram scores an uncovered character with the
// lowest piece score minus 10 and fuses runs of unknown characters into one
// unknown token.
#include "embedder/tokenizer_models.hpp"

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>

namespace keldarium::embedder {

using nlohmann::json;

namespace {

// The prefix places every failure of this parser in the tokenizer file, so callers of
// parse_token_model can pass the text on unchanged.
KeldariumError bad_model(const std::string& what) { return KeldariumError::model_loading("tokenizer.json: " + what); }

// Length in bytes of the character a lead byte opens: 0xC3 gives 2, 0xE2 gives 3. A stray
// continuation byte or invalid lead counts as 1, never 0, so a loop stepping by this value always
// advances.
size_t utf8_len(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead >> 5) == 0x6) return 2;
  if ((lead >> 4) == 0xE) return 3;
  if ((lead >> 3) == 0x1E) return 4;
  return 1;
}

// Counts the bytes that are not continuation bytes (10xxxxxx), so "é" (C3 A9) is one character.
size_t utf8_char_count(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// Negative, fractional or non-numeric ids fail the whole load. An empty object passes here;
// WordPiece then fails on its missing unknown token, while WordLevel accepts it.
Result<TokenMap> read_vocab_object(const json& model) {
  auto it = model.find("vocab");
  if (it == model.end() || !it->is_object()) return bad_model("model vocab is not an object");
  TokenMap vocab;
  vocab.reserve(it->size());
  for (auto v = it->begin(); v != it->end(); ++v) {
    if (!v->is_number_unsigned()) return bad_model("vocab id of \"" + v.key() + "\" is not a count");
    vocab.emplace(v.key(), v->get<uint32_t>());
  }
  return vocab;
}

std::optional<uint32_t> lookup(const TokenMap& vocab, std::string_view token) {
  auto it = vocab.find(token);
  if (it == vocab.end()) return std::nullopt;
  return it->second;
}

// tokenize pushes unk_id_value without a check; that holds because parse_token_model refuses a
// vocabulary lacking the unknown token.
class WordPiece final : public TokenModel {
 public:
  TokenMap vocab;
  std::string unk, prefix;
  size_t max_chars = 100;
  uint32_t unk_id_value = 0;

  // With "un" and "##able" in the vocabulary, "unable" is tried whole, then shortened from the end
  // until "un" matches; the rest is looked up as "##able". The limit counts characters, not bytes,
  // and a word of exactly max_chars is still split. An empty word appends nothing.
  void tokenize(std::string_view word, std::vector<uint32_t>& out) const override {
    if (utf8_char_count(word) > max_chars) {
      out.push_back(unk_id_value);
      return;
    }
    // out may already hold the ids of earlier words; a failed word is cut back to this mark so
    // that only its own partial ids go.
    size_t mark = out.size();
    std::string candidate;
    size_t start = 0;
    while (start < word.size()) {
      size_t end = word.size();
      std::optional<uint32_t> found;
      while (start < end) {
        std::string_view sub = word.substr(start, end - start);
        if (start > 0) {
          candidate.assign(prefix);
          candidate.append(sub);
          found = lookup(vocab, candidate);
        } else {
          found = lookup(vocab, sub);
        }
        if (found) break;
        // Step back one character.
        do {
          // end stops on a lead byte, so no candidate cuts through a character. Decrementing first
          // also keeps word[end] in range when end equals the word's size.
          --end;
        } while (end > start && (static_cast<unsigned char>(word[end]) & 0xC0) == 0x80);
      }
      if (!found) {
        out.resize(mark);
        out.push_back(unk_id_value);
        return;
      }
      out.push_back(*found);
      start = end;
    }
  }
  std::optional<uint32_t> token_to_id(std::string_view t) const override { return lookup(vocab, t); }
  TokenMap vocabulary() const override { return vocab; }
  std::optional<std::string> unk_token() const override { return unk; }
};

// Unlike WordPiece, the unknown token may be absent from the vocabulary. Uncovered words then
// yield no id at all, though unk_token() still returns the text.
class WordLevel final : public TokenModel {
 public:
  TokenMap vocab;
  std::string unk;
  std::optional<uint32_t> unk_id_value;

  void tokenize(std::string_view word, std::vector<uint32_t>& out) const override {
    if (auto id = lookup(vocab, word)) out.push_back(*id);
    else if (unk_id_value) out.push_back(*unk_id_value);
  }
  std::optional<uint32_t> token_to_id(std::string_view t) const override { return lookup(vocab, t); }
  TokenMap vocabulary() const override { return vocab; }
  std::optional<std::string> unk_token() const override { return unk; }
};

// A piece's id is its position in pieces, so an id found in ids indexes pieces directly for the
// score. min_score and max_piece_bytes are derived from the same list and must be kept in step
// with it.
class Unigram final : public TokenModel {
 public:
  std::vector<std::pair<std::string, double>> pieces;
  TokenMap ids;
  std::optional<uint32_t> unk;
  bool byte_fallback = false;
  double min_score = 0;
  size_t max_piece_bytes = 0;

  // Forward pass: best[i] holds the highest-scoring way to cover the first i bytes. With a=-1,
  // b=-2 and ab=-2.5, best[2] becomes -2.5 through "ab", and the later "a"+"b" at -3 does not
  // replace it. The backward pass then follows the from links, and the last loop turns the spans
  // into ids.
  void tokenize(std::string_view s, std::vector<uint32_t>& out) const override {
    const size_t n = s.size();
    if (n == 0) return;
    constexpr double kUnkPenalty = 10.0;
    const double unk_score = min_score - kUnkPenalty;
    struct Node {
      uint32_t id = 0;
      double score = 0;
      size_t from = SIZE_MAX;  // SIZE_MAX: not reached yet
    };
    std::vector<Node> best(n + 1);
    best[0].from = 0;
    for (size_t at = 0; at < n;) {
      const double base = best[at].score;
      // Clamped so that a character cut off at the end of the input cannot index past best[n].
      const size_t char_len = std::min(utf8_len(static_cast<unsigned char>(s[at])), n - at);
      bool single = false;
      // Every vocabulary piece that is a prefix of s[at..], shortest first.
      for (size_t len = 1; len <= max_piece_bytes && at + len <= n; ++len) {
        auto it = ids.find(s.substr(at, len));
        if (it == ids.end()) continue;
        double cand = base + pieces[it->second].second;
        Node& target = best[at + len];
        // The strict comparison keeps the earlier candidate on a tie; as start positions ascend,
        // that is the longer last piece.
        if (target.from == SIZE_MAX || cand > target.score) target = {it->second, cand, at};
        if (len == char_len) single = true;
      }
      // Without a piece covering exactly this character, an unknown step bridges it. Thus each
      // position the loop visits, and n itself, has been reached, which the walk back relies on to
      // arrive at 0.
      if (!single) {
        double cand = base + unk_score;
        Node& target = best[at + char_len];
        // The 0 is only a filler when the model has no unknown id; the test for unknown nodes
        // checks unk first, so it is not mistaken for one.
        if (target.from == SIZE_MAX || cand > target.score) target = {unk.value_or(0), cand, at};
      }
      at += char_len;
    }
    // Walk back; adjacent unknown pieces fuse into one.
    std::vector<std::pair<size_t, size_t>> spans;
    std::vector<bool> is_unk;
    for (size_t end = n; end > 0;) {
      const Node& node = best[end];
      size_t from = node.from;
      bool u = unk && node.id == *unk;
      // The walk runs right to left, so fusing moves the start of the latest span leftwards.
      if (u && !is_unk.empty() && is_unk.back()) spans.back().first = from;
      else {
        spans.push_back({from, end});
        is_unk.push_back(u);
      }
      end = from;
    }
    // Spans were collected last to first, hence the reversed order. Each is resolved again by its
    // text: vocabulary id, then byte tokens, then the unknown id, and with none of these it adds
    // nothing.
    for (size_t k = spans.size(); k-- > 0;) {
      std::string_view piece = s.substr(spans[k].first, spans[k].second - spans[k].first);
      if (auto id = lookup(ids, piece)) {
        out.push_back(*id);
        continue;
      }
      if (byte_fallback) {
        std::vector<uint32_t> bytes;
        for (unsigned char c : piece) {
          static const char kHex[] = "0123456789ABCDEF";
          char name[7] = {'<', '0', 'x', kHex[c >> 4], kHex[c & 15], '>', 0};
          auto id = lookup(ids, name);
          // Byte fallback is all or nothing: "é" needs both <0xC3> and <0xA9>, otherwise the span
          // goes to the unknown id.
          if (!id) {
            bytes.clear();
            break;
          }
          bytes.push_back(*id);
        }
        if (!bytes.empty()) {
          out.insert(out.end(), bytes.begin(), bytes.end());
          continue;
        }
      }
      if (unk) out.push_back(*unk);
    }
  }
  std::optional<uint32_t> token_to_id(std::string_view t) const override { return lookup(ids, t); }
  TokenMap vocabulary() const override { return ids; }
  std::optional<uint32_t> unk_id() const override { return unk; }
};

}  // namespace

Result<std::unique_ptr<TokenModel>> parse_token_model(const json& model) {
  if (!model.is_object()) return bad_model("model is not an object");
  std::string type = model.value("type", std::string());
  if (type.empty()) {
    // Files of older versions leave the type out; the vocabulary's shape tells.
    auto v = model.find("vocab");
    // An untyped object vocabulary without the prefix key keeps an empty type and ends in the
    // "(none)" error, even if it is a WordLevel one.
    if (v != model.end() && v->is_array()) type = "Unigram";
    else if (model.contains("continuing_subword_prefix")) type = "WordPiece";
  }
  if (type == "WordPiece") {
    auto m = std::make_unique<WordPiece>();
    KD_TRY(m->vocab, read_vocab_object(model));
    m->unk = model.value("unk_token", std::string("[UNK]"));
    m->prefix = model.value("continuing_subword_prefix", std::string("##"));
    m->max_chars = model.value("max_input_chars_per_word", size_t{100});
    auto unk = lookup(m->vocab, m->unk);
    if (!unk) return bad_model("WordPiece unknown token \"" + m->unk + "\" is not in the vocabulary");
    m->unk_id_value = *unk;
    return std::unique_ptr<TokenModel>(std::move(m));
  }
  if (type == "WordLevel") {
    auto m = std::make_unique<WordLevel>();
    KD_TRY(m->vocab, read_vocab_object(model));
    m->unk = model.value("unk_token", std::string("<unk>"));
    m->unk_id_value = lookup(m->vocab, m->unk);
    return std::unique_ptr<TokenModel>(std::move(m));
  }
  if (type == "Unigram") {
    auto m = std::make_unique<Unigram>();
    auto v = model.find("vocab");
    if (v == model.end() || !v->is_array()) return bad_model("Unigram vocab is not a list");
    m->min_score = std::numeric_limits<double>::infinity();
    for (const auto& e : *v) {
      if (!e.is_array() || e.size() != 2 || !e[0].is_string() || !e[1].is_number())
        return bad_model("Unigram vocab entry is not a [piece, score] pair");
      std::string piece = e[0].get<std::string>();
      double score = e[1].get<double>();
      m->min_score = std::min(m->min_score, score);
      m->max_piece_bytes = std::max(m->max_piece_bytes, piece.size());
      // A repeated piece keeps its first id and score but still takes up a position: in a, b, a, c
      // the last piece has id 3.
      m->ids.emplace(piece, static_cast<uint32_t>(m->pieces.size()));
      m->pieces.emplace_back(std::move(piece), score);
    }
    // An empty list would leave the infinite starting value, and the unknown score derived from it
    // would be infinite too.
    if (m->pieces.empty()) m->min_score = 0;
    // Runs after the list is filled, since the bound is its size: five pieces allow ids 0 to 4. A
    // missing or null unk_id is valid and means no unknown token.
    if (auto u = model.find("unk_id"); u != model.end() && !u->is_null()) {
      if (!u->is_number_unsigned() || u->get<uint64_t>() >= m->pieces.size())
        return bad_model("Unigram unk_id is outside the vocabulary");
      m->unk = u->get<uint32_t>();
    }
    m->byte_fallback = model.value("byte_fallback", false);
    return std::unique_ptr<TokenModel>(std::move(m));
  }
  return bad_model("model type " + (type.empty() ? std::string("(none)") : type) + " is not supported");
}

}  // namespace keldarium::embedder
