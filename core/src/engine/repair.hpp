// Tool-call artifact repair: a maintenance pass over the stored texts of all
// live memories (active and consolidated, both storage tiers). Texts written
// before the write road learned to strip a kind of leaked tool-call markup
// still hold it; the pass finds every text the current sanitiser would cut,
// rewrites it with the cleaned text and a fresh embedding of that text, and
// keeps the old and new texts in an audit table. A dry run only counts.
//
// Embedding runs with no lock held, so the rewrite of each memory is guarded
// by the text and tier the scan saw: a memory changed in between is counted
// as skipped instead of being overwritten.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace keldarium {

class Keldarium;
namespace sql {
class Connection;
}

struct RepairError {
  std::string rid;
  std::string message;

  bool operator==(const RepairError&) const = default;
};

struct RepairReport {
  bool dry_run = false;
  // Memories the scan read.
  uint64_t scanned = 0;
  // Scanned texts in which the sanitiser finds an artifact.
  uint64_t artifacts_found = 0;
  // Memories rewritten (0 in a dry run).
  uint64_t repaired = 0;
  // Planned rewrites whose memory changed between the scan and the write.
  uint64_t skipped_concurrent_modification = 0;
  // Bytes removed: a dry run sums every artifact found, a real run only the
  // memories rewritten.
  uint64_t stripped_bytes = 0;
  // One entry per memory whose rewrite could not be prepared; not capped.
  std::vector<RepairError> errors;
  // The first memories with an artifact, in scan (id) order.
  std::vector<std::string> sample_rids;

  bool operator==(const RepairReport&) const = default;
};

inline constexpr size_t kRepairSampleLimit = 50;

// The report as a JSON object with its members in field order.
nlohmann::ordered_json repair_report_json(const RepairReport& report);

// Runs the pass. A real run needs the engine's embedder (NoEmbedder before
// anything is read otherwise); a dry run needs none and writes nothing. The
// rewrites of one run commit together or not at all; the vector index is
// rebuilt from the database after a run that rewrote anything.
Result<RepairReport> repair_tool_call_artifacts(Keldarium& engine, bool dry_run);

// Puts a repair back on a memory that its replayed events (one came late)
// rebuilt from the texts its operations carried: when its text is one this
// engine's repair cleaned, the memory takes the cleaned text again. Its
// vector, which the rebuild leaves alone, is already that of the cleaned text.
// Runs on the held writer.
Status keep_artifact_repair(const Keldarium& engine, sql::Connection& held, const std::string& rid);

}  // namespace keldarium
