// The two miners that look across memory domains. The cross-domain miner
// samples memories of every non-general domain (by importance, recency and at
// random), searches the vector index for each sample's neighbours and keeps
// neighbours in another non-general domain, scoring rarer domain pairs and
// shared entities higher. The entity-bridge miner finds entities mentioned
// repeatedly in several non-general domains, scoring an even spread and a
// rare entity higher. Both hold the writer mutex for their whole run (the
// vector searches take only the delta index's own read lock) and write
// nothing. Samples are drawn from hot memories only: an archived memory's
// column holds a compressed vector, not one the index can search with.
#include <algorithm>
#include <cmath>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "base/blob.hpp"
#include "base/diag.hpp"
#include "base/diag_targets.hpp"
#include "base/scoring.hpp"
#include "cognition/patterns.hpp"
#include "engine/mod.hpp"
#include "engine/row_read.hpp"
#include "engine/search_state.hpp"
#include "vector/delta.hpp"

namespace keldarium::patterns {

namespace {

// How many hits one sample asks of the index. The sample's own entry can use one of these places,
// since it is dropped only after the search.
constexpr size_t kNeighbours = 10;
// Floor for an entity's rarity, so that a very common entity still gets a positive score instead
// of a zero or negative one.
constexpr double kMinIdf = 0.1;
// A bridge score of this size or more becomes confidence 1.0; smaller scores are divided by it.
constexpr double kBridgeScoreScale = 5.0;

struct Sample {
  std::string rid;
  std::string domain;
  std::vector<float> vector;
};

// Highest confidence first. Equal confidences keep the order in which they were mined, so a cut
// after the sort drops the later of them.
void stable_sort_by_confidence(std::vector<RawPattern>& v) {
  std::stable_sort(v.begin(), v.end(), [](const RawPattern& a, const RawPattern& b) { return a.confidence > b.confidence; });
}

// s × pct / 100 in integer arithmetic, at least 1, without overflow.
uint64_t share_of(uint64_t s, uint64_t pct) {
  // The product is taken in 128 bits because s × pct can pass 64 bits. 20 at 30 percent gives 6; 3
  // at 30 percent gives 0, which is raised to 1.
  const unsigned __int128 v = static_cast<unsigned __int128>(s) * pct / 100;
  return std::max<uint64_t>(static_cast<uint64_t>(v), 1);
}

// Runs a query that yields one integer, binding `arg` as ?1 when it is given. A result without any
// row is an error, not a zero.
Result<int64_t> count_row(sql::Connection& c, std::string_view sql, const std::string* arg = nullptr) {
  KD_TRY(sql::Stmt st, c.prepare(sql));
  if (arg) st.bind(1, *arg);
  KD_TRY(bool has, st.step());
  if (!has) return KeldariumError::database(sql::kNoRows);
  return row_read::i64(st, 0);
}

}  // namespace

// Takes each sample's neighbours through a chain of filters (itself, similarity, domain, pair
// limit) and scores what is left as similarity × surprise × support. A database error while
// sampling ends the pass; a failed lookup during the scoring costs only that sample, neighbour or
// bonus.
Result<std::vector<RawPattern>> mine_cross_domain_patterns(Keldarium& engine, const PatternMiningConfig& config) {
  // The neighbours come from the vector index: it takes in other writers'
  // memories first, before the writer is held (a failed look leaves it as it
  // was).
  (void)engine.catch_up_other_writers();
  std::vector<RawPattern> out;
  ConnGuard c = engine.conn();
  std::vector<std::string> domains;
  KD_TRY(sql::Stmt ds, c->prepare("SELECT DISTINCT domain FROM memories WHERE consolidation_status = 'active' AND "
                                  "domain != 'general'"));
  for (;;) {
    KD_TRY(bool has, ds.step());
    if (!has) break;
    KD_TRY(std::string d, row_read::text(ds, 0));
    domains.push_back(std::move(d));
  }
  // A pair needs two different domains, so with fewer there is nothing to search for.
  if (domains.size() < 2) return out;
  KD_TRY(int64_t total_count, count_row(*c, "SELECT COUNT(*) FROM memories WHERE consolidation_status = 'active'"));
  // Counts every active memory, 'general' ones included, so the domain shares below are shares of
  // the whole store.
  const double total = static_cast<double>(total_count);
  std::unordered_map<std::string, double> domain_count;
  for (const std::string& d : domains) {
    KD_TRY(int64_t n, count_row(*c, "SELECT COUNT(*) FROM memories WHERE consolidation_status = 'active' AND domain = ?1",
                                &d));
    domain_count[d] = static_cast<double>(n);
  }

  // The budget applies to each domain separately. 20 splits into 10 by importance, 6 by recency
  // and 4 at random. Each draw takes at least one, so a budget of 0 or 1 still makes three draws
  // of one.
  const uint64_t s = config.cross_domain_samples;
  const uint64_t by_importance = share_of(s, 50);
  const uint64_t by_recency = share_of(s, 30);
  const uint64_t used = by_importance + by_recency;
  const uint64_t at_random = std::max<uint64_t>(s > used ? s - used : 0, 1);
  // All three queries return the same columns and take the same two parameters, so a single loop
  // can run them.
  const std::pair<const char*, uint64_t> draws[] = {
      {"SELECT rid, embedding FROM memories WHERE consolidation_status = 'active' AND storage_tier = 'hot' AND domain = "
       "?1 AND embedding IS NOT NULL ORDER BY importance DESC LIMIT ?2",
       by_importance},
      {"SELECT rid, embedding FROM memories WHERE consolidation_status = 'active' AND storage_tier = 'hot' AND domain = "
       "?1 AND embedding IS NOT NULL ORDER BY created_at DESC LIMIT ?2",
       by_recency},
      {"SELECT rid, embedding FROM memories WHERE consolidation_status = 'active' AND storage_tier = 'hot' AND domain = "
       "?1 AND embedding IS NOT NULL ORDER BY RANDOM() LIMIT ?2",
       at_random},
  };
  std::vector<Sample> samples;
  // Serves twice: it keeps a memory from being sampled again by a later draw, and it later gives a
  // neighbour's domain without a query. A repeat is not replaced, so a domain may end up with
  // fewer samples than its budget.
  std::unordered_map<std::string, std::string> sampled_domain;
  for (const std::string& d : domains) {
    for (const auto& [sql, size] : draws) {
      KD_TRY(sql::Stmt st, c->prepare(sql));
      st.bind(1, d);
      st.bind(2, sql::count(size));
      for (;;) {
        KD_TRY(bool has, st.step());
        if (!has) break;
        KD_TRY(std::string rid, row_read::text(st, 0));
        // NULL is already excluded by the query, so any other type here is a malformed row and
        // ends the pass, unlike a vector that fails to decrypt.
        if (st.column_type(1) != SQLITE_BLOB) return row_read::wrong_type(st, 1);
        auto blob = engine.decrypt_embedding(st.get_blob(1));
        if (!blob.ok()) {
          // One damaged sealed vector leaves its memory out of the samples
          // rather than ending the pass.
          KD_WARN(kCognitionTarget, "stored embedding does not decrypt; left out", diag::Field{"rid", rid},
                  diag::Field{"error", blob.error().display()});
          continue;
        }
        // The first draw of a memory is the one kept.
        if (!sampled_domain.emplace(rid, d).second) continue;
        samples.push_back({std::move(rid), d, deserialize_f32(*blob)});
      }
    }
  }

  std::shared_ptr<SearchState> state = engine.search_state();
  // Patterns kept so far for each pair of domains. The names are put in order before the lookup,
  // so both directions share one count.
  std::map<std::pair<std::string, std::string>, uint64_t> per_pair;
  for (const Sample& sample : samples) {
    auto found = state->delta->search(sample.vector, kNeighbours);
    if (!found.ok()) continue;
    for (const auto& [rid, distance] : *found) {
      if (rid == sample.rid) continue;
      const double similarity = 1.0 - distance;
      if (similarity < config.cross_domain_min_similarity) continue;
      std::string domain;
      if (auto it = sampled_domain.find(rid); it != sampled_domain.end()) {
        domain = it->second;
      } else {
        auto looked = c->query_row("SELECT domain FROM memories WHERE rid = ?1",
                                   [](const sql::Stmt& st) { return row_read::text(st, 0); }, rid);
        // Two results are nested here: the query's own and that of reading its column. If either
        // failed, the domain is unknown and the neighbour is skipped.
        if (!looked.ok() || !looked->ok()) continue;
        domain = **looked;
      }
      if (domain == sample.domain || domain == "general") continue;
      auto key = sample.domain < domain ? std::make_pair(sample.domain, domain) : std::make_pair(domain, sample.domain);
      uint64_t& made = per_pair[key];
      // The limit is filled in the order hits are found, before any sorting by score. Only
      // patterns that are really added count towards it.
      if (made >= config.cross_domain_pair_limit) continue;
      // A neighbour's domain may have no counted active memory, for instance when it was not among
      // the domains listed at the start; it then counts as holding one.
      auto count_or_one = [&](const std::string& d) {
        auto it = domain_count.find(d);
        return it == domain_count.end() ? 1.0 : it->second;
      };
      // The product of both domains' shares of the store. Domains of 10 and 20 among 100 memories
      // give 0.02 and a surprise of 0.98; two domains of 50 give 0.25 and 0.75.
      double quotient = count_or_one(sample.domain) * count_or_one(domain) / (total * total);
      if (std::isnan(quotient)) quotient = 1.0;
      const double surprise = 1.0 - std::min(quotient, 1.0);
      double support = 1.0;
      // Each shared entity adds half to the factor, so two of them double the score. If the count
      // cannot be read, the factor stays at 1.0.
      auto shared = c->query_row(
          "SELECT COUNT(*) FROM memory_entities me1 JOIN memory_entities me2 ON me1.entity_name = me2.entity_name "
          "WHERE me1.memory_rid = ?1 AND me2.memory_rid = ?2",
          [](const sql::Stmt& st) { return row_read::i64(st, 0); }, sample.rid, rid);
      if (shared.ok() && shared->ok()) support = 1.0 + 0.5 * static_cast<double>(**shared);
      const double score = similarity * surprise * support;
      RawPattern p;
      p.pattern_type = "cross_domain";
      p.description = "Cross-domain connection between " + sample.domain + " and " + domain +
                      " (sim=" + scoring::format_fixed(similarity, 2) +
                      ", surprise=" + scoring::format_fixed(surprise, 2) + ")";
      p.evidence_rids = {sample.rid, rid};
      // The smaller rid comes first, so the key is the same whichever of the two memories was the
      // sample.
      p.dedup_key = "cross_domain:" + (sample.rid < rid ? sample.rid + ":" + rid : rid + ":" + sample.rid);
      p.context = {{"domain_a", sample.domain}, {"domain_b", domain},     {"similarity", similarity},
                   {"domain_surprise", surprise}, {"entity_support", support}, {"score", score}};
      // The support factor can lift a score above 1: 0.8 × 0.98 × 1.5 is 1.176. Confidence is
      // capped at 1.0 while the context keeps the full score.
      p.confidence = std::min(score, 1.0);
      out.push_back(std::move(p));
      ++made;
    }
  }
  stable_sort_by_confidence(out);
  if (out.size() > config.max_patterns) out.resize(config.max_patterns);
  return out;
}

// Groups mentions by entity and domain, then scores each entity found in at least `min_domains`
// domains. `min_mentions` applies within each domain: at 2, an entity with 5 mentions in one
// domain and 1 in another keeps only the first.
Result<std::vector<RawPattern>> mine_entity_bridges(Keldarium& engine, uint64_t min_domains, uint64_t min_mentions) {
  std::vector<RawPattern> out;
  ConnGuard c = engine.conn();
  // Entities in name order, each with its (domain, count) pairs in row order.
  std::map<std::string, std::vector<std::pair<std::string, int64_t>>> by_entity;
  KD_TRY(sql::Stmt st,
         c->prepare("SELECT me.entity_name, m.domain, COUNT(*) as cnt FROM memory_entities me JOIN memories m ON m.rid = "
                    "me.memory_rid WHERE m.consolidation_status = 'active' AND m.domain != 'general' GROUP BY "
                    "me.entity_name, m.domain HAVING cnt >= ?1"));
  st.bind(1, sql::count(min_mentions));
  for (;;) {
    KD_TRY(bool has, st.step());
    if (!has) break;
    KD_TRY(std::string name, row_read::text(st, 0));
    KD_TRY(std::string domain, row_read::text(st, 1));
    KD_TRY(int64_t count, row_read::i64(st, 2));
    by_entity[name].emplace_back(std::move(domain), count);
  }
  KD_TRY(int64_t entity_total, count_row(*c, "SELECT COUNT(*) FROM entities"));
  for (const auto& [name, domains] : by_entity) {
    if (domains.size() < min_domains) continue;
    int64_t total = 0;
    for (const auto& d : domains) total += d.second;
    // Entropy of the spread over domains, in natural logarithms. Counts of 5 and 5 give about
    // 0.69, while 9 and 1 give about 0.33.
    double entropy = 0.0;
    for (const auto& d : domains) {
      const double p = static_cast<double>(d.second) / static_cast<double>(total);
      if (p > 0.0) entropy += -p * std::log(p);
    }
    // Used when the entity's mention count cannot be read; it equals the value for a single
    // mention.
    double denominator = 2.0;
    auto mentions = c->query_row("SELECT mention_count FROM entities WHERE name = ?1",
                                 [](const sql::Stmt& s) { return row_read::i64(s, 0); }, name);
    if (mentions.ok() && mentions->ok()) denominator = static_cast<double>(**mentions) + 1.0;
    double idf = std::log(static_cast<double>(entity_total) / denominator);
    // NaN is tested first because std::max would return it when it is the first argument. With 100
    // entities and 4 mentions the value is ln(100 / 5), about 3.0.
    idf = std::isnan(idf) ? kMinIdf : std::max(idf, kMinIdf);
    // A single domain makes the first factor ln 1, so the score is 0. Two evenly used domains with
    // a rarity of 3.0 give about 1.44, hence a confidence of about 0.29.
    const double score = std::log(static_cast<double>(domains.size())) * entropy * idf;
    nlohmann::json listed = nlohmann::json::array();
    for (const auto& d : domains) listed.push_back({{"domain", d.first}, {"count", d.second}});
    RawPattern p;
    p.pattern_type = "entity_bridge";
    p.description = "'" + name + "' bridges " + std::to_string(domains.size()) + " domains (" + std::to_string(total) +
                    " total mentions)";
    p.entity_names = {name};
    p.dedup_key = "entity_bridge:" + name;
    p.context = {{"domains", std::move(listed)}, {"bridge_score", score}, {"entropy", entropy}, {"idf", idf}};
    p.confidence = std::min(score / kBridgeScoreScale, 1.0);
    out.push_back(std::move(p));
  }
  // Ties stay in name order, since the map was walked by name and the sort is stable.
  if (out.size() >= 2) {
    stable_sort_by_confidence(out);
    if (out.size() > kMaxBridges) out.resize(kMaxBridges);
  }
  return out;
}

}  // namespace keldarium::patterns
