#include <gtest/gtest.h>

#include <cmath>
#include <shared_mutex>

#include "engine/batch.hpp"
#include "engine/embedding_hash.hpp"
#include "engine/env.hpp"
#include "engine/payload.hpp"
#include "engine/search_state.hpp"
#include "engine/session.hpp"
#include "knowledge/extract.hpp"
#include "knowledge/graph_index.hpp"
#include "vector/delta.hpp"
#include "write_fixtures.hpp"

namespace batch_tests {

namespace {

using namespace keldarium;
using namespace write_fixtures;
using nlohmann::json;

constexpr uint64_t kDim = 4;

std::vector<std::vector<std::string>> tokens_of(const std::vector<std::string>& names) {
  std::vector<std::vector<std::string>> out;
  for (const auto& n : names) out.push_back(knowledge::tokenize(n));
  return out;
}

TEST(BatchEntityMatchTest, KnownNamesMatchAsContiguousWordRuns) {
  const std::vector<std::string> known = {"New York", "Paris", "york", "", "flew to"};
  struct Case {
    std::string text;
    std::vector<std::string> linked_known;  // after the heuristic names
  };
  const Case cases[] = {
      {"we flew to new york today", {"New York", "york", "flew to"}},
      {"york, new jersey", {"york"}},
      {"paris is lovely", {"Paris"}},
      {"the paris's charm", {"Paris"}},  // a possessive is no part of the word
      {"the par'is charm", {}},          // an inner apostrophe is
      {"to flew", {}},            // order matters
      {"", {}},
  };
  // The batch road reads the names from the graph index's lead table; it
  // must link exactly what matching against the list of names links.
  knowledge::GraphIndex graph;
  for (const auto& n : known) graph.ensure_entity(n, "unknown", 1);
  for (const Case& c : cases) {
    auto got = match_batch_entities({c.text}, known, tokens_of(known));
    std::vector<std::vector<std::string>> words;
    auto from_graph = match_batch_heuristics({c.text}, words);
    add_known_entities(from_graph, words, graph);
    EXPECT_EQ(from_graph, got) << c.text;
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].heuristic, knowledge::extract_heuristic_entities(c.text)) << c.text;
    std::vector<std::string> want = got[0].heuristic;
    for (const auto& n : c.linked_known)
      if (std::find(want.begin(), want.end(), n) == want.end()) want.push_back(n);
    EXPECT_EQ(got[0].linked, want) << c.text;
  }
  // A heuristic name that is also known is linked once.
  auto both = match_batch_entities({"Lunch with Paris Hilton in Paris"}, {"Paris"}, tokens_of({"Paris"}));
  std::vector<std::string> linked = both[0].linked;
  EXPECT_EQ(std::count(linked.begin(), linked.end(), "Paris"), 1);
}

class BatchTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { e = open_engine(":memory:", kDim, GetParam()); }
  std::shared_ptr<Keldarium> e;
};

TEST_P(BatchTest, WritesRowsEntitiesGraphCacheAndOneOperation) {
  auto session = *session_start(*e, "ns", "c", json::object());
  {
    std::unique_lock lock(e->graph_lock());
    e->graph_index()->add_entity("New York", "unknown");
  }
  std::vector<RecordInput> items = {input("Alice Walker flew to new york today", kDim, 1, "ns"),
                                    input("Alice Walker stayed home", kDim, 2, "  "),
                                    input("nothing to see", kDim, 3, "ns")};
  items[0].metadata = json{{"k", "v"}};
  auto rids = record_batch(*e, items);
  ASSERT_TRUE(rids.ok()) << rids.error().display();
  ASSERT_EQ(rids->size(), 3u);

  // A blank namespace is filed under "default", as `record` files it.
  const std::string stored_ns[] = {"ns", "default", "ns"};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(*e->decrypt_text(text_of(*e, "SELECT text FROM memories WHERE rid = ?1", (*rids)[i])), items[i].text);
    EXPECT_EQ(text_of(*e, "SELECT namespace FROM memories WHERE rid = ?1", (*rids)[i]), stored_ns[i]);
    EXPECT_TRUE(e->scoring_cache().get((*rids)[i]).has_value());
    auto hits = e->search_state()->delta->search(items[i].embedding, 1);
    ASSERT_TRUE(hits.ok() && !hits->empty());
    EXPECT_EQ((*hits)[0].first, (*rids)[i]);
  }
  EXPECT_EQ(json::parse(*e->decrypt_text(text_of(*e, "SELECT metadata FROM memories WHERE rid = ?1", (*rids)[0]))),
            items[0].metadata);
  EXPECT_EQ(scalar(*e, "SELECT memory_count FROM sessions"), 2);
  // Two items name the same heuristic entity: two mentions.
  EXPECT_EQ(scalar(*e, "SELECT mention_count FROM entities WHERE name = 'Alice Walker'"), 2);
  EXPECT_EQ(scalar(*e, "SELECT COUNT(*) FROM entities WHERE name = 'New York'"), 0);  // linked, not upserted
  EXPECT_EQ(scalar(*e, "SELECT COUNT(*) FROM memory_entities"), 3);
  {
    std::shared_lock lock(e->graph_lock());
    auto linked = e->graph_index()->entities_for_memory((*rids)[0]);
    EXPECT_EQ(linked, (std::vector<std::string>{"Alice Walker", "New York"}));
  }
  // session_start, one "record" per item (its content sealed like the row,
  // so that peers receive it), record_batch.
  EXPECT_EQ(scalar(*e, "SELECT COUNT(*) FROM oplog"), 5);
  for (size_t i = 0; i < 3; ++i) {
    auto stored = json::parse(text_of(*e, "SELECT payload FROM oplog WHERE op_type = 'record' AND target_rid = ?1",
                                      (*rids)[i]));
    EXPECT_EQ(is_sealed_payload(stored), GetParam());
    auto opened = open_payload(e->provider(), stored);
    ASSERT_TRUE(opened.ok());
    EXPECT_EQ((*opened)["text"], items[i].text);
    EXPECT_EQ((*opened)["importance"], e->scoring_cache().get((*rids)[i])->importance);
    // The hash of the plain vector, whether or not the stored blob is sealed.
    auto hash = e->conn()->query_row(
        "SELECT embedding_hash FROM oplog WHERE op_type = 'record' AND target_rid = ?1",
        [](const sql::Stmt& s) { return s.get_blob(0); }, (*rids)[i]);
    ASSERT_TRUE(hash.ok());
    EXPECT_EQ(*hash, embedding_hash(items[i].embedding));
  }
  auto payload = json::parse(text_of(*e, "SELECT payload FROM oplog WHERE op_type = ?1", "record_batch"));
  EXPECT_EQ(payload, (json{{"count", 3}, {"rids", *rids}}));
  EXPECT_EQ(e->pending_ops(), 0);
}

TEST_P(BatchTest, EmptyBatchWritesNothing) {
  auto rids = record_batch(*e, {});
  ASSERT_TRUE(rids.ok());
  EXPECT_TRUE(rids->empty());
  EXPECT_EQ(scalar(*e, "SELECT COUNT(*) FROM oplog"), 0);
  EXPECT_EQ(scalar(*e, "SELECT COUNT(*) FROM namespace_importance_stats"), 0);
}

// What a batch can leave behind; a refused batch leaves none of it.
struct BatchFootprint {
  int64_t memories, entities, memory_entities, oplog, session_count, stats;
  size_t graph_links, cache;
  bool operator==(const BatchFootprint&) const = default;
};

BatchFootprint batch_footprint(Keldarium& e) {
  size_t links = 0;
  {
    std::shared_lock lock(e.graph_lock());
    links = e.graph_index()->linked_memory_count();
  }
  return {scalar(e, "SELECT COUNT(*) FROM memories"),
          scalar(e, "SELECT COALESCE(SUM(mention_count), 0) FROM entities"),
          scalar(e, "SELECT COUNT(*) FROM memory_entities"),
          scalar(e, "SELECT COUNT(*) FROM oplog"),
          scalar(e, "SELECT COALESCE(SUM(memory_count), 0) FROM sessions"),
          scalar(e, "SELECT COALESCE(SUM(count), 0) FROM namespace_importance_stats"),
          links,
          e.scoring_cache().size()};
}

TEST_P(BatchTest, RefusedBatchesLeaveNothing) {
  struct Case {
    std::string name;
    const char* delta_max;
    std::function<void(Keldarium&)> arrange;
    std::function<void(std::vector<RecordInput>&)> corrupt;
    std::string error;
    // How many items' statistics were written before the refusal: none when
    // the buffer has no room, which is known before anything is written.
    int calibrated;
  };
  const Case cases[] = {
      {"third vector has the wrong length", nullptr, [](Keldarium&) {},
       [](std::vector<RecordInput>& items) { items[2].embedding.pop_back(); },
       "invalid input: embedding dimension mismatch: expected 4, got 3", 0},
      {"second importance is not a number", nullptr, [](Keldarium&) {},
       [](std::vector<RecordInput>& items) { items[1].importance = std::nan(""); },
       "invalid input: inputs[1]: importance must be a finite number, got nan", 0},
      {"delta index cannot take the batch", "3", [](Keldarium&) {}, [](std::vector<RecordInput>&) {},
       "ingest queue full (3 pending ops, max=3); retry after 50ms", 0},
      {"second insert fails", nullptr,
       [](Keldarium& en) {
         auto c = en.conn();
         ASSERT_TRUE(c->exec_batch("CREATE TRIGGER fail_item BEFORE INSERT ON memories WHEN NEW.namespace = 'boom' "
                                   "BEGIN SELECT RAISE(ABORT, 'refused item'); END")
                         .ok());
       },
       [](std::vector<RecordInput>& items) { items[1].namespace_ = "boom"; }, "database error: refused item", 3},
      {"batch larger than the buffer, second insert fails", "2",
       [](Keldarium& en) {
         auto c = en.conn();
         ASSERT_TRUE(c->exec_batch("CREATE TRIGGER fail_item BEFORE INSERT ON memories WHEN NEW.namespace = 'boom' "
                                   "BEGIN SELECT RAISE(ABORT, 'refused item'); END")
                         .ok());
       },
       [](std::vector<RecordInput>& items) { items[1].namespace_ = "boom"; }, "database error: refused item", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<EnvScope> env;
    if (c.delta_max) env.emplace(kEnvDeltaMax, c.delta_max);
    auto en = open_engine(":memory:", kDim, GetParam());
    ASSERT_TRUE(session_start(*en, "ns", "c", json::object()).ok());
    ASSERT_TRUE(record_batch(*en, {input("Bob Marley sang", kDim, 1, "ns")}).ok());
    c.arrange(*en);
    BatchFootprint before = batch_footprint(*en);
    size_t delta_before = en->search_state()->delta->delta_len();

    std::vector<RecordInput> items = {input("Carol King wrote songs", kDim, 2, "ns"),
                                      input("Bob Marley sang again", kDim, 3, "ns"),
                                      input("Dave Grohl drummed", kDim, 4, "ns")};
    c.corrupt(items);
    auto rids = record_batch(*en, items);
    ASSERT_FALSE(rids.ok());
    EXPECT_EQ(rids.error().display(), c.error);

    BatchFootprint expected = before;
    expected.stats += c.calibrated;
    EXPECT_EQ(batch_footprint(*en), expected);
    // Vectors buffered before the refusal are tombstoned, so none is found.
    for (const auto& item : items) {
      if (item.embedding.size() != kDim) continue;
      auto hits = en->search_state()->delta->search(item.embedding, 5);
      ASSERT_TRUE(hits.ok());
      for (const auto& [rid, d] : *hits) {
        EXPECT_EQ(scalar(*en, "SELECT COUNT(*) FROM memories WHERE rid = '" + rid + "'"), 1) << rid;
      }
    }
    EXPECT_GE(en->search_state()->delta->delta_len(), delta_before);
    {
      auto conn = en->conn();
      EXPECT_FALSE(conn->in_transaction());
    }
    if (!c.delta_max) {
      ASSERT_TRUE(record_batch(*en, {input("later", kDim, 5, "ns")}).ok());
      EXPECT_EQ(scalar(*en, "SELECT COUNT(*) FROM memories"), before.memories + 1);
    }
  }
}

// A batch larger than the whole delta buffer is not refused (no retry could
// make room for it): it is written as one unit and its vectors are folded
// into the index, together with what the buffer held, before the call
// returns.
TEST_P(BatchTest, BatchLargerThanTheBufferReachesTheIndex) {
  EnvScope env(kEnvDeltaMax, "4");
  auto en = open_engine(":memory:", kDim, GetParam());
  ASSERT_TRUE(record_batch(*en, {input("buffered first", kDim, 1)}).ok());
  ASSERT_EQ(en->search_state()->delta->delta_len(), 1u);
  std::vector<RecordInput> items;
  for (int i = 0; i < 9; ++i) items.push_back(input("item " + std::to_string(i), kDim, 10 + i));
  auto rids = record_batch(*en, items);
  ASSERT_TRUE(rids.ok()) << rids.error().display();
  ASSERT_EQ(rids->size(), 9u);
  const DeltaIndex& delta = *en->search_state()->delta;
  EXPECT_EQ(delta.delta_len(), 0u);
  EXPECT_EQ(delta.sealed_len(), 0u);
  EXPECT_EQ(delta.cold()->live_count(), 10u);
  for (size_t i = 0; i < items.size(); ++i) {
    auto hits = delta.search(items[i].embedding, 1);
    ASSERT_TRUE(hits.ok() && !hits->empty());
    EXPECT_EQ((*hits)[0].first, (*rids)[i]);
  }
  EXPECT_EQ(scalar(*en, "SELECT COUNT(*) FROM memories"), 10);
  EXPECT_EQ(scalar(*en, "SELECT COUNT(*) FROM oplog WHERE op_type = 'record_batch'"), 2);
  // A batch that fits the buffer's capacity but not the room left is still
  // refused, and a retry once the buffer is folded succeeds.
  ASSERT_TRUE(record_batch(*en, {input("a", kDim, 30), input("b", kDim, 31)}).ok());
  auto refused = record_batch(*en, {input("c", kDim, 32), input("d", kDim, 33), input("e", kDim, 34)});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), ErrorKind::IngestQueueFull);
  ASSERT_TRUE(en->search_state()->delta->compact().ok());
  EXPECT_TRUE(record_batch(*en, {input("c", kDim, 32), input("d", kDim, 33), input("e", kDim, 34)}).ok());
}

// A row of `memories` as the caller wrote it (opened when sealed), with the
// importance as calibrated; the id and times are left out.
struct StoredRow {
  std::string type, text, metadata;
  Bytes embedding;
  double importance, half_life, valence, certainty;
  std::string ns, domain, source;
  std::optional<std::string> emotional_state;
  int64_t generation;
  bool operator==(const StoredRow&) const = default;
};

std::vector<std::pair<std::string, StoredRow>> stored_rows(Keldarium& e) {
  std::vector<std::pair<std::string, StoredRow>> out;
  auto c = e.conn();
  auto st = c->query_each(
      "SELECT rid, type, text, metadata, embedding, importance, half_life, valence, certainty, namespace, domain, "
      "source, emotional_state, embedding_generation FROM memories ORDER BY rowid",
      [&](const sql::Stmt& s) {
        StoredRow r{s.get_text(1), *e.decrypt_text(s.get_text(2)), *e.decrypt_text(s.get_text(3)),
                    *e.decrypt_embedding(s.get_blob(4)), s.get_double(5), s.get_double(6), s.get_double(7),
                    s.get_double(8), s.get_text(9), s.get_text(10), s.get_text(11), s.get_text_opt(12),
                    s.get_int(13)};
        out.emplace_back(s.get_text(0), std::move(r));
      });
  EXPECT_TRUE(st.ok());
  return out;
}

// The keyword index's answer to `query`: each hit's place among the rows and
// its rank.
std::vector<std::pair<int64_t, double>> keyword_hits(Keldarium& e, const std::string& query) {
  std::vector<std::pair<int64_t, double>> out;
  auto c = e.conn();
  auto st = c->query_each(
      "SELECT rowid - (SELECT MIN(rowid) FROM memories), rank FROM memories_fts WHERE memories_fts MATCH ?1 "
      "ORDER BY rank, rowid",
      [&](const sql::Stmt& s) { out.emplace_back(s.get_int(0), s.get_double(1)); }, query);
  EXPECT_TRUE(st.ok());
  return out;
}

// A batch's rows go in by several rows a statement; whatever the size, they
// are stored in input order, each as `record` stores the same input, and the
// keyword index ranks them as it ranks single records.
TEST_P(BatchTest, RowsFollowTheInputAndAreStoredAsSingleRecordsAre) {
  const char* words[] = {"harbour", "lantern", "orchard", "harbour lantern", "quiet orchard harbour"};
  for (size_t size : {1, 31, 32, 33, 64, 65}) {
    SCOPED_TRACE(size);
    std::vector<RecordInput> items;
    for (size_t i = 0; i < size; ++i) {
      RecordInput in = input("note " + std::to_string(i) + " on the " + words[i % 5] + " and the " + words[i % 3],
                             kDim, static_cast<int>(i), i % 3 ? "ns" : "default");
      in.importance = static_cast<double>(i % 10) / 10;
      in.valence = static_cast<double>(i % 7) / 7 - 0.5;
      in.half_life = 3600.0 * static_cast<double>(1 + i % 4);
      in.certainty = static_cast<double>(i % 9) / 9;
      in.domain = i % 2 ? "code" : "general";
      in.source = i % 2 ? "agent" : "user";
      in.memory_type = i % 2 ? "semantic" : "episodic";
      if (i % 4 == 1) in.emotional_state = "glad";
      in.metadata = json{{"at", i}};
      items.push_back(std::move(in));
    }
    EnvScope env(kEnvDeltaMax, "1024");
    auto batch = open_engine(":memory:", kDim, GetParam());
    auto single = open_engine(":memory:", kDim, GetParam());
    auto rids = record_batch(*batch, items);
    ASSERT_TRUE(rids.ok()) << rids.error().display();
    for (const RecordInput& in : items) ASSERT_TRUE(record(*single, in).ok());

    auto got = stored_rows(*batch);
    auto want = stored_rows(*single);
    ASSERT_EQ(got.size(), size);
    ASSERT_EQ(want.size(), size);
    for (size_t i = 0; i < size; ++i) {
      EXPECT_EQ(got[i].first, (*rids)[i]) << i;
      EXPECT_EQ(got[i].second.text, items[i].text) << i;
      EXPECT_EQ(got[i].second, want[i].second) << i;
    }
    if (!GetParam()) {
      EXPECT_EQ(keyword_hits(*batch, "note").size(), size);
      for (const char* query : {"harbour", "lantern OR orchard", "quiet", "note", "\"the harbour\""}) {
        EXPECT_EQ(keyword_hits(*batch, query), keyword_hits(*single, query)) << query;
      }
    }
  }
}

// An item refused in a later statement of the batch takes the rows of the
// earlier ones, and their keyword entries, with it.
TEST_P(BatchTest, AnItemRefusedPastTheFirstStatementLeavesNoRow) {
  {
    auto c = e->conn();
    ASSERT_TRUE(c->exec_batch("CREATE TRIGGER fail_item BEFORE INSERT ON memories WHEN NEW.namespace = 'boom' "
                              "BEGIN SELECT RAISE(ABORT, 'refused item'); END")
                    .ok());
  }
  std::vector<RecordInput> items;
  for (int i = 0; i < 40; ++i) items.push_back(input("item " + std::to_string(i), kDim, i, i == 35 ? "boom" : "ns"));
  auto rids = record_batch(*e, items);
  ASSERT_FALSE(rids.ok());
  EXPECT_EQ(rids.error().display(), "database error: refused item");
  EXPECT_EQ(scalar(*e, "SELECT COUNT(*) FROM memories"), 0);
  EXPECT_EQ(scalar(*e, "SELECT COUNT(*) FROM memories_fts_docsize"), 0);
  EXPECT_EQ(scalar(*e, "SELECT COUNT(*) FROM oplog"), 0);
}

INSTANTIATE_TEST_SUITE_P(Encryption, BatchTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? std::string("Encrypted") : std::string("Plain"); });

}  // namespace

}  // namespace batch_tests
