// Entity profile and relationship depth. Each call takes the writer mutex
// once and holds it across all of its statements, so the figures of one
// answer come from one state of the store.
#include "engine/entity_profile.hpp"

#include <algorithm>
#include <cmath>
#include <span>
#include <unordered_set>
#include <utility>

#include "base/scoring.hpp"
#include "engine/graph_ops.hpp"
#include "engine/mod.hpp"
#include "engine/row_read.hpp"
#include "engine/sanitize.hpp"
#include "time.hpp"

namespace keldarium {

namespace {

// The divisors that scale the logarithmic terms of the depth score. One is added to each count
// before its logarithm is taken, so a term reaches its full weight at 3 sessions (ln 4 / ln 4), 19
// memories (ln 20 / ln 20) or 9 connections (ln 10 / ln 10).
constexpr double kLn4 = 1.3862943611198906;
constexpr double kLn20 = 2.995732273553991;
constexpr double kLn10 = 2.302585092994046;
// The five weights add up to 1.0, so an entity that just reaches the full mark in every term
// scores 1. Raising one weight without lowering another shifts that balance and makes the final
// clamp cut in earlier.
constexpr double kSessionWeight = 0.25;
constexpr double kMemoryWeight = 0.25;
constexpr double kDomainWeight = 0.2;
constexpr double kConnectionWeight = 0.15;
constexpr double kRelationTypeWeight = 0.15;
constexpr double kDomainsForFullWeight = 3.0;
// Each distinct relation type earns a quarter of its term, so four types fill it and a fifth adds
// nothing.
constexpr double kRelationTypeShare = 0.25;
// With four values each half holds at least two, so neither side of the trend rests on a single
// memory.
constexpr size_t kMinMentionsForTrend = 4;

// One active memory that mentions the entity, copied out of the statement so the figures can be
// worked out after the connection is released. The two optional fields keep a missing emotion or
// session apart from an empty string.
struct MentionRow {
  double valence = 0.0;
  double created_at = 0.0;
  std::string domain;
  std::optional<std::string> emotional_state;
  std::optional<std::string> session_id;
};

// Takes a span so that the trend can average each half of a vector without copying it. An empty
// input gives 0 instead of dividing zero by zero.
double mean(std::span<const double> values) {
  if (values.empty()) return 0.0;
  double sum = 0.0;
  for (double v : values) sum += v;
  return sum / static_cast<double>(values.size());
}

// Counts in order of first appearance, so ties come out deterministically.
template <typename Key>
std::vector<std::pair<Key, uint64_t>> count_in_order(const std::vector<Key>& keys) {
  std::vector<std::pair<Key, uint64_t>> counts;
  for (const auto& k : keys) {
    // A linear search keeps the result in insertion order, which a hash map would not. The cost
    // grows with the number of distinct keys, so this suits labels that repeat often.
    auto it = std::find_if(counts.begin(), counts.end(), [&](const auto& e) { return e.first == k; });
    if (it == counts.end()) {
      counts.emplace_back(k, 1);
    } else {
      ++it->second;
    }
  }
  return counts;
}

// The first column of every row; `ns`, when given, is bound as ?2.
Result<std::vector<std::string>> read_texts(sql::Connection& conn, const char* sql, const std::string& entity,
                                            const std::optional<std::string>& ns = std::nullopt) {
  // The name is bound as ?1, so a statement passed with a namespace must also use ?2, and one
  // passed without must not rely on it. A failing step or column read ends the call, and no
  // partial list is returned.
  KD_TRY(auto stmt, conn.prepare(sql));
  stmt.bind(1, entity);
  if (ns) stmt.bind(2, *ns);
  std::vector<std::string> out;
  for (;;) {
    KD_TRY(bool has, stmt.step());
    if (!has) break;
    KD_TRY(std::string v, row_read::text(stmt, 0));
    out.push_back(std::move(v));
  }
  return out;
}

// Runs a query that yields a single integer, binding the remaining arguments in order from ?1. A
// failure to run the query and a failure to read the column both reach the caller as an error.
template <typename... A>
Result<int64_t> read_count(sql::Connection& conn, const char* sql, A&&... args) {
  KD_TRY(auto n, conn.query_row(sql, [](const sql::Stmt& st) { return row_read::i64(st, 0); },
                                std::forward<A>(args)...));
  return n;
}

template <typename... A>
Result<double> read_real(sql::Connection& conn, const char* sql, A&&... args) {
  KD_TRY(auto v, conn.query_row(sql, [](const sql::Stmt& st) { return row_read::f64(st, 0); },
                                std::forward<A>(args)...));
  return v;
}

}  // namespace

// Mean of the later half minus mean of the earlier half, so a positive result means the tone is
// rising. The values must come oldest first. With an odd count the middle value joins the later
// half: 0, 0, 0.5, 1.0, 0.6 splits after two values and gives 0.7 - 0 = 0.7.
double valence_trend(const std::vector<double>& valences) {
  if (valences.size() < kMinMentionsForTrend) return 0.0;
  const size_t half = valences.size() / 2;
  const std::span<const double> all(valences);
  return mean(all.subspan(half)) - mean(all.first(half));
}

// Weighted sum of five terms, clamped to [0, 1]. One session, four memories, one domain and no
// edges give 0.125 + 0.134 + 0.067, about 0.33. Only the domain and relation-type terms are capped
// on their own; the logarithmic ones may pass their weight (15 sessions contribute 0.5), so
// strength in one can make up for another and the final clamp is needed.
double relationship_depth_score(int64_t sessions, int64_t memories, size_t domains, int64_t connections,
                                size_t relation_types) {
  const double score =
      kSessionWeight * std::log(1.0 + static_cast<double>(sessions)) / kLn4 +
      kMemoryWeight * std::log(1.0 + static_cast<double>(memories)) / kLn20 +
      kDomainWeight * std::fmin(static_cast<double>(domains) / kDomainsForFullWeight, 1.0) +
      kConnectionWeight * std::log(1.0 + static_cast<double>(connections)) / kLn10 +
      kRelationTypeWeight * std::fmin(static_cast<double>(relation_types) * kRelationTypeShare, 1.0);
  return std::fmin(std::fmax(score, 0.0), 1.0);
}

Result<EntityProfile> entity_profile(Keldarium& engine, const std::string& entity, double days,
                                     const std::optional<std::string>& ns) {
  // Checked before any work, since a NaN window would spread into the cutoff and be handed back as
  // window_days.
  KD_TRY_STATUS(refuse_nan("entity_profile: days", days));
  return entity_profile_at(engine, now_secs(), entity, days, namespace_filter(ns));
}

// The time is a parameter, so the window depends on the arguments alone and not on a clock read
// inside.
Result<EntityProfile> entity_profile_at(Keldarium& engine, double now, const std::string& typed, double days,
                                        const std::optional<std::string>& ns) {
  const double cutoff = now - days * scoring::kSecondsPerDay;
  EntityProfile p;
  p.window_days = days;
  std::vector<MentionRow> rows;
  {
    // The guard lives only to the end of this block. Everything the figures need is copied into
    // rows by then, so the counting and sorting below do not hold up other users of the
    // connection.
    ConnGuard c = engine.conn();
    // The typed name is exchanged once for the held one; the queries, the answer and the not-found
    // message all use the result.
    KD_TRY(const std::string entity, held_entity_name(*c, typed));
    p.entity = entity;
    KD_TRY(auto head, c->query_opt(
                          "SELECT entity_type, first_seen, last_seen, mention_count FROM entities WHERE name = ?1",
                          [](const sql::Stmt& st) -> Result<std::pair<std::string, std::pair<double, double>>> {
                            KD_TRY(std::string type, row_read::text(st, 0));
                            KD_TRY(double first, row_read::f64(st, 1));
                            KD_TRY(double last, row_read::f64(st, 2));
                            return std::make_pair(std::move(type), std::make_pair(first, last));
                          },
                          entity));
    // An unknown name is the caller's to correct, as in relationship_depth:
    // "memory not found: entity: <name>", not the database's no-rows text.
    if (!head) return KeldariumError::not_found("entity: " + entity);
    // Errors surface in two stages: a failed query has already returned above, while a column that
    // could not be read is still inside the optional and is unwrapped here, after the check for a
    // missing row.
    KD_TRY(auto entity_row, std::move(*head));
    p.entity_type = std::move(entity_row.first);
    // These two times come from the entity's own row, so neither the window nor the namespace
    // narrows them, unlike the figures drawn from memories.
    p.first_seen = entity_row.second.first;
    p.last_mentioned_at = entity_row.second.second;

    std::string sql =
        "SELECT m.valence, m.created_at, m.domain, m.emotional_state, m.session_id FROM memories m JOIN "
        "memory_entities me ON me.memory_rid = m.rid WHERE me.entity_name = ?1 AND m.created_at >= ?2 AND "
        "m.consolidation_status = 'active'";
    // The placeholder is added under the same condition as its bind below; the two must change
    // together.
    if (ns) sql += " AND m.namespace = ?3";
    // Oldest first is required further down: valence_trend splits the list by position, and ties
    // between domains or emotions go to the one seen earliest.
    sql += " ORDER BY m.created_at";
    KD_TRY(auto stmt, c->prepare(sql));
    stmt.bind(1, entity).bind(2, cutoff);
    if (ns) stmt.bind(3, *ns);
    for (;;) {
      KD_TRY(bool has, stmt.step());
      if (!has) break;
      MentionRow r;
      KD_TRY(r.valence, row_read::f64(stmt, 0));
      KD_TRY(r.created_at, row_read::f64(stmt, 1));
      KD_TRY(r.domain, row_read::text(stmt, 2));
      KD_TRY(r.emotional_state, row_read::text_opt(stmt, 3));
      KD_TRY(r.session_id, row_read::text_opt(stmt, 4));
      rows.push_back(std::move(r));
    }
  }

  const size_t n = rows.size();
  p.mention_count = n;

  std::vector<std::string> domains;
  std::vector<double> valences;
  std::vector<std::string> emotions;
  std::unordered_set<std::string> sessions;
  for (const auto& r : rows) {
    domains.push_back(r.domain);
    // Weighed as recall weighs it: a valence stored far outside [-1, 1]
    // would otherwise make the mean and the trend infinite.
    valences.push_back(scoring::scored_valence(r.valence));
    if (r.emotional_state) emotions.push_back(*r.emotional_state);
    if (r.session_id) sessions.insert(*r.session_id);
  }
  for (auto& [domain, count] : count_in_order(domains)) p.domains.push_back({domain, count});
  // The sort must be stable to keep first-appearance order among equal counts: work, health,
  // health, work lists work before health, both with 2.
  std::stable_sort(p.domains.begin(), p.domains.end(),
                   [](const DomainCount& a, const DomainCount& b) { return a.count > b.count; });

  p.avg_valence = mean(valences);
  p.valence_trend = valence_trend(valences);
  p.session_count = sessions.size();

  uint64_t best = 0;
  for (auto& [emotion, count] : count_in_order(emotions)) {
    // The strict comparison lets the earliest emotion win a tie. When no memory carries an emotion
    // the loop never runs and dominant_emotion keeps its initial value.
    if (count > best) {
      best = count;
      p.dominant_emotion = emotion;
    }
  }
  // Mentions per day of the window, so 12 mentions over 30 days give 0.4. A zero or negative
  // window yields 0 instead of a division by zero or a negative rate.
  p.interaction_frequency = days > 0.0 ? static_cast<double>(n) / days : 0.0;
  return p;
}

Result<RelationshipDepth> relationship_depth(Keldarium& engine, const std::string& entity,
                                             const std::optional<std::string>& ns) {
  return relationship_depth_at(engine, now_secs(), entity, namespace_filter(ns));
}

// Unlike the profile, this has no time window: it weighs all active memories of the entity. The
// counting is left to SQL, and the guard stays in place until the return.
Result<RelationshipDepth> relationship_depth_at(Keldarium& engine, double now, const std::string& typed,
                                                const std::optional<std::string>& ns) {
  RelationshipDepth d;
  ConnGuard c = engine.conn();
  KD_TRY(const std::string entity, held_entity_name(*c, typed));
  d.entity = entity;
  KD_TRY(auto head, c->query_opt("SELECT entity_type, first_seen, last_seen FROM entities WHERE name = ?1",
                                 [](const sql::Stmt& st) -> Result<std::pair<std::string, std::pair<double, double>>> {
                                   KD_TRY(std::string type, row_read::text(st, 0));
                                   KD_TRY(double first, row_read::f64(st, 1));
                                   KD_TRY(double last, row_read::f64(st, 2));
                                   return std::make_pair(std::move(type), std::make_pair(first, last));
                                 },
                                 entity));
  // Through NotFound's display this reads "memory not found: entity: <name>".
  if (!head) return KeldariumError::not_found("entity: " + entity);
  KD_TRY(auto entity_row, std::move(*head));
  d.entity_type = std::move(entity_row.first);
  d.first_seen = entity_row.second.first;
  d.last_seen = entity_row.second.second;

  if (ns) {
    KD_TRY(d.memories_mentioning,
           read_count(*c,
                      "SELECT COUNT(*) FROM memory_entities me JOIN memories m ON m.rid = me.memory_rid WHERE "
                      "me.entity_name = ?1 AND m.consolidation_status = 'active' AND m.namespace = ?2",
                      entity, *ns));
    // Memories without a session count as mentions but not towards shared sessions.
    KD_TRY(d.sessions_together,
           read_count(*c,
                      "SELECT COUNT(DISTINCT m.session_id) FROM memory_entities me JOIN memories m ON m.rid = "
                      "me.memory_rid WHERE me.entity_name = ?1 AND m.session_id IS NOT NULL AND "
                      "m.consolidation_status = 'active' AND m.namespace = ?2",
                      entity, *ns));
  } else {
    KD_TRY(d.memories_mentioning,
           read_count(*c,
                      "SELECT COUNT(*) FROM memory_entities me JOIN memories m ON m.rid = me.memory_rid WHERE "
                      "me.entity_name = ?1 AND m.consolidation_status = 'active'",
                      entity));
    KD_TRY(d.sessions_together,
           read_count(*c,
                      "SELECT COUNT(DISTINCT m.session_id) FROM memory_entities me JOIN memories m ON m.rid = "
                      "me.memory_rid WHERE me.entity_name = ?1 AND m.session_id IS NOT NULL AND "
                      "m.consolidation_status = 'active'",
                      entity));
  }
  // With a namespace, what the memories say (their tone, their domains) is
  // that namespace's alone, as their count is: another namespace's memories
  // never show through. The relations are the graph's, which has none.
  if (ns) {
    // AVG over no rows is NULL in SQL, so COALESCE turns an entity without matching memories into
    // a neutral 0.
    KD_TRY(d.avg_valence, read_real(*c,
                                    "SELECT COALESCE(AVG(m.valence), 0.0) FROM memory_entities me JOIN memories m ON "
                                    "m.rid = me.memory_rid WHERE me.entity_name = ?1 AND m.consolidation_status = "
                                    "'active' AND m.namespace = ?2",
                                    entity, *ns));
    // The domain 'general' is left out, so it earns nothing in the depth score, although the
    // profile does list it among its domains.
    KD_TRY(d.domains_spanning,
           read_texts(*c,
                      "SELECT DISTINCT m.domain FROM memory_entities me JOIN memories m ON m.rid = me.memory_rid "
                      "WHERE me.entity_name = ?1 AND m.consolidation_status = 'active' AND m.domain != 'general' AND "
                      "m.namespace = ?2",
                      entity, ns));
  } else {
    KD_TRY(d.avg_valence, read_real(*c,
                                    "SELECT COALESCE(AVG(m.valence), 0.0) FROM memory_entities me JOIN memories m ON "
                                    "m.rid = me.memory_rid WHERE me.entity_name = ?1 AND m.consolidation_status = "
                                    "'active'",
                                    entity));
    KD_TRY(d.domains_spanning,
           read_texts(*c,
                      "SELECT DISTINCT m.domain FROM memory_entities me JOIN memories m ON m.rid = me.memory_rid "
                      "WHERE me.entity_name = ?1 AND m.consolidation_status = 'active' AND m.domain != 'general'",
                      entity));
  }
  KD_TRY(d.relationship_types,
         read_texts(*c, "SELECT DISTINCT rel_type FROM edges WHERE (src = ?1 OR dst = ?1) AND tombstoned = 0", entity));
  // The CASE picks the other end of each edge, and DISTINCT counts each neighbour once whatever
  // the direction or number of edges: A to B, B to A and A to C give A two connections.
  KD_TRY(d.connection_count,
         read_count(*c,
                    "SELECT COUNT(DISTINCT CASE WHEN src = ?1 THEN dst ELSE src END) FROM edges WHERE (src = ?1 OR "
                    "dst = ?1) AND tombstoned = 0",
                    entity));

  // At least one day is assumed, so five memories of an entity first seen an hour ago read as 5 a
  // day and not 120. The floor also covers a first_seen equal to or later than now.
  const double days_known = std::fmax((now - d.first_seen) / scoring::kSecondsPerDay, 1.0);
  d.interaction_frequency = static_cast<double>(d.memories_mentioning) / days_known;
  d.depth_score = relationship_depth_score(d.sessions_together, d.memories_mentioning, d.domains_spanning.size(),
                                           d.connection_count, d.relationship_types.size());
  return d;
}

}  // namespace keldarium
