// Trigger kinds, cooldown keys, snippets and the urgency ordering, the two
// per-memory checks (decay and consolidation-ready) and the runner of all
// eight checks.
#include "cognition/triggers.hpp"

#include <algorithm>
#include <utility>

#include "base/order.hpp"
#include "base/scoring.hpp"
#include "engine/digest.hpp"
#include "engine/mod.hpp"
#include "engine/row_read.hpp"
#include "time.hpp"

namespace keldarium {

namespace {

// One row per kind: its text, how long a stored trigger blocks its key, and how long it lives.
struct TriggerKindInfo {
  const char* text;
  double cooldown_secs;
  double lifetime_secs;
};
constexpr double kDay = 86400.0;
// The rows must stay in the order of TriggerType::Kind, because the enum value is used directly as
// the index. The two times are independent: a temporal_drift trigger expires after 7 days, yet its
// key stays blocked for 14.
constexpr TriggerKindInfo kTriggerKinds[] = {
    {"decay_review", 3 * kDay, 7 * kDay},          {"consolidation_ready", 1 * kDay, 3 * kDay},
    {"conflict_escalation", 2 * kDay, 14 * kDay},  {"temporal_drift", 14 * kDay, 7 * kDay},
    {"redundancy", 1 * kDay, 7 * kDay},            {"relationship_insight", 7 * kDay, 7 * kDay},
    {"valence_trend", 7 * kDay, 7 * kDay},         {"entity_anomaly", 7 * kDay, 7 * kDay},
    {"pattern_discovered", 7 * kDay, 7 * kDay},
};

constexpr size_t kSnippetChars = 120;
constexpr const char* kEllipsis = "\u2026";
// The runner's consolidation-ready minimum.
constexpr int64_t kRunnerMinActiveMemories = 10;
// Episodic memories at which consolidation-ready is as urgent as it gets.
constexpr double kConsolidationFullUrgencyCount = 50.0;

}  // namespace

TriggerType TriggerType::from_str(std::string_view text) {
  // The position of the matching row is cast straight to Kind. A text without a row, such as
  // "surprise_connection", falls through to DecayReview and so gets 3 days of cooldown and 7 of
  // lifetime.
  for (size_t i = 0; i < std::size(kTriggerKinds); ++i)
    if (text == kTriggerKinds[i].text) return TriggerType{static_cast<Kind>(i)};
  return TriggerType{DecayReview};
}
const char* TriggerType::as_str() const { return kTriggerKinds[kind].text; }
double TriggerType::cooldown_secs() const { return kTriggerKinds[kind].cooldown_secs; }
double TriggerType::lifetime_secs() const { return kTriggerKinds[kind].lifetime_secs; }

namespace triggers {

std::string build_cooldown_key(const Trigger& trigger) {
  if (trigger.source_rids.empty()) return trigger.trigger_type;
  // Sorts a copy, so the trigger keeps its own order while the key does not depend on it:
  // "redundancy" with sources b and a gives "redundancy:a,b", the same as with a and b.
  std::vector<std::string> rids = trigger.source_rids;
  std::sort(rids.begin(), rids.end());
  std::string key = trigger.trigger_type;
  key += ':';
  for (size_t i = 0; i < rids.size(); ++i) {
    if (i > 0) key += ',';
    key += rids[i];
  }
  return key;
}

std::string effective_cooldown_key(const Trigger& trigger) {
  return trigger.cooldown_key ? *trigger.cooldown_key : build_cooldown_key(trigger);
}

std::string snippet_for_trigger(std::string_view text) {
  std::string snippet = digest_snippet(text, kSnippetChars);
  // Both sizes are in bytes, and a shorter result means the text was cut. The ellipsis comes on
  // top of the 120 characters.
  if (snippet.size() < text.size()) snippet += kEllipsis;
  return snippet;
}

// Triggers of equal urgency keep the order they were collected in, so when a caller cuts the list
// afterwards, the earlier check wins a tie.
void sort_by_urgency(std::vector<Trigger>& list) {
  stable_sort_desc(list, [](const Trigger& t) { return t.urgency; });
}

// Works in two passes. The query filters on importance, and the loop computes each memory's
// decayed score at `now` and keeps the faded ones. These are then sorted and cut, and only the
// remaining ones are formatted as triggers.
Result<std::vector<Trigger>> check_decay_triggers(Keldarium& engine, double importance_threshold,
                                                  double decay_threshold, uint64_t max_triggers) {
  // Without these refusals a NaN threshold would fail every comparison, and the check would report
  // that nothing has faded instead of an error.
  KD_TRY_STATUS(refuse_nan("decay triggers: importance_threshold", importance_threshold));
  KD_TRY_STATUS(refuse_nan("decay triggers: decay_threshold", decay_threshold));
  const double now = now_secs();
  // Every faded memory is read and opened (so a text that does not open still
  // fails the check), but only the kept ones are made into triggers: on a
  // large store most memories have faded, and only `max_triggers` survive.
  struct Faded {
    // Holds what a trigger needs from a row, so the statement and the connection can be released
    // before any trigger is built.
    std::string rid, text, type;
    double importance = 0.0, score = 0.0, days = 0.0, valence = 0.0, urgency = 0.0;
  };
  std::vector<Faded> faded;
  {
    ConnGuard conn = engine.conn();
    // The unary pluses make this one sequential pass over the table: through
    // the status index (which every active memory matches) or the importance
    // index (half of them at the usual threshold) it costs a random look-up
    // per row, several times slower on a large store.
    KD_TRY(sql::Stmt st, conn->prepare("SELECT rid, text, type, importance, half_life, last_access, valence "
                                       "FROM memories WHERE +consolidation_status = 'active' AND +importance >= ?1"));
    st.bind(1, importance_threshold);
    for (;;) {
      KD_TRY(bool has, st.step());
      if (!has) break;
      using namespace row_read;
      Faded f;
      KD_TRY(f.rid, text(st, 0));
      KD_TRY(std::string stored, text(st, 1));
      KD_TRY(f.type, text(st, 2));
      KD_TRY(f.importance, f64(st, 3));
      KD_TRY(double half_life, f64(st, 4));
      KD_TRY(double last_access, f64(st, 5));
      KD_TRY(f.valence, f64(st, 6));
      f.score = scoring::decay(f.importance, last_access, half_life, now);
      // A score equal to the threshold does not count as faded, and the negated form skips a NaN
      // score as well. The test comes before decryption, so texts of memories that have not faded
      // are never opened.
      if (!(decay_threshold > f.score)) continue;
      KD_TRY(f.text, engine.decrypt_text(stored));
      f.days = (now - last_access) / kDay;
      // For a positive importance this equals the importance lost: 0.8 decayed to 0.05 gives 0.75.
      // The other branch avoids dividing by zero and can be reached only when the importance
      // threshold is zero or negative.
      f.urgency = f.importance > 0.0 ? f.importance * (1.0 - f.score / f.importance) : f.importance;
      faded.push_back(std::move(f));
    }
  }
  // Has to come before the cut, since the rows arrive in no order of urgency.
  stable_sort_desc(faded, [](const Faded& f) { return f.urgency; });
  if (faded.size() > max_triggers) faded.resize(static_cast<size_t>(max_triggers));
  std::vector<Trigger> out;
  out.reserve(faded.size());
  for (Faded& f : faded) {
    Trigger t;
    t.trigger_type = "decay_review";
    t.reason = "Important memory (importance=" + scoring::format_fixed(f.importance, 1) + ") has decayed to " +
               scoring::format_fixed(f.score, 3) + " after " + scoring::format_fixed(f.days, 0) + " days";
    t.source_rids = {std::move(f.rid)};
    t.suggested_action = "ask_user_to_confirm_or_forget";
    t.context = {{"text", std::move(f.text)},          {"type", std::move(f.type)},
                 {"original_importance", f.importance}, {"current_score", f.score},
                 {"days_since_access", f.days},         {"valence", f.valence}};
    t.urgency = f.urgency;
    out.push_back(std::move(t));
  }
  return out;
}

Result<int64_t> count_active_memories(Keldarium& engine) {
  ConnGuard conn = engine.conn();
  return conn->query_row("SELECT COUNT(*) FROM memories WHERE consolidation_status = 'active'",
                         [](const sql::Stmt& st) { return st.get_int(0); });
}

Result<std::vector<Trigger>> check_consolidation_triggers(Keldarium& engine, int64_t min_active_memories) {
  KD_TRY(int64_t active, count_active_memories(engine));
  std::vector<Trigger> out;
  // With too few active memories the episodic count is not queried at all.
  if (active < min_active_memories) return out;
  int64_t episodic = 0;
  {
    ConnGuard conn = engine.conn();
    KD_TRY(episodic,
           conn->query_row("SELECT COUNT(*) FROM memories WHERE consolidation_status = 'active' AND type = 'episodic'",
                           [](const sql::Stmt& st) { return st.get_int(0); }));
  }
  // The same minimum applies a second time: with a minimum of 10, a store of 40 active memories of
  // which 9 are episodic gives no trigger.
  if (episodic < min_active_memories) return out;
  Trigger t;
  t.trigger_type = "consolidation_ready";
  t.reason = std::to_string(episodic) + " episodic memories could be consolidated";
  t.suggested_action = "run_consolidation";
  t.context = {{"episodic_count", episodic}, {"total_active", active}};
  // Grows linearly with the count: 20 episodic memories give 0.4, and from 50 on it stays at 1.
  t.urgency = std::min(static_cast<double>(episodic) / kConsolidationFullUrgencyCount, 1.0);
  out.push_back(std::move(t));
  return out;
}

// The order of the calls is visible to callers, because sorting by urgency is stable and breaks
// ties by it. When a check fails, the triggers gathered so far are dropped and only the error is
// returned.
Result<std::vector<Trigger>> run_checks(Keldarium& engine, double importance_threshold, double decay_threshold,
                                        uint64_t max_triggers, int64_t min_active_memories) {
  std::vector<Trigger> all;
  auto append = [&all](std::vector<Trigger> more) {
    for (Trigger& t : more) all.push_back(std::move(t));
  };
  KD_TRY(auto decay, check_decay_triggers(engine, importance_threshold, decay_threshold, max_triggers));
  append(std::move(decay));
  KD_TRY(auto ready, check_consolidation_triggers(engine, min_active_memories));
  append(std::move(ready));
  KD_TRY(auto escalation, check_conflict_escalation(engine));
  append(std::move(escalation));
  KD_TRY(auto drift, check_temporal_drift(engine));
  append(std::move(drift));
  KD_TRY(auto redundancy, check_redundancy(engine));
  append(std::move(redundancy));
  KD_TRY(auto hubs, check_relationship_insight(engine));
  append(std::move(hubs));
  KD_TRY(auto trend, check_valence_trend(engine));
  append(std::move(trend));
  KD_TRY(auto anomaly, check_entity_anomaly(engine));
  append(std::move(anomaly));
  return all;
}

Result<std::vector<Trigger>> check_all_triggers(Keldarium& engine, double importance_threshold,
                                                double decay_threshold, uint64_t max_triggers) {
  // max_triggers is used twice: here it limits the decay triggers alone, and below it limits the
  // sorted list of all checks. Ten decay triggers can therefore still give way to more urgent ones
  // from other checks.
  KD_TRY(std::vector<Trigger> all,
         run_checks(engine, importance_threshold, decay_threshold, max_triggers, kRunnerMinActiveMemories));
  sort_by_urgency(all);
  if (all.size() > max_triggers) all.resize(static_cast<size_t>(max_triggers));
  return all;
}

}  // namespace triggers
}  // namespace keldarium
