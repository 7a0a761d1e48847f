// The `Memory` record, the one shape in which a stored memory is handed to
// callers, and the strict mapping of one row of the fixed 21-column memory
// projection onto it. Every reader of whole memories (listing, temporal
// queries, reads by id) selects `kMemoryProjection` and maps its rows here,
// so a column of the wrong storage class fails the same way everywhere.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "base/sqlite.hpp"

namespace keldarium {

class Keldarium;

struct Memory {
  std::string rid;
  std::string memory_type;
  std::string text;
  double created_at = 0.0;
  double importance = 0.0;
  double valence = 0.0;
  double half_life = 0.0;
  double last_access = 0.0;
  int64_t access_count = 0;
  std::string consolidation_status;
  std::string storage_tier;
  std::optional<std::string> consolidated_into;
  nlohmann::json metadata = nlohmann::json::object();
  std::string namespace_;
  double certainty = 0.0;
  std::string domain;
  std::string source;
  std::optional<std::string> emotional_state;
  std::optional<std::string> session_id;
  std::optional<double> due_at;
  std::optional<std::string> temporal_kind;

  bool operator==(const Memory&) const = default;
};

// The column list `row_to_memory` expects, positions 0 to 20.
inline constexpr const char* kMemoryProjection =
    "rid, type, text, created_at, importance, valence, half_life, last_access, access_count, "
    "consolidation_status, storage_tier, consolidated_into, metadata, namespace, certainty, domain, source, "
    "emotional_state, session_id, due_at, temporal_kind";

// Metadata text as JSON; text that does not parse is the empty object.
nlohmann::json parse_metadata(const std::string& text);

// Maps one row of the projection, text and metadata as stored (nothing is
// decrypted). The metadata column is read first, so when several columns are
// bad its error is the one reported.
Result<Memory> row_to_memory(const sql::Stmt& row);

// The same, then, on an engine that encrypts at rest, the text and the
// metadata replaced by the decryptions of their stored values (the metadata
// parsed only after decryption).
Result<Memory> row_to_memory_decrypted(const Keldarium& engine, const sql::Stmt& row);

}  // namespace keldarium
