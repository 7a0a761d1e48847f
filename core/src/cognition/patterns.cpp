// The pattern store and the mining run.
//
// A pattern is found again by its type and the "dedup_key" in its context,
// among active rows. A candidate that finds its pattern confirms it (higher
// confidence kept, last_confirmed moved, count raised; nothing logged). A new
// pattern's row, its evidence and entity rows and its "pattern_upsert"
// operation are written in one unit: confirmations log nothing, so a pattern
// stored without its operation would never reach a peer. A look-up that fails
// for any reason but finding no row fails the run rather than inserting a
// second active pattern with the same key.
//
// With encryption on, a pattern's description and context are sealed (a
// topic cluster's quote a memory's text), in the row and in its operation.
// The look-up therefore cannot leave the dedup key to SQL alone: rows whose
// context is JSON are matched in SQL, the others (sealed contexts, and plain
// ones that are not JSON) are opened and read here the way `get_patterns`
// reads them, so one malformed row never fails a run.
#include "cognition/patterns.hpp"

#include <algorithm>
#include <tuple>

#include "cognition/json_lists.hpp"
#include "engine/mod.hpp"
#include "engine/oplog.hpp"
#include "engine/payload.hpp"
#include "engine/row_read.hpp"
#include "id.hpp"
#include "time.hpp"

namespace keldarium::patterns {

namespace {

constexpr const char* kPatternSavepoint = "pattern_upsert";

// A stored context as callers see it: opened when sealed, and an empty
// object when it is not JSON.
nlohmann::json read_context(const std::optional<EncryptionProvider>& provider, std::string stored) {
  nlohmann::json context = nlohmann::json::parse(open_derived_text(provider, std::move(stored)), nullptr, false);
  if (context.is_discarded()) return nlohmann::json::object();
  return context;
}

bool has_dedup_key(const nlohmann::json& context, const std::string& key) {
  if (!context.is_object()) return false;
  auto it = context.find("dedup_key");
  return it != context.end() && it->is_string() && it->get_ref<const std::string&>() == key;
}

// The active pattern of the candidate's type and dedup key: its id and
// occurrence count, the first such row in the table's order.
Result<std::optional<std::pair<std::string, int64_t>>> find_active_pattern(
    sql::Connection& c, const std::optional<EncryptionProvider>& provider, const RawPattern& cand) {
  using Found = std::optional<std::pair<std::string, int64_t>>;
  KD_TRY(sql::Stmt st, c.prepare(std::string("SELECT pattern_id, occurrence_count, context FROM patterns WHERE "
                                             "pattern_type = ?1 AND status = 'active' AND CASE WHEN "
                                             "json_valid(context) THEN json_extract(context, '$.dedup_key') = ?2 "
                                             "ELSE 1 END AND ") +
                                 kNoForgottenEvidence));
  st.bind(1, cand.pattern_type).bind(2, cand.dedup_key);
  for (;;) {
    KD_TRY(bool has, st.step());
    if (!has) return Found{};
    KD_TRY(std::string context, row_read::text(st, 2));
    if (!has_dedup_key(read_context(provider, std::move(context)), cand.dedup_key)) continue;
    KD_TRY(std::string id, row_read::text(st, 0));
    KD_TRY(int64_t count, row_read::i64(st, 1));
    return Found{std::pair<std::string, int64_t>(std::move(id), count)};
  }
}

Result<Pattern> pattern_from_row(const sql::Stmt& s, const std::optional<EncryptionProvider>& provider) {
  auto col = [&](const char* name) { return s.column_index(name); };
  Pattern p;
  KD_TRY(p.pattern_id, row_read::text(s, col("pattern_id")));
  KD_TRY(p.pattern_type, row_read::text(s, col("pattern_type")));
  KD_TRY(p.status, row_read::text(s, col("status")));
  KD_TRY(p.confidence, row_read::f64(s, col("confidence")));
  KD_TRY(std::string description, row_read::text(s, col("description")));
  KD_TRY(std::string evidence, row_read::text(s, col("evidence_rids")));
  KD_TRY(std::string entities, row_read::text(s, col("entity_names")));
  KD_TRY(std::string context, row_read::text(s, col("context")));
  KD_TRY(p.first_seen, row_read::f64(s, col("first_seen")));
  KD_TRY(p.last_confirmed, row_read::f64(s, col("last_confirmed")));
  KD_TRY(p.occurrence_count, row_read::i64(s, col("occurrence_count")));
  p.description = open_derived_text(provider, std::move(description));
  p.evidence_rids = json_string_list(evidence);
  p.entity_names = json_string_list(entities);
  p.context = read_context(provider, std::move(context));
  return p;
}

}  // namespace

Result<bool> upsert_pattern(Keldarium& engine, const RawPattern& cand, double now) {
  nlohmann::json context = cand.context.is_object() ? cand.context : nlohmann::json::object();
  context["dedup_key"] = cand.dedup_key;
  KD_TRY(std::string context_text, payload_text(context));
  KD_TRY(context_text, seal_derived_text(engine.provider(), context_text));
  KD_TRY(std::string description_text, seal_derived_text(engine.provider(), cand.description));
  KD_TRY(std::string evidence_text, payload_text(cand.evidence_rids));
  KD_TRY(std::string entities_text, payload_text(cand.entity_names));
  const std::string pattern_id = new_id();
  nlohmann::json payload = {{"confidence", cand.confidence},
                            {"context", context},
                            {"description", cand.description},
                            {"entity_names", cand.entity_names},
                            {"evidence_rids", cand.evidence_rids},
                            {"first_seen", now},
                            {"last_confirmed", now},
                            {"occurrence_count", 1},
                            {"pattern_id", pattern_id},
                            {"pattern_type", cand.pattern_type},
                            {"status", "active"}};
  KD_TRY(payload, seal_payload(engine.provider(), std::move(payload), kPatternUpsertSealedFields));
  KD_TRY(std::string body, payload_text(payload));
  const uint64_t generation = engine.current_generation();

  ConnGuard c = engine.conn();
  // The look-up and the write share one unit under the file's write lock:
  // two processes confirming one new pattern at once would otherwise both
  // find none and store it twice, or count one confirmation over another.
  KD_TRY(sql::Savepoint unit, sql::Savepoint::begin(*c, kPatternSavepoint));
  KD_TRY(auto found, find_active_pattern(*c, engine.provider(), cand));
  if (found) {
    auto& row = *found;
    const int64_t count = row.second == std::numeric_limits<int64_t>::max() ? row.second : row.second + 1;
    KD_TRY(auto changed, c->execute("UPDATE patterns SET confidence = MAX(confidence, ?1), last_confirmed = ?2, "
                                    "occurrence_count = ?3 WHERE pattern_id = ?4",
                                    cand.confidence, now, count, row.first));
    (void)changed;
    KD_TRY_STATUS(unit.commit());
    return false;
  }

  // The row's stamp first, then the operation's.
  KD_TRY(HLC row_stamp, engine.tick_hlc_held(*c));
  const auto stamp = row_stamp.to_bytes();
  KD_TRY(const OpTicket ticket, draw_op_ticket(engine, *c));
  KD_TRY(auto inserted,
         c->execute("INSERT INTO patterns (pattern_id, pattern_type, status, confidence, description, evidence_rids, "
                    "entity_names, context, first_seen, last_confirmed, occurrence_count, hlc, origin_actor) VALUES "
                    "(?1, ?2, 'active', ?3, ?4, ?5, ?6, ?7, ?8, ?8, 1, ?9, ?10)",
                    pattern_id, cand.pattern_type, cand.confidence, description_text, evidence_text, entities_text,
                    context_text, now, ByteView(stamp), engine.actor_id()));
  (void)inserted;
  for (const std::string& rid : cand.evidence_rids) {
    KD_TRY(auto n, c->execute("INSERT OR IGNORE INTO pattern_evidence (pattern_id, rid) VALUES (?1, ?2)", pattern_id,
                              rid));
    (void)n;
  }
  for (const std::string& name : cand.entity_names) {
    KD_TRY(auto n, c->execute("INSERT OR IGNORE INTO pattern_entities (pattern_id, entity_name) VALUES (?1, ?2)",
                              pattern_id, name));
    (void)n;
  }
  KD_TRY_STATUS(insert_op_held(engine, *c, ticket, kPatternUpsertOpType, pattern_id, body, std::nullopt, generation));
  KD_TRY_STATUS(unit.commit());
  return true;
}

Status settle_received_twins(Keldarium& engine, sql::Connection& held, const std::string& pattern_type,
                             const std::string& dedup_key) {
  struct Twin {
    double first_seen;
    std::string pattern_id;
  };
  std::vector<Twin> twins;
  KD_TRY(sql::Stmt st, held.prepare("SELECT pattern_id, first_seen, context FROM patterns WHERE pattern_type = ?1 "
                                    "AND status = 'active'"));
  st.bind(1, pattern_type);
  for (;;) {
    KD_TRY(bool has, st.step());
    if (!has) break;
    KD_TRY(std::string context, row_read::text(st, 2));
    if (!has_dedup_key(read_context(engine.provider(), std::move(context)), dedup_key)) continue;
    KD_TRY(std::string id, row_read::text(st, 0));
    KD_TRY(double first_seen, row_read::f64(st, 1));
    twins.push_back(Twin{first_seen, std::move(id)});
  }
  if (twins.size() < 2) return {};
  const auto first = std::min_element(twins.begin(), twins.end(), [](const Twin& x, const Twin& y) {
    return std::tie(x.first_seen, x.pattern_id) < std::tie(y.first_seen, y.pattern_id);
  });
  for (const Twin& t : twins) {
    if (t.pattern_id == first->pattern_id) continue;
    KD_TRY(int64_t n, held.execute("UPDATE patterns SET status = 'stale' WHERE pattern_id = ?1 AND status = 'active'",
                                   t.pattern_id));
    (void)n;
  }
  return {};
}

Result<uint64_t> expire_stale_patterns(Keldarium& engine, double now, double max_age) {
  ConnGuard c = engine.conn();
  KD_TRY(int64_t n, c->execute("UPDATE patterns SET status = 'stale' WHERE status = 'active' AND last_confirmed < ?1",
                               now - max_age));
  return static_cast<uint64_t>(n);
}

Result<std::vector<Pattern>> get_patterns(Keldarium& engine, const std::optional<std::string>& pattern_type,
                                          const std::optional<std::string>& status, uint64_t limit) {
  std::string sql =
      "SELECT pattern_id, pattern_type, status, confidence, description, evidence_rids, entity_names, context, "
      "first_seen, last_confirmed, occurrence_count FROM patterns WHERE ";
  sql += kNoForgottenEvidence;
  int next = 1;
  if (pattern_type) sql += " AND pattern_type = ?" + std::to_string(next++);
  if (status) sql += " AND status = ?" + std::to_string(next++);
  sql += " ORDER BY confidence DESC LIMIT ?" + std::to_string(next);
  ConnGuard c = engine.conn();
  KD_TRY(sql::Stmt st, c->prepare(sql));
  int i = 1;
  if (pattern_type) st.bind(i++, *pattern_type);
  if (status) st.bind(i++, *status);
  st.bind(i, sql::count(limit));
  std::vector<Pattern> out;
  for (;;) {
    KD_TRY(bool has, st.step());
    if (!has) break;
    KD_TRY(Pattern p, pattern_from_row(st, engine.provider()));
    out.push_back(std::move(p));
  }
  return out;
}

Result<MiningCounts> mine_patterns(Keldarium& engine, const PatternMiningConfig& config) {
  const double now = now_secs();
  std::vector<RawPattern> all;
  auto take = [&](Result<std::vector<RawPattern>> found) -> Status {
    if (!found.ok()) return std::move(found).error();
    for (RawPattern& p : *found) all.push_back(std::move(p));
    return {};
  };
  KD_TRY_STATUS(take(mine_co_occurrence(engine, config.co_occurrence_min_shared)));
  KD_TRY_STATUS(take(mine_temporal_clusters(engine, config.temporal_min_events)));
  KD_TRY_STATUS(take(mine_valence_trend(engine, config.valence_shift_threshold)));
  KD_TRY_STATUS(take(mine_topic_clusters(engine, config.topic_sim_threshold, config.topic_window_days)));
  KD_TRY_STATUS(take(mine_entity_hubs(engine, config.hub_min_degree)));
  if (config.cross_domain_enabled) {
    KD_TRY_STATUS(take(mine_cross_domain_patterns(engine, config)));
    KD_TRY_STATUS(take(mine_entity_bridges(engine, config.bridge_min_domains, config.bridge_min_mentions)));
  }
  return store_mined(engine, std::move(all), config.max_patterns, now);
}

Result<MiningCounts> store_mined(Keldarium& engine, std::vector<RawPattern> candidates, uint64_t max_patterns,
                                 double now) {
  if (candidates.size() > max_patterns) candidates.resize(max_patterns);
  MiningCounts counts;
  for (const RawPattern& cand : candidates) {
    KD_TRY(bool inserted, upsert_pattern(engine, cand, now));
    ++(inserted ? counts.inserted : counts.confirmed);
  }
  KD_TRY(counts.expired, expire_stale_patterns(engine, now, kStaleAfterSecs));
  return counts;
}

}  // namespace keldarium::patterns
