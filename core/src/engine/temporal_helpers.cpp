// Stale and upcoming listings. The query and the row mapping run under the
// writer mutex; sealed texts and metadata are opened after it is released,
// and the first record that does not open fails the whole call.
#include "engine/temporal_helpers.hpp"

#include "base/scoring.hpp"
#include "engine/mod.hpp"
#include "engine/sanitize.hpp"
#include "time.hpp"

namespace keldarium {

namespace {

// Zero-based position of metadata in the select lists below, counting rid as 0, type as 1 and text
// as 2, up to consolidated_into as 11. Adding or moving a column before it in any of the four
// queries breaks this number.
constexpr int kTemporalMetadataColumn = 12;

// A mapped record with its stored metadata text, kept for opening when the
// engine seals it.
struct StoredRecord {
  Memory memory;
  // Stays empty when the engine does not encrypt; open_records then leaves the metadata of the
  // mapped record as it is.
  std::string stored_metadata;
};

// Binds the arguments by position, so they must come in the order of the query's ?1, ?2 and so on.
// The guard is declared before the statement and is therefore destroyed after it, which keeps the
// mutex held until the statement is gone. A row that cannot be mapped ends the read with its
// error.
template <typename... A>
Result<std::vector<StoredRecord>> read_records(Keldarium& engine, const char* sql, A&&... args) {
  ConnGuard c = engine.conn();
  KD_TRY(auto stmt, c->prepare(sql));
  stmt.bind_all(std::forward<A>(args)...);
  std::vector<StoredRecord> out;
  for (;;) {
    KD_TRY(bool has, stmt.step());
    if (!has) break;
    KD_TRY(Memory m, row_to_memory(stmt));
    StoredRecord r{std::move(m), {}};
    // Copied now because the next step moves the statement on to another row.
    if (engine.is_encrypted()) r.stored_metadata = stmt.get_text(kTemporalMetadataColumn);
    out.push_back(std::move(r));
  }
  return out;
}

// Takes the records by value so that each memory can be moved out, and keeps the order the query
// gave them.
Result<std::vector<Memory>> open_records(const Keldarium& engine, std::vector<StoredRecord> records) {
  std::vector<Memory> out;
  out.reserve(records.size());
  for (auto& r : records) {
    if (engine.is_encrypted()) {
      KD_TRY(r.memory.text, engine.decrypt_text(r.memory.text));
      KD_TRY(std::string metadata, engine.decrypt_text(r.stored_metadata));
      // Replaces the metadata mapped from the row, since the stored text was still sealed at that
      // point.
      r.memory.metadata = parse_metadata(metadata);
    }
    out.push_back(std::move(r.memory));
  }
  return out;
}

}  // namespace

// NaN is refused up front because the cutoff computed from it would be NaN too, which SQLite binds
// as NULL; the comparison would then match no row and look like an honest empty list.
Result<std::vector<Memory>> stale(Keldarium& engine, double days, int64_t limit, const std::optional<std::string>& ns) {
  KD_TRY_STATUS(refuse_nan("stale: days", days));
  return stale_at(engine, now_secs(), days, limit, ns);
}

// Refuses NaN for the same reason as stale: the end of the window would bind as NULL and nothing
// would ever be due.
Result<std::vector<Memory>> upcoming(Keldarium& engine, double days, int64_t limit,
                                     const std::optional<std::string>& ns) {
  KD_TRY_STATUS(refuse_nan("upcoming: days", days));
  return upcoming_at(engine, now_secs(), days, limit, ns);
}

// The id breaks ties of importance, so that replicas, which hold the rows in
// another order, return (and cut at the limit) the same ones.
Result<std::vector<Memory>> stale_at(Keldarium& engine, double now, double days, int64_t limit,
                                     const std::optional<std::string>& ns_given) {
  // Without a filter value the second query runs, which has no namespace condition and so covers
  // all namespaces.
  const std::optional<std::string> ns = namespace_filter(ns_given);
  // With 86400 seconds to a day, now = 10000000 and days = 30 give a cutoff of 7408000. A memory
  // last accessed at exactly 7408000 is not listed; one accessed at 7407999 is.
  const double cutoff = now - days * scoring::kSecondsPerDay;
  std::vector<StoredRecord> records;
  if (ns) {
    // The 0.3 is written out in both queries and has to stay equal to kStaleMinImportance.
    KD_TRY(records, read_records(engine,
                                 "SELECT rid, type, text, created_at, importance, valence, half_life, last_access, "
                                 "access_count, consolidation_status, storage_tier, consolidated_into, metadata, "
                                 "namespace, certainty, domain, source, emotional_state, session_id, due_at, "
                                 "temporal_kind FROM memories WHERE consolidation_status = 'active' AND "
                                 "last_access < ?1 AND importance >= 0.3 AND namespace = ?2 ORDER BY importance DESC, "
                                 "rid LIMIT ?3",
                                 cutoff, *ns, limit));
  } else {
    // Without the namespace the limit moves from ?3 to ?2, so the arguments shift with it.
    KD_TRY(records, read_records(engine,
                                 "SELECT rid, type, text, created_at, importance, valence, half_life, last_access, "
                                 "access_count, consolidation_status, storage_tier, consolidated_into, metadata, "
                                 "namespace, certainty, domain, source, emotional_state, session_id, due_at, "
                                 "temporal_kind FROM memories WHERE consolidation_status = 'active' AND "
                                 "last_access < ?1 AND importance >= 0.3 ORDER BY importance DESC, rid LIMIT ?2",
                                 cutoff, limit));
  }
  return open_records(engine, std::move(records));
}

Result<std::vector<Memory>> upcoming_at(Keldarium& engine, double now, double days, int64_t limit,
                                        const std::optional<std::string>& ns_given) {
  const std::optional<std::string> ns = namespace_filter(ns_given);
  // With 86400 seconds to a day, now = 1000000 and days = 2 give an end of 1172800. A memory due
  // at 1172800 is listed, one due at 999999 is already overdue and is not. Negative days put the
  // end before now, and BETWEEN then matches nothing.
  const double end = now + days * scoring::kSecondsPerDay;
  std::vector<StoredRecord> records;
  if (ns) {
    // The bounds must be bound lower first, now as ?1 and end as ?2, because BETWEEN does not swap
    // them.
    KD_TRY(records, read_records(engine,
                                 "SELECT rid, type, text, created_at, importance, valence, half_life, last_access, "
                                 "access_count, consolidation_status, storage_tier, consolidated_into, metadata, "
                                 "namespace, certainty, domain, source, emotional_state, session_id, due_at, "
                                 "temporal_kind FROM memories WHERE consolidation_status = 'active' AND due_at IS NOT "
                                 "NULL AND due_at BETWEEN ?1 AND ?2 AND namespace = ?3 ORDER BY due_at ASC LIMIT ?4",
                                 now, end, *ns, limit));
  } else {
    KD_TRY(records, read_records(engine,
                                 "SELECT rid, type, text, created_at, importance, valence, half_life, last_access, "
                                 "access_count, consolidation_status, storage_tier, consolidated_into, metadata, "
                                 "namespace, certainty, domain, source, emotional_state, session_id, due_at, "
                                 "temporal_kind FROM memories WHERE consolidation_status = 'active' AND due_at IS NOT "
                                 "NULL AND due_at BETWEEN ?1 AND ?2 ORDER BY due_at ASC LIMIT ?3",
                                 now, end, limit));
  }
  return open_records(engine, std::move(records));
}

}  // namespace keldarium
