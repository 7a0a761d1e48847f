// The store-wide trigger checks: open conflicts piling up, old semantic
// knowledge left unused, entities that have become hubs of the graph, a shift
// in the emotional tone of a namespace's recent memories, and entities that
// carry several values of a relation that should have one. Each holds the
// writer mutex from its first query to its return and stores nothing.
#include <cmath>
#include <initializer_list>
#include <map>
#include <string_view>

#include "base/scoring.hpp"
#include "cognition/triggers.hpp"
#include "engine/mod.hpp"
#include "engine/row_read.hpp"
#include "time.hpp"

namespace keldarium::triggers {

namespace {

constexpr double kDay = 86400.0;
constexpr double kCriticalAgingSecs = 3 * kDay;
constexpr int64_t kOpenConflictsFloor = 5;
constexpr double kOpenConflictsFullUrgency = 10.0;
constexpr double kCriticalAgingBoost = 0.3;
constexpr double kDriftCreatedBeforeSecs = 90 * kDay;
constexpr double kDriftAccessedBeforeSecs = 30 * kDay;
constexpr double kDaysPerYear = 365.0;
constexpr double kHubFullUrgencyDegree = 20.0;
constexpr double kRecentWindowSecs = 7 * kDay;
constexpr double kBaselineStartSecs = 37 * kDay;
constexpr int64_t kTrendMinCount = 3;
constexpr double kTrendMinDelta = 0.3;
constexpr double kAnomalyFullUrgencyValues = 5.0;

// The hub, mood and anomaly checks raise one trigger per entity or
// namespace, none with source memories: keyed by the kind alone, the first
// stored would hold back every other one for the whole window, cycle after
// cycle. Each is keyed by its kind and what it is about instead, each part
// written with its length so that no two lists of names share a key.
std::string scoped_cooldown_key(const std::string& kind, std::initializer_list<std::string_view> about) {
  std::string key = kind;
  for (std::string_view part : about) {
    key += ':';
    key += std::to_string(part.size());
    key += ':';
    key += part;
  }
  return key;
}

}  // namespace

Result<std::vector<Trigger>> check_conflict_escalation(Keldarium& engine) {
  const double now = now_secs();
  std::vector<Trigger> out;
  ConnGuard conn = engine.conn();
  // The open conflicts an operator is shown: not those naming a forgotten memory.
  KD_TRY(int64_t open_count,
         conn->query_row("SELECT COUNT(*) FROM conflicts c WHERE c.status = 'open' AND NOT EXISTS (SELECT 1 FROM "
                         "memories m WHERE m.rid IN (c.memory_a, c.memory_b) AND m.consolidation_status = "
                         "'tombstoned')",
                         [](const sql::Stmt& st) { return st.get_int(0); }));
  KD_TRY(bool critical_aging,
         conn->query_row("SELECT COUNT(*) > 0 FROM conflicts c WHERE c.status = 'open' AND c.priority = 'critical' "
                         "AND c.detected_at < ?1 AND NOT EXISTS (SELECT 1 FROM memories m WHERE m.rid IN "
                         "(c.memory_a, c.memory_b) AND m.consolidation_status = 'tombstoned')",
                         [](const sql::Stmt& st) { return st.get_int(0) != 0; }, now - kCriticalAgingSecs));
  if (open_count <= kOpenConflictsFloor && !critical_aging) return out;
  const double base = std::min(static_cast<double>(open_count) / kOpenConflictsFullUrgency, 1.0);
  Trigger t;
  t.trigger_type = "conflict_escalation";
  t.reason = std::to_string(open_count) + " open conflicts need attention";
  t.suggested_action = "review_conflicts";
  t.context = {{"open_count", open_count}, {"critical_aging", critical_aging}};
  t.urgency = critical_aging ? std::min(base + kCriticalAgingBoost, 1.0) : base;
  out.push_back(std::move(t));
  return out;
}

Result<std::vector<Trigger>> check_temporal_drift(Keldarium& engine) {
  const double now = now_secs();
  std::vector<Trigger> out;
  ConnGuard conn = engine.conn();
  KD_TRY(sql::Stmt st, conn->prepare("SELECT rid, text, created_at, last_access FROM memories WHERE type = 'semantic' "
                                     "AND consolidation_status = 'active' AND created_at < ?1 AND last_access < ?2 "
                                     "LIMIT 10"));
  st.bind(1, now - kDriftCreatedBeforeSecs).bind(2, now - kDriftAccessedBeforeSecs);
  for (;;) {
    KD_TRY(bool has, st.step());
    if (!has) break;
    using namespace row_read;
    KD_TRY(std::string rid, text(st, 0));
    KD_TRY(std::string stored, text(st, 1));
    KD_TRY(double created_at, f64(st, 2));
    KD_TRY(double last_access, f64(st, 3));
    (void)last_access;
    KD_TRY(std::string plain, engine.decrypt_text(stored));
    const double age_days = (now - created_at) / kDay;
    Trigger t;
    t.trigger_type = "temporal_drift";
    t.reason = "Semantic memory is " + scoring::format_fixed(age_days, 0) + " days old and may be outdated";
    t.source_rids = {rid};
    t.suggested_action = "verify_or_update";
    t.context = {{"text", std::move(plain)}, {"age_days", age_days}};
    t.urgency = std::min(age_days / kDaysPerYear, 1.0);
    out.push_back(std::move(t));
  }
  return out;
}

Result<std::vector<Trigger>> check_relationship_insight(Keldarium& engine) {
  std::vector<Trigger> out;
  ConnGuard conn = engine.conn();
  KD_TRY(sql::Stmt st, conn->prepare("SELECT src, COUNT(*) as degree FROM edges WHERE tombstoned = 0 GROUP BY src "
                                     "HAVING degree >= 5 ORDER BY degree DESC LIMIT 10"));
  for (;;) {
    KD_TRY(bool has, st.step());
    if (!has) break;
    KD_TRY(std::string src, row_read::text(st, 0));
    KD_TRY(int64_t degree, row_read::i64(st, 1));
    Trigger t;
    t.trigger_type = "relationship_insight";
    t.reason = "Entity '" + src + "' is a hub with " + std::to_string(degree) + " connections";
    t.suggested_action = "explore_entity";
    t.context = {{"entity", src}, {"degree", degree}};
    t.urgency = std::min(static_cast<double>(degree) / kHubFullUrgencyDegree, 1.0);
    t.cooldown_key = scoped_cooldown_key(t.trigger_type, {src});
    out.push_back(std::move(t));
  }
  return out;
}

namespace {

struct Mood {
  double avg = 0.0;
  int64_t count = 0;
};

// (average valence, count) of one window per namespace; nothing when the
// query fails or a row does not read.
std::optional<std::map<std::string, Mood>> valence_window(sql::Connection& conn, std::string_view sql, double from,
                                                          std::optional<double> to) {
  auto st = conn.prepare(sql);
  if (!st.ok()) return std::nullopt;
  st->bind(1, from);
  if (to) st->bind(2, *to);
  std::map<std::string, Mood> out;
  for (;;) {
    auto has = st->step();
    if (!has.ok()) return std::nullopt;
    if (!*has) return out;
    auto ns = row_read::text(*st, 0);
    auto avg = row_read::f64(*st, 1);
    auto count = row_read::i64(*st, 2);
    if (!ns.ok() || !avg.ok() || !count.ok()) return std::nullopt;
    out.emplace(std::move(ns).value(), Mood{*avg, *count});
  }
}

}  // namespace

Result<std::vector<Trigger>> check_valence_trend(Keldarium& engine) {
  const double now = now_secs();
  std::vector<Trigger> out;
  ConnGuard conn = engine.conn();
  // Each namespace's tone against its own past: one namespace's cheerful
  // week measured against another's gloomy month is no shift of anyone's.
  // Each valence counts within [-1, 1], as recall weighs it: one stored far
  // outside would make a window's mean infinite.
  // The unary pluses keep both windows on the creation-time index rather
  // than the status index, which every active memory matches, or the
  // namespace index, which would read every memory to group them.
  auto recent = valence_window(*conn,
                               "SELECT namespace, AVG(MIN(MAX(valence, -1.0), 1.0)), COUNT(*) FROM memories WHERE "
                               "+consolidation_status = 'active' AND created_at > ?1 GROUP BY +namespace",
                               now - kRecentWindowSecs, std::nullopt);
  auto baseline = valence_window(*conn,
                                 "SELECT namespace, AVG(MIN(MAX(valence, -1.0), 1.0)), COUNT(*) FROM memories WHERE "
                                 "+consolidation_status = 'active' AND created_at BETWEEN ?1 AND ?2 "
                                 "GROUP BY +namespace",
                                 now - kBaselineStartSecs, now - kRecentWindowSecs);
  if (!recent || !baseline) return out;
  for (const auto& [ns, now_mood] : *recent) {
    auto past = baseline->find(ns);
    if (past == baseline->end()) continue;
    const Mood& then_mood = past->second;
    if (now_mood.count < kTrendMinCount || then_mood.count < kTrendMinCount) continue;
    const double delta = now_mood.avg - then_mood.avg;
    if (!(std::fabs(delta) > kTrendMinDelta)) continue;
    const char* direction = delta > 0.0 ? "positive" : "negative";
    Trigger t;
    t.trigger_type = "valence_trend";
    t.reason = std::string("Emotional tone has shifted ") + direction + " by " +
               scoring::format_fixed(std::fabs(delta), 2) + " over the past week";
    t.suggested_action = "acknowledge_trend";
    t.context = {{"recent_avg", now_mood.avg},
                 {"baseline_avg", then_mood.avg},
                 {"delta", delta},
                 {"direction", direction}};
    t.urgency = std::min(std::fabs(delta), 1.0);
    t.cooldown_key = scoped_cooldown_key(t.trigger_type, {ns});
    out.push_back(std::move(t));
  }
  return out;
}

Result<std::vector<Trigger>> check_entity_anomaly(Keldarium& engine) {
  std::vector<Trigger> out;
  ConnGuard conn = engine.conn();
  // The single-valued relations are chosen before the grouping and its
  // LIMIT: chosen after, ten groups of multi-valued relations (co-occurrence
  // links above all) would take every place and hide the real anomalies.
  // Values are counted within one namespace: three namespaces each giving
  // one home for the same name are no entity with three homes.
  KD_TRY(sql::Stmt st,
         conn->prepare("SELECT src, rel_type, COUNT(DISTINCT dst) as dst_count, namespace FROM edges "
                       "WHERE tombstoned = 0 "
                       "AND rel_type IN ('age', 'birthday', 'dislikes', 'email', 'favorite', 'full_name', "
                       "'hometown', 'likes', 'lives_in', 'phone', 'prefers', 'spouse', 'works_at') "
                       "GROUP BY src, rel_type, namespace HAVING dst_count >= 3 ORDER BY dst_count DESC LIMIT 10"));
  for (;;) {
    KD_TRY(bool has, st.step());
    if (!has) break;
    KD_TRY(std::string src, row_read::text(st, 0));
    KD_TRY(std::string rel_type, row_read::text(st, 1));
    KD_TRY(int64_t dst_count, row_read::i64(st, 2));
    KD_TRY(std::string ns, row_read::text(st, 3));
    Trigger t;
    t.trigger_type = "entity_anomaly";
    t.reason = "Entity '" + src + "' has " + std::to_string(dst_count) + " different values for '" + rel_type + "'";
    t.suggested_action = "review_entity";
    t.context = {{"entity", src}, {"rel_type", rel_type}, {"distinct_values", dst_count}};
    t.urgency = std::min(static_cast<double>(dst_count) / kAnomalyFullUrgencyValues, 1.0);
    t.cooldown_key = scoped_cooldown_key(t.trigger_type, {ns, src, rel_type});
    out.push_back(std::move(t));
  }
  return out;
}

}  // namespace keldarium::triggers
