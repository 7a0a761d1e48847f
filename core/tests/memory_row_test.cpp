/*
 * Checks how a stored memories row becomes a Memory and how the learned weights are read,
 * including the errors that badly typed columns give. map_row selects the shared projection for
 * one rid and hands the statement to row_to_memory_decrypted, so the plain and the encrypted runs
 * go through the same path. Each damaged row gets a store of its own, whereas the weights test
 * changes a single store step by step, so its steps depend on their order.
 */
#include <gtest/gtest.h>

#include "engine/learning.hpp"
#include "engine/memory_row.hpp"
#include "recall_fixture.hpp"

namespace memory_row_tests {

namespace {

using namespace recall_test;
using nlohmann::json;

// The column order of kMemoryProjection fixes the index numbers in the error texts expected below,
// so reordering the projection changes those texts too.
Result<Memory> map_row(Keldarium& e, const std::string& rid) {
  auto c = e.conn();
  auto row = c->query_row(std::string("SELECT ") + kMemoryProjection + " FROM memories WHERE rid = ?1",
                          [&](const sql::Stmt& st) { return row_to_memory_decrypted(e, st); }, rid);
  if (!row.ok()) return row.error();
  return *row;
}

class MemoryRowTest : public ::testing::TestWithParam<bool> {};

TEST_P(MemoryRowTest, MappingTable) {
  RecallStore store(GetParam());
  store.add({.rid = "full", .vec = {1, 0, 0, 0}, .importance = 0.7, .valence = -0.2, .text = "plain words",
             .metadata = R"({"a":[1,2]})", .emotional_state = "calm"});
  store.add({.rid = "notjson", .text = "x", .metadata = "hello"});
  auto full = map_row(store.e(), "full");
  ASSERT_TRUE(full.ok()) << full.error().display();
  EXPECT_EQ(full->text, "plain words");
  EXPECT_EQ(full->metadata, json::parse(R"({"a":[1,2]})"));
  EXPECT_EQ(full->importance, 0.7);
  EXPECT_EQ(full->emotional_state, "calm");
  EXPECT_EQ(full->consolidation_status, "active");
  EXPECT_EQ(full->storage_tier, "hot");
  EXPECT_FALSE(full->consolidated_into || full->session_id || full->due_at || full->temporal_kind);
  auto notjson = map_row(store.e(), "notjson");
  ASSERT_TRUE(notjson.ok());
  // Text that is not JSON, here "hello", maps to an empty object instead of an error. A NULL in
  // the same column does fail, as the cases below show.
  EXPECT_EQ(notjson->metadata, json::object());

  struct Case {
    const char* name;
    const char* update;
    std::optional<std::string> error;  // none: maps
  };
  // The third case spoils two columns at once, index 12 and index 14, and expects the message for
  // 12: the mapping stops at the first bad column in projection order.
  const Case cases[] = {
      {"integer importance maps to a float", "UPDATE memories SET importance = 1 WHERE rid = 'full'", std::nullopt},
      {"real access count fails", "UPDATE memories SET access_count = 1.5 WHERE rid = 'full'",
       "database error: Invalid column type Real at index: 8, name: access_count"},
      {"NULL metadata fails first", "UPDATE memories SET metadata = NULL, certainty = 'x' WHERE rid = 'full'",
       "database error: Invalid column type Null at index: 12, name: metadata"},
      {"text certainty fails", "UPDATE memories SET certainty = 'x' WHERE rid = 'full'",
       "database error: Invalid column type Text at index: 14, name: certainty"},
  };
  for (const Case& c : cases) {
    RecallStore fresh(GetParam());
    fresh.add({.rid = "full", .text = "t"});
    {
      // The block ends this connection handle's life before map_row asks the engine for its own.
      auto conn = fresh.e().conn();
      ASSERT_TRUE(conn->execute(c.update).ok()) << c.name;
    }
    auto m = map_row(fresh.e(), "full");
    if (!c.error) {
      EXPECT_TRUE(m.ok()) << c.name;
    } else {
      ASSERT_FALSE(m.ok()) << c.name;
      EXPECT_EQ(m.error().display(), *c.error) << c.name;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Encryption, MemoryRowTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Encrypted" : "Plain"; });

TEST(LearnedWeightsTest, StoredRowDefaultsAndErrors) {
  RecallStore store(false);
  auto w = load_learned_weights(store.e());
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(*w, LearnedWeights{});
  {
    auto c = store.e().conn();
    ASSERT_TRUE(c->execute("UPDATE learned_weights SET w_sim = 0.6, keyword_boost = 0.4, generation = 7").ok());
  }
  w = load_learned_weights(store.e());
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(w->w_sim, 0.6);
  EXPECT_EQ(w->keyword_boost, 0.4);
  EXPECT_EQ(w->generation, 7);
  {
    // An empty table is a normal state that yields the defaults; only the dropped table further
    // down is an error.
    auto c = store.e().conn();
    ASSERT_TRUE(c->execute("DELETE FROM learned_weights").ok());
  }
  w = load_learned_weights(store.e());
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(*w, LearnedWeights{}) << "no row: the defaults";
  {
    auto c = store.e().conn();
    ASSERT_TRUE(c->execute("DROP TABLE learned_weights").ok());
  }
  w = load_learned_weights(store.e());
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().kind(), ErrorKind::Database);
  // Recall stops at its start when the weights cannot be read.
  store.add({.rid = "m", .vec = {1, 0, 0, 0}});
  auto got = store.recall({1, 0, 0, 0}, 3);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().kind(), ErrorKind::Database);
}

}  // namespace

}  // namespace memory_row_tests
