// The record road of single memories: `record`, `record_text` and the one
// synchronous writer they share.
//
// Everything that can be computed without the writer is done first: the row's
// stored form (sealed when encryption is on), both operation payloads and the
// embedding hash. The operations' clock stamps are drawn in the unit, under
// the file's write lock, so that they sort after every operation committed
// before them. The record then queues for
// the writer (engine/record_group.hpp): records that arrive together share
// one transaction and one commit, each in a savepoint of its own. A record's
// calibration statistics, row, session tag, both operations and the append
// to the delta index are written in that transaction, so a refusal by the
// delta index (wrong length, buffer full), by the pending-operation cap or by
// any statement leaves nothing behind but the statistics, and a refused
// record does not undo the others of its group.
#include "engine/record.hpp"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <limits>
#include <utility>

#include "base/blob.hpp"
#include "base/diag.hpp"
#include "base/diag_targets.hpp"
#include "embedder/embedder.hpp"
#include "engine/embedding_hash.hpp"
#include "engine/importance.hpp"
#include "engine/mod.hpp"
#include "engine/oplog.hpp"
#include "engine/payload.hpp"
#include "engine/sanitize.hpp"
#include "engine/search_state.hpp"
#include "engine/session.hpp"
#include "id.hpp"
#include "time.hpp"
#include "vector/delta.hpp"

namespace keldarium {

namespace {


std::string number_text(double v) {
  if (std::isnan(v)) return "nan";
  return v > 0 ? "inf" : "-inf";
}

}  // namespace

Status check_record_numbers(const RecordInput& in, std::string_view what) {
  const std::pair<const char*, double> numbers[] = {
      {"importance", in.importance}, {"valence", in.valence}, {"half_life", in.half_life}, {"certainty", in.certainty}};
  for (const auto& [name, value] : numbers) {
    if (std::isfinite(value)) continue;
    std::string text(what);
    if (!text.empty()) text += ": ";
    text += name;
    text += " must be a finite number, got ";
    text += number_text(value);
    return KeldariumError::invalid_input(std::move(text));
  }
  return {};
}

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

namespace {

// The column list and its count must agree: every insert binds by the count.
constexpr int count_columns(std::string_view list) {
  int n = 1;
  for (char ch : list) n += ch == ',' ? 1 : 0;
  return n;
}
static_assert(count_columns(kMemoryInsertColumns) == kMemoryInsertColumnCount);

}  // namespace

void bind_memory_row(sql::Stmt& st, int first, const std::string& rid, const RecordInput& in,
                     const StoredMemoryForm& form, double now, double importance, const std::string& ns,
                     uint64_t generation) {
  st.bind(first + 0, rid);
  st.bind(first + 1, in.memory_type);
  st.bind(first + 2, form.text);
  st.bind(first + 3, form.blob);
  st.bind(first + 4, now);
  st.bind(first + 5, now);
  st.bind(first + 6, importance);
  st.bind(first + 7, in.half_life);
  st.bind(first + 8, now);
  st.bind(first + 9, in.valence);
  st.bind(first + 10, form.metadata);
  st.bind(first + 11, ns);
  st.bind(first + 12, in.certainty);
  st.bind(first + 13, in.domain);
  st.bind(first + 14, in.source);
  st.bind(first + 15, in.emotional_state);
  st.bind(first + 16, static_cast<int64_t>(generation));
}

Status insert_memory_row(sql::Connection& held, const std::string& rid, const RecordInput& in,
                         const StoredMemoryForm& form, double now, double importance, const std::string& ns,
                         uint64_t generation) {
  static const std::string kInsert = std::string("INSERT INTO memories (") + kMemoryInsertColumns + ") VALUES (" +
                                     sql::placeholders(kMemoryInsertColumnCount) + ")";
  KD_TRY(sql::Stmt st, held.prepare(kInsert));
  bind_memory_row(st, 1, rid, in, form, now, importance, ns, generation);
  KD_TRY(auto n, st.run());
  (void)n;
  return {};
}

Result<std::string> rid_after_stored(sql::Connection& held, const std::string& minted) {
  // Ids above the greatest of this form cannot be passed by any id of it.
  static constexpr const char* kGreatestId = "ffffffff-ffff-7fff-bfff-ffffffffffff";
  KD_TRY(std::optional<std::string> greatest,
         held.query_opt("SELECT rid FROM memories WHERE rid <= ?1 ORDER BY rid DESC LIMIT 1",
                        [](const sql::Stmt& s) { return s.get_text(0); }, kGreatestId));
  if (!greatest || minted > *greatest) return minted;
  return new_id_after(*greatest);
}

Status tag_memory_session(sql::Connection& held, const std::string& rid, const std::string& session_id) {
  KD_TRY(auto n1, held.execute("UPDATE memories SET session_id = ?1 WHERE rid = ?2", session_id, rid));
  KD_TRY(auto n2, held.execute("UPDATE sessions SET memory_count = memory_count + 1 WHERE session_id = ?1 "
                               "AND status = 'active'",
                               session_id));
  (void)n1, (void)n2;
  return {};
}

// One record on its way to the writer. The caller fills in everything up to
// `part`; the leader of its group sets the rest.
struct PendingRecord {
  std::shared_ptr<SearchState> state;
  const RecordInput* in = nullptr;
  std::string rid;
  std::string ns;
  // When set, the importance is calibrated on the held writer, in the unit.
  std::optional<double> raw_importance;
  double importance = 0.0;
  double now = 0.0;
  StoredMemoryForm form;
  uint64_t generation = 0;
  // Sealed already; its "importance" is filled in under the writer.
  nlohmann::json record_payload;
  nlohmann::json post_payload;
  std::string post_body;
  Bytes hash;
  OpTicket record_ticket;
  OpTicket post_ticket;
  std::span<const float> embedding;
  RecordUnitPart* part = nullptr;

  // Set for a record of a unit of several: its vector is appended with the
  // others once every row is written, not by `write_record`.
  bool defer_append = false;

  Status outcome;
  int64_t counted = 0;
  bool appended = false;
  // Under the group's mutex: set when the leader is done with the record.
  bool done = false;
  // Wakes this caller alone: its record is done, or it is to lead next.
  std::condition_variable wake;
};

namespace {

constexpr const char* kRecordSavepoint = "record_memory";

// Puts the record under another id: everything prepared that names it.
Status rename_record(Keldarium& engine, PendingRecord& r, std::string rid) {
  r.rid = std::move(rid);
  r.record_payload["rid"] = r.rid;
  r.post_payload["rid"] = r.rid;
  KD_TRY(r.post_body, payload_text(r.post_payload));
  if (r.part) KD_TRY_STATUS(r.part->prepare(engine, r.rid));
  return {};
}

// The memory's own writes, on the held writer: checked against the pending
// cap before the first statement, its vector appended last.
Status write_record(Keldarium& engine, sql::Connection& c, PendingRecord& r) {
  KD_TRY_STATUS(check_pending_capacity(engine, c));
  KD_TRY(std::string rid, rid_after_stored(c, r.rid));
  if (rid != r.rid) KD_TRY_STATUS(rename_record(engine, r, std::move(rid)));
  r.record_payload["importance"] = r.importance;
  KD_TRY(std::string record_body, payload_text(r.record_payload));
  const RecordInput& in = *r.in;
  // Stamped before the part's own operations, so that a peer applying in
  // clock order meets the memory first.
  KD_TRY(r.record_ticket, draw_op_ticket(engine, c));
  KD_TRY(r.post_ticket, draw_op_ticket(engine, c));
  KD_TRY_STATUS(insert_memory_row(c, r.rid, in, r.form, r.now, r.importance, r.ns, r.generation));
  KD_TRY(const std::optional<std::string> session_id, active_session_held(c, r.ns));
  if (session_id) KD_TRY_STATUS(tag_memory_session(c, r.rid, *session_id));
  KD_TRY_STATUS(insert_op_held(engine, c, r.record_ticket, kRecordOpType, r.rid, record_body, r.hash, r.generation));
  KD_TRY(bool counted, insert_pending_op_held(engine, c, r.post_ticket, kRecordPostOpType, r.rid, r.post_body,
                                              std::nullopt, std::nullopt));
  r.counted = counted ? 1 : 0;
  if (r.part) KD_TRY_STATUS(r.part->write(engine, c, r.rid, r.generation));
  if (r.defer_append) return {};
  const uint64_t seq = engine.write_seq().fetch_add(1) + 1;
  KD_TRY_STATUS(r.state->delta->append(r.rid, r.embedding, seq));
  r.appended = true;
  return {};
}

// Takes back what a record that will not be committed left outside the
// database: its pending count and its vector.
void undo_outside(Keldarium& engine, PendingRecord& r) {
  uncount_pending(engine, std::exchange(r.counted, 0));
  if (std::exchange(r.appended, false)) r.state->delta->tombstone(r.rid, engine.write_seq().fetch_add(1) + 1);
}

// Writes a group in one unit on the held writer. A record alone needs no
// savepoint of its own (its failure rolls the unit back, and its statistics
// are written again after); in a group each record has one, and its
// statistics are written before it, so they stay when it is refused.
void write_group(Keldarium& engine, sql::Connection& c, const std::vector<PendingRecord*>& group) {
  auto unit = sql::Savepoint::begin(c, kRecordSavepoint);
  if (!unit.ok()) {
    for (PendingRecord* r : group) r->outcome = unit.error();
    return;
  }
  const bool alone = group.size() == 1;
  for (PendingRecord* r : group) {
    if (r->raw_importance) {
      auto calibrated = calibrate_importance_held(c, r->ns, *r->raw_importance);
      if (!calibrated.ok()) {
        r->outcome = std::move(calibrated).error();
        continue;
      }
      r->importance = *calibrated;
    }
    std::optional<sql::Savepoint> own;
    if (!alone) {
      auto sp = sql::Savepoint::begin(c, kRecordSavepoint);
      if (!sp.ok()) {
        r->outcome = std::move(sp).error();
        continue;
      }
      own.emplace(std::move(*sp));
    }
    Status st = write_record(engine, c, *r);
    if (st.ok() && own) st = own->commit();
    if (st.ok()) continue;
    if (own) own->rollback();
    undo_outside(engine, *r);
    r->outcome = std::move(st).error();
    if (alone) {
      unit->rollback();
      if (r->raw_importance) (void)calibrate_importance_unit(c, r->ns, *r->raw_importance);
      return;
    }
    if (!c.in_transaction()) {
      // Some failures (a full disk, an I/O error) make SQLite roll the whole
      // transaction back: the records written before are gone too, and the
      // rest must not run outside a transaction.
      for (PendingRecord* other : group) {
        if (other == r) continue;
        undo_outside(engine, *other);
        if (other->outcome.ok()) other->outcome = r->outcome.error();
      }
      unit->rollback();
      return;
    }
  }
  if (auto st = unit->commit(); !st.ok()) {
    for (PendingRecord* r : group) {
      if (!r->outcome.ok()) continue;
      undo_outside(engine, *r);
      r->outcome = st.error();
    }
  }
}

// Queues the record and returns once the commit holding it is done (or it
// was refused). See engine/record_group.hpp.
Status commit_in_group(Keldarium& engine, PendingRecord& r) {
  RecordGroup& g = engine.record_group();
  std::unique_lock<std::mutex> lock(g.mu);
  g.waiting.push_back(&r);
  while (!r.done) {
    if (g.leader) {
      r.wake.wait(lock);
      continue;
    }
    g.leader = true;
    lock.unlock();
    std::vector<PendingRecord*> group;
    {
      // The writer first: records that queue while it is awaited join.
      ConnGuard c = engine.conn();
      lock.lock();
      const size_t n = std::min(g.waiting.size(), kMaxRecordGroup);
      group.assign(g.waiting.begin(), g.waiting.begin() + static_cast<std::ptrdiff_t>(n));
      g.waiting.erase(g.waiting.begin(), g.waiting.begin() + static_cast<std::ptrdiff_t>(n));
      lock.unlock();
      write_group(engine, *c, group);
    }
    lock.lock();
    g.leader = false;
    for (PendingRecord* p : group) {
      p->done = true;
      if (p != &r) p->wake.notify_one();
    }
    // The first of those still waiting leads the next group.
    if (!g.waiting.empty()) g.waiting.front()->wake.notify_one();
  }
  return std::move(r.outcome);
}

// Everything of a record that needs no writer: its stored form, both
// operation payloads and the embedding hash.
Status prepare_record(Keldarium& engine, PendingRecord& r, const std::string& text, const RecordInput& in,
                      std::span<const float> embedding, const std::string& ns, RecordUnitPart* part) {
  KD_TRY(r.form, encode_memory_for_storage(engine, text, in.metadata, embedding));
  // The operations, complete but for their rows (and the "record"
  // operation's importance, when it is calibrated under the writer).
  KD_TRY(r.record_payload,
         seal_payload(engine.provider(), record_op_payload(r.rid, in, text, r.now, ns), kRecordSealedFields));
  r.post_payload = {{"rid", r.rid},     {"text", r.form.text}, {"namespace", ns},
                    {"ts_secs", r.now}, {"domain", in.domain}, {"source", in.source}};
  KD_TRY(r.post_body, payload_text(r.post_payload));
  r.hash = embedding_hash(embedding);
  if (part) KD_TRY_STATUS(part->prepare(engine, r.rid));
  return {};
}

// Everything of a record that needs no writer, then the writer through its
// group. `raw_importance` set means calibrate under the writer; otherwise
// `importance` is already calibrated.
Result<std::string> write_memory(Keldarium& engine, std::shared_ptr<SearchState> state, const std::string& rid,
                                 const std::string& text, std::optional<double> raw_importance, double importance,
                                 const RecordInput& in, std::span<const float> embedding, const std::string& ns,
                                 RecordUnitPart* part) {
  PendingRecord r;
  r.state = std::move(state);
  r.in = &in;
  r.rid = rid;
  r.ns = ns;
  r.raw_importance = raw_importance;
  r.importance = importance;
  r.now = now_secs();
  r.embedding = embedding;
  r.part = part;
  r.generation = r.state->generation;
  if (Status prepared = prepare_record(engine, r, text, in, embedding, ns, part); !prepared.ok()) {
    // The statistics are updated before any check, also this one.
    if (raw_importance) KD_TRY_STATUS(calibrate_importance(engine, ns, *raw_importance));
    return std::move(prepared).error();
  }
  KD_TRY_STATUS(commit_in_group(engine, r));
  engine.scoring_cache().insert(r.rid, new_memory_scoring_row(in, r.now, r.importance, ns));
  return std::move(r.rid);
}

// Writes the records as one unit on the held writer: their calibration
// statistics, rows, session tags and operations, in order as one by one,
// then all their vectors at once (sealed with the buffer when there are more
// than it holds). Any refusal leaves none of it behind.
Status write_all_or_none(Keldarium& engine, sql::Connection& c, SearchState& state,
                         std::deque<PendingRecord>& records) {
  KD_TRY(sql::Savepoint unit, sql::Savepoint::begin(c, kRecordSavepoint));
  std::vector<DeltaEntry> entries;
  auto undo = [&](KeldariumError err, bool appended) -> KeldariumError {
    unit.rollback();
    for (PendingRecord& r : records) {
      uncount_pending(engine, std::exchange(r.counted, 0));
      if (appended) state.delta->tombstone(r.rid, engine.write_seq().fetch_add(1) + 1);
    }
    return err;
  };
  for (PendingRecord& r : records) {
    if (r.raw_importance) {
      auto calibrated = calibrate_importance_held(c, r.ns, *r.raw_importance);
      if (!calibrated.ok()) return undo(std::move(calibrated).error(), false);
      r.importance = *calibrated;
    }
    if (Status st = write_record(engine, c, r); !st.ok()) return undo(std::move(st).error(), false);
  }
  entries.reserve(records.size());
  for (PendingRecord& r : records) {
    entries.push_back(DeltaEntry{r.rid, std::vector<float>(r.embedding.begin(), r.embedding.end()),
                                 engine.write_seq().fetch_add(1) + 1, false});
  }
  const bool oversized = records.size() > state.delta->max_delta();
  Status appended = oversized ? state.delta->seal_batch(std::move(entries)) : state.delta->append_many(std::move(entries));
  if (!appended.ok()) return undo(std::move(appended).error(), false);
  if (Status st = unit.commit(); !st.ok()) return undo(std::move(st).error(), true);
  return {};
}

}  // namespace

nlohmann::json record_op_payload(const std::string& rid, const RecordInput& in, const std::string& text, double now,
                                 const std::string& ns) {
  return {{"rid", rid},
          {"type", in.memory_type},
          {"text", text},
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
}

Result<std::string> record_under_guard_and_state(Keldarium& engine, std::shared_ptr<SearchState> state,
                                                 SyncWriteGuard guard, const std::string& rid,
                                                 const std::string& text, double importance, const RecordInput& in,
                                                 std::span<const float> embedding, const std::string& ns,
                                                 RecordUnitPart* part) {
  // Released on every path out, after the last step that ran.
  SyncWriteGuard held_guard(std::move(guard));
  return write_memory(engine, std::move(state), rid, text, std::nullopt, importance, in, embedding, ns, part);
}

Result<std::string> record(Keldarium& engine, const RecordInput& in) {
  diag::Span span(kRecordTarget, "record");
  KD_TRY_STATUS(check_record_numbers(in));
  std::string text = sanitize_tool_call_artifacts(in.text);
  std::string ns = effective_namespace(in.namespace_);
  SyncWriteGuard guard(engine.write_router());
  // Calibrated on the writer, in the record's own commit.
  return write_memory(engine, engine.search_state(), new_id(), text, in.importance, 0.0, in, in.embedding, ns,
                      nullptr);
}

namespace {

// The embedder a record starts with and the search state it belongs to: the
// record is written only if the state is still that one once the vectors
// are made (no lock is held while the embedder runs).
struct EmbedderAtStart {
  uint64_t generation = 0;
  std::optional<std::string> digest;
  std::shared_ptr<Embedder> embedder;
};

Result<EmbedderAtStart> embedder_at_start(Keldarium& engine) {
  std::shared_ptr<SearchState> before = engine.search_state();
  if (!before->embedder) return KeldariumError::no_embedder();
  return EmbedderAtStart{before->generation, before->digest, before->embedder};
}

}  // namespace

Result<std::string> record_text(Keldarium& engine, const RecordInput& in) {
  KD_TRY_STATUS(check_record_numbers(in));
  std::string text = sanitize_tool_call_artifacts(in.text);
  KD_TRY(double importance, calibrate_importance(engine, in.namespace_, in.importance));
  for (int attempt = 0;; ++attempt) {
    KD_TRY(EmbedderAtStart start, embedder_at_start(engine));
    const uint64_t generation = start.generation;
    const std::optional<std::string>& digest = start.digest;
    std::shared_ptr<Embedder>& embedder = start.embedder;
    // No lock of any kind is held while the embedder runs.
    auto vector = embedder->embed(text);
    if (!vector.ok()) return KeldariumError::inference(vector.error().display());
    embedder.reset();

    SyncWriteGuard guard(engine.write_router());
    std::shared_ptr<SearchState> after = engine.search_state();
    if (after->generation == generation && after->digest == digest) {
      return record_under_guard_and_state(engine, std::move(after), std::move(guard), new_id(), text, importance, in,
                                          vector.value(), effective_namespace(in.namespace_));
    }
    if (attempt == kRecordTextMaxRetries) {
      return KeldariumError::stale_search_generation(after->generation, generation);
    }
    KD_INFO(kEngineTarget, "record_text: SearchState advanced mid-embed, retrying", diag::Field{"gen_pre", generation},
            diag::Field{"gen_post", after->generation});
  }
}

Result<std::vector<std::string>> record_texts_as_one(Keldarium& engine, const std::vector<RecordInput>& inputs) {
  std::vector<std::string> texts;
  texts.reserve(inputs.size());
  for (const RecordInput& in : inputs) {
    KD_TRY_STATUS(check_record_numbers(in));
    texts.push_back(sanitize_tool_call_artifacts(in.text));
  }
  if (inputs.empty()) return std::vector<std::string>{};
  for (int attempt = 0;; ++attempt) {
    KD_TRY(EmbedderAtStart start, embedder_at_start(engine));
    const uint64_t generation = start.generation;
    const std::optional<std::string>& digest = start.digest;
    std::shared_ptr<Embedder>& embedder = start.embedder;
    // No lock of any kind is held while the embedder runs.
    std::vector<std::vector<float>> vectors;
    vectors.reserve(texts.size());
    for (const std::string& text : texts) {
      auto vector = embedder->embed(text);
      if (!vector.ok()) return KeldariumError::inference(vector.error().display());
      vectors.push_back(std::move(vector).value());
    }
    embedder.reset();

    SyncWriteGuard guard(engine.write_router());
    std::shared_ptr<SearchState> state = engine.search_state();
    if (state->generation != generation || state->digest != digest) {
      if (attempt == kRecordTextMaxRetries) {
        return KeldariumError::stale_search_generation(state->generation, generation);
      }
      continue;
    }
    // Not movable (each holds its own condition variable): a deque keeps them
    // where they were made.
    std::deque<PendingRecord> records;
    for (size_t i = 0; i < inputs.size(); ++i) {
      PendingRecord& r = records.emplace_back();
      r.state = state;
      r.in = &inputs[i];
      r.rid = new_id();
      r.ns = effective_namespace(inputs[i].namespace_);
      r.raw_importance = inputs[i].importance;
      r.now = now_secs();
      r.embedding = vectors[i];
      r.generation = state->generation;
      r.defer_append = true;
      KD_TRY_STATUS(prepare_record(engine, r, texts[i], inputs[i], vectors[i], r.ns, nullptr));
    }
    {
      ConnGuard c = engine.conn();
      KD_TRY_STATUS(write_all_or_none(engine, *c, *state, records));
    }
    std::vector<std::string> rids;
    rids.reserve(records.size());
    for (size_t i = 0; i < inputs.size(); ++i) {
      PendingRecord& r = records[i];
      engine.scoring_cache().insert(r.rid, new_memory_scoring_row(inputs[i], r.now, r.importance, r.ns));
      rids.push_back(std::move(r.rid));
    }
    // Until it is done the sealed vectors are found by the buffer's scan; a
    // failed compaction leaves them there for the compactor's next one.
    if (inputs.size() > state->delta->max_delta()) (void)state->delta->compact();
    return rids;
  }
}

}  // namespace keldarium
