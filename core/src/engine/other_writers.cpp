// What other writers of the file committed, taken into the engine's own
// candidate sources.
//
// Recall scores only memories with a scoring-cache row and searches only the
// vector index, and both are built at open and then follow this engine's own
// writes. Another process (or another engine in this process) writing the
// same file is seen here: before a read that takes its candidates from them,
// the engine asks its writer connection for SQLite's data version, which
// changes only when another connection committed. Of the engine's own
// connections only the writer commits (the checkpoint thread's connection
// only checkpoints; were that ever to move the version, the look would find
// the engine's own rows alone and leave everything as it was). When it
// changed, the memories inserted since the last look (a rowid watermark on
// `memories`) and the targets and named memories of the operations logged
// since then (a rowid watermark on `oplog`) are read again as open reads
// them for its cache and its index, and the cache row and the searchable
// vector are set to what was read. Operations still waiting to be applied
// are remembered and their memories read again once they are. A commit that
// added neither a row nor an operation (a maintenance pass that logs none)
// gets the whole cache compared with the table instead, and so does a look
// that finds the file's count of unlogged memory writes moved (such a write
// may share the interval between two looks with logged ones); an artifact
// repair, which gives memories new vectors without a log entry, is read from
// its audit rows. A received memory comes without a vector, and whichever
// engine on the file embeds it first stores one, also without a log entry:
// the memories a look found waiting are remembered, and read again once the
// file's count of such vectors has moved; finding one waiting also sets this
// engine's own embedder to it, since the engine that received it may be gone.
//
// The look runs under the writer mutex, which also guards the marks: a row
// is read and put into the cache before any write of this engine can commit
// a newer state of it, so an older read never lands after a newer write's
// own update. Only the compaction of vectors that did not fit the buffer runs
// after the writer is released.
#include "engine/other_writers.hpp"

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/blob.hpp"
#include "base/diag.hpp"
#include "engine/cache.hpp"
#include "engine/mod.hpp"
#include "engine/search_state.hpp"
#include "knowledge/graph_index.hpp"
#include "vector/delta.hpp"
#include "vector/distance.hpp"

namespace keldarium {

namespace {

constexpr const char* kOtherWritersTarget = "keldarium::engine::other_writers";

Result<int64_t> data_version(sql::Connection& c) {
  return c.query_row("PRAGMA data_version", [](const sql::Stmt& s) { return s.get_int(0); });
}

Result<int64_t> max_rowid(sql::Connection& c, const char* sql) {
  return c.query_row(sql, [](const sql::Stmt& s) { return s.get_int(0); });
}

constexpr const char* kUnloggedWritesKey = "unlogged_memory_writes";

Result<int64_t> unlogged_writes(sql::Connection& c) { return Keldarium::meta_count(c, kUnloggedWritesKey); }

constexpr const char* kReceivedVectorsKey = "received_vectors_stored";

Result<int64_t> received_vectors(sql::Connection& c) { return Keldarium::meta_count(c, kReceivedVectorsKey); }

// A memory the index would take once it has a vector: a received one that no
// engine has embedded yet.
constexpr const char* kAwaitsVector =
    "embedding IS NULL AND storage_tier = 'hot' AND consolidation_status IN ('active', 'consolidated')";

// The repair creates its audit table on its first run.
Result<bool> has_repair_audit(sql::Connection& c) {
  return c.query_row(
      "SELECT EXISTS (SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'artifact_repair_audit')",
      [](const sql::Stmt& s) { return s.get_int(0) != 0; });
}

Result<int64_t> last_repair_audit_id(sql::Connection& c) {
  KD_TRY(bool has, has_repair_audit(c));
  if (!has) return int64_t{0};
  return max_rowid(c, "SELECT COALESCE(MAX(id), 0) FROM artifact_repair_audit");
}

// Every string an operation's payload gives under a key that names a memory
// ("rid", "source_rid", "source_rids", "consolidated_rid", ...), at any depth.
// A string that is no memory's rid costs one look-up and changes nothing.
void payload_rids(const nlohmann::json& j, std::set<std::string>& out) {
  if (j.is_object()) {
    for (auto it = j.begin(); it != j.end(); ++it) {
      const nlohmann::json& v = it.value();
      if (it.key().find("rid") != std::string::npos) {
        if (v.is_string()) out.insert(v.get<std::string>());
        if (v.is_array())
          for (const nlohmann::json& e : v)
            if (e.is_string()) out.insert(e.get<std::string>());
      }
      if (v.is_object() || v.is_array()) payload_rids(v, out);
    }
  } else if (j.is_array()) {
    for (const nlohmann::json& e : j) payload_rids(e, out);
  }
}

// The vector open would put into the index for the rid, none when open would
// leave it out (not active or consolidated, archived, no embedding, a sealed
// vector that does not decrypt, another dimension, a non-finite component).
// A damaged vector is left out with open's warning: failing here would fail
// every later look as well, and this engine would stop taking in anything
// other writers commit.
Result<std::optional<std::vector<float>>> indexed_vector(Keldarium& engine, sql::Connection& c,
                                                         const std::string& rid) {
  KD_TRY(sql::Stmt st, c.prepare("SELECT embedding FROM memories WHERE rid = ?1 AND consolidation_status IN "
                                 "('active', 'consolidated') AND storage_tier = 'hot' AND embedding IS NOT NULL"));
  st.bind(1, rid);
  KD_TRY(bool has, st.step());
  if (!has) return std::optional<std::vector<float>>{};
  if (st.column_type(0) != SQLITE_BLOB) {
    return KeldariumError::database("Invalid column type in memories.rid or memories.embedding");
  }
  Bytes stored = st.get_blob(0);
  if (engine.provider()) {
    auto plain = engine.provider()->decrypt_bytes(stored);
    if (!plain.ok()) {
      KD_WARN(kOtherWritersTarget, "stored embedding does not decrypt; left out of the index", diag::Field{"rid", rid},
              diag::Field{"error", plain.error().display()});
      return std::optional<std::vector<float>>{};
    }
    stored = std::move(plain).value();
  }
  if (stored.size() / 4 != engine.embedding_dim()) return std::optional<std::vector<float>>{};
  std::vector<float> v = deserialize_f32(stored);
  if (!vec::all_finite(v)) return std::optional<std::vector<float>>{};
  return std::optional<std::vector<float>>{std::move(v)};
}

// Sets the cache row and the indexed vector of each rid to what the table
// holds now, and lists in `awaiting` those that still wait for a vector. True
// when a compaction should fold the new vectors once the
// writer is free: they went in as a sealed batch, or one of them replaced a
// different vector of its memory. Until that is folded the index's stored
// copy of the older vector is still what recall reads for the memory once it
// is a candidate (to spread its results), where a fresh engine reads the new
// one.
Result<bool> refresh_memories(Keldarium& engine, sql::Connection& c, const std::set<std::string>& rids,
                              std::set<std::string>& awaiting) {
  std::shared_ptr<SearchState> state = engine.search_state();
  std::vector<DeltaEntry> added;
  bool replaced = false;
  for (const std::string& rid : rids) {
    KD_TRY(std::optional<ScoringRow> row, read_scoring_row(c, rid));
    std::optional<ScoringRow> cached = engine.scoring_cache().get(rid);
    if (row && row != cached) engine.scoring_cache().insert(rid, std::move(*row));
    if (!row && cached) engine.scoring_cache().remove(rid);

    KD_TRY(std::optional<std::vector<float>> wanted, indexed_vector(engine, c, rid));
    if (!wanted) {
      KD_TRY(bool waits, c.query_row(std::string("SELECT EXISTS (SELECT 1 FROM memories WHERE rid = ?1 AND ") +
                                         kAwaitsVector + ")",
                                     [](const sql::Stmt& s) { return s.get_int(0) != 0; }, rid));
      if (waits) awaiting.insert(rid);
    }
    std::optional<std::vector<float>> held = state->delta->live_vector(rid);
    if (wanted == held) continue;
    replaced = replaced || (wanted && held);
    const uint64_t seq = engine.write_seq().fetch_add(1) + 1;
    if (wanted) {
      added.push_back(DeltaEntry{rid, std::move(*wanted), seq, false});
    } else {
      state->delta->tombstone(rid, seq);
    }
  }
  if (added.empty()) return false;
  // Another process may have written more vectors than the buffer holds (a
  // large batch): what does not fit goes in sealed, as such a batch of this
  // engine's own does, and is never refused for want of room.
  if (added.size() <= state->delta->max_delta() && state->delta->append_many(added).ok()) return replaced;
  KD_TRY_STATUS(state->delta->seal_batch(std::move(added)));
  return true;
}

// The rids whose cache rows differ from the table's (missing on either side
// included): for commits that changed memories without logging an operation.
Result<std::set<std::string>> differing_rows(Keldarium& engine, sql::Connection& c) {
  KD_TRY(ScoringMap table, load_scoring_cache(c));
  return engine.scoring_cache().read([&](const ScoringMap& cache) {
    std::set<std::string> out;
    for (const auto& [rid, row] : table) {
      auto it = cache.find(rid);
      if (it == cache.end() || !(it->second == row)) out.insert(rid);
    }
    for (const auto& [rid, row] : cache)
      if (!table.contains(rid)) out.insert(rid);
    return out;
  });
}

// Sets the graph index to what other writers changed in place, which the
// graph's own catch-up (new rows only) does not see: the kinds of the
// entities of the memories they touched and of the relations they logged,
// the relations of those entities (a claim withdrawn with a forgotten
// memory), and the links of the memories they forgot. Only the touched
// entities are read. Runs on the held writer; takes the graph lock after it.
Status refresh_graph_of(Keldarium& engine, sql::Connection& c, const std::set<std::string>& rids,
                        std::set<std::string> names) {
  const std::vector<std::string> listed(rids.begin(), rids.end());
  std::vector<std::string> forgotten;
  KD_TRY_STATUS(sql::each_id_row(c, "SELECT DISTINCT entity_name FROM memory_entities WHERE memory_rid IN (", listed,
                                 [&](sql::Stmt& st) -> Status {
                                   if (st.column_type(0) == SQLITE_TEXT) names.insert(st.get_text(0));
                                   return {};
                                 }));
  KD_TRY_STATUS(sql::each_id_row(c,
                                 "SELECT rid FROM memories WHERE consolidation_status = 'tombstoned' AND rid IN (",
                                 listed, [&](sql::Stmt& st) -> Status {
                                   forgotten.push_back(st.get_text(0));
                                   return {};
                                 }));
  // A corrected text drops links as well as making them: the links of the
  // live memories touched are set whole from the table.
  std::map<std::string, std::vector<std::string>> links;
  KD_TRY_STATUS(sql::each_id_row(c,
                                 "SELECT m.rid, me.entity_name FROM memories m LEFT JOIN memory_entities me ON "
                                 "me.memory_rid = m.rid WHERE m.consolidation_status != 'tombstoned' AND "
                                 "EXISTS (SELECT 1 FROM record_revisions r WHERE r.rid = m.rid) AND m.rid IN (",
                                 listed, [&](sql::Stmt& st) -> Status {
                                   std::vector<std::string>& held = links[st.get_text(0)];
                                   if (st.column_type(1) == SQLITE_TEXT) held.push_back(st.get_text(1));
                                   return {};
                                 }));
  if (names.empty() && forgotten.empty() && links.empty()) return {};
  KD_TRY(knowledge::EntityRefresh rows,
         knowledge::GraphIndex::read_entities(c, std::vector<std::string>(names.begin(), names.end())));
  std::unique_lock lock(engine.graph_lock());
  knowledge::GraphIndex* graph = engine.graph_index();
  if (!graph) return {};
  for (const std::string& rid : forgotten) graph->unlink_memory(rid);
  graph->refresh_entities(rows);
  for (const auto& [rid, held] : links) {
    graph->unlink_memory(rid);
    // As in a build, a link to a name the graph does not hold is skipped.
    for (const std::string& name : held)
      if (graph->id_of(name)) graph->link_memory(rid, name);
  }
  return {};
}

// The entity names a relation or claim operation's payload gives.
void payload_names(const std::string& op_type, const nlohmann::json& payload, std::set<std::string>& out) {
  if (op_type != "relate" && op_type != "claim") return;
  if (!payload.is_object()) return;
  for (const char* key : {"src", "dst"}) {
    auto it = payload.find(key);
    if (it != payload.end() && it->is_string()) out.insert(it->get<std::string>());
  }
}

}  // namespace

Result<OtherWriterMarks> read_other_writer_marks(sql::Connection& c) {
  OtherWriterMarks marks;
  sql::ReadTransaction snapshot(c);
  KD_TRY_STATUS(snapshot.begun());
  KD_TRY(marks.data_version, data_version(c));
  KD_TRY(marks.memories_rowid, max_rowid(c, "SELECT COALESCE(MAX(rowid), 0) FROM memories"));
  KD_TRY(marks.oplog_rowid, max_rowid(c, "SELECT COALESCE(MAX(rowid), 0) FROM oplog"));
  KD_TRY(marks.unlogged_writes, unlogged_writes(c));
  KD_TRY(marks.repair_audit_id, last_repair_audit_id(c));
  KD_TRY(marks.received_vectors, received_vectors(c));
  KD_TRY_STATUS(c.query_each(std::string("SELECT rid FROM memories WHERE ") + kAwaitsVector,
                             [&](const sql::Stmt& s) {
                               if (s.column_type(0) == SQLITE_TEXT) marks.awaiting_vector.insert(s.get_text(0));
                             }));
  KD_TRY(sql::Stmt st, c.prepare("SELECT rowid, target_rid FROM oplog WHERE applied = 0 AND target_rid IS NOT NULL"));
  for (;;) {
    KD_TRY(bool has, st.step());
    if (!has) break;
    if (st.column_type(1) != SQLITE_TEXT) continue;
    marks.pending.emplace_back(st.get_int(0), st.get_text(1));
  }
  return marks;
}

Status note_unlogged_memory_write(sql::Connection& held) { return Keldarium::count_in_meta(held, kUnloggedWritesKey); }

Status note_received_vector(sql::Connection& held) { return Keldarium::count_in_meta(held, kReceivedVectorsKey); }

Result<bool> take_in_stored_memories(Keldarium& engine, sql::Connection& held, const std::set<std::string>& rids) {
  std::set<std::string> awaiting;
  return refresh_memories(engine, held, rids, awaiting);
}

Result<bool> Keldarium::others_committed_since_look_held(sql::Connection& held) {
  KD_TRY(int64_t version, data_version(held));
  return version != other_writer_marks_.data_version;
}

Status Keldarium::catch_up_other_writers() { return catch_up_other_writers({}); }

Status Keldarium::catch_up_other_writers(const std::function<void(sql::Connection&, bool own)>& in_snapshot) {
  bool fold = false;
  {
    ConnGuard c = conn();
    // The version and the rows are read in one snapshot: a commit landing
    // between the two reads would otherwise be counted as seen and never read.
    sql::ReadTransaction snapshot(*c);
    KD_TRY_STATUS(snapshot.begun());
    if (in_snapshot) in_snapshot(*c, snapshot.own());
    KD_TRY(int64_t version, data_version(*c));
    OtherWriterMarks& marks = other_writer_marks_;
    if (version == marks.data_version) {
      // Nobody else committed: every row past the marks is this engine's own,
      // and its cache and index took them as it wrote them. Moving the marks
      // keeps the next catch-up to what was written since this look.
      KD_TRY(marks.memories_rowid, max_rowid(*c, "SELECT COALESCE(MAX(rowid), 0) FROM memories"));
      KD_TRY(marks.oplog_rowid, max_rowid(*c, "SELECT COALESCE(MAX(rowid), 0) FROM oplog"));
      return {};
    }
    diag::Span span(kOtherWritersTarget, "catch_up");
    // Another connection wrote: a rowid may now hold another memory. Each
    // one is read again (from the memory ids' index) and kept only when it
    // still holds the memory the cache knew it for; forgetting them all
    // would leave the keyword stage reading every row's tests from the
    // table until the engine is opened again. An encrypted store's cache
    // learns no rowids (it has no keyword stage).
    if (is_encrypted()) {
      scoring_cache().forget_rowids();
    } else {
      // In the index's order, which is the ids': sorted by rowid here.
      std::vector<std::pair<int64_t, std::string>> pairs;
      Status read = c->query_each("SELECT rowid, rid FROM memories", [&](const sql::Stmt& s) {
        if (s.column_type(1) == SQLITE_TEXT) pairs.emplace_back(s.get_int(0), s.get_text(1));
      });
      if (!read.ok()) {
        scoring_cache().forget_rowids();
        return read;
      }
      std::sort(pairs.begin(), pairs.end());
      scoring_cache().confirm_rowids(pairs);
    }
    OtherWriterMarks next = marks;
    next.data_version = version;
    std::set<std::string> rids;

    {
      KD_TRY(sql::Stmt st, c->prepare("SELECT rowid, rid FROM memories WHERE rowid > ?1 ORDER BY rowid"));
      st.bind(1, next.memories_rowid);
      for (;;) {
        KD_TRY(bool has, st.step());
        if (!has) break;
        next.memories_rowid = std::max(next.memories_rowid, st.get_int(0));
        if (st.column_type(1) == SQLITE_TEXT) rids.insert(st.get_text(1));
      }
    }
    bool logged = false;
    std::set<std::string> related;
    {
      KD_TRY(sql::Stmt st, c->prepare("SELECT rowid, target_rid, payload, applied, op_type FROM oplog "
                                      "WHERE rowid > ?1 ORDER BY rowid"));
      st.bind(1, next.oplog_rowid);
      // A forgotten summary hands its members back, which its operation
      // does not name.
      std::vector<std::string> forgotten;
      for (;;) {
        KD_TRY(bool has, st.step());
        if (!has) break;
        logged = true;
        const int64_t rowid = st.get_int(0);
        next.oplog_rowid = std::max(next.oplog_rowid, rowid);
        if (st.column_type(1) == SQLITE_TEXT) {
          std::string target = st.get_text(1);
          if (st.get_int(3) == 0) next.pending.emplace_back(rowid, target);
          if (st.get_int(3) != 0 && st.column_type(4) == SQLITE_TEXT && st.get_text(4) == "forget") {
            forgotten.push_back(target);
          }
          rids.insert(std::move(target));
        }
        if (st.column_type(2) == SQLITE_TEXT) {
          nlohmann::json payload = nlohmann::json::parse(st.get_text(2), nullptr, false);
          if (!payload.is_discarded()) {
            payload_rids(payload, rids);
            if (st.column_type(4) == SQLITE_TEXT) payload_names(st.get_text(4), payload, related);
          }
        }
      }
      for (const std::string& summary : forgotten) {
        KD_TRY_STATUS(c->query_each("SELECT source_rid FROM consolidation_members WHERE consolidation_rid = ?1",
                                    [&](const sql::Stmt& m) { rids.insert(m.get_text(0)); }, summary));
      }
    }
    if (!next.pending.empty()) {
      // An operation applied since (or gone) has changed its memory by now.
      // The ones still waiting are read in one pass from the oldest on.
      int64_t oldest = next.pending.front().first;
      for (const auto& [rowid, target] : next.pending) oldest = std::min(oldest, rowid);
      std::set<int64_t> waiting_rows;
      KD_TRY_STATUS(c->query_each("SELECT rowid FROM oplog WHERE rowid >= ?1 AND applied = 0",
                                  [&](const sql::Stmt& s) { waiting_rows.insert(s.get_int(0)); }, oldest));
      std::vector<std::pair<int64_t, std::string>> waiting;
      for (auto& [rowid, target] : next.pending) {
        if (waiting_rows.contains(rowid)) {
          waiting.emplace_back(rowid, std::move(target));
        } else {
          rids.insert(std::move(target));
        }
      }
      next.pending = std::move(waiting);
    }
    KD_TRY(next.unlogged_writes, unlogged_writes(*c));
    const bool unlogged = next.unlogged_writes != marks.unlogged_writes;
    if (unlogged) {
      KD_TRY(bool audited, has_repair_audit(*c));
      if (audited) {
        KD_TRY_STATUS(c->query_each("SELECT id, rid FROM artifact_repair_audit WHERE id > ?1 ORDER BY id",
                                    [&](const sql::Stmt& s) {
                                      next.repair_audit_id = std::max(next.repair_audit_id, s.get_int(0));
                                      if (s.column_type(1) == SQLITE_TEXT) rids.insert(s.get_text(1));
                                    },
                                    next.repair_audit_id));
      }
    }
    if (unlogged || (rids.empty() && !logged)) {
      KD_TRY(std::set<std::string> differing, differing_rows(*this, *c));
      rids.merge(differing);
    }
    // A received memory seen without a vector gets one from whichever engine
    // embeds it first, here or elsewhere; when one was stored since, the
    // memories still waiting here are read again.
    KD_TRY(next.received_vectors, received_vectors(*c));
    if (next.received_vectors != marks.received_vectors) rids.insert(next.awaiting_vector.begin(), next.awaiting_vector.end());
    for (const std::string& rid : rids) next.awaiting_vector.erase(rid);

    std::set<std::string> awaiting;
    KD_TRY(fold, refresh_memories(*this, *c, rids, awaiting));
    // The engine that received them may be gone before it embedded them:
    // this one's compactor embeds them then.
    if (!awaiting.empty()) note_unembedded();
    next.awaiting_vector.merge(awaiting);
    KD_TRY_STATUS(refresh_graph_of(*this, *c, rids, std::move(related)));
    marks = std::move(next);
  }
  if (fold) {
    // Until it is done the new vectors are found by the buffer's scan; a
    // failed compaction leaves them there for the compactor's next one.
    (void)search_state()->delta->compact();
  }
  return {};
}

}  // namespace keldarium
