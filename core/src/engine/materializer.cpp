// The pending-operation materializer: one pass reads a batch of pending oplog
// rows in operation order, applies each by its type (entity extraction, links
// into the graph index, heuristic claims); the entity rows and links of its
// record rows and the marks of the applied rows go in one commit at the end
// of the pass.
//
// Several workers run passes at once, in this process and in every other
// process that has the file open. A pass claims its rows in the file before
// it applies them: one unit moves each row from pending to claimed by writing
// the pass's claim token into the row's `applied_generation` (a column that a
// pending row otherwise leaves NULL, and that the mark clears again), so no
// two passes anywhere apply the same row. The token is the negated claim time
// in microseconds, which no generation can equal; a claim older than the
// stale age is taken for the claim of a worker that died with it, and any
// pass may claim the row again. Two passes may draw the same token (they
// start in the same microsecond), so a pass moves, marks and releases its
// rows by their ids, never by the token alone. A live pass renews its claims before work
// that may take long, and each of its commits writes a row's entity rows only
// together with the mark of a row that is still its own, so a row whose claim
// went stale and was taken over is applied by the new holder alone.
//
// Within one process, a row handed to one pass is also claimed in memory
// until that pass is done with it, so the process's workers do not queue for
// the same rows; a row that failed is passed over for a while, so it does not
// hold up the rows behind it, and is retried later.
//
// The log keeps every operation ever written and has no index on `applied`,
// so looking for pending rows by walking it in operation order costs a pass
// the whole history. Rows get their rowid when the writer inserts them, one
// above the largest in the table, so rows committed later never sit below
// rows seen earlier; a pass therefore reads from a floor (the first pending
// rowid it found, or one past the end when none was) and sorts the few rows
// above it. It finds the same rows in the same order as a read of the whole
// log, and does such a full read now and then as well, for rows that another
// writer of the log may have made pending behind the floor.
#include "engine/materializer.hpp"

#include <algorithm>
#include <functional>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <shared_mutex>
#include <unordered_set>
#include <utility>

#include "base/diag.hpp"
#include "base/diag_targets.hpp"
#include "engine/graph_ops.hpp"
#include "engine/lifecycle.hpp"
#include "engine/mod.hpp"
#include "engine/oplog.hpp"
#include "knowledge/claims.hpp"
#include "knowledge/extract.hpp"
#include "knowledge/graph_index.hpp"
#include "time.hpp"

namespace keldarium {

namespace {

constexpr const char* kMaterializeTarget = "keldarium::ingest::materialize";

struct PendingRow {
  std::string op_id;
  std::string op_type;
  std::string payload;
  std::optional<std::string> embedding_model;
};

double ts_or_now(const nlohmann::json& p) {
  auto it = p.find("ts_secs");
  if (it != p.end() && it->is_number()) return it->get<double>();
  return now_secs();
}

std::string string_or(const nlohmann::json& p, const char* key, const char* fallback) {
  auto it = p.find(key);
  if (it != p.end() && it->is_string()) return it->get<std::string>();
  return fallback;
}

Result<nlohmann::json> parse_payload(const std::string& text, const char* op) {
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& ex) {
    return KeldariumError::invalid_input(std::string(op) + ": payload parse failed: " + ex.what());
  }
}

// The entity rows and memory-entity links one applied row owes, written
// together with its mark.
struct RowWrites {
  struct Entity {
    std::string name;
    std::string type;
    double ts;
    bool counts;  // adds a mention to an existing entity
  };
  std::string op_id;
  std::vector<Entity> entities;
  std::vector<std::pair<std::string, std::string>> links;  // memory rid, entity name
  std::string rid;   // the memory of a record row
  std::string text;  // the plain text it was recorded with
  bool written = false;  // committed, with its mark, together with its claims
  // What the row put in the graph index ahead of its commit (so that the
  // rows after it in the pass match against its names): the index it went
  // into, the memory, the names it added a mention to and the names it
  // linked the memory to anew. A commit that fails (a full disk) takes them
  // out again, or every retry would count the row once more there.
  const knowledge::GraphIndex* graph = nullptr;
  std::string graph_rid;
  std::vector<std::string> graph_mentions;
  std::vector<std::string> graph_links;
};

// A pass's claim token and the rows it applied whose marks are not yet
// committed.
struct Pass {
  int64_t token = 0;
  // The rows the pass claimed in the file. A renewal moves these alone to
  // the fresh token: another pass (of this process or another) may have drawn
  // the same token in the same microsecond, and its rows stay its own.
  std::vector<std::string> claimed;
  std::vector<RowWrites> done;
  std::vector<std::string> given_back;  // failed or unknown: claim released
  size_t marked = 0;
  std::vector<std::string> new_names;  // entities the committed rows made, not held before
  std::vector<std::string> retexted;   // memories corrected to a new text before their row came up
  std::vector<std::string> regraphed;  // names whose relations their settling changed
};

int64_t claim_token() { return -now_unix_micros(); }

// Puts a row's names in the graph index (held exclusively) and notes there
// what it added. `mentioned` as in GraphIndex::add_entity.
void add_to_graph(knowledge::GraphIndex& g, RowWrites& w, const std::string& rid,
                  const std::vector<std::string>& names, bool mentioned, const std::vector<std::string>& linked) {
  w.graph = &g;
  w.graph_rid = rid;
  for (const auto& name : names) {
    // A name the index does not count yet comes with a mention even when not
    // `mentioned`, as a new row of the table does; one that a failed commit
    // took back is such a name.
    const auto id = g.id_of(name);
    const bool counts = mentioned || !id || g.mention_counts()[*id] == 0;
    if (counts) w.graph_mentions.push_back(name);
    g.add_entity(name, knowledge::classify_entity_type(name), counts);
  }
  for (const auto& name : linked) {
    if (g.link_memory(rid, name)) w.graph_links.push_back(name);
  }
}

// Takes out of the graph index what the pass's rows put there, for the rows
// whose commit failed. After a rebuild of the index in between there is
// nothing to take out: the new one was read from the file.
void take_back_from_graph(Keldarium& e, const std::vector<RowWrites>& rows) {
  std::unique_lock lock(e.graph_lock());
  knowledge::GraphIndex* g = e.graph_index();
  if (!g) return;
  for (const RowWrites& r : rows) {
    if (r.written || r.graph != g) continue;
    for (const auto& name : r.graph_links) g->unlink_memory_entity(r.graph_rid, name);
    for (const auto& name : r.graph_mentions) g->drop_mention(name);
  }
}

// Tokens above this bound were drawn more than `stale_after` ago.
int64_t stale_bound(double stale_after) {
  return -(now_unix_micros() - static_cast<int64_t>(stale_after * 1e6));
}

// The memory's text now, when a correction gave it another text than the
// one it was recorded with (read in the caller's unit), else nothing. A text
// that does not open is taken to be the recorded one.
Result<std::optional<std::string>> corrected_text(Keldarium& e, sql::Connection& c, const std::string& rid,
                                                  const std::string& recorded) {
  KD_TRY(std::optional<std::string> stored,
         c.query_opt("SELECT m.text FROM memories m WHERE m.rid = ?1 AND EXISTS (SELECT 1 FROM record_revisions r "
                     "WHERE r.rid = ?1)",
                     [](const sql::Stmt& s) { return s.get_text(0); }, rid));
  if (!stored) return std::optional<std::string>();
  auto text = e.decrypt_text(*stored);
  if (!text.ok() || *text == recorded) return std::optional<std::string>();
  return std::optional<std::string>(std::move(*text));
}

// Names the file did not hold before are added to `new_names`. A memory
// corrected to a new text before its row came up then has the links of its
// text now, as if the correction had come after the row: what its recorded
// text alone gave goes again.
Status write_row(Keldarium& e, sql::Connection& c, const RowWrites& r, std::vector<std::string>& new_names,
                 Pass& pass) {
  for (const auto& en : r.entities) {
    KD_TRY(bool held, c.query_row("SELECT EXISTS(SELECT 1 FROM entities WHERE name = ?1)",
                                  [](const sql::Stmt& s) { return s.get_int(0) != 0; }, en.name));
    if (!held) new_names.push_back(en.name);
    KD_TRY(auto n, c.execute("INSERT INTO entities (name, entity_type, first_seen, last_seen, mention_count) "
                             "VALUES (?1, ?2, ?3, ?3, 1) ON CONFLICT(name) DO UPDATE SET "
                             "first_seen = MIN(first_seen, ?3), last_seen = MAX(last_seen, ?3), "
                             "mention_count = CASE WHEN ?4 THEN mention_count + 1 ELSE mention_count END, "
                             "entity_type = CASE WHEN entity_type = 'unknown' AND ?2 != 'unknown' THEN ?2 "
                             "ELSE entity_type END",
                             en.name, en.type, en.ts, en.counts));
    (void)n;
  }
  for (const auto& [rid, name] : r.links) {
    KD_TRY(auto n, c.execute("INSERT OR IGNORE INTO memory_entities (memory_rid, entity_name) VALUES (?1, ?2)", rid,
                             name));
    (void)n;
  }
  if (r.links.empty()) return {};
  KD_TRY(std::optional<std::string> now, corrected_text(e, c, r.rid, r.text));
  if (!now) return {};
  KD_TRY(CorrectedText settled, settle_corrected_text_held(e, c, r.rid, *now));
  pass.retexted.push_back(r.rid);
  pass.regraphed.insert(pass.regraphed.end(), settled.regraphed.begin(), settled.regraphed.end());
  return {};
}

// Claims the rows in the file for this pass; returns those it got: pending
// rows that no live pass holds.
Result<std::unordered_set<std::string>> claim_in_file(Keldarium& e, const std::vector<std::string>& op_ids,
                                                      int64_t token, int64_t bound) {
  std::unordered_set<std::string> got;
  if (op_ids.empty()) return got;
  ConnGuard c = e.conn();
  KD_TRY(sql::Savepoint unit, sql::Savepoint::begin(*c, "claim_pending"));
  for (const std::string& id : op_ids) {
    KD_TRY(int64_t n, c->execute("UPDATE oplog SET applied_generation = ?1 WHERE op_id = ?2 AND applied = 0 AND "
                                 "(applied_generation IS NULL OR applied_generation > ?3)",
                                 token, id, bound));
    if (n) got.insert(id);
  }
  KD_TRY_STATUS(unit.commit());
  return got;
}

// Commits what the pass has so far: each applied row's mark together with
// its entity rows, provided the row is still claimed by this pass, and the
// release of the rows given back. Mid-pass (`holding` set, or a renewal) the
// claims still held get a fresh token; `holding`, the row being applied, has
// its entity rows, the writes of `also` and its mark committed now when it is
// still this pass's. Returns whether it is. A failure of `also` undoes the
// whole unit, so the row stays pending and is applied again later, from the
// start.
Result<bool> commit_pass(Keldarium& e, Pass& pass, RowWrites* holding, bool renew,
                         const std::function<Status(sql::Connection&)>& also = {}) {
  if (pass.done.empty() && pass.given_back.empty() && !holding && !renew) return true;
  ConnGuard c = e.conn();
  KD_TRY(sql::Savepoint unit, sql::Savepoint::begin(*c, "materialize_pass"));
  int64_t marked = 0;
  std::vector<std::string> new_names;
  for (const RowWrites& r : pass.done) {
    KD_TRY(int64_t n, c->execute("UPDATE oplog SET applied = 1, applied_generation = NULL WHERE op_id = ?1 AND "
                                 "applied = 0 AND applied_generation = ?2",
                                 r.op_id, pass.token));
    if (n && !r.written) KD_TRY_STATUS(write_row(e, *c, r, new_names, pass));
    marked += n;
  }
  for (const std::string& id : pass.given_back) {
    KD_TRY(int64_t n, c->execute("UPDATE oplog SET applied_generation = NULL WHERE op_id = ?1 AND applied = 0 AND "
                                 "applied_generation = ?2",
                                 id, pass.token));
    (void)n;
  }
  bool held = true;
  if (holding) {
    KD_TRY(held, c->query_row("SELECT EXISTS(SELECT 1 FROM oplog WHERE op_id = ?1 AND applied = 0 AND "
                              "applied_generation = ?2)",
                              [](const sql::Stmt& s) { return s.get_int(0) != 0; }, holding->op_id, pass.token));
    if (held) {
      KD_TRY_STATUS(write_row(e, *c, *holding, new_names, pass));
      if (also) KD_TRY_STATUS(also(*c));
      KD_TRY(int64_t n, c->execute("UPDATE oplog SET applied = 1, applied_generation = NULL WHERE op_id = ?1 AND "
                                   "applied = 0 AND applied_generation = ?2",
                                   holding->op_id, pass.token));
      marked += n;
    }
  }
  const int64_t fresh = claim_token();
  if (holding || renew) {
    for (const std::string& id : pass.claimed) {
      KD_TRY(int64_t n, c->execute("UPDATE oplog SET applied_generation = ?1 WHERE op_id = ?2 AND "
                                   "applied_generation = ?3 AND applied = 0",
                                   fresh, id, pass.token));
      (void)n;
    }
  }
  KD_TRY_STATUS(note_names_to_link(*c, new_names));
  KD_TRY_STATUS(unit.commit());
  pass.new_names.insert(pass.new_names.end(), new_names.begin(), new_names.end());
  e.pending_ops_counter().fetch_sub(marked);
  pass.marked += static_cast<size_t>(marked);
  pass.done.clear();
  pass.given_back.clear();
  if (holding || renew) pass.token = fresh;
  if (holding && held) holding->written = true;
  return held;
}

// Gives the pass's claims back after a failure, as far as the file lets it;
// what stays claimed goes stale.
void release_claims(Keldarium& e, const Pass& pass, const std::vector<std::string>& op_ids) {
  ConnGuard c = e.conn();
  auto unit = sql::Savepoint::begin(*c, "release_pending");
  if (!unit.ok()) return;
  for (const std::string& id : op_ids) {
    auto n = c->execute("UPDATE oplog SET applied_generation = NULL WHERE op_id = ?1 AND applied = 0 AND "
                        "applied_generation = ?2",
                        id, pass.token);
    if (!n.ok()) return;
  }
  (void)unit->commit();
}

// A record row's entities and links are written with its mark; the graph
// index takes them at once, so that the rows after it in the pass match
// against them as they would have one commit at a time. A row that yields
// relations commits what was gathered, its own rows, its claims and its mark
// in one unit: a claim that cannot be written (a full disk) undoes the unit,
// and the row stays pending until a later pass (of this engine or of the next
// to open the file) derives the claims again. Nothing (no entity row, claim
// or audit event) follows when that commit finds the row is no longer this
// pass's. The row's writes, or nothing for a row lost so, are the result.
Result<std::optional<RowWrites>> apply_record_post(Keldarium& e, const PendingRow& row, Pass& pass) {
  KD_TRY(nlohmann::json p, parse_payload(row.payload, "materialize_record_post"));
  if (!p.is_object() || !p.contains("rid") || !p["rid"].is_string()) {
    return KeldariumError::invalid_input("materialize_record_post: missing rid");
  }
  if (!p.contains("text") || !p["text"].is_string()) {
    return KeldariumError::invalid_input("materialize_record_post: missing text");
  }
  std::string rid = p["rid"].get<std::string>();
  std::string text = p["text"].get<std::string>();
  std::string ns = string_or(p, "namespace", "default");
  double ts = ts_or_now(p);
  std::string domain = string_or(p, "domain", "general");
  std::string source = string_or(p, "source", "user");

  if (e.provider()) {
    KD_TRY(text, e.provider()->decrypt_string(text));
  }
  MemoryEntities derived = derive_memory_entities(e, text);
  const std::vector<std::string>& entities = derived.extracted;
  const std::unordered_set<std::string>& linked = derived.linked;
  const std::vector<knowledge::RelationCandidate> relations = knowledge::extract_heuristic_relations(text, entities);
  RowWrites writes;
  writes.op_id = row.op_id;
  writes.rid = rid;
  writes.text = text;
  // The claims' graph index entries and memory links, once they committed.
  std::vector<knowledge::ClaimFollowUp> follow_ups;
  if (!linked.empty()) {
    for (const auto& name : entities) {
      writes.entities.push_back({name, knowledge::classify_entity_type(name), ts, true});
    }
    for (const auto& name : linked) writes.links.emplace_back(rid, name);
    if (!relations.empty()) {
      // Relations come only from the entities found, so a row with
      // relations always gets here.
      auto ingest = [&](sql::Connection& held) -> Status {
        follow_ups.clear();
        // A memory forgotten before its row came up states nothing: its
        // forget withdrew what it alone said, and a relation drawn now would
        // stand here, and on every replica its claim reaches, after it.
        KD_TRY(bool forgotten,
               held.query_row("SELECT EXISTS(SELECT 1 FROM memories WHERE rid = ?1 AND consolidation_status = "
                              "'tombstoned')",
                              [](const sql::Stmt& s) { return s.get_int(0) != 0; }, rid));
        if (forgotten) return {};
        // A correction that gave the memory a new text meanwhile drew that
        // text's relations itself: one the recorded text alone states is
        // not drawn, nor logged for the replicas.
        KD_TRY(std::optional<std::string> now, corrected_text(e, held, rid, text));
        std::vector<knowledge::RelationCandidate> stated;
        if (now) stated = knowledge::extract_heuristic_relations(*now, knowledge::extract_heuristic_entities(*now));
        for (const auto& rel : relations) {
          if (now && std::none_of(stated.begin(), stated.end(), [&](const knowledge::RelationCandidate& s) {
                return s.src == rel.src && s.rel_type == rel.rel_type && s.dst == rel.dst &&
                       s.polarity == rel.polarity;
              })) {
            continue;
          }
          // A claim already drawn of the same sign makes this one a repeat; a
          // text that denies what another stated is a claim of its own, the
          // attack that the proposition's contest state weighs.
          auto count = held.query_row(
              "SELECT COUNT(*) FROM edges WHERE src = ?1 AND rel_type = ?2 AND dst = ?3 AND namespace = ?4 AND "
              "extractor = 'heuristic_v1' AND polarity = ?5 AND tombstoned = 0",
              [](const sql::Stmt& s) { return s.get_int(0); }, rel.src, rel.rel_type, rel.dst, ns,
              static_cast<int64_t>(rel.polarity));
          if (count.ok() && *count > 0) continue;
          knowledge::ClaimInput claim;
          claim.source = rel.src;
          claim.relation_type = rel.rel_type;
          claim.target = rel.dst;
          claim.ns = ns;
          claim.polarity = rel.polarity;
          claim.modality = rel.modality;
          claim.extractor = "heuristic_v1";
          claim.extractor_version = "1.0";
          claim.confidence_band = rel.confidence_band;
          claim.source_rid = rid;
          claim.weight = 1.0;
          knowledge::ClaimFollowUp follow;
          KD_TRY(std::string claim_id, knowledge::ingest_claim_held(e, held, claim, follow));
          // A correction that came in between may have taken the statement
          // away again.
          KD_TRY(std::vector<std::string> withdrawn, knowledge::settle_sourced_claim(e, held, claim_id));
          if (!withdrawn.empty()) continue;
          follow_ups.push_back(std::move(follow));
        }
        return {};
      };
      // The unit holds the file's write lock from its start, so the claim
      // taken at its start holds until it commits: no renewal is needed.
      KD_TRY(bool held, commit_pass(e, pass, &writes, false, ingest));
      if (!held) return std::optional<RowWrites>();
    }
    std::unique_lock lock(e.graph_lock());
    if (auto* g = e.graph_index()) {
      // Counted as the table counts them: a mention for each name the text
      // yields, a bare link for a held name it only matches. A row with
      // relations is committed by now; its names need no taking back.
      std::vector<std::string> names(linked.begin(), linked.end());
      if (writes.written) {
        for (const auto& name : entities) g->add_entity(name, knowledge::classify_entity_type(name));
        for (const auto& name : names) g->link_memory(rid, name);
      } else {
        add_to_graph(*g, writes, rid, entities, true, names);
      }
    }
  }

  for (const knowledge::ClaimFollowUp& follow : follow_ups) {
    // The claim and the row's mark are committed; the memory links a claim's
    // entities owe are found again by the entity backfill of maintenance.
    if (auto linked_now = knowledge::follow_up_claim(e, follow); !linked_now.ok()) {
      KD_WARN(kMaterializeTarget, "memory links of a derived claim not written", diag::Field{"op_id", row.op_id},
              diag::Field{"error", linked_now.error().display()});
    }
  }

  knowledge::TextFeatures f = knowledge::analyze_text_features(text, entities);
  uint64_t matched = linked.size() > entities.size() ? linked.size() - entities.size() : 0;
  KD_INFO(kExtractionAuditTarget, "extraction audit (materialized post-record)", diag::Field{"namespace", ns},
          diag::Field{"memory_rid", rid}, diag::Field{"domain", domain}, diag::Field{"source", source},
          diag::Field{"extractor_version", std::string("heuristic_v1")}, diag::Field{"char_length", f.char_length},
          diag::Field{"sentence_count", f.sentence_count}, diag::Field{"entity_count", f.entity_count},
          diag::Field{"entities_matched_in_graph", matched}, diag::Field{"negation_cue_count", f.negation_cue_count},
          diag::Field{"temporal_cue_count", f.temporal_cue_count},
          diag::Field{"modality_cue_count", f.modality_cue_count},
          diag::Field{"has_compound_markers", f.has_compound_markers},
          diag::Field{"likely_assertion", f.likely_assertion});
  return std::optional<RowWrites>(std::move(writes));
}

Result<RowWrites> apply_record_with_rid_post(Keldarium& e, const PendingRow& row) {
  KD_TRY(nlohmann::json p, parse_payload(row.payload, "materialize_record_with_rid_post"));
  if (!p.is_object() || !p.contains("rid") || !p["rid"].is_string()) {
    return KeldariumError::invalid_input("materialize_record_with_rid_post: missing rid");
  }
  std::string rid = p["rid"].get<std::string>();
  double ts = ts_or_now(p);
  bool was_new = p.contains("was_new_row") && p["was_new_row"].is_boolean() && p["was_new_row"].get<bool>();
  std::vector<std::string> names;
  if (auto it = p.find("extracted_entities"); it != p.end() && it->is_array()) {
    for (const auto& v : *it)
      if (v.is_string()) names.push_back(v.get<std::string>());
  }
  RowWrites writes;
  writes.op_id = row.op_id;
  for (const auto& name : names) {
    writes.entities.push_back({name, knowledge::classify_entity_type(name), ts, was_new});
    writes.links.emplace_back(rid, name);
  }
  std::unique_lock lock(e.graph_lock());
  if (auto* g = e.graph_index()) add_to_graph(*g, writes, rid, names, was_new, names);
  return writes;
}

// The floor after a pass: the first pending rowid at or above the one the
// pass started from, or one past the largest rowid when there is none. The
// end is read first, so a row that commits between the two reads lies above
// it.
Result<std::optional<int64_t>> find_floor(Keldarium& e, int64_t from) {
  ConnGuard c = e.read_conn();
  KD_TRY(std::optional<int64_t> top,
         c->query_row("SELECT max(rowid) FROM oplog", [](const sql::Stmt& s) -> std::optional<int64_t> {
           if (s.is_null(0)) return std::nullopt;
           return s.get_int(0);
         }));
  KD_TRY(std::optional<int64_t> first,
         c->query_opt("SELECT rowid FROM oplog WHERE rowid >= ?1 AND applied = 0 ORDER BY rowid LIMIT 1",
                      [](const sql::Stmt& s) { return s.get_int(0); }, from));
  if (first) return first;
  if (top) return std::optional<int64_t>(*top + 1);
  return std::optional<int64_t>();
}

}  // namespace

MemoryEntities derive_memory_entities(Keldarium& e, const std::string& text) {
  MemoryEntities out;
  out.extracted = knowledge::extract_heuristic_entities(text);
  out.linked.insert(out.extracted.begin(), out.extracted.end());
  std::vector<std::string> tokens = knowledge::tokenize(text);
  std::shared_lock lock(e.graph_lock());
  if (auto* g = e.graph_index()) {
    for (const auto& m : g->entity_matches_query(tokens)) out.linked.insert(m.name);
  }
  return out;
}

// ---- claims on pending rows ----

std::vector<std::string> PendingClaims::passed_over(double now) {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> out(in_flight_.begin(), in_flight_.end());
  for (auto it = retry_at_.begin(); it != retry_at_.end();) {
    if (it->second <= now) {
      it = retry_at_.erase(it);
    } else {
      out.push_back(it->first);
      ++it;
    }
  }
  return out;
}

bool PendingClaims::claim(const std::string& op_id, double now) {
  std::lock_guard<std::mutex> lock(mu_);
  if (in_flight_.count(op_id)) return false;
  if (auto it = retry_at_.find(op_id); it != retry_at_.end() && it->second > now) return false;
  in_flight_.insert(op_id);
  return true;
}

void PendingClaims::release(const std::string& op_id, bool failed, double now) {
  std::lock_guard<std::mutex> lock(mu_);
  in_flight_.erase(op_id);
  if (failed) {
    retry_at_[op_id] = now + kRetryFailedAfterSecs;
  } else {
    retry_at_.erase(op_id);
  }
}

std::optional<int64_t> PendingClaims::scan_floor(double now) {
  std::lock_guard<std::mutex> lock(mu_);
  if (floor_ && now < full_read_due_) return floor_;
  full_read_due_ = now + kFullScanEverySecs;
  return std::nullopt;
}

void PendingClaims::found_floor(int64_t floor, bool full_read) {
  std::lock_guard<std::mutex> lock(mu_);
  // Every floor found is a true one (see the top of the file), so keeping the
  // higher of two only skips more rows that cannot be pending.
  if (full_read || !floor_ || floor > *floor_) floor_ = floor;
}

void PendingClaims::set_stale_after(double secs) {
  std::lock_guard<std::mutex> lock(mu_);
  stale_after_ = secs;
}

double PendingClaims::stale_after() {
  std::lock_guard<std::mutex> lock(mu_);
  return stale_after_;
}

void PendingClaims::note_new_names(std::vector<std::string> names) {
  if (names.empty()) return;
  std::lock_guard<std::mutex> lock(mu_);
  new_names_.insert(new_names_.end(), std::make_move_iterator(names.begin()), std::make_move_iterator(names.end()));
}

std::vector<std::string> PendingClaims::take_new_names() {
  std::lock_guard<std::mutex> lock(mu_);
  return std::exchange(new_names_, {});
}

Result<size_t> apply_pending_ops_once(Keldarium& e, size_t limit) {
  PendingClaims& claims = e.pending_claims();
  double now = now_secs();
  const double stale_after = claims.stale_after();
  // Ask for enough rows to fill the batch past the ones we must skip.
  size_t skip = claims.passed_over(now).size();
  size_t fetch = limit + std::min(skip, kMaxPassedOver);
  const std::optional<int64_t> floor = claims.scan_floor(now);
  const int64_t bound = stale_bound(stale_after);
  std::vector<PendingRow> rows;
  {
    ConnGuard c = e.read_conn();
    // Above the floor the rowids lead the scan (the index on `hlc` would walk
    // the whole history first); the few rows found are then sorted.
    KD_TRY(sql::Stmt st,
           floor ? c->prepare("SELECT op_id, op_type, payload, embedding_model FROM oplog NOT INDEXED WHERE applied = "
                              "0 AND rowid >= ?2 AND (applied_generation IS NULL OR applied_generation > ?3) ORDER BY "
                              "hlc, op_id LIMIT ?1")
                 : c->prepare("SELECT op_id, op_type, payload, embedding_model FROM oplog WHERE applied = 0 AND "
                              "(applied_generation IS NULL OR applied_generation > ?3) ORDER BY hlc, op_id LIMIT ?1"));
    st.bind(1, static_cast<int64_t>(fetch));
    if (floor) st.bind(2, *floor);
    st.bind(3, bound);
    for (;;) {
      KD_TRY(bool has, st.step());
      if (!has) break;
      if (st.column_type(0) != SQLITE_TEXT || st.column_type(1) != SQLITE_TEXT || st.column_type(2) != SQLITE_TEXT ||
          !(st.is_null(3) || st.column_type(3) == SQLITE_TEXT)) {
        return KeldariumError::database("Invalid column type in pending oplog row");
      }
      rows.push_back({st.get_text(0), st.get_text(1), st.get_text(2), st.get_text_opt(3)});
    }
  }

  std::vector<const PendingRow*> mine;
  std::vector<std::string> mine_ids;
  for (const PendingRow& row : rows) {
    if (mine.size() >= limit) break;
    if (!claims.claim(row.op_id, now)) continue;
    mine.push_back(&row);
    mine_ids.push_back(row.op_id);
  }
  // The claim in the file decides: a pass of this or another process may
  // have applied or claimed a row since the batch read.
  Pass pass;
  pass.token = claim_token();
  auto ours = claim_in_file(e, mine_ids, pass.token, bound);
  if (!ours.ok()) {
    for (const auto& id : mine_ids) claims.release(id, false, now);
    return std::move(ours).error();
  }

  for (const std::string& id : mine_ids)
    if (ours->count(id)) pass.claimed.push_back(id);
  std::vector<std::string> done;
  // Set when the file refused a row's unit (its write lock held elsewhere
  // past the busy wait, a full disk): the rows after it would each wait for
  // the lock in turn, and a worker being stopped (an engine being closed)
  // would wait out every one of them. They are given back untried.
  bool refused = false;
  for (const PendingRow* claimed : mine) {
    const PendingRow& row = *claimed;
    if (!ours->count(row.op_id)) {
      claims.release(row.op_id, false, now);
      continue;
    }
    if (refused) {
      pass.given_back.push_back(row.op_id);
      claims.release(row.op_id, false, now_secs());
      continue;
    }
    bool known = true;
    Status outcome;
    std::optional<RowWrites> writes;
    const char* fail_message = nullptr;
    if (row.op_type == "materialize_record_post") {
      auto applied = apply_record_post(e, row, pass);
      if (applied.ok()) {
        if (!applied->has_value()) {  // taken over by another pass
          claims.release(row.op_id, false, now_secs());
          continue;
        }
        writes = std::move(**applied);
      } else {
        outcome = std::move(applied).error();
      }
      fail_message = "post-record materialization failed; leaving pending for retry";
    } else if (row.op_type == "materialize_record_with_rid_post") {
      auto applied = apply_record_with_rid_post(e, row);
      if (applied.ok()) writes = std::move(*applied);
      else outcome = std::move(applied).error();
      fail_message = "post-record-with-rid materialization failed; leaving pending for retry";
    } else if (row.op_type == "forget" || row.op_type == "relate" || row.op_type == "correct" ||
               row.op_type == "consolidate") {
      KD_TRACE(kMaterializeTarget, "phase 3 stub: marking pending op as applied without inline materialization",
               diag::Field{"op_id", row.op_id}, diag::Field{"op_type", row.op_type});
      writes.emplace();
      writes->op_id = row.op_id;
    } else {
      known = false;
      KD_WARN(kMaterializeTarget, "unknown op_type in pending oplog — skipping", diag::Field{"op_id", row.op_id},
              diag::Field{"op_type", row.op_type});
    }
    if (!known || !outcome.ok()) {
      if (!outcome.ok()) {
        KD_WARN(kMaterializeTarget, fail_message, diag::Field{"op_id", row.op_id}, diag::Field{"op_type", row.op_type},
                diag::Field{"error", outcome.error().display()});
        refused = outcome.error().kind() == ErrorKind::Database;
      }
      pass.given_back.push_back(row.op_id);
      claims.release(row.op_id, true, now_secs());
      continue;
    }
    done.push_back(row.op_id);
    pass.done.push_back(std::move(*writes));
  }
  // In-memory claims are let go only after the marks are committed, so a
  // worker of this process does not read a row again in between.
  std::vector<std::string> held;
  held.reserve(pass.done.size() + pass.given_back.size());
  for (const auto& r : pass.done) held.push_back(r.op_id);
  held.insert(held.end(), pass.given_back.begin(), pass.given_back.end());
  auto committed = commit_pass(e, pass, nullptr, false);
  if (!committed.ok()) {
    take_back_from_graph(e, pass.done);
    release_claims(e, pass, held);
  }
  for (const auto& op_id : done) claims.release(op_id, !committed.ok(), now_secs());
  if (!committed.ok()) return std::move(committed).error();
  // A memory recorded before a name became known is linked to it now, as a
  // replica that receives both links it: otherwise the links a memory gets
  // would depend on the order its names came in. The names a batch brought
  // since the last pass are linked the same way, here rather than on the
  // batch's caller's thread.
  std::vector<std::string> noted = claims.take_new_names();
  pass.new_names.insert(pass.new_names.end(), std::make_move_iterator(noted.begin()),
                        std::make_move_iterator(noted.end()));
  if (!pass.new_names.empty()) {
    if (auto linked = link_noted_names(e, std::move(pass.new_names)); !linked.ok()) {
      KD_WARN(kMaterializeTarget, "entity backfill of new names failed", diag::Field{"error", linked.error().display()});
    }
  }
  // A memory corrected before its row came up: the graph index takes the
  // links its text now has, in place of those its recorded text gave above,
  // as after a correction.
  if (!pass.retexted.empty()) {
    std::sort(pass.retexted.begin(), pass.retexted.end());
    pass.retexted.erase(std::unique(pass.retexted.begin(), pass.retexted.end()), pass.retexted.end());
    if (auto linked = backfill_memory_entities_of(e, pass.retexted); !linked.ok()) {
      KD_WARN(kMaterializeTarget, "entity links of a corrected text not written",
              diag::Field{"error", linked.error().display()});
    }
    if (auto relinked = relink_memory_graph(e, pass.retexted); !relinked.ok()) {
      KD_WARN(kMaterializeTarget, "graph links of a corrected memory not set",
              diag::Field{"error", relinked.error().display()});
    }
    if (auto refreshed = e.refresh_graph_entities(std::move(pass.regraphed)); !refreshed.ok()) {
      KD_WARN(kMaterializeTarget, "graph index not refreshed after a corrected memory's row",
              diag::Field{"error", refreshed.error().display()});
    }
  }
  // A floor that cannot be read only leaves the next pass to read more.
  auto next_floor = find_floor(e, floor.value_or(std::numeric_limits<int64_t>::min()));
  if (next_floor.ok() && *next_floor) claims.found_floor(**next_floor, !floor);
  return pass.marked;
}

}  // namespace keldarium
