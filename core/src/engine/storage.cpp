// Archive, hydrate and evict.
//
// A move reads the stored blob, transforms it (open, compress or decompress,
// seal) and writes the row and its operation in one unit on the writer; the
// operation's clock stamp is drawn before the writer is taken. Archive takes
// the vector out of the index after its commit (a removal cannot fail).
// Hydrate appends the vector inside its unit, before the commit, and takes it
// back when the commit fails, as the record road does: the row turns hot
// exactly when its vector is searchable again.
#include "engine/storage.hpp"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "base/blob.hpp"
#include "base/diag.hpp"
#include "engine/indices.hpp"
#include "engine/lifecycle.hpp"
#include "engine/mod.hpp"
#include "engine/oplog.hpp"
#include "engine/row_read.hpp"
#include "engine/search_state.hpp"
#include "time.hpp"
#include "vector/delta.hpp"

namespace keldarium {

namespace {

constexpr const char* kStorageTarget = "keldarium::engine::storage";
constexpr const char* kArchiveSavepoint = "archive_memory";
constexpr const char* kHydrateSavepoint = "hydrate_memory";

struct StoredRow {
  Bytes blob;
  std::string status;
};

// The row's blob and status, read to completion so that no statement is
// left running when the unit commits. An embedding that is not a blob is a
// database error, but for `unembedded_refusal`: archive names its own
// refusal of a memory that has no vector yet (one received from a peer,
// embedded here once the engine has an embedder), which has nothing to move.
Result<std::optional<StoredRow>> read_stored(sql::Connection& c, const char* sql, const std::string& rid,
                                             const char* unembedded_refusal) {
  KD_TRY(sql::Stmt st, c.prepare(sql));
  st.bind(1, rid);
  KD_TRY(bool has, st.step());
  if (!has) return std::optional<StoredRow>{};
  if (unembedded_refusal != nullptr && st.column_type(0) == SQLITE_NULL) {
    return KeldariumError::invalid_input(std::string(unembedded_refusal) + rid + " has no vector yet");
  }
  if (st.column_type(0) != SQLITE_BLOB) return row_read::wrong_type(st, 0);
  StoredRow row;
  row.blob = st.get_blob(0);
  KD_TRY(row.status, row_read::text(st, 1));
  return std::optional<StoredRow>{std::move(row)};
}

// `archive`; with `damaged` given, a vector that does not decode is put
// there (nothing written, false returned) instead of failing the call.
Result<bool> archive_one(Keldarium& engine, const std::string& rid, std::optional<KeldariumError>* damaged);

}  // namespace

double retention_score(double importance, double half_life, double last_access, double created_at,
                       int64_t access_count, double now) {
  const double decay = decayed_score(importance, half_life, now - last_access);
  const double recency = std::exp(-(now - created_at) / kRetentionRecencySecs);
  const double n = access_count < 0 ? 0.0 : static_cast<double>(access_count);
  const double access = std::min(std::log(1.0 + n) / kRetentionAccessLogCap, 1.0);
  return kRetentionAccessWeight * access + (kRetentionRecencyWeight * recency + kRetentionDecayWeight * decay);
}

bool retention_less(double a, double b) {
  if (std::isnan(a)) return false;
  if (std::isnan(b)) return true;
  return a < b;
}

Result<std::vector<std::string>> evict(Keldarium& engine, uint64_t max_active) {
  diag::Span span(kStorageTarget, "evict");
  std::vector<std::pair<std::string, double>> scored;
  uint64_t count = 0;
  {
    ConnGuard c = engine.conn();
    KD_TRY(int64_t n, c->query_row("SELECT COUNT(*) FROM memories WHERE consolidation_status = 'active' "
                                   "AND storage_tier = 'hot' AND embedding IS NOT NULL",
                                   [](const sql::Stmt& st) { return st.get_int(0); }));
    count = n < 0 ? 0 : static_cast<uint64_t>(n);
    if (count <= max_active) return std::vector<std::string>{};
    const double now = now_secs();
    KD_TRY(sql::Stmt st, c->prepare("SELECT rid, importance, half_life, last_access, created_at, access_count "
                                    "FROM memories WHERE consolidation_status = 'active' AND storage_tier = 'hot' "
                                    "AND embedding IS NOT NULL"));
    scored.reserve(count);
    for (;;) {
      KD_TRY(bool has, st.step());
      if (!has) break;
      KD_TRY(std::string rid, row_read::text(st, 0));
      KD_TRY(double importance, row_read::f64(st, 1));
      KD_TRY(double half_life, row_read::f64(st, 2));
      KD_TRY(double last_access, row_read::f64(st, 3));
      KD_TRY(double created_at, row_read::f64(st, 4));
      KD_TRY(int64_t access_count, row_read::i64(st, 5));
      scored.emplace_back(std::move(rid),
                          retention_score(importance, half_life, last_access, created_at, access_count, now));
    }
  }
  std::stable_sort(scored.begin(), scored.end(),
                   [](const auto& a, const auto& b) { return retention_less(a.second, b.second); });

  // The count and the candidates were read under one hold, so the excess is
  // never more than the candidates.
  size_t excess = std::min<uint64_t>(count - max_active, scored.size());
  std::vector<std::string> archived;
  for (size_t i = 0; i < excess; ++i) {
    std::optional<KeldariumError> damaged;
    KD_TRY(bool moved, archive_one(engine, scored[i].first, &damaged));
    if (damaged) {
      // A vector that does not decode can never go cold; the memory stays
      // hot and readable, and the next candidate takes its place, so one
      // damaged row does not hold every other memory hot.
      KD_WARN(kStorageTarget, "stored embedding does not decrypt; not archived",
              diag::Field{"rid", scored[i].first}, diag::Field{"error", damaged->display()});
      if (excess < scored.size()) ++excess;
      continue;
    }
    // A candidate changed since the read is skipped; none takes its place.
    if (moved) archived.push_back(std::move(scored[i].first));
  }
  return archived;
}

Result<bool> archive(Keldarium& engine, const std::string& rid) { return archive_one(engine, rid, nullptr); }

namespace {

Result<bool> archive_one(Keldarium& engine, const std::string& rid, std::optional<KeldariumError>* damaged) {
  diag::Span span(kStorageTarget, "archive");
  const uint64_t generation = engine.current_generation();
  {
    ConnGuard c = engine.conn();
    KD_TRY(sql::Savepoint unit, sql::Savepoint::begin(*c, kArchiveSavepoint));
    KD_TRY(const OpTicket ticket, draw_op_ticket(engine, *c));
    KD_TRY(std::optional<StoredRow> row,
           read_stored(*c,
                       "SELECT embedding, consolidation_status FROM memories WHERE rid = ?1 "
                       "AND storage_tier = 'hot' AND consolidation_status = 'active'",
                       rid, "archive: memory "));
    if (!row) return false;
    auto decoded = decode_stored_vector(engine.provider(), std::move(row->blob), false);
    if (!decoded.ok() && damaged != nullptr) {
      *damaged = std::move(decoded).error();
      return false;
    }
    KD_TRY(std::vector<float> vector, std::move(decoded));
    KD_TRY(Bytes frame, compress_embedding(vector));
    KD_TRY(Bytes cold, engine.encrypt_embedding(frame));
    const double now = now_secs();
    KD_TRY(int64_t changed, c->execute("UPDATE memories SET storage_tier = 'cold', embedding = ?1, updated_at = ?2 "
                                       "WHERE rid = ?3",
                                       cold, now, rid));
    (void)changed;
    KD_TRY(std::string body, payload_text(nlohmann::json{{"rid", rid}, {"updated_at", now}}));
    KD_TRY_STATUS(insert_op_held(engine, *c, ticket, kArchiveOpType, rid, body, std::nullopt, generation));
    KD_TRY_STATUS(unit.commit());
  }
  engine.search_state()->delta->tombstone(rid, engine.write_seq().fetch_add(1) + 1);
  return true;
}

}  // namespace

Result<bool> hydrate(Keldarium& engine, const std::string& rid) {
  diag::Span span(kStorageTarget, "hydrate");
  const uint64_t generation = engine.current_generation();
  std::shared_ptr<SearchState> state = engine.search_state();
  ConnGuard c = engine.conn();
  KD_TRY(sql::Savepoint unit, sql::Savepoint::begin(*c, kHydrateSavepoint));
  KD_TRY(const OpTicket ticket, draw_op_ticket(engine, *c));
  // A memory received from a peer that archived it before this engine
  // embedded it is cold with no vector: it turns hot, and the embedder takes
  // it from there as any received memory.
  KD_TRY(bool bare, c->query_row("SELECT EXISTS(SELECT 1 FROM memories WHERE rid = ?1 AND storage_tier = 'cold' AND "
                                 "embedding IS NULL)",
                                 [](const sql::Stmt& s) { return s.get_int(0) != 0; }, rid));
  if (bare) {
    const double now = now_secs();
    KD_TRY(int64_t changed, c->execute("UPDATE memories SET storage_tier = 'hot', updated_at = ?1 WHERE rid = ?2 AND "
                                       "storage_tier = 'cold' AND embedding IS NULL",
                                       now, rid));
    (void)changed;
    KD_TRY(std::string body, payload_text(nlohmann::json{{"rid", rid}, {"updated_at", now}}));
    KD_TRY_STATUS(insert_op_held(engine, *c, ticket, kHydrateOpType, rid, body, std::nullopt, generation));
    KD_TRY_STATUS(unit.commit());
    engine.note_unembedded();
    return true;
  }
  KD_TRY(std::optional<StoredRow> row,
         read_stored(*c,
                     "SELECT embedding, consolidation_status FROM memories WHERE rid = ?1 AND storage_tier = 'cold'",
                     rid, nullptr));
  if (!row) return false;
  // A frame that does not decode fails here, before anything is written.
  KD_TRY(std::vector<float> vector, decode_stored_vector(engine.provider(), std::move(row->blob), true));
  KD_TRY(Bytes hot, engine.encrypt_embedding(serialize_f32(vector)));
  const double now = now_secs();
  KD_TRY(int64_t changed, c->execute("UPDATE memories SET storage_tier = 'hot', embedding = ?1, updated_at = ?2 "
                                     "WHERE rid = ?3",
                                     hot, now, rid));
  (void)changed;
  KD_TRY(std::string body, payload_text(nlohmann::json{{"rid", rid}, {"updated_at", now}}));
  KD_TRY_STATUS(insert_op_held(engine, *c, ticket, kHydrateOpType, rid, body, std::nullopt, generation));
  // A forgotten memory stays out of vector search whatever its tier.
  const bool searchable = row->status != "tombstoned";
  if (searchable) KD_TRY_STATUS(state->delta->append(rid, vector, engine.write_seq().fetch_add(1) + 1));
  if (auto committed = unit.commit(); !committed.ok()) {
    if (searchable) state->delta->tombstone(rid, engine.write_seq().fetch_add(1) + 1);
    return std::move(committed).error();
  }
  return true;
}

}  // namespace keldarium
