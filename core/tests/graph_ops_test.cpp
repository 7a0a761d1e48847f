// Graph operations: relations, entity look-ups, memory links, backfills and
// co-occurrence relations, each checked against the database and against the
// in-memory graph index, which must always equal a fresh build from the
// database.
#include <gtest/gtest.h>

#include <array>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/graph_ops.hpp"
#include "engine/lifecycle.hpp"
#include "engine/materializer.hpp"
#include "engine/mod.hpp"
#include "knowledge/graph_index.hpp"
#include "write_fixtures.hpp"

namespace graph_ops_tests {

namespace {

using namespace keldarium;
using knowledge::GraphIndex;
using write_fixtures::scalar;
using write_fixtures::SinkScope;
using write_fixtures::text_of;

// What an index says, by names: entities with their types, undirected
// neighbour pairs and memory links.
struct GraphView {
  std::map<std::string, std::string> entities;
  std::set<std::pair<std::string, std::string>> edges;
  std::set<std::pair<std::string, std::string>> links;
  bool operator==(const GraphView&) const = default;
};

GraphView view_of(const GraphIndex& g) {
  GraphView v;
  for (size_t id = 0; id < g.names().size(); ++id) {
    v.entities[g.names()[id]] = g.entity_types()[id];
    for (const auto& n : g.adjacency()[id]) {
      auto a = g.names()[id], b = g.names()[n.id];
      v.edges.insert(a < b ? std::pair{a, b} : std::pair{b, a});
    }
    for (uint32_t m : g.entity_memories(static_cast<uint32_t>(id))) v.links.insert({g.memory_rid(m), g.names()[id]});
  }
  return v;
}

std::ostream& operator<<(std::ostream& os, const GraphView& v) {
  os << "entities:";
  for (const auto& [n, t] : v.entities) os << " " << n << "/" << t;
  os << " edges:";
  for (const auto& [a, b] : v.edges) os << " " << a << "-" << b;
  os << " links:";
  for (const auto& [r, n] : v.links) os << " " << r << ":" << n;
  return os;
}

class GraphOpsTest : public ::testing::Test {
 protected:
  void SetUp() override { open(std::nullopt); }

  void open(std::optional<Key> key) {
    auto opened = Keldarium::open(":memory:", 4, key);
    ASSERT_TRUE(opened.ok()) << opened.error().display();
    engine = std::move(opened).value();
  }

  void exec(const std::string& sql) {
    auto c = engine->conn();
    auto r = c->exec_batch(sql);
    ASSERT_TRUE(r.ok()) << sql << ": " << r.error().display();
  }

  void memory(const std::string& rid, const std::string& text, const std::string& status = "active") {
    auto c = engine->conn();
    auto r = c->execute("INSERT INTO memories (rid, text, created_at, updated_at, last_access, consolidation_status) "
                        "VALUES (?1, ?2, 0, 0, 0, ?3)",
                        rid, text, status);
    ASSERT_TRUE(r.ok()) << r.error().display();
  }

  std::string relate_ok(const std::string& src, const std::string& dst, const std::string& rel, double w) {
    auto r = relate(*engine, src, dst, rel, w);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().display());
    return r.ok() ? *r : std::string();
  }

  // The live index must equal what a rebuild from the database would give.
  void expect_index_matches_db() {
    Result<GraphIndex> fresh = KeldariumError::database("unset");
    {
      auto c = engine->conn();
      fresh = GraphIndex::build_from_db(*c);
    }
    ASSERT_TRUE(fresh.ok()) << fresh.error().display();
    std::shared_lock lock(engine->graph_lock());
    ASSERT_NE(engine->graph_index(), nullptr);
    EXPECT_EQ(view_of(*engine->graph_index()), view_of(*fresh));
  }

  std::set<std::pair<std::string, std::string>> stored_links() {
    std::set<std::pair<std::string, std::string>> out;
    auto c = engine->conn();
    auto r = c->query_each("SELECT memory_rid, entity_name FROM memory_entities",
                           [&](const sql::Stmt& s) { out.insert({s.get_text(0), s.get_text(1)}); });
    EXPECT_TRUE(r.ok());
    return out;
  }

  std::unique_ptr<Keldarium> engine;
};

// A repeated relation keeps its row and id; the call reports that stored id,
// and so does its operation-log entry, payload keys in byte order.
TEST_F(GraphOpsTest, RepeatRelateUpdatesTheStoredRowAndReportsItsId) {
  std::string first = relate_ok("Alice Smith", "Acme", "works_at", 0.4);
  std::string second = relate_ok("Alice Smith", "Acme", "works_at", 0.9);
  EXPECT_FALSE(first.empty());
  EXPECT_EQ(second, first);

  auto edges = get_edges(*engine, "Alice Smith");
  ASSERT_TRUE(edges.ok());
  ASSERT_EQ(edges->size(), 1u);
  EXPECT_EQ((*edges)[0].edge_id, first);
  EXPECT_DOUBLE_EQ((*edges)[0].weight, 0.9);
  EXPECT_EQ((*edges)[0].rel_type, "works_at");

  EXPECT_EQ(scalar(*engine, "SELECT mention_count FROM entities WHERE name = 'Alice Smith'"), 2);
  EXPECT_EQ(scalar(*engine, "SELECT mention_count FROM entities WHERE name = 'Acme'"), 2);
  EXPECT_EQ(text_of(*engine, "SELECT entity_type FROM entities WHERE name = ?1", "Acme"), "organization");

  EXPECT_EQ(scalar(*engine, "SELECT COUNT(*) FROM oplog WHERE op_type = 'relate'"), 2);
  EXPECT_EQ(scalar(*engine, "SELECT COUNT(*) FROM oplog WHERE op_type = 'relate' AND target_rid <> '" + first + "'"),
            0);
  std::string payload =
      text_of(*engine, "SELECT payload FROM oplog WHERE op_type = ?1 ORDER BY rowid DESC LIMIT 1", "relate");
  auto json = nlohmann::json::parse(payload);
  EXPECT_EQ(json["edge_id"], first);
  EXPECT_EQ(json["weight"], 0.9);
  EXPECT_EQ(payload.rfind("{\"created_at\":", 0), 0u) << payload;
  EXPECT_LT(payload.find("\"dst\""), payload.find("\"edge_id\""));
  EXPECT_LT(payload.find("\"src\""), payload.find("\"weight\""));
  expect_index_matches_db();
}

// A known type survives a relation that classifies the entity otherwise; an
// "unknown" one takes the new type.
TEST_F(GraphOpsTest, RelateReplacesOnlyUnknownTypes) {
  exec("INSERT INTO entities (name, entity_type, first_seen, last_seen) VALUES ('Bob', 'person', 1, 1), "
       "('Paris', 'unknown', 1, 1)");
  ASSERT_TRUE(engine->rebuild_graph_index().ok());  // rows written by SQL bypass the index
  relate_ok("Paris", "Bob", "works_at", 1.0);  // would make Paris a person and Bob an organization
  EXPECT_EQ(text_of(*engine, "SELECT entity_type FROM entities WHERE name = ?1", "Bob"), "person");
  EXPECT_EQ(text_of(*engine, "SELECT entity_type FROM entities WHERE name = ?1", "Paris"), "person");
  EXPECT_EQ(scalar(*engine, "SELECT first_seen FROM entities WHERE name = 'Bob'"), 1);
  expect_index_matches_db();
}

// get_edges: either end matches, exactly; a tombstoned row stays hidden even
// after relate updates it.
TEST_F(GraphOpsTest, GetEdgesSkipsTombstonedRowsAndMatchesEitherEnd) {
  std::string hidden = relate_ok("Carol", "Oslo", "lives_in", 0.5);
  std::string shown = relate_ok("Dave", "Oslo", "visited", 0.7);
  exec("UPDATE claims SET tombstoned = 1 WHERE claim_id = '" + hidden + "'");
  EXPECT_EQ(relate_ok("Carol", "Oslo", "lives_in", 0.8), hidden);
  EXPECT_EQ(text_of(*engine, "SELECT CAST(weight AS TEXT) FROM claims WHERE claim_id = ?1", hidden), "0.8");

  struct Case {
    std::string entity;
    std::vector<std::string> ids;
  };
  for (const Case& c : std::vector<Case>{{"Oslo", {shown}}, {"Dave", {shown}}, {"Carol", {}}, {"oslo", {}}}) {
    auto edges = get_edges(*engine, c.entity);
    ASSERT_TRUE(edges.ok());
    std::vector<std::string> ids;
    for (const Edge& e : *edges) ids.push_back(e.edge_id);
    EXPECT_EQ(ids, c.ids) << c.entity;
  }
}

// The pattern is a literal fragment: "%", "_" and the backslash match only
// themselves.
TEST_F(GraphOpsTest, SearchEntitiesByPatternTypeAndLimit) {
  exec("INSERT INTO entities (name, entity_type, first_seen, last_seen, mention_count) VALUES "
       "('Alice', 'person', 1, 10, 3), ('Natalia', 'person', 1, 30, 1), ('Rust', 'tech', 1, 20, 2), "
       "('Bali', 'place', 1, 5, 1), ('50% off', 'concept', 1, 4, 1), ('500 club', 'concept', 1, 3, 1), "
       "('snake_case', 'tech', 1, 2, 1), ('snakeXcase', 'tech', 1, 1, 1), ('C:\\temp', 'place', 1, 0, 1)");
  struct Case {
    std::optional<std::string> pattern, type;
    uint64_t limit;
    std::vector<std::string> names;
  };
  const std::vector<Case> cases = {
      {"ali", std::nullopt, 20, {"Natalia", "Alice", "Bali"}},
      {"ali", "person", 20, {"Natalia", "Alice"}},
      {std::nullopt, "tech", 20, {"Rust", "snake_case", "snakeXcase"}},
      {"%", std::nullopt, 20, {"50% off"}},
      {"50%", std::nullopt, 20, {"50% off"}},
      {"50", std::nullopt, 20, {"50% off", "500 club"}},
      {"_", std::nullopt, 20, {"snake_case"}},
      {"e_c", "tech", 20, {"snake_case"}},
      {"\\", std::nullopt, 20, {"C:\\temp"}},
      {"C:\\t", std::nullopt, 20, {"C:\\temp"}},
      {"", std::nullopt, 2, {"Natalia", "Rust"}},
      {std::nullopt, std::nullopt, 20,
       {"Natalia", "Rust", "Alice", "Bali", "50% off", "500 club", "snake_case", "snakeXcase", "C:\\temp"}},
      {std::nullopt, std::nullopt, 0, {}},
      {"zzz", std::nullopt, 20, {}},
  };
  for (const Case& c : cases) {
    auto found = search_entities(*engine, c.pattern, c.type, c.limit);
    ASSERT_TRUE(found.ok()) << found.error().display();
    std::vector<std::string> names;
    for (const Entity& e : *found) names.push_back(e.name);
    EXPECT_EQ(names, c.names) << c.pattern.value_or("<none>") << " / " << c.type.value_or("<none>");
  }
  auto alice = search_entities(*engine, "Alice", std::nullopt, 1);
  ASSERT_TRUE(alice.ok());
  ASSERT_EQ(alice->size(), 1u);
  EXPECT_EQ((*alice)[0].entity_type, "person");
  EXPECT_EQ((*alice)[0].mention_count, 3);
  EXPECT_DOUBLE_EQ((*alice)[0].last_seen, 10.0);
}

// A search_entities pattern, the type asked for, and the names it finds.
struct SearchCase {
  std::string pattern;
  std::optional<std::string> type;
  std::vector<std::string> names;
};

void expect_searches(Keldarium& engine, const std::vector<SearchCase>& cases) {
  for (const SearchCase& c : cases) {
    auto found = search_entities(engine, c.pattern, c.type, 20);
    ASSERT_TRUE(found.ok()) << found.error().display();
    std::vector<std::string> names;
    for (const Entity& e : *found) names.push_back(e.name);
    EXPECT_EQ(names, c.names) << c.pattern << " / " << c.type.value_or("<none>");
  }
}

// A name drawn from a text holds its words joined by single spaces and the
// ASCII apostrophe; the name as the text wrote it finds it.
TEST_F(GraphOpsTest, SearchEntitiesFindsANameAsTheTextWroteIt) {
  exec("INSERT INTO entities (name, entity_type, first_seen, last_seen, mention_count) VALUES "
       "('Jean Luc Picard', 'person', 1, 40, 1), ('DB HOST', 'tech', 1, 30, 1), ('O''Brien', 'unknown', 1, 20, 1), "
       "('Dana', 'unknown', 1, 10, 1), ('snake_case', 'tech', 1, 5, 1)");
  const std::vector<SearchCase> cases = {
      {"Jean-Luc", std::nullopt, {"Jean Luc Picard"}},
      {"jean-luc picard", "person", {"Jean Luc Picard"}},
      {"jean-luc", "tech", {}},
      {"DB_HOST", std::nullopt, {"DB HOST"}},
      {"O\u2019Brien", std::nullopt, {"O'Brien"}},
      {"Dana\u2019s", std::nullopt, {"Dana"}},
      {"Luc-Jean", std::nullopt, {}},
      {"snake_case", std::nullopt, {"snake_case"}},
  };
  expect_searches(*engine, cases);
}

// A name is found by any case of its letters, not only of its ASCII ones,
// with or without a type; what LIKE found before is still found.
TEST_F(GraphOpsTest, SearchEntitiesFoldsEveryLetter) {
  exec("INSERT INTO entities (name, entity_type, first_seen, last_seen, mention_count) VALUES "
       "('Émile Zola', 'person', 1, 40, 1), ('Zürich', 'place', 1, 30, 1), ('Ólafur Arnalds', 'person', 1, 20, 1), "
       "('Carol', 'person', 1, 10, 1)");
  const std::vector<SearchCase> cases = {
      {"émile", std::nullopt, {"Émile Zola"}}, {"ZÜRICH", std::nullopt, {"Zürich"}},
      {"zürich", "place", {"Zürich"}},         {"zürich", "person", {}},
      {"ólafur", "person", {"Ólafur Arnalds"}}, {"CAROL", std::nullopt, {"Carol"}},
      {"o", std::nullopt, {"Émile Zola", "Carol"}},
      {"zurich", std::nullopt, {}},
  };
  expect_searches(*engine, cases);
}

// relate links the active memories that mention either end; a later
// memory is picked up by the full backfill, which counts every match, links
// already present included, and so returns the same number when run again.
TEST_F(GraphOpsTest, BackfillsLinkActiveMentionsAndCountEveryMatch) {
  auto none = backfill_memory_entities(*engine);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, 0u);

  memory("m1", "Met Alice Smith at the Acme office.");
  memory("m2", "acme shipped a release");
  memory("m3", "Alice Smith left Acme", "consolidated");
  memory("m4", "Alice alone");
  relate_ok("Alice Smith", "Acme", "works_at", 1.0);
  using Links = std::set<std::pair<std::string, std::string>>;
  EXPECT_EQ(stored_links(), (Links{{"m1", "Alice Smith"}, {"m1", "Acme"}, {"m2", "Acme"}}));
  expect_index_matches_db();

  memory("m5", "Acme hired alice smith");
  auto first = backfill_memory_entities(*engine);
  ASSERT_TRUE(first.ok()) << first.error().display();
  EXPECT_EQ(*first, 5u);  // m1 twice, m2, and the two new links of m5
  EXPECT_EQ(stored_links().size(), 5u);
  auto again = backfill_memory_entities(*engine);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, 5u);
  EXPECT_EQ(stored_links().size(), 5u);
  expect_index_matches_db();

  auto more = backfill_memory_entities_for(*engine, {"Acme", "Alice Smith"});
  ASSERT_TRUE(more.ok());
  EXPECT_EQ(*more, 0u);
}

// The two-name backfill links a memory exactly when the name is a run of
// its words, whatever the case, in ASCII texts and others alike: a name
// inside a longer word, or split by an apostrophe, is no mention.
TEST_F(GraphOpsTest, NamedBackfillLinksWholeWordMentionsOnly) {
  struct Case {
    const char* text;
    std::vector<std::string> linked;  // of the names below
  };
  const std::vector<Case> cases = {
      {"Met the ACME team at noon.", {"Acme"}},
      {"acme's crew came", {"Acme"}},  // the possessive is no part of the word
      {"acme2 came", {}},
      {"Acmes, xacme and acmecorp", {}},
      {"Café Acme opened downtown", {"Acme"}},
      {"ÀCME and Acmé are other names", {}},
      {"Alice   Smith met O'Brien", {"Alice Smith", "O'Brien"}},
      {"alice-smith and o'brien", {"Alice Smith", "O'Brien"}},
      {"Smith Alice met OBrien and O Brien", {}},
      {"ZOË PARK wrote to zoë park", {"Zoë Park"}},
      {"Zoe Park is not her", {}},
      {"Zoë Parkes is not her either", {}},
  };
  using Links = std::set<std::pair<std::string, std::string>>;
  Links want;
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string rid = "m" + std::to_string(i);
    memory(rid, cases[i].text);
    for (const std::string& name : cases[i].linked) want.insert({rid, name});
  }
  for (const std::array<std::string, 2>& names :
       {std::array<std::string, 2>{"Acme", "O'Brien"}, std::array<std::string, 2>{"Alice Smith", "Zoë Park"}}) {
    auto added = backfill_memory_entities_for(*engine, names);
    ASSERT_TRUE(added.ok()) << added.error().display();
  }
  EXPECT_EQ(stored_links(), want);
}

TEST_F(GraphOpsTest, LinkMemoryEntityIsIdempotent) {
  relate_ok("Rust", "Tokio", "uses", 1.0);
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(link_memory_entity(*engine, "m9", "Rust").ok());
  EXPECT_EQ(scalar(*engine, "SELECT COUNT(*) FROM memory_entities"), 1);
  {
    std::shared_lock lock(engine->graph_lock());
    EXPECT_EQ(engine->graph_index()->entities_for_memory("m9"), std::vector<std::string>{"Rust"});
  }
  expect_index_matches_db();
}

// Encrypted store: the two-name backfill skips a text that does not decrypt
// with a warning; the full backfill fails before writing anything.
TEST_F(GraphOpsTest, UndecryptableTextsAreSkippedByTheNamedBackfillOnly) {
  Key key{};
  key.fill(5);
  open(key);
  auto sealed = engine->encrypt_text("Tim met Ola");
  ASSERT_TRUE(sealed.ok());
  memory("m-sealed", *sealed);
  memory("m-plain", "Tim in plain text");
  SinkScope scope;
  auto added = backfill_memory_entities_for(*engine, {"Tim", "Ola"});
  ASSERT_TRUE(added.ok()) << added.error().display();
  EXPECT_EQ(*added, 2u);
  using Links = std::set<std::pair<std::string, std::string>>;
  EXPECT_EQ(stored_links(), (Links{{"m-sealed", "Tim"}, {"m-sealed", "Ola"}}));
  auto warnings = scope.sink->with_message("entity backfill skipped a memory whose text does not decrypt");
  ASSERT_EQ(warnings.size(), 2u);  // once per name
  for (const auto& w : warnings) {
    EXPECT_EQ(w.target, "keldarium::engine::graph_ops");
    EXPECT_EQ(w.fields.at("memory_rid"), "m-plain");
  }

  exec("INSERT INTO entities (name, entity_type, first_seen, last_seen) VALUES ('Tim', 'person', 1, 1)");
  memory("m-later", *engine->encrypt_text("Tim again"));
  auto full = backfill_memory_entities(*engine);
  EXPECT_FALSE(full.ok());
  EXPECT_EQ(stored_links().size(), 2u);
}

TEST_F(GraphOpsTest, AutoRelateWeighsCoOccurrence) {
  auto link = [&](const std::string& rid, const std::string& name) {
    ASSERT_TRUE(link_memory_entity(*engine, rid, name).ok());
  };
  for (int i = 0; i < 3; ++i) {
    link("a" + std::to_string(i), "Alpha");
    link("a" + std::to_string(i), "Beta");
  }
  for (int i = 0; i < 25; ++i) {
    link("c" + std::to_string(i), "Gamma");
    link("c" + std::to_string(i), "Delta");
  }
  exec("INSERT INTO entities (name, entity_type, first_seen, last_seen) VALUES ('Alpha', 'unknown', 1, 1), "
       "('Beta', 'unknown', 1, 1), ('Gamma', 'unknown', 1, 1), ('Delta', 'unknown', 1, 1)");

  auto none = auto_relate(*engine, false, 0);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->pairs_considered, 0u);

  auto dry = auto_relate(*engine, true, 500);
  ASSERT_TRUE(dry.ok());
  EXPECT_EQ(dry->pairs_considered, 2u);
  EXPECT_EQ(dry->edges_upserted, 0u);
  EXPECT_TRUE(dry->dry_run);
  EXPECT_EQ(scalar(*engine, "SELECT COUNT(*) FROM claims"), 0);

  SinkScope scope;
  auto wet = auto_relate(*engine, false, 500);
  ASSERT_TRUE(wet.ok()) << wet.error().display();
  EXPECT_EQ(wet->pairs_considered, 2u);
  EXPECT_EQ(wet->edges_upserted, 2u);
  EXPECT_FALSE(wet->dry_run);

  struct Case {
    std::string src, dst;
    double weight;
  };
  for (const Case& c : std::vector<Case>{{"Alpha", "Beta", 0.3}, {"Delta", "Gamma", 1.0}}) {
    auto edges = get_edges(*engine, c.src);
    ASSERT_TRUE(edges.ok());
    ASSERT_EQ(edges->size(), 1u) << c.src;
    EXPECT_EQ((*edges)[0].dst, c.dst);
    EXPECT_EQ((*edges)[0].rel_type, "co_occurs_with");
    EXPECT_NEAR((*edges)[0].weight, c.weight, 1e-12);
  }
  EXPECT_EQ(scalar(*engine, "SELECT COUNT(*) FROM oplog WHERE op_type = 'relate'"), 0);
  auto done = scope.sink->with_message("auto-relate pass complete");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].target, "keldarium::audit::graph");
  EXPECT_EQ(done[0].fields.at("pairs"), "2");
  EXPECT_EQ(done[0].fields.at("edges_upserted"), "2");
  expect_index_matches_db();
}

// A forgotten memory still has its rows in memory_entities, but its names
// co-occur nowhere any more: the pass relates only what the other memories
// (of any other status, or links to ids with no memory row) still say.
TEST_F(GraphOpsTest, AutoRelateLeavesForgottenMemoriesOut) {
  struct Case {
    std::string rid;
    std::optional<std::string> status;  // none: a link made by hand, no memory row
    std::string a, b;
  };
  const std::vector<Case> cases = {
      {"m-active-1", "active", "Ann", "Bergen"},     {"m-active-2", "active", "Ann", "Bergen"},
      {"m-gone-1", "tombstoned", "Ann", "Bergen"},   {"m-gone-2", "tombstoned", "Ann", "Tomas"},
      {"m-folded", "consolidated", "Ann", "Oslo"},   {"m-by-hand", std::nullopt, "Ann", "Lars"},
  };
  std::set<std::string> names;
  for (const Case& c : cases) {
    if (c.status) memory(c.rid, c.a + " and " + c.b, *c.status);
    ASSERT_TRUE(link_memory_entity(*engine, c.rid, c.a).ok());
    ASSERT_TRUE(link_memory_entity(*engine, c.rid, c.b).ok());
    names.insert(c.a);
    names.insert(c.b);
  }
  for (const std::string& n : names) {
    exec("INSERT INTO entities (name, entity_type, first_seen, last_seen) VALUES ('" + n + "', 'unknown', 1, 1)");
  }

  auto report = auto_relate(*engine, false, 500);
  ASSERT_TRUE(report.ok()) << report.error().display();
  EXPECT_EQ(report->pairs_considered, 3u);
  // Two live memories say Ann and Bergen, the forgotten third does not count.
  std::map<std::pair<std::string, std::string>, double> want = {
      {{"Ann", "Bergen"}, 0.2}, {{"Ann", "Oslo"}, 0.1}, {{"Ann", "Lars"}, 0.1}};
  std::map<std::pair<std::string, std::string>, double> got;
  auto edges = get_edges(*engine, "Ann");
  ASSERT_TRUE(edges.ok());
  for (const auto& e : *edges) {
    EXPECT_EQ(e.rel_type, "co_occurs_with");
    got[{e.src, e.dst}] = e.weight;
  }
  ASSERT_EQ(got.size(), want.size());
  for (const auto& [pair, weight] : want) {
    ASSERT_TRUE(got.count(pair)) << pair.first << "-" << pair.second;
    EXPECT_NEAR(got[pair], weight, 1e-12) << pair.first << "-" << pair.second;
  }
  EXPECT_TRUE(get_edges(*engine, "Tomas")->empty());
  expect_index_matches_db();
}


// Holds the thread that gives the warning for a text that does not decrypt
// (a backfill gives it between reading the texts and writing the links)
// until the test lets it go on.
class PauseAtSkippedText : public diag::Sink {
 public:
  void event(const diag::Event& e) override {
    if (e.message.find("does not decrypt") == std::string_view::npos) return;
    std::unique_lock lock(mu_);
    if (paused_) return;
    paused_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return go_; });
  }
  void wait_until_paused() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return paused_; });
  }
  void let_go() {
    std::lock_guard lock(mu_);
    go_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool paused_ = false;
  bool go_ = false;
};

// A backfill reads the texts first and writes the links it found later,
// with the writer. A memory corrected in between has the links of its new
// text only: the backfill does not bring back the link its old text gave.
TEST(GraphOpsBackfillTest, AMemoryCorrectedDuringABackfillKeepsOnlyItsNewTextsLinks) {
  struct Case {
    const char* name;
    std::function<Result<uint64_t>(Keldarium&)> backfill;
  };
  const std::vector<Case> cases = {
      {"names new to a pass", [](Keldarium& e) { return backfill_memory_entities_for_names(e, {"Lisbon"}); }},
      {"the names of a relation",
       [](Keldarium& e) { return backfill_memory_entities_for(e, {"Lisbon", "Maya Chen"}); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_fixtures::TempDir dir;
    auto e = write_fixtures::open_engine(dir.file("store.db"), 8, true);
    // A memory whose stored text no longer opens: the backfill warns of it.
    auto unreadable = record(*e, write_fixtures::input("harbour notes", 8, 1));
    ASSERT_TRUE(unreadable.ok());
    auto born = record(*e, write_fixtures::input("Maya Chen was born in Lisbon.", 8, 2));
    ASSERT_TRUE(born.ok());
    for (;;) {
      auto n = apply_pending_ops_once(*e, 64);
      ASSERT_TRUE(n.ok()) << n.error().display();
      if (*n == 0) break;
    }
    {
      auto conn = e->conn();
      ASSERT_TRUE(conn->execute("UPDATE memories SET text = 'not a sealed text' WHERE rid = ?1", *unreadable).ok());
      // Not linked yet to the names sought, so that every backfill looks at it.
      ASSERT_TRUE(conn->execute("DELETE FROM memory_entities WHERE memory_rid = ?1", *born).ok());
    }
    auto pause = std::make_shared<PauseAtSkippedText>();
    diag::set_sink(pause, diag::Level::Warn);
    Result<uint64_t> done = uint64_t{0};
    std::thread backfill([&] { done = c.backfill(*e); });
    pause->wait_until_paused();
    CorrectionInput fix;
    fix.rid = *born;
    fix.new_text = "Maya Chen was born in Porto.";
    fix.reason = "the certificate says Porto";
    auto corrected = correct(*e, fix);
    pause->let_go();
    backfill.join();
    diag::set_sink(nullptr);
    ASSERT_TRUE(corrected.ok()) << corrected.error().display();
    ASSERT_TRUE(done.ok()) << done.error().display();
    EXPECT_EQ(scalar(*e, "SELECT COUNT(*) FROM memory_entities WHERE entity_name = 'Lisbon' AND memory_rid = '" +
                             *born + "'"),
              0);
    // A backfill after the correction links the new text's names as ever.
    ASSERT_TRUE(c.backfill(*e).ok());
    EXPECT_EQ(scalar(*e, "SELECT COUNT(*) FROM memory_entities WHERE entity_name = 'Maya Chen' AND memory_rid = '" +
                             *born + "'"),
              1);
  }
}

}  // namespace

}  // namespace graph_ops_tests
