// Two engines on one file: what engine A writes reaches engine B's scoring
// cache and vector index at B's next look, and both then hold for every
// memory exactly what an engine opened on the file afterwards builds: the
// same cache row, the same searchable vector (or none).
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "distributed/replication.hpp"
#include "engine/batch.hpp"
#include "engine/importance.hpp"
#include "engine/lifecycle.hpp"
#include "engine/mod.hpp"
#include "engine/recall.hpp"
#include "engine/received_embeddings.hpp"
#include "engine/record.hpp"
#include "engine/search_state.hpp"
#include "engine/storage.hpp"
#include "vector/delta.hpp"
#include "maintenance_fixtures.hpp"
#include "write_fixtures.hpp"

namespace other_writers_tests {

namespace {

using namespace keldarium;
using namespace write_fixtures;

constexpr uint64_t kDim = 8;
constexpr int kBase = 12;

std::vector<std::string> all_rids(Keldarium& e) {
  std::vector<std::string> out;
  auto c = e.conn();
  auto st = c->query_each("SELECT rid FROM memories ORDER BY rowid",
                          [&](const sql::Stmt& s) { out.push_back(s.get_text(0)); });
  EXPECT_TRUE(st.ok());
  return out;
}

// Every memory's cache row and searchable vector in `seen` are those of
// `fresh`, an engine opened on the file after the writes.
void expect_same_view(Keldarium& seen, Keldarium& fresh, const std::string& label) {
  EXPECT_EQ(seen.scoring_cache().size(), fresh.scoring_cache().size()) << label;
  auto seen_delta = seen.search_state()->delta;
  auto fresh_delta = fresh.search_state()->delta;
  for (const std::string& rid : all_rids(fresh)) {
    EXPECT_EQ(seen.scoring_cache().get(rid), fresh.scoring_cache().get(rid)) << label << " cache row of " << rid;
    EXPECT_EQ(seen_delta->live_vector(rid), fresh_delta->live_vector(rid)) << label << " vector of " << rid;
  }
}

// What B knows of the memory each rowid holds is never wrong, and after a
// look it still knows it for `kept`, memories no step names: another
// engine's write does not leave the keyword stage without the rowids of the
// rows it did not touch.
void expect_rowids_known(Keldarium& b, Keldarium& fresh, const std::vector<std::string>& kept,
                         const std::string& label) {
  std::vector<int64_t> rowids;
  std::vector<std::string> held;
  {
    auto c = fresh.conn();
    auto st = c->query_each("SELECT rowid, rid FROM memories ORDER BY rowid", [&](const sql::Stmt& s) {
      rowids.push_back(s.get_int(0));
      held.push_back(s.get_text(1));
    });
    ASSERT_TRUE(st.ok());
  }
  std::vector<std::optional<std::string>> known(rowids.size());
  b.scoring_cache().rids_of_rowids(rowids, known);
  for (size_t i = 0; i < rowids.size(); ++i) {
    if (known[i]) {
      EXPECT_EQ(*known[i], held[i]) << label << " rowid " << rowids[i];
    }
    if (std::find(kept.begin(), kept.end(), held[i]) != kept.end()) {
      EXPECT_TRUE(known[i].has_value()) << label << " rowid of " << held[i] << " forgotten";
    }
  }
}

std::vector<RecallResult> recall_by(Keldarium& e, int seed, bool reinforce) {
  std::vector<float> q = test_vector(kDim, seed);
  auto got = recall(e, q, 5, std::nullopt, std::nullopt, false, false, std::nullopt, !reinforce, std::nullopt,
                    std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  EXPECT_TRUE(got.ok()) << (got.ok() ? "" : got.error().display());
  return got.ok() ? *got : std::vector<RecallResult>{};
}

struct Step {
  const char* name;
  // Run on engine A (and, for the interleaved step, on B too) after B opened.
  std::function<void(Keldarium& a, Keldarium& b, const std::vector<std::string>& rids)> run;
};

void ok(const Status& s) { ASSERT_TRUE(s.ok()) << s.error().display(); }
template <typename T>
void ok(const Result<T>& r) {
  ASSERT_TRUE(r.ok()) << r.error().display();
}

const std::vector<Step>& steps() {
  static const std::vector<Step> table = {
      {"record", [](Keldarium& a, Keldarium&, const auto&) { ok(record(a, input("a new memory", kDim, 40))); }},
      {"record_batch",
       [](Keldarium& a, Keldarium&, const auto&) {
         ok(record_batch(a, {input("batch one", kDim, 41), input("batch two", kDim, 42)}));
       }},
      {"batch_past_the_buffer",
       [](Keldarium& a, Keldarium& b, const auto&) {
         // More vectors than B's buffer holds: they go in at once all the same.
         std::vector<RecordInput> items;
         const int n = static_cast<int>(b.search_state()->delta->max_delta()) + 20;
         for (int i = 0; i < n; ++i) items.push_back(input("bulk " + std::to_string(i), kDim, 100 + i));
         ok(record_batch(a, items));
       }},
      {"forget", [](Keldarium& a, Keldarium&, const auto& rids) { ok(forget(a, rids[1])); }},
      {"correct",
       [](Keldarium& a, Keldarium&, const auto& rids) {
         CorrectionInput in;
         in.rid = rids[2];
         in.new_text = "corrected words";
         in.new_importance = 0.91;
         in.new_valence = -0.4;
         in.reason = "fix";
         ok(correct(a, in));
       }},
      {"archive", [](Keldarium& a, Keldarium&, const auto& rids) { ok(archive(a, rids[3])); }},
      {"archive_then_hydrate",
       [](Keldarium& a, Keldarium&, const auto& rids) {
         ok(archive(a, rids[3]));
         ok(hydrate(a, rids[3]));
       }},
      {"reinforce", [](Keldarium& a, Keldarium&, const auto&) { EXPECT_FALSE(recall_by(a, 4, true).empty()); }},
      {"recalibrate",
       [](Keldarium& a, Keldarium&, const auto&) {
         auto report = recalibrate_unused_importance(a, false);
         ASSERT_TRUE(report.ok());
         EXPECT_GT(report->adjusted, 0u);
       }},
      {"recalibrate_with_a_record",
       [](Keldarium& a, Keldarium&, const auto&) {
         // The recalibration logs nothing, the record does: B's next look
         // finds an operation and must still take in the lowered importances.
         auto report = recalibrate_unused_importance(a, false);
         ASSERT_TRUE(report.ok());
         EXPECT_GT(report->adjusted, 0u);
         ok(record(a, input("recorded after the recalibration", kDim, 45)));
       }},
      {"reinforce_with_a_recalibration",
       [](Keldarium& a, Keldarium&, const auto&) {
         EXPECT_FALSE(recall_by(a, 4, true).empty());
         auto report = recalibrate_unused_importance(a, false);
         ASSERT_TRUE(report.ok());
         EXPECT_GT(report->adjusted, 0u);
       }},
      {"unlogged_update",
       [](Keldarium& a, Keldarium&, const auto& rids) {
         auto c = a.conn();
         ok(c->execute("UPDATE memories SET importance = 0.123, access_count = 7 WHERE rid = ?1", rids[5]));
       }},
      {"both_write",
       [](Keldarium& a, Keldarium& b, const auto& rids) {
         auto mine = record(b, input("written by b", kDim, 43));
         ASSERT_TRUE(mine.ok());
         ok(record(a, input("written by a", kDim, 44)));
         ok(forget(b, rids[6]));
         ok(forget(a, *mine));
         EXPECT_FALSE(recall_by(b, 7, true).empty());
         EXPECT_FALSE(recall_by(a, 8, true).empty());
       }},
  };
  return table;
}

class OtherWritersTest : public ::testing::TestWithParam<bool> {};

INSTANTIATE_TEST_SUITE_P(Encryption, OtherWritersTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "encrypted" : "plain"; });

TEST_P(OtherWritersTest, EachWriteOfAnotherEngineReachesTheCacheAndIndex) {
  for (const Step& step : steps()) {
    TempDir dir;
    const std::string path = dir.file("shared.db");
    auto a = open_engine(path, kDim, GetParam());
    std::vector<std::string> rids;
    for (int i = 0; i < kBase; ++i) {
      RecordInput in = input("memory " + std::to_string(i), kDim, i);
      in.importance = 0.6 + 0.03 * i;
      auto rid = record(*a, in);
      ASSERT_TRUE(rid.ok());
      rids.push_back(*rid);
    }
    {
      // Old and never used, so that a recalibration lowers them.
      auto c = a->conn();
      ok(c->execute("UPDATE memories SET last_access = last_access - 8000000.0"));
    }
    a = open_engine(path, kDim, GetParam());
    auto b = open_engine(path, kDim, GetParam());
    step.run(*a, *b, rids);
    ok(b->catch_up_other_writers());
    auto fresh = open_engine(path, kDim, GetParam());
    expect_same_view(*b, *fresh, step.name);
    // An encrypted store's cache learns no rowids: it has no keyword stage.
    expect_rowids_known(*b, *fresh,
                        GetParam() ? std::vector<std::string>{} : std::vector<std::string>(rids.begin() + 7, rids.end()),
                        step.name);
    // A recall looks by itself, and what it returns is the fresh engine's.
    for (int seed : {1, 3, 5, 40}) {
      std::vector<RecallResult> seen = recall_by(*b, seed, false);
      std::vector<RecallResult> want = recall_by(*fresh, seed, false);
      ASSERT_EQ(seen.size(), want.size()) << step.name;
      for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i].rid, want[i].rid) << step.name << " rank " << i;
    }
  }
}

TEST_P(OtherWritersTest, ALookWithNoOtherWriterChangesNothing) {
  // B's own writes, its compactions and its looks leave the cache and the
  // index as a fresh open builds them; a look finds nothing to take in.
  TempDir dir;
  const std::string path = dir.file("alone.db");
  auto b = open_engine(path, kDim, GetParam());
  std::vector<std::string> rids;
  for (int i = 0; i < kBase; ++i) {
    auto rid = record(*b, input("memory " + std::to_string(i), kDim, i));
    ASSERT_TRUE(rid.ok());
    rids.push_back(*rid);
  }
  ok(forget(*b, rids[0]));
  ok(archive(*b, rids[1]));
  EXPECT_FALSE(recall_by(*b, 2, true).empty());
  ok(b->catch_up_other_writers());
  ok(b->catch_up_other_writers());
  auto fresh = open_engine(path, kDim, GetParam());
  expect_same_view(*b, *fresh, "alone");
}

TEST_P(OtherWritersTest, StatisticsCountWhatAnotherEngineWrote) {
  // The in-memory sizes agree with the table's counts and with an engine
  // opened afterwards, without a recall in between.
  TempDir dir;
  const std::string path = dir.file("shared.db");
  auto a = open_engine(path, kDim, GetParam());
  std::vector<std::string> rids;
  for (int i = 0; i < 6; ++i) {
    auto rid = record(*a, input("memory " + std::to_string(i), kDim, i));
    ASSERT_TRUE(rid.ok());
    rids.push_back(*rid);
  }
  auto b = open_engine(path, kDim, GetParam());
  ASSERT_TRUE(b->stats(std::nullopt).ok());
  for (int i = 6; i < 9; ++i) ASSERT_TRUE(record(*a, input("memory " + std::to_string(i), kDim, i)).ok());
  ok(forget(*a, rids[0]));
  ok(archive(*a, rids[1]));
  auto seen = b->stats(std::nullopt);
  ASSERT_TRUE(seen.ok());
  auto fresh = open_engine(path, kDim, GetParam());
  auto want = fresh->stats(std::nullopt);
  ASSERT_TRUE(want.ok());
  EXPECT_EQ(seen->active_memories, 8);
  EXPECT_EQ(seen->scoring_cache_entries, want->scoring_cache_entries);
  EXPECT_EQ(seen->vec_index_entries, want->vec_index_entries);
  EXPECT_EQ(seen->scoring_cache_entries, static_cast<uint64_t>(seen->active_memories + seen->consolidated_memories));
}

TEST_P(OtherWritersTest, ADamagedVectorIsLeftOutAndTheOtherNewMemoriesStillArrive) {
  // A stored vector this engine cannot read is left out of its index, as
  // open leaves it out, instead of failing every look from then on.
  struct Damage {
    const char* name;
    std::function<void(Bytes&)> apply;
    bool plain_left_out;  // a plain vector has no seal to break
  };
  const Damage damages[] = {
      {"one_byte_flipped", [](Bytes& b) { b[20] ^= 0x01; }, false},
      {"cut_short", [](Bytes& b) { b.resize(7); }, true},
      {"longer", [](Bytes& b) { b.resize(b.size() + 8, 0); }, true},
  };
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.name);
    TempDir dir;
    const std::string path = dir.file("shared.db");
    auto a = open_engine(path, kDim, GetParam());
    ok(record(*a, input("written before b opened", kDim, 1)));
    auto b = open_engine(path, kDim, GetParam());
    std::vector<std::string> added;
    for (int i = 0; i < 3; ++i) {
      auto rid = record(*a, input("new memory " + std::to_string(i), kDim, 20 + i));
      ASSERT_TRUE(rid.ok());
      added.push_back(*rid);
    }
    {
      auto c = a->conn();
      auto blob = c->query_row("SELECT embedding FROM memories WHERE rid = ?1",
                               [](const sql::Stmt& s) { return s.get_blob(0); }, added[1]);
      ASSERT_TRUE(blob.ok());
      d.apply(*blob);
      auto n = c->execute("UPDATE memories SET embedding = ?1 WHERE rid = ?2", *blob, added[1]);
      ASSERT_TRUE(n.ok()) << n.error().display();
      ASSERT_EQ(*n, 1);
    }
    ok(b->catch_up_other_writers());
    auto delta = b->search_state()->delta;
    EXPECT_TRUE(delta->live_vector(added[0]));
    EXPECT_EQ(!delta->live_vector(added[1]), GetParam() || d.plain_left_out);
    EXPECT_TRUE(delta->live_vector(added[2]));
    auto fresh = open_engine(path, kDim, GetParam());
    expect_same_view(*b, *fresh, d.name);
  }
}

// Memories received from a peer come without vectors; whichever engine on
// the file embeds them, every engine open on it ends with the vectors a
// fresh open builds, and the memories are found by meaning.
struct ReceivedCase {
  const char* name;
  // After A applied the peer's operations and B looked once.
  std::function<void(Keldarium& a, Keldarium& b)> run;
};

void embed_all(Keldarium& e) {
  auto n = embed_received_memories(e, 64);
  ASSERT_TRUE(n.ok()) << n.error().display();
}

const std::vector<ReceivedCase>& received_cases() {
  static const std::vector<ReceivedCase> table = {
      // A (say, a sync process) exits before its compactor embeds them: B,
      // whose own compactor took its first look at open, must do it.
      {"receiver_gone_before_embedding",
       [](Keldarium&, Keldarium& b) {
         EXPECT_TRUE(b.take_unembedded()) << "B's compactor is not told of the memories waiting";
         embed_all(b);
       }},
      // A embeds them after B's look, with a write that logs nothing.
      {"receiver_embeds_after_the_look",
       [](Keldarium& a, Keldarium& b) {
         embed_all(a);
         ok(b.catch_up_other_writers());
       }},
      // B read what to embed, then A stored its vectors first: B's store
      // finds them there and takes them in.
      {"both_embed_at_once",
       [](Keldarium& a, Keldarium& b) {
         auto pending = memories_without_embedding(b, 64);
         ASSERT_TRUE(pending.ok());
         ASSERT_FALSE(pending->empty());
         embed_all(a);
         for (const UnembeddedMemory& m : *pending) {
           auto v = vector_from_recipe(m.recipe, [&](const std::string& t) { return b.embed(t); });
           ASSERT_TRUE(v.ok());
           auto stored = store_received_embedding(b, m, *v);
           ASSERT_TRUE(stored.ok()) << stored.error().display();
         }
       }},
  };
  return table;
}

TEST_P(OtherWritersTest, ReceivedMemoriesGetTheirVectorsInEveryEngine) {
  for (const ReceivedCase& c : received_cases()) {
    TempDir dir;
    auto peer = open_engine(dir.file("peer.db"), kDim, false);
    std::vector<std::string> sent;
    for (const char* text : {"The invoice for March was paid late by the client.",
                             "Alice moved to Berlin last spring to join a startup."}) {
      RecordInput in = input(text, kDim, 60 + static_cast<int>(sent.size()));
      auto rid = record(*peer, in);
      ASSERT_TRUE(rid.ok());
      sent.push_back(*rid);
    }
    std::vector<replication::OplogEntry> ops;
    {
      auto conn = peer->conn();
      auto got = replication::extract_ops_since(*conn, peer->provider(), std::nullopt, std::nullopt, std::nullopt, 100);
      ASSERT_TRUE(got.ok());
      ops = *got;
    }
    const std::string path = dir.file("shared.db");
    auto a = maintenance_fixtures::open_with_embedder(path, kDim, GetParam());
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(record(*a, input("memory " + std::to_string(i), kDim, i)).ok());
    auto b = maintenance_fixtures::open_with_embedder(path, kDim, GetParam());
    // Its compactor's first look, at open, found nothing to embed.
    (void)b->take_unembedded();
    ASSERT_TRUE(replication::apply_ops(*a, ops).ok());
    ok(b->catch_up_other_writers());
    c.run(*a, *b);
    ok(b->catch_up_other_writers());
    auto fresh = open_engine(path, kDim, GetParam());
    EXPECT_EQ(scalar(*fresh, "SELECT COUNT(*) FROM memories WHERE embedding IS NULL"), 0) << c.name;
    expect_same_view(*b, *fresh, c.name);
    for (const std::string& rid : sent) EXPECT_TRUE(b->search_state()->delta->live_vector(rid)) << c.name;
  }
}

}  // namespace

}  // namespace other_writers_tests
