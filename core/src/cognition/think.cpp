// The think cycle, step by step. Triggers are collected in one candidate list
// in the order the steps produce them and stored at the end through the
// trigger store's cooldown filter; the cycle returns the most urgent of the
// stored ones. Only the attribute-claim pass, learning, the last-session
// read and the personality derivation may fail without ending the cycle.
#include "cognition/think.hpp"

#include <charconv>
#include <chrono>
#include <cmath>
#include <shared_mutex>
#include <utility>

#include "base/diag.hpp"
#include "base/diag_targets.hpp"
#include "base/scoring.hpp"
#include "cognition/attributes.hpp"
#include "cognition/consolidation.hpp"
#include "cognition/json_lists.hpp"
#include "cognition/triggers_store.hpp"
#include "distributed/conflict_scan.hpp"
#include "engine/feedback.hpp"
#include "engine/mod.hpp"
#include "engine/payload.hpp"
#include "engine/row_read.hpp"
#include "time.hpp"

namespace keldarium {

namespace {

// Caps the patterns turned into triggers in one cycle, however many the mining pass has inserted.
constexpr uint64_t kPatternTriggerLimit = 10;
// The three gap limits are compared strictly: a break of exactly four hours gives no trigger, and
// one of exactly 24 hours still counts as short.
constexpr double kSessionGapHours = 4.0;
constexpr double kLongGapHours = 24.0;
constexpr double kVeryLongGapHours = 72.0;
constexpr size_t kTopicsNamed = 3;

// The cycle's fixed mining settings: the defaults of `PatternMiningConfig`.
constexpr PatternMiningConfig kThinkMining{};

void append(std::vector<Trigger>& to, std::vector<Trigger> from) {
  for (Trigger& t : from) to.push_back(std::move(t));
}

// Builds one trigger per pattern, in the order given. The pattern type picks the kind, the
// suggested action and the urgency formula; a type without a branch of its own becomes a plain
// pattern_discovered.
std::vector<Trigger> pattern_triggers(Keldarium& engine, const std::vector<Pattern>& listed) {
  // The sessions are read once for all the patterns' triggers.
  nlohmann::json session_ids = nlohmann::json::array();
  {
    // The shared lock covers only the copying of the ids and is released before the triggers are
    // built.
    std::shared_lock lock(engine.sessions_lock());
    for (const auto& entry : engine.active_sessions()) session_ids.push_back(entry.second);
  }
  std::vector<Trigger> out;
  for (const Pattern& p : listed) {
    Trigger t;
    t.reason = "New pattern discovered: " + p.description;
    // The evidence ids become part of the cooldown key. The same pattern type with the same
    // evidence is filed under the same key, while changed evidence gives a new key and can raise a
    // trigger again.
    t.source_rids = p.evidence_rids;
    t.context = {{"pattern_type", p.pattern_type}, {"confidence", p.confidence}, {"description", p.description}};
    if (p.pattern_type == "entity_bridge") {
      t.trigger_type = "entity_bridge_discovered";
      t.suggested_action = "explore_entity_bridge";
      // The floor keeps weak bridges visible: a confidence of 0.5 would give 0.35 and is raised to
      // 0.4. Cross-domain patterns below work alike with 0.8 and a floor of 0.5, while plain
      // patterns have no floor.
      t.urgency = std::fmax(0.7 * p.confidence, 0.4);
    } else if (p.pattern_type == "cross_domain") {
      t.trigger_type = "surprise_connection";
      t.suggested_action = "explore_cross_domain";
      t.urgency = std::fmax(0.8 * p.confidence, 0.5);
      // The domains are copied only when both are present as strings. Otherwise the trigger is
      // still made, just without them.
      if (p.context.is_object()) {
        auto a = p.context.find("domain_a"), b = p.context.find("domain_b");
        if (a != p.context.end() && b != p.context.end() && a->is_string() && b->is_string()) {
          t.context["domain_a"] = *a;
          t.context["domain_b"] = *b;
        }
      }
    } else {
      t.trigger_type = "pattern_discovered";
      t.suggested_action = "explore_pattern";
      t.urgency = 0.5 * p.confidence;
    }
    if (!session_ids.empty()) t.context["active_sessions"] = session_ids;
    out.push_back(std::move(t));
  }
  return out;
}

// The newest ended session, when one exists and can be read.
struct LastSession {
  std::string session_id, client_id;
  double ended_at = 0.0;
  std::optional<std::string> summary;
  std::optional<double> avg_valence;
  int64_t memory_count = 0;
  std::string topics;
};

// Reads the columns in the order session_awareness selects them. Only the summary and the average
// valence may be NULL; a NULL elsewhere is no valid value for its field.
Result<LastSession> read_last_session(const sql::Stmt& s) {
  LastSession l;
  KD_TRY(l.session_id, row_read::text(s, 0));
  KD_TRY(l.client_id, row_read::text(s, 1));
  KD_TRY(l.ended_at, row_read::f64(s, 2));
  KD_TRY(l.summary, row_read::text_opt(s, 3));
  KD_TRY(l.avg_valence, row_read::f64_opt(s, 4));
  KD_TRY(l.memory_count, row_read::i64(s, 5));
  KD_TRY(l.topics, row_read::text(s, 6));
  return l;
}

// The "session_awareness" trigger after a break, if any. Fails only when the
// query cannot be prepared.
Result<std::optional<Trigger>> session_awareness(Keldarium& engine, double now) {
  ConnGuard c = engine.conn();
  KD_TRY(sql::Stmt st, c->prepare("SELECT session_id, client_id, ended_at, summary, avg_valence, memory_count, topics "
                                  "FROM sessions WHERE status = 'ended' ORDER BY ended_at DESC LIMIT 1"));
  // A failed step, no ended session and an unreadable row all end as "no trigger" rather than an
  // error, so a damaged session row does not stop the think cycle.
  auto has = st.step();
  if (!has.ok() || !*has) return std::optional<Trigger>{};
  auto row = read_last_session(st);
  if (!row.ok()) return std::optional<Trigger>{};
  LastSession& l = *row;
  // The summary goes through the engine's provider before use, because it is quoted below in both
  // the context and the reason.
  if (l.summary) l.summary = open_derived_text(engine.provider(), std::move(*l.summary));
  const double gap = (now - l.ended_at) / 3600.0;
  // Written as a negation so that a NaN gap is turned away too. A session that ended later than
  // `now` has a negative gap and also gives nothing.
  if (!(gap > kSessionGapHours)) return std::optional<Trigger>{};
  const std::vector<std::string> topics = json_string_list(l.topics);
  // No source memories are set, so the cooldown key is the bare kind: a trigger about one session
  // can hold back the trigger about the next.
  Trigger t;
  t.trigger_type = "session_awareness";
  t.suggested_action = "acknowledge";
  // A gap of 5 hours gives 0.3, 30 hours 0.5 and 80 hours 0.7. The longest limit has to be tested
  // first, since 80 hours passes both tests.
  t.urgency = gap > kVeryLongGapHours ? 0.7 : gap > kLongGapHours ? 0.5 : 0.3;
  t.context = {{"last_session_id", l.session_id},
               {"client_id", l.client_id},
               {"gap_hours", gap},
               {"last_session_memory_count", l.memory_count},
               {"last_session_topics", topics}};
  // A missing summary or valence leaves its key out of the context instead of storing a null.
  if (l.summary) t.context["last_session_summary"] = *l.summary;
  if (l.avg_valence) t.context["last_session_valence"] = *l.avg_valence;
  const std::string rounded = scoring::format_fixed(gap, 0);
  const std::string count = std::to_string(l.memory_count);
  // After more than a day the reason quotes the summary; after a shorter break it names topics
  // instead. A gap of 5.2 hours with 12 memories and topics a and b reads "Welcome back (5h gap).
  // Last session: 12 memories about a, b."
  if (gap > kLongGapHours) {
    t.reason = "It's been " + rounded + " hours since your last session. Last time: " + count + " memories stored" +
               (l.summary ? " \u2014 " + *l.summary : std::string()) + ".";
  } else {
    std::string about;
    // Names the first three topics at most; the context above carries the whole list.
    for (size_t i = 0; i < topics.size() && i < kTopicsNamed; ++i) about += (i ? ", " : "") + topics[i];
    t.reason = "Welcome back (" + rounded + "h gap). Last session: " + count + " memories" +
               (topics.empty() ? std::string() : " about " + about) + ".";
  }
  return std::optional<Trigger>{std::move(t)};
}

}  // namespace

std::string think_time_text(double now) {
  char buf[400];
  // Without a precision argument to_chars writes the shortest digits that read back exactly, and
  // the fixed format rules out an exponent. The largest double has 309 digits before the point, so
  // the buffer has room for it; the fallback runs only if the conversion reports an error.
  auto r = std::to_chars(buf, buf + sizeof buf, now, std::chars_format::fixed);
  return r.ec == std::errc() ? std::string(buf, r.ptr) : scoring::format_fixed(now, 6);
}

Result<ThinkResult> think(Keldarium& engine, const ThinkConfig& config) {
  diag::Span span(kCognitionTarget, "think");
  // Checked before the first pass writes anything: a NaN setting found by
  // the pass that reads it would leave the passes before it done.
  const std::pair<const char*, double> settings[] = {
      {"think: importance_threshold", config.importance_threshold},
      {"think: decay_threshold", config.decay_threshold},
      {"think: consolidation_time_window_days", config.consolidation_time_window_days},
      {"think: consolidation_sim_threshold", config.consolidation_sim_threshold}};
  for (const auto& [what, value] : settings) KD_TRY_STATUS(refuse_nan(what, value));
  // The duration comes from the steady clock, so setting the system time during a cycle does not
  // distort it. `now` is wall time, read once and shared by the expiry, the session gap, the
  // trigger store and the meta entry.
  const auto started = std::chrono::steady_clock::now();
  const double now = now_secs();
  ThinkResult result;
  std::vector<Trigger> candidates;

  KD_TRY(result.expired_triggers, triggers::expire_triggers(engine, now));

  // Here max_triggers limits only the decay check; the list as a whole is cut at the end of the
  // cycle. The consolidation minimum is the configured one, not the fixed 10 of
  // check_all_triggers.
  KD_TRY(candidates, triggers::run_checks(engine, config.importance_threshold, config.decay_threshold,
                                          config.max_triggers, config.min_active_memories));

  if (config.run_conflict_scan) {
    // Attribute claims read texts as stored, so the pass is pointless (and
    // skipped) when they are sealed.
    if (config.extract_attribute_claims && !engine.is_encrypted()) {
      // Runs ahead of the two scans, so that claims extracted in this cycle are already stored
      // when the claim scan starts.
      auto claims = ingest_attribute_claims(engine);
      if (!claims.ok()) {
        KD_WARN(kCognitionTarget, "attribute-claim extraction pass failed",
                diag::Field{"error", claims.error().display()});
      }
    }
    KD_TRY(auto found, conflict::scan_conflicts_limited(engine, config.consolidation_limit));
    KD_TRY(auto claim_found, conflict::scan_claim_conflicts(engine, config.consolidation_limit));
    result.conflicts_found = found.size() + claim_found.size();
  }

  KD_TRY(auto gossip, triggers::check_gossip_triggers(engine));
  append(candidates, std::move(gossip));

  if (config.run_consolidation) {
    // Counted afresh, since run_checks keeps its own count to itself and released the connection
    // in between.
    KD_TRY(int64_t active, triggers::count_active_memories(engine));
    if (active >= config.min_active_memories) {
      KD_TRY(auto outcomes, consolidate::consolidate(engine, config.consolidation_sim_threshold,
                                                     config.consolidation_time_window_days,
                                                     config.consolidation_min_cluster_size, config.consolidation_limit,
                                                     config.consolidation_with_entities, false));
      result.consolidation_count = outcomes.size();
    }
  }

  if (config.run_pattern_mining) {
    KD_TRY(MiningCounts mined, patterns::mine_patterns(engine, kThinkMining));
    result.patterns_new = mined.inserted;
    result.patterns_updated = mined.confirmed;
  }

  // A failed learning pass is treated like one that changed nothing. Only a successful pass that
  // reports true adds a trigger.
  auto learned = run_learning(engine);
  if (learned.ok() && *learned) {
    Trigger t;
    t.trigger_type = "weights_updated";
    t.reason = "Scoring weights optimized from recall feedback";
    t.suggested_action = "acknowledge";
    t.urgency = 0.3;
    candidates.push_back(std::move(t));
  }

  // Only newly inserted patterns open this step; confirmed ones do not. The query then lists
  // active patterns in general, so older ones can come up again, and it is left to the cooldown
  // filter to hold back repeats.
  if (result.patterns_new > 0) {
    KD_TRY(auto listed, patterns::get_patterns(engine, std::nullopt, std::string("active"), kPatternTriggerLimit));
    append(candidates, pattern_triggers(engine, listed));
  }

  KD_TRY(auto session, session_awareness(engine, now));
  if (session) candidates.push_back(std::move(*session));

  // Storing comes before sorting and cutting, so the limit shortens only the returned list. If 14
  // triggers pass the filter and max_triggers is 10, all 14 are stored and the 10 most urgent are
  // returned.
  KD_TRY(result.triggers, triggers::filter_and_persist_triggers(engine, std::move(candidates), now));
  triggers::sort_by_urgency(result.triggers);
  if (result.triggers.size() > config.max_triggers) result.triggers.resize(config.max_triggers);

  // The error itself is dropped. False can also mean that some traits were updated before a later
  // one failed.
  if (config.run_personality) result.personality_updated = personality::derive_personality(engine).ok();

  {
    // Reached only when every step that can end the cycle has succeeded, so a failed cycle leaves
    // the earlier time in place. The value is the time the cycle began, not when it finished.
    ConnGuard c = engine.conn();
    KD_TRY(auto n, c->execute("INSERT OR REPLACE INTO meta (key, value) VALUES (?1, ?2)", kLastThinkAtKey,
                              think_time_text(now)));
    (void)n;
  }
  // triggers_count is taken after the cut, so it counts the returned triggers and can be lower
  // than the number stored.
  nlohmann::json payload = {{"conflicts_found", result.conflicts_found},
                            {"consolidation_count", result.consolidation_count},
                            {"new_patterns", result.patterns_new},
                            {"triggers_count", result.triggers.size()}};
  KD_TRY(auto op_id, engine.log_op(kThinkOpType, std::nullopt, payload, std::nullopt));
  (void)op_id;
  // Measured after the log entry is written, so the duration includes the logging and is not part
  // of the payload.
  result.duration_ms = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
  return result;
}

Result<std::vector<Pattern>> get_patterns(Keldarium& engine, const std::optional<std::string>& pattern_type,
                                          const std::optional<std::string>& status, uint64_t limit) {
  return patterns::get_patterns(engine, pattern_type, status, limit);
}

// The namespace qualifier matters: without it, this function and the two below would call
// themselves.
Result<PersonalityProfile> get_personality(Keldarium& engine) { return personality::get_personality(engine); }

Result<PersonalityProfile> derive_personality(Keldarium& engine) { return personality::derive_personality(engine); }

Result<bool> set_personality_trait(Keldarium& engine, const std::string& trait_name, double score) {
  return personality::set_personality_trait(engine, trait_name, score);
}

}  // namespace keldarium
