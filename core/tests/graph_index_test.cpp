// The in-memory entity graph: its mutating operations, readers, breadth-first
// expansion and proximity, the build from the database, and the promise that
// ties them together: after every write the engine makes, the index it keeps
// in memory holds what a build from the same rows would hold.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "base/sqlite.hpp"
#include "knowledge/extract.hpp"
#include "knowledge/graph_index.hpp"

namespace keldarium::knowledge {
inline void PrintTo(const BfsHit& h, std::ostream* os) {
  *os << "{" << h.name << ", " << int{h.hops} << ", " << h.score << "}";
}
}  // namespace keldarium::knowledge

namespace graph_index_tests {

namespace {

using namespace keldarium;
using knowledge::BfsHit;
using knowledge::GraphIndex;
using Names = std::vector<std::string>;

// The graph tables as the engine's schema declares them.
constexpr const char* kGraphSchema = R"sql(
CREATE TABLE IF NOT EXISTS claims (
  claim_id TEXT PRIMARY KEY,
  src TEXT NOT NULL,
  dst TEXT NOT NULL,
  rel_type TEXT NOT NULL,
  weight REAL NOT NULL DEFAULT 1.0,
  created_at REAL NOT NULL,
  tombstoned INTEGER NOT NULL DEFAULT 0,
  polarity INTEGER NOT NULL DEFAULT 1,
  modality TEXT NOT NULL DEFAULT 'asserted',
  valid_from REAL,
  valid_to REAL,
  extractor TEXT NOT NULL DEFAULT 'manual',
  extractor_version TEXT,
  confidence_band TEXT NOT NULL DEFAULT 'medium',
  source_memory_rid TEXT,
  span_start INTEGER,
  span_end INTEGER,
  namespace TEXT NOT NULL DEFAULT 'default',
  proposition_id TEXT REFERENCES propositions(proposition_id),
  regime_tag TEXT NOT NULL DEFAULT 'default',
  self_generated INTEGER NOT NULL DEFAULT 0,
  source_lineage TEXT NOT NULL DEFAULT '[]',
  modality_signal TEXT NOT NULL DEFAULT 'text',
  UNIQUE(src, dst, rel_type, extractor, polarity, namespace)
);
CREATE VIEW IF NOT EXISTS edges AS SELECT claim_id AS edge_id, src, dst, rel_type, weight, created_at, tombstoned,
  polarity, modality, valid_from, valid_to, extractor, extractor_version, confidence_band, source_memory_rid,
  span_start, span_end, namespace FROM claims;
CREATE TABLE IF NOT EXISTS entities (
  name TEXT PRIMARY KEY,
  entity_type TEXT DEFAULT 'unknown',
  first_seen REAL NOT NULL,
  last_seen REAL NOT NULL,
  mention_count INTEGER NOT NULL DEFAULT 1,
  metadata TEXT DEFAULT '{}'
);
CREATE INDEX IF NOT EXISTS idx_entities_type ON entities(entity_type);
CREATE TABLE IF NOT EXISTS memory_entities (
  memory_rid TEXT NOT NULL,
  entity_name TEXT NOT NULL,
  PRIMARY KEY (memory_rid, entity_name)
);
CREATE INDEX IF NOT EXISTS idx_memory_entities_entity ON memory_entities(entity_name);
CREATE INDEX IF NOT EXISTS idx_memory_entities_rid ON memory_entities(memory_rid);
CREATE TABLE IF NOT EXISTS memories (
  rid TEXT PRIMARY KEY,
  consolidation_status TEXT NOT NULL DEFAULT 'active'
);
)sql";

std::unique_ptr<sql::Connection> graph_db() {
  auto conn = sql::Connection::open(":memory:");
  EXPECT_TRUE(conn.ok());
  EXPECT_TRUE((*conn)->exec_batch(kGraphSchema).ok());
  return std::move(conn).value();
}

GraphIndex build(sql::Connection& db) {
  auto g = GraphIndex::build_from_db(db);
  EXPECT_TRUE(g.ok()) << (g.ok() ? "" : g.error().display());
  return g.ok() ? std::move(g).value() : GraphIndex{};
}

// The index read back by names, so that two indexes with different dense ids
// and adjacency orders compare equal when they hold the same graph.
struct EntityView {
  std::string type;
  uint32_t mentions = 0;
  std::map<std::string, std::multiset<float>> neighbours;  // name -> weights of its entries
  std::set<std::string> memories;
  bool operator==(const EntityView&) const = default;
};
struct GraphView {
  std::map<std::string, EntityView> entities;
  std::map<std::string, std::set<std::string>> memory_links;  // memory -> entity names
  bool operator==(const GraphView&) const = default;
};

GraphView view_of(const GraphIndex& g) {
  GraphView v;
  for (size_t id = 0; id < g.entity_count(); ++id) {
    EntityView& e = v.entities[g.names()[id]];
    e.type = g.entity_types()[id];
    e.mentions = g.mention_counts()[id];
    for (const auto& n : g.adjacency()[id]) e.neighbours[g.names()[n.id]].insert(n.weight);
    for (uint32_t m : g.entity_memories(static_cast<uint32_t>(id))) e.memories.insert(g.memory_rid(m));
  }
  g.for_each_memory([&](std::string_view rid, std::span<const uint32_t> ids) {
    for (uint32_t id : ids) v.memory_links[std::string(rid)].insert(g.names()[id]);
  });
  return v;
}

// The memories linked to an entity, in link order.
std::vector<std::string> memories_of(const GraphIndex& g, std::string_view name) {
  std::vector<std::string> out;
  for (uint32_t m : g.entity_memories(*g.id_of(name))) out.push_back(g.memory_rid(m));
  return out;
}

std::string dump(const GraphView& v) {
  std::string out;
  for (const auto& [name, e] : v.entities) {
    out += name + " [" + e.type + " x" + std::to_string(e.mentions) + "] ->";
    for (const auto& [n, ws] : e.neighbours) {
      for (float w : ws) out += " " + n + ":" + std::to_string(w);
    }
    out += " | mem:";
    for (const auto& m : e.memories) out += " " + m;
    out += "\n";
  }
  return out;
}

// A store that applies each engine write twice: the SQL the engine runs and
// the index call it makes. Times only move last_seen, which the index does not
// hold, so one fixed time serves.
class Mirror {
 public:
  Mirror() : db_(graph_db()) {}

  // A relation written by relate: claim upsert, both entity upserts, then the
  // index's entities and edge.
  void relate(const std::string& src, const std::string& dst, const std::string& rel, double weight) {
    const auto [src_type, dst_type] = knowledge::classify_with_relationship(src, dst, rel);
    run("INSERT INTO claims (claim_id, src, dst, rel_type, weight, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6) "
        "ON CONFLICT(src, dst, rel_type, extractor, polarity, namespace) DO UPDATE SET weight = ?5, created_at = ?6",
        "c" + std::to_string(++claims_), src, dst, rel, weight, 1.0);
    upsert_relation_entity(src, src_type);
    upsert_relation_entity(dst, dst_type);
    live_.add_entity(src, src_type);
    live_.add_entity(dst, dst_type);
    live_.add_edge(src, dst, static_cast<float>(weight));
  }

  // A recorded memory as the materializer applies it: its extracted entities
  // upserted and linked.
  void record(const std::string& rid, const std::string& text) {
    for (const std::string& name : knowledge::extract_heuristic_entities(text)) {
      const std::string type = knowledge::classify_entity_type(name);
      run("INSERT INTO entities (name, entity_type, first_seen, last_seen, mention_count) VALUES (?1, ?2, ?3, ?3, 1) "
          "ON CONFLICT(name) DO UPDATE SET last_seen = ?3, mention_count = mention_count + 1, entity_type = CASE WHEN "
          "entity_type = 'unknown' AND ?2 != 'unknown' THEN ?2 ELSE entity_type END",
          name, type, 1.0);
      run("INSERT OR IGNORE INTO memory_entities (memory_rid, entity_name) VALUES (?1, ?2)", rid, name);
      live_.add_entity(name, type);
      live_.link_memory(rid, name);
    }
  }

  // A single link write (a backfill match or link_memory_entity).
  void link(const std::string& rid, const std::string& name) {
    run("INSERT OR IGNORE INTO memory_entities (memory_rid, entity_name) VALUES (?1, ?2)", rid, name);
    live_.link_memory(rid, name);
  }

  // Forgetting tombstones the memory row and unlinks it in memory only; the
  // link rows stay in the database, so a build still holds them.
  // The memory's row is tombstoned; its links stay in the table.
  void forget(const std::string& rid) {
    run("INSERT INTO memories (rid, consolidation_status) VALUES (?1, 'tombstoned') ON CONFLICT(rid) DO UPDATE SET "
        "consolidation_status = 'tombstoned'",
        rid);
    live_.unlink_memory(rid);
  }

  // The index a build makes from the rows.
  GraphIndex rebuilt() { return build(*db_); }

  const GraphIndex& live() const { return live_; }
  sql::Connection& db() { return *db_; }

 private:
  void upsert_relation_entity(const std::string& name, const std::string& type) {
    run("INSERT INTO entities (name, entity_type, first_seen, last_seen) VALUES (?1, ?2, ?3, ?4) ON CONFLICT(name) DO "
        "UPDATE SET last_seen = ?4, mention_count = mention_count + 1, entity_type = CASE WHEN entities.entity_type = "
        "'unknown' THEN ?2 ELSE entities.entity_type END",
        name, type, 1.0, 1.0);
  }
  template <typename... A>
  void run(const char* sql_text, A&&... args) {
    auto r = db_->execute(sql_text, std::forward<A>(args)...);
    ASSERT_TRUE(r.ok()) << r.error().display();
  }

  std::unique_ptr<sql::Connection> db_;
  GraphIndex live_;
  int claims_ = 0;
};

// Every kind of write, one after another; after each, the live index and a
// fresh build agree entity by entity. Where a pair holds one live claim the
// weights agree too; where it holds several, the build has one entry per claim
// and the live index the last weight written, which is among them.
TEST(GraphIndexTest, LiveIndexMatchesBuildAfterEveryWrite) {
  struct Step {
    const char* what;
    std::function<void(Mirror&)> apply;
  };
  const Step steps[] = {
      {"record names", [](Mirror& m) { m.record("m1", "Alice Smith met Bob at Acme Corp."); }},
      {"record repeats", [](Mirror& m) { m.record("m2", "Alice Smith and Python."); }},
      {"relate new pair", [](Mirror& m) { m.relate("Alice Smith", "Acme Corp", "works_at", 0.4); }},
      {"relate again, new weight", [](Mirror& m) { m.relate("Alice Smith", "Acme Corp", "works_at", 0.9); }},
      {"relate a name never recorded", [](Mirror& m) { m.relate("Bob", "Zurich", "lives_in", 0.5); }},
      {"relate self", [](Mirror& m) { m.relate("Python", "Python", "depends_on", 0.3); }},
      {"link existing entity", [](Mirror& m) { m.link("m3", "Python"); }},
      {"link repeated", [](Mirror& m) { m.link("m1", "Alice Smith"); }},
      {"record after relations", [](Mirror& m) { m.record("m3", "Bob went to Zurich with Alice Smith."); }},
      {"forget a memory", [](Mirror& m) { m.forget("m1"); }},
      {"forget unknown memory", [](Mirror& m) { m.forget("nope"); }},
      {"record after forget", [](Mirror& m) { m.record("m4", "Acme Corp hired Bob."); }},
  };
  Mirror m;
  for (const Step& s : steps) {
    s.apply(m);
    const GraphView live = view_of(m.live());
    const GraphView built = view_of(m.rebuilt());
    EXPECT_EQ(live, built) << "after: " << s.what << "\nlive:\n" << dump(live) << "built:\n" << dump(built);
  }
  // The forgotten memory is gone from the live index, its entities remain.
  EXPECT_TRUE(m.live().entities_for_memory("m1").empty());
  EXPECT_TRUE(m.live().entity_type("Acme Corp").has_value());
}

TEST(GraphIndexTest, SeveralClaimsOnOnePairKeepOneLiveEntry) {
  Mirror m;
  m.relate("Ann", "Bob", "knows", 0.5);
  m.relate("Bob", "Ann", "mentors", 0.9);
  const GraphView live = view_of(m.live());
  const GraphView built = view_of(m.rebuilt());
  ASSERT_EQ(live.entities.size(), built.entities.size());
  for (const auto& [name, e] : live.entities) {
    const EntityView& b = built.entities.at(name);
    EXPECT_EQ(e.type, b.type) << name;
    EXPECT_EQ(e.mentions, b.mentions) << name;
    ASSERT_EQ(e.neighbours.size(), b.neighbours.size()) << name;
    for (const auto& [n, ws] : e.neighbours) {
      ASSERT_EQ(ws.size(), 1u) << name;
      EXPECT_EQ(*ws.begin(), 0.9f);
      EXPECT_EQ(b.neighbours.at(n), (std::multiset<float>{0.5f, 0.9f})) << name;
    }
  }
}

// Links written for a name with no entity row (link_memory_entity checks
// nothing) create an "unknown" entity in memory; a build skips such links.
TEST(GraphIndexTest, LinkToNameWithoutRowIsLiveOnly) {
  Mirror m;
  m.link("m1", "Ghost");
  EXPECT_EQ(m.live().entity_type("Ghost"), "unknown");
  EXPECT_EQ(m.live().entities_for_memory("m1"), Names{"Ghost"});
  const GraphIndex built = m.rebuilt();
  EXPECT_EQ(built.entity_count(), 0u);
  EXPECT_TRUE(built.entities_for_memory("m1").empty());
}

TEST(GraphIndexTest, AddEntityTypeAndCount) {
  struct Case {
    std::string stored, given, type_after;
  };
  const Case cases[] = {
      {"unknown", "person", "person"},
      {"tech", "person", "tech"},
      {"person", "unknown", "person"},
      {"unknown", "unknown", "unknown"},
      {"unknown", "", ""},
  };
  for (const Case& c : cases) {
    GraphIndex g;
    g.add_entity("E", c.stored);
    g.add_entity("E", c.given);
    EXPECT_EQ(g.entity_type("E"), c.type_after) << c.stored << " + " << c.given;
    EXPECT_EQ(g.mention_counts()[0], 2u);
  }
  // Entities made by a link or an edge start unknown with no mention.
  GraphIndex g;
  g.link_memory("m", "Linked");
  g.add_edge("A", "B", 1.0f);
  for (const char* name : {"Linked", "A", "B"}) {
    const uint32_t id = *g.id_of(name);
    EXPECT_EQ(g.entity_types()[id], "unknown");
    EXPECT_EQ(g.mention_counts()[id], 0u);
  }
  g.add_entity("Linked", "person");
  EXPECT_EQ(g.mention_counts()[*g.id_of("Linked")], 1u);
  EXPECT_EQ(g.entity_type("Linked"), "person");
  EXPECT_EQ(g.names(), (Names{"Linked", "A", "B"}));  // dense ids in creation order
  EXPECT_EQ(g.ensure_entity("A", "tech", 7), 1u);      // an existing name keeps everything
  EXPECT_EQ(g.entity_type("A"), "unknown");
  EXPECT_FALSE(g.entity_type("Nobody").has_value());
}

TEST(GraphIndexTest, AddEdgeReplacesEarlierEntries) {
  GraphIndex g;
  g.add_edge("a", "c", 0.2f);
  g.add_edge("a", "b", 0.5f);
  g.add_edge("b", "a", 0.9f);
  const uint32_t a = *g.id_of("a"), b = *g.id_of("b"), c = *g.id_of("c");
  const auto& la = g.adjacency()[a];
  ASSERT_EQ(la.size(), 2u);
  EXPECT_EQ(la[0].id, b);
  EXPECT_EQ(la[0].weight, 0.9f);
  EXPECT_EQ(la[1].id, c);
  ASSERT_EQ(g.adjacency()[b].size(), 1u);
  EXPECT_EQ(g.adjacency()[b][0].id, a);
  EXPECT_EQ(g.adjacency()[b][0].weight, 0.9f);
  EXPECT_EQ(g.edge_count(), 2u);
  // The list stays in name order, however the edges came: b before c.
  const auto hits = g.expand_bfs(Names{"a"}, 1, 30);
  EXPECT_EQ(hits, (std::vector<BfsHit>{{"a", 0, 1.0}, {"b", 1, 0.9f}, {"c", 1, 0.2f}}));

  GraphIndex self;
  self.add_edge("s", "s", 0.3f);
  self.add_edge("s", "s", 0.4f);
  ASSERT_EQ(self.adjacency()[0].size(), 2u);
  EXPECT_EQ(self.adjacency()[0][0].weight, 0.4f);
  EXPECT_EQ(self.adjacency()[0][1].weight, 0.4f);
}

// a-b 0.5, b-c 0.5, a-d 2, d-e -1, plus 40 isolated seed names.
GraphIndex sample_graph() {
  GraphIndex g;
  g.add_edge("a", "b", 0.5f);
  g.add_edge("b", "c", 0.5f);
  g.add_edge("a", "d", 2.0f);
  g.add_edge("d", "e", -1.0f);
  for (int i = 0; i < 40; ++i) g.add_entity("s" + std::to_string(i), "unknown");
  return g;
}

TEST(GraphIndexTest, ExpandBfs) {
  const GraphIndex g = sample_graph();
  Names forty;
  for (int i = 0; i < 40; ++i) forty.push_back("s" + std::to_string(i));
  struct Case {
    const char* what;
    Names seeds;
    uint8_t max_hops;
    size_t max_nodes;
    std::vector<BfsHit> hits;
  };
  const Case cases[] = {
      {"chain", {"a"}, 2, 30, {{"a", 0, 1.0}, {"b", 1, 0.5}, {"d", 1, 2.0}, {"c", 2, 0.25}, {"e", 2, -2.0}}},
      {"one hop: edge weights", {"a"}, 1, 30, {{"a", 0, 1.0}, {"b", 1, 0.5}, {"d", 1, 2.0}}},
      {"repeated and unknown seeds", {"a", "a", "zzz"}, 0, 30, {{"a", 0, 1.0}}},
      {"no hops", {"c", "a"}, 0, 30, {{"c", 0, 1.0}, {"a", 0, 1.0}}},
      {"no nodes", {"a"}, 2, 0, {{"a", 0, 1.0}}},
      {"cut inside a neighbour list", {"a"}, 2, 2, {{"a", 0, 1.0}, {"b", 1, 0.5}}},
      {"first path wins", {"c", "a"}, 3, 30,
       {{"c", 0, 1.0}, {"a", 0, 1.0}, {"b", 1, 0.5}, {"d", 1, 2.0}, {"e", 2, -2.0}}},
      {"empty seeds", {}, 2, 30, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(g.expand_bfs(c.seeds, c.max_hops, c.max_nodes), c.hits) << c.what;

  // Seeds are taken regardless of the node limit.
  const auto many = g.expand_bfs(forty, 2, 30);
  ASSERT_EQ(many.size(), 40u);
  EXPECT_EQ(many.back(), (BfsHit{"s39", 0, 1.0}));
  EXPECT_TRUE(GraphIndex{}.expand_bfs(Names{"a"}, 2, 30).empty());
}

TEST(GraphIndexTest, GraphProximity) {
  GraphIndex g = sample_graph();
  g.link_memory("only_c", "c");
  g.link_memory("b_and_c", "c");
  g.link_memory("b_and_c", "b");
  g.link_memory("only_e", "e");
  g.link_memory("outside", "s1");
  const auto reached = knowledge::proximity_map(g.expand_bfs(Names{"a"}, 2, 30));
  struct Case {
    const char* rid;
    double proximity;
  };
  const Case cases[] = {
      {"only_c", 0.25 / 16},  // two hops: score / 4^2
      {"b_and_c", 0.125},     // the better of 0.5 / 4 and 0.25 / 16
      {"only_e", 0.0},        // a negative score never beats 0
      {"outside", 0.0},
      {"unlinked", 0.0},
  };
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(g.graph_proximity(c.rid, reached), c.proximity) << c.rid;
  EXPECT_EQ(g.graph_proximity("only_c", {}), 0.0);

  knowledge::ProximityMap nan_map;
  nan_map["c"] = {0, std::numeric_limits<double>::quiet_NaN()};
  EXPECT_EQ(g.graph_proximity("only_c", nan_map), 0.0);
  EXPECT_EQ(GraphIndex{}.graph_proximity("only_c", reached), 0.0);
}

TEST(GraphIndexTest, MemoryLinksAndReaders) {
  GraphIndex g;
  g.add_entity("New York", "unknown");
  g.add_entity("Ann Lee", "person");
  g.add_entity("Bob Ray", "person");
  g.link_memory("r1", "Bob Ray");
  g.link_memory("r1", "New York");
  g.link_memory("r1", "Bob Ray");
  g.link_memory("r2", "New York");
  g.link_memory("r3", "Ann Lee");

  EXPECT_EQ(g.entities_for_memory("r1"), (Names{"Bob Ray", "New York"}));  // link order, once each
  EXPECT_EQ(memories_of(g, "Bob Ray"), Names{"r1"});
  EXPECT_EQ(g.entities_by_type("person"), (Names{"Ann Lee", "Bob Ray"}));  // id order
  EXPECT_TRUE(g.entities_by_type("Person").empty());

  const Names rids{"r1", "r2", "nope"};
  const Names found = g.entities_for_memories(rids);
  EXPECT_EQ(std::set<std::string>(found.begin(), found.end()), (std::set<std::string>{"Bob Ray", "New York"}));
  EXPECT_EQ(found.size(), 2u);
  EXPECT_TRUE(g.entities_for_memories(Names{}).empty());

  const auto mems = g.memories_for_entities(Names{"New York", "Ghost"});
  EXPECT_EQ(std::set<std::string>(mems.begin(), mems.end()), (std::set<std::string>{"r1", "r2"}));
  EXPECT_TRUE(g.memories_for_entities(Names{}).empty());

  const auto matches = g.entity_matches_query(knowledge::tokenize("did bob ray move to new york?"));
  EXPECT_EQ(matches, (std::vector<knowledge::EntityMatch>{{"New York", "unknown", 1}, {"Bob Ray", "person", 1}}));
  EXPECT_TRUE(g.entity_matches_query(knowledge::tokenize("york new")).empty());

  g.unlink_memory("r1");
  g.unlink_memory("never-linked");
  EXPECT_TRUE(g.entities_for_memory("r1").empty());
  EXPECT_TRUE(memories_of(g, "Bob Ray").empty());
  EXPECT_EQ(memories_of(g, "New York"), Names{"r2"});
  EXPECT_EQ(g.entity_count(), 3u);
  // Linking again after an unlink works as a first link.
  g.link_memory("r1", "Bob Ray");
  EXPECT_EQ(g.entities_for_memory("r1"), Names{"Bob Ray"});
}

// Memories are held by number, and a number freed by an unlink is handed out
// again. Every reader must still answer as a store of the links by their
// texts does, order included: link order per memory and per entity, and the
// iteration order of the set of memories of a list of entities. Checked after
// every step of each script: repeats, unlinks, relinks, several memories per
// entity, unicode and long ids, and a long run that grows and empties the
// number table many times.
TEST(GraphIndexTest, MemoryNumbersAnswerAsLinksByText) {
  struct Op {
    bool link;
    std::string rid, name;
  };
  struct TextLinks {
    std::map<std::string, Names> by_entity, by_memory;
    void link(const std::string& rid, const std::string& name) {
      Names& names = by_memory[rid];
      if (std::find(names.begin(), names.end(), name) != names.end()) return;
      names.push_back(name);
      by_entity[name].push_back(rid);
    }
    void unlink(const std::string& rid) {
      auto it = by_memory.find(rid);
      if (it == by_memory.end()) return;
      for (const std::string& name : it->second) std::erase(by_entity[name], rid);
      by_memory.erase(it);
    }
  };
  const std::string long_id(70, 'x');
  std::vector<std::vector<Op>> scripts = {
      {{true, "r1", "Ann"}, {true, "r2", "Ann"}, {true, "r1", "Bob"}, {true, "r1", "Ann"}, {true, "r3", "Ann"},
       {false, "r2", ""}, {true, "r4", "Bob"}, {true, "r2", "Bob"}, {false, "r1", ""}, {true, "r1", "Ann"},
       {false, "nope", ""}, {false, "r1", ""}, {false, "r1", ""}},
      {{true, "ünal-1", "Ünal Öz"}, {true, long_id, "Ünal Öz"}, {true, long_id, "東京"}, {true, "", "東京"},
       {false, long_id, ""}, {true, "ünal-2", "東京"}, {true, long_id, "Ünal Öz"}, {false, "", ""}},
  };
  // A long deterministic run: many memories, links and unlinks.
  std::vector<Op>& run = scripts.emplace_back();
  uint32_t state = 12345;
  auto next = [&] {
    state = state * 1103515245u + 12345u;
    return (state >> 8) % 1000;
  };
  for (int i = 0; i < 3000; ++i) {
    const uint32_t r = next();
    const std::string rid = "m" + std::to_string(r % 211);
    if (r % 7 == 0) {
      run.push_back({false, rid, ""});
    } else {
      run.push_back({true, rid, "E" + std::to_string(next() % 23)});
    }
  }

  for (size_t s = 0; s < scripts.size(); ++s) {
    GraphIndex g;
    g.add_edge("Ann", "Bob", 0.5f);
    TextLinks ref;
    std::set<std::string> rids;
    for (size_t step = 0; step < scripts[s].size(); ++step) {
      const Op& op = scripts[s][step];
      rids.insert(op.rid);
      if (op.link) {
        g.link_memory(op.rid, op.name);
        ref.link(op.rid, op.name);
      } else {
        g.unlink_memory(op.rid);
        ref.unlink(op.rid);
      }
      const std::string where = "script " + std::to_string(s) + " step " + std::to_string(step);
      ASSERT_EQ(g.linked_memory_count(), ref.by_memory.size()) << where;
      ASSERT_EQ(g.has_memory_links(), !ref.by_memory.empty()) << where;
      for (const std::string& rid : rids) {
        auto it = ref.by_memory.find(rid);
        ASSERT_EQ(g.entities_for_memory(rid), it == ref.by_memory.end() ? Names{} : it->second) << where << " " << rid;
      }
      Names all;
      for (const std::string& name : g.names()) {
        all.push_back(name);
        ASSERT_EQ(memories_of(g, name), ref.by_entity[name]) << where << " " << name;
        // What the index keeps of an id, including a number handed out again.
        for (uint32_t m : g.entity_memories(*g.id_of(name))) {
          ASSERT_EQ(g.memory_rid_hash(m), knowledge::TextHash{}(g.memory_rid(m))) << where << " " << m;
          ASSERT_EQ(g.memory_rid_tail(m), knowledge::tail_word(g.memory_rid(m))) << where << " " << m;
        }
      }
      knowledge::TextSet expected;
      for (const std::string& name : all)
        for (const std::string& rid : ref.by_entity[name]) expected.insert(rid);
      const knowledge::TextSet found = g.memories_for_entities(all);
      ASSERT_EQ(Names(found.begin(), found.end()), Names(expected.begin(), expected.end())) << where;
    }
  }
}

// Text matching looks names up by their first words; whatever the names
// share, it must find exactly the entities the plain per-name test accepts,
// in id order, for names that came from a build and names added later.
TEST(GraphIndexTest, EntityMatchesQueryAgreesWithPerNameTest) {
  auto db = graph_db();
  ASSERT_TRUE(db->exec_batch(R"sql(
    INSERT INTO entities (name, entity_type, first_seen, last_seen) VALUES
      ('New York', 'place', 1, 1), ('York', 'place', 1, 1), ('New York City', 'place', 1, 1),
      ('New', 'unknown', 1, 1), ('!!', 'unknown', 1, 1), ('2024', 'tech', 1, 1);
  )sql").ok());
  GraphIndex g = build(*db);
  g.add_entity("New Jersey", "place");
  g.add_entity("ALICE", "tech");
  g.add_entity("Alice Alice", "person");
  g.add_entity("O'Neil", "person");
  g.add_entity("Ünal Öz", "person");
  g.add_edge("City Hall", "York Minster", 1.0f);  // names created by an edge
  g.link_memory("r1", "New York New");             // and by a link

  const std::vector<std::string> texts = {
      "we flew from new york city to york",
      "York, new; new york!",
      "new",
      "city hall by york minster",
      "alice alice alice",
      "o'neil met ünal öz in 2024",
      "new york new york new",
      "nothing known here",
      "",
      "!!",
  };
  for (const std::string& text : texts) {
    const std::vector<std::string> tokens = knowledge::tokenize(text);
    std::vector<knowledge::EntityMatch> expected;
    for (size_t id = 0; id < g.entity_count(); ++id) {
      if (knowledge::entity_matches_text(g.names()[id], tokens)) {
        expected.push_back({g.names()[id], g.entity_types()[id], g.mention_counts()[id]});
      }
    }
    EXPECT_EQ(g.entity_matches_query(tokens), expected) << text;
  }
  // The fixture is worth something only if the texts hit shared leads.
  const auto hits = g.entity_matches_query(knowledge::tokenize("new york city"));
  std::vector<std::string> names;
  for (const auto& m : hits) names.push_back(m.name);
  EXPECT_EQ(names, (Names{"New York", "York", "New York City", "New"}));
}

TEST(GraphIndexTest, BuildFromDb) {
  auto db = graph_db();
  ASSERT_TRUE(db->exec_batch(R"sql(
    INSERT INTO entities (name, entity_type, first_seen, last_seen, mention_count) VALUES
      ('Zed', 'person', 1, 1, 3), ('Acme', 'unknown', 1, 1, 4294967301);
    INSERT INTO claims (claim_id, src, dst, rel_type, weight, created_at) VALUES
      ('c1', 'Zed', 'Acme', 'works_at', 0.5, 1),
      ('c2', 'Acme', 'Zed', 'employs', 1, 1),
      ('c3', 'Zed', 'Orphan', 'knows', 0.25, 1);
    INSERT INTO claims (claim_id, src, dst, rel_type, weight, created_at, tombstoned) VALUES
      ('c4', 'Zed', 'Hidden', 'knows', 0.75, 1, 1);
    INSERT INTO memory_entities (memory_rid, entity_name) VALUES
      ('m1', 'Zed'), ('m1', 'Acme'), ('m2', 'Nobody'), ('m2', 'Orphan');
  )sql").ok());
  const GraphIndex g = build(*db);
  EXPECT_EQ(g.names(), (Names{"Zed", "Acme", "Orphan"}));  // row order, then edge ends
  EXPECT_EQ(g.entity_types(), (Names{"person", "unknown", "unknown"}));
  EXPECT_EQ(g.mention_counts(), (std::vector<uint32_t>{3, 5, 0}));  // low 32 bits
  const auto& zed = g.adjacency()[0];
  ASSERT_EQ(zed.size(), 3u);  // two claims with Acme, one with Orphan; the tombstoned one is skipped
  EXPECT_EQ(zed[0].id, 1u);    // by name, the stronger of a pair first
  EXPECT_EQ(zed[0].weight, 1.0f);
  EXPECT_EQ(zed[1].id, 1u);
  EXPECT_EQ(zed[1].weight, 0.5f);
  EXPECT_EQ(zed[2].id, 2u);
  EXPECT_EQ(g.adjacency()[1].size(), 2u);
  EXPECT_EQ(g.edge_count(), 3u);
  EXPECT_FALSE(g.id_of("Hidden").has_value());
  EXPECT_FALSE(g.id_of("Nobody").has_value());  // a link does not create an entity
  const Names m1 = g.entities_for_memory("m1");  // in whatever order SQLite returned the rows
  EXPECT_EQ(std::set<std::string>(m1.begin(), m1.end()), (std::set<std::string>{"Zed", "Acme"}));
  EXPECT_EQ(g.entities_for_memory("m2"), Names{"Orphan"});
}

// Rows changed in place (a kind settled, a claim withdrawn, one restated)
// show in no rowid: a refresh of the entities they name brings an index to
// what a build reads, and leaves the rest of it alone.
TEST(GraphIndexTest, RefreshOfNamedEntitiesMatchesBuild) {
  auto db = graph_db();
  ASSERT_TRUE(db->exec_batch(R"sql(
    INSERT INTO entities (name, entity_type, first_seen, last_seen) VALUES
      ('Orla', 'unknown', 1, 1), ('Acme', 'organization', 1, 1), ('Oslo', 'place', 1, 1), ('Ann', 'person', 1, 1);
    INSERT INTO claims (claim_id, src, dst, rel_type, weight, created_at) VALUES
      ('c1', 'Orla', 'Oslo', 'born_in', 0.5, 1), ('c2', 'Ann', 'Oslo', 'lives_in', 0.25, 1);
    INSERT INTO memory_entities (memory_rid, entity_name) VALUES ('m1', 'Orla'), ('m1', 'Oslo'), ('m2', 'Ann');
  )sql").ok());
  GraphIndex g = build(*db);
  struct Case {
    const char* what;
    const char* sql;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"kind settled", "UPDATE entities SET entity_type = 'person' WHERE name = 'Orla'", {"Orla"}},
      {"claim withdrawn", "UPDATE claims SET tombstoned = 1 WHERE claim_id = 'c1'", {"Orla", "Oslo"}},
      {"claim moved in place", "UPDATE claims SET src = 'Orla', dst = 'Acme' WHERE claim_id = 'c2'",
       {"Ann", "Oslo", "Orla"}},
      {"claim restored", "UPDATE claims SET tombstoned = 0 WHERE claim_id = 'c1'", {"Oslo"}},
      {"second claim on a pair",
       "INSERT INTO claims (claim_id, src, dst, rel_type, weight, created_at) VALUES ('c5', 'Oslo', 'Orla', "
       "'home_of', 0.75, 1)",
       {"Orla"}},
      {"new entity", "INSERT INTO entities (name, first_seen, last_seen) VALUES ('Bo', 1, 1)", {"Bo"}},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(db->exec_batch(c.sql).ok()) << c.what;
    auto rows = GraphIndex::read_entities(*db, c.names);
    ASSERT_TRUE(rows.ok()) << c.what << ": " << rows.error().display();
    g.refresh_entities(*rows);
    const GraphView live = view_of(g);
    GraphView built = view_of(build(*db));
    // A build counts mentions from the rows; a refresh keeps the index's.
    for (auto& [name, e] : built.entities) e.mentions = live.entities.at(name).mentions;
    EXPECT_EQ(live, built) << "after: " << c.what << "\nlive:\n" << dump(live) << "built:\n" << dump(built);
  }
}

// Two names joined by several claims have an entry for each; the walk
// reaches the neighbour through the strongest, whatever order the claims
// reached the engine in.
TEST(GraphIndexTest, ExpansionTakesTheStrongestOfParallelEntries) {
  struct Claim {
    const char* src;
    const char* dst;
    float weight;
  };
  const std::vector<Claim> claims = {{"Berlin", "Python", 0.25f}, {"Python", "Berlin", 0.75f},
                                     {"Berlin", "Oslo", 0.5f}, {"Python", "Ann", 0.5f}};
  std::vector<std::vector<Claim>> orders = {claims, std::vector<Claim>(claims.rbegin(), claims.rend())};
  std::vector<std::map<std::string, std::pair<uint8_t, double>>> reached;
  for (const auto& order : orders) {
    auto db = graph_db();
    for (size_t i = 0; i < order.size(); ++i) {
      ASSERT_TRUE(db->execute("INSERT INTO claims (claim_id, src, dst, rel_type, weight, created_at) VALUES (?1, ?2, "
                              "?3, ?4, ?5, 1)",
                              "c" + std::to_string(i), order[i].src, order[i].dst, "r" + std::to_string(i),
                              static_cast<double>(order[i].weight))
                      .ok());
    }
    std::map<std::string, std::pair<uint8_t, double>> hits;
    for (const BfsHit& h : build(*db).expand_bfs(Names{"Berlin"}, 2, 30)) hits[h.name] = {h.hops, h.score};
    reached.push_back(hits);
  }
  EXPECT_EQ(reached[0], reached[1]);
  EXPECT_DOUBLE_EQ(reached[0]["Python"].second, 0.75);
  EXPECT_DOUBLE_EQ(reached[0]["Ann"].second, 0.375);
}

// Indexes holding the same claims expand alike, however the claims arrived:
// a hub with more neighbours than the walk may take, a pair joined by two
// claims, and a name two parents reach with different weights.
TEST(GraphIndexTest, ExpansionDependsOnlyOnTheClaimsHeld) {
  struct Claim {
    std::string src, dst;
    float weight;
  };
  std::vector<Claim> claims = {{"Root", "Hub", 0.25f}, {"Root", "Side", 0.5f}, {"Hub", "Root", 1.0f},
                               {"Side", "n0", 0.75f}, {"Side", "Alpha", 0.75f}};
  for (int i = 0; i < 60; ++i) claims.push_back({"Hub", "n" + std::to_string(i), 0.5f});
  const auto reordered = [&](const std::function<void(std::vector<Claim>&)>& change) {
    std::vector<Claim> out = claims;
    change(out);
    return out;
  };
  const struct {
    const char* what;
    std::vector<Claim> claims;
  } orders[] = {
      {"as listed", claims},
      {"reversed", reordered([](auto& c) { std::reverse(c.begin(), c.end()); })},
      {"hub's claims first", reordered([](auto& c) { std::rotate(c.begin(), c.begin() + 5, c.end()); })},
      {"odd rows first", reordered([](auto& c) {
         std::vector<Claim> odd, even;
         for (size_t i = 0; i < c.size(); ++i) (i % 2 ? odd : even).push_back(c[i]);
         c = odd;
         c.insert(c.end(), even.begin(), even.end());
       })},
      {"names descending", reordered([](auto& c) {
         std::stable_sort(c.begin(), c.end(), [](const Claim& a, const Claim& b) { return a.dst > b.dst; });
       })},
  };

  // The hub's neighbours in name order (n0, n1, n10, ...) after Root.
  Names spokes;
  for (int i = 0; i < 60; ++i) spokes.push_back("n" + std::to_string(i));
  std::sort(spokes.begin(), spokes.end());
  std::vector<BfsHit> capped = {{"Root", 0, 1.0}, {"Hub", 1, 1.0}, {"Side", 1, 0.5}};
  for (size_t i = 0; capped.size() < 50; ++i) capped.push_back({spokes[i], 2, 0.5});
  const struct {
    const char* what;
    Names seeds;
    uint8_t max_hops;
    size_t max_nodes;
    std::vector<BfsHit> hits;  // empty: compared across orders only
  } walks[] = {
      {"cap inside the hub's list", {"Root"}, 2, 50, capped},
      {"two parents, hub first", {"Root"}, 2, 200, {}},
      {"from the hub", {"Hub"}, 1, 30, {}},
      {"two seeds", {"Side", "Hub"}, 2, 30, {}},
  };

  std::vector<std::vector<BfsHit>> first(std::size(walks));
  for (const auto& order : orders) {
    auto db = graph_db();
    GraphIndex live;
    std::map<std::pair<std::string, std::string>, std::vector<double>> pair_weights;
    for (size_t i = 0; i < order.claims.size(); ++i) {
      const Claim& c = order.claims[i];
      ASSERT_TRUE(db->execute("INSERT INTO claims (claim_id, src, dst, rel_type, weight, created_at) VALUES (?1, ?2, "
                              "?3, 'r', ?4, 1)",
                              "c" + std::to_string(i), c.src, c.dst, static_cast<double>(c.weight))
                      .ok());
      auto& weights = pair_weights[std::minmax(c.src, c.dst)];
      weights.push_back(c.weight);
      live.set_pair_edges(c.src, c.dst, weights);
    }
    const GraphIndex built = build(*db);
    for (size_t w = 0; w < std::size(walks); ++w) {
      const auto& walk = walks[w];
      const auto from_build = built.expand_bfs(walk.seeds, walk.max_hops, walk.max_nodes);
      EXPECT_EQ(live.expand_bfs(walk.seeds, walk.max_hops, walk.max_nodes), from_build)
          << order.what << ": " << walk.what;
      if (!walk.hits.empty()) {
        EXPECT_EQ(from_build, walk.hits) << order.what << ": " << walk.what;
      }
      if (first[w].empty()) first[w] = from_build;
      EXPECT_EQ(from_build, first[w]) << order.what << ": " << walk.what;
    }
  }
  // Reached first through Hub, which Root meets before Side.
  const auto reached = knowledge::proximity_map(first[1]);
  EXPECT_DOUBLE_EQ(reached.at("n0").score, 0.5);
  EXPECT_DOUBLE_EQ(reached.at("Alpha").score, 0.375);
}

TEST(GraphIndexTest, BuildFromDbRefusesUnreadableRows) {
  struct Case {
    const char* what;
    const char* sql;
  };
  const Case cases[] = {
      {"NULL type", "INSERT INTO entities (name, entity_type, first_seen, last_seen) VALUES ('A', NULL, 1, 1)"},
      {"real mention count", "INSERT INTO entities VALUES ('A', 'x', 1, 1, 1.5, '{}')"},
      {"blob name", "INSERT INTO entities VALUES (x'41', 'x', 1, 1, 1, '{}')"},
      {"blob src",
       "INSERT INTO claims (claim_id, src, dst, rel_type, weight, created_at) VALUES ('c', x'41', 'B', 'r', 1, 1)"},
      {"text weight",
       "INSERT INTO claims (claim_id, src, dst, rel_type, weight, created_at) VALUES ('c', 'A', 'B', 'r', 'heavy', 1)"},
      {"blob link name", "INSERT INTO memory_entities VALUES ('m', x'41')"},
      {"missing table", "DROP TABLE memory_entities"},
  };
  for (const Case& c : cases) {
    auto db = graph_db();
    ASSERT_TRUE(db->exec_batch(c.sql).ok()) << c.what;
    auto g = GraphIndex::build_from_db(*db);
    ASSERT_FALSE(g.ok()) << c.what;
    EXPECT_EQ(g.error().kind(), ErrorKind::Database) << c.what;
  }
  // A link row that cannot be read fails the build even though its name would be skipped.
  auto db = graph_db();
  ASSERT_TRUE(db->exec_batch("INSERT INTO memory_entities VALUES (x'33', 'Nobody')").ok());
  EXPECT_FALSE(GraphIndex::build_from_db(*db).ok());
}

}  // namespace

}  // namespace graph_index_tests
