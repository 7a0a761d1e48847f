#include "engine/demand.hpp"

#include <algorithm>

#include "base/base64.hpp"
#include "base/unicode.hpp"
#include "engine/mod.hpp"
#include "engine/payload.hpp"
#include "engine/row_read.hpp"
#include "time.hpp"

namespace keldarium {

// One question typed composed on one host and decomposed on another is one
// question: the lower-cased text is composed before it is keyed.
std::string normalize_query(std::string_view text) {
  std::u32string cps = unicode::decode_utf8(unicode::normalize(unicode::to_lower(text), unicode::NormalForm::NFC));
  std::string out;
  out.reserve(text.size());
  bool pending_space = false;
  for (char32_t c : cps) {
    if (unicode::is_white_space(c)) {
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out += ' ';
    pending_space = false;
    unicode::append_utf8(out, c);
  }
  while (!out.empty()) {
    char last = out.back();
    if (last != ' ' && last != '?' && last != '.' && last != '!') break;
    out.pop_back();
  }
  return out;
}

namespace {

constexpr const char* kDemandDigestContext = "keldarium recall demand key";

}  // namespace

Status record_recall_demand(Keldarium& engine, std::string_view query_text, int64_t result_count, double top_score) {
  std::string norm = normalize_query(query_text);
  if (norm.empty()) return {};
  // A question asked of an encrypted file is kept as sealed as the memories
  // it asks about: the tally is keyed by a keyed digest of the normalised
  // question (so one question still meets its own row), and the sample is
  // sealed. Tallies noted plain before encryption stay as they are.
  std::string sample(query_text);
  if (const auto& provider = engine.provider()) {
    const Digest key = provider->keyed_digest(kDemandDigestContext, norm);
    norm = base64_encode(ByteView(key.data(), key.size()));
    KD_TRY(sample, seal_derived_text(provider, sample));
  }
  ConnGuard c = engine.conn();
  double now = now_secs();
  KD_TRY(auto changed,
         c->execute("INSERT INTO recall_demand (query_norm, sample_text, count, sum_top_score, sum_results, last_seen) "
                    "VALUES (?1, ?2, 1, ?3, ?4, ?5) ON CONFLICT(query_norm) DO UPDATE SET count = count + 1, "
                    "sample_text = ?2, sum_top_score = sum_top_score + ?3, sum_results = sum_results + ?4, "
                    "last_seen = ?5",
                    norm, sample, top_score, result_count, now));
  (void)changed;
  return {};
}

Result<KnowledgeGap> read_knowledge_gap(const sql::Stmt& row) {
  KD_TRY(int64_t count, row_read::i64(row, 1));
  KD_TRY(double sum_top_score, row_read::f64(row, 2));
  KD_TRY(int64_t sum_results, row_read::i64(row, 3));
  KnowledgeGap gap;
  KD_TRY(gap.query, row_read::text(row, 0));
  KD_TRY(gap.last_seen, row_read::f64(row, 4));
  count = std::max<int64_t>(count, 0);
  double d = static_cast<double>(std::max<int64_t>(count, 1));
  gap.count = static_cast<uint64_t>(count);
  gap.avg_top_score = sum_top_score / d;
  gap.avg_results = static_cast<double>(sum_results) / d;
  return gap;
}

Result<std::vector<KnowledgeGap>> knowledge_gaps(Keldarium& engine, int64_t min_count, double max_avg_top_score,
                                                 int64_t limit) {
  KD_TRY_STATUS(refuse_nan("knowledge_gaps: max_avg_top_score", max_avg_top_score));
  ConnGuard c = engine.conn();
  KD_TRY(sql::Stmt st, c->prepare("SELECT sample_text, count, sum_top_score, sum_results, last_seen FROM recall_demand "
                                  "WHERE count >= ?1 AND (sum_top_score / count) <= ?2 "
                                  "ORDER BY count DESC, (sum_top_score / count) ASC LIMIT ?3"));
  st.bind_all(min_count, max_avg_top_score, limit);
  std::vector<KnowledgeGap> gaps;
  for (;;) {
    KD_TRY(bool has, st.step());
    if (!has) break;
    KD_TRY(KnowledgeGap gap, read_knowledge_gap(st));
    gap.query = open_derived_text(engine.provider(), std::move(gap.query));
    gaps.push_back(std::move(gap));
  }
  return gaps;
}

}  // namespace keldarium
