#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "vector/delta.hpp"
#include "text_like_vectors.hpp"

namespace delta_tests {

namespace {

using keldarium::DeltaIndex;
using keldarium::ErrorKind;
using keldarium::HnswIndex;
using Point = DeltaIndex::CompactionPoint;
using Hits = std::vector<std::pair<std::string, double>>;

constexpr std::size_t kDim = 4;
constexpr uint64_t kHour = 3600;

HnswIndex empty_index(std::size_t dim = kDim) {
  return HnswIndex::with_params_seeded(dim, 16, 200, 200, {1, 2, 3, 4});
}

// An index holding rid -> vector pairs, standing in for one built at open.
HnswIndex index_of(const std::vector<std::pair<std::string, std::vector<float>>>& rows) {
  auto idx = empty_index();
  for (const auto& [rid, v] : rows) idx.insert(rid, v);
  return idx;
}

std::vector<float> unit(std::size_t axis, float sign = 1.0f) {
  std::vector<float> v(kDim, 0.0f);
  v[axis] = sign;
  return v;
}

Hits search(const DeltaIndex& d, const std::vector<float>& q, std::size_t k = 10) {
  auto r = d.search(q, k);
  EXPECT_TRUE(r.ok()) << r.error().display();
  return r.ok() ? *r : Hits{};
}

bool has(const Hits& hits, const std::string& rid) {
  return std::any_of(hits.begin(), hits.end(), [&](const auto& h) { return h.first == rid; });
}

double distance_of(const Hits& hits, const std::string& rid) {
  for (const auto& [r, d] : hits)
    if (r == rid) return d;
  return std::numeric_limits<double>::quiet_NaN();
}

// Holds the index's first compaction just before it publishes:
// wait_reached() returns once it is there, release() lets it go on.
class HeldCompaction {
 public:
  explicit HeldCompaction(DeltaIndex& d) : go_signal_(go_.get_future().share()) {
    d.set_compaction_hook([this](Point p) {
      if (p != Point::BeforePublish || !first_) return;
      first_ = false;
      reached_.set_value();
      go_signal_.wait();
    });
  }
  void wait_reached() { reached_.get_future().wait(); }
  void release() { go_.set_value(); }

 private:
  std::promise<void> reached_, go_;
  std::shared_future<void> go_signal_;
  bool first_ = true;
};

// ---- thresholds ----

TEST(DeltaThresholdTest, WakeDueAndFullByCapacity) {
  struct Case {
    std::size_t capacity, wake_at, due_at;
  };
  // wake = floor(capacity * 20 / 25), due = floor(capacity / 2).
  for (const Case& c : {Case{256, 204, 128}, Case{10, 8, 5}, Case{1, 0, 0}}) {
    SCOPED_TRACE("capacity " + std::to_string(c.capacity));
    auto d = DeltaIndex::from_cold_with_age(empty_index(), c.capacity, kHour, 0);
    EXPECT_EQ(d->should_compact(), c.due_at == 0);
    for (std::size_t i = 1; i <= c.capacity; ++i) {
      ASSERT_TRUE(d->append("r" + std::to_string(i), unit(i % kDim), i).ok());
      EXPECT_EQ(d->wake_signals_sent(), i >= c.wake_at ? i - std::max<std::size_t>(c.wake_at, 1) + 1 : 0) << i;
      EXPECT_EQ(d->should_compact(), i >= c.due_at) << i;
    }
    auto full = d->append("one-more", unit(0), 100000);
    ASSERT_FALSE(full.ok());
    EXPECT_EQ(full.error().kind(), ErrorKind::IngestQueueFull);
    EXPECT_EQ(full.error().display(), "ingest queue full (" + std::to_string(c.capacity) + " pending ops, max=" +
                                          std::to_string(c.capacity) + "); retry after 50ms");
    // The same operation again is not an error even when full.
    EXPECT_TRUE(d->append("r1", unit(1), 1).ok());
    EXPECT_EQ(d->delta_len(), c.capacity);
    // Tombstones are never refused.
    EXPECT_FALSE(d->tombstone("elsewhere", 100001));
    EXPECT_EQ(d->delta_len(), c.capacity + 1);
    EXPECT_EQ(d->len(), c.capacity + 1);
  }
}

TEST(DeltaThresholdTest, CapacityZeroRefusesEveryAppendButTakesTombstones) {
  auto d = DeltaIndex::from_cold_with_age(index_of({{"a", unit(0)}}), 0, kHour, 0);
  EXPECT_TRUE(d->should_compact());
  auto r = d->append("b", unit(1), 1);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "ingest queue full (0 pending ops, max=0); retry after 50ms");
  EXPECT_FALSE(d->tombstone("a", 2));
  EXPECT_EQ(d->delta_len(), 1u);
  EXPECT_TRUE(d->should_compact());
  EXPECT_FALSE(has(search(*d, unit(0)), "a"));
  EXPECT_EQ(*d->compact(), 1u);
  EXPECT_EQ(d->cold()->live_count(), 0u);
}

TEST(DeltaThresholdTest, AgeLimitMakesCompactionDue) {
  auto aged = DeltaIndex::from_cold_with_age(empty_index(), 256, 0, 0);
  EXPECT_FALSE(aged->should_compact()) << "empty buffer";
  ASSERT_TRUE(aged->append("a", unit(0), 1).ok());
  EXPECT_TRUE(aged->should_compact()) << "oldest entry at the zero age limit";
  ASSERT_EQ(*aged->compact(), 1u);
  EXPECT_FALSE(aged->should_compact()) << "the seal cleared the age";

  auto young = DeltaIndex::from_cold_with_age(empty_index(), 256, kHour, 0);
  ASSERT_TRUE(young->append("a", unit(0), 1).ok());
  EXPECT_FALSE(young->should_compact());
}

// A writer refused for want of room must not wait for the age limit: with
// fewer entries than half the buffer, compaction is otherwise never due, and
// a batch larger than the room left could never fit.
// A batch's vectors go in as one unit: all of them or, refused, none, with
// the refusal the first append to find the buffer full would give.
TEST(DeltaThresholdTest, AppendManyTakesAllOrNothing) {
  struct Case {
    const char* name;
    std::size_t buffered, batch;
    bool repeat_first;  // the batch's first entry repeats a buffered (rid, seq)
    std::size_t bad_length_at;  // SIZE_MAX: none
    std::string error;
    std::size_t after;  // buffer length afterwards
  };
  const std::string full = "ingest queue full (8 pending ops, max=8); retry after 50ms";
  const Case cases[] = {
      {"fits exactly", 3, 5, false, SIZE_MAX, "", 8},
      {"one too many", 4, 5, false, SIZE_MAX, full, 4},
      {"a repeat takes no room", 4, 5, true, SIZE_MAX, "", 8},
      {"wrong length", 0, 3, false, 1, "invalid input: embedding dimension mismatch: expected 4, got 3", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = DeltaIndex::from_cold_with_age(empty_index(), 8, kHour, 0);
    for (std::size_t i = 1; i <= c.buffered; ++i) ASSERT_TRUE(d->append("b" + std::to_string(i), unit(i % kDim), i).ok());
    std::vector<keldarium::DeltaEntry> batch;
    for (std::size_t i = 0; i < c.batch; ++i) {
      std::vector<float> v = unit(i % kDim);
      if (i == c.bad_length_at) v.pop_back();
      batch.push_back(keldarium::DeltaEntry{"n" + std::to_string(i), v, 100 + i, false});
    }
    if (c.repeat_first) batch[0] = keldarium::DeltaEntry{"b1", unit(1), 1, false};
    auto st = d->append_many(std::move(batch));
    EXPECT_EQ(st.ok() ? std::string() : st.error().display(), c.error);
    EXPECT_EQ(d->delta_len(), c.after);
  }
}

TEST(DeltaThresholdTest, RefusalForWantOfRoomMakesCompactionDue) {
  struct Case {
    std::size_t buffered, wanted;
    bool refused;
  };
  for (const Case& c : {Case{0, 256, false}, Case{52, 204, false}, Case{52, 205, true}, Case{1, 256, true},
                        Case{0, 257, true}}) {
    SCOPED_TRACE(std::to_string(c.buffered) + " buffered, " + std::to_string(c.wanted) + " wanted");
    auto d = DeltaIndex::from_cold_with_age(empty_index(), 256, kHour, 0);
    for (std::size_t i = 1; i <= c.buffered; ++i) ASSERT_TRUE(d->append("r" + std::to_string(i), unit(i % kDim), i).ok());
    uint64_t signals = d->wake_signals_sent();
    auto room = d->check_room(c.wanted);
    EXPECT_EQ(room.ok(), !c.refused);
    EXPECT_EQ(d->delta_len(), c.buffered) << "checking writes nothing";
    if (!c.refused) {
      EXPECT_FALSE(d->should_compact());
      continue;
    }
    EXPECT_EQ(room.error().display(), "ingest queue full (256 pending ops, max=256); retry after 50ms");
    EXPECT_EQ(d->wake_signals_sent(), signals + 1);
    EXPECT_EQ(d->should_compact(), c.buffered > 0);
    if (c.buffered == 0) continue;
    ASSERT_EQ(*d->compact(), c.buffered);
    EXPECT_TRUE(d->check_room(256).ok());
    EXPECT_FALSE(d->should_compact()) << "the seal answered the refusal";
  }
}

TEST(DeltaThresholdTest, SignalWakesAWaitingCompactor) {
  auto d = DeltaIndex::from_cold_with_age(empty_index(), 0, kHour, 0);
  EXPECT_FALSE(d->wait_for_compaction_signal(std::chrono::milliseconds(1))) << "nothing signalled";
  std::atomic<bool> woken{false};
  std::thread waiter([&] {
    while (!d->wait_for_compaction_signal(std::chrono::seconds(60))) {
    }
    woken = true;
  });
  // Keep writing until it has been woken; with capacity 0 every tombstone
  // signals.
  for (uint64_t seq = 1; !woken; ++seq) {
    d->tombstone("t" + std::to_string(seq), seq);
    std::this_thread::yield();
  }
  waiter.join();
}

// The compactor folds without waiting; a wake sent meanwhile (a write that
// leaves the buffer nearly full, a writer refused for room, received memories
// to embed) is kept for its next wait, which then returns at once instead of
// after the whole tick. The wait takes the wake: the one after it waits.
TEST(DeltaThresholdTest, WakeSentWhileFoldingEndsTheNextWait) {
  constexpr std::size_t kCap = 10;  // wakes from 8 buffered entries on
  struct Case {
    const char* name;
    std::function<void(DeltaIndex&)> during_fold;
    bool wakes;
  };
  auto fill_to = [](DeltaIndex& d, std::size_t n) {
    for (std::size_t i = 1; i <= n; ++i) ASSERT_TRUE(d.append("b" + std::to_string(i), unit(i % kDim), 100 + i).ok());
  };
  const Case cases[] = {
      {"nothing asked", [](DeltaIndex&) {}, false},
      {"a write below the wake mark", [&](DeltaIndex& d) { fill_to(d, 7); }, false},
      {"a write reaching the wake mark", [&](DeltaIndex& d) { fill_to(d, 8); }, true},
      {"a tombstone reaching the wake mark",
       [&](DeltaIndex& d) {
         fill_to(d, 7);
         d.tombstone("gone", 200);
       },
       true},
      {"a writer refused for room", [](DeltaIndex& d) { EXPECT_FALSE(d.check_room(kCap + 1).ok()); }, true},
      {"work the buffer does not show", [](DeltaIndex& d) { d.wake_compactor(); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = DeltaIndex::from_cold_with_age(empty_index(), kCap, kHour, 0);
    ASSERT_TRUE(d->append("first", unit(0), 1).ok());
    {
      HeldCompaction held(*d);
      std::thread compactor([&] { EXPECT_EQ(*d->compact(), 1u); });
      held.wait_reached();
      c.during_fold(*d);
      held.release();
      compactor.join();
    }
    EXPECT_EQ(d->wait_for_compaction_signal(std::chrono::nanoseconds(0)), c.wakes);
    EXPECT_FALSE(d->wait_for_compaction_signal(std::chrono::nanoseconds(0))) << "the wake was taken";
  }
}

// ---- input checks ----

TEST(DeltaIndexTest, RefusesWrongLengthsAndNonFiniteComponents) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  auto d = DeltaIndex::from_cold_with_age(index_of({{"a", unit(0)}}), 256, kHour, 0);
  struct Case {
    const char* name;
    std::vector<float> v;
    const char* append_text;
    const char* search_text;
  };
  const Case cases[] = {
      {"short", {1, 2, 3}, "invalid input: embedding dimension mismatch: expected 4, got 3",
       "invalid input: query dimension mismatch: expected 4, got 3"},
      {"long", {1, 2, 3, 4, 5}, "invalid input: embedding dimension mismatch: expected 4, got 5",
       "invalid input: query dimension mismatch: expected 4, got 5"},
      {"nan", {1, nan, 0, 0}, "invalid input: embedding contains a NaN or infinite component",
       "invalid input: query contains a NaN or infinite component"},
      {"inf", {inf, 0, 0, 0}, "invalid input: embedding contains a NaN or infinite component",
       "invalid input: query contains a NaN or infinite component"},
      {"-inf", {0, 0, 0, -inf}, "invalid input: embedding contains a NaN or infinite component",
       "invalid input: query contains a NaN or infinite component"},
  };
  for (const Case& c : cases) {
    auto a = d->append("x", c.v, 1);
    ASSERT_FALSE(a.ok()) << c.name;
    EXPECT_EQ(a.error().kind(), ErrorKind::InvalidInput) << c.name;
    EXPECT_EQ(a.error().display(), c.append_text) << c.name;
    auto s = d->search(c.v, 5);
    ASSERT_FALSE(s.ok()) << c.name;
    EXPECT_EQ(s.error().kind(), ErrorKind::InvalidInput) << c.name;
    EXPECT_EQ(s.error().display(), c.search_text) << c.name;
  }
  EXPECT_EQ(d->delta_len(), 0u);
  EXPECT_FALSE(d->should_compact());
}

// ---- merged search ----

TEST(DeltaIndexTest, BufferShadowsMasksAndRevivesColdEntries) {
  auto d = DeltaIndex::from_cold_with_age(
      index_of({{"shadowed", unit(0)}, {"masked", unit(1)}, {"plain", unit(2)}, {"back", unit(3)}}), 256, kHour, 0);
  uint64_t seq = 0;
  ASSERT_TRUE(d->append("shadowed", unit(3, -1), ++seq).ok());  // new vector
  EXPECT_FALSE(d->tombstone("masked", ++seq));                  // cold-only rid
  ASSERT_TRUE(d->append("gone", unit(1), ++seq).ok());
  EXPECT_TRUE(d->tombstone("gone", ++seq));  // marks the buffered entry
  EXPECT_FALSE(d->tombstone("back", ++seq));
  ASSERT_TRUE(d->append("back", unit(1, -1), ++seq).ok());  // archived, then brought back
  ASSERT_TRUE(d->append("zero", std::vector<float>(kDim, 0.0f), ++seq).ok());
  EXPECT_EQ(d->len(), 4u + 6u);  // the tombstone of "gone" marked its entry: no push

  auto check = [&](const char* when) {
    SCOPED_TRACE(when);
    auto hits = search(*d, unit(1), 10);
    EXPECT_TRUE(std::is_sorted(hits.begin(), hits.end(), [](auto& a, auto& b) { return a.second < b.second; }));
    EXPECT_FALSE(has(hits, "masked"));
    EXPECT_FALSE(has(hits, "gone"));
    EXPECT_EQ(std::count_if(hits.begin(), hits.end(), [](auto& h) { return h.first == "shadowed"; }), 1);
    EXPECT_DOUBLE_EQ(distance_of(hits, "shadowed"), 1.0);  // to its new vector, not the cold one
    EXPECT_DOUBLE_EQ(distance_of(hits, "back"), 2.0);
    EXPECT_DOUBLE_EQ(distance_of(hits, "zero"), 1.0);
    EXPECT_DOUBLE_EQ(distance_of(hits, "plain"), 1.0);
    EXPECT_EQ(hits.size(), 4u);
    EXPECT_EQ(d->live_len(), hits.size());
    EXPECT_TRUE(search(*d, unit(1), 0).empty());
  };
  check("before compaction");
  // Distinct rids applied: shadowed, masked, gone, back, zero.
  EXPECT_EQ(*d->compact(), 5u);
  check("after compaction");
  auto cold = d->cold();
  EXPECT_FALSE(cold->contains_live("masked"));
  EXPECT_FALSE(cold->contains_live("gone"));
  EXPECT_TRUE(cold->contains_live("back"));
  EXPECT_EQ(cold->live_count(), 4u);
  EXPECT_EQ(d->delta_len(), 0u);
}

TEST(DeltaIndexTest, NewestEntryPerRidWinsAndEarlierAtEqualSeq) {
  auto d = DeltaIndex::from_cold_with_age(empty_index(), 256, kHour, 0);
  ASSERT_TRUE(d->append("a", unit(0), 3).ok());
  ASSERT_TRUE(d->append("a", unit(1), 5).ok());
  // Marks the first live entry (seq 3) with seq 5: both entries now have seq
  // 5 and the earlier, a tombstone, wins.
  EXPECT_TRUE(d->tombstone("a", 5));
  ASSERT_TRUE(d->append("b", unit(0), 9).ok());
  ASSERT_TRUE(d->append("b", unit(2), 7).ok());  // older seq arriving late
  auto hits = search(*d, unit(0));
  EXPECT_FALSE(has(hits, "a"));
  EXPECT_DOUBLE_EQ(distance_of(hits, "b"), 0.0);
  EXPECT_EQ(*d->compact(), 2u);
  EXPECT_FALSE(d->cold()->contains_live("a"));
  EXPECT_DOUBLE_EQ(distance_of(search(*d, unit(0)), "b"), 0.0);
}

// Agents store the same text many times, so many memories share one vector
// and lie at one distance from every query. Which of them a search returns,
// and in what order, must follow from what the index holds: not from the
// graph a build happened to make (its levels are random, a parallel build
// links in thread order), the order the memories arrived in (a replica gets
// them in another) or whether they were compacted yet, or the same recall
// answers differently after a reopen and replicas disagree.
TEST(DeltaIndexTest, EqualDistancesComeInRidOrderHoweverTheIndexWasBuilt) {
  constexpr std::size_t kDim16 = 16, kGroups = 25, kCopies = 6, kDistinct = 40;
  std::mt19937 gen(77);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  auto random_vector = [&] {
    std::vector<float> v(kDim16);
    for (auto& x : v) x = normal(gen);
    return v;
  };
  // Fewer vectors than a search's smallest candidate list: every search
  // walks the whole graph, so only the order of equal distances can differ.
  std::vector<std::pair<std::string, std::vector<float>>> rows;
  std::vector<std::vector<float>> groups;
  for (std::size_t g = 0; g < kGroups; ++g) {
    groups.push_back(random_vector());
    // Ids whose order is not the order they were stored in.
    for (std::size_t c = 0; c < kCopies; ++c)
      rows.emplace_back("m" + std::to_string((g * 7919 + c * 104729) % 1000003), groups.back());
  }
  for (std::size_t i = 0; i < kDistinct; ++i) rows.emplace_back("d" + std::to_string(i), random_vector());
  std::shuffle(rows.begin(), rows.end(), gen);

  auto seeded = [&](std::array<uint64_t, 4> seed) {
    return HnswIndex::with_params_seeded(kDim16, 16, 200, 200, seed);
  };
  auto one_by_one = [&](const std::vector<std::pair<std::string, std::vector<float>>>& in,
                        std::array<uint64_t, 4> seed) {
    HnswIndex idx = seeded(seed);
    for (const auto& [rid, v] : in) idx.insert(rid, v);
    idx.relink_unreachable();
    return idx;
  };
  auto reversed = rows;
  std::reverse(reversed.begin(), reversed.end());
  struct Way {
    const char* name;
    std::function<std::shared_ptr<DeltaIndex>()> make;
  };
  const std::vector<Way> ways = {
      {"one by one", [&] { return DeltaIndex::from_cold_with_age(one_by_one(rows, {1, 2, 3, 4}), 256, kHour, 0); }},
      {"another seed", [&] { return DeltaIndex::from_cold_with_age(one_by_one(rows, {9, 8, 7, 6}), 256, kHour, 0); }},
      {"arrived in reverse",
       [&] { return DeltaIndex::from_cold_with_age(one_by_one(reversed, {5, 6, 7, 8}), 256, kHour, 0); }},
      {"parallel build",
       [&] {
         HnswIndex idx = seeded({3, 1, 4, 1});
         std::vector<std::string> rids;
         std::vector<float> flat;
         for (const auto& [rid, v] : reversed) {
           rids.push_back(rid);
           flat.insert(flat.end(), v.begin(), v.end());
         }
         idx.insert_parallel(rids, flat, 4);
         return DeltaIndex::from_cold_with_age(std::move(idx), 256, kHour, 0);
       }},
      {"half not yet compacted",
       [&] {
         const std::vector<std::pair<std::string, std::vector<float>>> cold(rows.begin(), rows.begin() + 100);
         auto d = DeltaIndex::from_cold_with_age(one_by_one(cold, {2, 7, 1, 8}), 256, kHour, 0);
         uint64_t seq = 0;
         for (std::size_t i = 100; i < rows.size(); ++i) EXPECT_TRUE(d->append(rows[i].first, rows[i].second, ++seq).ok());
         return d;
       }},
  };
  std::vector<std::vector<float>> queries = groups;
  for (int i = 0; i < 5; ++i) queries.push_back(random_vector());
  // k = 3 ends inside a group of copies, k = 50 runs through several.
  const std::size_t ks[] = {1, 3, 10, 50};
  std::vector<Hits> first;
  for (const auto& q : queries)
    for (std::size_t k : ks) first.push_back(search(*ways[0].make(), q, k));
  for (const Way& way : ways) {
    auto d = way.make();
    size_t at = 0;
    for (size_t qi = 0; qi < queries.size(); ++qi) {
      for (std::size_t k : ks) {
        const Hits hits = search(*d, queries[qi], k);
        const Hits& want = first[at++];
        ASSERT_EQ(hits.size(), want.size()) << way.name << " query " << qi << " k " << k;
        for (size_t i = 0; i < hits.size(); ++i) {
          EXPECT_EQ(hits[i].first, want[i].first) << way.name << " query " << qi << " k " << k << " place " << i;
          EXPECT_EQ(std::bit_cast<uint64_t>(hits[i].second), std::bit_cast<uint64_t>(want[i].second))
              << way.name << " query " << qi << " k " << k << " place " << i;
        }
        // Equal distances in rid order.
        for (size_t i = 1; i < hits.size(); ++i) {
          if (hits[i].second == hits[i - 1].second) {
            EXPECT_LT(hits[i - 1].first, hits[i].first) << way.name;
          }
        }
      }
    }
  }
}

TEST(DeltaIndexTest, CompactingAnEmptyBufferPublishesNothing) {
  auto d = DeltaIndex::from_cold_with_age(index_of({{"a", unit(0)}}), 256, kHour, 0);
  auto before = d->cold();
  uint64_t generation = d->cold_generation();
  EXPECT_EQ(*d->compact(), 0u);
  EXPECT_EQ(d->cold(), before);
  EXPECT_EQ(d->cold_generation(), generation);
}

// An index a compaction replaced is let go of off the compactor's way, yet
// no later than the next compaction (or the delta index's end), and never
// while a reader still holds it.
TEST(DeltaIndexTest, ReplacedIndexIsLetGoOfByTheNextCompaction) {
  struct Case {
    const char* name;
    bool reader_holds;  // a search keeps the first index through both compactions
  };
  for (const Case c : {Case{"no one else holds it", false}, Case{"a reader holds it", true}}) {
    auto d = DeltaIndex::from_cold_with_age(index_of({{"a", unit(0)}}), 256, kHour, 0);
    std::shared_ptr<const HnswIndex> held = d->cold();
    const std::weak_ptr<const HnswIndex> first = held;
    if (!c.reader_holds) held.reset();
    ASSERT_TRUE(d->append("b", unit(1), 1).ok());
    ASSERT_EQ(*d->compact(), 1u);
    const std::weak_ptr<const HnswIndex> second = d->cold();
    ASSERT_TRUE(d->append("c", unit(2), 2).ok());
    ASSERT_EQ(*d->compact(), 1u);
    EXPECT_EQ(first.expired(), !c.reader_holds) << c.name;
    if (c.reader_holds) {
      EXPECT_TRUE(held->contains_live("a")) << c.name;
      EXPECT_FALSE(held->contains_live("b")) << c.name;
    }
    held.reset();
    EXPECT_TRUE(first.expired()) << c.name;
    d.reset();
    EXPECT_TRUE(second.expired()) << c.name;
  }
}

// ---- compaction, rebuilds and searches at the same time ----

TEST(DeltaCompactionTest, SearchDuringCompactionSeesSealedVectorsAndTombstones) {
  auto d = DeltaIndex::from_cold_with_age(index_of({{"old", unit(0)}, {"forgotten", unit(1)}}), 256, kHour, 0);
  ASSERT_TRUE(d->append("fresh", unit(2), 1).ok());
  EXPECT_FALSE(d->tombstone("forgotten", 2));

  HeldCompaction held(*d);
  std::thread compactor([&] { EXPECT_EQ(*d->compact(), 2u); });
  held.wait_reached();

  // The compaction holds its sealed entries and has not published yet.
  EXPECT_EQ(d->delta_len(), 0u);
  EXPECT_EQ(d->sealed_len(), 2u);
  EXPECT_TRUE(d->cold()->contains_live("forgotten")) << "still the old cold index";
  EXPECT_DOUBLE_EQ(distance_of(search(*d, unit(2)), "fresh"), 0.0);
  EXPECT_FALSE(has(search(*d, unit(1)), "forgotten"));
  // A write during the compaction goes to the buffer and stays there.
  ASSERT_TRUE(d->append("during", unit(3), 3).ok());
  EXPECT_DOUBLE_EQ(distance_of(search(*d, unit(3)), "during"), 0.0);

  held.release();
  compactor.join();
  EXPECT_EQ(d->sealed_len(), 0u);
  EXPECT_EQ(d->delta_len(), 1u);
  EXPECT_TRUE(d->cold()->contains_live("fresh"));
  EXPECT_FALSE(d->cold()->contains_live("forgotten"));
  EXPECT_DOUBLE_EQ(distance_of(search(*d, unit(2)), "fresh"), 0.0);
  EXPECT_FALSE(has(search(*d, unit(1)), "forgotten"));
}

// A writer that finds the buffer full while a compaction folds the entries
// before it gets its room at once: the buffer is sealed to be folded next,
// on its own, so the index ends as it would had the writer waited. One such
// bufferful waits at a time.
TEST(DeltaCompactionTest, FullBufferBehindACompactionIsSealedAheadAndFoldedOnItsOwn) {
  constexpr std::size_t kDimAhead = 8, kCap = 8;
  auto vector_for = [](std::size_t i) {
    std::mt19937 gen(static_cast<uint32_t>(i));
    std::normal_distribution<float> n;
    std::vector<float> v(kDimAhead);
    for (auto& x : v) x = n(gen);
    return v;
  };
  auto fill = [&](DeltaIndex& d, std::size_t from) {
    for (std::size_t i = from; i < from + kCap; ++i)
      ASSERT_TRUE(d.append("r" + std::to_string(i), vector_for(i), i + 1).ok());
  };
  auto base = [&] {
    auto idx = HnswIndex::with_params_seeded(kDimAhead, 16, 200, 200, {1, 2, 3, 4});
    for (std::size_t i = 0; i < 40; ++i) idx.insert("r" + std::to_string(i), vector_for(i));
    return idx;
  };

  // One bufferful after another, each compacted before the next is written.
  auto waited = DeltaIndex::from_cold_with_age(base(), kCap, kHour, 0);
  fill(*waited, 100);
  ASSERT_EQ(*waited->compact(), kCap);
  fill(*waited, 200);
  ASSERT_EQ(*waited->compact(), kCap);

  auto d = DeltaIndex::from_cold_with_age(base(), kCap, kHour, 0);
  fill(*d, 100);
  HeldCompaction held(*d);
  std::thread compactor([&] { EXPECT_EQ(*d->compact(), kCap); });
  held.wait_reached();
  fill(*d, 200);
  EXPECT_TRUE(d->check_room(kCap).ok());
  EXPECT_EQ(d->delta_len(), 0u);
  EXPECT_EQ(d->sealed_len(), 2 * kCap);
  EXPECT_DOUBLE_EQ(distance_of(search(*d, vector_for(203)), "r203"), 0.0) << "sealed ahead, still found";
  fill(*d, 300);
  auto refused = d->check_room(1);
  ASSERT_FALSE(refused.ok()) << "a second bufferful does not wait beside the first";
  EXPECT_EQ(refused.error().kind(), ErrorKind::IngestQueueFull);
  EXPECT_EQ(d->delta_len(), kCap);

  held.release();
  compactor.join();
  EXPECT_EQ(d->sealed_len(), kCap) << "the bufferful sealed ahead waits for its own compaction";
  EXPECT_TRUE(d->should_compact());
  ASSERT_EQ(*d->compact(), kCap);
  EXPECT_EQ(d->sealed_len(), 0u);
  EXPECT_EQ(d->delta_len(), kCap) << "the buffer is sealed by the compaction after";

  auto a = waited->cold();
  auto b = d->cold();
  ASSERT_EQ(a->slot_count(), b->slot_count());
  EXPECT_EQ(a->entry_point(), b->entry_point());
  for (uint32_t s = 0; s < a->slot_count(); ++s) {
    ASSERT_EQ(a->level_of(s), b->level_of(s)) << "slot " << s;
    for (std::size_t layer = 0; layer <= a->level_of(s); ++layer)
      EXPECT_EQ(a->neighbors(s, layer), b->neighbors(s, layer)) << "slot " << s << " layer " << layer;
  }
}

TEST(DeltaCompactionTest, InstallDuringCompactionIsNotOverwritten) {
  auto d = DeltaIndex::from_cold_with_age(index_of({{"old", unit(0)}}), 256, kHour, 0);
  ASSERT_TRUE(d->append("fresh", unit(2), 1).ok());
  uint64_t g0 = d->cold_generation();
  int publishes_tried = 0;
  d->set_compaction_hook([&](Point p) {
    if (p != Point::BeforePublish) return;
    if (++publishes_tried == 1) d->install_cold(index_of({{"rebuilt", unit(1)}}));
  });
  EXPECT_EQ(*d->compact(), 1u);
  EXPECT_EQ(publishes_tried, 2) << "the entries were folded again into the installed index";
  EXPECT_EQ(d->cold_generation(), g0 + 2);
  auto cold = d->cold();
  EXPECT_TRUE(cold->contains_live("rebuilt"));
  EXPECT_TRUE(cold->contains_live("fresh"));
  EXPECT_FALSE(cold->contains_live("old"));
}

TEST(DeltaCompactionTest, RebuildKeepsCompactionsPublishedDuringItsBuild) {
  auto d = DeltaIndex::from_cold_with_age(index_of({{"a", unit(0)}, {"b", unit(1)}}), 256, kHour, 0);
  auto ticket = d->begin_rebuild();
  // The rebuild reads the database here: it sees a and b only.
  auto rebuilt = index_of({{"a", unit(0)}, {"b", unit(1)}});
  ASSERT_TRUE(d->append("c", unit(2), 1).ok());
  ASSERT_EQ(*d->compact(), 1u);
  d->tombstone("b", 2);
  ASSERT_EQ(*d->compact(), 1u);
  ASSERT_TRUE(d->append("e", unit(3), 3).ok());  // still buffered at install

  d->install_cold(std::move(rebuilt), std::move(ticket));
  auto cold = d->cold();
  EXPECT_TRUE(cold->contains_live("a"));
  EXPECT_TRUE(cold->contains_live("c"));
  EXPECT_FALSE(cold->contains_live("b"));
  EXPECT_FALSE(cold->contains_live("e"));
  auto hits = search(*d, unit(3));
  EXPECT_TRUE(has(hits, "e"));
  EXPECT_FALSE(has(hits, "b"));
}

// Memories recorded through the buffer and folded in by compaction after
// compaction, as a long-running host records them, must all stay findable
// by their own vector, as they are in an index built at once: the scan that
// runs between compactions finds the nodes the folds left unfound and links
// them. Small lists make such nodes common in a store of a few thousand.
TEST(DeltaCompactionTest, RepairBetweenCompactionsLeavesEveryMemoryFoundByItsOwnVector) {
  constexpr std::size_t kDimText = 16, kM = 4, kEf = 16, kN = 3000, kPerCompaction = 100;
  struct Case {
    const char* name;
    uint32_t forget_percent;
    uint32_t correct_percent;
    float copy_share;
  };
  const Case cases[] = {
      {"recorded only", 0, 0, 0.0f},
      {"with forgets and corrections", 5, 3, 0.0f},
      {"with many copies", 0, 0, 0.2f},
  };
  for (const Case& c : cases) {
    const auto data = keldarium::test::text_like(kN, kDimText, c.copy_share, 71);
    auto d = DeltaIndex::from_cold_with_age(HnswIndex::with_params_seeded(kDimText, kM, kEf, kEf, {1, 2, 3, 4}),
                                            2 * kPerCompaction, kHour, 0);
    std::mt19937 gen(72);
    std::map<std::string, std::size_t> live;  // rid -> its vector's row
    std::vector<std::string> rids;
    uint64_t seq = 0;
    for (std::size_t next = 0; next < kN;) {
      for (std::size_t i = 0; i < kPerCompaction && next < kN; ++i) {
        const uint32_t roll = gen() % 100;
        if (roll < c.forget_percent && !rids.empty()) {
          const std::size_t at = gen() % rids.size();
          d->tombstone(rids[at], ++seq);
          live.erase(rids[at]);
          rids[at] = rids.back();
          rids.pop_back();
          continue;
        }
        std::string rid = "r" + std::to_string(next);
        if (roll < c.forget_percent + c.correct_percent && !rids.empty()) {
          rid = rids[gen() % rids.size()];
        } else {
          rids.push_back(rid);
        }
        live[rid] = next;
        ASSERT_TRUE(d->append(rid, data[next++], ++seq).ok()) << c.name;
      }
      ASSERT_TRUE(d->compact().ok()) << c.name;
    }
    // The scan in steps, each cut short now and then as a due compaction
    // cuts it short; it goes on from where it stopped.
    std::size_t asked = 0;
    auto now_and_then = [&] { return ++asked % 97 == 0; };
    for (int step = 0; d->repair_step(256, now_and_then).more; ++step) ASSERT_LT(step, 1000) << c.name;
    const auto cold = d->cold();
    ASSERT_EQ(cold->live_count(), live.size()) << c.name;
    std::vector<std::string> lost;
    for (const auto& [rid, row] : live) {
      const Hits hits = cold->search(data[row], 10);
      // Ten copies of its vector found before it are as good as itself.
      const bool crowded = hits.size() == 10 && hits.back().second <= 1e-12;
      if (!has(hits, rid) && !crowded) lost.push_back(rid);
    }
    EXPECT_TRUE(lost.empty()) << c.name << ": " << lost.size() << " memories not found by their own vector, first "
                              << (lost.empty() ? "" : lost.front());
  }
}

TEST(DeltaCompactionTest, ConcurrentWritersSearchersAndCompactor) {
  constexpr std::size_t kDimSmoke = 16;
  constexpr int kWriters = 2, kPerWriter = 150, kSearchers = 2;
  auto d = DeltaIndex::from_cold_with_age(empty_index(kDimSmoke), 32, kHour, 0);
  std::atomic<uint64_t> seq{0};
  std::atomic<bool> writers_done{false}, stop{false};
  std::atomic<int> failures{0};
  auto vector_for = [&](int w, int i) {
    std::mt19937 gen(w * 100000 + i);
    std::normal_distribution<float> n;
    std::vector<float> v(kDimSmoke);
    for (auto& x : v) x = n(gen);
    return v;
  };

  std::thread compactor([&] {
    while (!stop) {
      if (d->should_compact() && !d->compact().ok()) ++failures;
      d->wait_for_compaction_signal(std::chrono::milliseconds(1));
    }
  });
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kPerWriter; ++i) {
        std::string rid = "w" + std::to_string(w) + "-" + std::to_string(i);
        auto v = vector_for(w, i);
        uint64_t s = ++seq;
        for (;;) {
          auto r = d->append(rid, v, s);
          if (r.ok()) break;
          if (r.error().kind() != ErrorKind::IngestQueueFull) {
            ++failures;
            break;
          }
          std::this_thread::yield();
        }
        // Every third rid is forgotten again; once the tombstone is in, no
        // later search may return it.
        if (i % 3 == 0) {
          d->tombstone(rid, ++seq);
          auto hits = d->search(v, 5);
          if (!hits.ok() || has(*hits, rid)) ++failures;
        }
      }
    });
  }
  for (int s = 0; s < kSearchers; ++s) {
    threads.emplace_back([&, s] {
      std::mt19937 gen(s);
      std::normal_distribution<float> n;
      std::vector<float> q(kDimSmoke);
      while (!writers_done) {
        for (auto& x : q) x = n(gen);
        auto hits = d->search(q, 10);
        if (!hits.ok()) {
          ++failures;
          continue;
        }
        std::set<std::string> distinct;
        for (const auto& h : *hits) distinct.insert(h.first);
        if (distinct.size() != hits->size() ||
            !std::is_sorted(hits->begin(), hits->end(), [](auto& a, auto& b) { return a.second < b.second; }))
          ++failures;
      }
    });
  }
  for (int w = 0; w < kWriters; ++w) threads[w].join();
  writers_done = true;
  for (std::size_t t = kWriters; t < threads.size(); ++t) threads[t].join();
  stop = true;
  compactor.join();
  ASSERT_TRUE(d->compact().ok());

  EXPECT_EQ(failures, 0);
  auto cold = d->cold();
  EXPECT_EQ(cold->live_count(), static_cast<std::size_t>(kWriters * (kPerWriter - kPerWriter / 3)));
  for (int w = 0; w < kWriters; ++w)
    for (int i = 0; i < kPerWriter; ++i)
      EXPECT_EQ(cold->contains_live("w" + std::to_string(w) + "-" + std::to_string(i)), i % 3 != 0);
}

}  // namespace

}  // namespace delta_tests
