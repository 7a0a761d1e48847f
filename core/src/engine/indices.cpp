#include "engine/indices.hpp"

#include <cmath>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>

#include "base/blob.hpp"
#include "base/diag.hpp"
#include "engine/mod.hpp"
#include "engine/search_state.hpp"
#include "knowledge/graph_index.hpp"
#include "vector/delta.hpp"
#include "vector/distance.hpp"

namespace keldarium {

namespace {
constexpr const char* kIndicesTarget = "keldarium::engine::indices";

}  // namespace

Status check_vector_dimension(std::span<const float> v, uint64_t dim, const char* what) {
  if (v.size() == dim) return {};
  return KeldariumError::invalid_input(std::string(what) + " dimension mismatch: expected " + std::to_string(dim) +
                                       ", got " + std::to_string(v.size()));
}

Status check_vector(std::span<const float> v, uint64_t dim, const char* what) {
  KD_TRY_STATUS(check_vector_dimension(v, dim, what));
  if (vec::all_finite(v)) return {};
  return KeldariumError::invalid_input(std::string(what) + " contains a NaN or infinite component");
}

Result<HnswIndex> build_vec_index_with_enc(sql::Connection& conn, uint64_t dim,
                                           const std::optional<EncryptionProvider>& provider,
                                           size_t expected_rows) {
  HnswIndex index = HnswIndex::with_params(static_cast<size_t>(dim), 16, 200, 200);
  // Each row goes straight into the index's own records (its slot and level
  // settled in row order), so that no buffer of every vector lives beside
  // them: those records are most of an engine's memory.
  HnswIndex::Batch batch(index, expected_rows);
  std::vector<float> v;
  size_t added = 0;
  KD_TRY(sql::Stmt st, conn.prepare("SELECT rid, embedding FROM memories WHERE consolidation_status IN "
                                    "('active', 'consolidated') AND storage_tier = 'hot' AND embedding IS NOT NULL"));
  for (;;) {
    KD_TRY(bool row, st.step());
    if (!row) break;
    if (st.column_type(0) != SQLITE_TEXT || st.column_type(1) != SQLITE_BLOB) {
      return KeldariumError::database("Invalid column type in memories.rid or memories.embedding");
    }
    ByteView stored = st.get_blob_view(1);
    std::string_view rid = st.get_text_view(0);
    Bytes opened;
    if (provider) {
      auto plain = provider->decrypt_bytes(stored);
      if (!plain.ok()) {
        // One damaged sealed vector would otherwise keep the whole store
        // from opening (the key itself was proven by the data key's unwrap).
        // The memory stays readable and forgettable; its archive reports
        // the damage.
        KD_WARN(kIndicesTarget, "stored embedding does not decrypt; left out of the index",
                diag::Field{"rid", std::string(rid)}, diag::Field{"error", plain.error().display()});
        continue;
      }
      opened = std::move(plain).value();
      stored = opened;
    }
    if (stored.size() / 4 != dim) continue;
    deserialize_f32_into(stored, v);
    if (!vec::all_finite(v)) {
      KD_WARN(kIndicesTarget, "stored embedding has a non-finite component; left out of the index",
              diag::Field{"rid", std::string(rid)});
      continue;
    }
    batch.add(rid, v);
    ++added;
  }
  if (added > 0) batch.link(std::max<size_t>(1, std::thread::hardware_concurrency()));
  return index;
}

Result<Bytes> decode_stored_embedding(const std::optional<EncryptionProvider>& provider, Bytes stored, bool cold) {
  if (provider) {
    KD_TRY(stored, provider->decrypt_bytes(stored));
  }
  if (!cold) return stored;
  return decompress_embedding_blob(stored);
}

Result<std::vector<float>> decode_stored_vector(const std::optional<EncryptionProvider>& provider, Bytes stored,
                                                bool cold) {
  if (provider) {
    KD_TRY(stored, provider->decrypt_bytes(stored));
  }
  if (cold) return decompress_embedding(stored);
  return deserialize_f32(stored);
}

Result<std::map<std::string, StoredEmbedding>> read_embeddings_for_rids(Keldarium& engine,
                                                                        const std::vector<std::string>& rids) {
  std::map<std::string, StoredEmbedding> out;
  if (rids.empty()) return out;
  struct Row {
    std::string rid;
    Bytes blob;
    int64_t generation;
    bool cold;
  };
  std::vector<Row> rows;
  {
    ConnGuard c = engine.read_conn();
    KD_TRY_STATUS(sql::each_id_row(
        *c, "SELECT rid, embedding, COALESCE(embedding_generation, 0), storage_tier = 'cold' FROM memories WHERE rid IN (",
        rids, [&](sql::Stmt& st) -> Status {
          int t = st.column_type(1);
          if (t == SQLITE_NULL) return {};
          if (t != SQLITE_BLOB || st.column_type(0) != SQLITE_TEXT) {
            return KeldariumError::database("Invalid column type in memories.rid or memories.embedding");
          }
          rows.push_back({st.get_text(0), st.get_blob(1), st.get_int(2), st.get_int(3) != 0});
          return {};
        }));
  }
  for (Row& r : rows) {
    auto plain = decode_stored_embedding(engine.provider(), std::move(r.blob), r.cold);
    if (!plain.ok()) {
      // A damaged vector (an archived frame that does not decode, a sealed
      // blob that does not decrypt) is out of vector comparison, as a
      // memory without one is, rather than failing every recall that looks
      // at it; its archive or hydrate reports the damage.
      KD_WARN(kIndicesTarget, r.cold ? "archived embedding does not decode; left out"
                                     : "stored embedding does not decrypt; left out",
              diag::Field{"rid", r.rid}, diag::Field{"error", plain.error().display()});
      continue;
    }
    out[r.rid] = StoredEmbedding{std::move(*plain), r.generation};
  }
  return out;
}

Result<size_t> Keldarium::rebuild_vec_index() {
  // The ticket makes compactions that publish while the database is read
  // replay onto the rebuilt index instead of being lost by the install.
  auto state = search_state();
  std::optional<RebuildTicket> ticket;
  if (state && state->delta) ticket.emplace(state->delta->begin_rebuild());
  std::optional<HnswIndex> built;
  {
    ConnGuard c = conn();
    KD_TRY(HnswIndex idx, build_vec_index_with_enc(*c, embedding_dim_, provider_, scoring_cache_.size()));
    built.emplace(std::move(idx));
  }
  size_t live = built->live_count();
  if (state && state->delta) state->delta->install_cold(std::move(*built), std::move(*ticket));
  return live;
}

Result<size_t> Keldarium::rebuild_graph_index() {
  std::optional<knowledge::GraphIndex> built;
  {
    ConnGuard c = conn();
    KD_TRY(knowledge::GraphIndex g, knowledge::GraphIndex::build_from_db(*c));
    built.emplace(std::move(g));
  }
  size_t entities = built->entity_count();
  std::unique_lock lock(graph_mu_);
  graph_index_ = std::make_unique<knowledge::GraphIndex>(std::move(*built));
  return entities;
}

Status Keldarium::refresh_graph_entities(std::vector<std::string> names) {
  if (names.empty()) return {};
  // Read and put in under the writer, so that no write of these entities
  // commits between the read and the index taking it in: one committed
  // later updates the index itself, after this.
  ConnGuard c = conn();
  KD_TRY(knowledge::EntityRefresh rows, knowledge::GraphIndex::read_entities(*c, std::move(names)));
  std::unique_lock lock(graph_mu_);
  if (graph_index_) graph_index_->refresh_entities(rows);
  return {};
}

Status Keldarium::catch_up_graph_index(const knowledge::GraphWatermark* known) {
  knowledge::GraphWatermark file;
  if (known) {
    file = *known;
  } else {
    ConnGuard c = read_conn();
    KD_TRY(file, knowledge::GraphIndex::read_watermark(*c));
  }
  auto current = [&]() -> std::optional<knowledge::GraphWatermark> {
    std::shared_lock lock(graph_mu_);
    if (!graph_index_) return std::nullopt;
    return graph_index_->watermark();
  };
  std::optional<knowledge::GraphWatermark> seen = current();
  if (!seen || *seen == file) return {};
  std::unique_lock busy(graph_catch_up_mu_, std::try_to_lock);
  if (!busy) return {};
  seen = current();
  if (!seen || *seen == file) return {};
  knowledge::GraphRows rows;
  {
    // Read with no graph lock held: recall holds the graph lock while it
    // waits for a read connection.
    ConnGuard c = read_conn();
    KD_TRY(rows, knowledge::GraphIndex::read_rows_since(*c, *seen, file));
  }
  std::unique_lock lock(graph_mu_);
  // A rebuild swapped in a newer index meanwhile: it read the file itself.
  if (!graph_index_ || graph_index_->watermark() != *seen) return {};
  graph_index_->absorb(rows);
  return {};
}

}  // namespace keldarium
