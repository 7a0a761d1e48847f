// The scoring cache's columnar side against its map, after every kind of
// change; its slot column against a full pass over a newly attached index,
// whether the cache followed a compaction's changes or read every row; and
// the recall workers that scans are split across.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstdio>
#include <functional>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "engine/cache.hpp"
#include "engine/recall_pool.hpp"
#include "vector/delta.hpp"
#include "vector/hnsw.hpp"

namespace scoring_cache_tests {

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
    for (const auto* column : {&cols.importance, &cols.valence, &cols.created_at, &cols.last_access, &cols.half_life})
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
      EXPECT_EQ(cols.last_access[pos], e->second.last_access) << e->first;
      EXPECT_EQ(cols.half_life[pos], e->second.half_life) << e->first;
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
      {"note access", [&] { EXPECT_TRUE(cache.note_access("e", 1234.5, 3 * 86400.0)); }},
      {"update access", [&] { EXPECT_TRUE(cache.update("z", [](ScoringRow& r) { r.last_access = 42.0; r.half_life = 7.0; })); }},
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

// A store large enough that the 8-bit copies are made on several threads:
// every position's copy is still the one its own row's vector gives, with
// rows the index deleted and rows it never held among them, and a row count
// that the threads do not divide evenly.
TEST(ScoringColumnsTest, CopiesMadeOnSeveralThreadsAreEachRowsOwn) {
  constexpr size_t kDim = 8;
  struct Case {
    const char* name;
    size_t rows;
  };
  for (const Case& c : std::vector<Case>{{"one thread", 300}, {"several threads", 3 * 16384 + 77}}) {
    SCOPED_TRACE(c.name);
    HnswIndex built = HnswIndex::with_params_seeded(kDim, 4, 8, 8, {7, 2, 3, 4});
    ScoringMap rows;
    std::vector<std::string> removed;
    for (size_t i = 0; i < c.rows; ++i) {
      std::string rid = "r" + std::to_string(i);
      rows[rid] = row(0.5);
      if (i % 11 == 3) continue;  // never indexed
      std::vector<float> v(kDim);
      for (size_t j = 0; j < kDim; ++j)
        v[j] = static_cast<float>(std::sin(static_cast<double>(i * kDim + j)) * (1 + i % 13));
      built.insert(rid, v);
      if (i % 17 == 4) removed.push_back(rid);
    }
    for (const std::string& rid : removed) built.remove(rid);
    auto index = std::make_shared<const HnswIndex>(std::move(built));
    ScoringCache cache;
    cache.reset(rows);
    cache.attach_index(index);
    expect_in_step(cache, index, c.name);
  }
}

// What the cache knows of rowids after each step of a sequence, asked for
// rowids 1..5, 100 and 170: learnt pairs count only when no write came after
// the epoch they were read at, a row leaving the cache or written by the
// writer takes its rowid with it (one at once or many, which the cache
// clears from its rowids in one pass), and a rowid loaded twice is known as
// neither.
TEST(ScoringCacheRowidsTest, KnowsOnlyWhatNoWriteSinceCouldHaveChanged) {
  using Known = std::vector<std::optional<std::string>>;
  const std::optional<std::string> none;
  struct Step {
    const char* name;
    std::function<void(ScoringCache&, uint64_t& epoch)> act;
    Known known;  // for rowids 1..5, 100, 170
  };
  const std::vector<Step> steps = {
      {"loaded", [](ScoringCache&, uint64_t&) {}, {"a", "b", none, none, none, "x0", "x70"}},
      {"learnt at the current epoch",
       [](ScoringCache& c, uint64_t&) {
         const std::vector<std::pair<int64_t, std::string>> pairs = {{3, "c"}, {5, "not cached"}};
         c.learn_rowids(c.rowid_epoch(), pairs);
       },
       {"a", "b", "c", none, none, "x0", "x70"}},
      {"learnt after a write to another row",
       [](ScoringCache& c, uint64_t& epoch) {
         epoch = c.rowid_epoch();
         ScoringCache::on_row_change(&c, SQLITE_UPDATE, "main", "memories", 9);
         const std::vector<std::pair<int64_t, std::string>> pairs = {{4, "d"}};
         c.learn_rowids(epoch, pairs);
       },
       {"a", "b", "c", none, none, "x0", "x70"}},
      {"a write to another table, then learnt",
       [](ScoringCache& c, uint64_t& epoch) {
         ScoringCache::on_row_change(&c, SQLITE_DELETE, "main", "links", 1);
         ScoringCache::on_row_change(&c, SQLITE_DELETE, "aux", "memories", 2);
         epoch = c.rowid_epoch();
         const std::vector<std::pair<int64_t, std::string>> pairs = {{4, "d"}};
         c.learn_rowids(epoch, pairs);
       },
       {"a", "b", "c", "d", none, "x0", "x70"}},
      {"the writer deletes rowid 1",
       [](ScoringCache& c, uint64_t&) { ScoringCache::on_row_change(&c, SQLITE_DELETE, "main", "memories", 1); },
       {none, "b", "c", "d", none, "x0", "x70"}},
      {"rowid 1 learnt again",
       [](ScoringCache& c, uint64_t&) {
         const std::vector<std::pair<int64_t, std::string>> pairs = {{1, "a"}};
         c.learn_rowids(c.rowid_epoch(), pairs);
       },
       {"a", "b", "c", "d", none, "x0", "x70"}},
      {"b leaves the cache", [](ScoringCache& c, uint64_t&) { c.remove("b"); },
       {"a", none, "c", "d", none, "x0", "x70"}},
      {"seventy more leave the cache",
       [](ScoringCache& c, uint64_t&) {
         for (int i = 0; i < 70; ++i) c.remove("x" + std::to_string(i));
       },
       {"a", none, "c", "d", none, none, "x70"}},
      {"another connection wrote", [](ScoringCache& c, uint64_t&) { c.forget_rowids(); },
       {none, none, none, none, none, none, none}},
  };
  ScoringMap rows;
  RowidEntries rowids;
  for (const char* rid : {"a", "b", "c", "d", "twice"}) rows.emplace(rid, row(0.5));
  for (int i = 0; i < 80; ++i) rows.emplace("x" + std::to_string(i), row(0.5));
  // Listed out of order; rowid 6 twice.
  for (const auto& [rowid, rid] : std::vector<std::pair<int64_t, std::string>>{
           {2, "b"}, {6, "twice"}, {1, "a"}, {6, "c"}})
    rowids.emplace_back(rowid, &*rows.find(rid));
  for (int i = 0; i < 80; ++i) rowids.emplace_back(100 + i, &*rows.find("x" + std::to_string(i)));
  ScoringCache cache;
  cache.reset(std::move(rows), std::move(rowids));
  uint64_t epoch = 0;
  const std::vector<int64_t> asked = {1, 2, 3, 4, 5, 100, 170};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.act(cache, epoch);
    Known known(asked.size());
    cache.rids_of_rowids(asked, known);
    EXPECT_EQ(known, step.known);
    Known sixth(1);
    EXPECT_EQ(cache.rids_of_rowids(std::vector<int64_t>{6}, sixth), 0u);
  }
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

// ---- following a compaction ----

// A 4-component vector that differs, and quantizes differently, for every k.
std::vector<float> vec_of(int k) {
  return {1.0f, static_cast<float>(k), -static_cast<float>(k) / 3.0f, static_cast<float>(k % 5) - 2.0f};
}

HnswIndex small_index(uint64_t seed) { return HnswIndex::with_params_seeded(4, 4, 16, 16, {seed, 5, 6, 7}); }

// One row as the columns hold it. Doubles by bit pattern, so that a NaN
// (no copy) equals a NaN and nothing else.
std::string image_of_position(const ScoringColumns& cols, size_t pos) {
  std::string out;
  char buf[64];
  for (double d : {cols.importance[pos], cols.valence[pos], cols.created_at[pos], cols.last_access[pos],
                   cols.half_life[pos], cols.qscale[pos], cols.qerr[pos]}) {
    std::snprintf(buf, sizeof buf, "%016llx ", static_cast<unsigned long long>(std::bit_cast<uint64_t>(d)));
    out += buf;
  }
  std::snprintf(buf, sizeof buf, "status %d slot %u q", static_cast<int>(cols.status[pos]), cols.slot[pos]);
  out += buf;
  for (size_t i = 0; i < cols.qdim; ++i) out += " " + std::to_string(cols.qvec[pos * cols.qdim + i]);
  return out;
}

std::map<std::string, std::string> columns_by_rid(const ScoringCache& cache,
                                                  const std::shared_ptr<const HnswIndex>& index) {
  return cache.scan(index, [&](const ScoringMap&, const ScoringColumns& cols, bool attached) {
    EXPECT_TRUE(attached);
    std::map<std::string, std::string> out;
    for (size_t pos = 0; pos < cols.size(); ++pos) out[cols.entry[pos]->first] = image_of_position(cols, pos);
    return out;
  });
}

// The whole columnar side equals, row for row, what a cache filled with the
// same rows and attached to `index` from nothing holds.
void expect_as_rebuilt(const ScoringCache& cache, const std::shared_ptr<const HnswIndex>& index,
                       const std::string& step) {
  SCOPED_TRACE(step);
  ScoringCache oracle(cache.read([](const ScoringMap& rows) { return rows; }));
  oracle.attach_index(index);
  std::map<std::string, std::string> got = columns_by_rid(cache, index);
  std::map<std::string, std::string> want = columns_by_rid(oracle, index);
  EXPECT_EQ(got.size(), want.size());
  for (const auto& [rid, image] : want) {
    auto it = got.find(rid);
    if (it == got.end()) {
      ADD_FAILURE() << rid << " has no position";
      continue;
    }
    EXPECT_EQ(it->second, image) << rid;
  }
  expect_in_step(cache, index, step.c_str());
}

// A cache attached to the published index, and a compactor that publishes
// changed copies of it.
struct World {
  ScoringCache cache;
  std::shared_ptr<const HnswIndex> published;
  // What the cache was last attached to, held here so that it stays alive
  // until a case drops it (the cache itself holds it weakly).
  std::shared_ptr<const HnswIndex> attached;

  void compact(const std::function<void(HnswIndex&)>& change) {
    HnswIndex copy(*published);
    change(copy);
    published = std::make_shared<const HnswIndex>(std::move(copy));
  }
  void attach(const std::string& step) {
    cache.attach_index(published);
    attached = published;
    expect_as_rebuilt(cache, published, step);
  }
  // Between a publication and the next attach the cache still describes
  // the index it was attached to.
  void expect_still_in_step(const std::string& step) const {
    if (attached) expect_as_rebuilt(cache, attached, step + " (before the attach)");
  }
  uint32_t slot(std::string_view rid) const { return published->slot_of(rid).value(); }
};

TEST(ScoringCacheFollowTest, CompactionsMatchAFullPass) {
  struct Case {
    const char* name;
    std::function<void(World&)> run;
  };
  // Every case starts from an index holding a..f (vectors 0..5) and a cache
  // holding rows a..e and n: f has no row, n no vector.
  const Case cases[] = {
      {"new rids", [](World& w) {
         w.compact([](HnswIndex& i) {
           i.insert("g", vec_of(10));
           i.insert("h", vec_of(11));
         });
         w.cache.insert("g", row(0.5));
         w.expect_still_in_step("g has a row");
         w.attach("g and h added, h without a row");
       }},
      {"rids deleted", [](World& w) {
         w.compact([](HnswIndex& i) {
           i.remove("b");
           i.remove("f");
         });
         w.attach("b and f deleted");
         w.compact([](HnswIndex& i) { i.remove("a"); });
         w.attach("a deleted");
       }},
      {"freed slot taken by another rid", [](World& w) {
         uint32_t b = w.slot("b");
         w.compact([&](HnswIndex& i) {
           i.remove("b");
           i.insert("g", vec_of(12));
           ASSERT_EQ(i.slot_of("g"), b);
         });
         w.cache.insert("g", row(0.6));
         w.attach("g in b's slot");
         // A row-less vector's slot to a rid with a row, and the other way.
         uint32_t f = w.slot("f"), c = w.slot("c");
         w.compact([&](HnswIndex& i) {
           i.remove("f");
           i.remove("c");
           i.insert("h", vec_of(13));
           i.insert("n", vec_of(14));
           ASSERT_EQ(i.slot_of("h"), c);
           ASSERT_EQ(i.slot_of("n"), f);
         });
         w.attach("n in f's slot, h (no row) in c's");
       }},
      {"new vector in the same slot", [](World& w) {
         uint32_t a = w.slot("a"), c = w.slot("c");
         w.compact([&](HnswIndex& i) {
           i.insert("a", vec_of(20));
           i.remove("c");
           i.insert("c", vec_of(21));
           ASSERT_EQ(i.slot_of("a"), a);
           ASSERT_EQ(i.slot_of("c"), c);
         });
         w.attach("a replaced, c revived with a new vector");
         w.compact([](HnswIndex& i) { i.remove("d"); });
         w.attach("d deleted");
         w.compact([](HnswIndex& i) { i.insert("d", vec_of(22)); });
         w.attach("d revived in a later compaction");
       }},
      {"rid back in another slot", [](World& w) {
         // Not a: the first rid holds the entry point, whose slot is kept.
         uint32_t e = w.slot("e");
         w.compact([&](HnswIndex& i) {
           i.remove("e");
           i.insert("g", vec_of(23));
           i.insert("e", vec_of(24));
           ASSERT_EQ(i.slot_of("g"), e);
           ASSERT_NE(i.slot_of("e"), e);
         });
         w.attach("g took e's slot, e moved");
         uint32_t d = w.slot("d");
         w.compact([](HnswIndex& i) { i.remove("d"); });
         w.attach("d deleted");
         w.compact([&](HnswIndex& i) {
           i.insert("h", vec_of(25));
           i.insert("d", vec_of(3));  // its old vector, in a new slot
           ASSERT_EQ(i.slot_of("h"), d);
         });
         w.attach("h took d's slot, d came back elsewhere");
       }},
      {"two rids swap slots", [](World& w) {
         uint32_t e = w.slot("e"), b = w.slot("b");
         w.compact([&](HnswIndex& i) {
           i.remove("e");
           i.remove("b");
           i.insert("x", vec_of(30));  // b's slot
           i.insert("y", vec_of(31));  // e's slot
           i.remove("y");
           i.remove("x");
           i.insert("e", vec_of(32));  // x's, once b's
           i.insert("b", vec_of(33));  // y's, once e's
           ASSERT_EQ(i.slot_of("e"), b);
           ASSERT_EQ(i.slot_of("b"), e);
         });
         w.attach("e and b swapped");
       }},
      {"several compactions between attaches", [](World& w) {
         w.compact([](HnswIndex& i) { i.insert("g", vec_of(40)); });
         w.compact([](HnswIndex& i) {
           i.remove("a");
           i.insert("h", vec_of(41));
         });
         w.cache.insert("h", row(0.4));
         w.attach("two compactions at once");
         w.compact([](HnswIndex& i) {
           i.remove("h");
           i.insert("a", vec_of(42));
         });
         w.attach("one compaction after the full pass");
       }},
      {"unrelated index", [](World& w) {
         HnswIndex fresh = small_index(9);
         for (int k : {5, 4, 3, 2}) fresh.insert(std::string(1, static_cast<char>('a' + k)), vec_of(50 + k));
         fresh.insert("n", vec_of(60));
         w.published = std::make_shared<const HnswIndex>(std::move(fresh));
         w.attach("rebuilt index");
         w.compact([](HnswIndex& i) {
           i.remove("f");
           i.insert("a", vec_of(61));
         });
         w.attach("compaction of the rebuilt index");
         // Back to a copy of an index the cache has left: not followed.
         w.published = std::make_shared<const HnswIndex>(HnswIndex(*w.published));
         w.attach("plain copy");
       }},
      {"cache changes around a compaction", [](World& w) {
         w.cache.remove("a");
         w.cache.insert("f", row(0.3));
         w.expect_still_in_step("changes before the compaction");
         uint32_t b = w.slot("b");
         w.compact([&](HnswIndex& i) {
           i.remove("b");
           i.insert("g", vec_of(70));
           i.insert("c", vec_of(71));
           i.insert("a", vec_of(72));
           ASSERT_EQ(i.slot_of("g"), b);
         });
         w.cache.insert("g", row(0.9));
         w.cache.insert("a", row(0.8, "active", 0.3));
         EXPECT_TRUE(w.cache.update("c", [](ScoringRow& r) { r.importance = 0.1; }));
         w.cache.mark_consolidated("d", 0.5);
         w.cache.remove("b");
         w.cache.insert_many({{"e", row(0.2, "archived")}, {"h", row(0.6)}, {"b", row(0.7)}});
         w.cache.remove("n");
         w.expect_still_in_step("changes after the compaction");
         w.attach("attached after the changes");
       }},
      {"attached index freed meanwhile", [](World& w) {
         w.compact([](HnswIndex& i) {
           i.remove("b");
           i.insert("g", vec_of(80));
         });
         w.attached.reset();  // nothing holds the old index any longer
         // Rows whose rids the new index holds unchanged (f), changed (g), or
         // not at all; and rows gone again before the attach.
         w.cache.insert("f", row(0.5));
         w.cache.insert("g", row(0.5));
         w.cache.insert("z", row(0.5));
         w.cache.remove("z");
         w.cache.remove("a");
         w.attach("rows given while no index was alive");
         w.compact([](HnswIndex& i) { i.insert("h", vec_of(81)); });
         w.attached.reset();
         w.cache.reset(w.cache.read([](const ScoringMap& rows) { return rows; }));
         w.cache.insert("h", row(0.5));
         w.attach("reset while no index was alive");
         w.compact([](HnswIndex& i) { i.remove("c"); });
         w.attached.reset();
         w.cache.write([](ScoringMap& rows) { rows["a"] = row(0.4); });
         w.attach("bulk write while no index was alive");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    HnswIndex first = small_index(1);
    for (int k = 0; k < 6; ++k) first.insert(std::string(1, static_cast<char>('a' + k)), vec_of(k));
    w.published = std::make_shared<const HnswIndex>(std::move(first));
    ScoringMap rows;
    for (const char* rid : {"a", "b", "c", "d", "e", "n"}) rows[rid] = row(0.5);
    w.cache.reset(rows);
    w.attach("first attach");
    c.run(w);
  }
}

// Random interleavings of index changes, compactions, attaches, cache
// changes and the freeing of the attached index, each attach checked
// against a full pass.
TEST(ScoringCacheFollowTest, RandomInterleavingsMatchAFullPass) {
  for (uint64_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
    auto rid = [&] { return "r" + std::to_string(pick(24)); };
    World w;
    HnswIndex first = small_index(seed);
    for (int k = 0; k < 12; ++k) first.insert("r" + std::to_string(k), vec_of(k));
    w.published = std::make_shared<const HnswIndex>(std::move(first));
    for (int k = 6; k < 18; ++k) w.cache.insert("r" + std::to_string(k), row(0.5));
    w.attach("first attach");
    int next_vector = 100;
    for (int step = 0; step < 300; ++step) {
      std::string name = "step " + std::to_string(step);
      switch (pick(10)) {
        case 0:
        case 1:
        case 2:
          w.compact([&](HnswIndex& i) {
            for (size_t n = 1 + pick(6); n > 0; --n) {
              if (pick(3) == 0)
                i.remove(rid());
              else
                i.insert(rid(), vec_of(next_vector++));
            }
          });
          break;
        case 3:
        case 4:
          w.attach(name + ": attach");
          break;
        case 5:
          w.attached.reset();
          break;
        case 6:
          w.cache.insert(rid(), row(static_cast<double>(pick(10)) / 10.0));
          break;
        case 7:
          w.cache.remove(rid());
          break;
        case 8:
          if (pick(2))
            w.cache.update(rid(), [](ScoringRow& r) { r.valence = -r.valence + 0.25; });
          else
            w.cache.mark_consolidated(rid(), 0.5);
          break;
        case 9:
          if (pick(4) == 0)
            w.cache.write([&](ScoringMap& rows) { rows.erase(rid()); });
          else
            w.cache.insert_many({{rid(), row(0.2)}, {rid(), row(0.7)}});
          break;
      }
      if (::testing::Test::HasFailure()) {
        ADD_FAILURE() << "stopped at " << name;
        return;
      }
    }
    w.attach("last attach");
  }
}

// The compactor's copies are the ones followed: each published index is a
// copy of the one before, until a rebuilt index is installed.
TEST(ScoringCacheFollowTest, FollowsTheCompactorsCopies) {
  HnswIndex first = small_index(4);
  for (int k = 0; k < 6; ++k) first.insert("r" + std::to_string(k), vec_of(k));
  auto delta = DeltaIndex::from_cold_with_age(std::move(first), 64, 3600, 0);
  ScoringCache cache;
  for (int k = 2; k < 9; ++k) cache.insert("r" + std::to_string(k), row(0.5));
  cache.attach_index(delta->cold());
  uint64_t seq = 0;
  struct Round {
    const char* name;
    std::vector<std::pair<std::string, int>> appends;  // vector k; -1 tombstones
    bool rebuild_first;
  };
  const Round rounds[] = {
      {"appends", {{"r6", 6}, {"r7", 7}, {"r9", 9}}, false},
      {"tombstones", {{"r2", -1}, {"r0", -1}}, false},
      {"reuse and replace", {{"r8", 8}, {"r3", 30}, {"r10", 10}}, false},
      {"after a rebuild", {{"r2", 12}, {"r4", -1}}, true},
  };
  for (const Round& r : rounds) {
    if (r.rebuild_first) {
      HnswIndex rebuilt = small_index(5);
      for (int k = 0; k < 8; ++k) rebuilt.insert("r" + std::to_string(k), vec_of(k));
      delta->install_cold(std::move(rebuilt));
    }
    std::shared_ptr<const HnswIndex> before = delta->cold();
    for (const auto& [rid, k] : r.appends) {
      if (k < 0)
        delta->tombstone(rid, ++seq);
      else
        ASSERT_TRUE(delta->append(rid, vec_of(k), ++seq));
    }
    ASSERT_TRUE(delta->compact());
    std::shared_ptr<const HnswIndex> after = delta->cold();
    EXPECT_EQ(after->parent_id(), before->id()) << r.name;
    cache.attach_index(after);
    expect_as_rebuilt(cache, after, r.name);
  }
}

TEST(HnswLineageTest, CopiesListEveryChangedSlot) {
  HnswIndex source = small_index(3);
  for (int k = 0; k < 4; ++k) source.insert("r" + std::to_string(k), vec_of(k));
  source.remove("r3");
  EXPECT_EQ(source.parent_id(), 0u);  // built from nothing
  EXPECT_TRUE(source.changed_slots().empty());
  const uint32_t r1 = *source.slot_of("r1"), r2 = *source.slot_of("r2"), r3 = *source.slot_of("r3");

  struct Case {
    const char* name;
    std::function<void(HnswIndex&)> change;
    std::set<uint32_t> changed;  // besides the slots of new rids
  };
  const Case cases[] = {
      {"nothing", [](HnswIndex&) {}, {}},
      {"remove", [](HnswIndex& i) { EXPECT_TRUE(i.remove("r1")); }, {r1}},
      {"remove unknown or deleted", [](HnswIndex& i) {
         EXPECT_FALSE(i.remove("zz"));
         EXPECT_FALSE(i.remove("r3"));
       }, {}},
      {"replace a vector", [](HnswIndex& i) { i.insert("r2", vec_of(9)); }, {r2}},
      {"revive", [](HnswIndex& i) { i.insert("r3", vec_of(9)); }, {r3}},
      {"reuse a freed slot", [](HnswIndex& i) { i.insert("new", vec_of(9)); }, {r3}},
      {"new slots", [](HnswIndex& i) {
         i.remove("r1");
         i.insert("new", vec_of(8));   // r1's slot
         i.insert("new2", vec_of(9));  // r3's slot
         i.insert("new3", vec_of(7));  // a new one
       }, {r1, r3}},
      {"parallel", [](HnswIndex& i) {
         std::vector<std::string> rids{"r2", "r3", "p1", "p2"};
         std::vector<float> v;
         for (int k = 0; k < 4; ++k) v.insert(v.end(), {1.0f, 2.0f, 3.0f, static_cast<float>(k)});
         i.insert_parallel(rids, v, 2);
       }, {r2, r3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HnswIndex copy(source);
    EXPECT_EQ(copy.parent_id(), source.id());
    EXPECT_NE(copy.id(), source.id());
    uint64_t before = copy.id();
    c.change(copy);
    std::set<uint32_t> want = c.changed;
    for (size_t s = source.slot_count(); s < copy.slot_count(); ++s) want.insert(static_cast<uint32_t>(s));
    std::set<uint32_t> got(copy.changed_slots().begin(), copy.changed_slots().end());
    EXPECT_EQ(got, want);
    // Every change gives the index a new id; no change keeps it.
    EXPECT_EQ(copy.id() != before, !want.empty());
    EXPECT_EQ(copy.parent_id(), source.id());

    // A move carries the lineage; what is left has none, nor the id.
    uint64_t id = copy.id();
    HnswIndex moved(std::move(copy));
    EXPECT_EQ(moved.id(), id);
    EXPECT_EQ(moved.parent_id(), source.id());
    EXPECT_EQ(std::set<uint32_t>(moved.changed_slots().begin(), moved.changed_slots().end()), want);
    EXPECT_NE(copy.id(), id);
    EXPECT_EQ(copy.parent_id(), 0u);
    HnswIndex assigned = small_index(1);
    assigned = std::move(moved);
    EXPECT_EQ(assigned.id(), id);
    EXPECT_EQ(assigned.parent_id(), source.id());
  }

  // A copy by assignment is a copy too; its source's id changes with the
  // source's next change, so a copy taken before never passes for one after.
  HnswIndex assigned = small_index(1);
  assigned = source;
  EXPECT_EQ(assigned.parent_id(), source.id());
  uint64_t old_id = source.id();
  source.insert("r0", vec_of(7));
  EXPECT_NE(source.id(), old_id);

  // A copy changed far more than the slots it started from drops its list.
  HnswIndex busy(source);
  for (int k = 0; k < 5000; ++k) busy.insert("r0", vec_of(k));
  EXPECT_EQ(busy.parent_id(), 0u);
  EXPECT_TRUE(busy.changed_slots().empty());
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
    // A poster taking the shares in order works every one of them itself.
    bool ended[8] = {};
    RecallPool::Job job(8, [&](size_t t) { ended[t] = true; });
    pool->post(job);
    size_t taken = 0;
    for (size_t t = 0; t < 8; ++t) {
      while (!ended[t])
        if (!pool->help(job)) pool->wait_finished(job, pool->finished(job));
      taken += ended[t];
    }
    pool->wait(job);
    size_t parallelism = pool->parallelism();
    pool.reset();
    _exit(ran == 8 && taken == 8 && parallelism == 1 ? 0 : 1);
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

// A poster that takes each share's result in share order, as soon as that
// share has ended: it works untaken shares itself and otherwise waits for
// the next share to end. Every result it reads must be complete (a share
// writes many values, then marks itself), each share must run once, and
// the poster must never wait for a share nobody will run, also when several
// posters share the workers.
TEST(RecallPoolTest, PosterTakesEachShareInOrderAsItEnds) {
  struct Case {
    const char* name;
    size_t posters;
    size_t shares;
  };
  const Case cases[] = {
      {"one share", 1, 1},
      {"a few shares", 1, 3},
      {"more shares than threads", 1, 64},
      {"posters at once", 5, 17},
  };
  constexpr size_t kValues = 512;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecallPool pool;
    std::vector<std::thread> posters;
    std::vector<int> bad(c.posters, 0);
    for (size_t k = 0; k < c.posters; ++k) {
      posters.emplace_back([&, k] {
        std::vector<std::vector<size_t>> out(c.shares);
        std::vector<std::atomic<int>> runs(c.shares);
        std::unique_ptr<std::atomic<bool>[]> ended(new std::atomic<bool>[c.shares]());
        RecallPool::Job job(c.shares, [&](size_t t) {
          runs[t].fetch_add(1);
          for (size_t i = 0; i < kValues; ++i) out[t].push_back(t * kValues + i);
          ended[t].store(true, std::memory_order_release);
        });
        pool.post(job);
        for (size_t t = 0; t < c.shares; ++t) {
          for (;;) {
            size_t finished = pool.finished(job);
            if (ended[t].load(std::memory_order_acquire)) break;
            if (!pool.help(job)) pool.wait_finished(job, finished);
          }
          for (size_t i = 0; i < kValues; ++i)
            if (out[t].size() != kValues || out[t][i] != t * kValues + i) ++bad[k];
        }
        pool.wait(job);
        for (size_t t = 0; t < c.shares; ++t)
          if (runs[t].load() != 1) ++bad[k];
      });
    }
    for (std::thread& t : posters) t.join();
    for (size_t k = 0; k < c.posters; ++k) EXPECT_EQ(bad[k], 0) << "poster " << k;
  }
}

}  // namespace

}  // namespace scoring_cache_tests
