// The pending-operation materializer: one pass reads a batch of pending oplog
// rows in operation order, applies each by its type (entity extraction, links
// into the graph index, heuristic claims); the entity rows and links of its
// record rows and the marks of the applied rows go in one commit at the end
// of the pass.
//
// Several workers run passes at once. A row handed to one pass is claimed in
// memory until that pass is done with it, so no two workers apply the same
// row; a row that failed is passed over for a while, so it does not hold up
// the rows behind it, and is retried later.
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

#include <limits>
#include <nlohmann/json.hpp>
#include <shared_mutex>
#include <unordered_set>

#include "base/diag.hpp"
#include "engine/mod.hpp"
#include "engine/oplog.hpp"
#include "knowledge/claims.hpp"
#include "knowledge/extract.hpp"
#include "knowledge/graph_index.hpp"
#include "time.hpp"

namespace keldarium {

namespace {

constexpr const char* kTarget = "keldarium::ingest::materialize";
constexpr const char* kAuditTarget = "keldarium::audit::extraction";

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

// Entity rows and memory-entity links of a pass, written together with the
// pass's marks in one commit rather than in one commit per row.
struct PassWrites {
  struct Entity {
    std::string name;
    std::string type;
    double ts;
  };
  std::vector<Entity> entities;
  std::vector<std::pair<std::string, std::string>> links;  // memory rid, entity name
  bool empty() const { return entities.empty() && links.empty(); }
};

Status write_pass_rows(sql::Connection& c, const PassWrites& w) {
  for (const auto& en : w.entities) {
    KD_TRY(auto n, c.execute("INSERT INTO entities (name, entity_type, first_seen, last_seen, mention_count) "
                             "VALUES (?1, ?2, ?3, ?3, 1) ON CONFLICT(name) DO UPDATE SET last_seen = ?3, "
                             "mention_count = mention_count + 1, entity_type = CASE WHEN entity_type = "
                             "'unknown' AND ?2 != 'unknown' THEN ?2 ELSE entity_type END",
                             en.name, en.type, en.ts));
    (void)n;
  }
  for (const auto& [rid, name] : w.links) {
    KD_TRY(auto n, c.execute("INSERT OR IGNORE INTO memory_entities (memory_rid, entity_name) VALUES (?1, ?2)", rid,
                             name));
    (void)n;
  }
  return {};
}

// Commits the rows gathered so far on their own.
Status flush_pass_rows(Keldarium& e, PassWrites& w) {
  if (w.empty()) return {};
  ConnGuard c = e.conn();
  KD_TRY(sql::Savepoint unit, sql::Savepoint::begin(*c, "materialize_record"));
  KD_TRY_STATUS(write_pass_rows(*c, w));
  KD_TRY_STATUS(unit.commit());
  w = PassWrites{};
  return {};
}

// A record row's entities and links join the pass's writes; the graph index
// takes them at once, so that the rows after it in the pass match against
// them as they would have one commit at a time. A row that yields relations
// commits what was gathered and its own rows before its claims are ingested,
// which read them.
Status apply_record_post(Keldarium& e, const PendingRow& row, PassWrites& pass) {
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
  std::vector<std::string> tokens = knowledge::tokenize(text);
  std::vector<std::string> entities = knowledge::extract_heuristic_entities(text);

  std::unordered_set<std::string> linked(entities.begin(), entities.end());
  {
    std::shared_lock lock(e.graph_lock());
    if (auto* g = e.graph_index()) {
      for (const auto& m : g->entity_matches_query(tokens)) linked.insert(m.name);
    }
  }
  const std::vector<knowledge::RelationCandidate> relations = knowledge::extract_heuristic_relations(text, entities);
  if (!linked.empty()) {
    for (const auto& name : entities) pass.entities.push_back({name, knowledge::classify_entity_type(name), ts});
    for (const auto& name : linked) pass.links.emplace_back(rid, name);
    if (!relations.empty()) KD_TRY_STATUS(flush_pass_rows(e, pass));
    std::unique_lock lock(e.graph_lock());
    if (auto* g = e.graph_index()) {
      for (const auto& name : linked) {
        g->add_entity(name, knowledge::classify_entity_type(name));
        g->link_memory(rid, name);
      }
    }
  }

  for (const auto& rel : relations) {
    int64_t existing = 0;
    {
      ConnGuard c = e.conn();
      auto count = c->query_row(
          "SELECT COUNT(*) FROM edges WHERE src = ?1 AND rel_type = ?2 AND dst = ?3 AND namespace = ?4 AND "
          "extractor = 'heuristic_v1' AND tombstoned = 0",
          [](const sql::Stmt& s) { return s.get_int(0); }, rel.src, rel.rel_type, rel.dst, ns);
      existing = count.ok() ? *count : 0;
    }
    if (existing > 0) continue;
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
    (void)knowledge::ingest_claim(e, claim);
  }

  knowledge::TextFeatures f = knowledge::analyze_text_features(text, entities);
  uint64_t matched = linked.size() > entities.size() ? linked.size() - entities.size() : 0;
  KD_INFO(kAuditTarget, "extraction audit (materialized post-record)", diag::Field{"namespace", ns},
          diag::Field{"memory_rid", rid}, diag::Field{"domain", domain}, diag::Field{"source", source},
          diag::Field{"extractor_version", std::string("heuristic_v1")}, diag::Field{"char_length", f.char_length},
          diag::Field{"sentence_count", f.sentence_count}, diag::Field{"entity_count", f.entity_count},
          diag::Field{"entities_matched_in_graph", matched}, diag::Field{"negation_cue_count", f.negation_cue_count},
          diag::Field{"temporal_cue_count", f.temporal_cue_count},
          diag::Field{"modality_cue_count", f.modality_cue_count},
          diag::Field{"has_compound_markers", f.has_compound_markers},
          diag::Field{"likely_assertion", f.likely_assertion});
  return {};
}

Status apply_record_with_rid_post(Keldarium& e, const PendingRow& row) {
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
  if (!names.empty()) {
    ConnGuard c = e.conn();
    KD_TRY(sql::Savepoint unit, sql::Savepoint::begin(*c, "materialize_record"));
    for (const auto& name : names) {
      std::string type = knowledge::classify_entity_type(name);
      KD_TRY(auto n1, c->execute("INSERT INTO entities (name, entity_type, first_seen, last_seen, mention_count) "
                                 "VALUES (?1, ?2, ?3, ?3, 1) ON CONFLICT(name) DO UPDATE SET last_seen = ?3, "
                                 "mention_count = CASE WHEN ?4 THEN mention_count + 1 ELSE mention_count END, "
                                 "entity_type = CASE WHEN entity_type = 'unknown' AND ?2 != 'unknown' THEN ?2 "
                                 "ELSE entity_type END",
                                 name, type, ts, was_new));
      KD_TRY(auto n2, c->execute("INSERT OR IGNORE INTO memory_entities (memory_rid, entity_name) VALUES (?1, ?2)",
                                 rid, name));
      (void)n1, (void)n2;
    }
    KD_TRY_STATUS(unit.commit());
  }
  std::unique_lock lock(e.graph_lock());
  if (auto* g = e.graph_index()) {
    for (const auto& name : names) {
      g->add_entity(name, knowledge::classify_entity_type(name));
      g->link_memory(rid, name);
    }
  }
  return {};
}

// Which of the claimed rows are still pending, read once for the whole pass.
Result<std::unordered_set<std::string>> still_pending(Keldarium& e, const std::vector<std::string>& op_ids) {
  std::unordered_set<std::string> out;
  if (op_ids.empty()) return out;
  ConnGuard c = e.read_conn();
  KD_TRY_STATUS(sql::each_id_chunk(*c, "SELECT op_id FROM oplog WHERE applied = 0 AND op_id IN (", op_ids,
                              [&](sql::Stmt& st) -> Status {
                                for (;;) {
                                  KD_TRY(bool has, st.step());
                                  if (!has) return {};
                                  out.insert(st.get_text(0));
                                }
                              }));
  return out;
}

// Writes the pass's gathered rows and marks the rows it applied in one unit,
// so a pass takes the writer and commits once rather than once per row.
// Returns how many rows it marked.
Result<size_t> mark_applied(Keldarium& e, const std::vector<std::string>& op_ids, const PassWrites& pass) {
  if (op_ids.empty() && pass.empty()) return size_t{0};
  ConnGuard c = e.conn();
  KD_TRY(sql::Savepoint unit, sql::Savepoint::begin(*c, "mark_applied"));
  KD_TRY_STATUS(write_pass_rows(*c, pass));
  int64_t changed = 0;
  KD_TRY_STATUS(sql::each_id_chunk(*c, "UPDATE oplog SET applied = 1 WHERE applied = 0 AND op_id IN (", op_ids,
                              [&](sql::Stmt& st) -> Status {
                                KD_TRY(int64_t n, st.run());
                                changed += n;
                                return {};
                              }));
  KD_TRY_STATUS(unit.commit());
  e.pending_ops_counter().fetch_sub(changed);
  return static_cast<size_t>(changed);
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

Result<size_t> apply_pending_ops_once(Keldarium& e, size_t limit) {
  PendingClaims& claims = e.pending_claims();
  double now = now_secs();
  // Ask for enough rows to fill the batch past the ones we must skip.
  size_t skip = claims.passed_over(now).size();
  size_t fetch = limit + std::min(skip, kMaxPassedOver);
  const std::optional<int64_t> floor = claims.scan_floor(now);
  std::vector<PendingRow> rows;
  {
    ConnGuard c = e.read_conn();
    // Above the floor the rowids lead the scan (the index on `hlc` would walk
    // the whole history first); the few rows found are then sorted.
    KD_TRY(sql::Stmt st,
           floor ? c->prepare("SELECT op_id, op_type, payload, embedding_model FROM oplog NOT INDEXED WHERE applied = "
                              "0 AND rowid >= ?2 ORDER BY hlc, op_id LIMIT ?1")
                 : c->prepare("SELECT op_id, op_type, payload, embedding_model FROM oplog WHERE applied = 0 "
                              "ORDER BY hlc, op_id LIMIT ?1"));
    st.bind(1, static_cast<int64_t>(fetch));
    if (floor) st.bind(2, *floor);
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
  // Another pass may have applied a row between our batch read and our
  // claim; it marked the row before letting go of its claim, so a re-read
  // now tells. A re-read that fails leaves every row to a later pass.
  auto pending_now = still_pending(e, mine_ids);

  std::vector<std::string> done;
  PassWrites pass;
  for (const PendingRow* claimed : mine) {
    const PendingRow& row = *claimed;
    if (!pending_now.ok() || !pending_now->count(row.op_id)) {
      claims.release(row.op_id, false, now);
      continue;
    }
    bool known = true, stub = false;
    Status outcome;
    const char* fail_message = nullptr;
    if (row.op_type == "materialize_record_post") {
      outcome = apply_record_post(e, row, pass);
      fail_message = "post-record materialization failed; leaving pending for retry";
    } else if (row.op_type == "materialize_record_with_rid_post") {
      outcome = apply_record_with_rid_post(e, row);
      fail_message = "post-record-with-rid materialization failed; leaving pending for retry";
    } else if (row.op_type == "forget" || row.op_type == "relate" || row.op_type == "correct" ||
               row.op_type == "consolidate") {
      stub = true;
      KD_TRACE(kTarget, "phase 3 stub: marking pending op as applied without inline materialization",
               diag::Field{"op_id", row.op_id}, diag::Field{"op_type", row.op_type});
    } else {
      known = false;
      KD_WARN(kTarget, "unknown op_type in pending oplog — skipping", diag::Field{"op_id", row.op_id},
              diag::Field{"op_type", row.op_type});
    }
    if (!known || !outcome.ok()) {
      if (!outcome.ok()) {
        KD_WARN(kTarget, fail_message, diag::Field{"op_id", row.op_id}, diag::Field{"op_type", row.op_type},
                diag::Field{"error", outcome.error().display()});
      }
      claims.release(row.op_id, true, now_secs());
      continue;
    }
    (void)stub;
    done.push_back(row.op_id);
  }
  // Claims are let go only after the marks are committed (see above).
  auto marked = mark_applied(e, done, pass);
  for (const auto& op_id : done) claims.release(op_id, !marked.ok(), now_secs());
  if (!marked.ok()) return std::move(marked).error();
  // A floor that cannot be read only leaves the next pass to read more.
  auto next_floor = find_floor(e, floor.value_or(std::numeric_limits<int64_t>::min()));
  if (next_floor.ok() && *next_floor) claims.found_floor(**next_floor, !floor);
  return *marked;
}

}  // namespace keldarium
