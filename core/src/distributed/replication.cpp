// Operation exchange and peer watermarks: extraction of shippable operations
// after a watermark, the application loop over received operations, and the
// `sync_peers` rows. What each kind does to the receiver's tables is in
// replication_materialize.cpp.
#include "distributed/replication.hpp"

#include <limits>

#include "base/diag.hpp"
#include "cognition/patterns.hpp"
#include "cognition/triggers_store.hpp"
#include "engine/conflict_resolve.hpp"
#include "engine/graph_ops.hpp"
#include "engine/lifecycle.hpp"
#include "engine/mod.hpp"
#include "engine/oplog.hpp"
#include "engine/payload.hpp"
#include "time.hpp"

namespace keldarium::replication {

namespace {

constexpr const char* kReplicationTarget = "keldarium::distributed::replication";
constexpr const char* kApplySavepoint = "apply_op";

constexpr const char* kExtractBase =
    "SELECT op_id, op_type, timestamp, target_rid, payload, actor_id, hlc, embedding_hash, origin_actor "
    "FROM oplog WHERE hlc IS NOT NULL AND op_type NOT LIKE 'materialize\\_%' ESCAPE '\\'";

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

// The payload fields an encrypting receiver seals in its own log, by kind:
// the memory content that the sender's log also keeps sealed.
std::span<const std::string_view> sealed_fields_of(const std::string& op_type) {
  static constexpr std::array<std::string_view, 2> kConsolidate = {"summary_preview", "text"};
  if (op_type == "record") return kRecordSealedFields;
  if (op_type == "correct") return kCorrectSealedFields;
  if (op_type == "consolidate") return kConsolidate;
  if (op_type == "conflict_resolve") return kResolveSealedFields;
  if (op_type == "trigger_fire") return triggers::kTriggerFireSealedFields;
  if (op_type == "pattern_upsert") return patterns::kPatternUpsertSealedFields;
  return {};
}

Status store_op(sql::Connection& c, const OplogEntry& op, const std::string& payload) {
  KD_TRY(int64_t n, c.execute("INSERT OR IGNORE INTO oplog (op_id, op_type, timestamp, target_rid, payload, "
                              "actor_id, hlc, embedding_hash, origin_actor, applied) "
                              "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, 1)",
                              op.op_id, op.op_type, op.timestamp, op.target_rid, payload, op.actor_id,
                              ByteView(op.hlc), op.embedding_hash, op.origin_actor));
  (void)n;
  return {};
}

}  // namespace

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
  if (since_op_id && !since_hlc) {
    KD_TRY(bool known, op_known(conn, *since_op_id));
    if (!known) return KeldariumError::sync("unknown watermark op_id " + *since_op_id);
  }
  std::string sql = kExtractBase;
  int bound = 0;
  if (since_hlc && since_op_id) {
    sql += " AND ((hlc > ?1) OR (hlc = ?1 AND op_id > ?2))";
    bound = 2;
  } else if (since_hlc) {
    sql += " AND hlc > ?1";
    bound = 1;
  } else if (since_op_id) {
    sql +=
        " AND ((hlc > (SELECT hlc FROM oplog WHERE op_id = ?1)) OR (hlc = (SELECT hlc FROM oplog WHERE op_id = ?1) "
        "AND op_id > ?1))";
    bound = 1;
  }
  if (exclude_actor) sql += " AND origin_actor != ?" + std::to_string(bound + 1);
  sql += " ORDER BY hlc, op_id";
  sql += " LIMIT " + std::to_string(sql::count(limit));

  KD_TRY(sql::Stmt st, conn.prepare_once(sql));
  int i = 0;
  if (since_hlc) st.bind(++i, ByteView(*since_hlc));
  if (since_op_id) st.bind(++i, *since_op_id);
  if (exclude_actor) st.bind(++i, *exclude_actor);

  std::vector<OplogEntry> out;
  for (;;) {
    KD_TRY(bool has, st.step());
    if (!has) break;
    KD_TRY(OplogEntry e, row_to_oplog_entry(st));
    if (is_sealed_payload(e.payload)) {
      KD_TRY(e.payload, open_payload(provider, std::move(e.payload)));
    }
    out.push_back(std::move(e));
  }
  return out;
}

Result<ApplyOpsResult> apply_ops(Keldarium& engine, std::span<const OplogEntry> ops) {
  diag::Span span(kReplicationTarget, "apply_ops");
  ApplyOpsResult result;
  bool backfill = false;
  for (const OplogEntry& op : ops) {
    {
      ConnGuard c = engine.conn();
      KD_TRY(bool known, op_known(*c, op.op_id));
      if (known) {
        ++result.ops_skipped;
        continue;
      }
    }
    if (op.hlc.size() == 16) {
      KD_TRY(HLC stamp, HLC::from_bytes(op.hlc));
      if (!within_skew(stamp, now_ms())) {
        return KeldariumError::invalid_hlc("operation " + op.op_id + " is stamped " +
                                           std::to_string(stamp.wall_ms) + " ms, more than " +
                                           std::to_string(kMaxHlcSkewMs) + " ms ahead of this engine's clock");
      }
      (void)engine.merge_hlc(stamp);
    }
    if (op.op_type == "record" || op.op_type == "relate") backfill = true;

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
      if (known) {
        ++result.ops_skipped;
        continue;
      }
      // Stored first, so that an operation that has to be replayed together
      // with later ones of its object (it arrived after them) is among the
      // stored operations the replay reads.
      KD_TRY_STATUS(store_op(*c, op, body));
      KD_TRY_STATUS(materialize_held(engine, *c, op, after));
      KD_TRY_STATUS(read_cache_rows(*c, after));
      KD_TRY_STATUS(unit.commit());
    }
    finish_after_commit(engine, after);
    ++result.ops_applied;
  }
  // Received memories have no vector yet; the compactor embeds them.
  if (result.ops_applied > 0) engine.note_unembedded();
  if (result.ops_applied > 0 && backfill) {
    auto linked = backfill_memory_entities(engine);
    if (!linked.ok()) {
      KD_WARN(kReplicationTarget, "entity backfill after apply_ops failed", diag::Field{"error", linked.error().display()});
    }
  }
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
