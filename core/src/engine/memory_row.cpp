/*
 * Turns a database row into a Memory in two layers: one maps the columns as stored, the other
 * calls it and, on an encrypting engine, swaps in the decrypted text and metadata. A column that
 * cannot be read ends the mapping with its error.
 */
#include "engine/memory_row.hpp"

#include "engine/mod.hpp"
#include "engine/row_read.hpp"

namespace keldarium {

namespace {
// Positions in the projection of the two columns that are decrypted.
constexpr int kTextColumn = 2;
constexpr int kMetadataColumn = 12;
}  // namespace

nlohmann::json parse_metadata(const std::string& text) {
  // Parsing without exceptions reports bad input as a discarded value, so nothing is thrown. Valid
  // JSON that is not an object, such as [1], comes back as it is.
  nlohmann::json parsed = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return nlohmann::json::object();
  return parsed;
}

Result<Memory> row_to_memory(const sql::Stmt& row) {
  using namespace row_read;
  Memory m;
  KD_TRY(std::string metadata, text(row, kMetadataColumn));
  KD_TRY(m.rid, text(row, 0));
  KD_TRY(m.memory_type, text(row, 1));
  KD_TRY(m.text, text(row, kTextColumn));
  KD_TRY(m.created_at, f64(row, 3));
  KD_TRY(m.importance, f64(row, 4));
  KD_TRY(m.valence, f64(row, 5));
  KD_TRY(m.half_life, f64(row, 6));
  KD_TRY(m.last_access, f64(row, 7));
  KD_TRY(m.access_count, i64(row, 8));
  KD_TRY(m.consolidation_status, text(row, 9));
  KD_TRY(m.storage_tier, text(row, 10));
  KD_TRY(m.consolidated_into, text_opt(row, 11));
  KD_TRY(m.namespace_, text(row, 13));
  KD_TRY(m.certainty, f64(row, 14));
  KD_TRY(m.domain, text(row, 15));
  KD_TRY(m.source, text(row, 16));
  KD_TRY(m.emotional_state, text_opt(row, 17));
  KD_TRY(m.session_id, text_opt(row, 18));
  KD_TRY(m.due_at, f64_opt(row, 19));
  KD_TRY(m.temporal_kind, text_opt(row, 20));
  m.metadata = parse_metadata(metadata);
  return m;
}

Result<Memory> row_to_memory_decrypted(const Keldarium& engine, const sql::Stmt& row) {
  KD_TRY(Memory m, row_to_memory(row));
  if (!engine.is_encrypted()) return m;
  KD_TRY(m.text, engine.decrypt_text(m.text));
  // Reads the stored metadata from the row again, because m.metadata has already been through
  // parse_metadata, which reduces ciphertext that is not JSON to an empty object.
  KD_TRY(std::string metadata, engine.decrypt_text(row.get_text(kMetadataColumn)));
  m.metadata = parse_metadata(metadata);
  return m;
}

}  // namespace keldarium
