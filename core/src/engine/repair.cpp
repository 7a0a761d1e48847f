// The artifact repair pass: scan under the writer, clean and embed with no
// lock held, then write every prepared rewrite in one savepoint.
//
// A memory in the cold tier gets its new vector in the cold form (compressed,
// then sealed), so that hydrating it later still works; its rewrite is also
// guarded by the tier the scan saw, because archive or hydrate in between
// would otherwise leave a blob of one form in a row of the other.
#include "engine/repair.hpp"

#include <optional>
#include <utility>

#include "base/blob.hpp"
#include "base/diag.hpp"
#include "engine/mod.hpp"
#include "engine/other_writers.hpp"
#include "engine/row_read.hpp"
#include "engine/sanitize.hpp"
#include "engine/search_state.hpp"
#include "time.hpp"

namespace keldarium {

namespace {

// Finds stored memory texts that the sanitiser would cut, rewrites each with a cleaned text and a
// fresh vector, and can later put such a rewrite back on a memory whose text reverted. Data goes
// from scanned rows to a list of prepared rewrites to one batch write, with counts gathered in the
// report on the way. The audit table links the two entry points: the batch fills it, and the later
// restore looks up the cleaned text there.
constexpr const char* kRepairTarget = "keldarium::engine::repair";
constexpr const char* kRepairAuditTarget = "keldarium::audit::repair";
constexpr const char* kRepairSavepoint = "artifact_repair";

struct ScannedRow {
  std::string rid;
  // Kept exactly as the column holds it, before decryption, because the write compares it with the
  // column again.
  std::string stored_text;
  std::string tier;
};

struct PendingRepair {
  std::string rid;
  std::string old_stored_text;
  std::string tier;
  std::string new_stored_text;
  Bytes new_blob;
  uint64_t stripped_bytes = 0;
};

// Copies every row out before returning, so the connection guard is released before the slow work
// starts. A column that is not text, NULL included, fails the whole scan.
Result<std::vector<ScannedRow>> scan(Keldarium& engine) {
  std::vector<ScannedRow> rows;
  ConnGuard c = engine.conn();
  KD_TRY(sql::Stmt st, c->prepare("SELECT rid, text, storage_tier FROM memories "
                                  "WHERE consolidation_status IN ('active', 'consolidated') ORDER BY rid"));
  for (;;) {
    KD_TRY(bool has, st.step());
    if (!has) return rows;
    ScannedRow row;
    KD_TRY(row.rid, row_read::text(st, 0));
    KD_TRY(row.stored_text, row_read::text(st, 1));
    KD_TRY(row.tier, row_read::text(st, 2));
    rows.push_back(std::move(row));
  }
}

// The stored blob of a new vector in the row's tier.
Result<Bytes> stored_blob_for_tier(const Keldarium& engine, const std::vector<float>& vector, const std::string& tier,
                                   std::string* failed_step) {
  Bytes blob;
  // Every tier value other than cold takes the uncompressed form.
  if (tier == "cold") {
    auto frame = compress_embedding(vector);
    if (!frame.ok()) {
      *failed_step = "compress embedding failed: ";
      return std::move(frame).error();
    }
    blob = std::move(*frame);
  } else {
    blob = serialize_f32(vector);
  }
  auto sealed = engine.encrypt_embedding(blob);
  if (!sealed.ok()) *failed_step = "encrypt embedding failed: ";
  return sealed;
}

// Writes the batch on the held writer; the caller's counts are filled as
// rows are written and only kept when the whole batch commits.
Status write_batch(sql::Connection& c, const std::vector<PendingRepair>& pending, uint64_t generation, double now,
                   RepairReport& report) {
  // Runs before the savepoint opens, so a batch that rolls back can still leave an empty audit
  // table behind.
  KD_TRY_STATUS(c.exec_batch(
      "CREATE TABLE IF NOT EXISTS artifact_repair_audit (id INTEGER PRIMARY KEY AUTOINCREMENT, rid TEXT NOT NULL, "
      "original_text TEXT NOT NULL, cleaned_text TEXT NOT NULL, stripped_bytes INTEGER NOT NULL, "
      "repaired_at REAL NOT NULL)"));
  KD_TRY(sql::Savepoint unit, sql::Savepoint::begin(c, kRepairSavepoint));
  for (const PendingRepair& p : pending) {
    // The old text and tier in the WHERE clause are the concurrency check. A memory deleted since
    // the scan also matches no row and counts as skipped.
    KD_TRY(int64_t changed, c.execute("UPDATE memories SET text = ?1, embedding = ?2, embedding_generation = ?3, "
                                      "updated_at = ?4 WHERE rid = ?5 AND text = ?6 AND storage_tier = ?7",
                                      p.new_stored_text, p.new_blob, static_cast<int64_t>(generation), now, p.rid,
                                      p.old_stored_text, p.tier));
    if (changed == 0) {
      ++report.skipped_concurrent_modification;
      continue;
    }
    // Shares the savepoint with the update, so an audit row exists only for a rewrite that was
    // applied. Both texts go in as stored, not as plain text.
    KD_TRY(int64_t inserted,
           c.execute("INSERT INTO artifact_repair_audit (rid, original_text, cleaned_text, stripped_bytes, "
                     "repaired_at) VALUES (?1, ?2, ?3, ?4, ?5)",
                     p.rid, p.old_stored_text, p.new_stored_text, static_cast<int64_t>(p.stripped_bytes), now));
    (void)inserted;
    ++report.repaired;
    report.stripped_bytes += p.stripped_bytes;
  }
  // Called before the commit on the same connection, and not at all when every row was skipped.
  if (report.repaired > 0) KD_TRY_STATUS(note_unlogged_memory_write(c));
  return unit.commit();
}

}  // namespace

nlohmann::ordered_json repair_report_json(const RepairReport& r) {
  nlohmann::ordered_json errors = nlohmann::ordered_json::array();
  for (const RepairError& e : r.errors) {
    nlohmann::ordered_json entry;
    entry["rid"] = e.rid;
    entry["message"] = e.message;
    errors.push_back(std::move(entry));
  }
  nlohmann::ordered_json j;
  j["dry_run"] = r.dry_run;
  j["scanned"] = r.scanned;
  j["artifacts_found"] = r.artifacts_found;
  j["repaired"] = r.repaired;
  j["skipped_concurrent_modification"] = r.skipped_concurrent_modification;
  j["stripped_bytes"] = r.stripped_bytes;
  j["errors"] = std::move(errors);
  j["sample_rids"] = r.sample_rids;
  return j;
}

Result<RepairReport> repair_tool_call_artifacts(Keldarium& engine, bool dry_run) {
  diag::Span span(kRepairTarget, "repair_tool_call_artifacts");
  if (!dry_run && !engine.search_state()->embedder) return KeldariumError::no_embedder();

  KD_TRY(std::vector<ScannedRow> rows, scan(engine));
  RepairReport report;
  report.dry_run = dry_run;
  report.scanned = rows.size();
  std::vector<PendingRepair> pending;
  uint64_t found_bytes = 0;
  for (ScannedRow& row : rows) {
    // Reads the row's id by reference, so it must not be called after the id is moved into the
    // pending list.
    auto fail = [&](const char* what, const KeldariumError& err) {
      report.errors.push_back({row.rid, what + err.display()});
    };
    auto plain = engine.decrypt_text(row.stored_text);
    if (!plain.ok()) {
      fail("decrypt failed: ", plain.error());
      continue;
    }
    // Tests whether a cut exists, not its value: a cut at byte 0 is still an artifact and cleans
    // to an empty text.
    if (!artifact_cut_index(*plain)) continue;
    ++report.artifacts_found;
    std::string cleaned = sanitize_tool_call_artifacts(*plain);
    // Counts the white space trimmed before the cut as well. A 25-byte text cut at byte 10, with
    // one space just before the cut, cleans to 9 bytes and gives 16. The comparison keeps the
    // unsigned subtraction from wrapping.
    const uint64_t stripped = plain->size() > cleaned.size() ? plain->size() - cleaned.size() : 0;
    // Taken before the rewrite is prepared, so a sampled memory may still end up failed or
    // skipped.
    if (report.sample_rids.size() < kRepairSampleLimit) report.sample_rids.push_back(row.rid);
    if (dry_run) {
      found_bytes += stripped;
      continue;
    }
    auto vector = engine.embed(cleaned);
    if (!vector.ok()) {
      fail("re-embed failed: ", vector.error());
      continue;
    }
    std::string failed_step;
    auto blob = stored_blob_for_tier(engine, *vector, row.tier, &failed_step);
    if (!blob.ok()) {
      fail(failed_step.c_str(), blob.error());
      continue;
    }
    auto text = engine.encrypt_text(cleaned);
    if (!text.ok()) {
      fail("encrypt text failed: ", text.error());
      continue;
    }
    pending.push_back({std::move(row.rid), std::move(row.stored_text), std::move(row.tier), std::move(*text),
                       std::move(*blob), stripped});
  }
  if (dry_run) report.stripped_bytes = found_bytes;
  // With nothing to write, the audit table is not created and the completion record is not logged.
  if (dry_run || pending.empty()) return report;

  const uint64_t generation = engine.current_generation();
  const double now = now_secs();
  {
    // This block ends the hold on the connection before the index rebuild below.
    ConnGuard c = engine.conn();
    RepairReport written = report;
    KD_TRY_STATUS(write_batch(*c, pending, generation, now, written));
    report = std::move(written);
  }
  // The rewrites are already committed here, so an error from the rebuild does not undo them.
  if (report.repaired > 0) KD_TRY_STATUS(engine.rebuild_vec_index());
  KD_INFO(kRepairAuditTarget, "corpus tool-call artifact repair complete", diag::Field{"scanned", report.scanned},
          diag::Field{"artifacts_found", report.artifacts_found}, diag::Field{"repaired", report.repaired},
          diag::Field{"skipped_concurrent", report.skipped_concurrent_modification},
          diag::Field{"stripped_bytes", report.stripped_bytes},
          diag::Field{"errors", static_cast<uint64_t>(report.errors.size())});
  return report;
}

Status keep_artifact_repair(const Keldarium& engine, sql::Connection& held, const std::string& rid) {
  // The audit table exists once a repair has written anything.
  KD_TRY(bool audited, held.query_row("SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type = 'table' AND "
                                      "name = 'artifact_repair_audit')",
                                      [](const sql::Stmt& s) { return s.get_int(0) != 0; }));
  // Without this check, the audit query below would fail on a database that has no such table.
  if (!audited) return {};
  KD_TRY(std::optional<std::string> stored,
         held.query_opt("SELECT text FROM memories WHERE rid = ?1", [](const sql::Stmt& s) { return s.get_text(0); },
                        rid));
  if (!stored) return {};
  KD_TRY(std::string plain, engine.decrypt_text(*stored));
  std::vector<std::pair<std::string, std::string>> repairs;
  // Newest first, so if the same original was repaired more than once, the latest cleaned text
  // wins.
  KD_TRY_STATUS(held.query_each(
      "SELECT original_text, cleaned_text FROM artifact_repair_audit WHERE rid = ?1 ORDER BY id DESC",
      [&](const sql::Stmt& s) { repairs.emplace_back(s.get_text(0), s.get_text(1)); }, rid));
  for (const auto& [original, cleaned] : repairs) {
    auto was = engine.decrypt_text(original);
    // Compares decrypted texts, since equal plain texts need not be stored as equal bytes. An
    // audit row that cannot be decrypted is passed over, while failing to decrypt the memory's own
    // text ends the call with an error.
    if (!was.ok() || *was != plain) continue;
    // The audited text is already in stored form and goes back without being encrypted again. If
    // the memory's text no longer equals what was read above, nothing changes and the call still
    // succeeds.
    KD_TRY(int64_t changed,
           held.execute("UPDATE memories SET text = ?1 WHERE rid = ?2 AND text = ?3", cleaned, rid, *stored));
    (void)changed;
    return {};
  }
  return {};
}

}  // namespace keldarium
