#include <gtest/gtest.h>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "vector/delta.hpp"
#include "vector/distance.hpp"
#include "vector/hnsw.hpp"
#include "text_like_vectors.hpp"

namespace hnsw_tests {

namespace {

using keldarium::DeltaIndex;
using keldarium::HnswIndex;
namespace vec = keldarium::vec;

constexpr std::array<uint64_t, 4> kSeed = {0x243f6a8885a308d3ULL, 0x13198a2e03707344ULL, 0xa4093822299f31d0ULL,
                                          0x082efa98ec4e6c89ULL};

HnswIndex make_index(std::size_t dim) { return HnswIndex::with_params_seeded(dim, 16, 200, 200, kSeed); }

// Points around a few centres, so that the graph has real neighbourhoods.
std::vector<std::vector<float>> clustered(std::size_t n, std::size_t dim, uint32_t seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<std::vector<float>> centres(8, std::vector<float>(dim));
  for (auto& c : centres)
    for (auto& x : c) x = normal(gen);
  std::vector<std::vector<float>> out(n, std::vector<float>(dim));
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t d = 0; d < dim; ++d) out[i][d] = centres[i % centres.size()][d] + 0.4f * normal(gen);
  return out;
}

std::vector<std::vector<float>> gaussian(std::size_t n, std::size_t dim, uint32_t seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<std::vector<float>> out(n, std::vector<float>(dim));
  for (auto& v : out)
    for (auto& x : v) x = normal(gen);
  return out;
}

// Exact cosine distance with every step in long double, as a reference.
double reference_distance(const std::vector<float>& q, const std::vector<float>& v) {
  long double dot = 0, qq = 0, vv = 0;
  for (std::size_t i = 0; i < q.size(); ++i) {
    dot += static_cast<long double>(q[i]) * v[i];
    qq += static_cast<long double>(q[i]) * q[i];
    vv += static_cast<long double>(v[i]) * v[i];
  }
  if (qq == 0 || vv == 0) return 1.0;
  long double d = 1.0L - dot / (std::sqrt(vv) * std::sqrt(qq));
  return static_cast<double>(std::clamp(d, 0.0L, 2.0L));
}

std::vector<std::string> brute_force(const std::vector<std::vector<float>>& data, const std::vector<float>& q,
                                     std::size_t k) {
  std::vector<std::pair<double, std::size_t>> all;
  for (std::size_t i = 0; i < data.size(); ++i) all.push_back({vec::cosine_distance(q, data[i]), i});
  std::sort(all.begin(), all.end());
  std::vector<std::string> out;
  for (std::size_t i = 0; i < k && i < all.size(); ++i) out.push_back("r" + std::to_string(all[i].second));
  return out;
}

// The structural invariants every index keeps, whatever happened to it.
void expect_invariants(const HnswIndex& idx) {
  std::size_t live = 0;
  for (uint32_t s = 0; s < idx.slot_count(); ++s) {
    if (!idx.is_deleted(s)) ++live;
    EXPECT_EQ(idx.slot_of(idx.rid_at(s)), s) << "slot " << s;
    for (std::size_t layer = 0; layer <= idx.level_of(s); ++layer) {
      auto nb = idx.neighbors(s, layer);
      EXPECT_LE(nb.size(), layer == 0 ? idx.m0() : idx.m());
      for (uint32_t n : nb) EXPECT_LT(n, idx.slot_count());
    }
  }
  EXPECT_EQ(idx.live_count(), live);
  std::set<uint32_t> free(idx.free_slots().begin(), idx.free_slots().end());
  EXPECT_EQ(free.size(), idx.free_slots().size()) << "a slot is on the free list twice";
  for (uint32_t s : free) EXPECT_TRUE(idx.is_deleted(s)) << "live slot " << s << " on the free list";
  if (idx.entry_point()) {
    EXPECT_LT(*idx.entry_point(), idx.slot_count());
  }
}

// Two indexes linked alike: the same slots, levels, entry point and lists.
void expect_same_graph(const HnswIndex& a, const HnswIndex& b, const std::string& name) {
  ASSERT_EQ(a.slot_count(), b.slot_count()) << name;
  EXPECT_EQ(a.entry_point(), b.entry_point()) << name;
  for (uint32_t s = 0; s < a.slot_count(); ++s) {
    ASSERT_EQ(a.level_of(s), b.level_of(s)) << name << " slot " << s;
    for (std::size_t layer = 0; layer <= a.level_of(s); ++layer)
      ASSERT_EQ(a.neighbors(s, layer), b.neighbors(s, layer)) << name << " slot " << s;
  }
}

// ---- distance ----

TEST(HnswDistanceTest, SimdSumsMatchTheSequentialSum) {
  std::mt19937 gen(7);
  std::uniform_real_distribution<float> u(-3.0f, 3.0f);
  for (std::size_t n : {0u, 1u, 3u, 4u, 7u, 8u, 9u, 15u, 16u, 17u, 31u, 32u, 33u, 64u, 383u, 384u, 385u, 1536u}) {
    std::vector<float> a(n), b(n);
    for (std::size_t i = 0; i < n; ++i) a[i] = u(gen), b[i] = u(gen);
    double scale = 0;
    for (std::size_t i = 0; i < n; ++i) scale += std::fabs(static_cast<double>(a[i]) * b[i]);
    double seq = vec::dot_f64_sequential(a.data(), b.data(), n);
    EXPECT_LE(std::fabs(vec::dot_f64(a.data(), b.data(), n) - seq), 1e-12 * scale)
        << "n=" << n << " kernel=" << vec::dot_kernel_name();
    EXPECT_EQ(vec::sq_norm_f64(a.data(), n) >= 0, true);
  }
}

TEST(HnswDistanceTest, DistanceTable) {
  struct Case {
    const char* name;
    std::vector<float> q, v;
    double expect;
  };
  const Case cases[] = {
      {"identical", {0.3f, -1.2f, 2.5f}, {0.3f, -1.2f, 2.5f}, 0.0},
      {"scaled", {1, 2, 3}, {2, 4, 6}, 0.0},
      {"opposite", {1, -2, 3}, {-1, 2, -3}, 2.0},
      {"orthogonal", {1, 0, 0}, {0, 1, 0}, 1.0},
      {"zero vector", {1, 2, 3}, {0, 0, 0}, 1.0},
      {"zero query", {0, 0, 0}, {1, 2, 3}, 1.0},
      {"empty vector", {1, 2, 3}, {}, 1.0},
      // Prefix of the query only: dot over 2 components, norms over all.
      {"shorter vector", {1, 1, 1, 1}, {1, 1}, 1.0 - 2.0 / (std::sqrt(2.0) * 2.0)},
  };
  for (const Case& c : cases) {
    double d = vec::cosine_distance(c.q, c.v);
    EXPECT_NEAR(d, c.expect, 1e-12) << c.name;
    EXPECT_GE(d, 0.0) << c.name;
    EXPECT_LE(d, 2.0) << c.name;
  }
}

TEST(HnswDistanceTest, DistancesAreFormedIn64Bit) {
  // The second component's square (1e-8) vanishes next to 1 in 32-bit
  // arithmetic, which would give distance 0 instead of about 5e-9.
  std::vector<float> v = {1.0f, 1e-4f};
  std::vector<float> q = {1.0f, 0.0f};
  double expect = reference_distance(q, v);
  ASSERT_GT(expect, 4e-9);
  EXPECT_NEAR(vec::cosine_distance(q, v), expect, 1e-15);

  auto idx = make_index(2);
  idx.insert("near", v);
  idx.insert("far", std::vector<float>{0.0f, 1.0f});
  auto res = idx.search(q, 2);
  ASSERT_EQ(res.size(), 2u);
  EXPECT_EQ(res[0].first, "near");
  EXPECT_NEAR(res[0].second, expect, 1e-15);
  EXPECT_DOUBLE_EQ(idx.sq_norm_at(*idx.slot_of("near")),
                   1.0 + static_cast<double>(1e-4f) * static_cast<double>(1e-4f));

  // Wide vectors: the index's distances agree with the long-double reference.
  auto data = clustered(64, 384, 3);
  auto wide = make_index(384);
  for (std::size_t i = 0; i < data.size(); ++i) wide.insert("r" + std::to_string(i), data[i]);
  for (const auto& [rid, d] : wide.search(data[5], 64))
    EXPECT_NEAR(d, reference_distance(data[5], data[std::stoul(rid.substr(1))]), 1e-13) << rid;
}

// ---- levels and generator ----

TEST(HnswLevelTest, GeneratorAndLevelTable) {
  std::array<uint64_t, 4> s = {1, 2, 3, 4};
  EXPECT_EQ(HnswIndex::xoshiro_next(s), 41943041ULL);
  EXPECT_EQ(HnswIndex::xoshiro_next(s), 58720359ULL);
  EXPECT_EQ(HnswIndex::xoshiro_next(s), 3588806011781223ULL);

  auto zero = HnswIndex::with_params_seeded(4, 16, 200, 200, {0, 0, 0, 0});
  std::array<uint64_t, 4> expect = {0xe220a8397b1dcdafULL, 0x6e789e6aa1b965f4ULL, 0x06c45d188009454fULL,
                                    0xf88bb8a8724c81ecULL};
  EXPECT_EQ(zero.rng_state(), expect);
  EXPECT_DOUBLE_EQ(zero.level_mult(), 0.36067376022224085);
  EXPECT_EQ(zero.m0(), 32u);

  struct Case {
    uint64_t x;
    std::size_t level;
  };
  const double mult = 1.0 / std::log(16.0);
  for (const Case& c : {Case{0, 32}, Case{1ULL << 11, 13}, Case{1ULL << 55, 2}, Case{UINT64_MAX, 0}})
    EXPECT_EQ(HnswIndex::level_from_u64(c.x, mult), c.level) << c.x;
}

// ---- insert, remove, revive, reuse ----

TEST(HnswIndexTest, EmptyAndFirstInsert) {
  auto idx = make_index(3);
  EXPECT_TRUE(idx.search(std::vector<float>{1, 0, 0}, 5).empty());
  EXPECT_FALSE(idx.entry_point());

  idx.insert("a", std::vector<float>{1, 0, 0});
  ASSERT_TRUE(idx.entry_point());
  uint32_t s = *idx.entry_point();
  EXPECT_EQ(idx.max_level(), idx.level_of(s));
  for (std::size_t layer = 0; layer <= idx.level_of(s); ++layer) EXPECT_TRUE(idx.neighbors(s, layer).empty());
  EXPECT_EQ(idx.live_count(), 1u);

  EXPECT_TRUE(idx.remove("a"));
  EXPECT_TRUE(idx.search(std::vector<float>{1, 0, 0}, 5).empty()) << "all nodes deleted";
  expect_invariants(idx);
}

TEST(HnswIndexTest, RemoveOfUnknownOrDeletedRidChangesNothing) {
  auto idx = make_index(2);
  idx.insert("a", std::vector<float>{1, 0});
  idx.insert("b", std::vector<float>{0, 1});
  EXPECT_FALSE(idx.remove("zzz"));
  EXPECT_TRUE(idx.remove("a"));
  auto free_before = idx.free_slots();
  EXPECT_FALSE(idx.remove("a"));
  EXPECT_EQ(idx.free_slots(), free_before);
  EXPECT_EQ(idx.live_count(), 1u);
  expect_invariants(idx);
}

TEST(HnswIndexTest, RevivalKeepsSlotAndLevelAndTakesNewVector) {
  auto data = clustered(40, 8, 11);
  auto idx = make_index(8);
  for (std::size_t i = 0; i < data.size(); ++i) idx.insert("r" + std::to_string(i), data[i]);
  uint32_t slot = *idx.slot_of("r7");
  std::size_t level = idx.level_of(slot);

  ASSERT_TRUE(idx.remove("r7"));
  idx.insert("r7", data[30]);  // revived with another vector
  EXPECT_EQ(*idx.slot_of("r7"), slot);
  EXPECT_EQ(idx.level_of(slot), level);
  EXPECT_FALSE(idx.is_deleted(slot));
  EXPECT_TRUE(std::equal(data[30].begin(), data[30].end(), idx.vector_at(slot).begin()));
  EXPECT_TRUE(idx.free_slots().empty());
  EXPECT_FALSE(idx.neighbors(slot, 0).empty()) << "revived node is linked again";

  // The revived slot is not handed to the next new rid.
  idx.insert("new", data[1]);
  EXPECT_NE(*idx.slot_of("new"), slot);
  EXPECT_EQ(idx.live_count(), 41u);
  expect_invariants(idx);
}

TEST(HnswIndexTest, NewRidTakesTheLastFreedSlot) {
  auto data = clustered(20, 4, 5);
  auto idx = make_index(4);
  for (std::size_t i = 0; i < data.size(); ++i) idx.insert("r" + std::to_string(i), data[i]);
  uint32_t slot_a = *idx.slot_of("r3");
  uint32_t slot_c = *idx.slot_of("r9");
  ASSERT_TRUE(idx.remove("r9"));
  ASSERT_TRUE(idx.remove("r3"));  // freed last, reused first

  idx.insert("B", data[0]);
  EXPECT_EQ(*idx.slot_of("B"), slot_a);
  EXPECT_FALSE(idx.slot_of("r3")) << "the old owner is forgotten";
  EXPECT_FALSE(idx.remove("r3")) << "removing the old owner does not touch B";
  EXPECT_TRUE(idx.contains_live("B"));

  idx.insert("r3", data[3]);  // a new node now: the next freed slot
  EXPECT_EQ(*idx.slot_of("r3"), slot_c);
  idx.insert("C", data[4]);
  EXPECT_EQ(*idx.slot_of("C"), data.size()) << "no free slot left: appended";
  EXPECT_EQ(idx.slot_count(), data.size() + 1);
  expect_invariants(idx);
}

TEST(HnswIndexTest, InsertOfLiveRidReplacesVectorOnly) {
  auto data = clustered(30, 6, 2);
  auto idx = make_index(6);
  for (std::size_t i = 0; i < data.size(); ++i) idx.insert("r" + std::to_string(i), data[i]);
  uint32_t s = *idx.slot_of("r4");
  auto links_before = idx.neighbors(s, 0);
  idx.insert("r4", data[17]);
  EXPECT_EQ(idx.neighbors(s, 0), links_before);
  EXPECT_TRUE(std::equal(data[17].begin(), data[17].end(), idx.vector_at(s).begin()));
  EXPECT_EQ(idx.live_count(), data.size());
}

TEST(HnswIndexTest, ZeroVectorsAreAtDistanceOne) {
  auto idx = make_index(3);
  idx.insert("zero", std::vector<float>{0, 0, 0});
  idx.insert("x", std::vector<float>{1, 0, 0});
  idx.insert("negx", std::vector<float>{-1, 0, 0});
  auto res = idx.search(std::vector<float>{1, 0, 0}, 10);
  ASSERT_EQ(res.size(), 3u);
  EXPECT_EQ(res[0], (std::pair<std::string, double>{"x", 0.0}));
  EXPECT_EQ(res[1], (std::pair<std::string, double>{"zero", 1.0}));
  EXPECT_EQ(res[2].first, "negx");
  EXPECT_NEAR(res[2].second, 2.0, 1e-15);
  for (const auto& [rid, d] : idx.search(std::vector<float>{0, 0, 0}, 10)) EXPECT_EQ(d, 1.0) << rid;
}

TEST(HnswIndexTest, RandomOperationsKeepInvariants) {
  auto data = clustered(300, 12, 9);
  auto idx = make_index(12);
  std::mt19937 gen(4);
  std::set<std::string> live;
  for (int step = 0; step < 3000; ++step) {
    std::string rid = "r" + std::to_string(gen() % 150);
    if (gen() % 3 == 0) {
      EXPECT_EQ(idx.remove(rid), live.erase(rid) == 1) << rid;
    } else {
      idx.insert(rid, data[gen() % data.size()]);
      live.insert(rid);
    }
  }
  expect_invariants(idx);
  EXPECT_EQ(idx.live_count(), live.size());
  for (const auto& rid : live) EXPECT_TRUE(idx.contains_live(rid)) << rid;
  // Heavy churn can leave live nodes that the walk no longer reaches; what
  // it returns is live, distinct, exact and in order.
  auto res = idx.search(data[0], 1000);
  EXPECT_TRUE(std::is_sorted(res.begin(), res.end(), [](auto& a, auto& b) { return a.second < b.second; }));
  std::set<std::string> seen;
  for (const auto& [rid, d] : res) {
    EXPECT_TRUE(live.count(rid)) << rid;
    EXPECT_TRUE(seen.insert(rid).second) << rid;
    EXPECT_EQ(d, vec::cosine_distance(data[0], std::vector<float>(idx.vector_at(*idx.slot_of(rid)).begin(),
                                                                   idx.vector_at(*idx.slot_of(rid)).end())));
  }
}

// A full list offered one more link keeps what the selection rule keeps of
// its live entries and the new node, taken by ascending distance from the
// list's node: a candidate stays unless it is nearer to an entry kept before
// it than to the node. Deleted entries (nodes removed, their slots not yet
// taken) drop out. Lists of four on layer 0, so that nearly every insert
// prunes some of them.
TEST(HnswIndexTest, AFullListTakesANewLinkByTheSelectionRule) {
  struct Case {
    const char* name;
    std::vector<std::vector<float>> data;
  };
  const std::vector<Case> cases = {
      {"gaussian", gaussian(400, 8, 21)},
      {"clustered", clustered(400, 16, 22)},
  };
  for (const Case& c : cases) {
    const std::size_t dim = c.data.front().size();
    auto idx = HnswIndex::with_params_seeded(dim, 2, 16, 16, kSeed);
    const std::size_t m0 = idx.m0();
    auto vector_of = [&](uint32_t s) { return std::vector<float>(idx.vector_at(s).begin(), idx.vector_at(s).end()); };
    // What the rule keeps of `entries` for the list of `node`.
    auto by_rule = [&](uint32_t node, const std::vector<uint32_t>& entries) {
      std::vector<std::pair<double, uint32_t>> items;
      for (uint32_t x : entries)
        if (!idx.is_deleted(x)) items.push_back({reference_distance(vector_of(node), vector_of(x)), x});
      std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      std::vector<uint32_t> kept;
      for (const auto& [d, x] : items) {
        if (kept.size() == m0) break;
        const bool covered = std::any_of(kept.begin(), kept.end(), [&](uint32_t k) {
          return reference_distance(vector_of(x), vector_of(k)) < d;
        });
        if (!covered) kept.push_back(x);
      }
      return kept;
    };
    std::size_t next = 0;
    for (; next < 150; ++next) idx.insert("r" + std::to_string(next), c.data[next]);
    std::mt19937 gen(5);
    bool dropped_deleted = false;
    while (next < c.data.size()) {
      // Three removed, then three new rids: each takes a freed slot, and
      // the slots not yet taken stay deleted in the lists that hold them.
      for (int k = 0; k < 3;) k += idx.remove("r" + std::to_string(gen() % next)) ? 1 : 0;
      for (int k = 0; k < 3 && next < c.data.size(); ++k, ++next) {
        std::vector<std::vector<uint32_t>> before(idx.slot_count());
        for (uint32_t s = 0; s < idx.slot_count(); ++s) before[s] = idx.neighbors(s, 0);
        const std::string rid = "r" + std::to_string(next);
        idx.insert(rid, c.data[next]);
        const uint32_t b = *idx.slot_of(rid);
        for (uint32_t a : idx.neighbors(b, 0)) {
          if (a >= before.size() || before[a].size() < m0) continue;
          // A list holding the slot's former node would hold the new one twice.
          if (std::find(before[a].begin(), before[a].end(), b) != before[a].end()) continue;
          std::vector<uint32_t> entries = before[a];
          entries.push_back(b);
          EXPECT_EQ(idx.neighbors(a, 0), by_rule(a, entries)) << c.name << " node " << a << " taking " << rid;
          dropped_deleted = dropped_deleted || std::any_of(before[a].begin(), before[a].end(),
                                                           [&](uint32_t x) { return idx.is_deleted(x); });
        }
      }
    }
    EXPECT_TRUE(dropped_deleted) << c.name << ": no full list held a deleted entry";
  }
}

TEST(HnswIndexTest, AskingForMoreThanThereAreReturnsEveryLiveNode) {
  auto data = clustered(60, 8, 17);
  auto idx = make_index(8);
  for (std::size_t i = 0; i < data.size(); ++i) idx.insert("r" + std::to_string(i), data[i]);
  for (std::size_t i = 0; i < data.size(); i += 4) idx.remove("r" + std::to_string(i));
  auto res = idx.search(data[1], 500);
  EXPECT_EQ(res.size(), 45u);
  EXPECT_TRUE(std::is_sorted(res.begin(), res.end(), [](auto& a, auto& b) { return a.second < b.second; }));
  EXPECT_EQ(res.front().first, "r1");
}

// ---- search quality ----

struct BuildCase {
  const char* name;
  std::size_t n, dim, threads;
  // The vectors' buffer handed over, released before the linking (as open
  // builds its index).
  bool handed_over = false;
};

class HnswRecallTest : public ::testing::TestWithParam<BuildCase> {};

TEST_P(HnswRecallTest, ResultsMatchBruteForce) {
  const BuildCase& c = GetParam();
  // Queries come from the same distribution as the data but are not stored.
  auto data = gaussian(c.n + 50, c.dim, 21);
  std::vector<std::vector<float>> queries(data.end() - 50, data.end());
  data.resize(c.n);
  auto idx = make_index(c.dim);
  if (c.threads == 0) {
    for (std::size_t i = 0; i < data.size(); ++i) idx.insert("r" + std::to_string(i), data[i]);
  } else {
    std::vector<std::string> rids;
    std::vector<float> flat;
    for (std::size_t i = 0; i < data.size(); ++i) {
      rids.push_back("r" + std::to_string(i));
      flat.insert(flat.end(), data[i].begin(), data[i].end());
    }
    if (c.handed_over) {
      idx.insert_parallel(rids, std::move(flat), c.threads);
      EXPECT_EQ(flat.capacity(), 0u);
    } else {
      idx.insert_parallel(rids, flat, c.threads);
    }
  }
  expect_invariants(idx);
  ASSERT_EQ(idx.live_count(), c.n);

  std::size_t hits = 0, total = 0;
  for (const auto& q : queries) {
    auto res = idx.search(q, 10);
    ASSERT_EQ(res.size(), 10u);
    EXPECT_TRUE(std::is_sorted(res.begin(), res.end(), [](auto& a, auto& b) { return a.second < b.second; }));
    for (const auto& [rid, d] : res) EXPECT_DOUBLE_EQ(d, vec::cosine_distance(q, data[std::stoul(rid.substr(1))]));
    auto truth = brute_force(data, q, 10);
    for (const auto& [rid, d] : res) hits += std::count(truth.begin(), truth.end(), rid);
    total += truth.size();
  }
  EXPECT_GE(static_cast<double>(hits) / total, 0.95) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Builds, HnswRecallTest,
                         ::testing::Values(BuildCase{"one by one", 2000, 16, 0},
                                           BuildCase{"parallel, one thread", 1500, 24, 1},
                                           BuildCase{"parallel, four threads", 3000, 16, 4},
                                           BuildCase{"parallel, buffer handed over", 3000, 16, 4, true}),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

// An index fed one row at a time (as open reads the store) must be the one
// the whole-buffer batch builds from the same rows in the same order: the
// same slots, levels and vectors, and with one linking thread, whose order
// is fixed, the same links. Rows given twice keep their last vector, and an
// index that already holds nodes (one of them deleted, so revived by the
// batch) takes the rows the same way.
struct RowByRowCase {
  const char* name;
  std::size_t n, dim;
  std::size_t repeats;     // rows whose rid comes again later with another vector
  std::size_t held;        // nodes the index holds before the batch
  bool revive;             // the batch gives a deleted held node a vector again
};

class HnswRowByRowTest : public ::testing::TestWithParam<RowByRowCase> {};

TEST_P(HnswRowByRowTest, BuildsWhatTheWholeBatchBuilds) {
  const RowByRowCase& c = GetParam();
  auto data = clustered(c.n + c.repeats, c.dim, 5);
  std::vector<std::string> rids;
  for (std::size_t i = 0; i < c.n; ++i) rids.push_back("r" + std::to_string(i));
  for (std::size_t i = 0; i < c.repeats; ++i) rids.push_back("r" + std::to_string(i * 7 % c.n));
  if (c.revive) {
    data.push_back(data.front());
    rids.push_back("h0");
  }
  std::vector<float> flat;
  for (const auto& v : data) flat.insert(flat.end(), v.begin(), v.end());

  auto start = [&] {
    auto idx = make_index(c.dim);
    auto held = gaussian(c.held, c.dim, 9);
    for (std::size_t i = 0; i < c.held; ++i) idx.insert("h" + std::to_string(i), held[i]);
    if (c.held > 0) idx.remove("h0");
    return idx;
  };
  auto whole = start();
  whole.insert_parallel(rids, flat, 1);
  auto by_row = start();
  HnswIndex::Batch batch(by_row, rids.size());
  for (std::size_t i = 0; i < rids.size(); ++i) batch.add(rids[i], std::span(flat).subspan(i * c.dim, c.dim));
  batch.link(1);

  expect_invariants(by_row);
  ASSERT_EQ(by_row.slot_count(), whole.slot_count());
  EXPECT_EQ(by_row.live_count(), whole.live_count());
  EXPECT_EQ(by_row.entry_point(), whole.entry_point());
  EXPECT_EQ(by_row.max_level(), whole.max_level());
  EXPECT_EQ(by_row.rng_state(), whole.rng_state());
  EXPECT_EQ(by_row.free_slots(), whole.free_slots());
  EXPECT_EQ(by_row.known_whole(), whole.known_whole());
  for (uint32_t s = 0; s < whole.slot_count(); ++s) {
    ASSERT_EQ(by_row.rid_at(s), whole.rid_at(s)) << c.name << " slot " << s;
    ASSERT_EQ(by_row.level_of(s), whole.level_of(s)) << c.name << " slot " << s;
    ASSERT_EQ(by_row.is_deleted(s), whole.is_deleted(s)) << c.name << " slot " << s;
    auto a = by_row.vector_at(s), b = whole.vector_at(s);
    ASSERT_TRUE(std::equal(a.begin(), a.end(), b.begin(), b.end())) << c.name << " slot " << s;
    for (std::size_t l = 0; l <= whole.level_of(s); ++l)
      ASSERT_EQ(by_row.neighbors(s, l), whole.neighbors(s, l)) << c.name << " slot " << s << " layer " << l;
  }
}

INSTANTIATE_TEST_SUITE_P(Builds, HnswRowByRowTest,
                         ::testing::Values(RowByRowCase{"empty index", 1200, 16, 0, 0, false},
                                           RowByRowCase{"rids given twice", 800, 24, 40, 0, false},
                                           RowByRowCase{"held nodes, one revived", 600, 16, 10, 50, true},
                                           RowByRowCase{"a single row", 1, 8, 0, 0, false}),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

// Clusters far apart from each other and tight inside: each node's nearest
// candidates all lie in its own cluster, so a graph that picks neighbours by
// distance alone splits into islands and a query that enters the wrong one
// never leaves it. Every stored vector must come back as its own nearest with
// the default candidate list, however the index was filled.
enum class Fill { OneByOne, Parallel, Compactions };

// The index over `data` (ids `rids`) built the way `fill` names: one by one,
// by the parallel batch build, or `at_open` vectors at open and the rest
// grown `batch` at a time through the write buffer, each compaction linking
// into a copy of the last. Null, with a failure recorded, when a step fails.
std::shared_ptr<const HnswIndex> build_by(Fill fill, const std::vector<std::string>& rids,
                                          const std::vector<std::vector<float>>& data, std::size_t dim,
                                          std::size_t at_open, std::size_t batch) {
  switch (fill) {
    case Fill::OneByOne: {
      auto built = make_index(dim);
      for (std::size_t i = 0; i < data.size(); ++i) built.insert(rids[i], data[i]);
      return std::make_shared<const HnswIndex>(std::move(built));
    }
    case Fill::Parallel: {
      std::vector<float> flat;
      for (const auto& v : data) flat.insert(flat.end(), v.begin(), v.end());
      auto built = make_index(dim);
      built.insert_parallel(rids, flat, 4);
      return std::make_shared<const HnswIndex>(std::move(built));
    }
    case Fill::Compactions: {
      auto cold = make_index(dim);
      for (std::size_t i = 0; i < at_open; ++i) cold.insert(rids[i], data[i]);
      auto delta = DeltaIndex::from_cold_with_age(std::move(cold), batch, 3600, 0);
      for (std::size_t i = at_open; i < data.size(); i += batch) {
        for (std::size_t j = i; j < std::min(i + batch, data.size()); ++j) {
          if (!delta->append(rids[j], data[j], j + 1).ok()) {
            ADD_FAILURE() << "append " << rids[j];
            return nullptr;
          }
        }
        if (!delta->compact().ok()) {
          ADD_FAILURE() << "compaction after " << rids[i];
          return nullptr;
        }
      }
      EXPECT_EQ(delta->delta_len(), 0u);
      return delta->cold();
    }
  }
  return nullptr;
}

// Tight clusters far apart: kClusters x kPerCluster vectors, member i in
// cluster i % kClusters. A graph that links a node only within what it met
// early can leave a whole cluster unaware of it.
std::vector<std::vector<float>> separated_clusters(std::size_t clusters, std::size_t per_cluster, std::size_t dim) {
  std::mt19937 gen(77);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<std::vector<float>> centres(clusters, std::vector<float>(dim));
  for (auto& c : centres)
    for (auto& x : c) x = normal(gen);
  std::vector<std::vector<float>> data(clusters * per_cluster, std::vector<float>(dim));
  for (std::size_t i = 0; i < data.size(); ++i)
    for (std::size_t d = 0; d < dim; ++d) data[i][d] = centres[i % clusters][d] + 0.05f * normal(gen);
  return data;
}

struct SeparatedCase {
  const char* name;
  Fill fill;
};

class HnswSeparatedClustersTest : public ::testing::TestWithParam<SeparatedCase> {};

TEST_P(HnswSeparatedClustersTest, EveryStoredVectorIsItsOwnNearest) {
  constexpr std::size_t kClusters = 30, kPerCluster = 120, kDim = 48;
  const std::vector<std::vector<float>> data = separated_clusters(kClusters, kPerCluster, kDim);
  auto rid = [](std::size_t i) { return "r" + std::to_string(i); };

  std::vector<std::string> rids;
  for (std::size_t i = 0; i < data.size(); ++i) rids.push_back(rid(i));
  auto idx = build_by(GetParam().fill, rids, data, kDim, /*at_open=*/300, /*batch=*/450);
  ASSERT_NE(idx, nullptr);
  expect_invariants(*idx);
  ASSERT_EQ(idx->live_count(), data.size());
  std::vector<std::string> lost;
  for (std::size_t i = 0; i < data.size(); ++i) {
    auto res = idx->search(data[i], 1);
    if (res.empty() || res[0].first != rid(i)) lost.push_back(rid(i));
  }
  EXPECT_TRUE(lost.empty()) << GetParam().name << ": " << lost.size() << " of " << data.size()
                            << " stored vectors not found first, e.g. " << (lost.empty() ? "" : lost[0]);
}

INSTANTIATE_TEST_SUITE_P(Fills, HnswSeparatedClustersTest,
                         ::testing::Values(SeparatedCase{"one by one", Fill::OneByOne},
                                           SeparatedCase{"parallel build", Fill::Parallel},
                                           SeparatedCase{"grown by compactions", Fill::Compactions}),
                         [](const auto& info) { return std::string(info.index == 0   ? "OneByOne"
                                                                   : info.index == 1 ? "Parallel"
                                                                                     : "Compactions"); });

// A node is found by a search for its own vector only if a node that search
// explores lists it. Pruned lists can leave a node held only by a few lists
// of nodes farther off than any such search goes: stored, reached by a walk,
// and never found. Small lists and short candidate lists over many tight
// clusters show it at a few thousand nodes; each case is data drawn with its
// own seed, linked as one batch on one thread, and inserted one by one and
// then relinked.
TEST(HnswIndexTest, ANodeFewListsHoldIsFoundByItsOwnVector) {
  constexpr std::size_t kN = 2000, kDim = 24, kM = 6, kEf = 32, kCentres = 60;
  for (const uint32_t seed : {1u, 23u, 38u}) {
    std::mt19937 gen(seed);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::vector<std::vector<float>> centres(kCentres, std::vector<float>(kDim));
    for (auto& c : centres)
      for (auto& x : c) x = normal(gen);
    std::vector<std::vector<float>> data(kN, std::vector<float>(kDim));
    for (auto& v : data) {
      const auto& c = centres[gen() % kCentres];
      for (std::size_t d = 0; d < kDim; ++d) v[d] = c[d] + 0.1f * normal(gen);
    }
    std::vector<std::string> rids;
    std::vector<float> flat;
    for (std::size_t i = 0; i < kN; ++i) {
      rids.push_back("r" + std::to_string(i));
      flat.insert(flat.end(), data[i].begin(), data[i].end());
    }
    auto batch = HnswIndex::with_params_seeded(kDim, kM, kEf, kEf, kSeed);
    batch.insert_parallel(rids, flat, 1);
    auto one_by_one = HnswIndex::with_params_seeded(kDim, kM, kEf, kEf, kSeed);
    for (std::size_t i = 0; i < kN; ++i) one_by_one.insert(rids[i], data[i]);
    one_by_one.relink_unreachable();
    const std::pair<const char*, const HnswIndex*> built[] = {{"batch", &batch}, {"one by one", &one_by_one}};
    for (const auto& [name, idx] : built) {
      for (std::size_t i = 0; i < kN; ++i) {
        const auto hits = idx->search(data[i], 10);
        EXPECT_TRUE(std::any_of(hits.begin(), hits.end(), [&](const auto& h) { return h.first == rids[i]; }))
            << "seed " << seed << ", " << name << ": " << rids[i] << " not found by its own vector";
      }
    }
  }
}

// Where a crowd of nearly alike vectors fills a search's candidate list, a
// node near it can end up held only by lists the search for its own vector
// never reads, however many lists hold it: stored, and never found. Every
// way of building an index at once leaves every node found by its own
// vector, on such data as on any other.
TEST(HnswIndexTest, EveryNodeOfABuildIsFoundByItsOwnVector) {
  constexpr std::size_t kN = 2000, kDim = 16, kM = 6, kEf = 32;
  enum class Build { BatchOneThread, BatchThreads, OneByOne };
  const std::pair<const char*, Build> builds[] = {
      {"batch on one thread", Build::BatchOneThread},
      {"batch on four threads", Build::BatchThreads},
      {"one by one", Build::OneByOne},
  };
  for (const uint32_t seed : {1u, 3u, 4u, 5u}) {
    const auto data = keldarium::test::text_like(kN, kDim, 0.0f, seed);
    std::vector<std::string> rids;
    std::vector<float> flat;
    for (std::size_t i = 0; i < kN; ++i) {
      rids.push_back("r" + std::to_string(i));
      flat.insert(flat.end(), data[i].begin(), data[i].end());
    }
    for (const auto& [name, build] : builds) {
      auto idx = HnswIndex::with_params_seeded(kDim, kM, kEf, kEf, {seed, 2, 3, 4});
      if (build == Build::OneByOne) {
        for (std::size_t i = 0; i < kN; ++i) idx.insert(rids[i], data[i]);
        idx.relink_unreachable();
      } else {
        idx.insert_parallel(rids, flat, build == Build::BatchOneThread ? 1 : 4);
      }
      std::vector<std::string> lost;
      for (std::size_t i = 0; i < kN; ++i) {
        const auto hits = idx.search(data[i], 10);
        if (std::none_of(hits.begin(), hits.end(), [&](const auto& h) { return h.first == rids[i]; }))
          lost.push_back(rids[i]);
      }
      EXPECT_TRUE(lost.empty()) << "seed " << seed << ", " << name << ": " << lost.size()
                                << " nodes not found by their own vector, first " << (lost.empty() ? "" : lost.front());
    }
  }
}

// A linking thread taken off its core between a node's search and the
// writing of its lists (as a busy machine does) links that node from what
// the graph held long before, while every other node links without seeing
// it. Here the stall is made certain: the node waits until every other node
// has searched. Its own early search met no node of its cluster, and no node
// of its cluster ever met it; it must still be found by its own vector.
TEST(HnswIndexTest, ANodeWhoseThreadStalledIsStillFoundByItsOwnVector) {
  constexpr std::size_t kClusters = 30, kPerCluster = 120, kDim = 48, kThreads = 4;
  const std::vector<std::vector<float>> data = separated_clusters(kClusters, kPerCluster, kDim);
  auto rid = [](std::size_t i) { return "r" + std::to_string(i); };

#if defined(__SANITIZE_THREAD__)
  // One graph is enough for the thread checker, whose every access costs
  // many times what it costs elsewhere; every other build links three.
  const std::vector<uint64_t> seeds = {3u};
#else
  const std::vector<uint64_t> seeds = {3u, 11u, 29u};
#endif
  for (uint64_t seed : seeds) {
    SCOPED_TRACE(seed);
    HnswIndex idx = HnswIndex::with_params_seeded(kDim, 16, 200, 200, {seed, 1, 2, 3});
    HnswIndex::Batch batch(idx, data.size());
    for (std::size_t i = 0; i < data.size(); ++i) batch.add(rid(i), data[i]);
    // An early node on layer 0 only: a node raising the top level holds
    // the entry point's lock while it links, and would stop every thread.
    std::size_t stalled = 1;
    while (idx.level_of(*idx.slot_of(rid(stalled))) != 0) ++stalled;
    const uint32_t stalled_slot = *idx.slot_of(rid(stalled));
    std::mutex mu;
    std::condition_variable cv;
    std::size_t others_searched = 0;
    const std::size_t others = data.size() - 2;  // the entry point is not linked
    batch.link(kThreads, [&](uint32_t slot) {
      std::unique_lock lock(mu);
      if (slot != stalled_slot) {
        ++others_searched;
        cv.notify_all();
        return;
      }
      cv.wait(lock, [&] { return others_searched == others; });
    });
    expect_invariants(idx);
    std::vector<std::string> lost;
    for (std::size_t i = 0; i < data.size(); ++i) {
      auto res = idx.search(data[i], 1);
      if (res.empty() || res[0].first != rid(i)) lost.push_back(rid(i));
    }
    EXPECT_TRUE(lost.empty()) << lost.size() << " of " << data.size() << " not found first, e.g. "
                              << (lost.empty() ? "" : lost[0]) << "; the stalled node is " << rid(stalled);
  }
}

// Live nodes that no chain of layer-0 links from the entry point reaches
// (deleted nodes are walked through, as searches walk through them).
std::size_t unreachable_live_nodes(const HnswIndex& idx) {
  if (!idx.entry_point()) return 0;
  std::vector<uint8_t> seen(idx.slot_count(), 0);
  std::vector<uint32_t> stack{*idx.entry_point()};
  seen[*idx.entry_point()] = 1;
  while (!stack.empty()) {
    uint32_t s = stack.back();
    stack.pop_back();
    for (uint32_t n : idx.neighbors(s, 0))
      if (!seen[n]) {
        seen[n] = 1;
        stack.push_back(n);
      }
  }
  std::size_t lost = 0;
  for (uint32_t s = 0; s < idx.slot_count(); ++s) lost += !seen[s] && !idx.is_deleted(s);
  return lost;
}

// The slots reached on layer 0 from the entry point, breadth first through
// every list (deleted nodes' too): the walk as the index first made it.
std::vector<uint8_t> reached_breadth_first(const HnswIndex& idx) {
  std::vector<uint8_t> seen(idx.slot_count(), 0);
  if (!idx.entry_point()) return seen;
  std::vector<uint32_t> queue{*idx.entry_point()};
  seen[queue[0]] = 1;
  for (std::size_t at = 0; at < queue.size(); ++at)
    for (uint32_t n : idx.neighbors(queue[at], 0))
      if (n < idx.slot_count() && !seen[n]) {
        seen[n] = 1;
        queue.push_back(n);
      }
  return seen;
}

// The sweeping walk must reach exactly the slots the breadth-first walk
// reaches, on graphs with deleted nodes walked through (the entry point
// among them), reused slots, revivals, folds and nodes cut off.
TEST(HnswIndexTest, ReachabilitySweepReachesWhatBreadthFirstReaches) {
  constexpr std::size_t kDim = 12;
  auto rid = [](std::size_t i) { return "r" + std::to_string(i); };
  struct Case {
    const char* name;
    std::function<HnswIndex()> build;
    bool cut_off;  // the fixture leaves live nodes no walk reaches
  };
  const Case cases[] = {
      {"empty", [] { return make_index(kDim); }, false},
      {"one node",
       [&] {
         auto idx = make_index(kDim);
         idx.insert(rid(0), gaussian(1, kDim, 1)[0]);
         return idx;
       },
       false},
      {"one by one",
       [&] {
         auto idx = make_index(kDim);
         auto data = clustered(500, kDim, 2);
         for (std::size_t i = 0; i < data.size(); ++i) idx.insert(rid(i), data[i]);
         return idx;
       },
       false},
      {"parallel build",
       [&] {
         auto idx = make_index(kDim);
         auto data = clustered(800, kDim, 3);
         std::vector<std::string> rids;
         std::vector<float> flat;
         for (std::size_t i = 0; i < data.size(); ++i) {
           rids.push_back(rid(i));
           flat.insert(flat.end(), data[i].begin(), data[i].end());
         }
         idx.insert_parallel(rids, flat, 4);
         return idx;
       },
       false},
      {"deleted nodes and entry point walked through",
       [&] {
         auto idx = make_index(kDim);
         auto data = clustered(600, kDim, 4);
         for (std::size_t i = 0; i < data.size(); ++i) idx.insert(rid(i), data[i]);
         idx.remove(idx.rid_at(*idx.entry_point()));
         for (std::size_t i = 0; i < data.size(); i += 3) idx.remove(rid(i));
         return idx;
       },
       false},
      {"freed slots taken by new rids, their old lists dropped",
       [&] {
         // Lists of two and four links: a dropped list cuts nodes off.
         auto idx = HnswIndex::with_params_seeded(kDim, 2, 8, 8, kSeed);
         auto data = clustered(600, kDim, 5);
         for (std::size_t i = 0; i < data.size(); ++i) idx.insert(rid(i), data[i]);
         for (std::size_t i = 0; i < data.size(); i += 2) idx.remove(rid(i));
         auto fresh = gaussian(200, kDim, 6);
         for (std::size_t i = 0; i < fresh.size(); ++i) idx.insert("n" + std::to_string(i), fresh[i]);
         return idx;
       },
       true},
      {"folds with revivals, tombstones and new rids",
       [&] {
         auto idx = make_index(kDim);
         auto data = clustered(900, kDim, 7);
         for (std::size_t i = 0; i < 500; ++i) idx.insert(rid(i), data[i]);
         idx.relink_unreachable();
         for (std::size_t round = 0; round < 3; ++round) {
           std::vector<std::string> rids;
           std::vector<HnswIndex::FoldItem> items;
           for (std::size_t i = 0; i < 130; ++i) rids.push_back(rid(500 + round * 130 + i));
           for (std::size_t i = round; i < 500; i += 37) rids.push_back(rid(i));
           for (std::size_t i = 0; i < rids.size(); ++i) {
             const bool gone = i >= 130 && i % 2 == 0;
             const auto& v = data[(i * 7 + round) % data.size()];
             items.push_back({rids[i], gone ? std::span<const float>() : std::span<const float>(v), gone});
           }
           idx.fold(items, 4);
         }
         return idx;
       },
       false},
  };
  bool some_cut_off = false;
  for (const Case& c : cases) {
    const HnswIndex idx = c.build();
    const std::vector<uint8_t> reference = reached_breadth_first(idx);
    const std::vector<uint8_t> swept = idx.reachable_on_layer0();
    ASSERT_EQ(swept.size(), idx.slot_count()) << c.name;
    std::size_t cut = 0;
    for (uint32_t s = 0; s < idx.slot_count(); ++s) {
      EXPECT_EQ(swept[s] != 0, reference[s] != 0) << c.name << " slot " << s;
      cut += reference[s] == 0 && !idx.is_deleted(s);
    }
    if (c.cut_off) some_cut_off = some_cut_off || cut > 0;
  }
  EXPECT_TRUE(some_cut_off) << "no fixture leaves a live node cut off";
}

// Agents store the same text again and again ("ok", one tool output), so an
// index holds hundreds of copies of one vector among distinct ones. Copies
// tie with each other at distance 0; they must not fill each other's lists
// until the group links only to itself, nor cut off a distinct vector when
// the entry point lies among them. Every distinct vector comes back as its
// own nearest and every node stays reachable, however the index was filled.
struct CopiesCase {
  const char* name;
  Fill fill;
  float copy_noise;  // 0: exact copies; else each copy is the note plus this much noise
};

class HnswCopiesTest : public ::testing::TestWithParam<CopiesCase> {};

std::string copies_case_name(const ::testing::TestParamInfo<CopiesCase>& info) {
  const CopiesCase& c = info.param;
  std::string fill = c.fill == Fill::OneByOne ? "OneByOne" : c.fill == Fill::Parallel ? "Parallel" : "Compactions";
  return (c.copy_noise == 0.0f ? "Exact" : "Near") + fill;
}

TEST_P(HnswCopiesTest, EveryDistinctVectorIsItsOwnNearest) {
  constexpr std::size_t kDistinct = 1500, kCopies = 600, kDim = 48, kClusters = 25;
  const CopiesCase& c = GetParam();
  std::mt19937 gen(4242);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<std::vector<float>> centres(kClusters, std::vector<float>(kDim));
  for (auto& v : centres)
    for (auto& x : v) x = normal(gen);
  std::vector<float> note(kDim);
  for (std::size_t d = 0; d < kDim; ++d) note[d] = centres[0][d] + 0.3f * normal(gen);
  // Insertion order: a run of copies first (so the first node, and the entry
  // point for a while, is a copy), then the rest mixed.
  std::vector<std::vector<float>> data;
  std::vector<std::string> rids;
  std::vector<uint8_t> is_copy;
  auto add_copy = [&] {
    std::vector<float> v = note;
    for (auto& x : v) x += c.copy_noise * normal(gen);
    rids.push_back("copy" + std::to_string(rids.size()));
    data.push_back(std::move(v));
    is_copy.push_back(1);
  };
  for (std::size_t i = 0; i < kCopies / 2; ++i) add_copy();
  std::vector<uint8_t> rest(kDistinct + kCopies - kCopies / 2, 0);
  std::fill(rest.begin(), rest.begin() + (kCopies - kCopies / 2), 1);
  std::shuffle(rest.begin(), rest.end(), gen);
  for (uint8_t copy : rest) {
    if (copy) {
      add_copy();
      continue;
    }
    std::vector<float> v(kDim);
    for (std::size_t d = 0; d < kDim; ++d) v[d] = centres[data.size() % kClusters][d] + 0.3f * normal(gen);
    rids.push_back("r" + std::to_string(rids.size()));
    data.push_back(std::move(v));
    is_copy.push_back(0);
  }

  auto idx = build_by(c.fill, rids, data, kDim, /*at_open=*/200, /*batch=*/256);
  ASSERT_NE(idx, nullptr);
  expect_invariants(*idx);
  ASSERT_EQ(idx->live_count(), data.size());
  std::vector<std::string> lost;
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (is_copy[i]) continue;
    auto res = idx->search(data[i], 1);
    if (res.empty() || res[0].first != rids[i]) lost.push_back(rids[i]);
  }
  EXPECT_TRUE(lost.empty()) << c.name << ": " << lost.size() << " of " << kDistinct
                            << " distinct vectors not found first, e.g. " << (lost.empty() ? "" : lost[0]);
  // The copies themselves are found too: a search for the note returns
  // copies only, as many as asked for.
  auto res = idx->search(note, 20);
  ASSERT_EQ(res.size(), 20u) << c.name;
  for (const auto& [rid, d] : res) EXPECT_EQ(rid.rfind("copy", 0), 0u) << c.name << ": " << rid;
  // Batch insertion and compaction leave no node that a search cannot reach;
  // one-by-one insertion does once it is asked to.
  if (c.fill == Fill::OneByOne) {
    HnswIndex relinked(*idx);
    relinked.relink_unreachable();
    EXPECT_EQ(unreachable_live_nodes(relinked), 0u) << c.name;
  } else {
    EXPECT_EQ(unreachable_live_nodes(*idx), 0u) << c.name;
  }
}

INSTANTIATE_TEST_SUITE_P(Fills, HnswCopiesTest,
                         ::testing::Values(CopiesCase{"exact copies, one by one", Fill::OneByOne, 0.0f},
                                           CopiesCase{"exact copies, parallel build", Fill::Parallel, 0.0f},
                                           CopiesCase{"exact copies, compactions", Fill::Compactions, 0.0f},
                                           CopiesCase{"near copies, one by one", Fill::OneByOne, 0.003f},
                                           CopiesCase{"near copies, parallel build", Fill::Parallel, 0.003f},
                                           CopiesCase{"near copies, compactions", Fill::Compactions, 0.003f}),
                         copies_case_name);

// The entry point's rid is removed and new rids arrive, as when a batch is
// taken back and its memories are recorded again: the deleted entry point
// still starts every descent, so its slot must not be handed to a new node of
// a lower level (which would leave the descent no upper layer and link every
// later node from an empty start).
TEST(HnswIndexTest, RemovingTheEntryPointKeepsEveryNodeReachable) {
  constexpr std::size_t kClusters = 12, kPerCluster = 40, kDim = 16;
  std::mt19937 gen(5);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<std::vector<float>> data(2 * kClusters * kPerCluster, std::vector<float>(kDim));
  std::vector<std::vector<float>> centres(kClusters, std::vector<float>(kDim));
  for (auto& c : centres)
    for (auto& x : c) x = normal(gen);
  for (std::size_t i = 0; i < data.size(); ++i)
    for (std::size_t d = 0; d < kDim; ++d) data[i][d] = centres[i % kClusters][d] + 0.05f * normal(gen);
  auto rid = [](std::size_t i) { return "r" + std::to_string(i); };
  const std::size_t half = data.size() / 2;
  for (bool parallel : {false, true}) {
    auto idx = make_index(kDim);
    for (std::size_t i = 0; i < half; ++i) idx.insert(rid(i), data[i]);
    // Take back the entry point and a few others, then record the second half.
    std::vector<std::size_t> gone;
    for (std::size_t i = 0; i < half; ++i)
      if (idx.slot_of(rid(i)) == idx.entry_point() || i % 97 == 0) gone.push_back(i);
    for (std::size_t i : gone) ASSERT_TRUE(idx.remove(rid(i)));
    if (parallel) {
      std::vector<std::string> rids;
      std::vector<float> flat;
      for (std::size_t i = half; i < data.size(); ++i) {
        rids.push_back(rid(i));
        flat.insert(flat.end(), data[i].begin(), data[i].end());
      }
      idx.insert_parallel(rids, flat, 4);
    } else {
      for (std::size_t i = half; i < data.size(); ++i) idx.insert(rid(i), data[i]);
    }
    expect_invariants(idx);
    std::size_t lost = 0;
    for (std::size_t i = 0; i < data.size(); ++i) {
      if (std::find(gone.begin(), gone.end(), i) != gone.end()) continue;
      auto res = idx.search(data[i], 1);
      if (res.empty() || res[0].first != rid(i)) ++lost;
    }
    EXPECT_EQ(lost, 0u) << (parallel ? "parallel insert" : "one by one");
  }
}

// Batches recorded, taken back and recorded again under new rids, as a host
// does when the write buffer refuses part of a batch: the freed slots are
// taken by the new rids, and the nodes of the upper layers that linked to the
// old nodes must still find their way through the new ones.
TEST(HnswIndexTest, BatchesTakenBackAndRecordedAgainStayReachable) {
  constexpr std::size_t kClusters = 30, kPerCluster = 120, kDim = 48, kBatch = 100, kTakenBack = 56;
  const uint64_t seed = 3;
  std::mt19937 gen(seed);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<std::vector<float>> centres(kClusters, std::vector<float>(kDim));
  for (auto& c : centres)
    for (auto& x : c) x = normal(gen);
  std::vector<std::vector<float>> data(kClusters * kPerCluster, std::vector<float>(kDim));
  for (std::size_t i = 0; i < data.size(); ++i)
    for (std::size_t d = 0; d < kDim; ++d) data[i][d] = centres[i % kClusters][d] + 0.05f * normal(gen);
  auto idx = HnswIndex::with_params_seeded(kDim, 16, 200, 200,
                                           {seed * 0x9E3779B97F4A7C15ull, seed * 0xBF58476D1CE4E5B9ull,
                                            0x94D049BB133111EBull, seed + 0x123456789ull});
  std::vector<std::string> final_rid(data.size());
  std::size_t next = 0;
  for (std::size_t b = 0; b < data.size(); b += kBatch) {
    std::size_t end = std::min(b + kBatch, data.size());
    if ((b / kBatch) % 3 == 2) {
      std::vector<std::string> taken_back;
      for (std::size_t i = b; i < std::min(b + kTakenBack, end); ++i) {
        taken_back.push_back("x" + std::to_string(next++));
        idx.insert(taken_back.back(), data[i]);
      }
      for (const std::string& r : taken_back) ASSERT_TRUE(idx.remove(r));
    }
    for (std::size_t i = b; i < end; ++i) {
      final_rid[i] = "x" + std::to_string(next++);
      idx.insert(final_rid[i], data[i]);
    }
  }
  expect_invariants(idx);
  std::size_t lost = 0;
  for (std::size_t i = 0; i < data.size(); ++i) {
    auto res = idx.search(data[i], 1);
    if (res.empty() || res[0].first != final_rid[i]) ++lost;
  }
  EXPECT_EQ(lost, 0u) << "stored vectors not found first";
}

TEST(HnswIndexTest, ParallelInsertRevivesUpdatesAndKeepsTheLastDuplicate) {
  auto data = clustered(400, 8, 31);
  auto idx = make_index(8);
  for (std::size_t i = 0; i < 100; ++i) idx.insert("r" + std::to_string(i), data[i]);
  idx.remove("r5");
  uint32_t r5 = *idx.slot_of("r5");
  std::vector<std::string> rids;
  std::vector<float> flat;
  auto add = [&](std::string rid, const std::vector<float>& v) {
    rids.push_back(std::move(rid));
    flat.insert(flat.end(), v.begin(), v.end());
  };
  add("r5", data[200]);   // revival
  add("r6", data[201]);   // live: new vector
  for (std::size_t i = 100; i < 400; ++i) add("r" + std::to_string(i), data[i]);
  add("r150", data[0]);   // duplicate: last vector wins
  idx.insert_parallel(rids, flat, 4);
  expect_invariants(idx);
  EXPECT_EQ(idx.live_count(), 400u);
  EXPECT_EQ(*idx.slot_of("r5"), r5);
  auto v150 = idx.vector_at(*idx.slot_of("r150"));
  EXPECT_TRUE(std::equal(data[0].begin(), data[0].end(), v150.begin()));
  auto v6 = idx.vector_at(*idx.slot_of("r6"));
  EXPECT_TRUE(std::equal(data[201].begin(), data[201].end(), v6.begin()));
}

// A batch linked on one thread takes what it already knows of the lists it
// prunes (distances, pairs the selection rule has passed, and what the new
// node's own search learnt) instead of forming it again; the links must be
// exactly those of inserting the same vectors one by one. Wide overlapping
// clusters fill and prune nearly every list; one batch lands on lists
// written before it.
TEST(HnswIndexTest, OneThreadBatchLinksAsOneByOne) {
  struct Case {
    const char* name;
    std::size_t n, dim, before;  // vectors, dimension, inserted one by one before the batch
    float spread;
  };
  const Case cases[] = {{"wide, from empty", 1500, 384, 0, 3.0f}, {"tight, on an index", 1500, 32, 500, 0.05f}};
  for (const Case& c : cases) {
    std::mt19937 gen(17);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::vector<std::vector<float>> centres(6, std::vector<float>(c.dim));
    for (auto& v : centres)
      for (auto& x : v) x = normal(gen);
    std::vector<std::string> rids;
    std::vector<float> flat;
    for (std::size_t i = 0; i < c.n; ++i) {
      rids.push_back("r" + std::to_string(i));
      for (std::size_t d = 0; d < c.dim; ++d) flat.push_back(centres[i % 6][d] + c.spread * normal(gen));
    }
    auto one_by_one = make_index(c.dim);
    auto batch = make_index(c.dim);
    for (std::size_t i = 0; i < c.n; ++i) {
      std::span<const float> v(flat.data() + i * c.dim, c.dim);
      one_by_one.insert(rids[i], v);
      if (i < c.before) batch.insert(rids[i], v);
    }
    batch.insert_parallel(std::span(rids).subspan(c.before), std::span(flat).subspan(c.before * c.dim), 1);
    expect_same_graph(batch, one_by_one, c.name);
  }
}

// A compaction's fold searches from several threads but links on one, in
// item order: the graph it leaves must not depend on the thread count. Each
// case folds removals, revivals, replaced vectors and copies of one vector
// among new rids into an index, on one thread and on four, and compares
// every list; the result keeps every stored vector its own nearest and every
// node reachable. What a fold stores besides the links (each slot's rid,
// level, vector and norm, the free list, the live count, the entry point,
// the slots noted as changed) is what removing and inserting item by item
// stores, whatever the thread count.
TEST(HnswIndexTest, FoldLinksTheSameOnAnyThreadCount) {
  struct Case {
    const char* name;
    std::size_t before, added, dim;
    bool copies;  // every third added vector is one and the same vector
    // Base rids removed before the fold, from r20 on: the fold brings the
    // first half of them back, and new rids take the others' slots.
    std::size_t taken_back;
  };
  const Case cases[] = {{"into an empty index", 0, 400, 24, false, 0},
                        {"a full buffer into a larger index", 1200, 256, 48, false, 0},
                        {"copies among distinct vectors", 300, 256, 48, true, 0},
                        {"revivals, and freed slots taken by new rids", 600, 120, 32, false, 40}};
  for (const Case& c : cases) {
    // The base's vectors, the new rids', then the revived rids' own.
    const std::size_t end = c.before + c.added;
    auto data = clustered(end + c.taken_back / 2, c.dim, 29);
    if (c.copies)
      for (std::size_t i = c.before; i < end; i += 3) data[i] = data[c.before];
    auto base = make_index(c.dim);
    for (std::size_t i = 0; i < c.before; ++i) base.insert("r" + std::to_string(i), data[i]);
    base.relink_unreachable();
    for (std::size_t i = 20; i < 20 + c.taken_back; ++i) base.remove("r" + std::to_string(i));
    std::vector<std::string> rids;
    std::vector<HnswIndex::FoldItem> items;
    for (std::size_t i = 20; i < 20 + c.taken_back / 2; ++i) rids.push_back("r" + std::to_string(i));
    for (std::size_t i = c.before; i < end; ++i) rids.push_back("r" + std::to_string(i));
    // Taken back, brought back with a new vector, and removed for good.
    const std::vector<float> moved = data[end - 1];
    if (c.before > 10) {
      rids.push_back("r3");
      rids.push_back("r5");
      rids.push_back("r7");
    }
    for (std::size_t i = 0, at = c.before; i < rids.size(); ++i) {
      if (i < c.taken_back / 2) {
        items.push_back({rids[i], data[end + i], false});
      } else if (at < end) {
        items.push_back({rids[i], data[at++], false});
      } else if (rids[i] == "r7") {
        items.push_back({rids[i], {}, true});
      } else {
        items.push_back({rids[i], moved, false});
      }
    }
    // The folds write copies that share the base's storage: the base, as a
    // published index that searches still read, must come out unchanged.
    auto lists_of = [](const HnswIndex& idx) {
      std::vector<std::vector<uint32_t>> out;
      for (uint32_t s = 0; s < idx.slot_count(); ++s)
        for (std::size_t layer = 0; layer <= idx.level_of(s); ++layer) out.push_back(idx.neighbors(s, layer));
      return out;
    };
    auto vectors_of = [](const HnswIndex& idx) {
      std::vector<std::vector<float>> out;
      for (uint32_t s = 0; s < idx.slot_count(); ++s)
        out.emplace_back(idx.vector_at(s).begin(), idx.vector_at(s).end());
      return out;
    };
    const auto base_lists = lists_of(base);
    const auto base_vectors = vectors_of(base);
    std::vector<HnswIndex> folded;
    for (std::size_t threads : {1u, 4u, 7u}) {
      folded.emplace_back(base);
      folded.back().fold(items, threads);
    }
    EXPECT_EQ(lists_of(base), base_lists) << c.name;
    EXPECT_EQ(vectors_of(base), base_vectors) << c.name;
    HnswIndex by_item(base);
    for (const auto& item : items) {
      by_item.remove(item.rid);
      if (!item.tombstoned) by_item.insert(item.rid, item.vector);
    }
    for (const HnswIndex& f : folded) {
      ASSERT_EQ(f.slot_count(), by_item.slot_count()) << c.name;
      for (uint32_t s = 0; s < f.slot_count(); ++s) {
        ASSERT_EQ(f.rid_at(s), by_item.rid_at(s)) << c.name << " slot " << s;
        EXPECT_EQ(f.is_deleted(s), by_item.is_deleted(s)) << c.name << " slot " << s;
        EXPECT_EQ(f.level_of(s), by_item.level_of(s)) << c.name << " slot " << s;
        EXPECT_TRUE(std::ranges::equal(f.vector_at(s), by_item.vector_at(s))) << c.name << " slot " << s;
        EXPECT_EQ(f.sq_norm_at(s), by_item.sq_norm_at(s)) << c.name << " slot " << s;
      }
      EXPECT_EQ(f.free_slots(), by_item.free_slots()) << c.name;
      EXPECT_EQ(f.live_count(), by_item.live_count()) << c.name;
      EXPECT_EQ(f.entry_point(), by_item.entry_point()) << c.name;
      EXPECT_EQ(f.max_level(), by_item.max_level()) << c.name;
      EXPECT_EQ(f.rng_state(), by_item.rng_state()) << c.name;
      EXPECT_TRUE(std::ranges::equal(f.changed_slots(), by_item.changed_slots())) << c.name;
    }
    const HnswIndex& one = folded[0];
    for (std::size_t f = 1; f < folded.size(); ++f) {
      const HnswIndex& many = folded[f];
      expect_invariants(many);
      expect_same_graph(one, many, c.name);
    }
    const HnswIndex& four = folded[1];
    EXPECT_EQ(unreachable_live_nodes(four), 0u) << c.name;
    // What each rid holds now; a search for it must come back to it, or to
    // a copy at distance 0.
    std::map<std::string, std::vector<float>> held;
    for (std::size_t i = 0; i < c.before; ++i) held["r" + std::to_string(i)] = data[i];
    for (std::size_t i = 20; i < 20 + c.taken_back; ++i) held.erase("r" + std::to_string(i));
    for (const auto& item : items) {
      if (item.tombstoned) {
        held.erase(std::string(item.rid));
      } else {
        held[std::string(item.rid)].assign(item.vector.begin(), item.vector.end());
      }
    }
    EXPECT_EQ(four.live_count(), held.size()) << c.name;
    std::size_t lost = 0;
    for (const auto& [rid, v] : held) {
      ASSERT_TRUE(four.contains_live(rid)) << c.name << " " << rid;
      auto res = four.search(v, 1);
      if (res.empty() || (res[0].first != rid && res[0].second != 0.0)) ++lost;
    }
    EXPECT_EQ(lost, 0u) << c.name << ": stored vectors not found first";
  }
}

// Each item of a fold removes its rid and, unless tombstoned, inserts it
// again, so a rid given more than once in one list ends as its last item
// leaves it. Every case folds such a list into an index that holds the rid,
// one that does not, and an empty one, on one thread and on four, and
// compares with removing and inserting item by item: the same live rids,
// each with its last vector and found first by a search for it, no deleted
// rid in any result, and no node linked to itself.
TEST(HnswIndexTest, FoldOfARidGivenTwiceEndsAsOneByOne) {
  constexpr std::size_t kDim = 8, kHeld = 60;
  struct Op {
    std::string rid;
    int vector;  // into the pool; -1 tombstones
  };
  // Pool vectors 0 .. kHeld-1 are the held rids'; the later ones are new.
  constexpr int a = kHeld, b = kHeld + 1, e = kHeld + 2, fresh = kHeld + 3;
  auto among_others = [&] {
    // "d" and "n3" repeat among new rids; held rids come back and go.
    std::vector<Op> ops;
    for (int i = 0; i < 30; ++i) {
      ops.push_back({"n" + std::to_string(i), fresh + i});
      if (i == 4) ops.push_back({"d", a});
      if (i == 9) ops.push_back({"r10", -1});
      if (i == 12) ops.push_back({"r11", fresh + 40});
      if (i == 17) ops.push_back({"d", b});
      if (i == 21) ops.push_back({"r10", fresh + 41});
      if (i == 25) ops.push_back({"r11", -1});
    }
    ops.push_back({"n3", fresh + 42});
    return ops;
  };
  struct Case {
    const char* name;
    std::vector<Op> ops;
  };
  const Case cases[] = {
      {"inserted twice", {{"d", a}, {"d", b}}},
      {"inserted, then tombstoned", {{"d", a}, {"d", -1}}},
      {"tombstoned, then inserted", {{"d", -1}, {"d", a}}},
      {"tombstoned twice", {{"d", -1}, {"d", -1}}},
      {"inserted three times", {{"d", a}, {"d", b}, {"d", e}}},
      {"inserted, tombstoned, inserted", {{"d", a}, {"d", -1}, {"d", b}}},
      {"inserted twice, then tombstoned", {{"d", a}, {"d", b}, {"d", -1}}},
      {"repeats among other items", among_others()},
  };
  struct Base {
    const char* name;
    std::size_t held;
    bool holds_the_rid;
  };
  const Base bases[] = {{"an index holding it", kHeld, true}, {"an index without it", kHeld, false},
                        {"an empty index", 0, false}};
  const auto pool = gaussian(fresh + 43, kDim, 71);
  for (const Case& c : cases) {
    for (const Base& bc : bases) {
      auto base = make_index(kDim);
      std::map<std::string, std::size_t> held;  // rid -> pool vector
      for (std::size_t i = 0; i < bc.held; ++i) {
        const std::string rid = bc.holds_the_rid && i + 1 == bc.held ? "d" : "r" + std::to_string(i);
        held[rid] = i;
        base.insert(rid, pool[i]);
      }
      base.relink_unreachable();
      std::vector<HnswIndex::FoldItem> items;
      std::set<std::string> named;
      for (const Op& op : c.ops) {
        named.insert(op.rid);
        if (op.vector < 0) {
          items.push_back({op.rid, {}, true});
          held.erase(op.rid);
        } else {
          items.push_back({op.rid, pool[static_cast<std::size_t>(op.vector)], false});
          held[op.rid] = static_cast<std::size_t>(op.vector);
        }
      }
      auto one_by_one = base;
      for (const auto& item : items) {
        one_by_one.remove(item.rid);
        if (!item.tombstoned) one_by_one.insert(item.rid, item.vector);
      }
      one_by_one.relink_unreachable();
      for (std::size_t threads : {1u, 4u}) {
        const std::string at =
            std::string(c.name) + ", into " + bc.name + ", on " + std::to_string(threads) + " threads";
        auto folded = base;
        folded.fold(items, threads);
        expect_invariants(folded);
        EXPECT_EQ(folded.live_count(), held.size()) << at;
        EXPECT_EQ(folded.live_count(), one_by_one.live_count()) << at;
        EXPECT_EQ(unreachable_live_nodes(folded), 0u) << at;
        for (uint32_t s = 0; s < folded.slot_count(); ++s)
          for (std::size_t layer = 0; layer <= folded.level_of(s); ++layer) {
            const auto nb = folded.neighbors(s, layer);
            EXPECT_EQ(std::count(nb.begin(), nb.end(), s), 0) << at << ": slot " << s << " links to itself";
          }
        for (const std::string& rid : named) {
          const bool live = held.count(rid) != 0;
          EXPECT_EQ(folded.contains_live(rid), live) << at << " " << rid;
          EXPECT_EQ(one_by_one.contains_live(rid), live) << at << " " << rid;
        }
        for (const auto& [rid, v] : held) {
          ASSERT_TRUE(folded.contains_live(rid)) << at << " " << rid;
          const auto stored = folded.vector_at(*folded.slot_of(rid));
          EXPECT_TRUE(std::equal(pool[v].begin(), pool[v].end(), stored.begin(), stored.end())) << at << " " << rid;
          const auto res = folded.search(pool[v], 1);
          ASSERT_FALSE(res.empty()) << at << " " << rid;
          EXPECT_EQ(res[0].first, rid) << at << ": a search for its vector";
        }
        // Every vector any item or held rid ever had, asked for with room
        // for every slot: only live rids come back, each once.
        std::set<std::string> deleted_returned, returned_twice;
        for (const auto& v : pool) {
          std::set<std::string> seen;
          for (const auto& [rid, d] : folded.search(v, folded.slot_count() + 1)) {
            if (!held.count(rid)) deleted_returned.insert(rid);
            if (!seen.insert(rid).second) returned_twice.insert(rid);
          }
        }
        EXPECT_EQ(deleted_returned, std::set<std::string>{}) << at;
        EXPECT_EQ(returned_twice, std::set<std::string>{}) << at;
      }
    }
  }
}

// One note recorded again and again gives a fold many new nodes with the
// same vector, bit for bit. Folded, they must link as copies that differ in
// their bits do: copies told apart by the sign of a zero component, which
// changes no distance and no verdict of the selection rule, so the graph the
// fold writes is the same, only reached another way. Each case folds the
// copies (new rids, a held rid revived and a live rid given the note, a few
// near copies one bit off the note) into an index, on one thread and on four,
// once as exact copies and once told apart, and compares: the same levels and
// entry point, the same lists on the upper layers, and on layer 0 the same
// entries but for copies (a lost copy may be taken in by any of its copies).
// Both keep every node reachable, every copy found by a search for the note,
// and every other vector its own nearest.
TEST(HnswIndexTest, FoldOfCopiesLinksAsCopiesToldApart) {
  constexpr std::size_t kDim = 24, kHeld = 1200, kZeros = 10;
  struct Case {
    const char* name;
    std::size_t copies, distinct;  // new rids with the note, and with vectors of their own
    std::size_t threads;
  };
  const Case cases[] = {{"copies alone, one thread", 300, 0, 1},
                        {"copies alone, four threads", 300, 0, 4},
                        {"copies among distinct vectors, four threads", 200, 150, 4}};
  const auto data = clustered(kHeld + 200, kDim, 83);
  // The note: a stored vector with its first kZeros components zero.
  std::vector<float> note = data[7];
  std::fill(note.begin(), note.begin() + kZeros, 0.0f);
  // The note with the sign of each zero component i flipped where bit i of
  // `pattern` is set: the same distances to everything.
  auto told_apart = [&](std::size_t pattern) {
    std::vector<float> v = note;
    for (std::size_t i = 0; i < kZeros; ++i)
      if (pattern >> i & 1) v[i] = -0.0f;
    return v;
  };
  // Near copies: the note with its last component moved a little, each its
  // own way.
  std::vector<std::vector<float>> near_copies(8, note);
  for (std::size_t i = 0; i < near_copies.size(); ++i) near_copies[i][kDim - 1] += 1e-3f * static_cast<float>(i + 1);
  for (const Case& c : cases) {
    ASSERT_LT(c.copies + 2, std::size_t{1} << kZeros);
    auto base = make_index(kDim);
    for (std::size_t i = 0; i < kHeld; ++i) base.insert("r" + std::to_string(i), data[i]);
    base.relink_unreachable();
    base.remove("r3");
    // The fold's items: copies, with the other items between them.
    std::set<std::string> copy_rids;
    struct Planned {
      std::string rid;
      const std::vector<float>* v;  // null: the note
    };
    std::vector<Planned> plan;
    for (std::size_t i = 0, d = 0; i < c.copies; ++i) {
      plan.push_back({"c" + std::to_string(i), nullptr});
      if (i == c.copies / 3) plan.push_back({"r3", nullptr});
      if (i == c.copies / 2) plan.push_back({"r5", nullptr});
      if (i % 40 == 0) plan.push_back({"near" + std::to_string(i), &near_copies[i / 40 % near_copies.size()]});
      for (; d < c.distinct * (i + 1) / c.copies; ++d) plan.push_back({"d" + std::to_string(d), &data[kHeld + d]});
    }
    for (const Planned& p : plan)
      if (!p.v) copy_rids.insert(p.rid);
    std::vector<HnswIndex> folded;
    std::vector<std::vector<float>> apart_vectors;
    apart_vectors.reserve(plan.size());
    for (const bool apart : {false, true}) {
      std::vector<HnswIndex::FoldItem> items;
      std::size_t pattern = 0;
      for (const Planned& p : plan) {
        if (p.v) {
          items.push_back({p.rid, *p.v, false});
        } else if (apart) {
          apart_vectors.push_back(told_apart(++pattern));
          items.push_back({p.rid, apart_vectors.back(), false});
        } else {
          items.push_back({p.rid, note, false});
        }
      }
      folded.emplace_back(base);
      folded.back().fold(items, c.threads);
    }
    const HnswIndex& exact = folded[0];
    const HnswIndex& apart = folded[1];
    auto is_copy = [&](const HnswIndex& idx, uint32_t s) { return copy_rids.count(std::string(idx.rid_at(s))) != 0; };
    ASSERT_EQ(exact.slot_count(), apart.slot_count()) << c.name;
    EXPECT_EQ(exact.entry_point(), apart.entry_point()) << c.name;
    for (uint32_t s = 0; s < exact.slot_count(); ++s) {
      ASSERT_EQ(exact.rid_at(s), apart.rid_at(s)) << c.name << " slot " << s;
      ASSERT_EQ(exact.level_of(s), apart.level_of(s)) << c.name << " slot " << s;
      for (std::size_t layer = 1; layer <= exact.level_of(s); ++layer)
        EXPECT_EQ(exact.neighbors(s, layer), apart.neighbors(s, layer)) << c.name << " slot " << s << " layer " << layer;
      auto others = [&](const HnswIndex& idx) {
        std::vector<uint32_t> out;
        for (uint32_t n : idx.neighbors(s, 0))
          if (!is_copy(idx, n)) out.push_back(n);
        return out;
      };
      EXPECT_EQ(others(exact), others(apart)) << c.name << " slot " << s << " layer 0";
    }
    std::size_t upper_copies = 0;
    for (uint32_t s = 0; s < exact.slot_count(); ++s) upper_copies += is_copy(exact, s) && exact.level_of(s) > 0;
    EXPECT_GT(upper_copies, 0u) << c.name << ": no copy above layer 0";
    for (const HnswIndex* idx : {&exact, &apart}) {
      const std::string at = std::string(c.name) + (idx == &exact ? ", exact copies" : ", copies told apart");
      expect_invariants(*idx);
      EXPECT_EQ(unreachable_live_nodes(*idx), 0u) << at;
      for (uint32_t s = 0; s < idx->slot_count(); ++s) {
        const auto nb = idx->neighbors(s, 0);
        EXPECT_EQ(std::count(nb.begin(), nb.end(), s), 0) << at << ": slot " << s << " links to itself";
      }
      // Every copy first, before the near copies.
      std::set<std::string> first;
      for (const auto& [rid, d] : idx->search(note, copy_rids.size() + 5)) {
        if (first.size() == copy_rids.size()) break;
        first.insert(rid);
      }
      EXPECT_EQ(first, copy_rids) << at;
      std::size_t lost = 0;
      for (uint32_t s = 0; s < idx->slot_count(); ++s) {
        if (idx->is_deleted(s) || is_copy(*idx, s)) continue;
        const auto v = idx->vector_at(s);
        const auto res = idx->search(std::vector<float>(v.begin(), v.end()), 1);
        if (res.empty() || (res[0].first != idx->rid_at(s) && res[0].second != 0.0)) ++lost;
      }
      EXPECT_EQ(lost, 0u) << at << ": stored vectors not found first";
    }
  }
}

// Memories taken back free their slots, and the next new rids take them.
// A deleted node's layer-0 list still carries searches to the nodes it
// lists, and for some of them it is the only way in; a new rid in its slot
// starts with a list of its own, so those nodes are cut off unless the fold
// walks the graph and links them again. Vectors in two dimensions (points on
// a circle, under cosine distance) with short lists make such nodes common.
// After every change no live node may be cut off, and the index must never
// say it is whole while one is.
TEST(HnswIndexTest, NewRidsInFreedSlotsLeaveNoNodeCutOff) {
  constexpr std::size_t kDim = 2, kM = 4, kEf = 16, kHeld = 300, kRounds = 40;
  enum class Road { TwoFolds, OneFold, Compactions };
  struct Case {
    const char* name;
    Road road;
  };
  const Case cases[] = {
      {"taken back in one fold, new rids in the next", Road::TwoFolds},
      {"taken back and new rids in one fold", Road::OneFold},
      {"through the write buffer's compactions", Road::Compactions},
  };
  for (const Case& c : cases) {
    auto held = gaussian(kHeld, kDim, 61);
    auto cold = HnswIndex::with_params_seeded(kDim, kM, kEf, kEf, kSeed);
    std::vector<std::string> live;
    std::map<std::string, std::vector<float>> vectors;
    for (std::size_t i = 0; i < kHeld; ++i) {
      live.push_back("r" + std::to_string(i));
      vectors[live.back()] = held[i];
      cold.insert(live.back(), held[i]);
    }
    cold.relink_unreachable();
    ASSERT_TRUE(cold.known_whole()) << c.name;
    auto index = std::make_shared<HnswIndex>(std::move(cold));
    auto delta = c.road == Road::Compactions ? DeltaIndex::from_cold_with_age(*index, 64, 3600, 0) : nullptr;
    std::mt19937 gen(62);
    uint64_t seq = 0;
    std::size_t next = 0;
    auto check = [&](const HnswIndex& idx, std::size_t round) {
      const std::vector<uint8_t> seen = idx.reachable_on_layer0();
      std::size_t cut = 0;
      for (uint32_t s = 0; s < idx.slot_count(); ++s) cut += !seen[s] && !idx.is_deleted(s);
      EXPECT_FALSE(idx.known_whole() && cut > 0) << c.name << " round " << round << ": " << cut
                                                 << " nodes cut off in an index said to be whole";
      EXPECT_EQ(cut, 0u) << c.name << " round " << round << ": nodes cut off after the walk";
    };
    for (std::size_t round = 0; round < kRounds; ++round) {
      std::vector<std::string> gone, fresh;
      for (std::size_t g = 1 + gen() % 3; g > 0; --g) {
        const std::size_t at = gen() % live.size();
        gone.push_back(live[at]);
        vectors.erase(live[at]);
        live.erase(live.begin() + static_cast<std::ptrdiff_t>(at));
      }
      const auto fresh_vectors = gaussian(1 + gen() % 3, kDim, static_cast<uint32_t>(100 + round));
      for (const auto& v : fresh_vectors) {
        fresh.push_back("n" + std::to_string(next++));
        live.push_back(fresh.back());
        vectors[fresh.back()] = v;
      }
      std::vector<HnswIndex::FoldItem> taken_back, recorded;
      for (const auto& r : gone) taken_back.push_back({r, {}, true});
      for (const auto& r : fresh) recorded.push_back({r, vectors[r], false});
      switch (c.road) {
        case Road::TwoFolds:
          index->fold(taken_back, 4);
          check(*index, round);
          index->fold(recorded, 4);
          check(*index, round);
          break;
        case Road::OneFold:
          taken_back.insert(taken_back.end(), recorded.begin(), recorded.end());
          index->fold(taken_back, 4);
          check(*index, round);
          break;
        case Road::Compactions:
          for (const auto& r : gone) delta->tombstone(r, ++seq);
          for (const auto& r : fresh) ASSERT_TRUE(delta->append(r, vectors[r], ++seq).ok()) << c.name << " " << r;
          ASSERT_TRUE(delta->compact().ok()) << c.name;
          check(*delta->cold(), round);
          break;
      }
    }
    const HnswIndex& last = delta ? *delta->cold() : *index;
    EXPECT_EQ(last.live_count(), live.size()) << c.name;
  }
}

// ---- screening ----

#if defined(__x86_64__) || defined(__i386__)
// Flushing subnormals to zero turns the screen off (its bound assumes they
// are kept) and changes nothing else for data of ordinary size, so an index
// built and searched that way is the exact reference: the screened index
// must have the same links and return the same results and distances. The
// last `folded` vectors go in by one fold (on four threads; the reference
// on one), where the screen also spares the distances between the fold's
// own nodes that cannot make a node's candidates.
TEST(HnswScreenTest, ScreeningChangesNoLinkAndNoResult) {
  constexpr unsigned kFlushToZero = 0x8000;
  struct Case {
    const char* name;
    std::size_t n, dim;
    float spread;  // around the cluster centres: small spreads put many distances close together
    std::size_t folded;
  };
  const Case cases[] = {{"wide", 1500, 384, 3.0f, 0},
                        {"tight clusters", 1500, 64, 0.05f, 0},
                        {"short", 800, 7, 1.0f, 0},
                        {"wide, a fold of 256", 1500, 384, 3.0f, 256},
                        {"tight clusters, a fold of 256", 1500, 64, 0.05f, 256},
                        {"short, a fold of 300", 800, 7, 1.0f, 300},
                        {"a fold into an index smaller than ef", 150, 32, 0.5f, 120}};
  for (const Case& c : cases) {
    std::mt19937 gen(99);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::vector<std::vector<float>> centres(6, std::vector<float>(c.dim));
    for (auto& v : centres)
      for (auto& x : v) x = normal(gen);
    std::vector<std::vector<float>> data(c.n + 40, std::vector<float>(c.dim));
    for (std::size_t i = 0; i < data.size(); ++i)
      for (std::size_t d = 0; d < c.dim; ++d) data[i][d] = centres[i % 6][d] + c.spread * normal(gen);
    auto build = [&](std::size_t fold_threads) {
      auto idx = make_index(c.dim);
      const std::size_t one_by_one = c.n - c.folded;
      for (std::size_t i = 0; i < one_by_one; ++i) idx.insert("r" + std::to_string(i), data[i]);
      std::vector<std::string> rids;
      for (std::size_t i = one_by_one; i < c.n; ++i) rids.push_back("r" + std::to_string(i));
      std::vector<HnswIndex::FoldItem> items;
      for (std::size_t i = one_by_one; i < c.n; ++i) items.push_back({rids[i - one_by_one], data[i], false});
      if (!items.empty()) idx.fold(items, fold_threads);
      for (std::size_t i = 0; i < c.n; i += 9) idx.remove("r" + std::to_string(i));
      return idx;
    };
    auto screened = build(4);
    const unsigned saved = _mm_getcsr();
    _mm_setcsr(saved | kFlushToZero);
    auto exact = build(1);
    std::vector<std::vector<std::pair<std::string, double>>> reference;
    for (std::size_t i = c.n; i < data.size(); ++i) reference.push_back(exact.search(data[i], 10, 300));
    _mm_setcsr(saved);

    for (uint32_t s = 0; s < exact.slot_count(); ++s)
      for (std::size_t layer = 0; layer <= exact.level_of(s); ++layer)
        ASSERT_EQ(screened.neighbors(s, layer), exact.neighbors(s, layer)) << c.name << " slot " << s;
    for (std::size_t i = c.n; i < data.size(); ++i)
      EXPECT_EQ(screened.search(data[i], 10, 300), reference[i - c.n]) << c.name << " query " << i;
  }
}
#endif

// ---- copies ----

TEST(HnswIndexTest, CopiesAreIndependentBothWays) {
  auto data = clustered(500, 16, 13);
  auto original = make_index(16);
  for (std::size_t i = 0; i < 400; ++i) original.insert("r" + std::to_string(i), data[i]);
  original.remove("r10");
  auto before = original.search(data[3], 20);
  auto slots_before = original.slot_count();
  auto vec0_before = std::vector<float>(original.vector_at(0).begin(), original.vector_at(0).end());

  HnswIndex copy = original;
  // Changes of every kind on the copy: new nodes (reusing the freed slot),
  // removals, revivals and vector replacements.
  for (std::size_t i = 400; i < 500; ++i) copy.insert("r" + std::to_string(i), data[i]);
  copy.remove("r3");
  copy.remove("r4");
  copy.insert("r4", data[450]);
  copy.insert(original.rid_at(0), data[499]);
  expect_invariants(copy);
  // The copy reads its own changed storage, not the chunks it shared.
  auto v4 = copy.vector_at(*copy.slot_of("r4"));
  EXPECT_TRUE(std::equal(data[450].begin(), data[450].end(), v4.begin()));
  auto v0 = copy.vector_at(0);
  EXPECT_TRUE(std::equal(data[499].begin(), data[499].end(), v0.begin()));
  for (std::size_t i : {400u, 433u, 466u}) {
    auto top = copy.search(data[i], 1);
    ASSERT_EQ(top.size(), 1u);
    EXPECT_EQ(top[0].first, "r" + std::to_string(i));
    EXPECT_NEAR(top[0].second, 0.0, 1e-12);
  }

  EXPECT_EQ(original.search(data[3], 20), before);
  EXPECT_EQ(original.slot_count(), slots_before);
  EXPECT_EQ(original.live_count(), 399u);
  EXPECT_TRUE(original.contains_live("r3"));
  EXPECT_FALSE(original.slot_of("r450"));
  EXPECT_TRUE(std::equal(vec0_before.begin(), vec0_before.end(), original.vector_at(0).begin()));
  expect_invariants(original);

  // And the other way: the copy does not see later changes of the original.
  auto copy_before = copy.search(data[7], 20);
  HnswIndex second = copy;
  copy.insert("later", data[7]);
  copy.remove("r7");
  EXPECT_EQ(second.search(data[7], 20), copy_before);
  EXPECT_FALSE(second.slot_of("later"));
  EXPECT_EQ(second.rng_state(), HnswIndex(second).rng_state());
}

TEST(HnswIndexDeathTest, WrongVectorLengthBreaksTheContract) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto idx = make_index(4);
  const std::vector<float> short_vector{1, 2, 3}, full{1, 2, 3, 4};
  // Only a rid's last item is applied; an earlier one is still checked.
  const HnswIndex::FoldItem repeated[] = {{"a", short_vector, false}, {"a", full, false}};
  const std::pair<const char*, std::function<void()>> cases[] = {
      {"insert", [&] { idx.insert("a", short_vector); }},
      {"fold, the short vector's rid given again", [&] { idx.fold(repeated, 1); }},
  };
  for (const auto& [name, call] : cases)
    EXPECT_DEATH(call(), "embedding dimension mismatch: expected 4, got 3") << name;
}

}  // namespace

}  // namespace hnsw_tests
