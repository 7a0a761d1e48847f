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
#include <span>
#include <string>
#include <vector>

#include "base/blob.hpp"
#include "base/sqlite.hpp"
#include "engine/learning.hpp"
#include "engine/mod.hpp"
#include "engine/recall.hpp"
#include "engine/recall_context.hpp"
#include "engine/search_state.hpp"
#include "knowledge/graph_index.hpp"
#include "time.hpp"
#include "vector/delta.hpp"
#include "vector/hnsw.hpp"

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
  bool archived = false;  // the vector stored compressed, in the cold tier
};

inline Key test_key() {
  Key k{};
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(i * 7 + 3);
  return k;
}

class RecallStore {
 public:
  explicit RecallStore(bool encrypted, uint64_t dim = 4, const std::string& path = ":memory:") {
    auto opened = Keldarium::open(path, dim, encrypted ? std::optional<Key>(test_key()) : std::nullopt);
    EXPECT_TRUE(opened.ok()) << (opened.ok() ? "" : opened.error().display());
    engine = std::move(opened).value();
  }

  Keldarium& e() { return *engine; }

  void add(const MemorySpec& m) { add_all({&m, 1}); }

  // The memories written by statements of many rows each, then each one's
  // cache row and buffered vector as add leaves them. A statement per row
  // journals every page it changes and flushes the full-text index, each
  // time: most of what a fill of thousands of rows costs, many times over
  // under the thread checker.
  void add_all(std::span<const MemorySpec> specs) {
    constexpr size_t kRowsPerStatement = 50;
    constexpr int kColumns = 19;
    double now = now_secs();
    {
      auto c = engine->conn();
      for (size_t at = 0; at < specs.size(); at += kRowsPerStatement) {
        const size_t n = std::min(kRowsPerStatement, specs.size() - at);
        std::string insert =
            "INSERT INTO memories (rid, type, text, embedding, created_at, updated_at, importance, half_life, "
            "last_access, access_count, valence, consolidation_status, metadata, namespace, certainty, domain, "
            "source, emotional_state, storage_tier) VALUES ";
        for (size_t i = 0; i < n; ++i)
          insert += (i ? ", (" : "(") + sql::placeholders(kColumns, 1 + kColumns * static_cast<int>(i)) + ")";
        auto st = n == 1 ? c->prepare(insert) : c->prepare_once(insert);
        ASSERT_TRUE(st.ok()) << st.error().display();
        for (size_t i = 0; i < n; ++i) {
          const MemorySpec& m = specs[at + i];
          std::optional<Bytes> blob;
          if (!m.vec.empty()) {
            auto stored = m.archived ? compress_embedding(m.vec) : Result<Bytes>(serialize_f32(m.vec));
            ASSERT_TRUE(stored.ok());
            blob = *engine->encrypt_embedding(*stored);
          }
          int col = kColumns * static_cast<int>(i);
          auto put = [&](const auto& v) { st->bind(++col, v); };
          put(m.rid);
          put(m.type);
          put(*engine->encrypt_text(m.text));
          put(blob);
          put(now - m.age_secs);
          put(now - m.age_secs);
          put(m.importance);
          put(m.half_life);
          put(now - m.since_access);
          put(m.access_count);
          put(m.valence);
          put(m.status);
          put(*engine->encrypt_text(m.metadata));
          put(m.ns);
          put(m.certainty);
          put(m.domain);
          put(m.source);
          put(m.emotional_state);
          put(m.archived ? "cold" : "hot");
        }
        auto written = st->run();
        ASSERT_TRUE(written.ok()) << written.error().display();
      }
    }
    for (const MemorySpec& m : specs) {
      engine->scoring_cache().insert(m.rid, row_of(m, now));
      if (m.indexed && !m.vec.empty()) {
        auto st = engine->search_state()->delta->append(m.rid, m.vec, ++seq_);
        EXPECT_TRUE(st.ok()) << (st.ok() ? "" : st.error().display());
      }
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

  // Publishes a new index of these vectors, one with nothing to follow
  // from the index before, linked from a narrow search (searches keep their
  // usual breadth). For tests that read the index's slots and vectors, or
  // compare two readings of one index: how well its graph is linked changes
  // none of their answers, and the default beam makes the index's builds
  // and compactions most of their time, many times over under the thread
  // checker.
  void install_index(const std::vector<std::pair<std::string, std::vector<float>>>& vectors) {
    std::shared_ptr<DeltaIndex> delta = engine->search_state()->delta;
    HnswIndex index =
        HnswIndex::with_params(delta->dim(), kNarrowM, kNarrowEfConstruction, HnswIndex::kDefaultEfSearch);
    HnswIndex::Batch batch(index, vectors.size());
    for (const auto& [rid, v] : vectors) batch.add(rid, v);
    if (!vectors.empty()) batch.link(kNarrowLinkThreads);
    delta->install_cold(std::move(index));
  }
  // The same before the first vector: the compactions then link narrowly.
  void narrow_index() {
    ASSERT_EQ(engine->search_state()->delta->cold()->slot_count(), 0u);
    ASSERT_EQ(engine->search_state()->delta->len(), 0u);
    install_index({});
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
  static constexpr size_t kNarrowM = 8;
  static constexpr size_t kNarrowEfConstruction = 24;
  static constexpr size_t kNarrowLinkThreads = 2;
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
