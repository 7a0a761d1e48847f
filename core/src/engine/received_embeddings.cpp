#include "engine/received_embeddings.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "base/blob.hpp"
#include "base/diag.hpp"
#include "engine/indices.hpp"
#include "engine/mod.hpp"
#include "engine/row_read.hpp"
#include "engine/search_state.hpp"
#include "vector/delta.hpp"

namespace keldarium {

namespace {
constexpr const char* kReceivedEmbeddingsTarget = "keldarium::engine::received_embeddings";
}  // namespace

Result<std::vector<UnembeddedMemory>> memories_without_embedding(Keldarium& engine, std::size_t limit) {
  std::vector<UnembeddedMemory> out;
  if (limit == 0) return out;
  std::vector<std::pair<std::string, std::string>> stored;
  {
    ConnGuard c = engine.read_conn();
    // A correction keeps the vector of the words the memory was recorded
    // with: a memory corrected before it was embedded here is embedded from
    // those words (its first revision's prior text), as its origin and any
    // peer that embedded it earlier did, not from its corrected text.
    KD_TRY(sql::Stmt st, c->prepare("SELECT m.rid, COALESCE((SELECT r.prior_text FROM record_revisions r WHERE r.rid = "
                                    "m.rid ORDER BY r.revision_num LIMIT 1), m.text) FROM memories m WHERE "
                                    "m.embedding IS NULL AND m.consolidation_status IN ('active', 'consolidated') LIMIT ?1"));
    st.bind(1, static_cast<int64_t>(std::min<std::size_t>(limit, INT64_MAX)));
    for (;;) {
      KD_TRY(bool has, st.step());
      if (!has) break;
      KD_TRY(std::string rid, row_read::text(st, 0));
      KD_TRY(std::string text, row_read::text(st, 1));
      stored.emplace_back(std::move(rid), std::move(text));
    }
  }
  out.reserve(stored.size());
  for (auto& [rid, text] : stored) {
    KD_TRY(std::string plain, engine.decrypt_text(text));
    out.push_back({std::move(rid), std::move(plain)});
  }
  return out;
}

Result<bool> store_received_embedding(Keldarium& engine, const std::string& rid, std::span<const float> vector) {
  KD_TRY_STATUS(check_vector(vector, engine.embedding_dim(), "embedding"));
  Bytes blob = serialize_f32(vector);
  KD_TRY(Bytes sealed, engine.encrypt_embedding(blob));
  std::shared_ptr<SearchState> state = engine.search_state();
  const uint64_t generation = engine.current_generation();
  ConnGuard c = engine.conn();
  // Only a memory that still has no vector takes this one.
  KD_TRY(int64_t changed, c->execute("UPDATE memories SET embedding = ?1, embedding_generation = ?2 WHERE rid = ?3 "
                                     "AND embedding IS NULL AND storage_tier = 'hot'",
                                     sealed, static_cast<int64_t>(generation), rid));
  if (changed == 0) {
    // A memory its origin archived before this engine embedded it keeps its
    // vector in the cold form, out of the vector index, as the origin does.
    KD_TRY(Bytes frame, compress_embedding(vector));
    KD_TRY(Bytes cold, engine.encrypt_embedding(frame));
    KD_TRY(int64_t archived, c->execute("UPDATE memories SET embedding = ?1, embedding_generation = ?2 WHERE rid = ?3 "
                                        "AND embedding IS NULL AND storage_tier = 'cold'",
                                        cold, static_cast<int64_t>(generation), rid));
    return archived > 0;
  }
  // Appended under the writer, as a record appends its vector, so that no
  // write of the same memory comes between the row and the index.
  Status appended = state->delta->append(rid, vector, engine.write_seq().fetch_add(1) + 1);
  if (!appended.ok()) {
    KD_TRY(int64_t undone, c->execute("UPDATE memories SET embedding = NULL, embedding_generation = NULL "
                                      "WHERE rid = ?1 AND embedding = ?2",
                                      rid, sealed));
    (void)undone;
    return std::move(appended).error();
  }
  return true;
}

Result<std::size_t> embed_received_memories(Keldarium& engine, std::size_t limit) {
  if (!engine.has_embedder()) return std::size_t{0};
  KD_TRY(std::vector<UnembeddedMemory> pending, memories_without_embedding(engine, limit));
  for (const UnembeddedMemory& m : pending) {
    auto vector = engine.embed(m.text);
    if (!vector.ok()) return std::move(vector).error();
    auto stored = store_received_embedding(engine, m.rid, *vector);
    if (!stored.ok()) {
      if (stored.error().kind() == ErrorKind::InvalidInput) {
        // A vector the index cannot take (an embedder of another length):
        // the memory stays found by its words.
        KD_WARN(kReceivedEmbeddingsTarget, "received memory left without a vector", diag::Field{"rid", m.rid},
                diag::Field{"error", stored.error().display()});
        continue;
      }
      return std::move(stored).error();
    }
  }
  return pending.size();
}

}  // namespace keldarium
