// A small memory store for the recall tests: an in-memory engine (optionally
// encrypting at rest) into which memories are written the way the write road
// leaves them: the row (text, metadata and vector sealed when encryption is
// on), the scoring-cache row, and the vector buffered in the delta index.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/blob.hpp"
#include "engine/learning.hpp"
#include "engine/mod.hpp"
#include "engine/recall.hpp"
#include "engine/recall_context.hpp"
#include "engine/search_state.hpp"
#include "knowledge/graph_index.hpp"
#include "time.hpp"
#include "vector/delta.hpp"

namespace recall_test {

using namespace keldarium;

inline constexpr double kDay = 86400.0;

struct MemorySpec {
  std::string rid{};
  std::vector<float> vec{};  // empty: the row has no stored vector
  double importance = 0.1;
  double valence = 0.0;
  std::string status = "active";
  std::string type = "episodic";
  std::string ns = "default";
  std::string domain = "general";
  std::string source = "user";
  double certainty = 0.8;
  double age_secs = 3600.0;
  double since_access = 3600.0;
  double half_life = 604800.0;
  int access_count = 0;
  std::string text = "some text";
  std::string metadata = "{}";
  std::optional<std::string> emotional_state{};
  bool indexed = true;  // buffered in the delta index
};

inline Key test_key() {
  Key k{};
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(i * 7 + 3);
  return k;
}

class RecallStore {
 public:
  explicit RecallStore(bool encrypted, uint64_t dim = 4) {
    auto opened = Keldarium::open(":memory:", dim, encrypted ? std::optional<Key>(test_key()) : std::nullopt);
    EXPECT_TRUE(opened.ok()) << (opened.ok() ? "" : opened.error().display());
    engine = std::move(opened).value();
  }

  Keldarium& e() { return *engine; }

  void add(const MemorySpec& m) {
    double now = now_secs();
    std::string text = *engine->encrypt_text(m.text);
    std::string metadata = *engine->encrypt_text(m.metadata);
    std::optional<Bytes> blob;
    if (!m.vec.empty()) blob = *engine->encrypt_embedding(serialize_f32(m.vec));
    {
      auto c = engine->conn();
      auto n = c->execute(
          "INSERT INTO memories (rid, type, text, embedding, created_at, updated_at, importance, half_life, "
          "last_access, access_count, valence, consolidation_status, metadata, namespace, certainty, domain, source, "
          "emotional_state) VALUES (?1, ?2, ?3, ?4, ?5, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17)",
          m.rid, m.type, text, blob, now - m.age_secs, m.importance, m.half_life, now - m.since_access,
          m.access_count, m.valence, m.status, metadata, m.ns, m.certainty, m.domain, m.source, m.emotional_state);
      EXPECT_TRUE(n.ok()) << (n.ok() ? "" : n.error().display());
    }
    engine->scoring_cache().insert(m.rid, row_of(m, now));
    if (m.indexed && !m.vec.empty()) {
      auto st = engine->search_state()->delta->append(m.rid, m.vec, ++seq_);
      EXPECT_TRUE(st.ok()) << (st.ok() ? "" : st.error().display());
    }
  }

  static ScoringRow row_of(const MemorySpec& m, double now) {
    ScoringRow r;
    r.created_at = now - m.age_secs;
    r.importance = m.importance;
    r.half_life = m.half_life;
    r.last_access = now - m.since_access;
    r.valence = m.valence;
    r.consolidation_status = m.status;
    r.memory_type = m.type;
    r.namespace_ = m.ns;
    r.access_count = m.access_count;
    r.certainty = m.certainty;
    r.domain = m.domain;
    r.source = m.source;
    r.emotional_state = m.emotional_state;
    return r;
  }

  // Folds the buffered vectors into the HNSW index, from where recall reads
  // them in memory.
  void compact() {
    auto n = engine->search_state()->delta->compact();
    EXPECT_TRUE(n.ok());
  }

  // An entity mentioned once, and a memory-entity link.
  void add_entity(const std::string& entity, const std::string& type) {
    std::unique_lock lock(engine->graph_lock());
    engine->graph_index()->add_entity(entity, type);
  }
  void link(const std::string& rid, const std::string& entity) {
    std::unique_lock lock(engine->graph_lock());
    engine->graph_index()->link_memory(rid, entity);
  }

  int64_t count(const std::string& sql) {
    auto c = engine->conn();
    auto n = c->query_row(sql, [](const sql::Stmt& st) { return st.get_int(0); });
    EXPECT_TRUE(n.ok()) << (n.ok() ? "" : n.error().display());
    return n.ok() ? *n : -1;
  }

  // Plain recall without reinforcement unless asked.
  Result<std::vector<RecallResult>> recall(std::vector<float> q, size_t top_k, RecallFilters f = {},
                                           std::optional<std::string> text = std::nullopt, bool skip = true,
                                           bool expand = false, std::optional<std::string> order = std::nullopt) {
    return keldarium::recall(*engine, q, top_k, f.time_window, f.memory_type, f.include_consolidated, expand, text,
                             skip, f.namespace_, f.domain, f.source, f.certainty_min, order);
  }

  std::unique_ptr<Keldarium> engine;

 private:
  uint64_t seq_ = 0;
};

// A context as recall builds it at its start, for driving single stages.
struct StageContext {
  std::vector<float> query;
  RecallContext ctx;
  StageContext(Keldarium& e, std::vector<float> q, size_t top_k, RecallFilters f,
               std::optional<std::string> text = std::nullopt, double mood = 0.0)
      : query(std::move(q)),
        ctx{.engine = e,
            .query = query,
            .top_k = top_k,
            .filters = std::move(f),
            .query_text = std::move(text),
            .expand_entities = true,
            .weights = LearnedWeights{},
            .now = now_secs(),
            .mood = mood,
            .state = e.search_state(),
            .cold = e.search_state()->delta->cold()} {}
};

inline std::vector<std::string> rids_of(const std::vector<RecallResult>& results) {
  std::vector<std::string> out;
  for (const auto& r : results) out.push_back(r.rid);
  return out;
}

inline bool has_rid(const std::vector<RecallResult>& results, const std::string& rid) {
  return std::any_of(results.begin(), results.end(), [&](const RecallResult& r) { return r.rid == rid; });
}

inline bool has_why(const RecallResult& r, const std::string& text) {
  return std::find(r.why_retrieved.begin(), r.why_retrieved.end(), text) != r.why_retrieved.end();
}

// A unit vector at the given cosine to e1, in the e1-e2 plane (dimension 4).
inline std::vector<float> at_cosine(double c) {
  return {static_cast<float>(c), static_cast<float>(std::sqrt(std::max(0.0, 1.0 - c * c))), 0.0f, 0.0f};
}

}  // namespace recall_test
