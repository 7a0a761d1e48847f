#include "engine/mod.hpp"

#include <malloc.h>

#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <map>
#include <thread>
#include <string>
#include <utility>

#include "base/base64.hpp"
#include "base/blob.hpp"
#include "base/diag.hpp"
#include "base/diag_targets.hpp"
#include "cognition/consolidation.hpp"
#include "engine/checkpoint.hpp"
#include "engine/env.hpp"
#include "engine/graph_ops.hpp"
#include "distributed/replication.hpp"
#include "distributed/seed_categories.hpp"
#include "embedder/embedder.hpp"
#include "engine/indices.hpp"
#include "engine/migrations.hpp"
#include "engine/oplog.hpp"
#include "engine/other_writers.hpp"
#include "engine/sanitize.hpp"
#include "engine/schema.hpp"
#include "engine/search_state.hpp"
#include "engine/session.hpp"
#include "knowledge/graph_index.hpp"
#include "vector/delta.hpp"
#include "id.hpp"
#include "time.hpp"

namespace keldarium {

namespace {

// The writer keeps statement and savepoint journals in memory: a memory row
// touches some thirty pages, more than a journal holds before it spills to
// a temporary file, and that file was created and deleted on every write.
// Its checkpoints run on the checkpoint thread (engine/checkpoint.hpp), which
// replaces the automatic one set here for databases without it.
// No connection maps the database file. A page read through a map stays in
// the process's resident set for as long as the map lives, and the kernel
// maps the file's cached neighbours of every page touched along with it
// (sixteen pages a fault): the few rows a recall hydrates and stamps, the
// materializer's periodic walk of the operation log and open's count of
// pending rows each left far more of the file resident than they read,
// until most of the file counted in every engine's memory. Read through the
// file system, pages stay in the shared page cache, and each connection
// holds only its own bounded page cache; recall and batch writes measured
// no slower that way.
// The journal mode is the one setting of these that the file itself keeps,
// so it is set apart from the others (see `kept_with_rollback_journal`).
constexpr const char* kWriterPragmas =
    "PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON; PRAGMA busy_timeout=5000; "
    "PRAGMA wal_autocheckpoint=1000; PRAGMA temp_store=MEMORY; PRAGMA mmap_size=0;";
constexpr const char* kWalPragma = "PRAGMA journal_mode=WAL;";
constexpr const char* kReaderPragmas =
    "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON; PRAGMA busy_timeout=5000; "
    "PRAGMA mmap_size=0;";

uint32_t random_u32() {
  uint32_t v = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1) {
    v = static_cast<uint32_t>(now_unix_micros()) ^ 0x9e3779b9u;
  }
  return v;
}

// Turning a new file to WAL mode needs the file to itself for a moment, and
// SQLite reports another connection's hold on it at once, without calling the
// busy handler: several processes opening one new file meet exactly that. The
// pragmas are idempotent, so they run again until the busy timeout is spent,
// as any other wait for the file's locks.
Status exec_pragmas_waiting(sql::Connection& c, const char* pragmas) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(sql::kBusyTimeoutMs);
  for (;;) {
    Status status = c.exec_batch(pragmas);
    if (status.ok()) return status;
    const int code = sqlite3_extended_errcode(c.raw()) & 0xff;
    if ((code != SQLITE_BUSY && code != SQLITE_LOCKED) || std::chrono::steady_clock::now() >= deadline) return status;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// Whether the path holds a database kept with a rollback journal: one that
// SQLite or another program made, or a store switched back by hand. Turning
// it to WAL rewrites its header, so open does so only once the file is taken
// as a store; a database it refuses (tables of the same names but other
// columns, another dimension, a missing or wrong key) is left byte for byte
// as it was. A new or empty file, an in-memory one and a file already in WAL
// mode answer false and are turned first, as always.
Result<bool> kept_with_rollback_journal(sql::Connection& c) {
  KD_TRY(int64_t pages, c.query_row("PRAGMA page_count", [](const sql::Stmt& s) { return s.get_int(0); }));
  if (pages == 0) return false;
  KD_TRY(std::string mode, c.query_row("PRAGMA journal_mode", [](const sql::Stmt& s) { return s.get_text(0); }));
  return mode != "wal" && mode != "memory";
}

// Whether open finds nothing to create or upgrade: the schema at the current
// version (or a newer one), an actor id, and the wrapped data key when a
// master key is given. Any failure to read counts as "not complete".
bool file_is_complete(sql::Connection& c, bool needs_data_key) {
  auto version = read_schema_version(c);
  if (!version.ok() || !*version || **version < kSchemaVersion) return false;
  auto actor = Keldarium::get_meta(c, "actor_id");
  if (!actor.ok() || !*actor) return false;
  if (!needs_data_key) return true;
  auto dek = Keldarium::get_meta(c, "encrypted_dek");
  return dek.ok() && dek->has_value();
}

Status set_meta(sql::Connection& c, const char* key, const std::string& value) {
  KD_TRY(auto n, c.execute("INSERT OR REPLACE INTO meta (key, value) VALUES (?1, ?2)", key, value));
  (void)n;
  return {};
}

// What an engine without the key meets on a file that is encrypted.
constexpr const char* kSealedWithoutKey = "database is encrypted but no master_key provided";

// Rows that encryption would seal but that were written in the clear: opening
// such a file with a key would mark it encrypted and then fail to read them,
// or (the texts read either way: a session's notes, questions kept for
// knowledge gaps and feedback, conflict, trigger and pattern wording) leave
// them in the clear in an encrypted file. The log counts too: its memory
// content is sealed once encryption is on, and stays after the rows it
// describes were cleared away.
Result<bool> holds_plain_sealable_rows(sql::Connection& c) {
  for (const char* q : {"SELECT EXISTS(SELECT 1 FROM memories)", "SELECT EXISTS(SELECT 1 FROM conversation_turns)",
                        "SELECT EXISTS(SELECT 1 FROM tasks)", "SELECT EXISTS(SELECT 1 FROM record_revisions)",
                        "SELECT EXISTS(SELECT 1 FROM sessions WHERE summary IS NOT NULL "
                        "OR metadata NOT IN ('{}', 'null'))",
                        "SELECT EXISTS(SELECT 1 FROM recall_demand)",
                        "SELECT EXISTS(SELECT 1 FROM recall_feedback WHERE query_text IS NOT NULL "
                        "OR query_embedding IS NOT NULL)",
                        "SELECT EXISTS(SELECT 1 FROM conflicts)", "SELECT EXISTS(SELECT 1 FROM trigger_log)",
                        "SELECT EXISTS(SELECT 1 FROM patterns)"}) {
    KD_TRY(int64_t any, c.query_row(q, [](const sql::Stmt& s) { return s.get_int(0); }));
    if (any) return true;
  }
  KD_TRY(sql::Stmt kinds, c.prepare("SELECT DISTINCT op_type FROM oplog"));
  for (;;) {
    KD_TRY(bool has, kinds.step());
    if (!has) return false;
    if (!replication::sealed_fields_of(kinds.get_text(0)).empty()) return true;
  }
}

// An engine opened without a key on a file that held nothing to seal yet
// shares it with whoever opens it next with one, and that open marks the file
// encrypted under it. From then on every row this engine wrote would lie in
// the clear in an encrypted file, and stay unreadable to the engines holding
// the key. These triggers, on its writer alone (TEMP: nothing is stored in
// the file), refuse such writes once the mark is there, with the refusal an
// open without a key meets: the memories and their revisions, the turns, task
// titles and session notes, the questions and feedback kept from recalls,
// conflicts, triggers and patterns, and every operation logged (whose
// payloads carry the texts); and its workers, which cannot open the sealed
// texts, neither draw entities from them nor mark their work done.
// A guard fails its statement (FAIL) rather than aborting it: the condition
// holds for the whole statement, so the guard stops it at its first row,
// before it changed anything, and nothing is left to undo. A statement that
// cannot otherwise stop after its first change then runs without a journal
// of its own, which copies every page the statement changes.
// Each guard: its name and the write it refuses.
constexpr std::pair<const char*, const char*> kKeylessGuarded[] = {
    {"memories", "INSERT ON main.memories"},
    {"memory_texts", "UPDATE OF text, metadata ON main.memories"},
    {"revisions", "INSERT ON main.record_revisions"},
    {"turns", "INSERT ON main.conversation_turns"},
    {"tasks", "INSERT ON main.tasks"},
    {"sessions", "UPDATE OF summary, metadata ON main.sessions"},
    {"demand", "INSERT ON main.recall_demand"},
    {"demand_texts", "UPDATE OF sample_text ON main.recall_demand"},
    {"feedback", "INSERT ON main.recall_feedback"},
    {"conflicts", "INSERT ON main.conflicts"},
    {"triggers", "INSERT ON main.trigger_log"},
    {"patterns", "INSERT ON main.patterns"},
    {"pattern_texts", "UPDATE OF description, context ON main.patterns"},
    {"oplog", "INSERT ON main.oplog"},
    {"entities", "INSERT ON main.entities"},
    {"applied", "UPDATE OF applied ON main.oplog"},
};

std::string keyless_write_guards() {
  std::string sql;
  for (const auto& [name, write] : kKeylessGuarded) {
    sql += std::string("CREATE TEMP TRIGGER IF NOT EXISTS keyless_guard_") + name + " BEFORE " + write +
           " WHEN (SELECT value FROM main.meta WHERE key = 'encryption_enabled') = '1'"
           " BEGIN SELECT RAISE(FAIL, 'database is encrypted but no master_key provided'); END;\n";
  }
  return sql;
}

Result<std::optional<EncryptionProvider>> set_up_data_key(sql::Connection& c, const std::optional<Key>& master) {
  if (master) {
    KD_TRY(auto stored, Keldarium::get_meta(c, "encrypted_dek"));
    if (stored) {
      auto raw = base64_decode(*stored);
      if (!raw.ok()) return KeldariumError::encryption("DEK base64: " + raw.error().text());
      KD_TRY(Key dek, unwrap_dek(*master, *raw));
      return std::optional<EncryptionProvider>(EncryptionProvider::from_dek(dek));
    }
    KD_TRY(bool plain_rows, holds_plain_sealable_rows(c));
    if (plain_rows) {
      return KeldariumError::invalid_input(
          "database holds unencrypted data; it cannot be opened with an encryption key");
    }
    KD_TRY(Key dek, generate_key());
    KD_TRY(Bytes wrapped, wrap_dek(*master, dek));
    KD_TRY_STATUS(set_meta(c, "encrypted_dek", base64_encode(wrapped)));
    KD_TRY_STATUS(set_meta(c, "encryption_enabled", "1"));
    return std::optional<EncryptionProvider>(EncryptionProvider::from_dek(dek));
  }
  KD_TRY(auto enabled, Keldarium::get_meta(c, "encryption_enabled"));
  if (enabled && *enabled == "1") {
    return KeldariumError::encryption(kSealedWithoutKey);
  }
  return std::optional<EncryptionProvider>{};
}

// Undoes a re-embedding that a crash interrupted: staged vectors are dropped
// and the outcome recorded. Skipped when no well-formed state is stored.
Status recover_interrupted_reembed(sql::Connection& c, uint64_t active_generation) {
  auto raw = c.query_row("SELECT value FROM meta WHERE key = 'reembed_state'",
                         [](const sql::Stmt& s) -> std::optional<std::string> {
                           if (s.column_type(0) != SQLITE_TEXT) return std::nullopt;
                           return s.get_text(0);
                         });
  if (!raw.ok() || !raw->has_value()) return {};
  nlohmann::json state = nlohmann::json::parse(**raw, nullptr, false);
  if (state.is_discarded() || !state.is_object()) return {};
  auto gen_it = state.find("generation");
  if (gen_it == state.end() || !(gen_it->is_number_unsigned() ||
                                 (gen_it->is_number_integer() && gen_it->get<int64_t>() >= 0))) {
    return {};
  }
  uint64_t in_flight = gen_it->get<uint64_t>();
  std::string phase = "Probing";
  if (auto p = state.find("phase"); p != state.end() && p->is_string()) phase = p->get<std::string>();
  double now = now_secs();

  KD_TRY(auto n1, c.execute("UPDATE memories SET embedding_new = NULL, embedding_new_model = NULL "
                            "WHERE embedding_new IS NOT NULL"));
  KD_TRY(auto n2, c.execute("DELETE FROM meta WHERE key = 'reembed_state'"));
  (void)n1, (void)n2;
  std::string decision, logged_phase, reason, summary;
  const std::string active = std::to_string(active_generation), flight = std::to_string(in_flight);
  if (active_generation < in_flight) {
    decision = "discarded_staging";
    logged_phase = "Aborted";
    reason = "crash at phase " + phase + "; SQL swap not committed (active_generation=" + active +
             " < in_flight_generation=" + flight + ")";
    summary = "discarded_staging (in-flight gen " + flight + " phase " + phase + ")";
  } else {
    decision = "completed_durable";
    logged_phase = "Completed";
    reason = "crash at phase " + phase + "; SQL swap committed (active_generation=" + active +
             " >= in_flight_generation=" + flight + "); SearchState rebuilt at new generation";
    summary = "completed_durable (gen " + flight + " phase " + phase + ")";
  }
  nlohmann::json payload = {{"active_generation_after", active_generation}, {"reason", reason}, {"recovery", decision}};
  KD_TRY(auto n3, c.execute("INSERT INTO reembed_events (generation, phase, timestamp, payload_json) "
                            "VALUES (?1, ?2, ?3, ?4)",
                            static_cast<int64_t>(in_flight), logged_phase, now, payload.dump()));
  (void)n3;
  KD_WARN("keldarium::reembed::recovery", "open(): in-flight reembed detected; applied crash-recovery decision",
          diag::Field{"summary", summary});
  return {};
}

// The vector length most of the indexed memories (hot, active or
// consolidated) of an existing file store, or none for a new or empty one.
// An engine opened with another dimension would build an empty index and
// answer every recall with nothing, so open refuses it, and does so before
// its first write: the check reads only, and runs before the migrations, so
// a file from before memories had a storage tier is read without one (every
// memory it holds is in the index). Sealed vectors are longer by the seal's
// nonce and tag; `length()` reads no blob content.
Result<std::optional<uint64_t>> stored_vector_dimension(sql::Connection& c) {
  auto encrypted = c.query_row("SELECT value FROM meta WHERE key = 'encryption_enabled'",
                               [](const sql::Stmt& s) { return s.column_type(0) == SQLITE_TEXT && s.get_text(0) == "1"; });
  const size_t overhead = encrypted.ok() && *encrypted ? kSealOverheadBytes : 0;
  auto tiers = c.query_row("SELECT EXISTS(SELECT 1 FROM pragma_table_info('memories') WHERE name = 'storage_tier')",
                           [](const sql::Stmt& s) { return s.get_int(0) != 0; });
  if (!tiers.ok()) return std::optional<uint64_t>{};
  auto st = *tiers ? c.prepare("SELECT length(embedding) AS bytes, COUNT(*) AS n FROM memories WHERE "
                               "consolidation_status IN ('active', 'consolidated') AND storage_tier = 'hot' AND "
                               "typeof(embedding) = 'blob' GROUP BY bytes ORDER BY n DESC, bytes LIMIT 1")
                   : c.prepare("SELECT length(embedding) AS bytes, COUNT(*) AS n FROM memories WHERE "
                               "consolidation_status IN ('active', 'consolidated') AND typeof(embedding) = 'blob' "
                               "GROUP BY bytes ORDER BY n DESC, bytes LIMIT 1");
  if (!st.ok()) return std::optional<uint64_t>{};
  KD_TRY(bool row, st->step());
  if (!row) return std::optional<uint64_t>{};
  const int64_t bytes = st->get_int(0);
  if (bytes < static_cast<int64_t>(overhead)) return std::optional<uint64_t>{};
  return std::optional<uint64_t>(static_cast<uint64_t>(bytes - static_cast<int64_t>(overhead)) / sizeof(float));
}

// How many archived vectors decide a store's dimension when none is hot.
constexpr int64_t kArchivedDimensionSample = 64;

// The vector length of a store whose indexed memories are all archived: the
// most common length among a sample of their compressed frames, each read
// from its frame header once its seal (if any) is opened. It needs the data
// key, so it runs after the key is set up. A frame that does not open or
// decode is left out of the sample.
Result<std::optional<uint64_t>> archived_vector_dimension(sql::Connection& c,
                                                          const std::optional<EncryptionProvider>& provider) {
  std::map<uint64_t, int64_t> seen;
  KD_TRY_STATUS(c.query_each(
      "SELECT embedding FROM memories WHERE consolidation_status IN ('active', 'consolidated') AND "
      "storage_tier = 'cold' AND typeof(embedding) = 'blob' LIMIT ?1",
      [&](const sql::Stmt& s) {
        ByteView frame = s.get_blob_view(0);
        Bytes opened;
        if (provider) {
          auto plain = provider->decrypt_bytes(frame);
          if (!plain.ok()) return;
          opened = std::move(plain).value();
          frame = opened;
        }
        auto length = compressed_blob_length(frame);
        if (length.ok()) ++seen[*length / sizeof(float)];
      },
      kArchivedDimensionSample));
  // The most common length; the shorter one among equally common lengths.
  std::optional<uint64_t> dim;
  int64_t best = 0;
  for (const auto& [length, n] : seen) {
    if (n > best) dim = length, best = n;
  }
  return dim;
}

KeldariumError dimension_refused(uint64_t given, uint64_t stored) {
  return KeldariumError::invalid_input("embedding_dim " + std::to_string(given) +
                                       " does not match this database, whose stored vectors have " +
                                       std::to_string(stored) + " dimensions; open it with embedding_dim=" +
                                       std::to_string(stored));
}

// Whether connections other than the writer can open the database it holds.
// A private database cannot be: in memory (":memory:", "file::memory:"), or
// any other that SQLite gives no file name, such as a temporary file (an
// empty path, "file:") or "file:?mode=memory"; each connection that opens
// such a path gets a database of its own.
bool shared_with_other_connections(sql::Connection& w, const std::string& path) {
  if (is_memory_path(path)) return false;
  const char* name = sqlite3_db_filename(w.raw(), "main");
  return name != nullptr && name[0] != '\0';
}

// The first characters a blank namespace can begin with (Unicode
// White_Space), as [from, to) ranges of the namespace column's byte order.
constexpr std::pair<const char*, const char*> kBlankLeadRanges[] = {
    {"\t", "\x0e"},          {" ", "!"},
    {"\u0085", "\u0086"},    {"\u00a0", "\u00a1"},
    {"\u1680", "\u1681"},    {"\u2000", "\u200b"},
    {"\u2028", "\u202a"},    {"\u202f", "\u2030"},
    {"\u205f", "\u2060"},    {"\u3000", "\u3001"},
};

// Memories and sessions stored under a blank namespace (by a batch, a
// received record or a session start of an earlier version) move to
// "default", where `record` has always put its memories and where a reader's
// blank or "default" filter looks. Each range is a probe of the table's
// namespace index, so a store without such rows pays nothing. A session that
// would make a second active one of its client in "default" keeps its
// namespace.
Status fold_blank_namespaces(sql::Connection& c) {
  struct Table {
    const char* find_empty;
    const char* find_range;
    const char* fold;
  };
  static constexpr Table kTables[] = {
      {"SELECT DISTINCT namespace FROM memories WHERE namespace = ''",
       "SELECT DISTINCT namespace FROM memories WHERE namespace >= ?1 AND namespace < ?2",
       "UPDATE memories SET namespace = 'default' WHERE namespace = ?1"},
      {"SELECT DISTINCT namespace FROM sessions WHERE namespace = ''",
       "SELECT DISTINCT namespace FROM sessions WHERE namespace >= ?1 AND namespace < ?2",
       "UPDATE OR IGNORE sessions SET namespace = 'default' WHERE namespace = ?1"},
  };
  for (const Table& t : kTables) {
    std::vector<std::string> blank;
    KD_TRY_STATUS(c.query_each(t.find_empty, [&](const sql::Stmt& r) { blank.push_back(r.get_text(0)); }));
    for (const auto& [from, to] : kBlankLeadRanges) {
      KD_TRY_STATUS(c.query_each(
          t.find_range,
          [&](const sql::Stmt& r) {
            std::string ns = r.get_text(0);
            if (is_blank(ns)) blank.push_back(std::move(ns));
          },
          from, to));
    }
    for (const std::string& ns : blank) {
      KD_TRY(int64_t n, c.execute(t.fold, ns));
      (void)n;
    }
  }
  return {};
}

// Members still consolidated into a summary that was forgotten by an earlier
// version (which did not hand them back, also when it opened a file this
// version had used) go back now, as the summary's "forget" gives them back on
// every replica that receives it: decided from the same stored operation. A
// summary tombstoned without a logged forget keeps its members, as replicas
// do. The consolidation status index finds the consolidated rows; a store
// without such members writes nothing.
Status release_members_of_forgotten_summaries(sql::Connection& c) {
  struct Stranded {
    std::string member, summary;
    Bytes forget_hlc;
    std::string forget_op_id;
  };
  std::vector<Stranded> stranded;
  KD_TRY_STATUS(c.query_each(
      "SELECT m.rid, m.consolidated_into, f.hlc, f.op_id FROM memories m JOIN memories s ON s.rid = "
      "m.consolidated_into JOIN oplog f ON f.rowid = (SELECT o.rowid FROM oplog o WHERE o.target_rid = s.rid AND "
      "o.op_type = 'forget' AND o.hlc IS NOT NULL ORDER BY o.hlc, o.op_id LIMIT 1) WHERE m.consolidation_status = "
      "'consolidated' AND s.consolidation_status = 'tombstoned' ORDER BY m.consolidated_into, m.rid",
      [&](const sql::Stmt& r) { stranded.push_back({r.get_text(0), r.get_text(1), r.get_blob(2), r.get_text(3)}); }));
  if (stranded.empty()) return {};
  KD_TRY(sql::Savepoint unit, sql::Savepoint::begin(c, "release_stranded_members"));
  bool any = false;
  for (const Stranded& s : stranded) {
    KD_TRY(bool released,
           consolidate::release_member(c, s.summary, s.member, ByteView(s.forget_hlc), s.forget_op_id));
    any = any || released;
  }
  // Logged as nothing: an engine open on the file meanwhile reads its cache
  // again from the table.
  if (any) KD_TRY_STATUS(note_unlogged_memory_write(c));
  return unit.commit();
}

}  // namespace

bool is_memory_path(const std::string& path) {
  return path == ":memory:" || path.rfind("file::memory:", 0) == 0;
}

Keldarium::Keldarium() = default;

void Keldarium::bump_visible_seq(const std::string& ns, uint64_t seq) {
  std::atomic<uint64_t>* slot = nullptr;
  {
    std::shared_lock lock(visible_map_mu_);
    auto it = visible_seq_.find(ns);
    if (it != visible_seq_.end()) slot = it->second.get();
  }
  if (!slot) {
    std::unique_lock lock(visible_map_mu_);
    auto& entry = visible_seq_[ns];
    if (!entry) entry = std::make_unique<std::atomic<uint64_t>>(0);
    slot = entry.get();
  }
  uint64_t seen = slot->load();
  while (seen < seq && !slot->compare_exchange_weak(seen, seq)) {
  }
  // Taken and released before the notification, so that a waiter that has
  // just checked the value and is about to sleep cannot miss it.
  { std::lock_guard<std::mutex> wake(visibility_mu_); }
  visibility_cv_.notify_all();
}

uint64_t Keldarium::visible_seq(const std::string& ns) const {
  std::shared_lock lock(visible_map_mu_);
  auto it = visible_seq_.find(ns);
  return it == visible_seq_.end() ? 0 : it->second->load();
}

namespace {

// The names a batch brought that no materializer pass has linked the older
// memories to yet are linked before the file is let go, as every replica
// links them on receipt (left noted in the file, they would wait for the
// next open).
void link_names_left_to_passes(Keldarium& e) {
  if (auto linked = link_noted_names(e, e.pending_claims().take_new_names()); !linked.ok()) {
    KD_WARN(kEngineTarget, "entity backfill of a batch's new names at close failed",
            diag::Field{"error", linked.error().display()});
  }
}

}  // namespace

Keldarium::~Keldarium() {
  if (writer_) link_names_left_to_passes(*this);
  // Release order mirrors close(): the checkpoint thread, the writer, then
  // the pool and the in-memory state. Failures are ignored here.
  checkpointer_.reset();
  if (writer_) {
    writer_->flush_cache();
    (void)writer_->close();
  }
  read_pool_.clear();
}

Result<int64_t> Keldarium::meta_count(sql::Connection& conn, const char* key) {
  return conn.query_row("SELECT COALESCE((SELECT CAST(value AS INTEGER) FROM meta WHERE key = ?1), 0)",
                        [](const sql::Stmt& s) { return s.get_int(0); }, key);
}

Status Keldarium::count_in_meta(sql::Connection& conn, const char* key) {
  KD_TRY(int64_t n, conn.execute("INSERT INTO meta (key, value) VALUES (?1, '1') ON CONFLICT(key) DO UPDATE SET "
                                 "value = CAST(CAST(value AS INTEGER) + 1 AS TEXT)",
                                 key));
  (void)n;
  return {};
}

Result<std::optional<std::string>> Keldarium::get_meta(sql::Connection& conn, const std::string& key) {
  KD_TRY(sql::Stmt st, conn.prepare("SELECT value FROM meta WHERE key = ?1"));
  st.bind(1, key);
  KD_TRY(bool row, st.step());
  if (!row) return std::optional<std::string>{};
  if (st.column_type(0) != SQLITE_TEXT) {
    return KeldariumError::database("Invalid column type at index: 0, name: value");
  }
  return std::optional<std::string>(st.get_text(0));
}

Result<std::unique_ptr<Keldarium>> Keldarium::open(const std::string& path, uint64_t embedding_dim,
                                                   const std::optional<Key>& master_key) {
  diag::Span span(kEngineTarget, "open");
  std::unique_ptr<Keldarium> e(new Keldarium());
  e->path_ = path;
  e->embedding_dim_ = embedding_dim;

  // 1-3: writer connection, pragmas, journal mode.
  KD_TRY_STATUS(sql::check_companion_room(path));
  KD_TRY(e->writer_, sql::Connection::open(path));
  sql::Connection& w = *e->writer_;
  KD_TRY_STATUS(exec_pragmas_waiting(w, kWriterPragmas));
  KD_TRY(const bool wal_after_creation, kept_with_rollback_journal(w));
  bool wal_mode = false;
  auto turn_to_wal = [&]() -> Status {
    KD_TRY_STATUS(exec_pragmas_waiting(w, kWalPragma));
    auto mode = w.query_row("PRAGMA journal_mode", [](const sql::Stmt& s) { return s.get_text(0); });
    std::string actual = mode.ok() ? *mode : std::string();
    wal_mode = actual == "wal";
    if (actual != "wal" && path != ":memory:") {
      KD_WARN(kEngineTarget, "SQLite journal_mode pragma did not take effect", diag::Field{"expected", std::string("wal")},
              diag::Field{"actual", actual}, diag::Field{"path", path});
    }
    return {};
  };
  if (!wal_after_creation) KD_TRY_STATUS(turn_to_wal());

  KD_TRY(std::optional<uint64_t> stored_dim, stored_vector_dimension(w));
  if (stored_dim && *stored_dim != embedding_dim) return dimension_refused(embedding_dim, *stored_dim);

  // 4-14 are one unit while the file is being created or upgraded: several
  // processes opening one new (or old) file at once would otherwise each
  // migrate it, and each store an actor id, a node number and a data key of
  // its own, the last one overwriting the others while every process kept
  // using its own. The unit takes the write lock first (waiting within the
  // busy timeout), so the other processes wait and then find the file
  // complete; a failure leaves the file as it was. A file already complete
  // (current version, an actor id, the data key a master key needs) is
  // opened without holding the write lock across these steps, so that
  // reopening it does not stall other processes' writers. A file kept with a
  // rollback journal goes through the unit whole, so that a refusal leaves
  // nothing of this open behind, and is turned to WAL mode once it commits.
  std::optional<sql::Savepoint> creation;
  if (wal_after_creation || !file_is_complete(w, master_key.has_value())) {
    KD_TRY(sql::Savepoint unit, sql::Savepoint::begin(w, "open_file"));
    creation.emplace(std::move(unit));
  }

  // 4-7: migrations, the full schema, seed rows.
  int32_t new_version = kSchemaVersion;
  {
    diag::Span step(kEngineTarget, "open.schema");
    KD_TRY_STATUS(prepare_schema(w, &new_version));
    KD_TRY_STATUS(populate_seed_categories(w));
    KD_TRY_STATUS(seed_registries_inner(w));
  }

  // 14, taken before 8-13: the data key. An open that is refused for a
  // wrong or missing key must leave the file as it found it; the crash
  // recovery of 12 in particular would otherwise be consumed (its staged
  // vectors dropped, its state deleted, its outcome logged) by a process
  // that then fails, and the engine that holds the key would never see it.
  // Nothing in 8-13 is needed to unwrap the key.
  KD_TRY(e->provider_, set_up_data_key(w, master_key));
  // A store whose vectors are all archived keeps its dimension too. So far
  // open has written only within the unit above, which a refusal undoes (a
  // complete file runs no unit and has nothing written to it).
  if (!stored_dim) {
    KD_TRY(std::optional<uint64_t> archived_dim, archived_vector_dimension(w, e->provider_));
    if (archived_dim && *archived_dim != embedding_dim) return dimension_refused(embedding_dim, *archived_dim);
  }

  // 8-11: meta keys.
  KD_TRY_STATUS(set_meta(w, "schema_version", std::to_string(new_version)));
  KD_TRY(auto n9, w.execute("INSERT OR IGNORE INTO meta (key, value) VALUES ('active_generation', '0')"));
  (void)n9;
  KD_TRY(auto actor, get_meta(w, "actor_id"));
  if (actor) {
    e->actor_id_ = *actor;
  } else {
    e->actor_id_ = new_id();
    KD_TRY_STATUS(set_meta(w, "actor_id", e->actor_id_));
  }
  KD_TRY_STATUS(note_commit_order_start(w));
  KD_TRY(auto gen_text, get_meta(w, "active_generation"));
  e->active_generation_ = gen_text ? parse_unsigned(*gen_text).value_or(0) : 0;

  // 12: crash recovery of an interrupted re-embedding.
  KD_TRY_STATUS(recover_interrupted_reembed(w, e->active_generation_));

  // 13: node number.
  KD_TRY(auto node_text, get_meta(w, "node_id"));
  uint32_t node;
  if (!node_text) {
    node = random_u32();
    KD_TRY_STATUS(set_meta(w, "node_id", std::to_string(node)));
  } else if (auto parsed = parse_u32(*node_text)) {
    node = *parsed;
  } else {
    node = random_u32();
  }
  e->clock_.set_node(node);
  {
    KD_TRY(std::optional<HLC> highest, highest_log_stamp(w, now_ms(), e->actor_id_));
    if (highest) e->clock_.restore(*highest);
  }

  if (creation) KD_TRY_STATUS(creation->commit());
  if (wal_after_creation) KD_TRY_STATUS(turn_to_wal());
  if (!e->provider_ && !is_memory_path(path)) KD_TRY_STATUS(w.exec_batch(keyless_write_guards()));

  KD_TRY_STATUS(fold_blank_namespaces(w));
  KD_TRY_STATUS(release_members_of_forgotten_summaries(w));

  // 15: scoring cache.
  KD_TRY(e->other_writer_marks_, read_other_writer_marks(w));
  {
    diag::Span step(kEngineTarget, "open.scoring_cache");
    // Every row the writer changes from here on has its rowid dropped from
    // the cache's knowledge, whoever asked for the write.
    sqlite3_update_hook(w.raw(), &ScoringCache::on_row_change, &e->scoring_cache_);
    // The rowids serve the keyword stage, which never runs on a store
    // encrypted at rest.
    RowidEntries rowids;
    KD_TRY(ScoringMap rows, load_scoring_cache(w, e->is_encrypted() ? nullptr : &rowids));
    e->scoring_cache_.reset(std::move(rows), std::move(rowids));
  }

  // 16-18: vector index, graph index, active sessions.
  std::optional<HnswIndex> hnsw;
  {
    diag::Span step(kEngineTarget, "open.vector_index");
    KD_TRY(HnswIndex built, build_vec_index_with_enc(w, embedding_dim, e->provider_, e->scoring_cache_.size()));
    hnsw.emplace(std::move(built));
  }
  {
    diag::Span step(kEngineTarget, "open.graph_index");
    KD_TRY(knowledge::GraphIndex graph, knowledge::GraphIndex::build_from_db(w));
    e->graph_index_ = std::make_unique<knowledge::GraphIndex>(std::move(graph));
  }
  KD_TRY(e->active_sessions_, load_active_sessions(w));

  // 19: read pool.
  const bool shared = shared_with_other_connections(w, path);
  size_t pool = shared ? static_cast<size_t>(env_unsigned(kEnvReadPool, kDefaultReadPool)) : 0;
  for (size_t i = 0; i < pool; ++i) {
    auto pc = std::make_unique<PooledConn>();
    KD_TRY(pc->conn, sql::Connection::open(path));
    KD_TRY_STATUS(exec_pragmas_waiting(*pc->conn, kReaderPragmas));
    e->read_pool_.push_back(std::move(pc));
  }
  if (pool > 0) {
    KD_INFO(kEngineTarget, "keldarium-core: read connection pool initialized",
            diag::Field{"pool_size", static_cast<uint64_t>(pool)});
  }

  // Checkpoints off the write path, for a file database in WAL mode.
  if (shared && wal_mode) {
    KD_TRY(e->checkpointer_, WalCheckpointer::start(*e, w));
  }

  // 20: pending count.
  auto pending = w.query_row("SELECT COUNT(*) FROM oplog WHERE applied = 0", [](const sql::Stmt& s) { return s.get_int(0); });
  e->pending_ops_.store(pending.ok() ? *pending : 0);

  // 21-22: delta index and the first search state.
  uint64_t delta_max = std::max(env_unsigned(kEnvDeltaMax, kDefaultDeltaMax), kMinDeltaMax);
  uint64_t max_age = env_unsigned(kEnvMaxDirtyAgeSecs, kDefaultMaxDirtyAgeSecs);
  e->search_state_.store(first_search_state(*e, std::move(*hnsw), delta_max, max_age));
  // A process that received a member's forget and ended before it forgot
  // the summary quoting that member left the summary standing. The open
  // stands whatever this gives; the next open looks again.
  if (auto forgotten = replication::forget_summaries_of_members_forgotten_before(*e); !forgotten.ok()) {
    KD_WARN(kEngineTarget, "summaries of forgotten members not forgotten at open",
            diag::Field{"error", forgotten.error().display()});
  }
  // Names a process noted for linking and did not live to link.
  if (auto linked = link_names_left_noted(*e); !linked.ok()) {
    KD_WARN(kEngineTarget, "entity backfill of names left noted failed at open",
            diag::Field{"error", linked.error().display()});
  }
  // The writer's page cache holds what the builds above read (the scan of
  // every stored vector); later writes read what they need again.
  sqlite3_db_release_memory(w.raw());
#if defined(__GLIBC__)
  // Building the index and the caches freed far more small blocks than it
  // kept (every stored vector passed through a blob and a decoded copy, and
  // the linking threads' arenas); without this they stay resident, unused,
  // for the engine's life.
  malloc_trim(0);
#endif
  return e;
}

Result<std::unique_ptr<Keldarium>> Keldarium::open_plain(const std::string& path, uint64_t embedding_dim) {
  KD_TRY(auto e, open(path, embedding_dim, std::nullopt));
  e->auto_attach_bundled_embedder();
  return e;
}

Result<std::unique_ptr<Keldarium>> Keldarium::new_encrypted(const std::string& path, uint64_t embedding_dim,
                                                            const Key& master_key) {
  KD_TRY(auto e, open(path, embedding_dim, master_key));
  e->auto_attach_bundled_embedder();
  return e;
}

Result<std::unique_ptr<Keldarium>> Keldarium::with_default(const std::string& path) {
  return open_plain(path, 64);
}

Status Keldarium::close(std::unique_ptr<Keldarium> e) {
  if (!e) return {};
  if (e->writer_) link_names_left_to_passes(*e);
  Status result;
  e->checkpointer_.reset();
  if (e->writer_) {
    result = e->writer_->close();
    e->writer_.reset();
  }
  e->read_pool_.clear();
  e.reset();
  return result;
}

ConnGuard Keldarium::conn() { return ConnGuard(std::unique_lock<std::mutex>(writer_mu_), *writer_); }

std::optional<ConnGuard> Keldarium::try_conn() {
  std::unique_lock<std::mutex> lock(writer_mu_, std::try_to_lock);
  if (!lock.owns_lock()) return std::nullopt;
  return ConnGuard(std::move(lock), *writer_);
}

ConnGuard Keldarium::read_conn() {
  if (read_pool_.empty()) return conn();
  size_t n = read_pool_.size();
  size_t start = static_cast<size_t>(read_cursor_.fetch_add(1) % n);
  for (size_t i = 0; i < n; ++i) {
    PooledConn& pc = *read_pool_[(start + i) % n];
    std::unique_lock<std::mutex> lock(pc.mu, std::try_to_lock);
    if (lock.owns_lock()) return ConnGuard(std::move(lock), *pc.conn);
  }
  PooledConn& pc = *read_pool_[start];
  return ConnGuard(std::unique_lock<std::mutex>(pc.mu), *pc.conn);
}

std::optional<ConnGuard> Keldarium::try_read_conn() {
  size_t n = read_pool_.size();
  if (n == 0) return std::nullopt;
  size_t start = static_cast<size_t>(read_cursor_.fetch_add(1) % n);
  for (size_t i = 0; i < n; ++i) {
    PooledConn& pc = *read_pool_[(start + i) % n];
    std::unique_lock<std::mutex> lock(pc.mu, std::try_to_lock);
    if (lock.owns_lock()) return ConnGuard(std::move(lock), *pc.conn);
  }
  return std::nullopt;
}

uint64_t Keldarium::current_generation() const {
  auto s = search_state_.load();
  return s ? s->generation : 0;
}

Result<std::string> Keldarium::encrypt_text(const std::string& text) const {
  if (!provider_) return text;
  return provider_->encrypt_string(text);
}

Status Keldarium::refuse_once_sealed_elsewhere() {
  if (provider_) return {};
  if (!sealed_elsewhere_.load(std::memory_order_acquire)) {
    // A private in-memory database has no other opener.
    if (is_memory_path(path_)) return {};
    std::optional<std::string> enabled;
    {
      ConnGuard c = read_conn();
      KD_TRY(enabled, get_meta(*c, "encryption_enabled"));
    }
    if (enabled != "1") return {};
    sealed_elsewhere_.store(true, std::memory_order_release);
  }
  return KeldariumError::encryption(kSealedWithoutKey);
}

Result<std::string> Keldarium::decrypt_text(const std::string& stored) const {
  if (!provider_) return stored;
  return provider_->decrypt_string(stored);
}

Result<Bytes> Keldarium::encrypt_embedding(const Bytes& blob) const {
  if (!provider_) return blob;
  return provider_->encrypt_bytes(blob);
}

Result<Bytes> Keldarium::decrypt_embedding(const Bytes& stored) const {
  if (!provider_) return stored;
  return provider_->decrypt_bytes(stored);
}

}  // namespace keldarium
