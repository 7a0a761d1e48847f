#include "engine/received_embeddings.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/blob.hpp"
#include "base/diag.hpp"
#include "cognition/clustering.hpp"
#include "engine/indices.hpp"
#include "engine/mod.hpp"
#include "engine/other_writers.hpp"
#include "engine/search_state.hpp"
#include "vector/delta.hpp"
#include "vector/distance.hpp"

namespace keldarium {

namespace {
constexpr const char* kReceivedEmbeddingsTarget = "keldarium::engine::received_embeddings";

// The members of the consolidation that made `rid` a summary, in cluster
// order; empty for any other memory.
Result<std::vector<std::string>> summary_members(sql::Connection& c, const std::string& rid) {
  std::vector<std::string> payloads;
  KD_TRY_STATUS(c.query_each("SELECT payload FROM oplog WHERE op_type = 'consolidate' AND target_rid = ?1 "
                             "AND hlc IS NOT NULL ORDER BY hlc, op_id",
                             [&](const sql::Stmt& s) { payloads.push_back(s.get_text(0)); }, rid));
  for (const std::string& text : payloads) {
    // The rids are never sealed: the payload reads as written.
    const nlohmann::json p = nlohmann::json::parse(text, nullptr, false);
    if (!p.is_object()) continue;
    auto named = p.find("consolidated_rid");
    auto sources = p.find("source_rids");
    if (named == p.end() || !named->is_string() || *named != rid || sources == p.end() || !sources->is_array()) {
      continue;
    }
    std::vector<std::string> members;
    for (const auto& v : *sources) {
      if (v.is_string()) members.push_back(v.get<std::string>());
    }
    if (!members.empty()) return members;
  }
  return std::vector<std::string>{};
}

// How this engine makes the vector of `rid`; false when a memory it needs
// has no row here yet. `budget` counts down the memories looked at.
Result<bool> recipe_of(Keldarium& engine, sql::Connection& c, const std::string& rid, int depth, std::size_t& budget,
                       VectorRecipe& out) {
  if (budget > 0) --budget;
  struct Row {
    std::optional<Bytes> blob;
    bool cold = false;
    std::string text;
  };
  KD_TRY(std::optional<Row> row,
         c.query_opt("SELECT embedding, storage_tier = 'cold', COALESCE((SELECT r.prior_text FROM record_revisions r "
                     "WHERE r.rid = m.rid ORDER BY r.revision_num LIMIT 1), m.text) FROM memories m WHERE m.rid = ?1",
                     [](const sql::Stmt& s) {
                       return Row{s.column_type(0) == SQLITE_BLOB ? std::optional<Bytes>(s.get_blob(0)) : std::nullopt,
                                  s.get_int(1) != 0, s.get_text(2)};
                     },
                     rid));
  if (!row) return false;
  if (row->blob) {
    // A stored vector that no longer opens, or is not one of this index's,
    // is left out as the index build leaves it out: the memory is made from
    // its words instead, so that one damaged row does not hold back every
    // received memory waiting behind it.
    auto stored = decode_stored_vector(engine.provider(), std::move(*row->blob), row->cold);
    if (stored.ok() && stored->size() == engine.embedding_dim() && vec::all_finite(*stored)) {
      out.stored = std::move(stored).value();
      return true;
    }
  }
  if (budget > 0 && depth < kMaxSummaryDepth) {
    KD_TRY(std::vector<std::string> members, summary_members(c, rid));
    for (const std::string& member : members) {
      VectorRecipe part;
      KD_TRY(bool ready, recipe_of(engine, c, member, depth + 1, budget, part));
      if (!ready) return false;
      out.mean_of.push_back(std::move(part));
    }
    if (!out.mean_of.empty()) return true;
  }
  KD_TRY(out.text, engine.decrypt_text(row->text));
  return true;
}

constexpr const char* kReceivedConsolidationsKey = "received_consolidations";

Result<int64_t> received_consolidations(sql::Connection& c) {
  return Keldarium::meta_count(c, kReceivedConsolidationsKey);
}

}  // namespace

Status note_received_consolidation(sql::Connection& c) {
  return Keldarium::count_in_meta(c, kReceivedConsolidationsKey);
}

Result<std::vector<float>> vector_from_recipe(const VectorRecipe& recipe, const EmbedText& embed) {
  if (recipe.stored) return *recipe.stored;
  if (recipe.mean_of.empty()) return embed(recipe.text);
  // The mean as the consolidating engine takes it (`consolidate::mean_embedding`).
  std::vector<MemoryWithEmbedding> members(recipe.mean_of.size());
  for (size_t i = 0; i < members.size(); ++i) {
    KD_TRY(members[i].embedding, vector_from_recipe(recipe.mean_of[i], embed));
  }
  return consolidate::mean_embedding(members);
}

Result<std::vector<UnembeddedMemory>> memories_without_embedding(Keldarium& engine, std::size_t limit,
                                                                 int64_t* cursor) {
  std::vector<UnembeddedMemory> out;
  if (limit == 0) return out;
  std::vector<std::string> waiting;
  int64_t last_rowid = 0;
  ConnGuard c = engine.read_conn();
  // Read before the recipes: each later read sees this count or a newer
  // state, so a recipe is never older than the count stored with it.
  KD_TRY(const int64_t consolidations, received_consolidations(*c));
  // A correction keeps the vector of the words the memory was recorded
  // with: a memory corrected before it was embedded here is embedded from
  // those words (its first revision's prior text), as its origin and any
  // peer that embedded it earlier did, not from its corrected text. A
  // summary some of whose members have no row here yet is left for later.
  KD_TRY_STATUS(c->query_each("SELECT m.rid, m.rowid FROM memories m WHERE m.embedding IS NULL AND "
                              "m.consolidation_status IN ('active', 'consolidated') AND NOT EXISTS (SELECT 1 FROM "
                              "consolidation_members cm WHERE cm.consolidation_rid = m.rid AND NOT EXISTS "
                              "(SELECT 1 FROM memories s WHERE s.rid = cm.source_rid)) AND m.rowid > ?2 "
                              "ORDER BY m.rowid LIMIT ?1",
                              [&](const sql::Stmt& s) {
                                waiting.push_back(s.get_text(0));
                                last_rowid = s.get_int(1);
                              },
                              static_cast<int64_t>(std::min<std::size_t>(limit, INT64_MAX)),
                              cursor != nullptr ? *cursor : int64_t{0}));
  if (cursor != nullptr) *cursor = waiting.size() < limit ? 0 : last_rowid;
  out.reserve(waiting.size());
  for (std::string& rid : waiting) {
    UnembeddedMemory m;
    std::size_t budget = kMaxRecipeMemories;
    auto ready = recipe_of(engine, *c, rid, 0, budget, m.recipe);
    if (!ready.ok()) {
      // Left for its own repair; the others are embedded meanwhile.
      KD_WARN(kReceivedEmbeddingsTarget, "received memory left without a vector", diag::Field{"rid", rid},
              diag::Field{"error", ready.error().display()});
      continue;
    }
    if (!*ready) continue;
    m.rid = std::move(rid);
    m.consolidations_seen = consolidations;
    out.push_back(std::move(m));
  }
  return out;
}

Result<bool> store_received_embedding(Keldarium& engine, const UnembeddedMemory& m, std::span<const float> vector) {
  const std::string& rid = m.rid;
  KD_TRY_STATUS(check_vector(vector, engine.embedding_dim(), "embedding"));
  Bytes blob = serialize_f32(vector);
  KD_TRY(Bytes sealed, engine.encrypt_embedding(blob));
  std::shared_ptr<SearchState> state = engine.search_state();
  const uint64_t generation = engine.current_generation();
  ConnGuard c = engine.conn();
  KD_TRY(sql::Savepoint unit, sql::Savepoint::begin(*c, "received_embedding"));
  // The vector was made outside the writer from what the file held then.
  KD_TRY(const int64_t consolidations, received_consolidations(*c));
  if (consolidations != m.consolidations_seen) return false;
  // Only a memory that still has no vector takes this one, and only while
  // it is one the embedder takes: a memory forgotten meanwhile (here or by
  // a peer) stays out of the vector index, as a reopen would leave it.
  KD_TRY(int64_t changed, c->execute("UPDATE memories SET embedding = ?1, embedding_generation = ?2 WHERE rid = ?3 "
                                     "AND embedding IS NULL AND storage_tier = 'hot' "
                                     "AND consolidation_status IN ('active', 'consolidated')",
                                     sealed, static_cast<int64_t>(generation), rid));
  if (changed == 0) {
    // A memory its origin archived before this engine embedded it keeps its
    // vector in the cold form, out of the vector index, as the origin does.
    KD_TRY(Bytes frame, compress_embedding(vector));
    KD_TRY(Bytes cold, engine.encrypt_embedding(frame));
    KD_TRY(int64_t archived, c->execute("UPDATE memories SET embedding = ?1, embedding_generation = ?2 WHERE rid = ?3 "
                                        "AND embedding IS NULL AND storage_tier = 'cold' "
                                        "AND consolidation_status IN ('active', 'consolidated')",
                                        cold, static_cast<int64_t>(generation), rid));
    KD_TRY_STATUS(unit.commit());
    if (archived == 0) {
      // Another engine on the file may have given it its vector first: that
      // one is the memory's now, and joins this engine's index.
      KD_TRY(bool fold, take_in_stored_memories(engine, *c, {rid}));
      (void)fold;
    }
    return archived > 0;
  }
  KD_TRY_STATUS(note_received_vector(*c));
  KD_TRY_STATUS(unit.commit());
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

Result<std::size_t> embed_received_memories(Keldarium& engine, std::size_t limit, int64_t* cursor) {
  if (!engine.has_embedder()) return std::size_t{0};
  KD_TRY(std::vector<UnembeddedMemory> pending, memories_without_embedding(engine, limit, cursor));
  // A full page read, whether or not each memory in it was ready.
  const bool full = cursor != nullptr && *cursor != 0;
  const EmbedText embed = [&](const std::string& text) { return engine.embed(text); };
  for (const UnembeddedMemory& m : pending) {
    auto vector = vector_from_recipe(m.recipe, embed);
    if (!vector.ok()) return std::move(vector).error();
    auto stored = store_received_embedding(engine, m, *vector);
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
    // Made from what a received consolidation has since changed, or taken
    // meanwhile: looked at again next time.
    if (!*stored) engine.note_unembedded();
  }
  return full ? limit : pending.size();
}

}  // namespace keldarium
