// The record road of single memories: `record`, `record_text` and the one
// synchronous writer they share.
//
// Everything that can be computed without the writer is done first: the row's
// stored form (sealed when encryption is on), both operation payloads, the
// embedding hash and the operations' clock stamps. The writer mutex then
// covers one transaction holding the row, its session tag, both operations
// and the append to the delta index, so a refusal by the delta index (wrong
// length, buffer full), by the pending-operation cap or by any statement
// leaves nothing behind.
#include "engine/record.hpp"

#include <shared_mutex>
#include <utility>

#include "base/blob.hpp"
#include "base/diag.hpp"
#include "embedder/embedder.hpp"
#include "engine/embedding_hash.hpp"
#include "engine/importance.hpp"
#include "engine/mod.hpp"
#include "engine/oplog.hpp"
#include "engine/payload.hpp"
#include "engine/sanitize.hpp"
#include "engine/search_state.hpp"
#include "id.hpp"
#include "time.hpp"
#include "vector/delta.hpp"

namespace keldarium {

namespace {

constexpr const char* kRecordTarget = "keldarium::engine::record";
constexpr const char* kEngineTarget = "keldarium::engine";
constexpr const char* kUnitSavepoint = "record_memory";

// One unit of work on the held writer. Outside any transaction it is a plain
// BEGIN ... COMMIT: a savepoint there would copy every page it touches to a
// sub-journal, which spills to a temporary file once a memory's pages pass
// its memory limit. Inside a transaction the caller (a host's raw SQL) left
// open, it is a savepoint of that transaction.
class WriteUnit {
 public:
  static Result<WriteUnit> begin(sql::Connection& c) {
    if (c.in_transaction()) {
      KD_TRY(sql::Savepoint sp, sql::Savepoint::begin(c, kUnitSavepoint));
      return WriteUnit(c, std::move(sp));
    }
    KD_TRY(auto n, c.execute("BEGIN"));
    (void)n;
    return WriteUnit(c, std::nullopt);
  }
  WriteUnit(WriteUnit&& o) noexcept : conn_(o.conn_), savepoint_(std::move(o.savepoint_)) { o.conn_ = nullptr; }
  WriteUnit(const WriteUnit&) = delete;
  WriteUnit& operator=(const WriteUnit&) = delete;
  ~WriteUnit() { rollback(); }

  // On failure the unit has been rolled back.
  Status commit() {
    if (!conn_) return {};
    sql::Connection* c = std::exchange(conn_, nullptr);
    if (savepoint_) return savepoint_->commit();
    auto done = c->execute("COMMIT");
    if (!done.ok()) {
      (void)c->exec_batch("ROLLBACK");
      return std::move(done).error();
    }
    return {};
  }
  void rollback() {
    if (!conn_) return;
    sql::Connection* c = std::exchange(conn_, nullptr);
    if (savepoint_) {
      savepoint_->rollback();
    } else {
      (void)c->exec_batch("ROLLBACK");
    }
  }

 private:
  WriteUnit(sql::Connection& c, std::optional<sql::Savepoint> sp) : conn_(&c), savepoint_(std::move(sp)) {}
  sql::Connection* conn_;
  std::optional<sql::Savepoint> savepoint_;
};

nlohmann::json optional_text(const std::optional<std::string>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

}  // namespace

ScoringRow new_memory_scoring_row(const RecordInput& in, double now, double importance, const std::string& ns) {
  ScoringRow row;
  row.created_at = now;
  row.importance = importance;
  row.half_life = in.half_life;
  row.last_access = now;
  row.valence = in.valence;
  row.consolidation_status = "active";
  row.memory_type = in.memory_type;
  row.namespace_ = ns;
  row.access_count = 0;
  row.certainty = in.certainty;
  row.domain = in.domain;
  row.source = in.source;
  row.emotional_state = in.emotional_state;
  return row;
}

Result<StoredMemoryForm> encode_memory_for_storage(const Keldarium& engine, const std::string& text,
                                                   const nlohmann::json& metadata, std::span<const float> embedding) {
  StoredMemoryForm form;
  form.blob = serialize_f32(embedding);
  KD_TRY(form.metadata, payload_text(metadata));
  if (engine.provider()) {
    KD_TRY(form.text, engine.encrypt_text(text));
    KD_TRY(form.metadata, engine.encrypt_text(form.metadata));
    KD_TRY(form.blob, engine.encrypt_embedding(form.blob));
  } else {
    form.text = text;
  }
  return form;
}

Status insert_memory_row(sql::Connection& held, const std::string& rid, const RecordInput& in,
                         const StoredMemoryForm& form, double now, double importance, const std::string& ns,
                         uint64_t generation) {
  KD_TRY(auto n, held.execute("INSERT INTO memories (rid, type, text, embedding, created_at, updated_at, importance, "
                              "half_life, last_access, valence, metadata, namespace, certainty, domain, source, "
                              "emotional_state, embedding_generation) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, "
                              "?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17)",
                              rid, in.memory_type, form.text, form.blob, now, now, importance, in.half_life, now,
                              in.valence, form.metadata, ns, in.certainty, in.domain, in.source, in.emotional_state,
                              static_cast<int64_t>(generation)));
  (void)n;
  return {};
}

Status tag_memory_session(sql::Connection& held, const std::string& rid, const std::string& session_id) {
  KD_TRY(auto n1, held.execute("UPDATE memories SET session_id = ?1 WHERE rid = ?2", session_id, rid));
  KD_TRY(auto n2, held.execute("UPDATE sessions SET memory_count = memory_count + 1 WHERE session_id = ?1",
                               session_id));
  (void)n1, (void)n2;
  return {};
}

std::optional<std::string> active_session_for(Keldarium& engine, const std::string& ns) {
  std::shared_lock lock(engine.sessions_lock());
  const auto& map = engine.active_sessions();
  auto it = map.find(ns);
  if (it == map.end()) return std::nullopt;
  return it->second;
}

Result<std::string> record_under_guard_and_state(Keldarium& engine, std::shared_ptr<SearchState> state,
                                                 SyncWriteGuard guard, const std::string& rid,
                                                 const std::string& text, double importance, const RecordInput& in,
                                                 std::span<const float> embedding, const std::string& ns,
                                                 RecordUnitPart* part) {
  // Owned here so that both are released on every path out, after the last
  // step that ran.
  SyncWriteGuard held_guard(std::move(guard));
  std::shared_ptr<SearchState> s = std::move(state);
  const double now = now_secs();

  KD_TRY(StoredMemoryForm form, encode_memory_for_storage(engine, text, in.metadata, embedding));
  std::optional<std::string> session_id = active_session_for(engine, ns);
  const uint64_t generation = s->generation;

  // The operations, complete but for their rows.
  nlohmann::json record_payload = {{"rid", rid},
                                   {"type", in.memory_type},
                                   {"text", text},
                                   {"importance", importance},
                                   {"valence", in.valence},
                                   {"half_life", in.half_life},
                                   {"metadata", in.metadata},
                                   {"created_at", now},
                                   {"updated_at", now},
                                   {"namespace", ns},
                                   {"certainty", in.certainty},
                                   {"domain", in.domain},
                                   {"source", in.source},
                                   {"emotional_state", optional_text(in.emotional_state)}};
  KD_TRY(record_payload, seal_payload(engine.provider(), std::move(record_payload), kRecordSealedFields));
  KD_TRY(std::string record_body, payload_text(record_payload));
  nlohmann::json post_payload = {{"rid", rid},          {"text", form.text},     {"namespace", ns},
                                 {"ts_secs", now},      {"domain", in.domain},   {"source", in.source}};
  KD_TRY(std::string post_body, payload_text(post_payload));
  const Bytes hash = embedding_hash(embedding);
  // Stamped before the part's own operations, so that a peer applying in
  // clock order meets the memory first.
  const OpTicket record_ticket = draw_op_ticket(engine);
  const OpTicket post_ticket = draw_op_ticket(engine);
  if (part) KD_TRY_STATUS(part->prepare(engine, rid));

  {
    ConnGuard c = engine.conn();
    // Checked before the first statement, under the writer, so that a
    // refusal leaves nothing written.
    KD_TRY_STATUS(check_pending_capacity(engine));
    KD_TRY(WriteUnit unit, WriteUnit::begin(*c));
    int64_t counted = 0;
    auto undo = [&](KeldariumError err) -> KeldariumError {
      unit.rollback();
      uncount_pending(engine, counted);
      return err;
    };
    if (auto st = insert_memory_row(*c, rid, in, form, now, importance, ns, generation); !st.ok())
      return undo(std::move(st).error());
    if (session_id) {
      if (auto st = tag_memory_session(*c, rid, *session_id); !st.ok()) return undo(std::move(st).error());
    }
    if (auto st = insert_op_held(engine, *c, record_ticket, kRecordOpType, rid, record_body, hash, generation);
        !st.ok())
      return undo(std::move(st).error());
    auto pending = insert_pending_op_held(engine, *c, post_ticket, kRecordPostOpType, rid, post_body, std::nullopt,
                                          std::nullopt);
    if (!pending.ok()) return undo(std::move(pending).error());
    counted = *pending ? 1 : 0;
    if (part) {
      if (auto st = part->write(engine, *c, rid, generation); !st.ok()) return undo(std::move(st).error());
    }
    const uint64_t seq = engine.write_seq().fetch_add(1) + 1;
    if (auto st = s->delta->append(rid, embedding, seq); !st.ok()) return undo(std::move(st).error());
    if (auto st = unit.commit(); !st.ok()) {
      // The unit has rolled back; the vector must go too.
      uncount_pending(engine, counted);
      s->delta->tombstone(rid, engine.write_seq().fetch_add(1) + 1);
      return std::move(st).error();
    }
  }
  engine.scoring_cache().insert(rid, new_memory_scoring_row(in, now, importance, ns));
  return rid;
}

Result<std::string> record(Keldarium& engine, const RecordInput& in) {
  diag::Span span(kRecordTarget, "record");
  std::string text = sanitize_tool_call_artifacts(in.text);
  std::string ns = effective_namespace(in.namespace_);
  KD_TRY(double importance, calibrate_importance(engine, ns, in.importance));
  SyncWriteGuard guard(engine.write_router());
  std::shared_ptr<SearchState> state = engine.search_state();
  return record_under_guard_and_state(engine, std::move(state), std::move(guard), new_id(), text, importance, in,
                                      in.embedding, ns);
}

Result<std::string> record_text(Keldarium& engine, const RecordInput& in) {
  std::string text = sanitize_tool_call_artifacts(in.text);
  KD_TRY(double importance, calibrate_importance(engine, in.namespace_, in.importance));
  for (int attempt = 0;; ++attempt) {
    uint64_t generation;
    std::optional<std::string> digest;
    std::shared_ptr<Embedder> embedder;
    {
      std::shared_ptr<SearchState> before = engine.search_state();
      if (!before->embedder) return KeldariumError::no_embedder();
      generation = before->generation;
      digest = before->digest;
      embedder = before->embedder;
    }
    // No lock of any kind is held while the embedder runs.
    auto vector = embedder->embed(text);
    if (!vector.ok()) return KeldariumError::inference(vector.error().display());
    embedder.reset();

    SyncWriteGuard guard(engine.write_router());
    std::shared_ptr<SearchState> after = engine.search_state();
    if (after->generation == generation && after->digest == digest) {
      return record_under_guard_and_state(engine, std::move(after), std::move(guard), new_id(), text, importance, in,
                                          vector.value(), in.namespace_);
    }
    if (attempt == kRecordTextMaxRetries) {
      return KeldariumError::stale_search_generation(after->generation, generation);
    }
    KD_INFO(kEngineTarget, "record_text: SearchState advanced mid-embed, retrying", diag::Field{"gen_pre", generation},
            diag::Field{"gen_post", after->generation});
  }
}

}  // namespace keldarium
