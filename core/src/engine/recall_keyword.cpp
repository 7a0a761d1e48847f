// Keyword retrieval for recall: the keyword stage, which boosts results that
// contain the query's words and adds new full-text hits, and the cold pass,
// which adds never-accessed matches when the best score is still weak. Both
// read the full-text index and need the query text, and neither runs on an
// engine that encrypts at rest (the index then holds ciphertext). Which ids
// come back is decided in keyword.cpp; this file scores them. The statements
// narrow the hits by status and the caller's filters before their limits,
// so that hits out of the filters never crowd out hits within them; every
// hit is then held to the filters on its cache row, as a vector candidate
// is. A hit
// without a vector (a memory received from a peer and not embedded yet), or
// one whose vector or the query's is all zeros, is scored at similarity 0
// rather than dropped: its words are all recall has of it. The text-match
// stage, for a query whose vector is all zeros, also lives here.
#include "engine/recall_keyword.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/unicode.hpp"
#include "engine/keyword.hpp"
#include "engine/mod.hpp"
#include "engine/recall_context.hpp"
#include "engine/sanitize.hpp"

namespace keldarium {

namespace {

KeywordScope scope_of(const RecallFilters& f) {
  return KeywordScope{.memory_type = f.memory_type,
                      .namespace_ = f.namespace_,
                      .domain = f.domain,
                      .source = f.source,
                      .time_window = f.time_window,
                      .certainty_min = f.certainty_min};
}

bool all_zero(std::span<const float> v) {
  return std::all_of(v.begin(), v.end(), [](float x) { return x == 0.0f; });
}

// Whether a hit's similarity to the query says how far apart their meanings
// are, so that a floor may drop it. An all-zero vector says nothing: the
// embedder knew none of the words (a query or text in a script or of symbols
// its vocabulary lacks), and every cosine with it is 0. Such a hit, like one
// without a vector, has only its words to go by, and they matched.
bool similarity_tells(bool query_zero, const std::optional<std::span<const float>>& v) {
  return v && !query_zero && !all_zero(*v);
}

// The hits that are not in the list (nor dropped from it), in hit order.
std::vector<std::string> new_ids(const std::vector<std::string>& hits, const ResultList& list) {
  FewRids listed(hits);
  for (const RecallResult& r : list)
    if (bool* mark = listed.find(r.rid)) *mark = true;
  for (std::string_view rid : list.dropped)
    if (bool* mark = listed.find(rid)) *mark = true;
  std::vector<std::string> out;
  for (const std::string& id : hits)
    if (!*listed.find(id)) out.push_back(id);
  return out;
}

// How many memories that hold the query's text within a longer one a query
// can bring, the most important first; those that are the query's whole text
// always come.
constexpr size_t kMostContainingHits = 100;

std::optional<double> window_start(const RecallFilters& f) {
  return f.time_window ? std::optional<double>(f.time_window->first) : std::nullopt;
}
std::optional<double> window_end(const RecallFilters& f) {
  return f.time_window ? std::optional<double>(f.time_window->second) : std::nullopt;
}

// The call's filters as conditions on the memory table's columns (`table`
// is "m." in a join), on the seven parameters from ?first on, which
// bind_filters binds.
std::string filter_conditions(int first, std::string_view table) {
  constexpr std::pair<std::string_view, std::string_view> kConditions[] = {
      {"type", "="},        {"namespace", "="},   {"domain", "="},    {"source", "="},
      {"created_at", ">="}, {"created_at", "<="}, {"certainty", ">="},
  };
  std::string out;
  for (const auto& [column, op] : kConditions) {
    const std::string n = "?" + std::to_string(first++);
    if (!out.empty()) out += " AND ";
    out += "(" + n + " IS NULL OR " + std::string(table) + std::string(column) + " " + std::string(op) + " " + n + ")";
  }
  return out;
}

void bind_filters(sql::Stmt& st, int first, const RecallFilters& f) {
  st.bind(first, f.memory_type)
      .bind(first + 1, f.namespace_)
      .bind(first + 2, f.domain)
      .bind(first + 3, f.source)
      .bind(first + 4, window_start(f))
      .bind(first + 5, window_end(f))
      .bind(first + 6, f.certainty_min);
}

// A memory whose stored text holds the query's, and whether it is the whole
// of it.
struct TextHit {
  std::string rid;
  bool whole = false;
};

// The memories whose stored text is or holds `text`, or the text the record
// road would store for it (tool-call artifacts cut off, which leaves a
// prefix of `text`), narrowed by the call's filters before the bound on
// those that only hold it. A
// blank text finds nothing. Without encryption the texts are compared in SQL;
// with it every text at least as long, sealed, as the query's is opened and
// compared (a sealing's length grows with the text's). A statement that fails
// finds nothing, as the keyword statements do: the recall goes on with what
// else it has.
std::vector<TextHit> memories_holding_text(Keldarium& engine, const std::string& text, const RecallFilters& f) {
  const std::string cleaned = sanitize_tool_call_artifacts(text);
  std::vector<TextHit> out;
  if (is_blank(cleaned)) return out;
  size_t containing = 0;
  auto take = [&](std::string rid, bool whole) {
    if (!whole && containing == kMostContainingHits) return;
    containing += whole ? 0 : 1;
    out.push_back({std::move(rid), whole});
  };
  ConnGuard c = engine.read_conn();
  if (!engine.is_encrypted()) {
    auto st = c->prepare(
        "SELECT rid, text = ?1 OR text = ?2 FROM memories WHERE instr(text, ?2) > 0 AND consolidation_status IN "
        "('active', 'consolidated') AND " +
        filter_conditions(3, "") + " ORDER BY importance DESC");
    if (!st.ok()) return out;
    st->bind_all(text, cleaned);
    bind_filters(*st, 3, f);
    for (;;) {
      auto has = st->step();
      if (!has.ok() || !*has) break;
      take(st->get_text(0), st->get_int(1) != 0);
    }
    return out;
  }
  auto sealed = engine.encrypt_text(cleaned);
  if (!sealed.ok()) return out;
  auto st = c->prepare(
      "SELECT rid, text FROM memories WHERE length(text) >= ?1 AND consolidation_status IN ('active', "
      "'consolidated') AND " +
      filter_conditions(2, "") + " ORDER BY importance DESC");
  if (!st.ok()) return out;
  st->bind(1, static_cast<int64_t>(sealed->size()));
  bind_filters(*st, 2, f);
  for (;;) {
    auto has = st->step();
    if (!has.ok() || !*has) break;
    // A row that does not open holds no text of the query's.
    auto plain = engine.decrypt_text(st->get_text(1));
    if (!plain.ok() || plain->find(cleaned) == std::string::npos) continue;
    take(st->get_text(0), *plain == text || *plain == cleaned);
  }
  return out;
}

// Scripts written without spaces between words (Han, kana, Thai, Lao,
// Myanmar, Khmer), and Hangul, whose words carry their particles ("서울의"):
// the full-text index holds a run of such text as one word, so a word of it
// that a query names alone ("東京" of "東京タワーは夜に…") is no word of the
// index, and only the stored text itself can show that it holds it.
bool in_unspaced_script(char32_t c) {
  return (c >= 0x0E00 && c <= 0x0EFF) ||    // Thai, Lao
         (c >= 0x1000 && c <= 0x109F) ||    // Myanmar
         (c >= 0x1100 && c <= 0x11FF) ||    // Hangul jamo
         (c >= 0x1780 && c <= 0x17FF) ||    // Khmer
         (c >= 0x3040 && c <= 0x31FF) ||    // kana, bopomofo, compatibility jamo, kana extensions
         (c >= 0x3400 && c <= 0x4DBF) ||    // Han extension A
         (c >= 0x4E00 && c <= 0x9FFF) ||    // Han
         (c >= 0xAC00 && c <= 0xD7AF) ||    // Hangul syllables
         (c >= 0xF900 && c <= 0xFAFF) ||    // Han compatibility
         (c >= 0xFF66 && c <= 0xFF9F) ||    // half-width kana
         (c >= 0x20000 && c <= 0x323AF);    // Han extensions B and later
}

bool holds_unspaced_script(std::string_view term) {
  const std::u32string cps = unicode::decode_utf8(term);
  return std::any_of(cps.begin(), cps.end(), in_unspaced_script);
}

// A word of single letters or digits and symbols ("C#", "C++", "°C", "x=1"):
// the keyword terms drop one-letter pieces and the index keeps no symbol, so
// nothing of it is sought by words. The characters that end a sentence or
// enclose a word are no part of it; an apostrophe makes no such word ("I'm").
std::optional<std::string> symbol_word(std::string_view chunk) {
  constexpr std::string_view kEnclosing = ".,;:!?\"'()[]{}";
  while (!chunk.empty() && kEnclosing.find(chunk.front()) != std::string_view::npos) chunk.remove_prefix(1);
  while (!chunk.empty() && kEnclosing.find(chunk.back()) != std::string_view::npos) chunk.remove_suffix(1);
  const std::u32string cps = unicode::decode_utf8(chunk);
  if (cps.size() < 2) return std::nullopt;
  bool alphanumeric = false;
  bool symbol = false;
  for (char32_t c : cps) {
    if (unicode::is_alphanumeric(c)) {
      alphanumeric = true;
    } else if (c != U'\'' && c != U'\u2019') {
      symbol = true;
    }
  }
  if (!alphanumeric || !symbol || !keyword_terms(chunk).empty()) return std::nullopt;
  return std::string(chunk);
}

// How many words of one query of each kind are sought in the stored texts.
constexpr size_t kMostTextTerms = 8;

// The query's terms of a script written without spaces, at most
// kMostTextTerms.
std::vector<std::string> unspaced_terms(std::string_view query) {
  std::vector<std::string> out;
  for (std::string& term : keyword_terms(query)) {
    if (out.size() == kMostTextTerms) break;
    if (holds_unspaced_script(term)) out.push_back(std::move(term));
  }
  return out;
}

// The query's symbol words, at most kMostTextTerms.
std::vector<std::string> symbol_words(std::string_view query) {
  std::vector<std::string> out;
  auto blank = [](char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r'; };
  size_t i = 0;
  while (i < query.size() && out.size() < kMostTextTerms) {
    while (i < query.size() && blank(query[i])) ++i;
    size_t end = i;
    while (end < query.size() && !blank(query[end])) ++end;
    if (auto word = symbol_word(query.substr(i, end - i))) out.push_back(std::move(*word));
    i = end;
  }
  return out;
}

std::string ascii_lower(std::string text) {
  for (char& ch : text) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return text;
}

// The tail of the two statements below: active memories within the call's
// filters (?1 to ?7), the most important first, at most ?8.
std::string text_term_tail() {
  return "m.consolidation_status = 'active' AND " + filter_conditions(1, "m.") + " ORDER BY m.importance DESC LIMIT ?8";
}

void bind_text_term_filters(sql::Stmt& st, const RecallFilters& f) {
  bind_filters(st, 1, f);
  st.bind(8, static_cast<int64_t>(kMostContainingHits));
}

// Column 0 of every row; a failed step ends the list, as for the keyword
// statements.
std::vector<std::string> rid_rows(sql::Stmt& st) {
  std::vector<std::string> out;
  for (;;) {
    auto has = st.step();
    if (!has.ok() || !*has) break;
    out.push_back(st.get_text(0));
  }
  return out;
}

// The active memories whose stored text holds one of `terms`, each composed
// or decomposed (a Hangul syllable is three letters decomposed), within the
// call's filters, the most important first, at most kMostContainingHits: one
// read of every memory's text for all of them. A statement that fails finds
// nothing, as the keyword statements do.
std::vector<std::string> memories_holding_any(Keldarium& engine, const std::vector<std::string>& terms,
                                              const RecallFilters& f) {
  if (terms.empty()) return {};
  std::vector<std::string> forms;
  for (const std::string& term : terms) {
    for (auto form : {unicode::NormalForm::NFC, unicode::NormalForm::NFD}) {
      std::string text = unicode::normalize(term, form);
      if (std::find(forms.begin(), forms.end(), text) == forms.end()) forms.push_back(std::move(text));
    }
  }
  std::string sql = "SELECT m.rid FROM memories m WHERE (";
  for (size_t i = 0; i < forms.size(); ++i) {
    sql += i ? " OR " : "";
    sql += "instr(m.text, ?" + std::to_string(9 + i) + ") > 0";
  }
  sql += ") AND ";
  sql += text_term_tail();
  ConnGuard c = engine.read_conn();
  auto st = c->prepare(sql);
  if (!st.ok()) return {};
  bind_text_term_filters(*st, f);
  for (size_t i = 0; i < forms.size(); ++i) st->bind(static_cast<int>(9 + i), forms[i]);
  return rid_rows(*st);
}

// The same for one symbol word, ASCII letter case aside, sought only in the
// memories that hold its letters and digits (words of the index) next to
// each other.
std::vector<std::string> memories_holding_symbol_word(Keldarium& engine, const std::string& word,
                                                      const RecallFilters& f) {
  std::string sql =
      "SELECT m.rid FROM memories m JOIN memories_fts ON memories_fts.rowid = m.rowid WHERE memories_fts MATCH ?9 "
      "AND (instr(lower(m.text), ?10) > 0 OR instr(lower(m.text), ?11) > 0) AND ";
  sql += text_term_tail();
  ConnGuard c = engine.read_conn();
  auto st = c->prepare(sql);
  if (!st.ok()) return {};
  bind_text_term_filters(*st, f);
  st->bind(9, fts_quote(word));
  st->bind(10, ascii_lower(unicode::normalize(word, unicode::NormalForm::NFC)));
  st->bind(11, ascii_lower(unicode::normalize(word, unicode::NormalForm::NFD)));
  return rid_rows(*st);
}

}  // namespace

// A query of which the embedder knew no word (emoji, a script or full-width
// forms its vocabulary lacks) has the all-zero vector, and so has a memory of
// the same text: every similarity is then 0 and the vector stage ranks
// nothing. The full-text index holds no word of a text made only of symbols,
// cannot find a word inside a run of a script written without spaces, and
// holds no words at all when the engine encrypts. What is left is the text
// itself: a memory whose text is the query's is a candidate at similarity 1,
// the same text meaning the same thing; one whose text holds the query's is a
// keyword match, at similarity 0 with the keyword boost. Any other query
// leaves the list as it was.
Status text_match_stage(const RecallContext& ctx, ResultList& list) {
  if (!ctx.query_text || !all_zero(ctx.query)) return {};
  std::vector<TextHit> hits = memories_holding_text(ctx.engine, *ctx.query_text, ctx.filters);
  if (hits.empty()) return {};
  ctx.engine.scoring_cache().read([&](const ScoringMap& cache) {
    for (const TextHit& hit : hits) {
      auto it = cache.find(hit.rid);
      if (it == cache.end()) continue;
      if (!vector_candidate_filter(it->second, ctx.filters)) continue;
      RecallResult r;
      if (hit.whole) {
        r = score_candidate(ctx, hit.rid, it->second, kExactTextSimilarity);
        r.why_retrieved.emplace_back(kExactTextWhy);
      } else {
        r = score_candidate(ctx, hit.rid, it->second, 0.0);
        r.score += keyword_boost_amount(0.0, ctx.weights.keyword_boost);
        r.why_retrieved.emplace_back(kKeywordMatchWhy);
        r.why_retrieved.emplace_back(kTextContainsWhy);
      }
      // The vector stage may hold it at similarity 0, or have dropped it as
      // unable to make the answer; a dropped id in the list again is only
      // seen twice by the later stages.
      auto held = std::find_if(list.begin(), list.end(), [&](const RecallResult& x) { return x.rid == hit.rid; });
      if (held != list.end()) {
        *held = std::move(r);
      } else {
        list.push_back(std::move(r));
      }
    }
    return 0;
  });
  return {};
}

// The full-text hits, then the memories whose text holds a word of the
// query that the index cannot find: a word inside a run of a script written
// without spaces, or a word of symbols.
std::vector<std::string> keyword_hits(const RecallContext& ctx) {
  if (!ctx.query_text || ctx.engine.is_encrypted()) return {};
  std::vector<std::string> hits = keyword_stage_hits(ctx.engine, *ctx.query_text, scope_of(ctx.filters));
  std::unordered_set<std::string> seen;
  auto add = [&](std::vector<std::string> found) {
    if (found.empty()) return;
    if (seen.empty()) seen.insert(hits.begin(), hits.end());
    for (std::string& rid : found) {
      if (seen.insert(rid).second) hits.push_back(std::move(rid));
    }
  };
  add(memories_holding_any(ctx.engine, unspaced_terms(*ctx.query_text), ctx.filters));
  for (const std::string& word : symbol_words(*ctx.query_text)) {
    add(memories_holding_symbol_word(ctx.engine, word, ctx.filters));
  }
  return hits;
}

PendingKeywordHits::PendingKeywordHits(const RecallContext& ctx) {
  if (!ctx.query_text || ctx.engine.is_encrypted()) return;
  const RecallContext* at = &ctx;
  task_.emplace([this, at] { hits_ = keyword_hits(*at); });
  if (!ctx.engine.kept_threads().start(*task_)) {
    task_.reset();
    on_caller_ = at;
  }
}

// The task's own destruction waits for it.
PendingKeywordHits::~PendingKeywordHits() = default;

bool PendingKeywordHits::ready() { return !task_ || task_->finished(); }

std::vector<std::string> PendingKeywordHits::take() {
  if (task_) {
    task_->wait();
    std::exception_ptr error = task_->error();
    task_.reset();
    if (error) std::rethrow_exception(error);
    return std::move(hits_);
  }
  if (on_caller_ != nullptr) {
    const RecallContext* at = on_caller_;
    on_caller_ = nullptr;
    return keyword_hits(*at);
  }
  return {};
}

Status keyword_stage(const RecallContext& ctx, ResultList& list) { return keyword_stage(ctx, keyword_hits(ctx), list); }

// The hits are never dropped from the list, so the ones it does not hold
// are new.
Status keyword_stage(const RecallContext& ctx, const std::vector<std::string>& hits, ResultList& list) {
  if (hits.empty()) return {};
  std::vector<std::string> fresh = apply_keyword_boost(list, hits, ctx.weights.keyword_boost);
  if (fresh.empty()) return {};
  KD_TRY(StoredVectors vectors, fetch_vectors(ctx, fresh));
  const bool query_zero = all_zero(ctx.query);
  ctx.engine.scoring_cache().read([&](const ScoringMap& cache) {
    for (const std::string& rid : fresh) {
      auto it = cache.find(rid);
      if (it == cache.end()) continue;
      const ScoringRow& row = it->second;
      if (!vector_candidate_filter(row, ctx.filters)) continue;
      // A memory received from a peer has no vector until it is embedded:
      // its words found it, so it stays a candidate, at similarity 0.
      auto v = vectors.find(rid);
      double similarity = v ? scoring::cosine_similarity(ctx.query, *v) : 0.0;
      // A NaN similarity passes.
      if (similarity_tells(query_zero, v) && similarity < kKeywordCosineFloor) continue;
      RecallResult r = score_candidate(ctx, rid, row, similarity);
      r.score += keyword_boost_amount(similarity, ctx.weights.keyword_boost);
      r.why_retrieved.emplace_back(kKeywordMatchWhy);
      r.why_retrieved.emplace_back(kFtsSourcedWhy);
      list.push_back(std::move(r));
    }
    return 0;
  });
  return {};
}

Status cold_pass(const RecallContext& ctx, ResultList& list) {
  if (!ctx.query_text || ctx.engine.is_encrypted()) return {};
  double best = 0.0;
  for (const RecallResult& r : list)
    if (r.score > best) best = r.score;  // NaN scores never win the comparison
  if (!(best < kColdPassScoreCeiling)) return {};

  std::vector<std::string> fresh = new_ids(cold_pass_hits(ctx.engine, *ctx.query_text, scope_of(ctx.filters)), list);
  if (fresh.empty()) return {};
  KD_TRY(StoredVectors vectors, fetch_vectors(ctx, fresh));
  const bool query_zero = all_zero(ctx.query);
  ctx.engine.scoring_cache().read([&](const ScoringMap& cache) {
    for (const std::string& rid : fresh) {
      auto it = cache.find(rid);
      if (it == cache.end()) continue;
      const ScoringRow& row = it->second;
      if (!passes_query_filters(row, ctx.filters)) continue;
      // Without a vector (received, not embedded yet): similarity 0.
      auto v = vectors.find(rid);
      double similarity = v ? scoring::cosine_similarity(ctx.query, *v) : 0.0;
      // A NaN similarity passes.
      if (similarity_tells(query_zero, v) && similarity < kColdCosineFloor) continue;
      RecallResult r = score_candidate(ctx, rid, row, similarity);
      r.score += kColdImportanceBonus * scoring::scored_importance(row.importance);
      r.why_retrieved.emplace_back(kColdMemoryWhy);
      list.push_back(std::move(r));
    }
    return 0;
  });
  return {};
}

}  // namespace keldarium
