// Recall end to end and stage by stage: which stage lets which filter
// through, the rescue floors at the large-cache boundary, the cut and the
// diversification, ordering, hydration, reinforcement, and what a recall
// that skips reinforcement leaves behind. Most tables run with and without
// encryption at rest, and with vectors buffered in the delta index or held
// by the HNSW index.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <atomic>
#include <cmath>
#include <cstring>
#include <map>
#include <numeric>
#include <random>
#include <set>
#include <thread>
#include <tuple>

#include "base/diag.hpp"
#include "engine/conflict.hpp"
#include "engine/demand.hpp"
#include "engine/indices.hpp"
#include "engine/lifecycle.hpp"
#include "engine/rescue_tier.hpp"
#include "vector/hnsw.hpp"
#include "recall_fixture.hpp"

namespace recall_tests {

namespace {

using namespace recall_test;
using nlohmann::json;
namespace diag = keldarium::diag;

const std::vector<float> kE1{1, 0, 0, 0};

// ---- Stage × filter ----

enum class Stage { Vector, Rescue, Keyword, Sentiment, Cold, Graph };
enum class Mismatch { None, Consolidated, ConsolidatedIncluded, Type, Window, Namespace, Domain, Source, Certainty };

// Every filter is given; the target matches all but the one under test.
RecallFilters all_filters(double now) {
  RecallFilters f;
  f.memory_type = "episodic";
  f.namespace_ = "default";
  f.domain = "general";
  f.source = "user";
  f.time_window = TimeWindow{now - 2 * 3600.0, now};
  f.certainty_min = 0.5;
  return f;
}

void apply(Mismatch m, MemorySpec& spec, RecallFilters& f) {
  switch (m) {
    case Mismatch::None: break;
    case Mismatch::Consolidated: spec.status = "consolidated"; break;
    case Mismatch::ConsolidatedIncluded:
      spec.status = "consolidated";
      f.include_consolidated = true;
      break;
    case Mismatch::Type: spec.type = "semantic"; break;
    case Mismatch::Window: spec.age_secs = 3 * 3600.0; break;
    case Mismatch::Namespace: spec.ns = "other"; break;
    case Mismatch::Domain: spec.domain = "work"; break;
    case Mismatch::Source: spec.source = "agent"; break;
    case Mismatch::Certainty: spec.certainty = 0.3; break;
  }
}

// Whether the stage admits the target when it differs from the filters by `m`.
bool admitted(bool encrypted, bool compacted, Stage stage, Mismatch m) {
  RecallStore store(encrypted);
  double now = now_secs();
  RecallFilters f = all_filters(now);
  MemorySpec t{.rid = "target"};
  switch (stage) {
    case Stage::Vector: t.vec = kE1; t.importance = 0.1; break;  // below every rescue floor
    case Stage::Rescue: t.vec = at_cosine(0.9); t.importance = 0.9; break;
    case Stage::Sentiment: t.vec = at_cosine(0.5); t.importance = 0.9; t.valence = 0.8; break;
    case Stage::Graph: t.vec = at_cosine(0.5); t.importance = 0.5; break;
    case Stage::Keyword:
    case Stage::Cold: t.vec = at_cosine(0.5); t.importance = 0.6; t.text = "dentist appointment"; break;
  }
  apply(m, t, f);
  store.add(t);
  if (compacted) store.compact();
  if (stage == Stage::Vector) {
    auto got = store.recall(kE1, 5, f);
    EXPECT_TRUE(got.ok());
    return got.ok() && has_rid(*got, "target");
  }
  std::optional<std::string> text;
  if (stage == Stage::Graph) {
    store.add_entity("Alice", "person");
    store.link("target", "Alice");
    text = "what does Alice do";
  }
  if (stage == Stage::Keyword || stage == Stage::Cold) text = "dentist appointment";
  StageContext sc(store.e(), kE1, 5, f, text, stage == Stage::Sentiment ? 1.0 : 0.0);
  ResultList list;
  Status st = stage == Stage::Rescue      ? rescue_stage(sc.ctx, list)
              : stage == Stage::Keyword   ? keyword_stage(sc.ctx, list)
              : stage == Stage::Sentiment ? sentiment_stage(sc.ctx, list)
              : stage == Stage::Cold      ? cold_pass(sc.ctx, list)
                                          : graph_stage(sc.ctx, list);
  EXPECT_TRUE(st.ok()) << (st.ok() ? "" : st.error().display());
  return has_rid(list, "target");
}

class StageFilterTest : public ::testing::TestWithParam<std::tuple<bool, bool>> {};

TEST_P(StageFilterTest, EachStageAppliesItsOwnFilters) {
  auto [encrypted, compacted] = GetParam();
  const Mismatch columns[] = {Mismatch::None,   Mismatch::Consolidated, Mismatch::ConsolidatedIncluded,
                              Mismatch::Type,   Mismatch::Window,       Mismatch::Namespace,
                              Mismatch::Domain, Mismatch::Source,       Mismatch::Certainty};
  const char* names[] = {"none", "consolidated", "consolidated+include", "type", "window",
                         "namespace", "domain", "source", "certainty"};
  struct Row {
    Stage stage;
    const char* name;
    bool want[9];
  };
  // Every filter holds at every stage; only the status rules differ: the
  // rescue, keyword, mood and cold stages take active memories alone. The
  // keyword stage and the cold pass stay off on an engine that encrypts.
  const Row rows[] = {
      {Stage::Vector, "vector", {true, false, true, false, false, false, false, false, false}},
      {Stage::Rescue, "rescue", {true, false, false, false, false, false, false, false, false}},
      {Stage::Keyword, "keyword", {true, false, false, false, false, false, false, false, false}},
      {Stage::Sentiment, "sentiment", {true, false, false, false, false, false, false, false, false}},
      {Stage::Cold, "cold", {true, false, false, false, false, false, false, false, false}},
      {Stage::Graph, "graph", {true, false, true, false, false, false, false, false, false}},
  };
  for (const Row& row : rows) {
    if (encrypted && (row.stage == Stage::Keyword || row.stage == Stage::Cold)) continue;
    for (size_t i = 0; i < std::size(columns); ++i) {
      EXPECT_EQ(admitted(encrypted, compacted, row.stage, columns[i]), row.want[i])
          << row.name << " stage, mismatch " << names[i];
    }
  }
}

INSTANTIATE_TEST_SUITE_P(EncryptionAndIndex, StageFilterTest,
                         ::testing::Combine(::testing::Bool(), ::testing::Bool()),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param) ? "Encrypted" : "Plain") +
                                  (std::get<1>(info.param) ? "Indexed" : "Buffered");
                         });

// ---- Rescue floors at the large-cache boundary ----

class RescueBoundaryTest : public ::testing::TestWithParam<std::tuple<bool, bool>> {};

TEST_P(RescueBoundaryTest, FloorsDropAtFiveThousandAndOneRows) {
  auto [encrypted, compacted] = GetParam();
  struct Case {
    size_t rows;
    double importance, cosine;
    bool rescued;
  };
  const Case cases[] = {
      {5000, 0.6, 0.5, false}, {5001, 0.6, 0.5, true},  {5000, 0.8, 0.17, false}, {5001, 0.8, 0.17, true},
      {5001, 0.8, 0.14, false}, {5001, 0.5, 0.5, true}, {5000, 0.7, 0.2001, true}, {5001, 0.49, 0.9, false},
  };
  for (const Case& c : cases) {
    RecallStore store(encrypted);
    // The target's vector is stored but not in the index, so only the rescue
    // can find it.
    store.add({.rid = "visible", .vec = kE1, .importance = 0.1});
    store.add({.rid = "target", .vec = at_cosine(c.cosine), .importance = c.importance, .indexed = false});
    if (compacted) store.compact();
    for (size_t i = store.e().scoring_cache().size(); i < c.rows; ++i)
      store.e().scoring_cache().insert("filler-" + std::to_string(i), ScoringRow{});
    ASSERT_EQ(store.e().scoring_cache().size(), c.rows);
    auto got = store.recall(kE1, 5);
    ASSERT_TRUE(got.ok()) << got.error().display();
    EXPECT_EQ(has_rid(*got, "target"), c.rescued) << c.rows << " rows, importance " << c.importance
                                                   << ", cosine " << c.cosine;
  }
}

INSTANTIATE_TEST_SUITE_P(EncryptionAndIndex, RescueBoundaryTest,
                         ::testing::Combine(::testing::Bool(), ::testing::Bool()),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param) ? "Encrypted" : "Plain") +
                                  (std::get<1>(info.param) ? "Indexed" : "Buffered");
                         });

TEST(RescueScanTest, ManyRowsAcrossThreadsMatchTheExactSimilarity) {
  // Enough rows to split the scan across threads. Half the vectors are held
  // by the HNSW index, half only archived in the database; every eighth
  // memory is of the domain "work". Without a filter most of the index is
  // compared (it is streamed); with the domain filter only an eighth is.
  RecallStore store(false, 8);
  std::vector<float> q{1, 0, 0, 0, 0, 0, 0, 0};
  store.add({.rid = "visible", .vec = q, .importance = 0.1});
  std::map<std::string, double> expected_all, expected_work;
  uint32_t state = 12345;
  auto next = [&] {
    state = state * 1664525u + 1013904223u;
    return static_cast<float>(static_cast<int32_t>(state >> 8) % 2001 - 1000) / 1000.0f;
  };
  // The rescue splits its scan into a share per 1024 rows that pass the
  // importance floor, up to two per recall worker, and a store is large
  // (lower floors) from 5001 rows on. The thread checker takes rows enough
  // for both: the scan still runs in several shares on the workers, over
  // indexed and archived rows alike. Every other build takes enough to have
  // the 8-bit copies of the index made on two threads as well.
#if defined(__SANITIZE_THREAD__)
  constexpr int kRows = 6000;
#else
  constexpr int kRows = 20000;
#endif
  std::vector<MemorySpec> rows;
  // The index holds the hot rows' vectors, as a rebuild would take them.
  std::vector<std::pair<std::string, std::vector<float>>> hot = {{"visible", q}};
  for (int i = 0; i < kRows; ++i) {
    std::vector<float> v(8);
    for (float& x : v) x = next();
    std::string rid = "m" + std::to_string(i);
    bool work = i % 8 == 3;
    double sim = scoring::cosine_similarity(q, v);
    if (sim >= 0.15) {
      expected_all[rid] = sim;
      if (work) expected_work[rid] = sim;
    }
    bool archived = i % 2 != 0;
    if (!archived) hot.emplace_back(rid, v);
    rows.push_back({.rid = rid, .vec = v, .importance = 0.5, .domain = work ? "work" : "general", .indexed = false,
                    .archived = archived});
  }
  store.add_all(rows);
  store.install_index(hot);
  for (bool filtered : {false, true}) {
    RecallFilters f;
    if (filtered) f.domain = "work";
    StageContext sc(store.e(), q, 5, f);
    ResultList list;
    ASSERT_TRUE(rescue_stage(sc.ctx, list).ok());
    std::map<std::string, double> got;
    for (const RecallResult& r : list) got[r.rid] = r.scores.similarity;
    EXPECT_EQ(got, filtered ? expected_work : expected_all) << (filtered ? "domain filter" : "no filter");
  }
}

// The vector and rescue stages as they were, one after the other, from the
// cache's rows and the stored blobs alone: the search's hits that pass the
// filters, each at the exact similarity of the vector it was found by, then
// every row the rescue's tests admit, walked in the columns' order, compared
// through the exact similarity of its stored vector.
ResultList stages_as_they_were(const RecallContext& ctx, size_t fetch) {
  ResultList list;
  ScoringCache& cache = ctx.engine.scoring_cache();
  // The search as the vector stage makes it: widened while a filter leaves
  // too few of its hits.
  auto hits = cache.scan(ctx.cold, [&](const ScoringMap& rows, const ScoringColumns& cols, bool) {
    return filtered_vector_search(ctx, rows, cols, fetch);
  });
  EXPECT_TRUE(hits.ok());
  if (!hits.ok() || hits->empty()) return list;
  for (const auto& [rid, distance] : *hits) {
    std::optional<ScoringRow> row = cache.get(rid);
    // A hit is scored by the exact similarity of the vector it was found by.
    std::optional<std::vector<float>> v = ctx.state->delta->live_vector(rid);
    double similarity = v ? scoring::cosine_similarity(ctx.query, *v) : 1.0 - distance;
    if (row && vector_candidate_filter(*row, ctx.filters))
      list.push_back(score_candidate(ctx, rid, *row, std::fmax(similarity, 0.0)));
  }
  bool large = cache.size() >= 5001;
  double importance_floor = large ? 0.5 : 0.7, cosine_floor = large ? 0.15 : 0.2;
  TextSet seen = result_rids(list);
  std::vector<std::string> collected;
  cache.scan(ctx.cold, [&](const ScoringMap&, const ScoringColumns& cols, bool) {
    for (const ScoringEntry* e : cols.entry)
      if (rescue_candidate_filter(e->first, e->second, ctx.filters, seen, importance_floor))
        collected.push_back(e->first);
    return 0;
  });
  // Memories the cold index holds come first, then those read as blobs only.
  auto in_index = [&](const std::string& rid) {
    std::optional<uint32_t> slot = ctx.cold ? ctx.cold->slot_of(rid) : std::nullopt;
    return slot && !ctx.cold->is_deleted(*slot);
  };
  std::stable_partition(collected.begin(), collected.end(), in_index);
  auto blobs = read_embeddings_for_rids(ctx.engine, collected);
  EXPECT_TRUE(blobs.ok());
  for (const std::string& rid : collected) {
    std::optional<ScoringRow> row = cache.get(rid);
    auto blob = blobs->find(rid);
    if (!row || blob == blobs->end()) continue;
    double similarity = scoring::cosine_similarity(ctx.query, deserialize_f32(blob->second.blob));
    if (similarity < cosine_floor) continue;  // NaN passes
    list.push_back(score_candidate(ctx, rid, *row, similarity));
  }
  return list;
}

std::string describe(const RecallResult& r) {
  std::string out = r.rid;
  for (double x : {r.score, r.scores.similarity, r.scores.decay, r.scores.recency}) {
    uint64_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    out += " " + std::to_string(bits);
  }
  for (const std::string& w : r.why_retrieved) out += " | " + w;
  return out;
}

TEST(RescueScanTest, VectorAndRescueTogetherMatchTheStagesAsTheyWere) {
  struct Case {
    const char* name;
    bool encrypted;
    bool large;  // filler rows push the cache past the large-cache size
    std::optional<std::string> ns;
    int rows = 1200;
    // Nearly every row clears the floor: the scan stops estimating and asks
    // for rows ahead, and its shares run on several threads.
    bool mostly_finds = false;
    // Half the rows (and the query) drawn around a few centres, and the
    // engine given its projected tier however few the rows; then records,
    // replaced vectors and forgets after the tier is built, and a tier
    // built from nothing while recalls run.
    bool projected = false;
    size_t dim = 48;
  };
  const Case cases[] = {
      {"small store", false, false, std::nullopt},
      {"large store", false, true, std::nullopt},
      {"large store, encrypted", true, true, std::nullopt},
      {"large store, namespace", false, true, std::string("work")},
      {"large store, nearly every row a find", false, true, std::nullopt, 5000, true},
      {"projected tier", false, true, std::nullopt, 3000, false, true, 96},
      {"projected tier, encrypted, namespace", true, true, std::string("work"), 3000, false, true, 96},
  };
  for (const Case& c : cases) {
#if defined(__SANITIZE_THREAD__)
    // The thread checker's run takes the cases whose scan or tier build runs
    // on several threads; the others run in every other build.
    if (!c.mostly_finds && !c.projected) continue;
#endif
    SCOPED_TRACE(c.name);
    const size_t kDim = c.dim;
    RecallStore store(c.encrypted, kDim);
    // Both sides of every comparison read the same index, whose links
    // decide only which hits the search finds.
    store.narrow_index();
    std::mt19937 gen(29);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    auto gaussian = [&] {
      std::vector<float> v(kDim);
      for (float& x : v) x = normal(gen);
      return v;
    };
    std::vector<std::vector<float>> centres;
    for (int i = 0; i < 6; ++i) centres.push_back(gaussian());
    auto clustered = [&](size_t i, float scale) {
      std::vector<float> v = centres[i % centres.size()];
      for (float& x : v) x = scale * (x + 0.2f * normal(gen));
      return v;
    };
    std::vector<float> q = c.projected ? clustered(0, 1.0f) : gaussian();
    double qn = std::sqrt(std::inner_product(q.begin(), q.end(), q.begin(), 0.0));
    // A vector at about the given cosine to the query: the floors' values
    // and their neighbours, where a loose first check would show.
    auto near_cosine = [&](double cosine, float scale) {
      std::vector<float> u = gaussian();
      double along = std::inner_product(u.begin(), u.end(), q.begin(), 0.0) / (qn * qn);
      for (size_t i = 0; i < kDim; ++i) u[i] -= static_cast<float>(along * q[i]);
      double un = std::sqrt(std::inner_product(u.begin(), u.end(), u.begin(), 0.0));
      std::vector<float> v(kDim);
      for (size_t i = 0; i < kDim; ++i)
        v[i] = scale * static_cast<float>(cosine * q[i] / qn + std::sqrt(1 - cosine * cosine) * u[i] / un);
      return v;
    };
    const double cosines[] = {0.1499, 0.15, 0.1501, 0.1999, 0.2, 0.2001, 0.3, 0.9, -0.5, 0.0};
    const double find_cosines[] = {0.3, 0.9, 0.15, 0.1501, 0.5, 0.2, 0.7, 0.4, 0.6, 0.35, 0.45, 0.1499};
    const double importances[] = {0.49, 0.5, 0.69, 0.7, 1.0, std::nan("")};
    const float scales[] = {1.0f, 1e-18f, 1e18f};
    std::vector<float> shared;  // ties: several memories hold this vector
    std::vector<MemorySpec> batch;
    for (int i = 0; i < c.rows; ++i) {
      MemorySpec m{.rid = "m" + std::to_string(i)};
      m.importance = importances[i % std::size(importances)];
      if (i % 5 == 0) m.importance = 0.9;
      m.ns = i % 3 == 0 ? "work" : "default";
      if (i % 17 == 0) m.status = "consolidated";
      m.indexed = i % 11 != 0;  // some only as blobs, compared after a read
      m.since_access = 60.0 * (i % 50);
      if (i % 97 == 0) {
        m.vec.assign(kDim, 0.0f);  // zero vector: similarity 0
      } else if (i % 89 == 0) {
        m.vec = gaussian();
        m.vec[3] = std::nanf("");  // NaN similarity, which passes the floor
        m.indexed = false;
      } else if (i % 23 == 0) {
        if (shared.empty()) shared = near_cosine(0.4, 1.0f);
        m.vec = shared;
      } else if (c.projected && i % 4 != 1) {
        m.vec = clustered(i / 4, scales[(i / 13) % std::size(scales)]);
      } else {
        double cosine = c.mostly_finds ? find_cosines[(i / 7) % std::size(find_cosines)]
                                       : cosines[(i / 7) % std::size(cosines)];
        m.vec = near_cosine(cosine, scales[(i / 13) % std::size(scales)]);
      }
      batch.push_back(m);
      // The index takes the vectors in batches; the last stay buffered.
      if (i % 200 != 199 && i + 1 != c.rows) continue;
      std::vector<std::string> nan_importance;
      for (MemorySpec& b : batch) {
        if (!std::isnan(b.importance)) continue;
        b.importance = 0.9;  // the table refuses NaN; the cache row holds it
        nan_importance.push_back(b.rid);
      }
      store.add_all(batch);
      batch.clear();
      for (const std::string& rid : nan_importance)
        store.e().scoring_cache().update(rid, [](ScoringRow& r) { r.importance = std::nan(""); });
      if (i % 200 == 199) store.compact();
    }
    if (c.large)
      for (size_t i = store.e().scoring_cache().size(); i < 5001; ++i)
        store.e().scoring_cache().insert("filler-" + std::to_string(i), ScoringRow{});
    RescueTier& tier = store.e().rescue_tier();
    if (c.projected) {
      tier.set_min_rows(0);
      tier.set_build_threads(3);
    }
    const std::atomic<bool> no_stop{false};
    RecallFilters f;
    f.namespace_ = c.ns;
    auto compare_stages = [&](const char* label) {
      SCOPED_TRACE(label);
      StageContext sc(store.e(), q, 5, f);
      ResultList want = stages_as_they_were(sc.ctx, 100);
      ResultList got;
      RescueHits rescued;
      auto found = vector_and_rescue_stages(sc.ctx, 100, got, rescued);
      ASSERT_TRUE(found.ok()) << found.error().display();
      EXPECT_TRUE(*found);
      // The tails the early drop takes instead of reading the ids, the
      // scan's finds' and the stored vectors' alike.
      ASSERT_EQ(rescued.tails.size(), rescued.hits.size());
      for (size_t i = 0; i < rescued.hits.size(); ++i)
        ASSERT_EQ(rescued.tails[i], knowledge::tail_word(rescued.hits[i].rid)) << rescued.hits[i].rid;
      build_rescue_results(sc.ctx, std::move(rescued), got);
      std::vector<std::string> want_text, got_text;
      for (const RecallResult& r : want) want_text.push_back(describe(r));
      for (const RecallResult& r : got) got_text.push_back(describe(r));
      EXPECT_EQ(got_text, want_text);
      EXPECT_GT(want.size(), 100u);  // the rescue found more than the search
    };
    auto cold = [&] { return store.e().search_state()->delta->cold(); };
    // The first pass ties the cache's slot column (and its 8-bit copies) to
    // the index; the second compares through them, and through the tier
    // where there is one.
    compare_stages("before the copies");
    if (c.projected) {
      EXPECT_EQ(tier.for_index(*cold()), nullptr);  // not built on the recall path
      ASSERT_TRUE(tier.bring_up_to(cold(), no_stop));
    }
    compare_stages("through the copies");
    if (!c.projected) continue;
    // Every live slot's code is the one its vector has now, and the tier
    // rules out rows that the rescue would otherwise have compared.
    auto check_tier = [&](const char* label) {
      SCOPED_TRACE(label);
      std::shared_ptr<const HnswIndex> index = cold();
      std::shared_ptr<const ProjectedTier> t = tier.for_index(*index);
      ASSERT_NE(t, nullptr);
      ASSERT_EQ(t->slot_count(), index->slot_count());
      std::vector<int8_t> code(t->rank());
      for (uint32_t slot = 0; slot < index->slot_count(); ++slot) {
        if (index->is_deleted(slot)) continue;
        vec::ProjectedRow want = t->projection().encode(index->vector_at(slot), code.data());
        const vec::ProjectedRow& got = t->row(slot);
        ASSERT_TRUE(std::memcmp(code.data(), t->code(slot), code.size()) == 0) << "slot " << slot;
        ASSERT_TRUE(std::memcmp(&want, &got, sizeof want) == 0) << "slot " << slot;
      }
      vec::ProjectedQuery pq = t->projection().prepare(q);
      size_t ruled_out = 0;
      for (uint32_t slot = 0; slot < index->slot_count(); ++slot)
        ruled_out += !index->is_deleted(slot) && t->projection().bound(pq, t->code(slot), t->row(slot)) < 0.15;
      EXPECT_GT(ruled_out, 100u);
    };
    check_tier("built from nothing");
    // Records, replaced vectors and forgets after the tier is built: the
    // compaction's copy of the index gets its codes from the tier's, and
    // so does a copy of that copy published while the builder was away.
    auto compact = [&] {
      const std::shared_ptr<const HnswIndex> before = cold();
      store.compact();
      ASSERT_EQ(cold()->parent_id(), before->id());
      EXPECT_EQ(tier.for_index(*cold()), nullptr);
      tier.published(cold());
    };
    const vec::Projection* directions = &tier.for_index(*cold())->projection();
    for (int i = c.rows; i < c.rows + 200; ++i) {
      MemorySpec m{.rid = "m" + std::to_string(i), .importance = i % 3 == 0 ? 0.9 : 0.5};
      m.vec = i % 2 == 0 ? clustered(i, 1.0f) : near_cosine(cosines[i % std::size(cosines)], 1.0f);
      batch.push_back(m);
      if (i != c.rows + 99 && i != c.rows + 199) continue;
      store.add_all(batch);
      batch.clear();
      if (i == c.rows + 99) compact();
    }
    compact();
    ASSERT_TRUE(tier.bring_up_to(cold(), no_stop));
    ASSERT_NE(tier.for_index(*cold()), nullptr);
    EXPECT_EQ(&tier.for_index(*cold())->projection(), directions);  // followed, not encoded from nothing
    check_tier("after records");
    uint64_t seq = 1u << 30;
    for (int i = 2; i < c.rows; i += 41) {
      const std::string rid = "m" + std::to_string(i);
      if (!cold()->contains_live(rid)) continue;
      std::vector<float> v = i % 2 == 0 ? near_cosine(0.1501, 2.0f) : clustered(i + 1, 0.5f);
      {
        auto conn = store.e().conn();
        auto n = conn->execute("UPDATE memories SET embedding = ?1 WHERE rid = ?2",
                               *store.e().encrypt_embedding(serialize_f32(v)), rid);
        ASSERT_TRUE(n.ok());
      }
      ASSERT_TRUE(store.e().search_state()->delta->append(rid, v, ++seq).ok());
    }
    for (int i = 6; i < c.rows; i += 37) {
      auto gone = forget(store.e(), "m" + std::to_string(i));
      ASSERT_TRUE(gone.ok()) << gone.error().display();
    }
    compact();
    ASSERT_TRUE(tier.bring_up_to(cold(), no_stop));
    ASSERT_NE(tier.for_index(*cold()), nullptr);
    EXPECT_EQ(&tier.for_index(*cold())->projection(), directions);
    check_tier("after records, replaced vectors and forgets");
    compare_stages("after records and forgets, before the copies");
    compare_stages("after records and forgets");
    // A new index with nothing to follow is encoded from nothing on the
    // builder's thread while recalls compare, before, during and after.
#if defined(__SANITIZE_THREAD__)
    // The thread checker's run takes the index's live vectors into the new
    // one, linked narrowly: the engine's rebuild links every stored vector
    // with the default beam, which there costs more than all the rest of
    // the case. The tier meets an index with nothing to follow either way.
    {
      std::shared_ptr<const HnswIndex> index = cold();
      std::vector<std::pair<std::string, std::vector<float>>> live;
      for (uint32_t slot = 0; slot < index->slot_count(); ++slot) {
        if (index->is_deleted(slot)) continue;
        std::span<const float> v = index->vector_at(slot);
        live.emplace_back(std::string(index->rid_at(slot)), std::vector<float>(v.begin(), v.end()));
      }
      store.install_index(live);
    }
#else
    ASSERT_TRUE(store.e().rebuild_vec_index().ok());
#endif
    compare_stages("a new index, before the copies");
    std::atomic<bool> built{false};
    std::thread builder([&] {
      EXPECT_TRUE(tier.bring_up_to(cold(), no_stop));
      built.store(true);
    });
    for (bool done = false; !done;) {
      done = built.load();
      compare_stages("racing the builder");
    }
    builder.join();
    check_tier("built while recalls ran");
    compare_stages("after the builder");
  }
}

// The rescue's finds as the rows name and score them: every row the
// rescue's tests admit, walked in the columns' order (those the cold index
// holds, then those read as blobs), at the exact similarity of its stored
// vector, under its own id and with the score of its cache row. Each as
// (id, similarity bits, score bits).
std::vector<std::tuple<std::string, uint64_t, uint64_t>> finds_as_the_rows_give_them(const RecallContext& ctx) {
  ScoringCache& cache = ctx.engine.scoring_cache();
  const bool large = cache.size() >= 5001;
  const double importance_floor = large ? 0.5 : 0.7, cosine_floor = large ? 0.15 : 0.2;
  std::vector<std::pair<std::string, ScoringRow>> admitted;
  cache.scan(ctx.cold, [&](const ScoringMap&, const ScoringColumns& cols, bool) {
    for (const ScoringEntry* e : cols.entry)
      if (rescue_candidate_filter(e->first, e->second, ctx.filters, TextSet{}, importance_floor))
        admitted.emplace_back(e->first, e->second);
    return 0;
  });
  auto in_index = [&](const auto& a) {
    std::optional<uint32_t> slot = ctx.cold ? ctx.cold->slot_of(a.first) : std::nullopt;
    return slot && !ctx.cold->is_deleted(*slot);
  };
  std::stable_partition(admitted.begin(), admitted.end(), in_index);
  std::vector<std::string> rids;
  for (const auto& a : admitted) rids.push_back(a.first);
  auto blobs = read_embeddings_for_rids(ctx.engine, rids);
  EXPECT_TRUE(blobs.ok());
  std::vector<std::tuple<std::string, uint64_t, uint64_t>> out;
  for (const auto& [rid, row] : admitted) {
    auto blob = blobs->find(rid);
    if (blob == blobs->end()) continue;
    double similarity = scoring::cosine_similarity(ctx.query, deserialize_f32(blob->second.blob));
    if (similarity < cosine_floor) continue;  // NaN passes
    double score = candidate_score(ctx, row, similarity).score;
    out.emplace_back(rid, std::bit_cast<uint64_t>(similarity), std::bit_cast<uint64_t>(score));
  }
  return out;
}

TEST(RescueScanTest, FindsNamedAndScoredAsTheirRows) {
  // The scan names a find by the id the cold index keeps at its slot and
  // scores it by the cache's columns; each must be what the row itself
  // gives, also after rows changed, moved or went since the columns were
  // laid out, and for rows the index does not hold.
  enum class Change { None, Accessed, Forgotten, Added };
  struct Case {
    const char* name;
    bool encrypted;
    bool tied;  // every row the same vector, numbers and age
    RecallFilters filters;
    Change change;
  };
  const std::vector<Case> cases = {
      {"plain", false, false, {}, Change::None},
      {"encrypted", true, false, {}, Change::None},
      {"ties", false, true, {}, Change::None},
      {"namespace filter", false, false, {.namespace_ = std::string("other")}, Change::None},
      {"domain filter", false, false, {.domain = std::string("work")}, Change::None},
      {"rows accessed since", false, false, {}, Change::Accessed},
      {"rows accessed since, encrypted", true, false, {}, Change::Accessed},
      {"ties accessed since", false, true, {}, Change::Accessed},
      {"rows forgotten since", false, false, {}, Change::Forgotten},
      {"rows added since", false, false, {}, Change::Added},
  };
  // Large enough for the store's low floors and a scan in several shares.
  constexpr size_t kRows = 5200;
  const size_t dim = 8;
  std::vector<float> query(dim, 0.3f);
  query[0] = 1.0f;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecallStore store(c.encrypted, dim);
    auto spec = [&](size_t i) {
      MemorySpec m;
      m.rid = "m" + std::to_string(i);
      for (size_t d = 0; d < dim; ++d)
        m.vec.push_back(c.tied ? 0.5f : static_cast<float>((i * 7 + d * 13) % 17) / 8.0f - 0.6f);
      m.importance = c.tied ? 0.6 : 0.45 + 0.05 * static_cast<double>(i % 7);
      m.valence = c.tied ? 0.0 : 0.25 * static_cast<double>(i % 5) - 0.5;
      m.ns = i % 3 == 0 ? "other" : "default";
      m.domain = i % 4 == 1 ? "work" : "general";
      m.age_secs = c.tied ? 7200.0 : 600.0 * static_cast<double>(1 + i % 11);
      m.since_access = c.tied ? 3600.0 : 300.0 * static_cast<double>(1 + i % 13);
      m.half_life = c.tied ? 604800.0 : 86400.0 * static_cast<double>(1 + i % 9);
      return m;
    };
    // Written without buffering their vectors; the index then holds them
    // all, as a rebuild would take them.
    std::vector<MemorySpec> rows;
    std::vector<std::pair<std::string, std::vector<float>>> vectors;
    for (size_t i = 0; i < kRows; ++i) {
      rows.push_back(spec(i));
      rows.back().indexed = false;
      vectors.emplace_back(rows.back().rid, rows.back().vec);
    }
    store.add_all(rows);
    store.install_index(vectors);
    auto scan = [&](const char* step) {
      SCOPED_TRACE(step);
      StageContext sc(store.e(), query, 10, c.filters);
      RescueHits rescued;
      ASSERT_TRUE(rescue_hits(sc.ctx, ResultList{}, rescued).ok());
      std::vector<std::tuple<std::string, uint64_t, uint64_t>> got;
      for (const RescueHit& h : rescued.hits)
        got.emplace_back(std::string(h.rid), std::bit_cast<uint64_t>(h.similarity), std::bit_cast<uint64_t>(h.score));
      std::vector<std::tuple<std::string, uint64_t, uint64_t>> want = finds_as_the_rows_give_them(sc.ctx);
      ASSERT_FALSE(want.empty());
      EXPECT_EQ(got, want);
      // The tails the scan took are those of the ids it named.
      ASSERT_EQ(rescued.tails.size(), rescued.hits.size());
      for (size_t j = 0; j < rescued.hits.size(); ++j)
        ASSERT_EQ(rescued.tails[j], knowledge::tail_word(rescued.hits[j].rid)) << rescued.hits[j].rid;
    };
    // The first scan over the newly installed index lays the columns out
    // anew.
    scan("columns laid out");
    ScoringCache& cache = store.e().scoring_cache();
    const double now = now_secs();
    switch (c.change) {
      case Change::None:
        break;
      case Change::Accessed:
        for (size_t i = 0; i < kRows; i += 3)
          ASSERT_TRUE(cache.note_access("m" + std::to_string(i), now - static_cast<double>(i % 5),
                                        604800.0 * static_cast<double>(2 + i % 3)));
        break;
      case Change::Forgotten:
        // The last rows move into the freed positions.
        for (size_t i = 1; i < kRows; i += 10) cache.remove("m" + std::to_string(i));
        break;
      case Change::Added:
        // Buffered, not yet in the cold index: compared through their blobs.
        for (size_t i = kRows; i < kRows + 40; ++i) store.add(spec(i));
        break;
    }
    scan("after the change");
    // A result list from an earlier recall outlives the index it was found
    // in: the finds' ids stay readable after the next compaction.
    RescueHits kept;
    {
      StageContext sc(store.e(), query, 10, c.filters);
      ASSERT_TRUE(rescue_hits(sc.ctx, ResultList{}, kept).ok());
    }
    std::vector<std::string> before;
    for (const RescueHit& h : kept.hits) before.emplace_back(h.rid);
    store.add(spec(kRows + 100));
    store.compact();
    scan("after another compaction");
    std::vector<std::string> after;
    for (const RescueHit& h : kept.hits) after.emplace_back(h.rid);
    EXPECT_EQ(after, before);
  }
}

// The search finds a share of the memories and the rescue the rest; which
// share depends on how far the search fetches, and on the index's links,
// which differ from build to build. A memory scores the same, to the last
// bit, whichever of the two finds it: at the exact similarity of its vector.
TEST(StageAgreementTest, AMemoryScoresTheSameWhicheverStageFindsIt) {
  struct Case {
    const char* name;
    bool encrypted;
    bool compacted;  // the vectors held by the HNSW index, else buffered
  };
  const Case cases[] = {
      {"buffered in the delta index", false, false},
      {"held by the HNSW index", false, true},
      {"encrypted, held by the HNSW index", true, true},
  };
  constexpr size_t kDim = 384;
  constexpr int kRows = 48;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecallStore store(c.encrypted, kDim);
    std::mt19937 gen(7);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::vector<float> q(kDim);
    for (float& x : q) x = normal(gen);
    std::map<std::string, double> exact;
    std::vector<MemorySpec> rows;
    for (int i = 0; i < kRows; ++i) {
      // From about 0.25 to 0.95 of the query, each its own mix, all above
      // the rescue's floors.
      const float along = 0.3f + 2.5f * static_cast<float>(i) / kRows;
      std::vector<float> v(kDim);
      for (size_t d = 0; d < kDim; ++d) v[d] = along * q[d] + normal(gen);
      std::string rid = "m" + std::to_string(i);
      exact[rid] = scoring::cosine_similarity(q, v);
      rows.push_back({.rid = rid, .vec = v, .importance = 0.9, .since_access = 60.0 * i});
    }
    store.add_all(rows);
    if (c.compacted) store.compact();
    StageContext sc(store.e(), q, 5, {});
    std::map<std::string, std::string> first;
    for (size_t fetch : {size_t{2}, size_t{16}, size_t{kRows}}) {
      SCOPED_TRACE("fetch " + std::to_string(fetch));
      ResultList list;
      RescueHits rescued;
      auto found = vector_and_rescue_stages(sc.ctx, fetch, list, rescued);
      ASSERT_TRUE(found.ok()) << found.error().display();
      EXPECT_EQ(list.size(), fetch);  // the rest are the rescue's
      build_rescue_results(sc.ctx, std::move(rescued), list);
      std::map<std::string, std::string> got;
      for (const RecallResult& r : list) {
        EXPECT_EQ(r.scores.similarity, exact.at(r.rid)) << r.rid;
        got[r.rid] = describe(r);
      }
      EXPECT_EQ(got.size(), exact.size());
      if (first.empty()) first = got;
      EXPECT_EQ(got, first);
    }
    // The whole road: every answer at the exact similarity, whatever share
    // its fetch gave the search.
    for (size_t top_k : {1, 3, 10}) {
      auto got = store.recall(q, top_k);
      ASSERT_TRUE(got.ok()) << got.error().display();
      ASSERT_FALSE(got->empty());
      for (const RecallResult& r : *got) EXPECT_EQ(r.scores.similarity, exact.at(r.rid)) << "top_k " << top_k;
    }
  }
}

// ---- Cut and diversification ----

struct CutCase {
  const char* name;
  size_t top_k;
  size_t n;
  // Index of the basis vector of each result (results are built best first);
  // -1: the result has no stored vector.
  std::vector<int> basis;
  std::vector<size_t> want;
};

std::vector<float> basis_vector(int i, size_t dim) {
  std::vector<float> v(dim, 0.0f);
  v[static_cast<size_t>(i)] = 1.0f;
  return v;
}

class CutTest : public ::testing::TestWithParam<bool> {};

TEST_P(CutTest, PlainCutAndDiversification) {
  const size_t dim = 32;
  std::vector<int> distinct(20);
  for (int i = 0; i < 20; ++i) distinct[static_cast<size_t>(i)] = i;
  std::vector<int> twin = distinct;
  twin[1] = 0;  // result 1 repeats result 0's vector
  std::vector<int> all_same(20, 0);
  std::vector<int> missing = distinct;
  missing[1] = -1;
  const CutCase cases[] = {
      {"no cut", 5, 5, distinct, {0, 1, 2, 3, 4}},
      {"plain cut below 20", 5, 19, distinct, {0, 1, 2, 3, 4}},
      {"diversified, all distinct", 5, 20, distinct, {0, 1, 2, 3, 4}},
      {"identical vector never chosen", 5, 20, twin, {0, 2, 3, 4, 5}},
      {"all identical: shorter answer", 3, 20, all_same, {0}},
      {"no vector: no penalty", 3, 20, missing, {0, 1, 2}},
      {"pool is ten times top_k", 1, 40, distinct, {0}},
  };
  for (const CutCase& c : cases) {
    RecallStore store(GetParam(), dim);
    ResultList list;
    for (size_t i = 0; i < c.n; ++i) {
      std::string rid = "r" + std::to_string(i);
      int b = c.basis[i % c.basis.size()];
      MemorySpec m{.rid = rid};
      if (b >= 0) m.vec = basis_vector(b, dim);
      store.add(m);
      RecallResult r;
      r.rid = rid;
      r.score = 1.0 - 0.01 * static_cast<double>(i);
      list.push_back(r);
    }
    std::reverse(list.begin(), list.end());  // selection sorts by score first
    StageContext sc(store.e(), basis_vector(0, dim), c.top_k, RecallFilters{});
    ASSERT_TRUE(select_results(sc.ctx, list).ok()) << c.name;
    std::vector<std::string> want;
    for (size_t i : c.want) want.push_back("r" + std::to_string(i));
    EXPECT_EQ(rids_of(list), want) << c.name;
  }
}

TEST_P(CutTest, DiversityPenaltyCanOutweighScore) {
  RecallStore store(GetParam());
  // r1 is at cosine 0.5 to r0, r2 orthogonal; near-duplicates of r0 are skipped.
  struct Member {
    const char* rid;
    std::vector<float> vec;
    double score;
  };
  std::vector<Member> members = {{"r0", kE1, 1.0},
                                 {"r1", at_cosine(0.5), 0.99},
                                 {"near", at_cosine(0.99), 0.985},
                                 {"r2", {0, 0, 1, 0}, 0.97}};
  for (int i = 0; i < 16; ++i) members.push_back({"pad", {0, 0, 0, 1}, 0.1});
  ResultList list;
  int pad = 0;
  for (Member& m : members) {
    std::string rid = m.rid == std::string("pad") ? "pad" + std::to_string(pad++) : m.rid;
    store.add({.rid = rid, .vec = m.vec});
    RecallResult r;
    r.rid = rid;
    r.score = m.score;
    list.push_back(r);
  }
  StageContext sc(store.e(), kE1, 3, RecallFilters{});
  ASSERT_TRUE(select_results(sc.ctx, list).ok());
  // r2: 0.7 × 0.97 = 0.679 beats r1: 0.7 × 0.99 − 0.3 × 0.5 = 0.543; then
  // r1 beats the pads (0.07 − 0.3 × 0): the near-duplicate never enters.
  EXPECT_EQ(rids_of(list), (std::vector<std::string>{"r0", "r2", "r1"}));
}

INSTANTIATE_TEST_SUITE_P(Encryption, CutTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Encrypted" : "Plain"; });

TEST(KeywordReservationTest, CandidatesAndTheirOrder) {
  struct Entry {
    double score, similarity;
    bool keyword;
  };
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    std::vector<size_t> want;  // positions, best first
  };
  const Case cases[] = {
      {"similar enough", {{1.0, 0.9, false}, {0.5, 0.3, true}}, {1}},
      {"similarity 0.24 and 0.2499 are never reserved", {{0.5, 0.24, true}, {0.5, 0.2499, true}}, {}},
      // The score does not matter: a match the score already keeps is as
      // strong a match as one it would cut.
      {"any score", {{1.0, 0.5, true}, {0.1, 0.4, true}}, {0, 1}},
      {"untagged hits are not reserved", {{0.5, 0.9, false}}, {}},
      {"most similar first, earlier first on ties",
       {{0.5, 0.3, true}, {0.4, 0.6, true}, {0.3, 0.3, true}, {0.2, 0.3, true}},
       {1, 0, 2, 3}},
  };
  for (const Case& c : cases) {
    ResultList list;
    for (const Entry& e : c.entries) {
      RecallResult r;
      r.score = e.score;
      r.scores.similarity = e.similarity;
      r.why_retrieved = {"matched query"};
      if (e.keyword) r.why_retrieved.push_back("keyword_match");
      list.push_back(r);
    }
    std::vector<ReservationCandidate> got = keyword_reservation_candidates(list);
    sort_reservation_candidates(got);
    std::vector<size_t> positions;
    for (const auto& g : got) positions.push_back(g.position);
    EXPECT_EQ(positions, c.want) << c.name;
  }
}

TEST(KeywordReservationTest, ReservedHitsLandJustAboveTheFormerCutoff) {
  struct Entry {
    const char* rid;
    double score, similarity;
    bool keyword;
  };
  RecallStore store(false);
  const Entry entries[] = {{"a", 1.0, 0.9, false}, {"b", 0.9, 0.9, false}, {"k1", 0.5, 0.3, true},
                           {"k2", 0.4, 0.6, true}, {"k3", 0.3, 0.3, true}, {"k4", 0.2, 0.3, true}};
  ResultList list;
  for (const Entry& e : entries) {
    store.add({.rid = e.rid, .vec = kE1});
    RecallResult r;
    r.rid = e.rid;
    r.score = e.score;
    r.scores.similarity = e.similarity;
    if (e.keyword) r.why_retrieved.push_back("keyword_match");
    list.push_back(r);
  }
  // top_k 2: one place is reserved (the other stays with the best score), for
  // the hit of greatest similarity, k2, lifted just above b, the cut-off.
  StageContext sc(store.e(), kE1, 2, RecallFilters{});
  ASSERT_TRUE(select_results(sc.ctx, list).ok());
  EXPECT_EQ(rids_of(list), (std::vector<std::string>{"a", "k2"}));
  EXPECT_NEAR(list[1].score, 0.901, 1e-12);
  EXPECT_TRUE(has_why(list[1], "keyword_reserved"));

  // top_k 4: three places go to the matches of greatest similarity, k2 and
  // then k1 and k3 (k4 ties with them and comes later), one to the best
  // score. k1 and k2, within the first four by score, keep their places
  // rather than giving them up to weaker matches; b is the first result the
  // places push out, and all three are lifted just above it.
  ResultList wide;
  for (const Entry& e : entries) {
    RecallResult r;
    r.rid = e.rid;
    r.score = e.score;
    r.scores.similarity = e.similarity;
    if (e.keyword) r.why_retrieved.push_back("keyword_match");
    wide.push_back(r);
  }
  StageContext sc4(store.e(), kE1, 4, RecallFilters{});
  ASSERT_TRUE(select_results(sc4.ctx, wide).ok());
  EXPECT_EQ(rids_of(wide), (std::vector<std::string>{"a", "k1", "k2", "k3"}));
  for (size_t i = 1; i < 4; ++i) {
    EXPECT_NEAR(wide[i].score, 0.901, 1e-12) << wide[i].rid;
    EXPECT_TRUE(has_why(wide[i], "keyword_reserved")) << wide[i].rid;
  }
}

// A reserved hit keeps its place through the diversification, even when its
// vector repeats the best result's (a near duplicate the selection would
// otherwise pass over) or the diversity penalty would drop it, and whether
// the reservation lifted it or its score already kept it; the free places
// are still chosen by the diversification, against it too.
TEST(KeywordReservationTest, ReservedHitsKeepTheirPlacesThroughDiversification) {
  struct Case {
    const char* name;
    size_t top_k;
    std::vector<float> reserved_vec;  // the keyword hit "kw"
    double reserved_score;
    std::vector<std::string> want;
    bool lifted;
  };
  const Case cases[] = {
      // kw repeats r0's vector; the free place goes to r2 (0.7 × 0.98)
      // before r1 (0.7 × 0.99 − 0.3 × 0.9).
      {"near duplicate of the best", 3, kE1, 0.2, {"r0", "r2", "kw"}, true},
      {"top_k 1: the reserved hit takes the only place", 1, kE1, 0.2, {"kw"}, true},
      // kw repeats r2's vector: r2 is now the near duplicate, of the held kw.
      {"free places chosen against the held hit", 3, {0, 1, 0, 0}, 0.2, {"r0", "r1", "kw"}, true},
      // kw scores within the first three and is not lifted, yet the
      // selection alone would pass over it as a near duplicate of r0.
      {"within the cut already, near duplicate of the best", 3, kE1, 0.985, {"r0", "r2", "kw"}, false},
  };
  for (const Case& c : cases) {
    RecallStore store(false);
    struct Member {
      std::string rid;
      std::vector<float> vec;
      double score;
      bool keyword;
    };
    std::vector<Member> members = {{"r0", kE1, 1.0, false},
                                   {"r1", at_cosine(0.9), 0.99, false},
                                   {"r2", {0, 1, 0, 0}, 0.98, false},
                                   {"kw", c.reserved_vec, c.reserved_score, true}};
    for (int i = 0; i < 20; ++i) members.push_back({"pad" + std::to_string(i), {0, 0, 0, 1}, 0.5, false});
    ResultList list;
    for (const Member& m : members) {
      store.add({.rid = m.rid, .vec = m.vec});
      RecallResult r;
      r.rid = m.rid;
      r.score = m.score;
      r.scores.similarity = 1.0;
      if (m.keyword) r.why_retrieved.push_back("keyword_match");
      list.push_back(r);
    }
    StageContext sc(store.e(), kE1, c.top_k, RecallFilters{});
    ASSERT_TRUE(select_results(sc.ctx, list).ok()) << c.name;
    EXPECT_EQ(rids_of(list), c.want) << c.name;
    auto kw = std::find_if(list.begin(), list.end(), [](const RecallResult& r) { return r.rid == "kw"; });
    ASSERT_NE(kw, list.end()) << c.name;
    EXPECT_EQ(has_why(*kw, "keyword_reserved"), c.lifted) << c.name;
    if (!c.lifted) {
      EXPECT_EQ(kw->score, c.reserved_score) << c.name;
    }
  }
}

// ---- Order, hydration, vector stage edges ----

class RecallRoadTest : public ::testing::TestWithParam<bool> {};

TEST_P(RecallRoadTest, OrderAndHydration) {
  RecallStore store(GetParam());
  store.add({.rid = "old", .vec = kE1, .certainty = 0.9, .age_secs = 3 * kDay, .text = "the old one",
             .metadata = R"({"k":1})"});
  store.add({.rid = "new", .vec = at_cosine(0.5), .certainty = 0.5, .age_secs = 60, .text = "the new one",
             .metadata = "hello"});
  store.add({.rid = "mid", .vec = at_cosine(0.3), .certainty = 0.7, .age_secs = kDay, .text = "the middle one"});
  struct Case {
    std::optional<std::string> order;
    std::vector<std::string> want;
  };
  const Case cases[] = {{std::nullopt, {"old", "new", "mid"}},
                        {"relevance", {"old", "new", "mid"}},
                        {"recency", {"new", "mid", "old"}},
                        {"certainty", {"old", "mid", "new"}}};
  for (const Case& c : cases) {
    auto got = store.recall(kE1, 5, {}, std::nullopt, true, false, c.order);
    ASSERT_TRUE(got.ok()) << got.error().display();
    EXPECT_EQ(rids_of(*got), c.want) << c.order.value_or("absent");
  }
  auto got = store.recall(kE1, 5);
  ASSERT_TRUE(got.ok());
  std::map<std::string, std::pair<std::string, json>> hydrated;
  for (const auto& r : *got) hydrated[r.rid] = {r.text, r.metadata};
  EXPECT_EQ(hydrated["old"], std::pair(std::string("the old one"), json{{"k", 1}}));
  EXPECT_EQ(hydrated["new"], std::pair(std::string("the new one"), json::object())) << "invalid JSON: empty object";

  for (const char* bad : {"Recency", "latest", ""}) {
    auto refused = store.recall(kE1, 5, {}, std::nullopt, true, false, std::string(bad));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().display(), std::string("invalid input: recall: invalid `order` value \"") + bad +
                                             "\"; expected one of \"relevance\" (default) | \"certainty\" | "
                                             "\"recency\"");
  }
}

// Counts the vector stage's index searches and exact scans.
struct SearchCounter : diag::Sink {
  std::atomic<int> searches{0}, scans{0};
  void event(const diag::Event&) override {}
  void span_enter(std::string_view, std::string_view name) override {
    if (name == "hnsw_search") ++searches;
    if (name == "exact_among_filtered") ++scans;
  }
};

struct CountingScope {
  std::shared_ptr<SearchCounter> counter = std::make_shared<SearchCounter>();
  CountingScope() { diag::set_sink(counter, diag::Level::Trace); }
  ~CountingScope() { diag::set_sink(nullptr); }
};

// A filter that few memories pass: the nearest neighbours the first search
// fetches are all filtered out, and the answer is still the nearest of the
// memories that pass, as many as asked for, whether the vectors wait in the
// buffer or sit in the index. So few pass here that they are compared with
// the query one by one instead of widening the search.
TEST_P(RecallRoadTest, AFilterFewMemoriesPassStillFillsTheAnswer) {
  for (bool compacted : {false, true}) {
    RecallStore store(GetParam());
    // top_k 2 fetches 40 neighbours: the 60 nearest memories fail every filter.
    for (int i = 0; i < 60; ++i)
      store.add({.rid = "crowd" + std::to_string(i), .vec = at_cosine(0.99 - 0.001 * i), .ns = "crowd",
                 .domain = "work", .certainty = 0.5, .age_secs = 3600.0});
    for (int i = 3; i <= 6; ++i)
      store.add({.rid = "rare" + std::to_string(i), .vec = at_cosine(0.1 * i), .type = "semantic", .ns = "rare",
                 .domain = "rare", .source = "tool", .certainty = 0.95, .age_secs = 30 * kDay});
    if (compacted) store.compact();
    const double now = now_secs();
    struct Case {
      const char* name;
      RecallFilters filters;
    };
    const Case cases[] = {
        {"namespace", {.namespace_ = "rare"}},
        {"memory type", {.memory_type = "semantic"}},
        {"domain", {.domain = "rare"}},
        {"source", {.source = "tool"}},
        {"time window", {.time_window = TimeWindow{now - 40 * kDay, now - 20 * kDay}}},
        {"certainty", {.certainty_min = 0.9}},
        {"all of them", {.memory_type = "semantic", .namespace_ = "rare", .domain = "rare", .source = "tool"}},
    };
    for (const Case& c : cases) {
      CountingScope counting;
      auto got = store.recall(kE1, 2, c.filters);
      ASSERT_TRUE(got.ok()) << got.error().display();
      EXPECT_EQ(rids_of(*got), (std::vector<std::string>{"rare6", "rare5"})) << c.name << " compacted=" << compacted;
      EXPECT_EQ(counting.counter->searches.load(), 1) << c.name;
      EXPECT_EQ(counting.counter->scans.load(), 1) << c.name;
    }
    // Unfiltered, the crowd answers (its near-duplicates left out).
    auto plain = store.recall(kE1, 2);
    ASSERT_TRUE(plain.ok());
    EXPECT_EQ(rids_of(*plain), std::vector<std::string>{"crowd0"});
  }
}

// Both ways of finding the nearest memories that pass (the exact scan when
// few pass, the widened search when many do) against brute force, over
// buffered and indexed vectors, removed and re-recorded memories, and
// memories whose newest buffered vector replaces their indexed one: the
// candidates are the nearest live vectors of the memories that pass, each at
// the distance the index's own search gives it.
TEST_P(RecallRoadTest, AFilteredSearchFindsTheNearestPassingVectorsByEitherWay) {
  constexpr size_t kDim = 8, kFetch = 10;
  std::mt19937 gen(46);
  std::normal_distribution<float> normal;
  auto random_vec = [&] {
    std::vector<float> v(kDim);
    for (float& x : v) x = normal(gen);
    return v;
  };
  std::vector<float> query = random_vec();
  // A vector near the query (cosine about 0.99).
  auto near_query = [&] {
    std::vector<float> v = random_vec();
    for (size_t i = 0; i < kDim; ++i) v[i] = query[i] * 8.0f + v[i];
    return v;
  };
  for (bool compacted : {false, true}) {
    RecallStore store(GetParam(), kDim);
    DeltaIndex& delta = *store.e().search_state()->delta;
    // 30 memories nearest the query that no filter below lets through, then
    // 20 in "few" and 150 in "many", with their domain alternating, their
    // ages spread over four days and every fifth one consolidated.
    for (int i = 0; i < 30; ++i) store.add({.rid = "crowd" + std::to_string(i), .vec = near_query(), .ns = "crowd"});
    for (int i = 0; i < 170; ++i)
      store.add({.rid = (i < 20 ? "few" : "many") + std::to_string(i), .vec = random_vec(),
                 .status = i % 5 == 4 ? "consolidated" : "active", .ns = i < 20 ? "few" : "many",
                 .domain = i % 2 ? "odd" : "even", .age_secs = (i % 4 + 1) * kDay});
    if (compacted) store.compact();
    // Changes the buffer speaks for, over the buffered or the indexed
    // vectors: removed (their rows still pass the filter), removed and
    // recorded again with a new vector, and given a new vector.
    uint64_t seq = 1000;
    for (const char* rid : {"few0", "few1", "many30", "many31"}) delta.tombstone(rid, ++seq);
    for (const char* rid : {"few2", "many32"}) {
      delta.tombstone(rid, ++seq);
      ASSERT_TRUE(delta.append(rid, near_query(), ++seq).ok());
    }
    for (const char* rid : {"few3", "many33", "many34"}) ASSERT_TRUE(delta.append(rid, near_query(), ++seq).ok());

    struct Case {
      const char* name;
      RecallFilters filters;
      bool scanned;  // few enough pass for the exact scan
    };
    const double now = now_secs();
    const Case cases[] = {
        {"few", {.namespace_ = "few"}, true},
        {"few and even", {.namespace_ = "few", .domain = "even"}, true},
        {"few, consolidated too", {.namespace_ = "few", .include_consolidated = true}, true},
        {"a window of one day", {.time_window = TimeWindow{now - 2.5 * kDay, now - 1.5 * kDay}}, true},
        {"many", {.namespace_ = "many"}, false},
        {"many and odd", {.namespace_ = "many", .domain = "odd"}, false},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (compacted ? " indexed" : " buffered"));
      StageContext sc(store.e(), query, 1, c.filters);
      ScoringCache& cache = store.e().scoring_cache();
      auto passes = [&](const std::string& rid) {
        std::optional<ScoringRow> row = cache.get(rid);
        return row && vector_candidate_filter(*row, c.filters);
      };
      CountingScope counting;
      auto hits = cache.scan(sc.ctx.cold, [&](const ScoringMap& rows, const ScoringColumns& cols, bool) {
        return filtered_vector_search(sc.ctx, rows, cols, kFetch);
      });
      ASSERT_TRUE(hits.ok()) << hits.error().display();
      EXPECT_EQ(counting.counter->scans.load(), c.scanned ? 1 : 0);
      EXPECT_GT(counting.counter->searches.load(), c.scanned ? 0 : 1);
      std::vector<std::pair<std::string, double>> got;
      for (const auto& hit : *hits)
        if (passes(hit.first)) got.push_back(hit);

      // Brute force: every memory that passes, by the exact cosine distance
      // of its live vector; the index's full search gives the distances.
      std::vector<std::pair<double, std::string>> brute;
      cache.read([&](const ScoringMap& rows) {
        for (const auto& [rid, row] : rows) {
          if (!vector_candidate_filter(row, c.filters)) continue;
          if (std::optional<std::vector<float>> v = delta.live_vector(rid))
            brute.emplace_back(1.0 - scoring::cosine_similarity(query, *v), rid);
        }
      });
      std::sort(brute.begin(), brute.end());
      brute.resize(std::min(brute.size(), kFetch));
      auto everything = delta.search(query, delta.len());
      ASSERT_TRUE(everything.ok());
      std::map<std::string, double> searched(everything->begin(), everything->end());
      ASSERT_EQ(got.size(), brute.size());
      for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].first, brute[i].second) << i;
        EXPECT_NEAR(got[i].second, brute[i].first, 1e-12) << got[i].first;
        EXPECT_EQ(std::bit_cast<uint64_t>(got[i].second), std::bit_cast<uint64_t>(searched.at(got[i].first)))
            << got[i].first;
      }
      // The new vectors lie near the query: each that passes is found.
      for (const char* renewed : {"few2", "few3", "many32", "many33", "many34"})
        if (passes(renewed)) {
          EXPECT_TRUE(std::any_of(got.begin(), got.end(), [&](const auto& hit) { return hit.first == renewed; }))
              << renewed;
        }
      for (const auto& [rid, d] : got)
        for (const char* gone : {"few0", "few1", "many30", "many31"}) EXPECT_NE(rid, gone);
    }
  }
}

// Rows changed behind the engine's back (as another engine or process on
// the same file changes them) are read again when the results are hydrated:
// only rows still active, or consolidated when the recall includes them,
// come back, and nothing is reinforced for the others.
TEST_P(RecallRoadTest, HydrationReturnsOnlyRowsStillActive) {
  RecallStore store(GetParam());
  store.add({.rid = "kept", .vec = kE1, .text = "still here"});
  store.add({.rid = "forgotten", .vec = at_cosine(0.9)});
  store.add({.rid = "deleted", .vec = at_cosine(0.8)});
  store.add({.rid = "merged", .vec = at_cosine(0.7)});
  {
    auto c = store.e().conn();
    ASSERT_TRUE(c->exec_batch("UPDATE memories SET consolidation_status = 'tombstoned' WHERE rid = 'forgotten'; "
                              "DELETE FROM memories WHERE rid = 'deleted'; "
                              "UPDATE memories SET consolidation_status = 'consolidated' WHERE rid = 'merged'")
                    .ok());
  }
  RecallFilters with_consolidated;
  with_consolidated.include_consolidated = true;
  auto wide = store.recall(kE1, 5, with_consolidated, std::nullopt, false);
  ASSERT_TRUE(wide.ok()) << wide.error().display();
  EXPECT_EQ(rids_of(*wide), (std::vector<std::string>{"kept", "merged"}));
  EXPECT_EQ(wide->front().text, "still here");
  EXPECT_EQ(store.count("SELECT COUNT(*) FROM memories WHERE access_count > 0"), 2);
  EXPECT_EQ(store.count("SELECT COUNT(*) FROM oplog WHERE op_type = 'reinforce'"), 2);

  auto plain = store.recall(kE1, 5);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(rids_of(*plain), (std::vector<std::string>{"kept"}));
}

TEST_P(RecallRoadTest, NothingFoundAndWrongDimension) {
  RecallStore store(GetParam());
  // Below the rescue's floor, and the index holds no vector: nothing answers.
  store.add({.rid = "unindexed", .vec = kE1, .importance = 0.5, .indexed = false});
  int64_t ops = store.count("SELECT COUNT(*) FROM oplog");
  auto none = store.recall(kE1, 5, {}, std::string("where is it"), false);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  // Nothing reinforced, but the question is noted: nothing answered it.
  EXPECT_EQ(store.count("SELECT COUNT(*) FROM oplog"), ops);
  EXPECT_EQ(store.count("SELECT count FROM recall_demand WHERE sum_results = 0 AND sum_top_score = 0"), 1);
  // A rescue-worthy memory is compared with its stored vector all the same,
  // though the index is empty (every memory archived).
  store.add({.rid = "important", .vec = kE1, .importance = 0.9, .indexed = false});
  auto rescued = store.recall(kE1, 5, {}, std::nullopt, true);
  ASSERT_TRUE(rescued.ok());
  ASSERT_EQ(rescued->size(), 1u);
  EXPECT_EQ(rescued->front().rid, "important");
  store.add({.rid = "indexed", .vec = kE1});
  ops = store.count("SELECT COUNT(*) FROM oplog");
  auto zero = store.recall(kE1, 0, {}, std::string("where is it"), false);
  ASSERT_TRUE(zero.ok());
  EXPECT_TRUE(zero->empty());
  // Asking for no result asks no question.
  EXPECT_EQ(store.count("SELECT COUNT(*) FROM oplog"), ops);
  EXPECT_EQ(store.count("SELECT SUM(count) FROM recall_demand"), 1);
  auto wrong = store.recall({1, 0, 0}, 5);
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().kind(), ErrorKind::InvalidInput);
}

TEST_P(RecallRoadTest, ScoresAndWhyTextsOfAVectorHit) {
  RecallStore store(GetParam());
  store.add({.rid = "m", .vec = kE1, .importance = 0.6, .valence = -0.8, .age_secs = 60, .since_access = 60});
  auto got = store.recall(kE1, 5, {}, std::string("a sad day"));
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->size(), 1u);
  const RecallResult& r = got->front();
  EXPECT_NEAR(r.scores.similarity, 1.0, 1e-12);
  EXPECT_EQ(r.scores.importance, 0.6);
  EXPECT_NEAR(r.scores.valence_multiplier, (1 + 0.3 * 0.8) * 1.2, 1e-12) << "negative mood, negative valence";
  const auto& k = r.scores.contributions;
  EXPECT_NEAR(r.score, (k.similarity + k.decay + k.recency) * (1 + k.importance) * r.scores.valence_multiplier,
              1e-12);
  EXPECT_EQ(r.why_retrieved, (std::vector<std::string>{"semantically similar (1.00)", "recent",
                                                       "important (decay=0.60)", "emotionally weighted (-0.80)"}));
}

INSTANTIATE_TEST_SUITE_P(Encryption, RecallRoadTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Encrypted" : "Plain"; });

// ---- Reinforcement ----

class ReinforceTest : public ::testing::TestWithParam<bool> {};

TEST_P(ReinforceTest, HalfLifeGrowsToTheCap) {
  struct Case {
    double half_life;
    double want;
  };
  const Case cases[] = {{300 * kDay, 360 * kDay}, {350 * kDay, 365 * kDay}, {1000.0, 1200.0}};
  for (const Case& c : cases) {
    RecallStore store(GetParam());
    store.add({.rid = "m", .vec = kE1, .half_life = c.half_life, .access_count = 4});
    double before = now_secs();
    auto got = store.recall(kE1, 5, {}, std::nullopt, false);
    ASSERT_TRUE(got.ok()) << got.error().display();
    ASSERT_EQ(got->size(), 1u);
    auto c2 = store.e().conn();
    auto row = c2->query_row("SELECT half_life, access_count, last_access FROM memories WHERE rid = 'm'",
                             [](const sql::Stmt& st) {
                               return std::tuple(st.get_double(0), st.get_int(1), st.get_double(2));
                             });
    ASSERT_TRUE(row.ok());
    auto [half_life, count, last_access] = *row;
    EXPECT_NEAR(half_life, c.want, 1e-6);
    EXPECT_EQ(count, 5);
    EXPECT_GE(last_access, before);
    auto payload = c2->query_row("SELECT payload FROM oplog WHERE op_type = 'reinforce' AND target_rid = 'm'",
                                 [](const sql::Stmt& st) { return st.get_text(0); });
    ASSERT_TRUE(payload.ok());
    json p = json::parse(*payload);
    EXPECT_EQ(p["rid"], "m");
    EXPECT_EQ(p["local_only"], true);
    EXPECT_NEAR(p["half_life"].get<double>(), c.want, 1e-6);
    EXPECT_EQ(p["last_access"].get<double>(), last_access);
    EXPECT_EQ(*payload, p.dump()) << "compact, keys in byte order";
    auto cached = store.e().scoring_cache().get("m");
    ASSERT_TRUE(cached);
    EXPECT_EQ(cached->half_life, half_life);
    EXPECT_EQ(cached->access_count, 5);
    EXPECT_EQ(cached->last_access, last_access);
  }
}

TEST_P(ReinforceTest, ResultWithoutCacheRowGetsAWeek) {
  RecallStore store(GetParam());
  store.add({.rid = "m", .vec = kE1});
  store.e().scoring_cache().remove("m");
  ResultList list(1);
  list[0].rid = "m";
  StageContext sc(store.e(), kE1, 5, RecallFilters{});
  ASSERT_TRUE(reinforce_results(sc.ctx.engine, list).ok());
  EXPECT_EQ(store.count("SELECT CAST(half_life AS INTEGER) FROM memories WHERE rid = 'm'"), 604800);
}

// Each result grows from the half-life the file holds when the writer has
// it, whatever the cache says; the stored value, the operation and the cache
// row get the same double as a read of the stored value followed by
// fmin(value × 1.2, one year) gives, bit for bit, for every value the column
// can hold: numbers past the cap or at the edges of the double range, text
// the column kept as it was given, a row gone from the file or the cache.
TEST_P(ReinforceTest, GrowthFromTheStoredValueIsTheReadThenTheWrite) {
  constexpr double kCap = 31536000.0;
  constexpr double kGrowth = 1.2;
  struct Case {
    std::string rid{};
    std::optional<std::string> stored_text{};  // else the number below
    double stored = 0.0;
    double cached = 1000.0;
    bool row_gone = false;
    bool cache_gone = false;
  };
  const std::vector<Case> cases = {
      {.rid = "plain", .stored = 1000.0},
      {.rid = "cache_behind_the_file", .stored = 2000.0, .cached = 1000.0},
      {.rid = "cache_ahead_of_the_file", .stored = 1000.0, .cached = 5000.0},
      {.rid = "below_the_cap", .stored = 300 * kDay},
      {.rid = "crosses_the_cap", .stored = 350 * kDay},
      {.rid = "at_the_cap", .stored = kCap},
      {.rid = "cap_over_growth", .stored = kCap / kGrowth},
      {.rid = "above_the_cap", .stored = 2 * kCap},
      {.rid = "zero", .stored = 0.0},
      {.rid = "negative", .stored = -7.5},
      {.rid = "smallest", .stored = 5e-324},
      {.rid = "product_overflows", .stored = 1e308},
      {.rid = "negative_overflow", .stored = -1e308},
      {.rid = "text", .stored_text = "long"},
      {.rid = "number_then_text", .stored_text = "12abc"},
      {.rid = "row_gone", .stored = 9000.0, .cached = 1000.0, .row_gone = true},
      {.rid = "row_gone_cache_nan", .stored = 9000.0, .cached = std::nan(""), .row_gone = true},
      {.rid = "no_cache_row", .stored = 1000.0, .cache_gone = true},
  };
  RecallStore store(GetParam());
  ResultList list(cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    store.add({.rid = c.rid, .vec = kE1, .access_count = 2});
    list[i].rid = c.rid;
    auto w = store.e().conn();
    if (c.stored_text) {
      ASSERT_TRUE(w->execute("UPDATE memories SET half_life = ?1 WHERE rid = ?2", *c.stored_text, c.rid).ok());
    } else {
      ASSERT_TRUE(w->execute("UPDATE memories SET half_life = ?1 WHERE rid = ?2", c.stored, c.rid).ok());
    }
    if (c.row_gone) {
      ASSERT_TRUE(w->execute("DELETE FROM memories WHERE rid = ?1", c.rid).ok());
    }
    double cached = c.cached;
    store.e().scoring_cache().update(c.rid, [&](ScoringRow& row) { row.half_life = cached; });
    if (c.cache_gone) store.e().scoring_cache().remove(c.rid);
  }
  // The read, then the growth, as two steps.
  std::vector<double> want(cases.size());
  {
    auto r = store.e().conn();
    for (size_t i = 0; i < cases.size(); ++i) {
      const Case& c = cases[i];
      auto stored = r->query_opt("SELECT half_life FROM memories WHERE rid = ?1",
                                 [](const sql::Stmt& st) { return st.get_double(0); }, c.rid);
      ASSERT_TRUE(stored.ok());
      want[i] = c.cache_gone ? 604800.0 : std::fmin(stored->value_or(c.cached) * kGrowth, kCap);
    }
  }
  StageContext sc(store.e(), kE1, 5, RecallFilters{});
  ASSERT_TRUE(reinforce_results(sc.ctx.engine, list).ok());

  auto bits = [](double d) { return std::bit_cast<uint64_t>(d); };
  auto c2 = store.e().conn();
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.rid);
    auto row = c2->query_opt("SELECT half_life, access_count FROM memories WHERE rid = ?1",
                             [](const sql::Stmt& st) { return std::pair(st.get_double(0), st.get_int(1)); }, c.rid);
    ASSERT_TRUE(row.ok());
    EXPECT_EQ(row->has_value(), !c.row_gone);
    if (*row) {
      EXPECT_EQ(bits((*row)->first), bits(want[i])) << (*row)->first << " " << want[i];
      EXPECT_EQ((*row)->second, 3);
    }
    auto payload = c2->query_row("SELECT payload FROM oplog WHERE op_type = 'reinforce' AND target_rid = ?1",
                                 [](const sql::Stmt& st) { return st.get_text(0); }, c.rid);
    ASSERT_TRUE(payload.ok());
    EXPECT_EQ(json::parse(*payload)["half_life"].dump(), json(want[i]).dump());
    auto cached = store.e().scoring_cache().get(c.rid);
    EXPECT_EQ(cached.has_value(), !c.cache_gone);
    if (cached) {
      EXPECT_EQ(bits(cached->half_life), bits(want[i]));
    }
  }
}

// Several results reinforced in one unit, one of them listed twice: each
// stored row, each "reinforce" operation (every column, in the list's order)
// and each cache row hold what the reads before them give. A result listed
// again grows from what its first step wrote; a result whose row is gone
// still gets its operation. Inside a transaction the host began on the raw
// connection the unit is refused, with nothing written.
TEST_P(ReinforceTest, SeveralResultsWriteRowsOperationsAndCacheInListOrder) {
  constexpr double kCap = 31536000.0;
  constexpr double kGrowth = 1.2;
  constexpr double kWithoutCacheRow = 604800.0;
  const double nan = std::nan("");
  struct Case {
    std::string rid{};
    double stored = 0.0;  // the half-life the file holds
    double cached = 0.0;  // and the one the cache holds
    bool cache_gone = false;
    bool row_gone = false;
  };
  const std::vector<Case> cases = {
      {.rid = "plain", .stored = 1000.0, .cached = 1000.0},
      {.rid = "no_cache_row", .stored = 5000.0, .cached = 5000.0, .cache_gone = true},
      {.rid = "grown_by_another_writer", .stored = 2000.0, .cached = 1000.0},
      {.rid = "cache_nan", .stored = 3000.0, .cached = nan},
      {.rid = "row_gone_cache_nan", .stored = 3000.0, .cached = nan, .row_gone = true},
      {.rid = "crosses_the_cap", .stored = 350 * kDay, .cached = 350 * kDay},
  };
  const std::vector<std::string> order = {"plain", "no_cache_row", "grown_by_another_writer", "cache_nan",
                                          "row_gone_cache_nan", "crosses_the_cap", "plain", "crosses_the_cap"};
  RecallStore store(GetParam());
  struct State {
    std::optional<double> stored;  // none: the row is gone
    std::optional<double> cached;  // none: no cache row
    int64_t count = 2;
  };
  std::map<std::string, State> state;
  for (const Case& c : cases) {
    store.add({.rid = c.rid, .vec = kE1, .access_count = 2});
    {
      auto w = store.e().conn();
      ASSERT_TRUE(w->execute("UPDATE memories SET half_life = ?1 WHERE rid = ?2", c.stored, c.rid).ok());
      if (c.row_gone) {
        ASSERT_TRUE(w->execute("DELETE FROM memories WHERE rid = ?1", c.rid).ok());
      }
    }
    const double cached = c.cached;
    store.e().scoring_cache().update(c.rid, [&](ScoringRow& row) { row.half_life = cached; });
    if (c.cache_gone) store.e().scoring_cache().remove(c.rid);
    state[c.rid] = State{c.row_gone ? std::nullopt : std::optional<double>(c.stored),
                         c.cache_gone ? std::nullopt : std::optional<double>(c.cached)};
  }
  // Each step in turn: a result with a cache row grows from the stored value
  // (the cache's own when the row is gone); the cache follows after the unit.
  std::vector<double> want(order.size());
  for (size_t i = 0; i < order.size(); ++i) {
    State& s = state[order[i]];
    want[i] = s.cached ? std::fmin(s.stored.value_or(*s.cached) * kGrowth, kCap) : kWithoutCacheRow;
    if (s.stored) s.stored = want[i];
  }
  ResultList list(order.size());
  for (size_t i = 0; i < order.size(); ++i) list[i].rid = order[i];
  const size_t unknown_before = store.e().scoring_cache().rows_changed_since_open();
  const int64_t ops_before = store.count("SELECT COUNT(*) FROM oplog");
  const int64_t last_op_before = store.count("SELECT COALESCE(MAX(rowid), 0) FROM oplog");

  // Refused inside the host's own transaction, before anything is written.
  {
    auto w = store.e().conn();
    ASSERT_EQ(sqlite3_exec(w->raw(), "BEGIN", nullptr, nullptr, nullptr), SQLITE_OK);
  }
  auto refused = reinforce_results(store.e(), list);
  {
    auto w = store.e().conn();
    ASSERT_EQ(sqlite3_exec(w->raw(), "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
  }
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().display(), std::string("database error: ") + sql::kForeignTransaction);
  EXPECT_EQ(store.count("SELECT COUNT(*) FROM oplog"), ops_before);
  EXPECT_EQ(store.count("SELECT SUM(access_count) FROM memories"), 2 * static_cast<int64_t>(cases.size() - 1));

  const double before = now_secs();
  ASSERT_TRUE(reinforce_results(store.e(), list).ok());
  const double after = now_secs();

  EXPECT_EQ(store.count("SELECT COUNT(*) FROM oplog"), ops_before + static_cast<int64_t>(order.size()));

  auto bits = [](double d) { return std::bit_cast<uint64_t>(d); };
  auto c2 = store.e().conn();
  struct Op {
    std::string op_id, op_type;
    double timestamp;
    std::optional<std::string> target_rid;
    std::string payload;
    std::optional<std::string> actor_id;
    Bytes hlc;
    bool no_hash, no_embedding, no_model;
    std::string origin_actor;
    int64_t applied;
    std::optional<int64_t> applied_generation;
  };
  std::vector<Op> ops;
  ASSERT_TRUE(c2->query_each("SELECT op_id, op_type, timestamp, target_rid, payload, actor_id, hlc, embedding_hash, "
                             "embedding, embedding_model, origin_actor, applied, applied_generation FROM oplog "
                             "WHERE rowid > ?1 ORDER BY rowid",
                             [&](const sql::Stmt& st) {
                               ops.push_back(Op{st.get_text(0), st.get_text(1), st.get_double(2),
                                                st.get_text_opt(3), st.get_text(4), st.get_text_opt(5),
                                                st.get_blob(6), st.is_null(7), st.is_null(8), st.is_null(9),
                                                st.get_text(10), st.get_int(11), st.get_int_opt(12)});
                             },
                             last_op_before)
                  .ok());
  ASSERT_EQ(ops.size(), order.size());
  std::map<std::string, double> last_access;
  std::set<std::string> op_ids;
  double previous_access = before;
  for (size_t i = 0; i < order.size(); ++i) {
    const Op& op = ops[i];
    SCOPED_TRACE(std::to_string(i) + " " + order[i]);
    EXPECT_EQ(op.op_type, "reinforce");
    EXPECT_EQ(op.target_rid, order[i]);
    EXPECT_TRUE(op_ids.insert(op.op_id).second) << "a new id for each operation";
    EXPECT_EQ(op.actor_id, store.e().actor_id());
    EXPECT_EQ(op.origin_actor, store.e().actor_id());
    EXPECT_EQ(op.applied, 1);
    EXPECT_EQ(op.applied_generation, static_cast<int64_t>(store.e().current_generation()));
    EXPECT_TRUE(op.no_hash && op.no_embedding && op.no_model);
    EXPECT_GE(op.timestamp, before);
    EXPECT_LE(op.timestamp, after);
    ASSERT_EQ(op.hlc.size(), 16u);
    if (i > 0) {
      EXPECT_LT(ops[i - 1].hlc, op.hlc) << "stamps rise in the list's order";
    }
    json p = json::parse(op.payload);
    const double at = p["last_access"].get<double>();
    EXPECT_GE(at, previous_access);
    EXPECT_LE(at, after);
    previous_access = at;
    last_access[order[i]] = at;
    EXPECT_EQ(op.payload, json({{"half_life", want[i]}, {"last_access", at}, {"local_only", true},
                                {"rid", order[i]}})
                              .dump());
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rid);
    const State& s = state[c.rid];
    const int64_t steps = std::count(order.begin(), order.end(), c.rid);
    auto row = c2->query_opt("SELECT half_life, access_count, last_access FROM memories WHERE rid = ?1",
                             [](const sql::Stmt& st) {
                               return std::tuple(st.get_double(0), st.get_int(1), st.get_double(2));
                             },
                             c.rid);
    ASSERT_TRUE(row.ok());
    ASSERT_EQ(row->has_value(), !c.row_gone);
    double grown = want[std::find(order.rbegin(), order.rend(), c.rid).base() - order.begin() - 1];
    if (*row) {
      auto [half_life, count, at] = **row;
      EXPECT_EQ(bits(half_life), bits(*s.stored));
      EXPECT_EQ(bits(half_life), bits(grown));
      EXPECT_EQ(count, 2 + steps);
      EXPECT_EQ(bits(at), bits(last_access[c.rid]));
    }
    auto cached = store.e().scoring_cache().get(c.rid);
    ASSERT_EQ(cached.has_value(), !c.cache_gone);
    if (cached) {
      EXPECT_EQ(bits(cached->half_life), bits(grown));
      EXPECT_EQ(cached->access_count, 2 + steps);
      EXPECT_EQ(bits(cached->last_access), bits(last_access[c.rid]));
    }
  }
  // A reinforcement changes nothing the keyword stage tests of a row.
  EXPECT_EQ(store.e().scoring_cache().rows_changed_since_open(), unknown_before);
}

TEST_P(ReinforceTest, SkipReinforceLeavesNoTrace) {
  RecallStore store(GetParam());
  store.add({.rid = "a", .vec = kE1, .importance = 0.9, .age_secs = 100 * kDay});
  store.add({.rid = "b", .vec = at_cosine(0.7)});
  ASSERT_TRUE(create_conflict(store.e(), ConflictType::Preference, "a", "b", std::nullopt, std::string("likes"),
                              "test")
                  .ok());
  auto snapshot = [&] {
    std::vector<std::tuple<std::string, double, double, int64_t>> rows;
    auto c = store.e().conn();
    EXPECT_TRUE(c->query_each("SELECT rid, last_access, half_life, access_count FROM memories ORDER BY rid",
                              [&](const sql::Stmt& st) {
                                rows.emplace_back(st.get_text(0), st.get_double(1), st.get_double(2), st.get_int(3));
                              })
                    .ok());
    return rows;
  };
  auto rows_before = snapshot();
  auto cache_before = store.e().scoring_cache().read([](const ScoringMap& m) { return m; });
  int64_t ops = store.count("SELECT COUNT(*) FROM oplog");
  auto got = store.recall(kE1, 5, {}, std::string("anything about a?"), true, true);
  ASSERT_TRUE(got.ok()) << got.error().display();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ(snapshot(), rows_before);
  EXPECT_EQ(store.e().scoring_cache().read([](const ScoringMap& m) { return m; }), cache_before);
  EXPECT_EQ(store.count("SELECT COUNT(*) FROM oplog"), ops);
  EXPECT_EQ(store.count("SELECT COUNT(*) FROM recall_demand"), 0);
  // The stamps still run.
  const RecallResult& a = got->front().rid == "a" ? got->front() : got->back();
  EXPECT_TRUE(has_why(a, "\u26A0 unresolved high conflict (preference) with b \u2014 verify before relying"));
  EXPECT_TRUE(has_why(a, "\u26A0 100d old, rarely confirmed \u2014 verify it is still current"));

  // The same recall with reinforcement changes all of it.
  auto reinforced = store.recall(kE1, 5, {}, std::string("anything about a?"), false, true);
  ASSERT_TRUE(reinforced.ok());
  EXPECT_NE(snapshot(), rows_before);
  EXPECT_EQ(store.count("SELECT COUNT(*) FROM oplog WHERE op_type = 'reinforce'"), 2);
  // Noted once (under its digest when the file is encrypted).
  EXPECT_EQ(store.count("SELECT SUM(count) FROM recall_demand"), 1);
}

INSTANTIATE_TEST_SUITE_P(Encryption, ReinforceTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Encrypted" : "Plain"; });

// ---- Mood and graph stages ----

TEST(SentimentStageTest, MatchingMoodAddsAndTags) {
  RecallStore store(false);
  store.add({.rid = "visible", .vec = kE1});
  store.add({.rid = "glad", .vec = at_cosine(0.3), .importance = 0.6, .valence = 0.9, .indexed = false});
  store.add({.rid = "grim", .vec = at_cosine(0.3), .importance = 0.6, .valence = -0.9, .indexed = false});
  store.add({.rid = "faint", .vec = at_cosine(0.01), .importance = 0.6, .valence = 0.9, .indexed = false});
  auto got = store.recall(kE1, 5, {}, std::string("a happy day"));
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(rids_of(*got).size(), 2u);
  ASSERT_TRUE(has_rid(*got, "glad"));
  for (const auto& r : *got) {
    if (r.rid != "glad") continue;
    EXPECT_TRUE(has_why(r, "valence_match"));
    double composite = r.scores.contributions.similarity + r.scores.contributions.decay +
                       r.scores.contributions.recency;
    composite *= (1 + r.scores.contributions.importance) * r.scores.valence_multiplier;
    EXPECT_NEAR(r.score, composite + 0.2 * 0.9 * 0.6, 1e-12);
  }
}

TEST(GraphStageTest, BoostSeedsAndNewCandidates) {
  RecallStore store(false);
  store.add({.rid = "hit", .vec = kE1});
  store.add({.rid = "hit-consolidated", .vec = at_cosine(0.9), .status = "consolidated"});
  store.add({.rid = "linked", .vec = at_cosine(0.2), .importance = 0.4, .indexed = false});
  store.add_entity("Rust", "tech");
  for (const char* rid : {"hit", "hit-consolidated", "linked"}) store.link(rid, "Rust");
  RecallFilters f;
  f.include_consolidated = true;
  StageContext sc(store.e(), kE1, 5, f, std::string("notes on Rust"));
  ResultList list;
  for (const char* rid : {"hit", "hit-consolidated"}) {
    auto row = store.e().scoring_cache().get(rid);
    list.push_back(score_candidate(sc.ctx, rid, *row, 0.9));
  }
  double hit_before = list[0].score, cons_before = list[1].score;
  ASSERT_TRUE(graph_stage(sc.ctx, list).ok());
  // One non-person seed: weight 0.12; proximity 1 at hop 0.
  EXPECT_NEAR(list[0].score - hit_before, 0.12, 1e-12);
  EXPECT_NEAR(list[1].score - cons_before, 0.06, 1e-12) << "consolidated: half the boost";
  EXPECT_EQ(list[0].scores.graph_proximity, 1.0);
  EXPECT_TRUE(has_why(list[0], "graph-connected via Rust"));
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[2].rid, "linked");
  EXPECT_EQ(list[2].scores.contributions.graph_proximity, 0.3);
  EXPECT_TRUE(has_why(list[2], "graph-connected via Rust"));
}

TEST(GraphStageTest, SeedWeightsTable) {
  struct Case {
    const char* name;
    std::optional<std::string> text;
    double boost;  // of a result linked to the seed entity at hop 0
  };
  const Case cases[] = {
      {"person seed", std::string("ask Bob"), 0.2},
      {"one seed", std::string("about Paris"), 0.12},
      {"several seeds", std::string("Paris and Rust"), 0.15},
      {"a person among several seeds", std::string("Paris and Bob"), 0.2},
      {"group word without a match", std::string("my people"), 0.2},
      {"no query text: seeds from the best results", std::nullopt, 0.05},
      {"no match, no group word", std::string("weather"), 0.0},
  };
  for (const Case& c : cases) {
    RecallStore store(false);
    store.add({.rid = "hit", .vec = kE1});
    store.add_entity("Bob", "person");
    store.add_entity("Paris", "place");
    store.add_entity("Rust", "tech");
    store.link("hit", "Bob");
    store.link("hit", "Paris");
    StageContext sc(store.e(), kE1, 5, RecallFilters{}, c.text);
    ResultList list{score_candidate(sc.ctx, "hit", *store.e().scoring_cache().get("hit"), 1.0)};
    double before = list[0].score;
    ASSERT_TRUE(graph_stage(sc.ctx, list).ok());
    EXPECT_NEAR(list[0].score - before, c.boost, 1e-12) << c.name;
  }
}

}  // namespace

}  // namespace recall_tests
