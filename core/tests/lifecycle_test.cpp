/*
 * Exercises a stored memory after it is written: reading and listing it, forgetting it, scoring
 * its decay, and correcting it with a history. Rows come in by two roads: put inserts them with
 * raw SQL where a test needs exact columns, and record goes through the engine where vectors,
 * cache entries and logged operations matter. Assertions then compare what the engine calls return
 * with the tables, the operation log, the vector index, the scoring cache and the graph. Fixture
 * tests run once in plain text and once encrypted. Failures are injected with triggers or damaged
 * rows, to show that a refused write changes nothing.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <shared_mutex>

#include "engine/lifecycle.hpp"
#include "engine/payload.hpp"
#include "engine/search_state.hpp"
#include "knowledge/graph_index.hpp"
#include "time.hpp"
#include "vector/delta.hpp"
#include "write_fixtures.hpp"

namespace lifecycle_tests {

namespace {

using namespace keldarium;
using namespace write_fixtures;
using nlohmann::json;

// Each engine here is opened with this vector length, and the vectors given to record and to
// search are built with the same one.
constexpr uint64_t kDim = 4;
constexpr double kDay = 86400.0;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// A memory row written directly, the way the write road stores it (text and
// metadata sealed when the engine encrypts), with control over the columns
// the readers filter and sort on.
struct Seed {
  // Tests fill these fields with designated initializers, which C++ accepts only in declaration
  // order, so moving a field breaks callers that name both it and a neighbour.
  std::string rid{};
  std::string ns = "default";
  std::string type = "episodic";
  std::string domain = "general";
  std::string status = "active";
  std::string tier = "hot";
  std::string text{};  // empty: "text of <rid>"
  std::string metadata = "{}";
  double importance = 0.5;
  // 604800 seconds is seven days, the same as 7 * kDay.
  double half_life = 604800.0;
  double age = 0.0;           // seconds before now
  double since_access = 0.0;  // seconds before now; negative lies ahead
};

// Runs a single INSERT and calls nothing that would index a vector, fill the scoring cache or log
// an operation, so tests that look at those start from record instead. A failed ASSERT in here
// returns from this helper alone; the calling test goes on.
void put(Keldarium& e, const Seed& s) {
  const double now = now_secs();
  // An empty text becomes "text of m1" for rid m1, which lets tests predict the text of rows they
  // did not spell out. It also means that a Seed cannot store an empty text.
  auto text = e.encrypt_text(s.text.empty() ? "text of " + s.rid : s.text);
  auto metadata = e.encrypt_text(s.metadata);
  ASSERT_TRUE(text.ok() && metadata.ok());
  auto c = e.conn();
  // There are thirteen columns but twelve values, because ?4 fills both created_at and updated_at.
  // Subtracting since_access from now puts a negative value in the future: -7 * kDay gives a last
  // access one week ahead.
  auto n = c->execute(
      "INSERT INTO memories (rid, type, text, created_at, updated_at, importance, half_life, last_access, "
      "consolidation_status, storage_tier, metadata, namespace, domain) "
      "VALUES (?1, ?2, ?3, ?4, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)",
      s.rid, s.type, *text, now - s.age, s.importance, s.half_life, now - s.since_access, s.status, s.tier, *metadata,
      s.ns, s.domain);
  ASSERT_TRUE(n.ok()) << n.error().display();
}

// Runs SQL past the engine's own calls, to damage rows or to install and drop triggers. The
// statement is printed on failure, since the failing line is the same for all callers.
void exec(Keldarium& e, const std::string& sql) {
  auto c = e.conn();
  auto st = c->exec_batch(sql);
  ASSERT_TRUE(st.ok()) << sql << ": " << st.error().display();
}

// Keeps the order of the input, so comparing the result checks the sorting as well as the
// membership.
std::vector<std::string> rids(const std::vector<Memory>& ms) {
  std::vector<std::string> out;
  for (const Memory& m : ms) out.push_back(m.rid);
  return out;
}

struct Op {
  std::string target;
  json payload;  // as stored, not opened
};

// Returns the operations of one type in log order, so back() is the newest. A failed query is
// reported but does not stop the test, which then sees the rows gathered so far. A payload that is
// not JSON throws from json::parse.
std::vector<Op> ops_of(Keldarium& e, const std::string& op_type) {
  std::vector<Op> out;
  auto c = e.conn();
  auto st = c->query_each("SELECT target_rid, payload FROM oplog WHERE op_type = ?1 ORDER BY hlc, op_id",
                          [&](const sql::Stmt& s) { out.push_back({s.get_text(0), json::parse(s.get_text(1))}); },
                          op_type);
  EXPECT_TRUE(st.ok());
  return out;
}

// Returns the column as it lies in the table, without decrypting it. Comparing two such values
// shows whether the row was rewritten, which the opened text could not show.
std::string stored_text(Keldarium& e, const std::string& rid) {
  return text_of(e, "SELECT text FROM memories WHERE rid = ?1", rid);
}

// The parameter says whether the engine encrypts. Expectations that differ between the two modes
// are written against encrypted(), so one test body serves both.
class LifecycleTest : public ::testing::TestWithParam<bool> {
 protected:
  // An in-memory database starts empty for each test, so tests can reuse ids such as m1 and count
  // whole tables.
  void SetUp() override { e = open_engine(":memory:", kDim, encrypted()); }
  bool encrypted() const { return GetParam(); }
  std::shared_ptr<Keldarium> e;
};

INSTANTIATE_TEST_SUITE_P(Encryption, LifecycleTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Encrypted" : "Plain"; });

// ---- Reading and listing ----

TEST_P(LifecycleTest, GetReturnsAnyStatusDecryptedWithLenientMetadata) {
  put(*e, {.rid = "m1", .text = "the first memory", .metadata = R"({"kind":"note","x":[1,2]})"});
  put(*e, {.rid = "m2", .status = "tombstoned"});
  // Metadata that is not JSON, here and in the empty string of the next row, must read back as an
  // empty object and not fail the read.
  put(*e, {.rid = "m3", .tier = "cold", .metadata = "not json"});
  put(*e, {.rid = "m4", .metadata = ""});

  // The result has two layers: ok() tells whether the read worked, and the optional inside tells
  // whether the row exists. Both must be tested before the memory is used.
  auto m1 = get(*e, "m1");
  ASSERT_TRUE(m1.ok() && *m1);
  EXPECT_EQ((*m1)->text, "the first memory");
  EXPECT_EQ((*m1)->metadata, json::parse(R"({"kind":"note","x":[1,2]})"));
  EXPECT_EQ((*m1)->consolidation_status, "active");
  EXPECT_EQ((*m1)->importance, 0.5);

  auto m2 = get(*e, "m2");
  ASSERT_TRUE(m2.ok() && *m2);
  EXPECT_EQ((*m2)->consolidation_status, "tombstoned");
  for (const char* rid : {"m3", "m4"}) {
    auto m = get(*e, rid);
    ASSERT_TRUE(m.ok() && *m) << rid;
    EXPECT_EQ((*m)->metadata, json::object()) << rid;
  }
  EXPECT_EQ((*get(*e, "m3"))->storage_tier, "cold");

  // A missing id is a successful read that found nothing, not an error.
  auto none = get(*e, "nope");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(*none);
}

// Only m2 is damaged in each case. Listings that include it must fail as a whole rather than skip
// it, while reading m1 by id still works.
TEST_P(LifecycleTest, OneBadRowFailsEveryReaderThatMeetsIt) {
  struct Case {
    const char* name;
    const char* update;
    ErrorKind kind;
  };
  // These are columns of the wrong type or NULL, which fail the read. That differs from metadata
  // that is text but not JSON, which is read leniently as an empty object.
  const Case cases[] = {
      {"NULL metadata", "UPDATE memories SET metadata = NULL WHERE rid = 'm2'", ErrorKind::Database},
      {"blob text", "UPDATE memories SET text = x'07' WHERE rid = 'm2'", ErrorKind::Database},
      {"real access count", "UPDATE memories SET access_count = 0.5 WHERE rid = 'm2'", ErrorKind::Database},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs its own engine, or the damage of one case would still be there in the next.
    auto fresh = open_engine(":memory:", kDim, encrypted());
    put(*fresh, {.rid = "m1"});
    put(*fresh, {.rid = "m2"});
    exec(*fresh, c.update);
    auto one = get(*fresh, "m2");
    auto page = list_records(*fresh, {});
    auto listing = list_memories(*fresh, {});
    // The negated "or" demands that all three calls failed, which must be settled before error()
    // is read on each of them.
    ASSERT_FALSE(one.ok() || page.ok() || listing.ok());
    EXPECT_EQ(one.error().kind(), c.kind);
    EXPECT_EQ(page.error().kind(), c.kind);
    EXPECT_EQ(listing.error().kind(), c.kind);
    EXPECT_TRUE(get(*fresh, "m1").ok());
  }
  if (encrypted()) {
    // A row stored in plain text cannot be opened.
    auto fresh = open_engine(":memory:", kDim, true);
    put(*fresh, {.rid = "m1"});
    exec(*fresh, "UPDATE memories SET text = 'plain words' WHERE rid = 'm1'");
    auto page = list_records(*fresh, {});
    ASSERT_FALSE(page.ok());
    // The column has the right type here, so the failure comes from opening the text and carries
    // its own kind, not Database.
    EXPECT_EQ(page.error().kind(), ErrorKind::Encryption);
  }
}

// Six rows, of which r4 and r5 are not active and must stay out of every page; r6 is in the cold
// tier and is still listed. The limit counts matching rows: for kind note, newest first, one a
// page, r6 is passed over and r3 is returned.
TEST_P(LifecycleTest, ListRecordsFiltersOrdersAndBounds) {
  put(*e, {.rid = "r1", .ns = "a", .metadata = R"({"kind":"note","drive_id":"d1"})"});
  put(*e, {.rid = "r2", .ns = "a", .type = "semantic", .domain = "work", .metadata = R"({"kind":"task"})"});
  put(*e, {.rid = "r3", .ns = "b", .domain = "work", .metadata = R"({"kind":"note"})"});
  put(*e, {.rid = "r4", .ns = "a", .status = "tombstoned", .metadata = R"({"kind":"note"})"});
  put(*e, {.rid = "r5", .ns = "a", .status = "consolidated"});
  put(*e, {.rid = "r6", .ns = "default", .tier = "cold"});

  using V = std::vector<std::string>;
  struct Case {
    const char* name;
    ListRecordsOptions options;
    V expected;  // sealed metadata or not
  };
  // Only "desc", in any letter case, sorts downward; other values sort upward without an error. A
  // blank namespace means default, yet " a" is taken literally and matches nothing. The cursor is
  // an exclusive bound compared as text and need not be an existing id: "r2zzz" sorts after r2 and
  // before r3, so the page starts at r3.
  const std::vector<Case> cases = {
      {"everything active, oldest id first", {}, {"r1", "r2", "r3", "r6"}},
      {"DESC", {.order = "DESC"}, {"r6", "r3", "r2", "r1"}},
      {"Desc", {.order = "Desc"}, {"r6", "r3", "r2", "r1"}},
      {"descending is not desc", {.order = "descending"}, {"r1", "r2", "r3", "r6"}},
      {"empty order", {.order = ""}, {"r1", "r2", "r3", "r6"}},
      {"up", {.order = "up"}, {"r1", "r2", "r3", "r6"}},
      {"namespace", {.namespace_ = "a"}, {"r1", "r2"}},
      {"namespace default", {.namespace_ = "default"}, {"r6"}},
      {"an empty namespace names default", {.namespace_ = ""}, {"r6"}},
      {"a blank namespace names default", {.namespace_ = " \t\u3000"}, {"r6"}},
      {"a namespace is not trimmed", {.namespace_ = " a"}, {}},
      {"kind", {.kind = "note"}, {"r1", "r3"}},
      {"drive_id", {.drive_id = "d1"}, {"r1"}},
      {"kind and domain", {.kind = "note", .domain = "work"}, {"r3"}},
      {"kind of a forgotten memory", {.namespace_ = "a", .kind = "note"}, {"r1"}},
      {"kind with a cursor", {.kind = "note", .since_rid = "r1"}, {"r3"}},
      {"kind newest first, one a page", {.kind = "note", .limit = 1, .order = "desc"}, {"r3"}},
      {"kind nobody has", {.kind = "nothing"}, {}},
      {"type and domain", {.memory_type = "episodic", .domain = "work"}, {"r3"}},
      {"every filter", {.namespace_ = "a", .kind = "task", .memory_type = "semantic", .domain = "work"}, {"r2"}},
      {"cursor ascending", {.since_rid = "r1"}, {"r2", "r3", "r6"}},
      {"cursor descending", {.since_rid = "r3", .order = "desc"}, {"r2", "r1"}},
      {"cursor that is no id", {.since_rid = "r2zzz"}, {"r3", "r6"}},
      {"cursor past the end", {.since_rid = "zz"}, {}},
      {"limit", {.limit = 2}, {"r1", "r2"}},
      {"limit 0", {.limit = 0}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto page = list_records(*e, c.options);
    ASSERT_TRUE(page.ok()) << page.error().display();
    const V& expected = c.expected;
    EXPECT_EQ(rids(page->records), expected);
    // A cursor is due only when the page is full. Limit 2 gives r1 and r2, so the cursor is r2.
    // Limit 0 gives an empty page whose size equals the limit, but there is no last record to
    // name, hence the check for empty.
    const bool full = !expected.empty() && expected.size() == c.options.limit;
    EXPECT_EQ(page->next_cursor, full ? std::optional<std::string>(expected.back()) : std::nullopt);
  }
  auto page = list_records(*e, {.namespace_ = "a"});
  ASSERT_TRUE(page.ok());
  EXPECT_EQ(page->records[0].text, "text of r1");
  EXPECT_EQ(page->records[0].metadata, json::parse(R"({"kind":"note","drive_id":"d1"})"));
}

// Follows next_cursor into since_rid the way a caller would, keeping namespace, limit and order
// the same from page to page.
TEST_P(LifecycleTest, ListRecordsPagingEndsOnTheFirstShortPage) {
  for (const char* rid : {"p1", "p2", "p3"}) put(*e, {.rid = rid, .ns = "three"});
  for (const char* rid : {"q1", "q2"}) put(*e, {.rid = rid, .ns = "two"});
  using V = std::vector<std::string>;
  struct Case {
    const char* ns;
    const char* order;
    std::vector<V> pages;  // every page until one without a cursor
  };
  const Case cases[] = {
      {"three", "asc", {{"p1", "p2"}, {"p3"}}},
      {"three", "desc", {{"p3", "p2"}, {"p1"}}},
      // A full last page still carries a cursor; the call after it is empty.
      {"two", "asc", {{"q1", "q2"}, {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.ns) + " " + c.order);
    std::optional<std::string> cursor;
    std::vector<V> seen;
    // The bound of five turns a cursor that never ends into a failed comparison instead of a
    // hanging test.
    for (int guard = 0; guard < 5; ++guard) {
      auto page = list_records(*e, {.namespace_ = c.ns, .since_rid = cursor, .limit = 2, .order = c.order});
      ASSERT_TRUE(page.ok());
      seen.push_back(rids(page->records));
      cursor = page->next_cursor;
      if (!cursor) break;
      EXPECT_EQ(*cursor, page->records.back().rid);
    }
    EXPECT_EQ(seen, c.pages);
  }
}

// Ages, importances and access times are chosen so that each sort gives a different order: c b a
// by creation, b c a by importance, a c b by last access. The tombstoned row has the highest
// importance and would head that list if it leaked in.
TEST_P(LifecycleTest, ListMemoriesSortsFiltersAndCounts) {
  put(*e, {.rid = "a", .domain = "work", .importance = 0.2, .age = 300, .since_access = 10});
  put(*e, {.rid = "b", .importance = 0.9, .age = 200, .since_access = 30});
  put(*e, {.rid = "c", .ns = "other", .type = "semantic", .importance = 0.5, .age = 100, .since_access = 20});
  put(*e, {.rid = "gone", .status = "tombstoned", .importance = 1.0});

  using V = std::vector<std::string>;
  struct Case {
    const char* name;
    ListMemoriesOptions options;
    V page;
    // Counts the rows that match the filters before limit and offset apply: offset 10 gives an
    // empty page and still a total of 3.
    uint64_t total;
  };
  // A sort name that is not recognised, such as "Importance" with a capital, falls back to newest
  // first instead of failing.
  const Case cases[] = {
      {"newest first by default", {}, {"c", "b", "a"}, 3},
      {"importance", {.sort_by = "importance"}, {"b", "c", "a"}, 3},
      {"last access", {.sort_by = "last_access"}, {"a", "c", "b"}, 3},
      {"sort names are case-sensitive", {.sort_by = "Importance"}, {"c", "b", "a"}, 3},
      {"domain", {.domain = "general"}, {"c", "b"}, 2},
      {"type and namespace", {.memory_type = "semantic", .namespace_ = "other"}, {"c"}, 1},
      {"limit and offset", {.limit = 1, .offset = 1}, {"b"}, 3},
      {"offset beyond the total", {.offset = 10}, {}, 3},
      {"no match", {.namespace_ = "none"}, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto listing = list_memories(*e, c.options);
    ASSERT_TRUE(listing.ok()) << listing.error().display();
    EXPECT_EQ(rids(listing->memories), c.page);
    EXPECT_EQ(listing->total, c.total);
  }
}

// In "story", n3 was written after n2 but is tombstoned, and n4 belongs to another namespace, so
// n2 is the head. In "past" one row is consolidated and the other tombstoned, so there is no head;
// that is an empty result and not an error.
TEST_P(LifecycleTest, ChainHeadIsTheNewestActiveMemoryOfTheNamespace) {
  put(*e, {.rid = "n1", .ns = "story"});
  put(*e, {.rid = "n2", .ns = "story", .text = "latest entry"});
  put(*e, {.rid = "n3", .ns = "story", .status = "tombstoned"});
  put(*e, {.rid = "n4", .ns = "other"});
  put(*e, {.rid = "o1", .ns = "past", .status = "consolidated"});
  put(*e, {.rid = "o2", .ns = "past", .status = "tombstoned"});

  auto head = chain_head(*e, "story");
  ASSERT_TRUE(head.ok() && *head);
  EXPECT_EQ((*head)->rid, "n2");
  EXPECT_EQ((*head)->text, "latest entry");
  for (const char* ns : {"past", "", "unknown"}) {
    auto none = chain_head(*e, ns);
    ASSERT_TRUE(none.ok()) << ns;
    EXPECT_FALSE(*none) << ns;
  }
}

// ---- Forgetting ----

struct ForgetScene {
  // These are the ids returned by record, in recording order. The forget test expects
  // list_records, which sorts by id, to give b before c, so later ids must sort after earlier
  // ones.
  std::string a, b, c;
};

// Three recorded memories; `a` has an entity link, an active outbound and an
// active inbound record link, and a link that is already broken.
ForgetScene forget_scene(Keldarium& e) {
  ForgetScene s;
  // Recorded through the engine so that each memory has a vector and a cache entry. The last
  // argument seeds the vector; vector_found must be given the same number, 1 for a and 2 for b.
  s.a = *record(e, input("alice moved to lisbon", kDim, 1));
  s.b = *record(e, input("bob stayed home", kDim, 2));
  s.c = *record(e, input("carol wrote a letter", kDim, 3));
  {
    // Changing the graph index takes the exclusive lock. The block ends it before the connection
    // is taken below, so this helper does not hold both at once.
    std::unique_lock lock(e.graph_lock());
    e.graph_index()->link_memory(s.a, "alice");
    e.graph_index()->link_memory(s.b, "bob");
  }
  auto c = e.conn();
  // Forgetting a should break "out" and "in", each with its own status. "old" is no longer active
  // and "other" does not touch a, so both serve as controls that must keep their status.
  const std::string insert =
      "INSERT INTO record_links (link_id, source_rid, target_rid, link_type, status, created_at, hlc, origin_actor) "
      "VALUES (?1, ?2, ?3, 'supports', ?4, 0, x'00', 'test')";
  EXPECT_TRUE(c->execute(insert, "out", s.a, s.b, "active").ok());
  EXPECT_TRUE(c->execute(insert, "in", s.c, s.a, "active").ok());
  EXPECT_TRUE(c->execute(insert, "old", s.a, s.c, "removed").ok());
  EXPECT_TRUE(c->execute(insert, "other", s.b, s.c, "active").ok());
  return s;
}

std::string link_status(Keldarium& e, const std::string& id) {
  return text_of(e, "SELECT status FROM record_links WHERE link_id = ?1", id);
}

// Searches with the very vector the memory was recorded with and asks for ten hits. The scene
// holds three memories, so one that is missing was removed, not outranked.
bool vector_found(Keldarium& e, const std::string& rid, int seed) {
  auto hits = e.search_state()->delta->search(test_vector(kDim, seed), 10);
  EXPECT_TRUE(hits.ok());
  return std::any_of(hits->begin(), hits->end(), [&](const auto& h) { return h.first == rid; });
}

// Reading the graph index needs only the shared lock. A memory counts as linked when at least one
// entity is attached to it.
bool graph_linked(Keldarium& e, const std::string& rid) {
  std::shared_lock lock(e.graph_lock());
  return !e.graph_index()->entities_for_memory(rid).empty();
}

TEST_P(LifecycleTest, ForgetTombstonesOnceAndDropsTheMemoryFromRecall) {
  ForgetScene s = forget_scene(*e);
  // Checked beforehand, so that not finding the vector later proves a removal and not a memory
  // that was never indexed.
  ASSERT_TRUE(vector_found(*e, s.a, 1));

  auto first = forget(*e, s.a);
  ASSERT_TRUE(first.ok()) << first.error().display();
  EXPECT_TRUE(*first);
  // The namespace's visible number must catch up with the write counter by the time forget
  // returns.
  EXPECT_EQ(e->visible_seq("default"), e->write_seq().load());

  auto m = get(*e, s.a);
  ASSERT_TRUE(m.ok() && *m);
  EXPECT_EQ((*m)->consolidation_status, "tombstoned");
  // Forgetting is a change of status: the row and its text remain and can still be read by id.
  EXPECT_EQ((*m)->text, "alice moved to lisbon");
  // Counts all three rows, the forgotten one included, because forget gives no reason and leaves
  // the column NULL.
  EXPECT_EQ(scalar(*e, "SELECT COUNT(*) FROM memories WHERE tombstone_reason IS NULL"), 3);

  auto forgets = ops_of(*e, "forget");
  ASSERT_EQ(forgets.size(), 1u);
  EXPECT_EQ(forgets[0].target, s.a);
  // The keys are read straight from the stored payload in both modes, so a forget operation is not
  // sealed, while the content of a correction is when the engine encrypts.
  const json& p = forgets[0].payload;
  ASSERT_TRUE(p.is_object());
  EXPECT_EQ(p.size(), 3u);
  EXPECT_TRUE(p.at("reason").is_null());
  EXPECT_EQ(p.at("rid"), s.a);
  ASSERT_TRUE(p.at("updated_at_unix_micros").is_number_integer());
  {
    auto c = e->conn();
    auto updated = c->query_row("SELECT updated_at FROM memories WHERE rid = ?1",
                                [](const sql::Stmt& st) { return st.get_double(0); }, s.a);
    ASSERT_TRUE(updated.ok());
    // The comparison is exact, so the row's seconds must be derived from the same whole
    // microseconds that are logged. For example, 1700000000123456 in the log goes with
    // 1700000000.123456 in the row.
    EXPECT_EQ(*updated, static_cast<double>(p.at("updated_at_unix_micros").get<int64_t>()) / 1e6);
  }

  EXPECT_FALSE(vector_found(*e, s.a, 1));
  EXPECT_TRUE(vector_found(*e, s.b, 2));
  // The memory has to leave the cache and the graph as well as the vector index, while b must keep
  // its entries in all three.
  EXPECT_FALSE(e->scoring_cache().get(s.a));
  EXPECT_TRUE(e->scoring_cache().get(s.b));
  EXPECT_FALSE(graph_linked(*e, s.a));
  EXPECT_TRUE(graph_linked(*e, s.b));
  EXPECT_EQ(link_status(*e, "out"), "broken_source_forgotten");
  EXPECT_EQ(link_status(*e, "in"), "broken_target_forgotten");
  EXPECT_EQ(link_status(*e, "old"), "removed");
  EXPECT_EQ(link_status(*e, "other"), "active");

  // Every reader but `get` has lost it.
  EXPECT_EQ(rids(list_records(*e, {})->records), (std::vector<std::string>{s.b, s.c}));
  EXPECT_EQ(list_memories(*e, {})->total, 2u);
  EXPECT_EQ((*chain_head(*e, "default"))->rid, s.c);
  auto decayed = decay(*e, 10.0);
  ASSERT_TRUE(decayed.ok());
  for (const DecayedMemory& d : *decayed) EXPECT_NE(d.rid, s.a);

  // Again, and an id no row has: nothing to do, nothing logged, but each
  // still takes a sequence number for its vector removal.
  for (const std::string& rid : {s.a, std::string("no-such-memory")}) {
    SCOPED_TRACE(rid);
    const uint64_t seq = e->write_seq().load();
    auto again = forget(*e, rid);
    ASSERT_TRUE(again.ok());
    EXPECT_FALSE(*again);
    EXPECT_EQ(e->write_seq().load(), seq + 1);
    // Only a row's namespace is bumped: an unknown id has none.
    EXPECT_EQ(e->visible_seq("default"), rid == s.a ? seq + 1 : seq);
    EXPECT_EQ(ops_of(*e, "forget").size(), 1u);
  }
}

// Consolidated memories can be forgotten just like active ones. The second half calls
// tombstone_inner, where the caller supplies the reason, the time in microseconds and the sequence
// number.
TEST_P(LifecycleTest, ForgetTakesConsolidatedMemoriesAndKnownSequenceNumbers) {
  put(*e, {.rid = "merged", .status = "consolidated"});
  auto forgotten = forget(*e, "merged");
  ASSERT_TRUE(forgotten.ok());
  EXPECT_TRUE(*forgotten);
  EXPECT_EQ((*get(*e, "merged"))->consolidation_status, "tombstoned");

  put(*e, {.rid = "reasoned"});
  // A number 100 past the counter shows that the given value is adopted as it is: afterwards the
  // write counter and the visible number both equal it, rather than moving by one.
  const uint64_t ahead = e->write_seq().load() + 100;
  auto inner = tombstone_inner(*e, "reasoned", std::string("lost the argument"), 1700000000123456, ahead);
  ASSERT_TRUE(inner.ok());
  EXPECT_TRUE(*inner);
  EXPECT_EQ(e->write_seq().load(), ahead);
  EXPECT_EQ(e->visible_seq("default"), ahead);
  EXPECT_EQ(text_of(*e, "SELECT tombstone_reason FROM memories WHERE rid = ?1", "reasoned"), "lost the argument");
  auto payload = ops_of(*e, "forget").back().payload;
  // Comparing the dumped string fixes the exact keys and their spelling. The order is stable
  // because nlohmann::json keeps object keys sorted by name.
  EXPECT_EQ(payload.dump(),
            R"({"reason":"lost the argument","rid":"reasoned","updated_at_unix_micros":1700000000123456})");
  // A smaller number never lowers the counter; a given namespace is bumped
  // instead of the row's.
  ASSERT_TRUE(tombstone_inner(*e, "reasoned", std::nullopt, 0, 1).ok());
  // Both counters behave as running maxima: after the call with sequence number 1 they still stand
  // at the earlier, larger value.
  EXPECT_EQ(e->write_seq().load(), ahead);
  EXPECT_EQ(e->visible_seq("default"), ahead);
  // The row lives in default and is already tombstoned. Naming another namespace moves that one to
  // five past the earlier number and leaves default where it was.
  ASSERT_TRUE(tombstone_inner(*e, "reasoned", std::nullopt, 0, ahead + 5, std::string("elsewhere")).ok());
  EXPECT_EQ(e->visible_seq("elsewhere"), ahead + 5);
  EXPECT_EQ(e->visible_seq("default"), ahead);
}

TEST_P(LifecycleTest, FailedForgetLeavesEverythingInPlace) {
  // One trigger refuses the log entry and the other refuses only the change to the inbound link.
  // Whatever the call wrote before being refused has to be rolled back, so the checks below are
  // the same for both.
  const std::pair<const char*, const char*> injections[] = {
      {"operation refused",
       "CREATE TRIGGER refuse BEFORE INSERT ON oplog WHEN NEW.op_type = 'forget' "
       "BEGIN SELECT RAISE(ABORT, 'injected'); END"},
      {"link update refused",
       "CREATE TRIGGER refuse BEFORE UPDATE ON record_links WHEN NEW.status = 'broken_target_forgotten' "
       "BEGIN SELECT RAISE(ABORT, 'injected'); END"},
  };
  for (const auto& [name, trigger] : injections) {
    SCOPED_TRACE(name);
    auto fresh = open_engine(":memory:", kDim, encrypted());
    ForgetScene s = forget_scene(*fresh);
    exec(*fresh, trigger);
    auto failed = forget(*fresh, s.a);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().display(), "database error: injected");
    EXPECT_EQ((*get(*fresh, s.a))->consolidation_status, "active");
    EXPECT_EQ(link_status(*fresh, "out"), "active");
    EXPECT_EQ(link_status(*fresh, "in"), "active");
    EXPECT_TRUE(ops_of(*fresh, "forget").empty());
    // The vector, the cache entry and the graph link live outside the SQL transaction and would
    // not come back with a rollback, so a failed forget must not have dropped them.
    EXPECT_TRUE(vector_found(*fresh, s.a, 1));
    EXPECT_TRUE(fresh->scoring_cache().get(s.a));
    EXPECT_TRUE(graph_linked(*fresh, s.a));
    // A transaction left open would make the next BEGIN on this connection fail.
    EXPECT_FALSE(fresh->conn()->in_transaction());

    // With the trigger gone, the same call must succeed and log exactly one operation, which shows
    // that the failed attempt left no half-finished state behind.
    exec(*fresh, "DROP TRIGGER refuse");
    auto retried = forget(*fresh, s.a);
    ASSERT_TRUE(retried.ok());
    EXPECT_TRUE(*retried);
    EXPECT_EQ(ops_of(*fresh, "forget").size(), 1u);
    EXPECT_EQ(link_status(*fresh, "in"), "broken_target_forgotten");
  }
}

// 0.0000019 seconds is 1.9 microseconds and becomes 1; the negative gives -1, not -2. NaN becomes
// 0, and values too large for the type stop at its limits. These need handling of their own,
// because converting an out-of-range double to an integer is undefined in C++.
TEST(ForgetTimeTest, SecondsToWholeMicroseconds) {
  const std::pair<double, int64_t> cases[] = {
      {1.5, 1500000},
      {-1.5, -1500000},
      {0.0000019, 1},  // truncated toward zero
      {-0.0000019, -1},
      {1700000000.25, 1700000000250000},
      {kNaN, 0},
      {1e300, std::numeric_limits<int64_t>::max()},
      {kInf, std::numeric_limits<int64_t>::max()},
      {-1e300, std::numeric_limits<int64_t>::min()},
  };
  for (const auto& [secs, micros] : cases) EXPECT_EQ(unix_micros_from_secs(secs), micros) << secs;
}

// ---- Decay report ----

TEST_P(LifecycleTest, DecayReportsScoresStrictlyBelowTheThreshold) {
  // Two half-lives have passed, so the score is 0.5 / 4 = 0.125. That is why this row is missing
  // at threshold 0.1 and present at 0.2.
  put(*e, {.rid = "fortnight", .importance = 0.5, .half_life = 7 * kDay, .since_access = 14 * kDay});
  put(*e, {.rid = "no_half_life", .importance = 0.9, .half_life = 0.0, .since_access = kDay});
  put(*e, {.rid = "negative_half_life", .importance = 0.9, .half_life = -5.0});
  // A last access one half-life ahead doubles the importance: 0.5 * 2 = 1.0. The clock moves on
  // between writing and scoring, so the score is slightly under 1, and the thresholds 0.99 and
  // 1.01 keep clear of that.
  put(*e, {.rid = "ahead", .importance = 0.5, .half_life = 7 * kDay, .since_access = -7 * kDay});
  put(*e, {.rid = "below_zero", .importance = -0.2, .half_life = 7 * kDay});
  put(*e, {.rid = "cold", .tier = "cold", .importance = 0.01, .half_life = 7 * kDay});
  // This row and the next have importance 0 and would be reported at threshold 0.1 if the status
  // were ignored.
  put(*e, {.rid = "merged", .status = "consolidated", .importance = 0.0});
  put(*e, {.rid = "gone", .status = "tombstoned", .importance = 0.0});
  const int64_t ops_before = scalar(*e, "SELECT COUNT(*) FROM oplog");

  using V = std::vector<std::string>;
  struct Case {
    double threshold;
    V reported;  // sorted
  };
  const Case cases[] = {
      {0.0, {"below_zero"}},  // equal to a score of 0 is not below it
      {0.1, {"below_zero", "cold", "negative_half_life", "no_half_life"}},
      {0.2, {"below_zero", "cold", "fortnight", "negative_half_life", "no_half_life"}},
      {0.99, {"below_zero", "cold", "fortnight", "negative_half_life", "no_half_life"}},
      {1.01, {"ahead", "below_zero", "cold", "fortnight", "negative_half_life", "no_half_life"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.threshold);
    auto report = decay(*e, c.threshold);
    ASSERT_TRUE(report.ok()) << report.error().display();
    V got;
    for (const DecayedMemory& d : *report) got.push_back(d.rid);
    // Sorted by id because the cases check which memories are reported, not their order.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.reported);
  }

  // No score is below a NaN threshold: it is refused rather than reported
  // as an empty list.
  auto nan = decay(*e, kNaN);
  ASSERT_FALSE(nan.ok());
  EXPECT_EQ(nan.error().display(), "invalid input: decay: threshold must be a number, got nan");

  // 2.0 lies above all the scores here, so all six active rows are reported and can be checked
  // field by field. Scores that depend on the clock are compared with a tolerance; those with a
  // half-life of zero or less are exactly 0.
  auto report = decay(*e, 2.0);
  ASSERT_TRUE(report.ok());
  for (const DecayedMemory& d : *report) {
    SCOPED_TRACE(d.rid);
    EXPECT_EQ(d.text, "text of " + d.rid);
    EXPECT_EQ(d.memory_type, "episodic");
    if (d.rid == "fortnight") {
      EXPECT_EQ(d.original_importance, 0.5);
      EXPECT_NEAR(d.current_score, 0.125, 1e-6);
      EXPECT_NEAR(d.days_since_access, 14.0, 1e-4);
    } else if (d.rid == "no_half_life" || d.rid == "negative_half_life") {
      EXPECT_EQ(d.current_score, 0.0);
    } else if (d.rid == "ahead") {
      EXPECT_NEAR(d.current_score, 1.0, 1e-6);
      EXPECT_NEAR(d.days_since_access, -7.0, 1e-4);
    }
  }
  // Nothing was written.
  EXPECT_EQ(scalar(*e, "SELECT COUNT(*) FROM oplog"), ops_before);
  EXPECT_EQ(scalar(*e, "SELECT COUNT(*) FROM memories WHERE consolidation_status = 'active'"), 6);
}

TEST(DecayTest, OnlyReportedMemoriesAreDecrypted) {
  auto e = open_engine(":memory:", kDim, true);
  put(*e, {.rid = "fresh", .importance = 0.9});
  put(*e, {.rid = "stale", .importance = 0.001});
  exec(*e, "UPDATE memories SET text = 'unsealed'");
  // "fresh" is not reported, so its unreadable text does not matter ...
  auto high = decay(*e, 0.5);
  ASSERT_FALSE(high.ok());
  EXPECT_EQ(high.error().kind(), ErrorKind::Encryption);
  exec(*e, "DELETE FROM memories WHERE rid = 'stale'");
  auto ok = decay(*e, 0.5);
  ASSERT_TRUE(ok.ok()) << ok.error().display();
  EXPECT_TRUE(ok->empty());
  // ... while a bad stored number fails the whole report.
  exec(*e, "UPDATE memories SET half_life = 'long'");
  auto bad = decay(*e, 0.5);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind(), ErrorKind::Database);
}

// The score is importance * 2^(-elapsed / half_life): 0.5 with half-life 10 and elapsed 20 gives
// 0.5 / 4 = 0.125. Negative elapsed time is not clamped, so -10 gives 1.0. A half-life of zero or
// less gives 0.
TEST(DecayTest, ScoreFormula) {
  const std::tuple<double, double, double, double> cases[] = {
      // importance, half-life, elapsed, score
      {0.5, 10.0, 20.0, 0.125},
      {0.8, 10.0, 0.0, 0.8},
      {0.5, 10.0, -10.0, 1.0},
      {0.5, 0.0, 5.0, 0.0},
      {0.5, -1.0, 5.0, 0.0},
  };
  for (const auto& [importance, half_life, elapsed, score] : cases) {
    EXPECT_DOUBLE_EQ(decayed_score(importance, half_life, elapsed), score) << importance << " " << half_life;
  }
  // Comparisons with NaN are false, so a plain test for "zero or less" would let a NaN half-life
  // through; the score must still be 0 and not NaN.
  EXPECT_EQ(decayed_score(0.5, kNaN, 1.0), 0.0);
}

// ---- Correction and history ----

TEST(CorrectTest, MetadataMerge) {
  // The merge goes one level deep. The new "b" replaces the old one whole, so "x" is lost, and a
  // null value is stored rather than deleting its key. If either side is not an object, the merge
  // value replaces everything.
  const std::tuple<const char*, const char*, const char*> cases[] = {
      // current, merge, result
      {R"({"a":1,"b":{"x":1}})", R"({"b":{"y":2},"c":null})", R"({"a":1,"b":{"y":2},"c":null})"},
      {R"({"a":1})", R"({})", R"({"a":1})"},
      {R"([1,2])", R"({"a":1})", R"({"a":1})"},
      {R"({"a":1})", R"([3])", R"([3])"},
      {R"({"a":1})", R"("text")", R"("text")"},
      {R"({"a":1})", R"(null)", R"(null)"},
  };
  for (const auto& [current, merge, result] : cases) {
    EXPECT_EQ(merge_metadata(json::parse(current), json::parse(merge)), json::parse(result)) << current << merge;
  }
}

// The cases also fix the order of the checks: the reason first, then whether anything changes,
// then finite numbers, and the lookup last. An unknown id with no change therefore reports the
// missing change, not the missing memory.
TEST_P(LifecycleTest, CorrectRefusesBeforeWritingAnything) {
  RecordInput in = input("the capital is lyon", kDim, 1);
  in.metadata = json{{"k", 1}};
  const std::string rid = *record(*e, in);
  const std::string stored_before = stored_text(*e, rid);
  const int64_t ops_before = scalar(*e, "SELECT COUNT(*) FROM oplog");

  const std::string reason_msg =
      "invalid input: correct: `reason` is required and must be non-empty; the audit trail is load-bearing";
  const std::string change_msg =
      "invalid input: correct: at least one of `new_text` / `metadata_merge` / `new_importance` / `new_valence` "
      "must be supplied; a correction with no changes is a no-op";
  struct Case {
    const char* name;
    CorrectionInput input;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"empty reason", {.rid = rid, .new_text = "x", .reason = ""}, reason_msg},
      {"blank reason", {.rid = rid, .new_text = "x", .reason = " \t\n\u3000"}, reason_msg},
      {"reason checked before changes", {.rid = rid, .reason = "  "}, reason_msg},
      {"no change", {.rid = rid, .reason = "why"}, change_msg},
      {"no change on an unknown id", {.rid = "nope", .reason = "why"}, change_msg},
      {"infinite importance", {.rid = rid, .new_importance = kInf, .reason = "why"},
       "invalid input: correct: `new_importance` must be a finite number"},
      {"NaN importance", {.rid = rid, .new_text = "x", .new_importance = kNaN, .reason = "why"},
       "invalid input: correct: `new_importance` must be a finite number"},
      {"negative infinite valence", {.rid = rid, .new_valence = -kInf, .reason = "why"},
       "invalid input: correct: `new_valence` must be a finite number"},
      {"unknown memory", {.rid = "nope", .new_text = "x", .reason = "why"}, "memory not found: memory: nope"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = correct(*e, c.input);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().display(), c.error);
  }
  // Checked once after all the cases, so a single refusal that wrote a revision, an operation or a
  // new text would show up here.
  EXPECT_EQ(scalar(*e, "SELECT COUNT(*) FROM record_revisions"), 0);
  EXPECT_EQ(scalar(*e, "SELECT COUNT(*) FROM oplog"), ops_before);
  EXPECT_EQ(stored_text(*e, rid), stored_before);
}

// Two corrections in a row, the first on text and metadata and the second on the numbers, followed
// by checks of the row, the cache, the revisions and the logged operations. A third correction
// then follows a forget.
TEST_P(LifecycleTest, CorrectRewritesInPlaceAndKeepsTheHistory) {
  RecordInput in = input("the meeting is on monday", kDim, 1);
  in.metadata = json{{"a", 1}, {"b", {{"x", 1}}}};
  in.valence = 0.1;
  const std::string rid = *record(*e, in);
  // The two stars unwrap the result and then the optional. The memory is copied, so later
  // corrections cannot change what is compared.
  const Memory before = **get(*e, rid);
  const std::string updated_at_before = text_of(*e, "SELECT CAST(updated_at AS TEXT) FROM memories WHERE rid = ?1", rid);

  // The reason has white space around it and must come back trimmed as "wrong day", both in the
  // history and in the logged operation.
  auto first = correct(*e, {.rid = rid,
                            .new_text = "the meeting is on tuesday",
                            .metadata_merge = json{{"b", {{"y", 2}}}, {"c", nullptr}},
                            .reason = "  wrong day\n"});
  ASSERT_TRUE(first.ok()) << first.error().display();
  EXPECT_EQ(*first, (CorrectionResult{rid, rid, false, 1}));

  const std::string stored_after_first = stored_text(*e, rid);
  auto second = correct(*e, {.rid = rid, .new_importance = 0.9, .new_valence = -0.4, .reason = "matters more"});
  ASSERT_TRUE(second.ok()) << second.error().display();
  EXPECT_EQ(second->revision_num, 2);

  const Memory now = **get(*e, rid);
  EXPECT_EQ(now.text, "the meeting is on tuesday");
  EXPECT_EQ(now.metadata, json::parse(R"({"a":1,"b":{"y":2},"c":null})"));
  EXPECT_EQ(now.importance, 0.9);
  EXPECT_EQ(now.valence, -0.4);
  EXPECT_EQ(now.created_at, before.created_at);
  // A correction leaves updated_at alone. The time it was applied goes into last_access instead,
  // as the check against applied_at below shows.
  EXPECT_EQ(text_of(*e, "SELECT CAST(updated_at AS TEXT) FROM memories WHERE rid = ?1", rid), updated_at_before);
  // Text and metadata were rewritten with the same content: sealed anew when
  // encrypting, identical otherwise.
  EXPECT_EQ(stored_text(*e, rid) != stored_after_first, encrypted());
  // correct has to refresh the cache along with the row, or scoring would go on using the old
  // importance and valence.
  auto cached = e->scoring_cache().get(rid);
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->importance, 0.9);
  EXPECT_EQ(cached->valence, -0.4);
  EXPECT_EQ(cached->last_access, now.last_access);
  // The embedding stays: the memory is still found by its old vector.
  EXPECT_TRUE(vector_found(*e, rid, 1));

  auto revisions = history(*e, rid);
  ASSERT_TRUE(revisions.ok()) << revisions.error().display();
  ASSERT_EQ(revisions->size(), 2u);
  // A revision holds the state before its correction. The first has the original text, and the
  // second has "tuesday" with the merged metadata. The valence is 0.1 in both, since only the
  // second correction changed it.
  const RecordRevision& r1 = (*revisions)[0];
  const RecordRevision& r2 = (*revisions)[1];
  EXPECT_EQ(r1.rid, rid);
  EXPECT_EQ(r1.revision_num, 1);
  EXPECT_EQ(r1.prior_text, "the meeting is on monday");
  EXPECT_EQ(r1.prior_metadata, in.metadata);
  EXPECT_EQ(r1.prior_importance, before.importance);
  EXPECT_EQ(r1.prior_valence, 0.1);
  EXPECT_EQ(r1.reason, "wrong day");
  EXPECT_EQ(r1.origin_actor, e->actor_id());
  EXPECT_EQ(r2.revision_num, 2);
  EXPECT_EQ(r2.prior_text, "the meeting is on tuesday");
  EXPECT_EQ(r2.prior_metadata, now.metadata);
  EXPECT_EQ(r2.prior_valence, 0.1);
  EXPECT_EQ(now.last_access, r2.applied_at);
  EXPECT_LE(r1.applied_at, r2.applied_at);
  EXPECT_EQ(scalar(*e, "SELECT COUNT(*) FROM record_revisions WHERE length(hlc) = 16"), 2);
  if (encrypted()) {
    // The plain words must not be found in the history table either; sealing only the current row
    // would still leave the old text readable.
    EXPECT_EQ(scalar(*e, "SELECT COUNT(*) FROM record_revisions WHERE prior_text LIKE '%meeting%' OR "
                         "prior_metadata LIKE '%\"a\"%'"),
              0);
  }

  // The operations: sealed content when encrypting, and once opened exactly
  // the eight keys with what the caller passed.
  auto corrections = ops_of(*e, "correct");
  ASSERT_EQ(corrections.size(), 2u);
  std::vector<json> opened;
  for (const Op& op : corrections) {
    EXPECT_EQ(op.target, rid);
    EXPECT_EQ(is_sealed_payload(op.payload), encrypted());
    auto plain = open_payload(e->provider(), op.payload);
    ASSERT_TRUE(plain.ok()) << plain.error().display();
    opened.push_back(*plain);
  }
  // The new text can be found in the stored payload exactly when the engine does not encrypt.
  EXPECT_EQ(corrections[0].payload.dump().find("tuesday") == std::string::npos, encrypted());
  // Null stands for a change the caller did not ask for. The merge is logged as it was passed, not
  // as the resulting metadata, and the reason is logged in its trimmed form.
  EXPECT_EQ(opened[0], (json{{"applied_at", r1.applied_at},
                             {"metadata_merge", {{"b", {{"y", 2}}}, {"c", nullptr}}},
                             {"new_importance", nullptr},
                             {"new_text", "the meeting is on tuesday"},
                             {"new_valence", nullptr},
                             {"reason", "wrong day"},
                             {"revision_num", 1},
                             {"rid", rid}}));
  EXPECT_EQ(opened[1], (json{{"applied_at", r2.applied_at},
                             {"metadata_merge", nullptr},
                             {"new_importance", 0.9},
                             {"new_text", nullptr},
                             {"new_valence", -0.4},
                             {"reason", "matters more"},
                             {"revision_num", 2},
                             {"rid", rid}}));

  // A forgotten memory can still be corrected; it stays out of the cache.
  ASSERT_TRUE(*forget(*e, rid));
  auto third = correct(*e, {.rid = rid, .new_text = "cancelled", .reason = "late news"});
  ASSERT_TRUE(third.ok());
  // Numbering goes on from the earlier revisions although the memory was forgotten in between.
  EXPECT_EQ(third->revision_num, 3);
  EXPECT_EQ((*get(*e, rid))->consolidation_status, "tombstoned");
  EXPECT_FALSE(e->scoring_cache().get(rid));
}

// The trigger refuses the logged operation, and the revision and the new text must be undone
// together with it.
TEST_P(LifecycleTest, FailedCorrectionLeavesNoRevision) {
  const std::string rid = *record(*e, input("the door code is 1234", kDim, 1));
  const std::string stored_before = stored_text(*e, rid);
  exec(*e, "CREATE TRIGGER refuse BEFORE INSERT ON oplog WHEN NEW.op_type = 'correct' "
           "BEGIN SELECT RAISE(ABORT, 'injected'); END");
  auto failed = correct(*e, {.rid = rid, .new_text = "the door code is 9999", .new_importance = 0.99, .reason = "x"});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().display(), "database error: injected");
  EXPECT_EQ(scalar(*e, "SELECT COUNT(*) FROM record_revisions"), 0);
  EXPECT_EQ(stored_text(*e, rid), stored_before);
  // The cache is not covered by the rollback, so 0.99 in it would mean that it was changed
  // although the write failed.
  EXPECT_NE(e->scoring_cache().get(rid)->importance, 0.99);
  EXPECT_FALSE(e->conn()->in_transaction());
}

// An id without revisions gives an empty list, even when no such memory exists, whereas correct
// answers an unknown id with a not-found error.
TEST_P(LifecycleTest, HistoryOfUnknownAndDamagedRevisions) {
  for (const char* rid : {"never-corrected", "no-such-memory"}) {
    auto none = history(*e, rid);
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->empty());
  }
  put(*e, {.rid = "m1"});
  ASSERT_TRUE(correct(*e, {.rid = "m1", .new_text = "changed", .reason = "r"}).ok());
  {
    // The bad value is sealed properly, so opening it works and only the JSON parsing fails. The
    // revision must still be returned, with empty metadata and its text intact.
    auto damaged = e->encrypt_text("not json");
    ASSERT_TRUE(damaged.ok());
    auto c = e->conn();
    // No WHERE clause is needed, because the single correction above made the only revision.
    ASSERT_TRUE(c->execute("UPDATE record_revisions SET prior_metadata = ?1", *damaged).ok());
  }
  auto revisions = history(*e, "m1");
  ASSERT_TRUE(revisions.ok());
  ASSERT_EQ(revisions->size(), 1u);
  EXPECT_EQ((*revisions)[0].prior_metadata, json::object());
  EXPECT_EQ((*revisions)[0].prior_text, "text of m1");
}

// Searches the raw bytes on disk, which catches text left behind in places that no query of a
// table would show.
TEST(CorrectTest, EncryptedFileHoldsNeitherOldNorNewText) {
  const std::string old_text = "zanzibar quokka marmalade";
  const std::string new_text = "perihelion lantern gossamer";
  const std::string new_meta = "obsidian tamarind";
  for (bool encrypted : {false, true}) {
    SCOPED_TRACE(encrypted ? "encrypted" : "plain");
    TempDir dir;
    {
      auto opened = Keldarium::open(dir.file("m.db"), kDim, encrypted ? std::optional<Key>(test_key()) : std::nullopt);
      ASSERT_TRUE(opened.ok());
      // The unique_ptr cannot be copied, so it is moved out of the result; close below then takes
      // over its ownership.
      std::unique_ptr<Keldarium> e = std::move(opened).value();
      auto rid = record(*e, input(old_text, kDim, 1));
      ASSERT_TRUE(rid.ok());
      auto corrected =
          correct(*e, {.rid = *rid, .new_text = new_text, .metadata_merge = json{{"note", new_meta}}, .reason = "r"});
      ASSERT_TRUE(corrected.ok()) << corrected.error().display();
      // Closed before the directory is read, so that the search runs on what the engine leaves
      // behind and not on files still in use.
      ASSERT_TRUE(Keldarium::close(std::move(e)).ok());
    }
    std::string all;
    // Walks the whole directory and not just m.db, because SQLite can keep data in side files next
    // to the database.
    for (const auto& f : fs::directory_iterator(fs::path(dir.file("")))) {
      std::ifstream is(f.path(), std::ios::binary);
      all.append(std::istreambuf_iterator<char>(is), std::istreambuf_iterator<char>());
    }
    // Without this, finding nothing in an empty buffer would pass as proof of encryption.
    ASSERT_FALSE(all.empty());
    for (const std::string& secret : {old_text, new_text, new_meta}) {
      // The plain run is the control: all three strings must be found there, the old text too
      // because the revision keeps it. This shows that the search works, so finding none in the
      // encrypted run means something.
      EXPECT_EQ(all.find(secret) != std::string::npos, !encrypted) << secret;
    }
  }
}

}  // namespace

}  // namespace lifecycle_tests
