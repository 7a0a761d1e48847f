// Operation exchange and peer watermarks: extraction of shippable operations
// after a watermark, the application loop over received operations, and the
// `sync_peers` rows. What each kind does to the receiver's tables is in
// replication_materialize.cpp.
#include "distributed/replication.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/diag.hpp"
#include "base/diag_targets.hpp"
#include "cognition/patterns.hpp"
#include "cognition/triggers_store.hpp"
#include "engine/conflict.hpp"
#include "engine/conflict_reclassify.hpp"
#include "engine/conflict_resolve.hpp"
#include "engine/graph_ops.hpp"
#include "engine/lifecycle.hpp"
#include "engine/mod.hpp"
#include "engine/oplog.hpp"
#include "engine/payload.hpp"
#include "time.hpp"

namespace keldarium::replication {

namespace {

constexpr const char* kApplySavepoint = "apply_op";

// Only rows with a readable stamp go out: a receiver refuses any other, and
// a file may hold one an earlier build took in from a peer.
constexpr const char* kExtractBase =
    "SELECT op_id, op_type, timestamp, target_rid, payload, actor_id, hlc, embedding_hash, origin_actor "
    "FROM oplog WHERE length(hlc) = 16 AND op_type NOT LIKE 'materialize\\_%' ESCAPE '\\'";

// A column that does not hold the type the exchanged record needs fails the
// whole extraction.
KeldariumError bad_column(const sql::Stmt& st, const char* name) {
  return KeldariumError::database(std::string("Invalid column type at index: ") +
                                  std::to_string(st.column_index(name)) + ", name: " + name);
}

Result<std::string> text_column(const sql::Stmt& st, const char* name) {
  const int c = st.column_index(name);
  if (c < 0 || st.column_type(c) != SQLITE_TEXT) return bad_column(st, name);
  return st.get_text(c);
}

Result<std::optional<std::string>> text_opt_column(const sql::Stmt& st, const char* name) {
  // One optional, filled or not, is what every path returns: GCC 12 at -O1
  // took the moved-from empty temporary for an uninitialised string.
  std::optional<std::string> value;
  const int c = st.column_index(name);
  if (c < 0 || !st.is_null(c)) {
    KD_TRY(std::string text, text_column(st, name));
    value.emplace(std::move(text));
  }
  return value;
}

Result<Bytes> blob_column(const sql::Stmt& st, const char* name) {
  const int c = st.column_index(name);
  if (c < 0 || st.column_type(c) != SQLITE_BLOB) return bad_column(st, name);
  return st.get_blob(c);
}

Result<OplogEntry> row_to_oplog_entry(const sql::Stmt& st) {
  OplogEntry e;
  KD_TRY(e.op_id, text_column(st, "op_id"));
  KD_TRY(e.op_type, text_column(st, "op_type"));
  const int ts = st.column_index("timestamp");
  if (ts < 0 || (st.column_type(ts) != SQLITE_FLOAT && st.column_type(ts) != SQLITE_INTEGER)) {
    return bad_column(st, "timestamp");
  }
  e.timestamp = st.get_double(ts);
  KD_TRY(e.target_rid, text_opt_column(st, "target_rid"));
  KD_TRY(std::string payload, text_column(st, "payload"));
  e.payload = nlohmann::json::parse(payload, nullptr, false);
  if (e.payload.is_discarded()) e.payload = nlohmann::json::object();
  KD_TRY(e.actor_id, text_column(st, "actor_id"));
  KD_TRY(e.hlc, blob_column(st, "hlc"));
  const int hash = st.column_index("embedding_hash");
  if (hash >= 0 && !st.is_null(hash)) {
    KD_TRY(Bytes h, blob_column(st, "embedding_hash"));
    e.embedding_hash = std::move(h);
  }
  KD_TRY(e.origin_actor, text_column(st, "origin_actor"));
  return e;
}

// A watermark as the host passes it: a stamp, an op id, both or neither.
struct Watermark {
  std::optional<Bytes> hlc;
  std::optional<std::string> op_id;
};

// The watermark's place in the order rows committed: the rowid of the row
// with its op id, or, given a stamp alone, of the last row that carries it
// (stamps are unique to a row unless writers in several processes, which
// share the engine's node number, stamped within one millisecond; the last
// row never moves a walk backwards). None when this engine holds no such
// row.
Result<std::optional<int64_t>> watermark_rowid(sql::Connection& conn, const Watermark& m) {
  if (m.op_id) {
    return conn.query_opt("SELECT rowid FROM oplog WHERE op_id = ?1", [](const sql::Stmt& s) { return s.get_int(0); },
                          *m.op_id);
  }
  if (!m.hlc) return std::optional<int64_t>{};
  return conn.query_row("SELECT MAX(rowid) FROM oplog WHERE hlc = ?1",
                        [](const sql::Stmt& s) { return s.is_null(0) ? std::nullopt : std::optional<int64_t>(s.get_int(0)); },
                        ByteView(*m.hlc));
}

// The rowid after which extraction follows commit order (engine/oplog.hpp).
// A file that never recorded it (not opened by this build) has every row
// in commit order.
Result<int64_t> commit_order_start(sql::Connection& conn) {
  KD_TRY(std::optional<int64_t> start,
         conn.query_opt("SELECT CAST(value AS INTEGER) FROM meta WHERE key = ?1",
                        [](const sql::Stmt& s) { return s.get_int(0); }, kCommitOrderMetaKey));
  return start.value_or(0);
}

// "Strictly after the watermark" in (hlc, op_id) order, its parameters
// numbered from `first`; an op id given alone is compared through its row.
std::string after_key(const Watermark& m, int first) {
  const std::string h = "?" + std::to_string(first);
  if (m.hlc && m.op_id) {
    return " AND ((hlc > " + h + ") OR (hlc = " + h + " AND op_id > ?" + std::to_string(first + 1) + "))";
  }
  if (m.hlc) return " AND hlc > " + h;
  if (m.op_id) {
    return " AND ((hlc > (SELECT hlc FROM oplog WHERE op_id = " + h + ")) OR (hlc = (SELECT hlc FROM oplog WHERE " +
           "op_id = " + h + ") AND op_id > " + h + "))";
  }
  return "";
}

int key_params(const Watermark& m) { return (m.hlc ? 1 : 0) + (m.op_id ? 1 : 0); }

// Binds the parameters of `after_key` after the `i` already bound; returns
// the number bound.
int bind_key(sql::Stmt& st, const Watermark& m, int i) {
  if (m.hlc) st.bind(++i, ByteView(*m.hlc));
  if (m.op_id) st.bind(++i, *m.op_id);
  return i;
}

// Appends the rows of an extraction statement, payloads opened.
Status read_page(sql::Stmt& st, const std::optional<EncryptionProvider>& provider, std::vector<OplogEntry>& out) {
  for (;;) {
    KD_TRY(bool has, st.step());
    if (!has) return {};
    KD_TRY(OplogEntry e, row_to_oplog_entry(st));
    if (is_sealed_payload(e.payload)) {
      KD_TRY(e.payload, open_payload(provider, std::move(e.payload)));
    }
    out.push_back(std::move(e));
  }
}

// Stores a received operation as applied. Only a row with the same id
// already there is passed over (false); a constraint the row itself breaks
// fails the unit, so an operation is never applied without its log row.
Result<bool> store_op(sql::Connection& c, const OplogEntry& op, const std::string& payload) {
  KD_TRY(int64_t n, c.execute("INSERT INTO oplog (op_id, op_type, timestamp, target_rid, payload, "
                              "actor_id, hlc, embedding_hash, origin_actor, applied) "
                              "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, 1) ON CONFLICT(op_id) DO NOTHING",
                              op.op_id, op.op_type, op.timestamp, op.target_rid, payload, op.actor_id,
                              ByteView(op.hlc), op.embedding_hash, op.origin_actor));
  return n > 0;
}

}  // namespace

std::span<const std::string_view> sealed_fields_of(const std::string& op_type) {
  static constexpr std::array<std::string_view, 2> kConsolidate = {"summary_preview", "text"};
  if (op_type == "record") return kRecordSealedFields;
  if (op_type == "correct") return kCorrectSealedFields;
  if (op_type == "consolidate") return kConsolidate;
  if (op_type == "conflict_resolve") return kResolveSealedFields;
  if (op_type == "conflict_detect") return kConflictDetectSealedFields;
  if (op_type == kConflictReclassifyOpType) return kReclassifySealedFields;
  if (op_type == "trigger_fire") return triggers::kTriggerFireSealedFields;
  if (op_type == "pattern_upsert") return patterns::kPatternUpsertSealedFields;
  return {};
}

Result<bool> op_known(sql::Connection& c, const std::string& op_id) {
  return c.query_row("SELECT COUNT(*) > 0 FROM oplog WHERE op_id = ?1",
                     [](const sql::Stmt& s) { return s.get_int(0) != 0; }, op_id);
}

bool within_skew(const HLC& stamp, uint64_t now) {
  if (now > std::numeric_limits<uint64_t>::max() - kMaxHlcSkewMs) return true;
  return stamp.wall_ms <= now + kMaxHlcSkewMs;
}

Result<std::vector<OplogEntry>> extract_ops_since(sql::Connection& conn,
                                                  const std::optional<EncryptionProvider>& provider,
                                                  const std::optional<Bytes>& since_hlc,
                                                  const std::optional<std::string>& since_op_id,
                                                  const std::optional<std::string>& exclude_actor, uint64_t limit) {
  diag::Span span(kReplicationTarget, "extract_ops_since");
  // A watermark names an operation this log handed out, so one it does not
  // hold cannot say how far a peer got. It means the watermark was kept for
  // another engine, or this file is an older copy of itself (restored from a
  // backup): its own operations written after the copy are then held only by
  // its peers, which leave them out for it as long as the host excludes its
  // actor, so its forgets, corrections and memories of that time would never
  // come back. Either way the host has to act; carrying on would hide it.
  if (since_op_id) {
    KD_TRY(bool known, op_known(conn, *since_op_id));
    if (!known) {
      return KeldariumError::sync(
          "unknown watermark op_id " + *since_op_id +
          ": this engine's log holds no such operation (a watermark kept for another engine, or a file restored "
          "from an older copy; then fetch its own later operations back from each peer without exclude_actor, "
          "and extract for its peers from the start)");
    }
  }
  std::vector<OplogEntry> out;
  const int64_t cap = sql::count(limit);
  if (cap == 0) return out;

  const Watermark mark{since_hlc, since_op_id};
  KD_TRY(const int64_t boundary, commit_order_start(conn));
  KD_TRY(const std::optional<int64_t> at, watermark_rowid(conn, mark));

  // The rows an earlier build handed out, in (hlc, op_id) order from the
  // watermark, when it stands among them or is not held here.
  if (boundary > 0 && (!at || *at <= boundary)) {
    std::string sql = std::string(kExtractBase) + " AND rowid <= ?1" + after_key(mark, 2);
    const int bound = 1 + key_params(mark);
    if (exclude_actor) sql += " AND origin_actor != ?" + std::to_string(bound + 1);
    sql += " ORDER BY hlc, op_id LIMIT " + std::to_string(cap);
    KD_TRY(sql::Stmt st, conn.prepare_once(sql));
    st.bind(1, boundary);
    int i = bind_key(st, mark, 1);
    if (exclude_actor) st.bind(++i, *exclude_actor);
    KD_TRY_STATUS(read_page(st, provider, out));
  }
  if (static_cast<int64_t>(out.size()) >= cap) return out;

  // The rows after it in the order they committed. A watermark held here
  // stands at its row; one that is not is compared by (hlc, op_id).
  std::string sql = std::string(kExtractBase) + " AND rowid > ?1";
  int bound = 1;
  if (!at) {
    sql += after_key(mark, 2);
    bound += key_params(mark);
  }
  if (exclude_actor) sql += " AND origin_actor != ?" + std::to_string(bound + 1);
  sql += " ORDER BY rowid LIMIT " + std::to_string(cap - static_cast<int64_t>(out.size()));
  KD_TRY(sql::Stmt st, conn.prepare_once(sql));
  st.bind(1, at ? std::max(*at, boundary) : boundary);
  int i = at ? 1 : bind_key(st, mark, 1);
  if (exclude_actor) st.bind(++i, *exclude_actor);
  KD_TRY_STATUS(read_page(st, provider, out));
  return out;
}

namespace {

// What `apply_one` did with an operation.
enum class Applied { Stored, AlreadyHeld };

// One received operation as one unit: the known-id check, its own log row
// and the statements it materialises into, then the cache and index work.
Result<Applied> apply_one(Keldarium& engine, const OplogEntry& op, std::vector<std::string>& new_names,
                          std::vector<std::string>& retexted) {
  {
    ConnGuard c = engine.conn();
    KD_TRY(bool known, op_known(*c, op.op_id));
    if (known) return Applied::AlreadyHeld;
  }
  // A stamp of any other length cannot be read, so the skew check could not
  // hold it back, and it would still be stored and compared byte by byte: 15
  // bytes of 0xFF sort after every real stamp, so a forged correction carrying
  // them would win over every later one, here and at every engine it travels
  // on to.
  KD_TRY(HLC stamp, HLC::from_bytes(op.hlc));
  if (!within_skew(stamp, now_ms())) {
    return KeldariumError::invalid_hlc("stamped " + std::to_string(stamp.wall_ms) + " ms, more than " +
                                       std::to_string(kMaxHlcSkewMs) + " ms ahead of this engine's clock");
  }
  (void)engine.merge_hlc(stamp);

  // The stored row keeps the sender's payload; content an encrypting
  // receiver keeps sealed is sealed here as in its own writes.
  KD_TRY(nlohmann::json stored, seal_payload(engine.provider(), op.payload, sealed_fields_of(op.op_type)));
  KD_TRY(std::string body, payload_text(stored));

  AfterCommit after;
  {
    ConnGuard c = engine.conn();
    KD_TRY(sql::Savepoint unit, sql::Savepoint::begin(*c, kApplySavepoint));
    // Checked again inside the unit: another caller may have stored it
    // since.
    KD_TRY(bool known, op_known(*c, op.op_id));
    if (known) return Applied::AlreadyHeld;
    // Stored first, so that an operation that has to be replayed together
    // with later ones of its object (it arrived after them) is among the
    // stored operations the replay reads.
    KD_TRY(bool inserted, store_op(*c, op, body));
    if (!inserted) return Applied::AlreadyHeld;
    KD_TRY_STATUS(materialize_held(engine, *c, op, after));
    // The names this operation makes are linked to the memories held before
    // them once the page is applied; noted in the file with the operation,
    // so that a receiver stopped before then links them at its next open (a
    // resend skips the operation as held).
    KD_TRY_STATUS(note_names_to_link(*c, after.new_names));
    KD_TRY_STATUS(read_cache_rows(*c, after));
    KD_TRY_STATUS(unit.commit());
  }
  finish_after_commit(engine, after);
  new_names.insert(new_names.end(), after.new_names.begin(), after.new_names.end());
  retexted.insert(retexted.end(), after.retexted.begin(), after.retexted.end());
  return Applied::Stored;
}

// The memories `op` takes out of the active ones (a consolidation's
// members, a forgotten memory, the loser of a resolution).
std::vector<std::string> retired_by(const OplogEntry& op) {
  std::vector<std::string> rids;
  const nlohmann::json& p = op.payload;
  if (!p.is_object()) return rids;
  auto take = [&](const char* key) {
    auto it = p.find(key);
    if (it == p.end()) return;
    if (it->is_string()) rids.push_back(it->get<std::string>());
    if (it->is_array()) {
      for (const auto& v : *it)
        if (v.is_string()) rids.push_back(v.get<std::string>());
    }
  };
  if (op.op_type == "consolidate") take("source_rids");
  if (op.op_type == "forget") take("rid");
  if (op.op_type == "conflict_resolve") take("loser_rid");
  return rids;
}

// Names new to a page, and corrected texts, are linked to the active
// memories that hold them once the page is applied. A memory that an
// operation of the page takes out of the active ones is linked to them
// before it, as on the engine that made the names, where it was active
// then: otherwise its links would depend on how the operations were paged.
void link_before_retiring(Keldarium& engine, const OplogEntry& op, std::vector<std::string>& new_names,
                          const std::vector<std::string>& retexted) {
  const std::vector<std::string> retiring = retired_by(op);
  if (retiring.empty()) return;
  if (!new_names.empty()) {
    std::sort(new_names.begin(), new_names.end());
    new_names.erase(std::unique(new_names.begin(), new_names.end()), new_names.end());
    if (auto linked = backfill_memory_entities_of(engine, retiring, &new_names); !linked.ok()) {
      KD_WARN(kReplicationTarget, "entity backfill before a memory left the active ones failed",
              diag::Field{"error", linked.error().display()});
    }
  }
  std::vector<std::string> corrected;
  for (const std::string& rid : retiring)
    if (std::find(retexted.begin(), retexted.end(), rid) != retexted.end()) corrected.push_back(rid);
  if (!corrected.empty()) {
    if (auto linked = backfill_memory_entities_of(engine, corrected); !linked.ok()) {
      KD_WARN(kReplicationTarget, "entity backfill of a corrected memory failed",
              diag::Field{"error", linked.error().display()});
    }
  }
}

// A summary's text is its members' texts, so forgetting a member forgets the
// summary it was consolidated into (`Keldarium::forget`). Across replicas the
// two meet in either order: a member's forget arrives here for a summary made
// here, or a summary made elsewhere, before it heard of that forget, names a
// member already forgotten here. Either way the summary is forgotten once the
// page is applied, by a forget of this engine's own that hands the other
// members back, as on the engine where the member was forgotten. Its time is
// the member's forget, as there, not this engine's clock: replicas that each
// find it record the same time, whichever of their forgets reaches the other
// last (a summary whose own record has not come yet has no settled time). A
// summary that won a conflict against that member stays, as the resolving
// engine keeps its winner.
// `touched` holds the memories the page named (a forgotten member, a
// resolution's loser, a summary, a record whose stored forget came first).
Status forget_summaries_of_forgotten_members(Keldarium& engine, std::vector<std::string> touched) {
  std::sort(touched.begin(), touched.end());
  touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
  std::vector<std::pair<std::string, double>> summaries;
  {
    ConnGuard c = engine.conn();
    std::vector<std::string> rids;
    for (const std::string& rid : touched) {
      KD_TRY_STATUS(c->query_each(
          "SELECT DISTINCT cm.consolidation_rid FROM consolidation_members cm "
          "JOIN memories s ON s.rid = cm.consolidation_rid JOIN memories m ON m.rid = cm.source_rid "
          "WHERE (cm.source_rid = ?1 OR cm.consolidation_rid = ?1) AND s.consolidation_status != 'tombstoned' "
          "AND m.consolidation_status = 'tombstoned' AND NOT EXISTS (SELECT 1 FROM conflicts k "
          "WHERE k.winner_rid = s.rid AND k.status = 'resolved' AND m.rid IN (k.memory_a, k.memory_b))",
          [&](const sql::Stmt& st) { rids.push_back(st.get_text(0)); }, rid));
    }
    std::sort(rids.begin(), rids.end());
    rids.erase(std::unique(rids.begin(), rids.end()), rids.end());
    for (const std::string& rid : rids) {
      KD_TRY(double at,
             c->query_row("SELECT MIN(m.updated_at) FROM consolidation_members cm "
                          "JOIN memories s ON s.rid = cm.consolidation_rid JOIN memories m ON m.rid = cm.source_rid "
                          "WHERE cm.consolidation_rid = ?1 AND m.consolidation_status = 'tombstoned' AND NOT EXISTS "
                          "(SELECT 1 FROM conflicts k WHERE k.winner_rid = s.rid AND k.status = 'resolved' "
                          "AND m.rid IN (k.memory_a, k.memory_b))",
                          [](const sql::Stmt& st) { return st.get_double(0); }, rid));
      summaries.emplace_back(rid, at);
    }
  }
  for (const auto& [rid, at] : summaries) {
    // False for a summary already gone with one forgotten just before it.
    KD_TRY(bool forgotten, tombstone_inner(engine, rid, std::nullopt, unix_micros_from_secs(at), std::nullopt));
    (void)forgotten;
  }
  return {};
}

// The memories `op` names for `forget_summaries_of_forgotten_members`. A
// conflict that comes after its resolution applies that resolution then, so
// its two memories count as the resolution's loser does.
void note_touched(const OplogEntry& op, std::vector<std::string>& touched) {
  if (!op.payload.is_object()) return;
  auto take = [&](const char* key) {
    auto it = op.payload.find(key);
    if (it != op.payload.end() && it->is_string()) touched.push_back(it->get<std::string>());
  };
  if (op.op_type == "forget" || op.op_type == "record") take("rid");
  if (op.op_type == "conflict_resolve") take("loser_rid");
  if (op.op_type == "conflict_detect") {
    take("memory_a");
    take("memory_b");
  }
  if (op.op_type == "consolidate") take("consolidated_rid");
}

// "operation <op_id> (<op_type>): ", put before the text of an error that
// stopped at it, so that a host can tell which operation blocks a peer.
std::string naming(const OplogEntry& op) { return "operation " + op.op_id + " (" + op.op_type + "): "; }

// The names new to a page, and its corrected texts, linked once the page is
// applied (or stopped): a received memory was linked to every name known
// here when it came, so the memories held before a name became known are
// linked to it now. A page that stops at an operation keeps the ones before
// it; were their names left unlinked, a resend would skip those operations
// as known and the links would never be made here, while every other
// replica has them. The names stay noted in the file until they are linked:
// a link step that fails, or a process stopped before it, leaves them to the
// next open.
void link_page_names(Keldarium& engine, std::vector<std::string>& new_names, std::vector<std::string>& retexted) {
  if (!new_names.empty()) {
    auto linked = link_noted_names(engine, std::move(new_names));
    if (!linked.ok()) {
      KD_WARN(kReplicationTarget, "entity backfill after apply_ops failed", diag::Field{"error", linked.error().display()});
    }
  }
  // A corrected text may name entities its first text did not: it is linked
  // to every name held here, as the origin's backfill links it there, so the
  // links do not depend on whether the names came before the correction.
  if (!retexted.empty()) {
    std::sort(retexted.begin(), retexted.end());
    retexted.erase(std::unique(retexted.begin(), retexted.end()), retexted.end());
    auto linked = backfill_memory_entities_of(engine, retexted);
    if (!linked.ok()) {
      KD_WARN(kReplicationTarget, "entity backfill of corrected memories failed",
              diag::Field{"error", linked.error().display()});
    }
    if (auto relinked = relink_memory_graph(engine, retexted); !relinked.ok()) {
      KD_WARN(kReplicationTarget, "graph links of corrected memories not set",
              diag::Field{"error", relinked.error().display()});
    }
  }
}

// What follows a page, applied whole or stopped at an operation (a resend
// skips the operations before that one as known, so nothing of theirs would
// be done later): its names linked, then, as a decision of this engine's,
// the summaries of members it forgot forgotten (after the names are linked
// to them, before they leave the active ones).
void finish_page(Keldarium& engine, std::vector<std::string>& new_names, std::vector<std::string>& retexted,
                 std::vector<std::string>& touched) {
  link_page_names(engine, new_names, retexted);
  if (touched.empty()) return;
  if (auto forgotten = forget_summaries_of_forgotten_members(engine, std::move(touched)); !forgotten.ok()) {
    KD_WARN(kReplicationTarget, "summaries of forgotten members not forgotten",
            diag::Field{"error", forgotten.error().display()});
  }
}

}  // namespace

Status forget_summaries_of_members_forgotten_before(Keldarium& engine) {
  std::vector<std::string> summaries;
  {
    ConnGuard c = engine.conn();
    KD_TRY_STATUS(c->query_each(
        "SELECT DISTINCT cm.consolidation_rid FROM memories m JOIN consolidation_members cm ON cm.source_rid = m.rid "
        "JOIN memories s ON s.rid = cm.consolidation_rid WHERE m.consolidation_status = 'tombstoned' AND "
        "s.consolidation_status != 'tombstoned'",
        [&](const sql::Stmt& st) { summaries.push_back(st.get_text(0)); }));
  }
  if (summaries.empty()) return {};
  return forget_summaries_of_forgotten_members(engine, std::move(summaries));
}

Result<ApplyOpsResult> apply_ops(Keldarium& engine, std::span<const OplogEntry> ops) {
  diag::Span span(kReplicationTarget, "apply_ops");
  // A time that is not a number cannot be stored (the column refuses it) and
  // would make the operation apply without a log row: a malformed page is
  // refused whole, before anything of it is applied.
  // Nor is a payload carrying the sealed-fields marker: extraction hands out
  // payloads opened, so only a forged one has it, and stored it would make
  // every later extraction that reaches it fail (its fields do not open under
  // this engine's key, or there is no key), stopping this engine's log from
  // reaching any peer.
  for (const OplogEntry& op : ops) {
    if (!std::isfinite(op.timestamp)) {
      return KeldariumError::invalid_input(naming(op) + "timestamp must be a finite number of seconds, got " +
                                           std::to_string(op.timestamp));
    }
    if (is_sealed_payload(op.payload)) {
      return KeldariumError::invalid_input(naming(op) + "payload holds the key \"" + std::string(kSealedMarkerKey) +
                                           "\", which only a sealed payload in an engine's own log carries");
    }
  }
  ApplyOpsResult result;
  std::vector<std::string> new_names;
  std::vector<std::string> retexted;
  std::vector<std::string> touched;
  for (const OplogEntry& op : ops) {
    if (!new_names.empty() || !retexted.empty()) link_before_retiring(engine, op, new_names, retexted);
    auto done = apply_one(engine, op, new_names, retexted);
    if (!done.ok()) {
      // The operations before this one stay applied: the memories among them
      // are embedded as after any other page, not only once a later page
      // gets through (a host may keep resending this one).
      if (result.ops_applied > 0) engine.note_unembedded();
      finish_page(engine, new_names, retexted, touched);
      return std::move(done).error().with_prefix(naming(op));
    }
    if (*done == Applied::AlreadyHeld) {
      ++result.ops_skipped;
      continue;
    }
    ++result.ops_applied;
    note_touched(op, touched);
  }
  // Received memories have no vector yet; the compactor embeds them.
  if (result.ops_applied > 0) engine.note_unembedded();
  finish_page(engine, new_names, retexted, touched);
  return result;
}

Result<std::optional<std::pair<Bytes, std::string>>> get_peer_watermark(sql::Connection& conn,
                                                                        const std::string& peer_actor) {
  using Mark = std::pair<Bytes, std::string>;
  KD_TRY(std::optional<Mark> mark,
         conn.query_opt("SELECT last_synced_hlc, last_synced_op_id FROM sync_peers WHERE peer_actor = ?1",
                        [](const sql::Stmt& s) { return Mark{s.get_blob(0), s.get_text(1)}; }, peer_actor));
  return mark;
}

Status set_peer_watermark(sql::Connection& conn, const std::string& peer_actor, ByteView hlc,
                          const std::string& op_id) {
  const double now = now_secs();
  KD_TRY(int64_t n, conn.execute("INSERT INTO sync_peers (peer_actor, last_synced_hlc, last_synced_op_id, "
                                 "last_sync_time) VALUES (?1, ?2, ?3, ?4) ON CONFLICT(peer_actor) DO UPDATE SET "
                                 "last_synced_hlc = ?2, last_synced_op_id = ?3, last_sync_time = ?4",
                                 peer_actor, hlc, op_id, now));
  (void)n;
  return {};
}

}  // namespace keldarium::replication
