// The scoring cache's columnar side against its map, after every kind of
// change, and the recall workers that scans are split across.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "engine/cache.hpp"
#include "engine/recall_pool.hpp"
#include "vector/hnsw.hpp"

namespace {

using namespace keldarium;

ScoringRow row(double importance, const std::string& status = "active", double valence = 0.0,
               double created_at = 100.0) {
  ScoringRow r;
  r.created_at = created_at;
  r.importance = importance;
  r.valence = valence;
  r.consolidation_status = status;
  r.memory_type = "episodic";
  r.namespace_ = "default";
  r.domain = "general";
  r.source = "user";
  return r;
}

std::shared_ptr<const HnswIndex> index_of(const std::vector<std::string>& rids, uint64_t seed,
                                          const std::vector<std::string>& removed = {}) {
  HnswIndex index = HnswIndex::with_params_seeded(2, 4, 16, 16, {seed, 2, 3, 4});
  for (size_t i = 0; i < rids.size(); ++i) index.insert(rids[i], std::vector<float>{1.0f, static_cast<float>(i)});
  for (const std::string& rid : removed) index.remove(rid);
  return std::make_shared<const HnswIndex>(std::move(index));
}

// Every position describes exactly one row of the map, with the row's
// current values and its slot in `index`.
void expect_in_step(const ScoringCache& cache, const std::shared_ptr<const HnswIndex>& index, const char* step) {
  SCOPED_TRACE(step);
  cache.scan(index, [&](const ScoringMap& map, const ScoringColumns& cols, bool attached) {
    EXPECT_TRUE(attached);
    EXPECT_EQ(cols.size(), map.size());
    for (const auto* column : {&cols.importance, &cols.valence, &cols.created_at})
      EXPECT_EQ(column->size(), cols.size());
    EXPECT_EQ(cols.status.size(), cols.size());
    EXPECT_EQ(cols.slot.size(), cols.size());
    EXPECT_EQ(cols.qdim, index ? index->dim() : 0u);
    EXPECT_EQ(cols.qvec.size(), cols.size() * cols.qdim);
    EXPECT_EQ(cols.qscale.size(), cols.size());
    EXPECT_EQ(cols.qerr.size(), cols.size());
    std::array<uint32_t, ScoringColumns::kBands> bands{};
    for (const auto& [rid, r] : map) {
      size_t band = ScoringColumns::band_of(r.importance);
      if (r.consolidation_status == "active" && band < bands.size()) ++bands[band];
    }
    EXPECT_EQ(cols.active_bands, bands);
    std::set<std::string> seen;
    for (size_t pos = 0; pos < cols.size(); ++pos) {
      const ScoringEntry* e = cols.entry[pos];
      auto it = map.find(e->first);
      if (it == map.end()) {
        ADD_FAILURE() << e->first << " is not in the map";
        continue;
      }
      EXPECT_EQ(&*it, e) << e->first;
      EXPECT_TRUE(seen.insert(e->first).second) << e->first << " twice";
      EXPECT_EQ(cols.importance[pos], e->second.importance) << e->first;
      EXPECT_EQ(cols.valence[pos], e->second.valence) << e->first;
      EXPECT_EQ(cols.created_at[pos], e->second.created_at) << e->first;
      EXPECT_EQ(cols.status[pos], cached_status(e->second.consolidation_status)) << e->first;
      uint32_t live = ScoringColumns::kNoSlot;
      if (index) {
        std::optional<uint32_t> s = index->slot_of(e->first);
        if (s && !index->is_deleted(*s)) live = *s;
      }
      EXPECT_EQ(cols.slot[pos], live) << e->first;
      // The 8-bit copy is the index's vector of this very row.
      EXPECT_EQ(std::isnan(cols.qscale[pos]), live == ScoringColumns::kNoSlot) << e->first;
      if (live != ScoringColumns::kNoSlot) {
        std::vector<int8_t> want(index->dim());
        auto [scale, err] = quantize_vector(index->vector_at(live), want.data());
        EXPECT_EQ(cols.qscale[pos], scale) << e->first;
        EXPECT_EQ(cols.qerr[pos], err) << e->first;
        EXPECT_TRUE(std::equal(want.begin(), want.end(), cols.qvec.begin() + static_cast<std::ptrdiff_t>(pos * cols.qdim)))
            << e->first;
      }
    }
    return 0;
  });
}

TEST(ScoringColumnsTest, StayInStepWithTheMapThroughEveryChange) {
  std::vector<std::string> indexed{"a", "b", "c", "d", "e"};
  auto first = index_of(indexed, 1);
  ScoringCache cache;
  ScoringMap initial;
  for (const char* rid : {"a", "b", "c", "x"}) initial[rid] = row(0.5);
  cache.reset(initial);
  cache.attach_index(first);

  struct Step {
    const char* name;
    std::function<void()> change;
  };
  const std::vector<Step> steps{
      {"reset", [&] { cache.reset(initial); }},
      {"insert new, indexed", [&] { cache.insert("d", row(0.9)); }},
      {"insert new, not indexed", [&] { cache.insert("y", row(0.2, "consolidated")); }},
      {"insert over existing", [&] { cache.insert("a", row(0.1, "archived", -0.5, 7.0)); }},
      {"insert many", [&] { cache.insert_many({{"e", row(0.6)}, {"z", row(0.7)}, {"b", row(0.3, "active", 0.8)}}); }},
      {"update", [&] { EXPECT_TRUE(cache.update("c", [](ScoringRow& r) { r.importance = 0.05; r.valence = 0.4; })); }},
      {"update missing", [&] { EXPECT_FALSE(cache.update("nobody", [](ScoringRow&) { FAIL(); })); }},
      {"mark consolidated", [&] { cache.mark_consolidated("d", 0.5); }},
      {"remove middle", [&] { cache.remove("b"); }},
      {"remove last position", [&] {
         std::string last = cache.scan(first, [](const ScoringMap&, const ScoringColumns& cols, bool) {
           return cols.entry.back()->first;
         });
         cache.remove(last);
       }},
      {"remove missing", [&] { cache.remove("nobody"); }},
      {"bulk write", [&] {
         cache.write([](ScoringMap& rows) {
           for (auto& [rid, r] : rows) r.importance += 0.01;
           rows.erase("x");
           rows["w"] = row(0.55, "active", -0.9, 3.0);
         });
       }},
      {"remove every row", [&] {
         for (const char* rid : {"a", "b", "c", "d", "e", "w", "x", "y", "z"}) cache.remove(rid);
         EXPECT_EQ(cache.size(), 0u);
       }},
      {"insert into empty", [&] { cache.insert("c", row(0.5)); }},
  };
  for (const Step& step : steps) {
    step.change();
    expect_in_step(cache, first, step.name);
  }
  EXPECT_DOUBLE_EQ(cache.get("c")->importance, 0.5);
}

TEST(ScoringColumnsTest, ImportanceBoundNeverMissesARow) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // importance, status of each row
  const std::vector<std::pair<double, const char*>> rows{
      {0.3, "active"}, {0.5, "active"},   {0.5 - 1e-12, "active"}, {0.7, "consolidated"}, {1.5, "active"},
      {-2, "active"},  {nan, "active"},   {0.999, "active"},       {1.0, "active"},        {0.0, "archived"}};
  ScoringCache cache;
  for (size_t i = 0; i < rows.size(); ++i) cache.insert("r" + std::to_string(i), row(rows[i].first, rows[i].second));
  for (double floor : {-5.0, -0.0, 0.0, 0.3, 0.5 - 1e-12, 0.5, 0.7, 0.999, 1.0, 1.5, 2.0, nan}) {
    size_t exact = 0;
    for (const auto& [importance, status] : rows) exact += std::string(status) == "active" && importance >= floor;
    size_t bound = cache.scan(nullptr, [&](const ScoringMap&, const ScoringColumns& cols, bool) {
      return cols.active_at_least_bound(floor);
    });
    EXPECT_GE(bound, exact) << "floor " << floor;
  }
  // Rows clearly below the floor, or not active, or NaN, leave nothing to scan.
  ScoringCache low;
  low.insert("a", row(0.3));
  low.insert("b", row(0.9, "consolidated"));
  low.insert("c", row(nan));
  low.update("a", [](ScoringRow& r) { r.importance = 0.45; });
  for (double floor : {0.5, 0.7}) {
    EXPECT_EQ(low.scan(nullptr, [&](const ScoringMap&, const ScoringColumns& cols, bool) {
      return cols.active_at_least_bound(floor);
    }), 0u) << "floor " << floor;
  }
}

TEST(ScoringColumnsTest, SlotsFollowTheAttachedIndex) {
  ScoringCache cache;
  ScoringMap rows;
  for (const char* rid : {"a", "b", "c", "d"}) rows[rid] = row(0.5);
  cache.reset(rows);
  EXPECT_TRUE(cache.attached_to(nullptr));  // no index: every slot is absent
  expect_in_step(cache, nullptr, "no index");

  auto first = index_of({"a", "b", "c"}, 1);
  EXPECT_FALSE(cache.attached_to(first));
  cache.attach_index(first);
  expect_in_step(cache, first, "first index");

  // A rebuilt index numbers the slots otherwise and knows another rid.
  auto second = index_of({"d", "c", "b", "a"}, 2, {"c"});
  EXPECT_FALSE(cache.attached_to(second));
  cache.attach_index(second);
  EXPECT_FALSE(cache.attached_to(first));
  expect_in_step(cache, second, "second index");

  // A replaced index is not kept alive, and an index created after it is
  // never taken for it, wherever it lies.
  std::weak_ptr<const HnswIndex> gone = second;
  second.reset();
  EXPECT_TRUE(gone.expired());
  auto third = index_of({"b"}, 3);
  EXPECT_FALSE(cache.attached_to(third));
  cache.attach_index(third);
  cache.insert("e", row(0.5));
  expect_in_step(cache, third, "third index");
}

TEST(QuantizedVectorTest, CosineStaysWithinTheBound) {
  struct Case {
    const char* name;
    size_t dim;
    std::function<float(size_t)> v;
  };
  uint32_t state = 7;
  auto noise = [&state] {
    state = state * 1664525u + 1013904223u;
    return static_cast<float>(static_cast<int32_t>(state >> 8) % 20001 - 10000) / 10000.0f;
  };
  const Case cases[] = {
      {"spread", 384, [&](size_t) { return noise(); }},
      {"one spike", 384, [&](size_t i) { return i == 17 ? 50.0f : noise() * 0.01f; }},
      {"all equal", 384, [](size_t) { return 0.25f; }},
      {"alternating", 33, [](size_t i) { return i % 2 ? -1.0f : 1.0f; }},
      {"tiny", 384, [&](size_t) { return noise() * 1e-20f; }},
      {"huge", 384, [&](size_t) { return noise() * 1e20f; }},
      {"one component", 1, [](size_t) { return -3.0f; }},
      {"odd length", 7, [&](size_t) { return noise(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> v(c.dim);
    for (size_t i = 0; i < c.dim; ++i) v[i] = c.v(i);
    std::vector<int8_t> q(c.dim);
    auto [scale, err] = quantize_vector(v, q.data());
    ASSERT_FALSE(std::isnan(scale));
    for (int trial = 0; trial < 50; ++trial) {
      std::vector<float> x(c.dim);
      // Queries near v as well as unrelated ones: the estimate must hold
      // wherever the cosine lies.
      for (size_t i = 0; i < c.dim; ++i) x[i] = trial % 2 ? noise() : v[i] / (std::fabs(v[i]) + 1e-30f) + noise() * 0.1f;
      double xn = 0, l1 = 0, exact_dot = 0, vn = 0;
      float sum = 0;
      for (size_t i = 0; i < c.dim; ++i) {
        xn += static_cast<double>(x[i]) * x[i];
        vn += static_cast<double>(v[i]) * v[i];
        l1 += std::fabs(static_cast<double>(x[i]));
        exact_dot += static_cast<double>(x[i]) * v[i];
        sum += x[i] * static_cast<float>(q[i]);
      }
      xn = std::sqrt(xn);
      double cosine = exact_dot / (xn * std::sqrt(vn));
      double estimated = scale * static_cast<double>(sum) / xn;
      EXPECT_LE(std::fabs(cosine - estimated), l1 / xn * err + 1e-12) << "trial " << trial;
    }
  }
  std::vector<float> zero(4, 0.0f);
  std::vector<int8_t> q(4);
  EXPECT_TRUE(std::isnan(quantize_vector(zero, q.data()).first));
}

TEST(RecallPoolTest, EveryShareRunsOnceWhateverTheCallers) {
  struct Case {
    const char* name;
    size_t callers;
    size_t shares;
    bool nested;  // each share runs a job of its own
  };
  const Case cases[] = {
      {"no share", 1, 0, false},
      {"one share", 1, 1, false},
      {"more shares than threads", 1, 64, false},
      {"callers at once", 6, 9, false},
      {"jobs inside jobs", 3, 5, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecallPool pool;
    std::vector<std::vector<std::atomic<int>>> runs(c.callers);
    std::vector<std::atomic<int>> inner(c.callers * c.shares);
    for (auto& r : runs) r = std::vector<std::atomic<int>>(c.shares);
    std::vector<std::thread> callers;
    for (size_t k = 0; k < c.callers; ++k) {
      callers.emplace_back([&, k] {
        pool.run(c.shares, [&](size_t t) {
          runs[k][t].fetch_add(1);
          if (c.nested) pool.run(4, [&](size_t) { inner[k * c.shares + t].fetch_add(1); });
        });
      });
    }
    for (std::thread& t : callers) t.join();
    for (size_t k = 0; k < c.callers; ++k) {
      for (size_t t = 0; t < c.shares; ++t) {
        EXPECT_EQ(runs[k][t].load(), 1) << "caller " << k << " share " << t;
        if (c.nested) {
          EXPECT_EQ(inner[k * c.shares + t].load(), 4) << "caller " << k << " share " << t;
        }
      }
    }
  }
}

TEST(RecallPoolTest, ForkedChildRunsJobsAloneAndClosesWithoutWorkers) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer's runtime does not survive a fork of a threaded process";
#endif
  auto pool = std::make_unique<RecallPool>();
  std::atomic<int> before{0};
  pool->run(8, [&](size_t) { before.fetch_add(1); });
  ASSERT_EQ(before.load(), 8);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The parent's workers do not exist here: the job must still complete,
    // and closing the pool must not wait for them.
    int ran = 0;
    pool->run(8, [&](size_t) { ++ran; });
    size_t parallelism = pool->parallelism();
    pool.reset();
    _exit(ran == 8 && parallelism == 1 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::atomic<int> after{0};
  pool->run(8, [&](size_t) { after.fetch_add(1); });
  EXPECT_EQ(after.load(), 8);
}

TEST(RecallPoolTest, PostedJobRunsWhileThePosterWorks) {
  RecallPool pool;
  std::vector<int> out(32, 0);
  RecallPool::Job job(out.size(), [&](size_t t) { out[t] = static_cast<int>(t) * 2; });
  pool.post(job);
  int mine = 0;
  for (int i = 0; i < 1000; ++i) mine += i;
  pool.wait(job);
  EXPECT_EQ(mine, 499500);
  for (size_t t = 0; t < out.size(); ++t) EXPECT_EQ(out[t], static_cast<int>(t) * 2);
  // A pool that never ran anything closes without threads to join.
  RecallPool idle;
}

}  // namespace
