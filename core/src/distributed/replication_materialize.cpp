// Materialising received operations: what each known operation kind does to
// the receiving engine's tables, and what follows once its unit commits.
//
// Payloads are read leniently: a missing, null or mistyped field takes the
// branch's default and never fails the operation. Memory texts and metadata,
// and the trigger and pattern columns that quote them, are sealed before they
// are stored when the engine encrypts at rest, exactly as local writes store
// them.
//
// Operations can arrive before the object they act on (with three engines a
// peer may pass on B's forget of m before A's record of m). Every operation is
// stored when it arrives, so whenever an object first appears here, the
// stored operations that act on it are applied to it in clock order: the
// forgets and corrections of a memory and the consolidations that named it as
// a source, the lifecycle steps of a trigger, the resolution of a conflict.
// Likewise an operation can arrive after a later one of the same object (C
// hears B's second correction of m before A's first). Where the order
// matters, the object is put back and its stored operations run again in
// clock order (memories, trigger steps), or the later operation is left to
// decide (a link made and unmade).
#include <algorithm>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <tuple>

#include "base/blob.hpp"
#include "base/diag.hpp"
#include "base/diag_targets.hpp"
#include "cognition/consolidation.hpp"
#include "cognition/patterns.hpp"
#include "distributed/conflict_scan.hpp"
#include "distributed/replication.hpp"
#include "engine/indices.hpp"
#include "engine/lifecycle.hpp"
#include "engine/materializer.hpp"
#include "engine/mod.hpp"
#include "engine/payload.hpp"
#include "engine/procedural.hpp"
#include "engine/received_embeddings.hpp"
#include "engine/repair.hpp"
#include "engine/sanitize.hpp"
#include "engine/search_state.hpp"
#include "engine/split.hpp"
#include "engine/warrant.hpp"
#include "id.hpp"
#include "knowledge/claims.hpp"
#include "knowledge/extract.hpp"
#include "knowledge/graph_index.hpp"
#include "time.hpp"
#include "vector/delta.hpp"

namespace keldarium::replication {

namespace {

using nlohmann::json;

constexpr double kMicrosPerSecond = 1e6;

// ---- Lenient payload reads ----

const json* field(const json& p, const char* key) {
  if (!p.is_object()) return nullptr;
  auto it = p.find(key);
  return it == p.end() ? nullptr : &*it;
}

std::optional<std::string> text_opt(const json& p, const char* key) {
  const json* v = field(p, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::string text_or(const json& p, const char* key, const std::string& def) {
  return text_opt(p, key).value_or(def);
}

std::optional<double> num_opt(const json& p, const char* key) {
  const json* v = field(p, key);
  if (!v || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

double num_or(const json& p, const char* key, double def) { return num_opt(p, key).value_or(def); }

int64_t int_or(const json& p, const char* key, int64_t def) {
  const json* v = field(p, key);
  if (!v || !v->is_number_integer()) return def;
  if (v->is_number_unsigned()) {
    const auto u = v->get<uint64_t>();
    return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? def : static_cast<int64_t>(u);
  }
  return v->get<int64_t>();
}

// A 32-bit integer field: a value past that range takes the default, as any
// integer past 64 bits does.
int32_t int32_or(const json& p, const char* key, int32_t def) {
  const int64_t v = int_or(p, key, def);
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) return def;
  return static_cast<int32_t>(v);
}

std::vector<std::string> id_list(const json& p, const char* key) {
  std::vector<std::string> out;
  const json* v = field(p, key);
  if (!v || !v->is_array()) return out;
  for (const json& e : *v)
    if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

// The compact JSON text of whatever the key holds (null included), or `def`
// when the key is missing.
std::string json_text_or(const json& p, const char* key, const char* def) {
  const json* v = field(p, key);
  if (!v) return def;
  try {
    return v->dump();
  } catch (const json::exception&) {
    return def;
  }
}

std::string metadata_text(const json& p) { return json_text_or(p, "metadata", "{}"); }

void note_apply_log(sql::Connection& c, const std::string& rid, const char* kind, const std::string& origin) {
  auto r = c.execute("INSERT OR IGNORE INTO replication_apply_log (rid, op_type, source_actor, applied_at) "
                     "VALUES (?1, ?2, ?3, ?4)",
                     rid, kind, origin, now_secs());
  (void)r;
}

// ---- Memories ----

// Stored forgets and corrections of a memory, and consolidations that named
// it, applied in clock order once its row exists.
// `importance_replayed`, when given, is set when an event that sets or
// scales the memory's importance was among those applied.
Status catch_up_memory(Keldarium& engine, sql::Connection& c, const std::string& rid, AfterCommit& after,
                       bool* importance_replayed = nullptr);
Status settle_tier(Keldarium& engine, sql::Connection& c, const std::string& rid, AfterCommit& after);

Status materialize_correct_held(Keldarium& engine, sql::Connection& c, const json& p, const std::string& origin,
                                ByteView hlc, AfterCommit& after);

// The operation a memory's row is built from: the "record" that made it (the
// one whose creation time the row carries, so a peer's stray "record" of the
// same id never counts), or, for a summary whose "record" has not come yet,
// the "consolidate" that made it here.
struct MemoryBase {
  std::string op_id;
  json payload;  // opened
};
Result<std::optional<MemoryBase>> memory_base(Keldarium& engine, sql::Connection& c, const std::string& rid);

// Puts the memory back to its base and applies every stored event of it
// again in clock order. False when there is no row or no base.
Result<bool> rebuild_memory(Keldarium& engine, sql::Connection& c, const std::string& rid, AfterCommit& after);

Status settle_entity_kind(Keldarium& engine, sql::Connection& c, const std::string& name, const std::string& kind,
                          AfterCommit& after);

Result<std::vector<std::string>> losers_kept_by(sql::Connection& c, const std::string& winner, ByteView hlc);
Status restore_loser(Keldarium& engine, sql::Connection& c, const std::string& rid, AfterCommit& after);

// Notes `name` in `after` when no entity of that name is held yet (called
// before the statement that makes it).
Status note_if_new(sql::Connection& c, const std::string& name, AfterCommit& after) {
  KD_TRY(bool held, c.query_row("SELECT EXISTS(SELECT 1 FROM entities WHERE name = ?1)",
                                [](const sql::Stmt& s) { return s.get_int(0) != 0; }, name));
  if (!held) after.new_names.push_back(name);
  return {};
}

// A received memory gets the entities, mentions and memory-entity links its
// origin's pending row gave it there (the same derivation from the plain
// text), once: when the memory's own "record" makes or remakes its row. The
// mention counts and the links of a forgotten memory stay, as they stay on
// the origin. The first and last sightings widen to the memory's creation
// time, so replicas agree whatever order the memories arrive in.
Status derive_received_entities(Keldarium& engine, sql::Connection& c, const std::string& rid,
                                const std::string& text, const std::string& ns, double created_at,
                                AfterCommit& after) {
  MemoryEntities derived = derive_memory_entities(engine, text);
  if (derived.linked.empty()) return {};
  for (const std::string& name : derived.extracted) {
    KD_TRY_STATUS(note_if_new(c, name, after));
    KD_TRY(int64_t n, c.execute("INSERT INTO entities (name, entity_type, first_seen, last_seen, mention_count) "
                                "VALUES (?1, ?2, ?3, ?3, 1) ON CONFLICT(name) DO UPDATE SET first_seen = "
                                "MIN(first_seen, ?3), last_seen = MAX(last_seen, ?3), mention_count = mention_count "
                                "+ 1, entity_type = CASE WHEN entity_type = 'unknown' AND ?2 != 'unknown' THEN ?2 "
                                "ELSE entity_type END",
                                name, knowledge::classify_entity_type(name), created_at));
    (void)n;
  }
  std::vector<std::string> names(derived.linked.begin(), derived.linked.end());
  for (const std::string& name : names) {
    KD_TRY(int64_t n,
           c.execute("INSERT OR IGNORE INTO memory_entities (memory_rid, entity_name) VALUES (?1, ?2)", rid, name));
    (void)n;
  }
  for (const std::string& name : derived.extracted) {
    KD_TRY_STATUS(settle_entity_kind(engine, c, name, knowledge::classify_entity_type(name), after));
  }
  after.entity_mentions.insert(after.entity_mentions.end(), derived.extracted.begin(), derived.extracted.end());
  after.entity_links.emplace_back(rid, std::move(names));
  // A relation withdrawn with the memory it came from stands again when
  // this one states it, as the origin's extraction of this memory restores it.
  KD_TRY(std::vector<std::string> restored, knowledge::restore_claims_stated_by(c, rid, text, ns));
  after.graph_refresh.insert(after.graph_refresh.end(), restored.begin(), restored.end());
  return {};
}

// An episode that its engine split into atomic facts is consolidated there,
// and no operation says so: peers receive the facts (semantic memories from
// "consolidation" whose metadata names the episode) and their "derived_from"
// links only. Left active here, the episode would be recalled beside its own
// facts, and this engine's split pass would cut it into a second set of
// facts that then travels to every replica. So once one of its facts and the
// link between them are held, the split takes its place among the episode's
// events at the stamp of that fact's "record" (every split of the episode,
// made on any engine, at each of its facts), whichever of episode, fact and
// link came last: a consolidation, resolution or forget of the episode made
// elsewhere meanwhile is then applied before or after it in clock order, as on
// the engine that split. The link may be gone again (a later "unlink", here
// before the link or before one of the memories): `linked_facts` are facts
// whose link to the episode an operation held here shows, which count as the
// link's row does.
Result<bool> later_memory_event(sql::Connection& c, const std::string& rid, ByteView hlc, const std::string& op_id);

Status settle_split_episode(Keldarium& engine, sql::Connection& c, const std::string& episode, AfterCommit& after,
                            const std::vector<std::string>& linked_facts = {}) {
  struct Fact {
    std::string rid, metadata;
    double created_at;
  };
  std::vector<Fact> facts;
  KD_TRY_STATUS(c.query_each("SELECT f.rid, f.metadata, f.created_at FROM record_links l JOIN memories f ON f.rid = "
                             "l.source_rid WHERE l.target_rid = ?1 AND l.link_type = 'derived_from' AND "
                             "f.type = 'semantic' AND f.source = 'consolidation'",
                             [&](const sql::Stmt& s) {
                               facts.push_back(Fact{s.get_text(0), s.get_text(1), s.get_double(2)});
                             },
                             episode));
  for (const std::string& fact : linked_facts) {
    KD_TRY_STATUS(c.query_each("SELECT rid, metadata, created_at FROM memories WHERE rid = ?1 AND type = 'semantic' "
                               "AND source = 'consolidation'",
                               [&](const sql::Stmt& s) {
                                 facts.push_back(Fact{s.get_text(0), s.get_text(1), s.get_double(2)});
                               },
                               fact));
  }
  bool split = false;
  double newest = 0.0;  // the update time when no fact's "record" is stored here
  std::vector<SplitStamp> stamps;
  for (const Fact& fact : facts) {
    auto plain = engine.decrypt_text(fact.metadata);
    if (!plain.ok()) continue;
    const json metadata = json::parse(*plain, nullptr, false);
    if (!metadata.is_object() || text_or(metadata, "kind", "") != "atomic_fact" ||
        text_or(metadata, "derived_from", "") != episode) {
      continue;
    }
    split = true;
    newest = std::max(newest, fact.created_at);
    KD_TRY_STATUS(c.query_each("SELECT hlc, op_id FROM oplog WHERE target_rid = ?1 AND op_type = 'record' AND hlc IS "
                               "NOT NULL ORDER BY hlc, op_id LIMIT 1",
                               [&](const sql::Stmt& s) {
                                 stamps.push_back(SplitStamp{s.get_blob(0), s.get_text(1), fact.created_at});
                               },
                               fact.rid));
  }
  if (!split) return {};
  std::optional<SplitStamp> earliest;
  if (!stamps.empty()) {
    KD_TRY(earliest, note_split_stamps(c, episode, std::move(stamps)));
    // Every stamp already in place among the episode's events.
    if (!earliest) return {};
    KD_TRY(bool later, later_memory_event(c, episode, ByteView(earliest->hlc), earliest->op_id));
    if (later) {
      KD_TRY(bool rebuilt, rebuild_memory(engine, c, episode, after));
      if (rebuilt) return {};
    }
  }
  const double split_at = earliest ? earliest->at : newest;
  KD_TRY(int64_t n, c.execute("UPDATE memories SET consolidation_status = 'consolidated', updated_at = ?1 "
                              "WHERE rid = ?2 AND type = 'episodic' AND consolidation_status = 'active' AND "
                              "consolidated_into IS NULL",
                              split_at, episode));
  if (n > 0) after.cache_rows.push_back(episode);
  return {};
}

// A "derived_from" link from a fact to its episode that an unlink took away
// (or that arrived after its unlink) while the episode was not held yet is
// remembered under the episode, local to this engine, until the episode's
// own record comes: nothing else held then leads from the episode to it.
constexpr std::string_view kSplitFactKeyPrefix = "split_fact:";

std::string split_fact_key(const std::string& episode, const std::string& fact) {
  return std::string(kSplitFactKeyPrefix) + episode + ":" + fact;
}

// The facts remembered for `episode`, forgotten as they are read.
Result<std::vector<std::string>> take_remembered_split_facts(sql::Connection& c, const std::string& episode) {
  const std::string from = std::string(kSplitFactKeyPrefix) + episode + ":";
  const std::string to = std::string(kSplitFactKeyPrefix) + episode + ";";  // ':' + 1: past every fact's key
  std::vector<std::string> facts;
  KD_TRY_STATUS(c.query_each("SELECT key FROM meta WHERE key > ?1 AND key < ?2",
                             [&](const sql::Stmt& s) { facts.push_back(s.get_text(0).substr(from.size())); }, from,
                             to));
  if (facts.empty()) return facts;
  KD_TRY(int64_t n, c.execute("DELETE FROM meta WHERE key > ?1 AND key < ?2", from, to));
  (void)n;
  return facts;
}

// Whether an operation held here linked `fact` to `episode` as its
// "derived_from": its "link", or an "unlink", which only a link that stood
// can have. Both are stored under the fact's id.
Result<bool> split_link_logged(sql::Connection& c, const std::string& fact, const std::string& episode) {
  bool found = false;
  KD_TRY_STATUS(c.query_each("SELECT payload FROM oplog WHERE target_rid = ?1 AND op_type IN ('link', 'unlink')",
                             [&](const sql::Stmt& s) {
                               const json p = json::parse(s.get_text(0), nullptr, false);
                               if (!p.is_discarded() && text_or(p, "source_rid", "") == fact &&
                                   text_or(p, "target_rid", "") == episode &&
                                   text_or(p, "link_type", "") == "derived_from") {
                                 found = true;
                               }
                             },
                             fact));
  return found;
}

// A "derived_from" link of `fact` to `episode` that leaves no row here (an
// unlink took it, or it came after its unlink): it still shows the split.
Status note_split_link(Keldarium& engine, sql::Connection& c, const std::string& fact, const std::string& episode,
                       AfterCommit& after) {
  KD_TRY(bool held, c.query_row("SELECT EXISTS(SELECT 1 FROM memories WHERE rid = ?1)",
                                [](const sql::Stmt& s) { return s.get_int(0) != 0; }, episode));
  // A fact not held yet finds this operation in the log when it comes.
  if (held) return settle_split_episode(engine, c, episode, after, {fact});
  KD_TRY(int64_t n,
         c.execute("INSERT OR IGNORE INTO meta (key, value) VALUES (?1, '1')", split_fact_key(episode, fact)));
  (void)n;
  return {};
}

Status materialize_record(Keldarium& engine, sql::Connection& c, const OplogEntry& op, AfterCommit& after) {
  const json& p = op.payload;
  const std::string rid = text_or(p, "rid", "");
  if (rid.empty()) return {};
  const std::string type = text_or(p, "type", "episodic");
  const std::string text = text_or(p, "text", "");
  const double importance = num_or(p, "importance", 0.5);
  const double valence = num_or(p, "valence", 0.0);
  const double half_life = num_or(p, "half_life", 604800.0);
  const double created_at = num_or(p, "created_at", 0.0);
  const double updated_at = num_or(p, "updated_at", created_at);
  // A peer's blank namespace is "default" here, as its own `record` stores it.
  const std::string ns = effective_namespace(text_or(p, "namespace", "default"));
  const double certainty = num_or(p, "certainty", 0.8);
  const std::string domain = text_or(p, "domain", "general");
  const std::string source = text_or(p, "source", "user");
  const std::optional<std::string> emotional_state = text_opt(p, "emotional_state");
  KD_TRY(std::string stored_text, engine.encrypt_text(text));
  KD_TRY(std::string stored_metadata, engine.encrypt_text(metadata_text(p)));
  KD_TRY(int64_t inserted,
         c.execute("INSERT OR IGNORE INTO memories (rid, type, text, created_at, updated_at, importance, half_life, "
                   "last_access, valence, metadata, namespace, certainty, domain, source, emotional_state) "
                   "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15)",
                   rid, type, stored_text, created_at, updated_at, importance, half_life, created_at, valence,
                   stored_metadata, ns, certainty, domain, source, emotional_state));
  note_apply_log(c, rid, "record", op.origin_actor);
  if (inserted > 0) {
    KD_TRY_STATUS(derive_received_entities(engine, c, rid, text, ns, created_at, after));
    KD_TRY_STATUS(catch_up_memory(engine, c, rid, after));
    KD_TRY_STATUS(settle_tier(engine, c, rid, after));
    // Its forget may have come before it, and a resolution made here since
    // may keep it: nothing here showed it forgotten then, and no operation
    // that came after asked again. Its losers take their place now.
    KD_TRY(bool forgotten, c.query_row("SELECT EXISTS(SELECT 1 FROM memories WHERE rid = ?1 AND "
                                       "consolidation_status = 'tombstoned')",
                                       [](const sql::Stmt& s) { return s.get_int(0) != 0; }, rid));
    if (forgotten) {
      KD_TRY(std::vector<std::string> losers, losers_kept_by(c, rid, ByteView()));
      for (const std::string& loser : losers) KD_TRY_STATUS(restore_loser(engine, c, loser, after));
    }
  } else {
    // A summary whose "consolidate" came before its "record" was made here
    // from the consolidation alone, at this engine's time. The "record" is
    // what made it on its origin, so the row takes the record's values and
    // its events run again on top. Any other "record" of an id held here
    // (a peer's stray one) leaves the row as it is.
    KD_TRY(std::optional<MemoryBase> base, memory_base(engine, c, rid));
    if (base && base->op_id == op.op_id) {
      KD_TRY_STATUS(derive_received_entities(engine, c, rid, text, ns, created_at, after));
      KD_TRY(int64_t n, c.execute("UPDATE memories SET type = ?1, created_at = ?2, updated_at = ?3, half_life = ?4, "
                                  "last_access = ?2, namespace = ?5, certainty = ?6, domain = ?7, source = ?8, "
                                  "emotional_state = ?9 WHERE rid = ?10",
                                  type, created_at, updated_at, half_life, ns, certainty, domain, source,
                                  emotional_state, rid));
      (void)n;
      KD_TRY(bool rebuilt, rebuild_memory(engine, c, rid, after));
      (void)rebuilt;
    }
  }
  after.cache_rows.push_back(rid);
  if (type == "episodic") {
    KD_TRY(std::vector<std::string> remembered, take_remembered_split_facts(c, rid));
    KD_TRY_STATUS(settle_split_episode(engine, c, rid, after, remembered));
  }
  if (const json* metadata = field(p, "metadata"); metadata && metadata->is_object()) {
    const std::string episode = text_or(*metadata, "derived_from", "");
    if (!episode.empty() && episode != rid && text_or(*metadata, "kind", "") == "atomic_fact") {
      KD_TRY(bool logged, split_link_logged(c, rid, episode));
      KD_TRY_STATUS(settle_split_episode(engine, c, episode, after,
                                         logged ? std::vector<std::string>{rid} : std::vector<std::string>{}));
    }
  }
  return {};
}

void note_forgotten(const std::string& rid, AfterCommit& after) {
  after.cache_rows.push_back(rid);
  after.delta_tombstones.push_back(rid);
  after.graph_unlinks.push_back(rid);
}

Status materialize_correct_held(Keldarium& engine, sql::Connection& c, const json& p, const std::string& origin,
                                ByteView hlc, AfterCommit& after) {
  const std::optional<std::string> rid = text_opt(p, "rid");
  if (rid && !rid->empty()) {
    struct Stored {
      std::string text, metadata;
      double importance, valence;
    };
    auto found = c.query_opt("SELECT text, metadata, importance, valence FROM memories WHERE rid = ?1",
                             [](const sql::Stmt& s) {
                               return Stored{s.get_text(0), s.get_text(1), s.get_double(2), s.get_double(3)};
                             },
                             *rid);
    if (found.ok() && found->has_value()) {
      const Stored& cur = **found;
      // A peer's new text is cleaned as this engine's own corrections are
      // (an older build sends it as its caller gave it), also when the
      // correction is replayed over a text the artifact repair cleaned.
      std::optional<std::string> given_text = text_opt(p, "new_text");
      if (given_text) given_text = sanitize_tool_call_artifacts(std::move(*given_text));
      std::string new_text = cur.text;
      if (given_text) {
        KD_TRY(new_text, engine.encrypt_text(*given_text));
      }
      const double importance = num_or(p, "new_importance", cur.importance);
      const double valence = num_or(p, "new_valence", cur.valence);

      json metadata = json::object();
      if (auto plain = engine.decrypt_text(cur.metadata); plain.ok()) {
        metadata = json::parse(*plain, nullptr, false);
        if (metadata.is_discarded()) metadata = json::object();
      }
      const json* merge = field(p, "metadata_merge");
      if (merge && !merge->is_null()) {
        if (metadata.is_object() && merge->is_object()) {
          for (const auto& [k, v] : merge->items()) metadata[k] = v;
        } else {
          metadata = *merge;
        }
      }
      std::string metadata_plain = "{}";
      try {
        metadata_plain = metadata.dump();
      } catch (const json::exception&) {
      }
      KD_TRY(std::string stored_metadata, engine.encrypt_text(metadata_plain));

      // Corrections reach a memory here in clock order (one that arrives
      // after a later one has the memory rebuilt and all of them replayed),
      // so numbering by arrival numbers them in clock order on every engine.
      // The number the origin gave travels in the payload but is not used:
      // two engines that corrected the memory before hearing of each other
      // both gave 1, and each correction keeps its own revision.
      KD_TRY(const std::string reason, seal_derived_text(engine.provider(), text_or(p, "reason", "")));
      const double applied_at = num_or(p, "applied_at", now_secs());
      KD_TRY(int64_t revision_num,
             c.query_row("SELECT COALESCE(MAX(revision_num), 0) + 1 FROM record_revisions WHERE rid = ?1",
                         [](const sql::Stmt& s) { return s.get_int(0); }, *rid));
      KD_TRY(int64_t revision,
             c.execute("INSERT INTO record_revisions (revision_id, rid, revision_num, prior_text, prior_metadata, "
                       "prior_importance, prior_valence, reason, applied_at, hlc, origin_actor) "
                       "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)",
                       new_id(), *rid, revision_num, cur.text, cur.metadata, cur.importance, cur.valence, reason,
                       applied_at, hlc, origin));
      (void)revision;
      // An access here since (recall's reinforcement, which stays on this
      // engine) is newer than the correction's time and stays.
      KD_TRY(int64_t n, c.execute("UPDATE memories SET text = ?1, metadata = ?2, importance = ?3, valence = ?4, "
                                  "last_access = MAX(last_access, ?5) WHERE rid = ?6",
                                  new_text, stored_metadata, importance, valence, applied_at, *rid));
      (void)n;
      note_apply_log(c, *rid, "correct", origin);
      after.cache_rows.push_back(*rid);
      if (given_text) {
        // What the old text alone said goes, as on the origin; the new
        // text's relations come as the origin's claims.
        KD_TRY(CorrectedText corrected, settle_corrected_text_held(engine, c, *rid, *given_text));
        after.graph_refresh.insert(after.graph_refresh.end(), corrected.regraphed.begin(), corrected.regraphed.end());
        after.retexted.push_back(*rid);
      }
    }
  }
  // The older two-memory form of a correction.
  if (auto new_rid = text_opt(p, "new_rid"); new_rid && !new_rid->empty()) after.cache_rows.push_back(*new_rid);
  if (auto original = text_opt(p, "original_rid"); original && !original->empty()) {
    after.cache_drops.push_back(*original);
    after.delta_tombstones.push_back(*original);
  }
  return {};
}

// The loser of a "keep_a"/"keep_b" resolution. It leaves the vector search
// whatever state it was in here; its own "forget" operation, sent beside the
// resolution, does the rest. The cache follows the table: a loser that was no
// longer active here (say consolidated, when the resolving engine did not
// hold it and so logged no forget) keeps its row as the table keeps it.
Status tombstone_loser(sql::Connection& c, const std::string& rid, double resolved_at, AfterCommit& after) {
  KD_TRY(int64_t n, c.execute("UPDATE memories SET consolidation_status = 'tombstoned', updated_at = ?1\n"
                              "WHERE rid = ?2 AND consolidation_status = 'active'",
                              resolved_at, rid));
  (void)n;
  after.cache_rows.push_back(rid);
  after.delta_tombstones.push_back(rid);
  return {};
}

Status apply_membership(sql::Connection& c, const std::string& consolidated_rid, const std::string& source_rid) {
  // The importance before the factor, kept for a forget of the summary to
  // give back, as the consolidating engine keeps it.
  KD_TRY(int64_t kept, c.execute("UPDATE consolidation_members SET prior_importance = (SELECT importance FROM "
                                 "memories WHERE rid = ?2) WHERE consolidation_rid = ?1 AND source_rid = ?2 AND "
                                 "EXISTS (SELECT 1 FROM memories WHERE rid = ?2 AND consolidation_status = 'active')",
                                 consolidated_rid, source_rid));
  (void)kept;
  KD_TRY(int64_t n, c.execute("UPDATE memories SET consolidation_status = 'consolidated', consolidated_into = ?1, "
                              "importance = importance * 0.3 WHERE rid = ?2 AND consolidation_status = 'active'",
                              consolidated_rid, source_rid));
  (void)n;
  return {};
}

// ---- A resolution that keeps a memory forgotten before it ----
//
// An engine refuses a "keep_a"/"keep_b" resolution whose winner was forgotten
// since the conflict was found: forgetting the loser too would leave the user
// neither memory. A replica that resolves before hearing of that forget
// cannot know. Its resolution still closes the conflict everywhere, but its
// loser stays as the refusing engine would have left it, on every replica and
// on the resolving one once the forget reaches it. "Before" is clock order: a
// forget of the winner stamped after the resolution is a later decision, and
// then both memories go.
//
// A forget that a void resolution logged for its loser does not count here
// either: that loser stays, so a later resolution that keeps it keeps a
// memory that was never forgotten. Whether such a forget counts is asked of
// the forgets of its own resolution's winner stamped before it, so each step
// looks further back in clock order and the answer is the same whichever
// memory of the chain it is asked from.

// Past this many steps back along such a chain a forget counts.
constexpr int kMaxVoidChain = 64;

Result<bool> forget_of_void_resolution_at(sql::Connection& c, const std::string& rid, const json& p,
                                          const std::string& origin, ByteView hlc, int depth);

// Whether a stored forget of `winner` stamped before `bound` counts.
Result<bool> forgotten_before(sql::Connection& c, const std::string& winner, ByteView bound, int depth) {
  struct Forget {
    std::string payload, origin;
    Bytes hlc;
  };
  std::vector<Forget> forgets;
  KD_TRY_STATUS(c.query_each("SELECT payload, origin_actor, hlc FROM oplog WHERE target_rid = ?1 AND op_type = "
                             "'forget' AND hlc IS NOT NULL AND hlc < ?2 ORDER BY hlc, op_id",
                             [&](const sql::Stmt& s) {
                               forgets.push_back(Forget{s.get_text(0), s.get_text(1), s.get_blob(2)});
                             },
                             winner, bound));
  for (const Forget& f : forgets) {
    if (depth >= kMaxVoidChain) return true;
    json p = json::parse(f.payload, nullptr, false);
    if (p.is_discarded()) p = json::object();
    KD_TRY(bool void_forget, forget_of_void_resolution_at(c, winner, p, f.origin, ByteView(f.hlc), depth + 1));
    if (!void_forget) return true;
  }
  return false;
}

// Whether the resolution (its payload) names a winner that a stored forget
// stamped before `bound` (the resolution's own stamp) had forgotten.
Result<bool> keeps_forgotten_winner_at(sql::Connection& c, const json& p, ByteView bound, int depth) {
  const std::string strategy = text_or(p, "strategy", "");
  if (strategy != "keep_a" && strategy != "keep_b") return false;
  const std::string winner = text_or(p, "winner_rid", "");
  const std::string loser = text_or(p, "loser_rid", "");
  if (winner.empty() || loser.empty() || winner == loser || bound.empty()) return false;
  return forgotten_before(c, winner, bound, depth);
}

Result<bool> keeps_forgotten_winner(sql::Connection& c, const json& p, ByteView hlc) {
  return keeps_forgotten_winner_at(c, p, hlc, 0);
}

// Whether a forget of `rid` is the one a resolution logged for its loser and
// that resolution keeps a forgotten winner. The resolving engine logs the
// loser's forget in the resolution's unit, stamped just before it and timed
// to the microsecond of the resolution; the winner's forgets that count are
// those stamped before the loser's.
Result<bool> forget_of_void_resolution_at(sql::Connection& c, const std::string& rid, const json& p,
                                          const std::string& origin, ByteView hlc, int depth) {
  const std::optional<double> micros = num_opt(p, "updated_at_unix_micros");
  if (!micros || hlc.empty()) return false;
  struct Resolution {
    std::string payload;
    Bytes hlc;
  };
  std::vector<Resolution> found;
  // Found through the conflicts naming the memory, as the replay finds a
  // resolution's tombstoning: until the conflict is here the forget counts,
  // and the conflict's arrival replays the loser.
  KD_TRY_STATUS(c.query_each("SELECT o.payload, o.hlc FROM conflicts k JOIN oplog o ON o.target_rid = k.conflict_id "
                             "AND o.op_type = 'conflict_resolve' WHERE (k.memory_a = ?3 OR k.memory_b = ?3) AND "
                             "o.origin_actor = ?1 AND o.hlc IS NOT NULL AND o.hlc > ?2",
                             [&](const sql::Stmt& s) { found.push_back(Resolution{s.get_text(0), s.get_blob(1)}); },
                             origin, hlc, rid));
  for (const Resolution& r : found) {
    const json q = json::parse(r.payload, nullptr, false);
    if (q.is_discarded() || text_or(q, "loser_rid", "") != rid) continue;
    const std::optional<double> resolved_at = num_opt(q, "resolved_at");
    if (!resolved_at || static_cast<double>(unix_micros_from_secs(*resolved_at)) != *micros) continue;
    KD_TRY(bool void_loss, keeps_forgotten_winner_at(c, q, hlc, depth));
    if (void_loss) return true;
  }
  return false;
}

Result<bool> forget_of_void_resolution(sql::Connection& c, const std::string& rid, const json& p,
                                       const std::string& origin, ByteView hlc) {
  return forget_of_void_resolution_at(c, rid, p, origin, hlc, 0);
}

// A link's status as the stored forgets of its two ends give it: broken by
// the earliest one stamped after the link, or standing. Forgets that a void
// resolution logged do not count.
Result<std::string> link_status_from_forgets(sql::Connection& c, const std::string& source, const std::string& target,
                                             ByteView since) {
  struct Forget {
    std::string rid, payload, origin;
    Bytes hlc;
  };
  std::vector<Forget> forgets;
  KD_TRY_STATUS(c.query_each("SELECT target_rid, payload, origin_actor, hlc FROM oplog WHERE op_type = 'forget' "
                             "AND target_rid IN (?1, ?2) AND hlc IS NOT NULL AND hlc > ?3 ORDER BY hlc, op_id",
                             [&](const sql::Stmt& s) {
                               forgets.push_back(Forget{s.get_text(0), s.get_text(1), s.get_text(2), s.get_blob(3)});
                             },
                             source, target, since));
  for (const Forget& f : forgets) {
    json p = json::parse(f.payload, nullptr, false);
    if (p.is_discarded()) p = json::object();
    KD_TRY(bool void_forget, forget_of_void_resolution(c, f.rid, p, f.origin, ByteView(f.hlc)));
    if (void_forget) continue;
    return std::string(f.rid == source ? "broken_source_forgotten" : "broken_target_forgotten");
  }
  return std::string("active");
}

// The loser of a resolution found void after its forget was applied here
// (the winner's forget, or the resolution itself, came later): the loser,
// and the members a forgotten summary handed back, are put back from their
// stored operations without that forget; the loser's links, its vector and
// its entity links come back with it. Replayed the other way (a forget found
// to count after all), the loser goes again with what it takes along.
Status replay_loser(Keldarium& engine, sql::Connection& c, const std::string& rid, AfterCommit& after) {
  // Its links may be here without it (a link arrives before its ends).
  KD_TRY(bool rebuilt, rebuild_memory(engine, c, rid, after));
  (void)rebuilt;
  KD_TRY(std::vector<std::string> members, consolidate::members_of(c, rid));
  for (const std::string& member : members) {
    KD_TRY(bool member_rebuilt, rebuild_memory(engine, c, member, after));
    (void)member_rebuilt;
  }
  struct Link {
    std::string source, target, type;
    Bytes hlc;
  };
  std::vector<Link> links;
  KD_TRY_STATUS(c.query_each("SELECT source_rid, target_rid, link_type, hlc FROM record_links WHERE (source_rid = ?1 "
                             "OR target_rid = ?1) AND length(hlc) > 0",
                             [&](const sql::Stmt& s) {
                               links.push_back(Link{s.get_text(0), s.get_text(1), s.get_text(2), s.get_blob(3)});
                             },
                             rid));
  for (const Link& l : links) {
    KD_TRY(std::string status, link_status_from_forgets(c, l.source, l.target, ByteView(l.hlc)));
    KD_TRY(int64_t n, c.execute("UPDATE record_links SET status = ?1 WHERE source_rid = ?2 AND target_rid = ?3 AND "
                                "link_type = ?4",
                                status, l.source, l.target, l.type));
    (void)n;
  }
  return {};
}

// The losers of the "keep_a"/"keep_b" resolutions stored here that keep
// `winner`, those stamped after `hlc` when it is given.
Result<std::vector<std::string>> losers_kept_by(sql::Connection& c, const std::string& winner, ByteView hlc) {
  std::vector<std::string> payloads;
  KD_TRY_STATUS(c.query_each("SELECT o.payload FROM conflicts k JOIN oplog o ON o.target_rid = k.conflict_id AND "
                             "o.op_type = 'conflict_resolve' WHERE (k.memory_a = ?2 OR k.memory_b = ?2) AND "
                             "o.hlc IS NOT NULL AND o.hlc > ?1 ORDER BY o.hlc, o.op_id",
                             [&](const sql::Stmt& s) { payloads.push_back(s.get_text(0)); }, hlc, winner));
  std::vector<std::string> losers;
  for (const std::string& text : payloads) {
    const json q = json::parse(text, nullptr, false);
    if (q.is_discarded() || text_or(q, "winner_rid", "") != winner) continue;
    const std::string strategy = text_or(q, "strategy", "");
    const std::string loser = text_or(q, "loser_rid", "");
    if ((strategy != "keep_a" && strategy != "keep_b") || loser.empty() || loser == winner) continue;
    if (std::find(losers.begin(), losers.end(), loser) == losers.end()) losers.push_back(loser);
  }
  return losers;
}

// A loser put back (or forgotten again) changes whether its own forgets
// count, and so whether the resolutions that keep it are void: their losers
// are replayed in turn, and theirs after them.
Status restore_loser(Keldarium& engine, sql::Connection& c, const std::string& rid, AfterCommit& after) {
  KD_TRY_STATUS(replay_loser(engine, c, rid, after));
  std::vector<std::string> chain{rid};
  for (size_t i = 0; i < chain.size() && chain.size() <= static_cast<size_t>(kMaxVoidChain); ++i) {
    KD_TRY(std::vector<std::string> losers, losers_kept_by(c, chain[i], ByteView()));
    for (const std::string& loser : losers) {
      if (std::find(chain.begin(), chain.end(), loser) != chain.end()) continue;
      KD_TRY_STATUS(replay_loser(engine, c, loser, after));
      chain.push_back(loser);
    }
  }
  return {};
}

// Resolutions stored here that keep `winner`, stamped after `hlc`: the forget
// of the winner stamped `hlc` makes each of them void, so their losers are
// put back.
Status restore_losers_of_winner(Keldarium& engine, sql::Connection& c, const std::string& winner, ByteView hlc,
                                AfterCommit& after) {
  if (hlc.empty()) return {};
  KD_TRY(std::vector<std::string> losers, losers_kept_by(c, winner, hlc));
  for (const std::string& loser : losers) KD_TRY_STATUS(restore_loser(engine, c, loser, after));
  return {};
}

Status catch_up_memory(Keldarium& engine, sql::Connection& c, const std::string& rid, AfterCommit& after,
                       bool* importance_replayed) {
  // (clock stamp, op id) orders the events; a membership sorts by its stamp.
  struct Event {
    Bytes hlc;
    std::string op_id;
    // "forget", "correct", "member", "lost" (a resolution's loser), "release",
    // "outcome" (a procedural outcome reported here), "split" (the episode's
    // split into facts)
    std::string kind;
    std::string payload_or_summary;
    std::string origin;
    double timestamp = 0.0;
    std::string forget_payload{};  // "release": the summary's forget
  };
  std::vector<Event> events;
  // A membership sorts by its consolidation's stamp. Rows written on the
  // consolidating engine by earlier builds carry a stamp of their own, just
  // below the operation's; the operation's, held here, is the one every
  // receiver gave them.
  KD_TRY_STATUS(c.query_each(
      "SELECT cm.consolidation_rid, COALESCE((SELECT o.hlc FROM oplog o WHERE o.target_rid = cm.consolidation_rid "
      "AND o.op_type = 'consolidate' AND o.hlc IS NOT NULL ORDER BY o.hlc, o.op_id LIMIT 1), cm.hlc), cm.actor_id "
      "FROM consolidation_members cm WHERE cm.source_rid = ?1",
      [&](const sql::Stmt& s) { events.push_back(Event{s.get_blob(1), "", "member", s.get_text(0), s.get_text(2)}); },
      rid));
  // Forgets of summaries that took this memory in: each hands it back.
  KD_TRY_STATUS(c.query_each(
      "SELECT o.op_id, o.hlc, cm.consolidation_rid, o.payload, o.origin_actor FROM consolidation_members cm "
      "JOIN oplog o ON o.target_rid = cm.consolidation_rid AND o.op_type = 'forget' WHERE cm.source_rid = ?1 AND "
      "o.hlc IS NOT NULL",
      [&](const sql::Stmt& s) {
        events.push_back(Event{s.get_blob(1), s.get_text(0), "release", s.get_text(2), s.get_text(4), 0.0,
                               s.get_text(3)});
      },
      rid));
  KD_TRY_STATUS(c.query_each(
      "SELECT op_id, op_type, payload, hlc, origin_actor, timestamp FROM oplog "
      "WHERE target_rid = ?1 AND op_type IN ('forget', 'correct') AND hlc IS NOT NULL",
      [&](const sql::Stmt& s) {
        events.push_back(Event{s.get_blob(3), s.get_text(0), s.get_text(1), s.get_text(2), s.get_text(4),
                               s.get_double(5)});
      },
      rid));
  // Outcomes of using a procedural memory reported on this engine. They
  // stay here (peers do not apply them), so a replay that puts the
  // importance back to the memory's base must blend them in again, in
  // their place among the memory's events.
  KD_TRY_STATUS(c.query_each(
      "SELECT op_id, payload, hlc, timestamp FROM oplog WHERE target_rid = ?1 AND op_type = ?2 AND "
      "origin_actor = ?3 AND hlc IS NOT NULL",
      [&](const sql::Stmt& s) {
        events.push_back(Event{s.get_blob(2), s.get_text(0), "outcome", s.get_text(1), "", s.get_double(3)});
      },
      rid, kReinforceProceduralOpType, engine.actor_id()));
  // Resolutions of this memory's conflicts that made it the loser: the
  // engine that resolved may not have held it, and then logged no forget.
  KD_TRY_STATUS(c.query_each(
      "SELECT o.op_id, o.payload, o.hlc, o.origin_actor, o.timestamp FROM conflicts k JOIN oplog o "
      "ON o.target_rid = k.conflict_id AND o.op_type = 'conflict_resolve' "
      "WHERE (k.memory_a = ?1 OR k.memory_b = ?1) AND o.hlc IS NOT NULL",
      [&](const sql::Stmt& s) {
        events.push_back(Event{s.get_blob(2), s.get_text(0), "lost", s.get_text(1), s.get_text(3),
                               s.get_double(4)});
      },
      rid));
  // The split of an episode, at each of its facts' stamps.
  KD_TRY(std::vector<SplitStamp> splits, read_split_stamps(c, rid));
  for (SplitStamp& split : splits) {
    events.push_back(Event{std::move(split.hlc), std::move(split.op_id), "split", "", "", split.at});
  }
  if (events.empty()) return {};
  // Stamps compare as unsigned bytes, as std::string_view's character
  // comparison does.
  auto stamp = [](const Event& e) { return std::string_view(reinterpret_cast<const char*>(e.hlc.data()), e.hlc.size()); };
  std::stable_sort(events.begin(), events.end(), [&](const Event& a, const Event& b) {
    return std::pair(stamp(a), std::string_view(a.op_id)) < std::pair(stamp(b), std::string_view(b.op_id));
  });
  for (const Event& e : events) {
    // A membership scales the importance and its release puts it back; an
    // outcome blends it.
    if (importance_replayed && (e.kind == "member" || e.kind == "release" || e.kind == "outcome")) {
      *importance_replayed = true;
    }
    if (e.kind == "member") {
      KD_TRY_STATUS(apply_membership(c, e.payload_or_summary, rid));
      continue;
    }
    if (e.kind == "split") {
      KD_TRY(int64_t n, c.execute("UPDATE memories SET consolidation_status = 'consolidated', updated_at = ?1 "
                                  "WHERE rid = ?2 AND type = 'episodic' AND consolidation_status = 'active' AND "
                                  "consolidated_into IS NULL",
                                  e.timestamp, rid));
      (void)n;
      continue;
    }
    if (e.kind == "release") {
      json f = json::parse(e.forget_payload, nullptr, false);
      if (f.is_discarded()) f = json::object();
      KD_TRY(bool void_forget,
             forget_of_void_resolution(c, e.payload_or_summary, f, e.origin, ByteView(e.hlc)));
      if (void_forget) continue;
      KD_TRY(bool released, consolidate::release_member(c, e.payload_or_summary, rid, ByteView(e.hlc), e.op_id));
      (void)released;
      continue;
    }
    json p = json::parse(e.payload_or_summary, nullptr, false);
    if (p.is_discarded()) p = json::object();
    KD_TRY(p, open_payload(engine.provider(), std::move(p)));
    if (e.kind == "outcome") {
      const std::optional<double> outcome = outcome_of_payload(p);
      if (!outcome || text_or(p, "rid", "") != rid) continue;
      KD_TRY(std::optional<double> current,
             c.query_opt("SELECT importance FROM memories WHERE rid = ?1 AND type = 'procedural' AND "
                         "consolidation_status = 'active'",
                         [](const sql::Stmt& s) { return s.get_double(0); }, rid));
      if (!current) continue;
      const double blended = blend_procedural_importance(*current, *outcome);
      KD_TRY(int64_t n, c.execute("UPDATE memories SET importance = ?1, certainty = ?1, last_access = "
                                  "MAX(last_access, ?2) WHERE rid = ?3",
                                  blended, e.timestamp, rid));
      (void)n;
      continue;
    }
    if (e.kind == "lost") {
      const std::string strategy = text_or(p, "strategy", "");
      if ((strategy != "keep_a" && strategy != "keep_b") || text_or(p, "loser_rid", "") != rid) continue;
      KD_TRY(bool void_loss, keeps_forgotten_winner(c, p, ByteView(e.hlc)));
      if (void_loss) continue;
      KD_TRY_STATUS(tombstone_loser(c, rid, num_or(p, "resolved_at", 0.0), after));
      continue;
    }
    if (text_or(p, "rid", "") != rid) continue;
    if (e.kind == "forget") {
      KD_TRY(bool void_forget, forget_of_void_resolution(c, rid, p, e.origin, ByteView(e.hlc)));
      if (void_forget) continue;
      KD_TRY_STATUS(materialize_forget(c, p, e.timestamp, ByteView(e.hlc)));
      note_forgotten(rid, after);
    } else {
      if (importance_replayed && num_opt(p, "new_importance")) *importance_replayed = true;
      KD_TRY_STATUS(materialize_correct_held(engine, c, p, e.origin, ByteView(e.hlc), after));
    }
  }
  return {};
}

// Whether the memory already carries an event that sorts after the stamp and
// id given: a forget or correction later in (clock, id) order, a membership
// with a later stamp (its consolidation's, as in `catch_up_memory`), or a
// later resolution of one of its conflicts (which may have made it the
// loser). Such an event was applied before this one arrived.
Result<bool> later_memory_event(sql::Connection& c, const std::string& rid, ByteView hlc, const std::string& op_id) {
  // An episode's split, placed at its facts' stamps (the last sorts last).
  KD_TRY(std::vector<SplitStamp> splits, read_split_stamps(c, rid));
  if (!splits.empty()) {
    const Bytes given(hlc.begin(), hlc.end());
    if (std::tie(splits.back().hlc, splits.back().op_id) > std::tie(given, op_id)) return true;
  }
  return c.query_row(
      "SELECT EXISTS(SELECT 1 FROM oplog WHERE target_rid = ?1 AND op_type IN ('forget', 'correct') "
      "AND hlc IS NOT NULL AND op_id != ?3 AND (hlc > ?2 OR (hlc = ?2 AND op_id > ?3))) "
      "OR EXISTS(SELECT 1 FROM consolidation_members cm WHERE cm.source_rid = ?1 AND COALESCE((SELECT o.hlc "
      "FROM oplog o WHERE o.target_rid = cm.consolidation_rid AND o.op_type = 'consolidate' AND o.hlc IS NOT NULL "
      "ORDER BY o.hlc, o.op_id LIMIT 1), cm.hlc) > ?2) "
      "OR EXISTS(SELECT 1 FROM consolidation_members cm JOIN oplog o ON o.target_rid = cm.consolidation_rid "
      "AND o.op_type = 'forget' WHERE cm.source_rid = ?1 AND o.hlc IS NOT NULL AND o.op_id != ?3 "
      "AND (o.hlc > ?2 OR (o.hlc = ?2 AND o.op_id > ?3))) "
      "OR EXISTS(SELECT 1 FROM conflicts k JOIN oplog o ON o.target_rid = k.conflict_id "
      "AND o.op_type = 'conflict_resolve' WHERE (k.memory_a = ?1 OR k.memory_b = ?1) AND o.hlc IS NOT NULL "
      "AND o.op_id != ?3 AND (o.hlc > ?2 OR (o.hlc = ?2 AND o.op_id > ?3)))",
      [](const sql::Stmt& s) { return s.get_int(0) != 0; }, rid, hlc, op_id);
}

Result<std::optional<MemoryBase>> memory_base(Keldarium& engine, sql::Connection& c, const std::string& rid) {
  KD_TRY(std::optional<double> created_at,
         c.query_opt("SELECT created_at FROM memories WHERE rid = ?1",
                     [](const sql::Stmt& s) { return s.get_double(0); }, rid));
  if (!created_at) return std::optional<MemoryBase>{};
  std::vector<std::pair<std::string, std::string>> records;
  KD_TRY_STATUS(c.query_each("SELECT op_id, payload FROM oplog WHERE op_type = 'record' AND target_rid = ?1 "
                             "AND hlc IS NOT NULL ORDER BY hlc, op_id",
                             [&](const sql::Stmt& s) { records.emplace_back(s.get_text(0), s.get_text(1)); }, rid));
  std::optional<MemoryBase> first_record;
  for (auto& [op_id, text] : records) {
    json p = json::parse(text, nullptr, false);
    if (p.is_discarded()) continue;
    KD_TRY(p, open_payload(engine.provider(), std::move(p)));
    if (text_or(p, "rid", "") != rid) continue;
    if (num_opt(p, "created_at") == created_at) return std::optional<MemoryBase>{MemoryBase{op_id, std::move(p)}};
    if (!first_record) first_record = MemoryBase{op_id, std::move(p)};
  }
  // No "record" made the row as it stands. A summary made here from its
  // "consolidate" takes its "record" once that is here, the consolidation
  // until then.
  std::vector<std::pair<std::string, std::string>> consolidations;
  KD_TRY_STATUS(c.query_each("SELECT op_id, payload FROM oplog WHERE op_type = 'consolidate' AND target_rid = ?1 "
                             "AND hlc IS NOT NULL ORDER BY hlc, op_id",
                             [&](const sql::Stmt& s) { consolidations.emplace_back(s.get_text(0), s.get_text(1)); },
                             rid));
  for (auto& [op_id, text] : consolidations) {
    json p = json::parse(text, nullptr, false);
    if (p.is_discarded()) continue;
    KD_TRY(p, open_payload(engine.provider(), std::move(p)));
    if (text_or(p, "consolidated_rid", "") != rid || text_or(p, "text", "").empty() ||
        id_list(p, "source_rids").empty()) {
      continue;
    }
    if (first_record) return first_record;
    return std::optional<MemoryBase>{MemoryBase{op_id, std::move(p)}};
  }
  // A row none of whose stored operations matches (written by an older
  // build): the earliest "record", as before.
  return first_record;
}

// A memory that a replay brings back from a forget that no longer counts
// (a void resolution's) gets back what the forget took from the searches:
// its vector, when it has one and is hot, and its entity links in the graph.
Status note_unforgotten(Keldarium& engine, sql::Connection& c, const std::string& rid, AfterCommit& after) {
  struct Row {
    bool forgotten, hot;
    std::optional<Bytes> blob;
  };
  KD_TRY(std::optional<Row> row,
         c.query_opt("SELECT consolidation_status = 'tombstoned', storage_tier = 'hot', embedding FROM memories "
                     "WHERE rid = ?1",
                     [](const sql::Stmt& s) {
                       return Row{s.get_int(0) != 0, s.get_int(1) != 0,
                                  s.column_type(2) == SQLITE_BLOB ? std::optional<Bytes>(s.get_blob(2)) : std::nullopt};
                     },
                     rid));
  if (!row || row->forgotten) return {};
  if (row->hot && row->blob) {
    KD_TRY(std::vector<float> vector, decode_stored_vector(engine.provider(), std::move(*row->blob), false));
    after.delta_appends.emplace_back(rid, std::move(vector));
  }
  std::vector<std::string> names;
  KD_TRY_STATUS(c.query_each("SELECT entity_name FROM memory_entities WHERE memory_rid = ?1 ORDER BY entity_name",
                             [&](const sql::Stmt& s) { names.push_back(s.get_text(0)); }, rid));
  // Unlinked in this same unit (a forget replayed before the one that no
  // longer counts was found void) it stays unlinked: the graph work runs the
  // links first.
  if (!names.empty() && std::find(after.graph_unlinks.begin(), after.graph_unlinks.end(), rid) ==
                            after.graph_unlinks.end()) {
    after.entity_links.emplace_back(rid, std::move(names));
  }
  return {};
}

// An event that arrives after a later one of the same memory (with three
// engines a peer can pass on B's correction of m before A's earlier one)
// cannot simply be laid on top: corrections replace the text, consolidation
// scales the importance and needs an active memory, a resolution tombstones
// only an active loser. The memory goes back to the state its base gave it
// and every stored event of it is applied again in clock order, as on the
// engines that saw them in that order.
Result<bool> rebuild_memory(Keldarium& engine, sql::Connection& c, const std::string& rid, AfterCommit& after) {
  KD_TRY(std::optional<MemoryBase> base, memory_base(engine, c, rid));
  if (!base) return false;
  const json& p = base->payload;
  KD_TRY(std::string stored_text, engine.encrypt_text(text_or(p, "text", "")));
  KD_TRY(std::string stored_metadata, engine.encrypt_text(metadata_text(p)));
  // An episode split into facts is consolidated with no summary to point
  // to, and no operation says so (peers receive the facts and their links
  // only). The replay puts the split back in its place among the events
  // (`catch_up_memory`); a split made by an earlier build, whose place this
  // engine never noted, is kept by hand, with its time.
  struct Split {
    double updated_at;
  };
  KD_TRY(const std::vector<SplitStamp> placed, read_split_stamps(c, rid));
  std::optional<Split> split;
  if (placed.empty()) {
    KD_TRY(split, c.query_opt("SELECT updated_at FROM memories WHERE rid = ?1 AND consolidation_status = "
                              "'consolidated' AND consolidated_into IS NULL",
                              [](const sql::Stmt& s) { return Split{s.get_double(0)}; }, rid));
  }
  KD_TRY(const bool was_forgotten,
         c.query_row("SELECT EXISTS(SELECT 1 FROM memories WHERE rid = ?1 AND consolidation_status = 'tombstoned')",
                     [](const sql::Stmt& s) { return s.get_int(0) != 0; }, rid));
  KD_TRY(const std::optional<double> held_importance,
         c.query_opt("SELECT importance FROM memories WHERE rid = ?1",
                     [](const sql::Stmt& s) { return s.get_double(0); }, rid));
  const double base_importance = num_or(p, "importance", 0.5);
  // The update time goes back too: the replayed forgets and resolutions
  // stamp it again, in clock order.
  KD_TRY(int64_t reset, c.execute("UPDATE memories SET text = ?1, metadata = ?2, importance = ?3, valence = ?4, "
                                  "consolidation_status = 'active', consolidated_into = NULL, "
                                  "updated_at = COALESCE(?5, created_at) WHERE rid = ?6",
                                  stored_text, stored_metadata, base_importance, num_or(p, "valence", 0.0),
                                  num_opt(p, "updated_at"), rid));
  if (reset == 0) return false;
  // The revisions are written again by the replayed corrections.
  KD_TRY(int64_t n, c.execute("DELETE FROM record_revisions WHERE rid = ?1", rid));
  (void)n;
  // Nor does any operation say that this engine's artifact repair cleaned a
  // text of the memory: the text the base carried (before the events run
  // again, so that their revisions read the clean text) or a later one.
  KD_TRY_STATUS(keep_artifact_repair(engine, c, rid));
  bool importance_replayed = false;
  KD_TRY_STATUS(catch_up_memory(engine, c, rid, after, &importance_replayed));
  KD_TRY_STATUS(keep_artifact_repair(engine, c, rid));
  // No event of the memory sets its importance, so a lower value held here
  // was lowered on this engine alone (the recalibration of unused
  // memories), and no operation brings that back: it stays, as it would
  // have, had the late event come in order.
  if (!importance_replayed && held_importance && *held_importance < base_importance) {
    KD_TRY(n, c.execute("UPDATE memories SET importance = ?1 WHERE rid = ?2", *held_importance, rid));
  }
  if (split) {
    KD_TRY(n, c.execute("UPDATE memories SET consolidation_status = 'consolidated', updated_at = ?1 "
                        "WHERE rid = ?2 AND consolidation_status = 'active'",
                        split->updated_at, rid));
  }
  if (was_forgotten) KD_TRY_STATUS(note_unforgotten(engine, c, rid, after));
  after.cache_rows.push_back(rid);
  return true;
}

// `rebuild_memory` for an event that `op` brings late. A standalone
// materialisation does not store `op`, so it could not be replayed: then
// false, and the caller applies `op` as it comes.
Result<bool> replay_memory(Keldarium& engine, sql::Connection& c, const std::string& rid, const OplogEntry& op,
                           AfterCommit& after) {
  KD_TRY(bool stored, op_known(c, op.op_id));
  if (!stored) return false;
  return rebuild_memory(engine, c, rid, after);
}

Status materialize_consolidate(Keldarium& engine, sql::Connection& c, const OplogEntry& op, AfterCommit& after) {
  const json& p = op.payload;
  const std::string consolidated_rid = text_or(p, "consolidated_rid", "");
  const std::vector<std::string> sources = id_list(p, "source_rids");
  const std::string text = text_or(p, "text", "");
  if (!consolidated_rid.empty() && !sources.empty()) {
    if (!text.empty()) {
      const double now = now_secs();
      KD_TRY(std::string stored_text, engine.encrypt_text(text));
      KD_TRY(std::string stored_metadata, engine.encrypt_text(metadata_text(p)));
      KD_TRY(int64_t inserted,
             c.execute("INSERT OR IGNORE INTO memories (rid, type, text, created_at, updated_at, importance, "
                       "half_life, last_access, valence, metadata, namespace) "
                       "VALUES (?1, 'semantic', ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
                       consolidated_rid, stored_text, now, now, num_or(p, "importance", 0.5),
                       num_or(p, "half_life", 604800.0), now, num_or(p, "valence", 0.0), stored_metadata,
                       effective_namespace(text_or(p, "namespace", "default"))));
      note_apply_log(c, consolidated_rid, "consolidate", op.origin_actor);
      if (inserted > 0) {
        KD_TRY_STATUS(catch_up_memory(engine, c, consolidated_rid, after));
        KD_TRY_STATUS(settle_tier(engine, c, consolidated_rid, after));
      }
    }
    // A summary whose "record" came first may have been embedded here from
    // its text before this told what it is. Its vector is its members' mean,
    // as on the engine that consolidated: it is made again (the embedding
    // of received memories), and until then the old one stays searchable.
    // So is the vector of every summary here that took this one's in its
    // mean (a later consolidation that arrived first).
    KD_TRY(int64_t reset,
           c.execute("WITH RECURSIVE made_from(rid, depth) AS (SELECT ?1, 0 UNION SELECT cm.consolidation_rid, "
                     "made_from.depth + 1 FROM consolidation_members cm JOIN made_from ON cm.source_rid = "
                     "made_from.rid WHERE made_from.depth < ?2) "
                     "UPDATE memories SET embedding = NULL, embedding_generation = NULL "
                     "WHERE rid IN (SELECT rid FROM made_from) AND embedding IS NOT NULL",
                     consolidated_rid, static_cast<int64_t>(kMaxSummaryDepth)));
    (void)reset;
    KD_TRY_STATUS(note_received_consolidation(c));
    for (const std::string& source : sources) {
      KD_TRY(int64_t n, c.execute("INSERT OR IGNORE INTO consolidation_members (consolidation_rid, source_rid, hlc, "
                                  "actor_id) VALUES (?1, ?2, ?3, ?4)",
                                  consolidated_rid, source, ByteView(op.hlc), op.origin_actor));
      (void)n;
      KD_TRY(bool later, later_memory_event(c, source, ByteView(op.hlc), op.op_id));
      bool rebuilt = false;
      if (later) {
        KD_TRY(rebuilt, replay_memory(engine, c, source, op, after));
      }
      if (!rebuilt) KD_TRY_STATUS(apply_membership(c, consolidated_rid, source));
    }
  }
  if (!consolidated_rid.empty()) after.cache_rows.push_back(consolidated_rid);
  for (const std::string& source : sources) after.cache_rows.push_back(source);
  return {};
}

// ---- Links and relations ----

// Whether a stored `kind` operation ("link" or "unlink") of the same triple
// sorts after `op`: then it already decided whether the link stands, and
// `op`, which arrived late, changes nothing.
Result<bool> later_link_op(sql::Connection& c, const OplogEntry& op, const char* kind, const std::string& source,
                           const std::string& target, const std::string& type) {
  std::vector<std::string> later;
  KD_TRY_STATUS(c.query_each("SELECT payload FROM oplog WHERE target_rid = ?1 AND op_type = ?2 AND hlc IS NOT NULL "
                             "AND (hlc > ?3 OR (hlc = ?3 AND op_id > ?4))",
                             [&](const sql::Stmt& s) { later.push_back(s.get_text(0)); }, source, kind,
                             ByteView(op.hlc), op.op_id));
  for (const std::string& text : later) {
    json p = json::parse(text, nullptr, false);
    if (!p.is_discarded() && text_or(p, "source_rid", "") == source && text_or(p, "target_rid", "") == target &&
        text_or(p, "link_type", "") == type) {
      return true;
    }
  }
  return false;
}

// The stamp and status of a link as its stored operations give them. A
// triple is one link however many engines made it: it dates from the first
// "link" after its last "unlink" in clock order (a link made again while it
// stands changes nothing, as locally), and it is broken by the earliest
// forget of either end stamped after that. Two engines that both linked the
// pair, one before hearing that an end was forgotten, thus agree whichever
// "link" reaches them first. Its time is that link's too: wall clocks of
// peers disagree, so a later time need not be a later link, and a link made
// again after an unlink by a peer whose clock runs behind would otherwise
// keep the unlinked one's time wherever the unlink came last. A row whose
// stored operations say nothing (it came with no "link" here) is left as it
// is.
// `op`, the operation being applied, counts also when it is not stored (a
// standalone materialisation).
Status settle_link(sql::Connection& c, const OplogEntry& op, const std::string& source, const std::string& target,
                   const std::string& type) {
  struct Step {
    std::string op_id, kind;
    json payload;
    Bytes hlc;
  };
  std::vector<Step> steps;
  bool has_op = false;
  KD_TRY_STATUS(c.query_each("SELECT op_id, op_type, payload, hlc FROM oplog WHERE target_rid = ?1 AND op_type IN "
                             "('link', 'unlink') AND hlc IS NOT NULL ORDER BY hlc, op_id",
                             [&](const sql::Stmt& s) {
                               steps.push_back(Step{s.get_text(0), s.get_text(1),
                                                    json::parse(s.get_text(2), nullptr, false), s.get_blob(3)});
                               has_op = has_op || steps.back().op_id == op.op_id;
                             },
                             source));
  if (!has_op) {
    steps.push_back(Step{op.op_id, op.op_type, op.payload, op.hlc});
    auto key = [](const Step& x) {
      return std::pair(std::string_view(reinterpret_cast<const char*>(x.hlc.data()), x.hlc.size()),
                       std::string_view(x.op_id));
    };
    std::stable_sort(steps.begin(), steps.end(), [&](const Step& a, const Step& b) { return key(a) < key(b); });
  }
  std::optional<Bytes> since;
  std::optional<double> since_created;
  for (Step& step : steps) {
    const json& p = step.payload;
    if (p.is_discarded() || text_or(p, "source_rid", "") != source || text_or(p, "target_rid", "") != target ||
        text_or(p, "link_type", "") != type) {
      continue;
    }
    if (step.kind == "unlink") {
      since.reset();
    } else if (!since) {
      since = std::move(step.hlc);
      since_created = num_opt(p, "created_at");
    }
  }
  if (!since) return {};
  KD_TRY(std::string status, link_status_from_forgets(c, source, target, ByteView(*since)));
  KD_TRY(int64_t n, c.execute("UPDATE record_links SET hlc = ?1, status = ?2, created_at = COALESCE(?6, created_at) "
                              "WHERE source_rid = ?3 AND target_rid = ?4 AND link_type = ?5",
                              ByteView(*since), status, source, target, type, since_created));
  (void)n;
  return {};
}

Status materialize_link(Keldarium& engine, sql::Connection& c, const OplogEntry& op, AfterCommit& after) {
  const json& p = op.payload;
  const std::string source = text_or(p, "source_rid", "");
  const std::string target = text_or(p, "target_rid", "");
  const std::string type = text_or(p, "link_type", "");
  if (source.empty() || target.empty() || type.empty()) return {};
  KD_TRY(bool undone, later_link_op(c, op, "unlink", source, target, type));
  if (undone) return type == "derived_from" ? note_split_link(engine, c, source, target, after) : Status{};
  // The time of a row already here is settled below.
  KD_TRY(int64_t n, c.execute("INSERT INTO record_links (link_id, source_rid, target_rid, link_type, status, "
                              "created_at, hlc, origin_actor) VALUES (?1, ?2, ?3, ?4, 'active', ?5, ?6, ?7) "
                              "ON CONFLICT(source_rid, target_rid, link_type) DO UPDATE SET "
                              "created_at = MAX(created_at, excluded.created_at)",
                              new_id(), source, target, type, num_or(p, "created_at", now_secs()),
                              ByteView(op.hlc), op.origin_actor));
  (void)n;
  note_apply_log(c, source, "link", op.origin_actor);
  KD_TRY_STATUS(settle_link(c, op, source, target, type));
  if (type == "derived_from") KD_TRY_STATUS(settle_split_episode(engine, c, target, after));
  return {};
}

Status materialize_unlink(Keldarium& engine, sql::Connection& c, const OplogEntry& op, AfterCommit& after) {
  const json& p = op.payload;
  const std::string source = text_or(p, "source_rid", "");
  const std::string target = text_or(p, "target_rid", "");
  const std::string type = text_or(p, "link_type", "");
  if (source.empty() || target.empty() || type.empty()) return {};
  KD_TRY(bool relinked, later_link_op(c, op, "link", source, target, type));
  // Linked again after this unlink: the link stands, dated from the new link.
  if (relinked) return settle_link(c, op, source, target, type);
  KD_TRY(int64_t n, c.execute("DELETE FROM record_links WHERE source_rid = ?1 AND target_rid = ?2 AND link_type = ?3",
                              source, target, type));
  (void)n;
  if (type == "derived_from") return note_split_link(engine, c, source, target, after);
  return {};
}

// An entity that two statements give different kinds ("Calloway Inc" is a
// person to a bare "related_to", an organization to "works_at", and perhaps
// something else to the extraction from a memory's text) keeps the kind of
// the statement stamped first, as on the engine that made both in that order,
// whichever arrives first. The statements are the relations and claims that
// name it and the memories whose text it was extracted from (extraction gives
// a name the same kind wherever it is found). `kind` is the one the statement
// being applied gives; only when the entity already holds another does the
// log have to be read. A kind no stored statement gives stays.
Status settle_entity_kind(Keldarium& engine, sql::Connection& c, const std::string& name, const std::string& kind,
                          AfterCommit& after) {
  if (kind == "unknown") return {};
  KD_TRY(std::optional<std::string> held,
         c.query_opt("SELECT entity_type FROM entities WHERE name = ?1", [](const sql::Stmt& s) { return s.get_text(0); },
                     name));
  if (!held || *held == kind) return {};
  struct Given {
    Bytes hlc;
    std::string op_id;
    std::string kind;
  };
  std::vector<Given> kinds;  // every relation's and claim's, the first extraction's
  KD_TRY_STATUS(c.query_each("SELECT hlc, op_id, payload FROM oplog WHERE op_type IN ('relate', 'claim') AND "
                             "hlc IS NOT NULL AND json_valid(payload) AND (json_extract(payload, '$.src') = ?1 OR "
                             "json_extract(payload, '$.dst') = ?1) ORDER BY hlc, op_id",
                             [&](const sql::Stmt& s) {
                               const json p = json::parse(s.get_text(2), nullptr, false);
                               if (p.is_discarded()) return;
                               const std::string src = text_or(p, "src", "");
                               const std::string dst = text_or(p, "dst", "");
                               if (src.empty() || dst.empty()) return;
                               auto [src_kind, dst_kind] =
                                   knowledge::classify_with_relationship(src, dst, text_or(p, "rel_type", ""));
                               if (src == name && src_kind != "unknown") {
                                 kinds.push_back({s.get_blob(0), s.get_text(1), std::move(src_kind)});
                               }
                               if (dst == name && dst_kind != "unknown") {
                                 kinds.push_back({s.get_blob(0), s.get_text(1), std::move(dst_kind)});
                               }
                             },
                             name));
  if (const std::string extracted = knowledge::classify_entity_type(name); extracted != "unknown") {
    std::vector<std::pair<Given, std::string>> records;  // with their payload text
    // The first record, in clock order, whose recorded text the name was
    // extracted from.
    auto first_mentioning = [&]() -> std::optional<Given> {
      for (auto& [given, text] : records) {
        json p = json::parse(text, nullptr, false);
        if (p.is_discarded()) continue;
        if (is_sealed_payload(p)) {
          auto opened = open_payload(engine.provider(), std::move(p));
          if (!opened.ok()) continue;
          p = std::move(opened).value();
        }
        const std::vector<std::string> names = knowledge::extract_heuristic_entities(text_or(p, "text", ""));
        if (std::find(names.begin(), names.end(), name) != names.end()) return std::move(given);
      }
      return std::nullopt;
    };
    KD_TRY_STATUS(c.query_each("SELECT hlc, op_id, payload FROM oplog WHERE op_type = 'record' AND hlc IS NOT NULL "
                               "AND target_rid IN (SELECT memory_rid FROM memory_entities WHERE entity_name = ?1) "
                               "ORDER BY hlc, op_id",
                               [&](const sql::Stmt& s) {
                                 records.push_back({Given{s.get_blob(0), s.get_text(1), extracted}, s.get_text(2)});
                               },
                               name));
    if (std::optional<Given> linked = first_mentioning()) kinds.push_back(std::move(*linked));
    // A memory corrected to a text without the name has lost its link to
    // it, while its record still made the name where it was written: where
    // the correction came before the other statements, the record would be
    // missed here and a later statement would take its place as the first.
    // Every correction leaves a revision row. Only records stamped before
    // every statement found so far can change which one is first.
    if (!kinds.empty()) {
      const Given& earliest = *std::min_element(kinds.begin(), kinds.end(), [](const Given& a, const Given& b) {
        return std::tie(a.hlc, a.op_id) < std::tie(b.hlc, b.op_id);
      });
      records.clear();
      KD_TRY_STATUS(c.query_each(
          "SELECT hlc, op_id, payload FROM oplog WHERE op_type = 'record' AND hlc IS NOT NULL AND (hlc < ?1 OR "
          "(hlc = ?1 AND op_id < ?2)) AND target_rid IN (SELECT rid FROM record_revisions) ORDER BY hlc, op_id",
          [&](const sql::Stmt& s) {
            records.push_back({Given{s.get_blob(0), s.get_text(1), extracted}, s.get_text(2)});
          },
          ByteView(earliest.hlc), earliest.op_id));
      if (std::optional<Given> corrected = first_mentioning()) kinds.push_back(std::move(*corrected));
    }
  }
  if (kinds.empty()) return {};
  const Given& first = *std::min_element(kinds.begin(), kinds.end(), [](const Given& a, const Given& b) {
    return std::tie(a.hlc, a.op_id) < std::tie(b.hlc, b.op_id);
  });
  const bool given_held = std::any_of(kinds.begin(), kinds.end(), [&](const Given& g) { return g.kind == *held; });
  if (!given_held || first.kind == *held) return {};
  KD_TRY(int64_t n, c.execute("UPDATE entities SET entity_type = ?1 WHERE name = ?2", first.kind, name));
  (void)n;
  after.entity_kinds.emplace_back(name, first.kind);
  return {};
}

// The two entities a received relation or claim names, each with the kind
// the relation gives it (as where it was stated: a search by kind on a
// replica finds them as it does there) and a mention at the statement's time.
Status note_relation_entities(Keldarium& engine, sql::Connection& c, const std::string& src, const std::string& dst,
                              const std::string& rel_type, double created_at, AfterCommit& after) {
  const auto [src_type, dst_type] = knowledge::classify_with_relationship(src, dst, rel_type);
  for (const auto& [name, type] : {std::pair{&src, &src_type}, std::pair{&dst, &dst_type}}) {
    KD_TRY_STATUS(note_if_new(c, *name, after));
    KD_TRY(int64_t n, c.execute("INSERT INTO entities (name, entity_type, first_seen, last_seen) VALUES (?1, ?2, ?3, "
                                "?3) ON CONFLICT(name) DO UPDATE SET first_seen = MIN(first_seen, ?3), "
                                "last_seen = MAX(last_seen, ?3), mention_count = mention_count + 1, "
                                "entity_type = CASE WHEN entities.entity_type = 'unknown' THEN ?2 ELSE "
                                "entities.entity_type END",
                                *name, *type, created_at));
    (void)n;
    KD_TRY_STATUS(settle_entity_kind(engine, c, *name, *type, after));
  }
  return {};
}

// Whether the claim id is held here by a claim of another key (other names,
// relation, extractor, polarity or namespace). An id is made once for a
// claim key, where the claim is first stated, so only an altered operation
// gives it to another key; applied, it would collide with the claim holding
// it, and the page it comes in, and every later one resent from it, would
// stop there. Such an operation is stored and applies nothing.
Result<bool> claim_id_names_another(sql::Connection& c, const std::string& claim_id, const std::string& src,
                                    const std::string& dst, const std::string& rel_type, const std::string& extractor,
                                    int64_t polarity, const std::string& ns) {
  return c.query_row("SELECT EXISTS(SELECT 1 FROM claims WHERE claim_id = ?1 AND NOT (src = ?2 AND dst = ?3 AND "
                     "rel_type = ?4 AND extractor = ?5 AND polarity = ?6 AND namespace = ?7))",
                     [](const sql::Stmt& s) { return s.get_int(0) != 0; }, claim_id, src, dst, rel_type, extractor,
                     polarity, ns);
}

Status materialize_relate(Keldarium& engine, sql::Connection& c, const OplogEntry& op, AfterCommit& after) {
  const json& p = op.payload;
  const std::string src = text_or(p, "src", "");
  const std::string dst = text_or(p, "dst", "");
  if (src.empty() || dst.empty()) return {};
  const std::string edge_id = text_or(p, "edge_id", "");
  const std::string rel_type = text_or(p, "rel_type", "");
  const double weight = num_or(p, "weight", 1.0);
  const double created_at = num_or(p, "created_at", 0.0);
  KD_TRY(const bool taken, claim_id_names_another(c, edge_id, src, dst, rel_type, "manual", 1, "default"));
  if (taken) return {};
  // The statement stated last by its time wins. Two engines that restate a
  // relation from the same stored one while their clocks run behind it give
  // it the same time (just after the stored one); the larger weight, then
  // the larger id, decides between them, the same way on every engine.
  KD_TRY(int64_t n, c.execute("INSERT INTO claims (claim_id, src, dst, rel_type, weight, created_at) "
                              "VALUES (?1, ?2, ?3, ?4, ?5, ?6) "
                              "ON CONFLICT(src, dst, rel_type, extractor, polarity, namespace) DO UPDATE SET "
                              "weight = CASE WHEN ?6 > created_at OR (?6 = created_at AND (?5 > weight OR "
                              "(?5 = weight AND ?1 > claim_id))) THEN ?5 ELSE weight END, "
                              "created_at = CASE WHEN ?6 > created_at OR (?6 = created_at AND (?5 > weight OR "
                              "(?5 = weight AND ?1 > claim_id))) THEN ?6 ELSE created_at END, "
                              "claim_id = CASE WHEN ?6 > created_at OR (?6 = created_at AND (?5 > weight OR "
                              "(?5 = weight AND ?1 > claim_id))) THEN ?1 ELSE claim_id END",
                              edge_id, src, dst, rel_type, weight, created_at));
  KD_TRY(const bool stands,
         c.query_row("SELECT EXISTS(SELECT 1 FROM claims WHERE src = ?1 AND dst = ?2 AND rel_type = ?3 AND "
                     "extractor = 'manual' AND polarity = 1 AND namespace = 'default' AND claim_id = ?4 AND "
                     "weight = ?5 AND created_at = ?6)",
                     [](const sql::Stmt& s) { return s.get_int(0) != 0; }, src, dst, rel_type, edge_id, weight,
                     created_at));
  (void)n;
  KD_TRY_STATUS(note_relation_entities(engine, c, src, dst, rel_type, created_at, after));
  // The conflict the relation gives with another object of its subject is
  // recorded in the relation's own unit: a receiver stopped after the commit
  // must not be left with the relation and without its conflict, which no
  // later arrival would derive again.
  KD_TRY(std::vector<Conflict> found, conflict::detect_edge_conflicts_held(engine, c, src, dst, rel_type,
                                                                           op.target_rid));
  (void)found;
  // The index takes every live claim between the two names, as a build reads
  // them, not only the one that came last here.
  KD_TRY(std::vector<double> pair_weights, knowledge::GraphIndex::read_pair_weights(c, src, dst));
  after.relations.push_back(
      AfterCommit::Relation{src, dst, rel_type, weight, op.target_rid, stands, std::move(pair_weights)});
  return {};
}

// The memory a claim was drawn from is linked to the claim's names its text
// holds, as the extraction that drew it linked it on its origin, whatever
// its status there. A memory corrected before its background work ran and
// consolidated meanwhile is linked there to the names its corrected text
// made; here no later backfill of new names reaches it, as it is no longer
// active. (An active one is linked by that backfill.)
Status link_claim_source(Keldarium& engine, sql::Connection& c, const std::string& rid, const std::string& src,
                         const std::string& dst, AfterCommit& after) {
  KD_TRY(std::optional<std::string> stored,
         c.query_opt("SELECT text FROM memories WHERE rid = ?1 AND consolidation_status = 'consolidated'",
                     [](const sql::Stmt& s) { return s.get_text(0); }, rid));
  if (!stored) return {};
  auto text = engine.decrypt_text(*stored);
  if (!text.ok()) return {};
  const MemoryEntities derived = derive_memory_entities(engine, *text);
  bool linked = false;
  for (const std::string* name : {&src, &dst}) {
    if (!derived.linked.contains(*name)) continue;
    KD_TRY(int64_t n, c.execute("INSERT OR IGNORE INTO memory_entities (memory_rid, entity_name) VALUES (?1, ?2)",
                                rid, *name));
    linked = linked || n > 0;
  }
  // Its graph links follow the table at the end of the page, as a
  // corrected memory's do.
  if (linked) after.retexted.push_back(rid);
  return {};
}

// A claim a peer's extraction derived (from a memory's text, or from its
// attributes) is the same claim here: its row, its proposition and the
// proposition's derived states, its two entities with the kinds the relation
// gives them and a mention each, and its edge in the graph index. Of two
// statements of one claim key the later by its time holds the row (then the
// larger weight, then the larger id), whichever arrives first.
Status materialize_claim(Keldarium& engine, sql::Connection& c, const OplogEntry& op, AfterCommit& after) {
  const json& p = op.payload;
  const std::string claim_id = text_or(p, "claim_id", "");
  const std::string src = text_or(p, "src", "");
  const std::string dst = text_or(p, "dst", "");
  const std::string rel_type = text_or(p, "rel_type", "");
  if (claim_id.empty() || src.empty() || dst.empty() || rel_type.empty()) return {};
  const double weight = num_or(p, "weight", 1.0);
  const double created_at = num_or(p, "created_at", 0.0);
  // The claims' readers take a polarity as 32 bits: one past that, stored,
  // would fail every later derivation of the proposition's states.
  const int64_t polarity = int32_or(p, "polarity", 1);
  const std::string modality = text_or(p, "modality", "asserted");
  const std::optional<double> valid_from = num_opt(p, "valid_from");
  const std::optional<double> valid_to = num_opt(p, "valid_to");
  const std::string extractor = text_or(p, "extractor", "manual");
  const std::string band = text_or(p, "confidence_band", "medium");
  const std::optional<std::string> source_rid = text_opt(p, "source_memory_rid");
  const std::string ns = text_or(p, "namespace", "default");
  KD_TRY(const bool taken, claim_id_names_another(c, claim_id, src, dst, rel_type, extractor, polarity, ns));
  if (taken) return {};
  KD_TRY(std::string proposition_id, knowledge::ensure_proposition(c, src, rel_type, dst, ns, created_at));
  KD_TRY(int64_t n,
         c.execute("INSERT INTO claims (claim_id, src, dst, rel_type, weight, created_at, polarity, modality, "
                   "valid_from, valid_to, extractor, confidence_band, source_memory_rid, namespace, proposition_id) "
                   "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15) "
                   "ON CONFLICT(src, dst, rel_type, extractor, polarity, namespace) DO UPDATE SET "
                   "weight = CASE WHEN ?6 > created_at OR (?6 = created_at AND (?5 > weight OR (?5 = weight AND "
                   "?1 > claim_id))) THEN ?5 ELSE weight END, "
                   "modality = CASE WHEN ?6 > created_at OR (?6 = created_at AND (?5 > weight OR (?5 = weight AND "
                   "?1 > claim_id))) THEN ?8 ELSE modality END, "
                   "valid_from = CASE WHEN ?6 > created_at OR (?6 = created_at AND (?5 > weight OR (?5 = weight AND "
                   "?1 > claim_id))) THEN ?9 ELSE valid_from END, "
                   "valid_to = CASE WHEN ?6 > created_at OR (?6 = created_at AND (?5 > weight OR (?5 = weight AND "
                   "?1 > claim_id))) THEN ?10 ELSE valid_to END, "
                   "confidence_band = CASE WHEN ?6 > created_at OR (?6 = created_at AND (?5 > weight OR (?5 = weight "
                   "AND ?1 > claim_id))) THEN ?12 ELSE confidence_band END, "
                   "source_memory_rid = CASE WHEN ?6 > created_at OR (?6 = created_at AND (?5 > weight OR (?5 = "
                   "weight AND ?1 > claim_id))) THEN ?13 ELSE source_memory_rid END, "
                   "claim_id = CASE WHEN ?6 > created_at OR (?6 = created_at AND (?5 > weight OR (?5 = weight AND "
                   "?1 > claim_id))) THEN ?1 ELSE claim_id END, "
                   "created_at = CASE WHEN ?6 > created_at OR (?6 = created_at AND (?5 > weight OR (?5 = weight AND "
                   "?1 > claim_id))) THEN ?6 ELSE created_at END, "
                   "proposition_id = ?15, "
                   "tombstoned = CASE WHEN ?13 IS NOT NULL AND EXISTS (SELECT 1 FROM memories m WHERE m.rid = "
                   "claims.source_memory_rid AND (m.consolidation_status = 'tombstoned' OR EXISTS (SELECT 1 FROM "
                   "record_revisions r WHERE r.rid = m.rid))) THEN 0 ELSE tombstoned END",
                   claim_id, src, dst, rel_type, weight, created_at, polarity, modality, valid_from, valid_to,
                   extractor, band, source_rid, ns, proposition_id));
  KD_TRY(const bool stands,
         c.query_row("SELECT EXISTS(SELECT 1 FROM claims WHERE src = ?1 AND dst = ?2 AND rel_type = ?3 AND "
                     "extractor = ?4 AND polarity = ?5 AND namespace = ?6 AND claim_id = ?7 AND weight = ?8 AND "
                     "created_at = ?9)",
                     [](const sql::Stmt& s) { return s.get_int(0) != 0; }, src, dst, rel_type, extractor, polarity, ns,
                     claim_id, weight, created_at));
  (void)n;
  KD_TRY_STATUS(note_relation_entities(engine, c, src, dst, rel_type, created_at, after));
  if (source_rid) KD_TRY_STATUS(link_claim_source(engine, c, *source_rid, src, dst, after));
  // The derived states follow the proposition's claims as on the origin; a
  // failed recompute is left to the reconciler there too.
  if (auto mobility = compute_write_tier_mobility_conn(c, proposition_id, "default"); !mobility.ok()) {
    KD_WARN(kReplicationTarget, "mobility recompute failed for a received claim",
            diag::Field{"proposition_id", proposition_id}, diag::Field{"error", mobility.error().display()});
  }
  if (auto contest = compute_contest_state_conn(c, proposition_id, "default"); !contest.ok()) {
    KD_WARN(kReplicationTarget, "contest recompute failed for a received claim",
            diag::Field{"proposition_id", proposition_id}, diag::Field{"error", contest.error().display()});
  }
  if (!c.in_transaction()) return KeldariumError::database("received claim: the unit was rolled back");
  // A claim drawn from a memory forgotten here already stands only where
  // another memory states it, as the forget left it on the origin.
  KD_TRY(std::string stored_id,
         c.query_row("SELECT claim_id FROM claims WHERE src = ?1 AND dst = ?2 AND rel_type = ?3 AND extractor = ?4 "
                     "AND polarity = ?5 AND namespace = ?6",
                     [](const sql::Stmt& s) { return s.get_text(0); }, src, dst, rel_type, extractor, polarity, ns));
  KD_TRY(std::vector<std::string> settled, knowledge::settle_sourced_claim(engine, c, stored_id));
  after.graph_refresh.insert(after.graph_refresh.end(), settled.begin(), settled.end());
  if (stands) {
    KD_TRY(std::vector<double> pair_weights, knowledge::GraphIndex::read_pair_weights(c, src, dst));
    after.relations.push_back(
        AfterCommit::Relation{src, dst, rel_type, weight, std::nullopt, true, std::move(pair_weights)});
  }
  return {};
}

// ---- Storage tiers ----

// A memory's tier follows the archive or hydrate of it stamped last, as on
// the engine that moved it last, whichever arrives first (also before the
// memory itself, whose "record" settles it then). The vector this engine
// holds moves with it: compressed into the cold form and out of the vector
// index, or back; a memory not embedded here yet only changes tier (the
// embedder takes hot memories alone). The update time is the later one.
Status settle_tier(Keldarium& engine, sql::Connection& c, const std::string& rid, AfterCommit& after) {
  struct Move {
    bool cold;
    double updated_at;
  };
  KD_TRY(std::optional<Move> last,
         c.query_opt("SELECT op_type = 'archive', payload FROM oplog WHERE target_rid = ?1 AND op_type IN "
                     "('archive', 'hydrate') AND hlc IS NOT NULL ORDER BY hlc DESC, op_id DESC LIMIT 1",
                     [](const sql::Stmt& s) {
                       const json p = json::parse(s.get_text(1), nullptr, false);
                       return Move{s.get_int(0) != 0, p.is_discarded() ? 0.0 : num_or(p, "updated_at", 0.0)};
                     },
                     rid));
  if (!last) return {};
  struct Row {
    bool cold;
    std::optional<Bytes> blob;
    std::string status;
  };
  KD_TRY(std::optional<Row> row,
         c.query_opt("SELECT storage_tier = 'cold', embedding, consolidation_status FROM memories WHERE rid = ?1",
                     [](const sql::Stmt& s) {
                       return Row{s.get_int(0) != 0,
                                  s.column_type(1) == SQLITE_BLOB ? std::optional<Bytes>(s.get_blob(1)) : std::nullopt,
                                  s.get_text(2)};
                     },
                     rid));
  if (!row || row->cold == last->cold) return {};
  std::optional<Bytes> moved;
  std::vector<float> vector;
  auto decoded = row->blob ? decode_stored_vector(engine.provider(), std::move(*row->blob), row->cold)
                           : Result<std::vector<float>>(std::vector<float>{});
  if (row->blob && !decoded.ok() && row->cold) {
    // A damaged archived vector (one archive never writes) cannot move; the
    // memory moves without it, as one not embedded here yet, and the
    // embedder makes it again once it is hot. Refusing would hold back
    // every later operation of the peer.
    KD_WARN(kReplicationTarget, "archived embedding does not decode; the memory moves without it",
            diag::Field{"rid", rid}, diag::Field{"error", decoded.error().display()});
    row->blob.reset();
  }
  if (row->blob) {
    KD_TRY(vector, std::move(decoded));
    if (last->cold) {
      KD_TRY(Bytes frame, compress_embedding(vector));
      KD_TRY(moved, engine.encrypt_embedding(frame));
    } else {
      KD_TRY(moved, engine.encrypt_embedding(serialize_f32(vector)));
    }
  }
  KD_TRY(int64_t n, c.execute("UPDATE memories SET storage_tier = ?1, embedding = ?2, updated_at = MAX(updated_at, "
                              "?3) WHERE rid = ?4",
                              last->cold ? "cold" : "hot", moved, last->updated_at, rid));
  (void)n;
  if (last->cold) {
    after.delta_tombstones.push_back(rid);
  } else if (moved && row->status != "tombstoned") {
    after.delta_appends.emplace_back(rid, std::move(vector));
  }
  return {};
}

Status materialize_move(Keldarium& engine, sql::Connection& c, const OplogEntry& op, AfterCommit& after) {
  const std::string rid = text_or(op.payload, "rid", op.target_rid.value_or(""));
  if (rid.empty() || op.target_rid != rid) return {};
  return settle_tier(engine, c, rid, after);
}

// ---- Triggers ----

// The lifecycle step a payload carries: the first of its four times that is
// a number decides.
Status apply_trigger_step(sql::Connection& c, const json& p) {
  const std::string id = text_or(p, "trigger_id", "");
  if (id.empty()) return {};
  static constexpr std::pair<const char*, const char*> kSteps[] = {
      {"dismissed_at",
       "UPDATE trigger_log SET status = 'dismissed', acted_at = ?1 WHERE trigger_id = ?2 AND status IN "
       "('pending', 'delivered', 'acknowledged')"},
      {"acted_at",
       "UPDATE trigger_log SET status = 'acted', acted_at = ?1 WHERE trigger_id = ?2 AND status IN "
       "('delivered', 'acknowledged')"},
      {"acknowledged_at",
       "UPDATE trigger_log SET status = 'acknowledged', acknowledged_at = ?1 WHERE trigger_id = ?2 AND "
       "status = 'delivered'"},
      {"delivered_at",
       "UPDATE trigger_log SET status = 'delivered', delivered_at = ?1 WHERE trigger_id = ?2 AND status = "
       "'pending'"},
  };
  for (const auto& [key, sql] : kSteps) {
    if (auto at = num_opt(p, key)) {
      KD_TRY(int64_t n, c.execute(sql, *at, id));
      (void)n;
      return {};
    }
  }
  return {};
}

// Every stored lifecycle step of the trigger, in clock order.
Status replay_trigger_steps(sql::Connection& c, const std::string& id) {
  std::vector<std::string> steps;
  KD_TRY_STATUS(c.query_each("SELECT payload FROM oplog WHERE target_rid = ?1 AND op_type IN ('trigger_deliver', "
                             "'trigger_ack', 'trigger_act', 'trigger_dismiss') AND hlc IS NOT NULL "
                             "ORDER BY hlc, op_id",
                             [&](const sql::Stmt& s) { steps.push_back(s.get_text(0)); }, id));
  for (const std::string& text : steps) {
    json step = json::parse(text, nullptr, false);
    if (step.is_discarded() || text_or(step, "trigger_id", "") != id) continue;
    KD_TRY_STATUS(apply_trigger_step(c, step));
  }
  return {};
}

Status materialize_trigger_fire(Keldarium& engine, sql::Connection& c, const OplogEntry& op) {
  const json& p = op.payload;
  const std::string id = text_or(p, "trigger_id", "");
  if (id.empty()) return {};
  const std::optional<double> expires_at = num_opt(p, "expires_at");
  KD_TRY(std::string reason, seal_derived_text(engine.provider(), text_or(p, "reason", "")));
  KD_TRY(std::string context, seal_derived_text(engine.provider(), json_text_or(p, "context", "{}")));
  KD_TRY(int64_t inserted,
         c.execute("INSERT OR IGNORE INTO trigger_log (trigger_id, trigger_type, urgency, status, reason, "
                   "suggested_action, source_rids, context, created_at, expires_at, cooldown_key, hlc, origin_actor) "
                   "VALUES (?1, ?2, ?3, 'pending', ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)",
                   id, text_or(p, "trigger_type", ""), num_or(p, "urgency", 0.0), reason,
                   text_or(p, "suggested_action", ""), json_text_or(p, "source_rids", "[]"), context,
                   num_or(p, "created_at", op.timestamp), expires_at,
                   text_or(p, "cooldown_key", ""), ByteView(op.hlc), op.origin_actor));
  if (const json* sources = field(p, "source_rids"); sources && sources->is_array()) {
    for (const json& rid : *sources) {
      if (!rid.is_string()) continue;
      KD_TRY(int64_t n, c.execute("INSERT OR IGNORE INTO trigger_source_rids (trigger_id, rid) VALUES (?1, ?2)", id,
                                  rid.get<std::string>()));
      (void)n;
    }
  }
  if (inserted == 0) return {};
  // Lifecycle steps that arrived before the trigger itself.
  return replay_trigger_steps(c, id);
}

// A step that arrives after a later step of its trigger was applied (the
// later one found the trigger in the wrong state and changed nothing, or
// moved it past where this one applies): the trigger goes back to pending
// and all its stored steps, this one among them, run again in clock order.
// A trigger that expired here stays expired.
Status materialize_trigger_step(sql::Connection& c, const OplogEntry& op) {
  const std::string id = text_or(op.payload, "trigger_id", "");
  if (id.empty()) return {};
  KD_TRY(bool later, c.query_row("SELECT EXISTS(SELECT 1 FROM oplog WHERE target_rid = ?1 AND op_type IN "
                                 "('trigger_deliver', 'trigger_ack', 'trigger_act', 'trigger_dismiss') AND hlc IS "
                                 "NOT NULL AND op_id != ?3 AND (hlc > ?2 OR (hlc = ?2 AND op_id > ?3)))",
                                 [](const sql::Stmt& s) { return s.get_int(0) != 0; }, id, ByteView(op.hlc),
                                 op.op_id));
  if (later) {
    KD_TRY(bool stored, op_known(c, op.op_id));
    if (stored) {
      KD_TRY(int64_t reset, c.execute("UPDATE trigger_log SET status = 'pending', delivered_at = NULL, "
                                      "acknowledged_at = NULL, acted_at = NULL "
                                      "WHERE trigger_id = ?1 AND status != 'expired'",
                                      id));
      if (reset > 0) return replay_trigger_steps(c, id);
    }
  }
  return apply_trigger_step(c, op.payload);
}

// ---- Patterns ----

Status materialize_pattern_upsert(Keldarium& engine, sql::Connection& c, const OplogEntry& op) {
  const json& p = op.payload;
  const std::string id = text_or(p, "pattern_id", "");
  if (id.empty()) return {};
  KD_TRY(std::string description, seal_derived_text(engine.provider(), text_or(p, "description", "")));
  KD_TRY(std::string context, seal_derived_text(engine.provider(), json_text_or(p, "context", "{}")));
  KD_TRY(int64_t n,
         c.execute("INSERT INTO patterns (pattern_id, pattern_type, status, confidence, description, evidence_rids, "
                   "entity_names, context, first_seen, last_confirmed, occurrence_count, hlc, origin_actor) "
                   "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13) "
                   "ON CONFLICT(pattern_id) DO UPDATE SET confidence = MAX(confidence, excluded.confidence), "
                   "last_confirmed = MAX(last_confirmed, excluded.last_confirmed), "
                   "occurrence_count = MAX(occurrence_count, excluded.occurrence_count), "
                   "status = CASE WHEN excluded.last_confirmed > last_confirmed THEN excluded.status ELSE status END",
                   id, text_or(p, "pattern_type", ""), text_or(p, "status", "active"), num_or(p, "confidence", 0.0),
                   description, json_text_or(p, "evidence_rids", "[]"), json_text_or(p, "entity_names", "[]"),
                   context,
                   num_or(p, "first_seen", 0.0), num_or(p, "last_confirmed", 0.0), int_or(p, "occurrence_count", 1),
                   ByteView(op.hlc), op.origin_actor));
  for (const std::string& rid : id_list(p, "evidence_rids")) {
    KD_TRY(n, c.execute("INSERT OR IGNORE INTO pattern_evidence (pattern_id, rid) VALUES (?1, ?2)", id, rid));
  }
  for (const std::string& name : id_list(p, "entity_names")) {
    KD_TRY(n,
           c.execute("INSERT OR IGNORE INTO pattern_entities (pattern_id, entity_name) VALUES (?1, ?2)", id, name));
  }
  (void)n;
  // A pattern this engine (or a third) mined too, before hearing of this one.
  if (const json* context = field(p, "context"); context && context->is_object()) {
    if (auto key = context->find("dedup_key"); key != context->end() && key->is_string()) {
      KD_TRY_STATUS(
          patterns::settle_received_twins(engine, c, text_or(p, "pattern_type", ""), key->get<std::string>()));
    }
  }
  return {};
}

// ---- Conflicts ----

// `hlc` and `op_id` are the resolution's own. A loser that already carries a
// later event (it was consolidated here by a later operation before the
// resolution came) is rebuilt, so the resolution takes its place in clock
// order among the loser's events.
Status apply_conflict_resolve(Keldarium& engine, sql::Connection& c, const json& p, ByteView hlc,
                              const std::string& op_id, AfterCommit& after) {
  const std::string id = text_or(p, "conflict_id", "");
  if (id.empty()) return {};
  const json* dismissed = field(p, "dismissed");
  const char* status = dismissed && dismissed->is_boolean() && dismissed->get<bool>() ? "dismissed" : "resolved";
  const double resolved_at = num_or(p, "resolved_at", 0.0);
  const std::string strategy = text_or(p, "strategy", "");
  KD_TRY(int64_t n, c.execute("UPDATE conflicts SET status = ?1, resolved_at = ?2, resolved_by = ?3, strategy = ?4, "
                              "winner_rid = ?5, resolution_note = ?6 WHERE conflict_id = ?7 AND status = 'open'",
                              status, resolved_at, text_or(p, "resolved_by", ""), strategy, text_opt(p, "winner_rid"),
                              text_opt(p, "resolution_note"), id));
  if (n == 0) {
    // Already closed here. Two engines can close one conflict before either
    // hears of the other; the closing stamped first decides how it reads, as
    // on an engine that saw both in that order (closing a closed conflict
    // changes nothing there). The later one's forgets stand all the same.
    KD_TRY(bool first, c.query_row("SELECT NOT EXISTS(SELECT 1 FROM oplog WHERE target_rid = ?1 AND op_type = "
                                   "'conflict_resolve' AND hlc IS NOT NULL AND op_id != ?3 AND (hlc < ?2 OR "
                                   "(hlc = ?2 AND op_id < ?3)))",
                                   [](const sql::Stmt& s) { return s.get_int(0) != 0; }, id, hlc, op_id));
    if (first) {
      KD_TRY(n, c.execute("UPDATE conflicts SET status = ?1, resolved_at = ?2, resolved_by = ?3, strategy = ?4, "
                          "winner_rid = ?5, resolution_note = ?6 WHERE conflict_id = ?7 AND status != 'open'",
                          status, resolved_at, text_or(p, "resolved_by", ""), strategy, text_opt(p, "winner_rid"),
                          text_opt(p, "resolution_note"), id));
    }
  }
  (void)n;
  const std::optional<std::string> loser = text_opt(p, "loser_rid");
  KD_TRY(const bool void_loss, keeps_forgotten_winner(c, p, hlc));
  if (void_loss && loser) {
    // Its forget of the loser may have come first and been applied; stored,
    // the resolution lets the loser's replay leave that forget out.
    KD_TRY(bool stored, op_known(c, op_id));
    if (stored) KD_TRY_STATUS(restore_loser(engine, c, *loser, after));
    return {};
  }
  if ((strategy == "keep_a" || strategy == "keep_b") && loser) {
    // The rebuild finds the resolution through its conflict; without the
    // conflict here the loser is tombstoned as it comes, and rebuilt when
    // the conflict arrives.
    KD_TRY(bool later, later_memory_event(c, *loser, hlc, op_id));
    bool rebuilt = false;
    if (later) {
      KD_TRY(bool replayable, c.query_row("SELECT EXISTS(SELECT 1 FROM oplog WHERE op_id = ?1) AND "
                                          "EXISTS(SELECT 1 FROM conflicts WHERE conflict_id = ?2)",
                                          [](const sql::Stmt& s) { return s.get_int(0) != 0; }, op_id, id));
      if (replayable) {
        KD_TRY(rebuilt, rebuild_memory(engine, c, *loser, after));
      }
    }
    if (!rebuilt) KD_TRY_STATUS(tombstone_loser(c, *loser, resolved_at, after));
  }
  return {};
}

Status materialize_conflict_detect(Keldarium& engine, sql::Connection& c, const OplogEntry& op, AfterCommit& after) {
  const json& p = op.payload;
  const std::string id = text_or(p, "conflict_id", "");
  if (id.empty()) return {};
  KD_TRY(std::string reason, seal_derived_text(engine.provider(), text_or(p, "detection_reason", "")));
  KD_TRY(int64_t inserted,
         c.execute("INSERT OR IGNORE INTO conflicts (conflict_id, conflict_type, priority, status, memory_a, "
                   "memory_b, entity, rel_type, detected_at, detected_by, detection_reason, hlc, origin_actor)\n"
                   "VALUES (?1, ?2, ?3, 'open', ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)",
                   id, text_or(p, "conflict_type", "minor"), text_or(p, "priority", "medium"),
                   text_or(p, "memory_a", ""), text_or(p, "memory_b", ""), text_opt(p, "entity"),
                   text_opt(p, "rel_type"), num_or(p, "detected_at", 0.0), text_or(p, "detected_by", ""),
                   reason, ByteView(op.hlc), op.origin_actor));
  if (inserted == 0) {
    KD_TRY(const bool reclassified,
           c.query_row("SELECT EXISTS(SELECT 1 FROM oplog WHERE target_rid = ?1 AND op_type = 'conflict_reclassify' "
                       "AND origin_actor = ?2)",
                       [](const sql::Stmt& s) { return s.get_int(0) != 0; }, id, engine.actor_id()));
    // The same conflict detected on another engine too (its id follows from
    // the pair of memories), possibly by another detector that gave it
    // another kind. Every engine keeps the account of the detection stamped
    // first, whichever arrives first, its kind and priority included; the
    // state it is in (open, resolved, dismissed) stays as it is, and so does
    // a kind that a reclassification made here decided (a peer's is not
    // applied, so it cannot count either).
    KD_TRY(int64_t n, c.execute("UPDATE conflicts SET memory_a = ?1, memory_b = ?2, entity = ?3, rel_type = ?4, "
                                "detected_at = ?5, detected_by = ?6, detection_reason = ?7, hlc = ?8, "
                                "origin_actor = ?9, "
                                "conflict_type = CASE WHEN ?11 THEN conflict_type ELSE ?12 END, "
                                "priority = CASE WHEN ?11 THEN priority ELSE ?13 END "
                                "WHERE conflict_id = ?10 AND hlc > ?8",
                                text_or(p, "memory_a", ""), text_or(p, "memory_b", ""), text_opt(p, "entity"),
                                text_opt(p, "rel_type"), num_or(p, "detected_at", 0.0), text_or(p, "detected_by", ""),
                                reason, ByteView(op.hlc), op.origin_actor, id, reclassified,
                                text_or(p, "conflict_type", "minor"), text_or(p, "priority", "medium")));
    (void)n;
    return {};
  }
  // A resolution that arrived before the conflict itself. Its loser was
  // tombstoned then, out of clock order with the loser's other events (the
  // loser's rebuilds could not see the resolution without the conflict), so
  // a loser held here is rebuilt now that they can.
  struct Resolution {
    std::string op_id, payload;
    Bytes hlc;
  };
  std::vector<Resolution> resolutions;
  KD_TRY_STATUS(c.query_each("SELECT op_id, payload, hlc FROM oplog WHERE target_rid = ?1 AND op_type = "
                             "'conflict_resolve' AND hlc IS NOT NULL ORDER BY hlc, op_id",
                             [&](const sql::Stmt& s) {
                               resolutions.push_back(Resolution{s.get_text(0), s.get_text(1), s.get_blob(2)});
                             },
                             id));
  for (const Resolution& res : resolutions) {
    json r = json::parse(res.payload, nullptr, false);
    if (r.is_discarded()) continue;
    KD_TRY(r, open_payload(engine.provider(), std::move(r)));
    if (text_or(r, "conflict_id", "") != id) continue;
    KD_TRY_STATUS(apply_conflict_resolve(engine, c, r, ByteView(res.hlc), res.op_id, after));
    const std::string strategy = text_or(r, "strategy", "");
    if (auto loser = text_opt(r, "loser_rid"); loser && (strategy == "keep_a" || strategy == "keep_b")) {
      KD_TRY(bool rebuilt, rebuild_memory(engine, c, *loser, after));
      (void)rebuilt;
    }
  }
  return {};
}

// A forget of the memory itself: laid on top, or, when a later event of it
// is already here, the memory replayed with the forget in its place.
Status materialize_forget_op(Keldarium& engine, sql::Connection& held, const OplogEntry& op, AfterCommit& after) {
  if (auto rid = text_opt(op.payload, "rid"); rid && !rid->empty()) {
    KD_TRY(bool later, later_memory_event(held, *rid, ByteView(op.hlc), op.op_id));
    if (later) {
      KD_TRY(bool rebuilt, replay_memory(engine, held, *rid, op, after));
      if (rebuilt) return {};
    }
  }
  KD_TRY_STATUS(materialize_forget(held, op.payload, op.timestamp, ByteView(op.hlc)));
  if (auto rid = text_opt(op.payload, "rid"); rid && !rid->empty()) note_forgotten(*rid, after);
  return {};
}

// The members a forgotten summary hands back (`consolidate::release_member`),
// each in its place among its own events: a member that already carries a
// later event is replayed, where the forget takes its turn.
Status release_members(Keldarium& engine, sql::Connection& held, const std::string& summary, const OplogEntry& op,
                       AfterCommit& after) {
  KD_TRY(std::vector<std::string> members, consolidate::members_of(held, summary));
  for (const std::string& member : members) {
    KD_TRY(bool later, later_memory_event(held, member, ByteView(op.hlc), op.op_id));
    bool rebuilt = false;
    if (later) {
      KD_TRY(rebuilt, replay_memory(engine, held, member, op, after));
    }
    if (!rebuilt) {
      KD_TRY(bool released, consolidate::release_member(held, summary, member, ByteView(op.hlc), op.op_id));
      (void)released;
    }
    after.cache_rows.push_back(member);
    // Active again, it is linked to the names it mentions, as every active
    // memory is: those made known while it was consolidated were not.
    after.retexted.push_back(member);
  }
  return {};
}

}  // namespace

Status materialize_forget(sql::Connection& held, const json& p, double op_timestamp, ByteView hlc) {
  const std::string rid = text_or(p, "rid", "");
  if (rid.empty()) return {};
  // The local forget stamps whole microseconds; older writers give seconds.
  double at = op_timestamp;
  if (auto micros = num_opt(p, "updated_at_unix_micros")) {
    at = *micros / kMicrosPerSecond;
  } else if (auto secs = num_opt(p, "updated_at")) {
    at = *secs;
  }
  KD_TRY(int64_t n, held.execute("UPDATE memories SET consolidation_status = 'tombstoned', updated_at = ?1 "
                                 "WHERE rid = ?2",
                                 at, rid));
  // Only links made before the forget break: a link stamped after it was
  // made by an engine that had already heard of the forget, and stands there
  // (a stamp-less forget breaks every link, as a local one does).
  KD_TRY(n, held.execute("UPDATE record_links SET status = 'broken_source_forgotten' "
                         "WHERE source_rid = ?1 AND status = 'active' AND (length(?2) = 0 OR hlc < ?2)",
                         rid, hlc));
  KD_TRY(n, held.execute("UPDATE record_links SET status = 'broken_target_forgotten' "
                         "WHERE target_rid = ?1 AND status = 'active' AND (length(?2) = 0 OR hlc < ?2)",
                         rid, hlc));
  // A link between two forgotten memories says which end went first. When
  // the forgets arrive out of clock order the first to arrive broke it, so
  // the links of this memory take the reason of the earliest stored forget
  // of either end stamped after them. The forget a void resolution logged
  // for the loser it keeps does not count: that end is still here.
  if (!hlc.empty()) {
    struct Broken {
      std::string source, target, type;
      Bytes hlc;
    };
    std::vector<Broken> broken;
    KD_TRY_STATUS(held.query_each("SELECT source_rid, target_rid, link_type, hlc FROM record_links WHERE (source_rid "
                                  "= ?1 OR target_rid = ?1) AND status IN ('broken_source_forgotten', "
                                  "'broken_target_forgotten')",
                                  [&](const sql::Stmt& s) {
                                    broken.push_back(Broken{s.get_text(0), s.get_text(1), s.get_text(2),
                                                            s.get_blob(3)});
                                  },
                                  rid));
    for (const Broken& l : broken) {
      KD_TRY(std::string status, link_status_from_forgets(held, l.source, l.target, ByteView(l.hlc)));
      // No counted forget after it: the link keeps the reason it has.
      if (status == "active") continue;
      KD_TRY(n, held.execute("UPDATE record_links SET status = ?1 WHERE source_rid = ?2 AND target_rid = ?3 AND "
                             "link_type = ?4",
                             status, l.source, l.target, l.type));
    }
  }
  (void)n;
  return {};
}

namespace {

Status materialize_kind(Keldarium& engine, sql::Connection& held, const OplogEntry& op, AfterCommit& after) {
  const std::string& kind = op.op_type;
  if (kind == "record") return materialize_record(engine, held, op, after);
  if (kind == "forget") {
    const std::optional<std::string> rid = text_opt(op.payload, "rid");
    if (rid && !rid->empty()) {
      KD_TRY(bool void_forget, forget_of_void_resolution(held, *rid, op.payload, op.origin_actor, ByteView(op.hlc)));
      if (void_forget) return {};
    }
    KD_TRY_STATUS(materialize_forget_op(engine, held, op, after));
    if (rid && !rid->empty()) {
      KD_TRY_STATUS(release_members(engine, held, *rid, op, after));
      KD_TRY(bool stored, op_known(held, op.op_id));
      if (stored) KD_TRY_STATUS(restore_losers_of_winner(engine, held, *rid, ByteView(op.hlc), after));
    }
    return {};
  }
  if (kind == "correct") {
    if (auto rid = text_opt(op.payload, "rid"); rid && !rid->empty()) {
      KD_TRY(bool later, later_memory_event(held, *rid, ByteView(op.hlc), op.op_id));
      if (later) {
        KD_TRY(bool rebuilt, replay_memory(engine, held, *rid, op, after));
        if (rebuilt) return {};
      }
    }
  }
  if (kind == "correct") {
    return materialize_correct_held(engine, held, op.payload, op.origin_actor, ByteView(op.hlc), after);
  }
  if (kind == "consolidate") return materialize_consolidate(engine, held, op, after);
  if (kind == "link") return materialize_link(engine, held, op, after);
  if (kind == "unlink") return materialize_unlink(engine, held, op, after);
  if (kind == "relate") return materialize_relate(engine, held, op, after);
  if (kind == "claim") return materialize_claim(engine, held, op, after);
  if (kind == "archive" || kind == "hydrate") return materialize_move(engine, held, op, after);
  if (kind == "trigger_fire") return materialize_trigger_fire(engine, held, op);
  if (kind == "trigger_deliver" || kind == "trigger_ack" || kind == "trigger_act" || kind == "trigger_dismiss") {
    return materialize_trigger_step(held, op);
  }
  if (kind == "pattern_upsert") return materialize_pattern_upsert(engine, held, op);
  if (kind == "conflict_detect") return materialize_conflict_detect(engine, held, op, after);
  if (kind == "conflict_resolve") {
    return apply_conflict_resolve(engine, held, op.payload, ByteView(op.hlc), op.op_id, after);
  }
  return {};
}

}  // namespace

Status materialize_held(Keldarium& engine, sql::Connection& held, const OplogEntry& op, AfterCommit& after) {
  const size_t unlinked = after.graph_unlinks.size();
  KD_TRY_STATUS(materialize_kind(engine, held, op, after));
  // A memory the operation left forgotten takes with it what only it said,
  // as its forget did on the origin.
  for (size_t i = unlinked; i < after.graph_unlinks.size(); ++i) {
    const std::string rid = after.graph_unlinks[i];
    KD_TRY(std::vector<std::string> withdrawn, knowledge::withdraw_claims_of_forgotten(engine, held, rid));
    after.graph_refresh.insert(after.graph_refresh.end(), withdrawn.begin(), withdrawn.end());
  }
  return {};
}

Status read_cache_rows(sql::Connection& held, AfterCommit& after) {
  for (const std::string& rid : after.cache_rows) {
    KD_TRY(std::optional<ScoringRow> row, read_scoring_row(held, rid));
    after.rows.emplace_back(rid, std::move(row));
  }
  return {};
}

Status materialize_op(Keldarium& engine, const OplogEntry& op) {
  AfterCommit after;
  {
    ConnGuard c = engine.conn();
    KD_TRY(sql::Savepoint unit, sql::Savepoint::begin(*c, "materialize_op"));
    KD_TRY_STATUS(materialize_held(engine, *c, op, after));
    KD_TRY_STATUS(read_cache_rows(*c, after));
    KD_TRY_STATUS(unit.commit());
  }
  finish_after_commit(engine, after);
  return {};
}

void finish_after_commit(Keldarium& engine, AfterCommit& after) {
  // The cache follows the table: a live row is put as stored, anything else
  // leaves the cache.
  for (auto& [rid, row] : after.rows) {
    if (row) {
      engine.scoring_cache().insert(rid, std::move(*row));
    } else {
      engine.scoring_cache().remove(rid);
    }
  }
  for (const std::string& rid : after.cache_drops) engine.scoring_cache().remove(rid);
  if (!after.delta_tombstones.empty() || !after.delta_appends.empty()) {
    auto state = engine.search_state();
    for (const std::string& rid : after.delta_tombstones) {
      state->delta->tombstone(rid, engine.write_seq().fetch_add(1) + 1);
    }
    // The rows are already hot and committed, and a peer's moves come in
    // bursts (an evict undone by hydrates): a vector the full buffer refuses
    // is sealed with the buffer and folded in at once, as a batch larger
    // than the buffer is, rather than left out of vector search until the
    // next open.
    std::vector<DeltaEntry> overflow;
    for (auto& [rid, vector] : after.delta_appends) {
      const uint64_t seq = engine.write_seq().fetch_add(1) + 1;
      auto appended = state->delta->append(rid, vector, seq);
      if (appended.ok()) continue;
      if (appended.error().kind() == ErrorKind::IngestQueueFull) {
        overflow.push_back(DeltaEntry{rid, std::move(vector), seq, false});
        continue;
      }
      KD_WARN(kReplicationTarget, "hydrated memory not put back into the vector index", diag::Field{"rid", rid},
              diag::Field{"error", appended.error().display()});
    }
    if (!overflow.empty()) {
      if (Status sealed = state->delta->seal_batch(std::move(overflow)); !sealed.ok()) {
        KD_WARN(kReplicationTarget, "hydrated memory not put back into the vector index",
                diag::Field{"error", sealed.error().display()});
      } else {
        // Until it is done the sealed vectors are found by the buffer's
        // scan; a failed compaction leaves them for the compactor's next one.
        (void)state->delta->compact();
      }
    }
  }
  if (!after.entity_links.empty() || !after.entity_mentions.empty() || !after.graph_unlinks.empty() ||
      !after.relations.empty() || !after.entity_kinds.empty()) {
    std::unique_lock lock(engine.graph_lock());
    if (GraphIndex* graph = engine.graph_index()) {
      // Counted as the table counts them: a link alone (a matched name, or a
      // memory linked again) is no mention.
      for (const std::string& name : after.entity_mentions) {
        graph->add_entity(name, knowledge::classify_entity_type(name));
      }
      for (const auto& [rid, names] : after.entity_links) {
        for (const std::string& name : names) graph->link_memory(rid, name);
      }
      for (const std::string& rid : after.graph_unlinks) graph->unlink_memory(rid);
      for (const AfterCommit::Relation& r : after.relations) {
        auto [src_type, dst_type] = knowledge::classify_with_relationship(r.src, r.dst, r.rel_type);
        graph->add_entity(r.src, src_type);
        graph->add_entity(r.dst, dst_type);
        graph->set_pair_edges(r.src, r.dst, r.pair_weights);
      }
      // The index kept the kind it met first; the table the first-stamped
      // statement's, which recall must read alike on every replica.
      for (const auto& [name, kind] : after.entity_kinds) graph->set_entity_type(name, kind);
    }
  }
  if (auto refreshed = engine.refresh_graph_entities(std::move(after.graph_refresh)); !refreshed.ok()) {
    KD_WARN(kReplicationTarget, "graph index not refreshed after received operations",
            diag::Field{"error", refreshed.error().display()});
  }
}

}  // namespace keldarium::replication
