/*
 * Seeds small stores and checks which memory pairs the conflict scanner records, in which order
 * and with what reason text. The helpers write rows and log entries directly; the scan entry
 * points then compare competing relation objects, memories that share an entity, and
 * consolidations that consumed the same source. Recorded pairs stay in the store and keep later
 * scans from reporting them again, so successive calls in one test depend on each other, and cases
 * that need a fresh start build their own RecallStore. Many expected figures follow from
 * similarities and word overlaps worked out by hand from the seeded vectors and texts.
 */
#include <gtest/gtest.h>

#include "base/blob.hpp"
#include "conflict_fixture.hpp"
#include "distributed/conflict_scan.hpp"
#include "recall_fixture.hpp"

namespace conflict_scan_tests {

namespace {

using namespace conflict_test;
using recall_test::MemorySpec;
using recall_test::RecallStore;
using keldarium::conflict::detect_edge_conflicts;
using keldarium::conflict::find_memory_for_edge;
using keldarium::conflict::scan_conflicts;
using keldarium::conflict::scan_conflicts_limited;

// A live relation and the "relate" operation that names its memory.
void relate(Keldarium& e, const std::string& src, const std::string& rel, const std::string& dst,
            const std::optional<std::string>& memory) {
  {
    // The claim row written here carries no memory id, so the logged operation after this block is
    // what ties the edge to its memory. The block ends the connection's lifetime before log_op is
    // called. A failing ASSERT leaves only this helper, and the calling test goes on.
    auto c = e.conn();
    ASSERT_TRUE(c->execute("INSERT INTO claims (claim_id, src, dst, rel_type, created_at) VALUES (?1, ?2, ?3, ?4, 0)",
                           src + "|" + rel + "|" + dst, src, dst, rel)
                    .ok());
  }
  ASSERT_TRUE(e.log_op("relate", memory, {{"src", src}, {"dst", dst}, {"rel_type", rel}}, std::nullopt).ok());
}

// Ties a memory to an entity by a direct row, with no logged operation. Two memories linked to the
// same name become a candidate pair for the shared-entity detector.
void link(Keldarium& e, const std::string& rid, const std::string& entity) {
  auto c = e.conn();
  ASSERT_TRUE(c->execute("INSERT INTO memory_entities (memory_rid, entity_name) VALUES (?1, ?2)", rid, entity).ok());
}

TEST(ConflictScanTest, EmptyStoreFindsNothing) {
  RecallStore store(false);
  auto found = scan_conflicts(store.e());
  ASSERT_TRUE(found.ok()) << found.error().display();
  EXPECT_TRUE(found->empty());
}

// One entity per rule: competing objects, letter case, a comma inside an object, an edge without a
// memory, and one memory behind two objects. Expected conflicts are counted exactly, so an edge
// that wrongly takes part shows up in the size check.
TEST(ConflictScanTest, SingleValuedRelations) {
  // Without padding each object's memory is looked up alone; with it, from
  // one pass over the log. Both give the same answers.
  for (int padding : {0, 8}) {
    SCOPED_TRACE(padding);
    RecallStore store(false);
    Keldarium& e = store.e();
    relate(e, "Bob", "likes", "tea", "stale");
    {
      // Deleting the claim leaves its operation in the log, which then holds an older entry for
      // the same edge naming "stale". The next relate call adds the claim back with m1, and the
      // lookup further down must return that newer name.
      auto c = e.conn();
      ASSERT_TRUE(c->execute("DELETE FROM claims").ok());
    }
    relate(e, "Bob", "likes", "tea", "m1");
    relate(e, "Bob", "likes", "coffee", "m2");
    relate(e, "Bob", "Likes", "jazz", "m3");  // case matters: not single-valued
    relate(e, "Bob", "Likes", "rock", "m4");
    relate(e, "Bob", "knows", "Ann", "m5");
    relate(e, "Bob", "knows", "Cid", "m6");
    relate(e, "Ann", "lives_in", "Portland, Oregon", "m7");  // one object, comma and all
    relate(e, "Ann", "lives_in", "Seattle", "m8");
    relate(e, "Cid", "spouse", "Dee", "m9");
    // This logs an operation naming m11 without adding a claim. The relate call after it logs a
    // newer one with no memory, and the lookup must then return nothing instead of falling back to
    // m11. Cid's two spouses therefore give no conflict.
    ASSERT_TRUE(e.log_op("relate", std::string("m11"), {{"src", "Cid"}, {"dst", "Eve"}, {"rel_type", "spouse"}},
                         std::nullopt)
                    .ok());
    relate(e, "Cid", "spouse", "Eve", std::nullopt);  // the newest operation names no memory
    relate(e, "Dan", "email", "a@x", "m10");
    relate(e, "Dan", "email", "b@x", "m10");  // one memory stated both
    {
      auto c = e.conn();
      // These two claims have no relate operation behind them, so no memory can be found for
      // either object and Eli gives no conflict despite having two ages.
      ASSERT_TRUE(c->execute("INSERT INTO claims (claim_id, src, dst, rel_type, created_at) "
                             "VALUES ('orphan', 'Eli', 'x', 'age', 0), ('orphan2', 'Eli', 'y', 'age', 0)")
                      .ok());
    }
    // Each padding entity has two phone values from two memories, which adds one expected conflict
    // as well as two more objects to look up.
    for (int i = 0; i < padding; ++i) {
      const std::string p = "P" + std::to_string(i);
      relate(e, p, "phone", "1", p + "a");
      relate(e, p, "phone", "2", p + "b");
    }
    // The connection lives only for the length of one call, so none is held here when
    // scan_conflicts runs.
    auto memory = [&](const char* src, const char* dst, const char* rel) {
      auto c = e.conn();
      return find_memory_for_edge(*c, src, dst, rel);
    };
    EXPECT_EQ(*memory("Bob", "tea", "likes"), std::optional<std::string>("m1"));
    EXPECT_EQ(*memory("Cid", "Eve", "spouse"), std::nullopt);
    EXPECT_EQ(*memory("Eli", "x", "age"), std::nullopt);

    auto found = scan_conflicts(e);
    ASSERT_TRUE(found.ok()) << found.error().display();
    // Ann and Bob give one conflict each and every padding entity one more: 2 without padding, 10
    // with a padding of 8.
    ASSERT_EQ(found->size(), 2u + static_cast<size_t>(padding));
    // Objects come in the database's order.
    std::map<std::string, const Conflict*> by_entity;
    // The map keeps pointers into the found list, so that list must stay alive and unchanged for
    // as long as by_entity or bob is used.
    for (const Conflict& c : *found) by_entity[*c.entity] = &c;
    const std::string ann = by_entity.at("Ann")->detection_reason;
    EXPECT_TRUE(ann == "Entity 'Ann' has conflicting lives_in values: 'Portland, Oregon' vs 'Seattle'" ||
                ann == "Entity 'Ann' has conflicting lives_in values: 'Seattle' vs 'Portland, Oregon'")
        << ann;
    EXPECT_EQ(by_entity.at("Ann")->conflict_type, "identity_fact");
    EXPECT_EQ(by_entity.at("Ann")->priority, "critical");
    const Conflict& bob = *by_entity.at("Bob");
    EXPECT_TRUE(bob.detection_reason == "Entity 'Bob' has conflicting likes values: 'coffee' vs 'tea'" ||
                bob.detection_reason == "Entity 'Bob' has conflicting likes values: 'tea' vs 'coffee'")
        << bob.detection_reason;
    EXPECT_EQ(bob.conflict_type, "preference");
    EXPECT_EQ(bob.rel_type, "likes");
    // The two memories are compared as a set because either object may come first, as with the
    // reason text.
    EXPECT_EQ(std::set<std::string>({bob.memory_a, bob.memory_b}), (std::set<std::string>{"m1", "m2"}));
    for (int i = 0; i < padding; ++i) {
      const std::string p = "P" + std::to_string(i);
      EXPECT_EQ(std::set<std::string>({by_entity.at(p)->memory_a, by_entity.at(p)->memory_b}),
                (std::set<std::string>{p + "a", p + "b"}));
    }
    // A pair that had a conflict, in any status, is never recorded again.
    ASSERT_TRUE(e.dismiss_conflict(bob.conflict_id, std::nullopt).ok());
    // Bob's conflict is now dismissed while the others are still open, so an empty result shows
    // that both states block a new record.
    auto again = scan_conflicts(e);
    ASSERT_TRUE(again.ok());
    EXPECT_TRUE(again->empty());
  }
}

// Checks one edge against the other objects of the same source and relation. The other object's
// memory goes in memory_a and the checked edge's in memory_b, and the reason names the values in
// that same order.
TEST(ConflictScanTest, EdgeCheckAgainstOtherObjects) {
  RecallStore store(false);
  Keldarium& e = store.e();
  relate(e, "Ann", "works_at", "Acme", "m1");
  relate(e, "Ann", "works_at", "Initech", "m2");
  relate(e, "Ann", "works_at", "Globex", "m3");
  // Globex's own memory is m3, but the caller's "given" takes precedence. The pairs are thus
  // m1/given and m2/given, which do not overlap with the m1/m2 and m3/m2 pairs expected from the
  // later Initech call.
  auto found = detect_edge_conflicts(e, "Ann", "Globex", "works_at", std::string("given"));
  ASSERT_TRUE(found.ok()) << found.error().display();
  ASSERT_EQ(found->size(), 2u);
  std::set<std::string> others;
  for (const Conflict& c : *found) {
    EXPECT_EQ(c.memory_b, "given");
    EXPECT_EQ(c.conflict_type, "identity_fact");
    others.insert(c.memory_a);
    EXPECT_EQ(c.detection_reason, "Entity 'Ann' has conflicting works_at values: '" +
                                      std::string(c.memory_a == "m1" ? "Acme" : "Initech") + "' vs 'Globex'");
  }
  EXPECT_EQ(others, (std::set<std::string>{"m1", "m2"}));
  // Without a memory given, the relation's own is looked up.
  auto own = detect_edge_conflicts(e, "Ann", "Initech", "works_at", std::nullopt);
  ASSERT_TRUE(own.ok());
  ASSERT_EQ(own->size(), 2u);
  for (const Conflict& c : *own) EXPECT_EQ(c.memory_b, "m2");
  auto other_type = detect_edge_conflicts(e, "Ann", "Acme", "knows", std::string("given"));
  ASSERT_TRUE(other_type.ok());
  EXPECT_TRUE(other_type->empty());
}

TEST(ConflictScanTest, SharedEntityBoundsAndReasons) {
  RecallStore store(false);
  Keldarium& e = store.e();
  // One pair of memories that share an entity, with the reason expected for it. The first vector
  // and text belong to the newer memory.
  struct Pair {
    std::vector<float> va, vb;
    const char* ta;
    const char* tb;
    std::optional<std::string> reason;  // none: not recorded
  };
  // In E0 the cosine is 1 / (1 * 2) = 0.5. Overlap is shared words over distinct words and keeps
  // letter case: E3 shares only "E3" and "love" out of six, giving 33%, because "I"/"i" and
  // "Paris"/"paris" differ. E4 shares three of five, giving 60%. E0 and E1 share one word of five,
  // so it is their similarity that keeps them out.
  const std::vector<Pair> pairs = {
      // similarity exactly 0.5 is outside the open bounds
      {{1, 0, 0, 0}, {1, 1, 1, 1}, "E0 moved north", "E0 went south", std::nullopt},
      {recall_test::at_cosine(0.99), {1, 0, 0, 0}, "E1 moved north", "E1 went south", std::nullopt},
      // word overlap exactly 0.7 (7 shared words of 10)
      {recall_test::at_cosine(0.9), {1, 0, 0, 0}, "E2 a b c d e f x1 x2", "E2 a b c d e f y1", std::nullopt},
      {recall_test::at_cosine(0.873), {1, 0, 0, 0}, "E3: I love Paris", "E3 i love paris.",
       "Memories sharing entity 'E3' may contradict: similarity=87%, word_overlap=33%"},
      {recall_test::at_cosine(0.6), {1, 0, 0, 0}, "E4 deploys on aws", "E4 deploys on gcp",
       "Memories sharing entity 'E4' contradict via cloud_providers category substitution: {aws} vs {gcp}: "
       "similarity=60%, word_overlap=60%"},
  };
  for (size_t i = 0; i < pairs.size(); ++i) {
    const std::string entity = "E" + std::to_string(i);
    // The smaller age makes the "a" memory the newer one, which decides the order of the pair
    // checked below.
    store.add({.rid = entity + "a", .vec = pairs[i].va, .age_secs = 100.0, .text = pairs[i].ta});
    store.add({.rid = entity + "b", .vec = pairs[i].vb, .age_secs = 200.0, .text = pairs[i].tb});
    link(e, entity + "a", entity);
    link(e, entity + "b", entity);
  }
  auto found = scan_conflicts(e);
  ASSERT_TRUE(found.ok()) << found.error().display();
  std::map<std::string, const Conflict*> by_entity;
  for (const Conflict& c : *found) by_entity[*c.entity] = &c;
  for (size_t i = 0; i < pairs.size(); ++i) {
    const std::string entity = "E" + std::to_string(i);
    auto it = by_entity.find(entity);
    // Presence must match whether a reason is expected. This has to be an ASSERT, since the lines
    // after it dereference both the iterator and the optional reason.
    ASSERT_EQ(it != by_entity.end(), pairs[i].reason.has_value()) << entity;
    if (it == by_entity.end()) continue;
    EXPECT_EQ(it->second->detection_reason, *pairs[i].reason);
    EXPECT_EQ(it->second->memory_a, entity + "a") << "the newer member comes first";
    EXPECT_EQ(it->second->memory_b, entity + "b");
    EXPECT_FALSE(it->second->rel_type.has_value());
  }
  // A category substitution such as aws for gcp raises the pair to identity_fact, while a pair
  // flagged on similarity and low overlap alone stays minor.
  EXPECT_EQ(by_entity.at("E4")->conflict_type, "identity_fact");
  EXPECT_EQ(by_entity.at("E3")->conflict_type, "minor");
}

// One entity name in two namespaces is two namespaces' own business: the
// shared-entity detector pairs only memories of one namespace.
TEST(ConflictScanTest, SharedEntityPairsStayInTheirNamespace) {
  struct Case {
    const char* ns_newer;
    const char* ns_older;
    bool recorded;
  };
  // The first row shows that this pair of texts and vectors is recorded when the namespaces match,
  // so the zero in the other rows comes from the namespace alone. The last row shows that
  // "default" does not act as a wildcard.
  const std::vector<Case> cases = {{"alice", "alice", true}, {"alice", "bob", false}, {"default", "bob", false}};
  for (const Case& c : cases) {
    RecallStore store(false);
    Keldarium& e = store.e();
    store.add({.rid = "newer", .vec = recall_test::at_cosine(0.8), .ns = c.ns_newer, .age_secs = 100.0,
               .text = "Dana lives in Porto"});
    store.add({.rid = "older", .vec = {1, 0, 0, 0}, .ns = c.ns_older, .age_secs = 200.0,
               .text = "Dana moved to Lisbon last year"});
    link(e, "newer", "Dana");
    link(e, "older", "Dana");
    auto found = scan_conflicts(e);
    ASSERT_TRUE(found.ok()) << found.error().display();
    EXPECT_EQ(found->size(), c.recorded ? 1u : 0u) << c.ns_newer << " / " << c.ns_older;
    // The table is counted too, so a pair that was written but left out of the returned list would
    // also fail.
    EXPECT_EQ(int_value(e, "SELECT COUNT(*) FROM conflicts"), c.recorded ? 1 : 0);
  }
}

// Members are compared through their stored embeddings, whatever the tier. Hot and cold share only
// "Zed" among nine distinct words, which gives the 11% in the expected reason.
TEST(ConflictScanTest, ColdAndUndecryptableMembers) {
  RecallStore store(true);
  Keldarium& e = store.e();
  const std::vector<float> base = {1, 0, 0, 0};
  const std::vector<float> near = recall_test::at_cosine(0.8);
  store.add({.rid = "hot", .vec = base, .age_secs = 100.0, .text = "Zed runs the red team"});
  store.add({.rid = "cold", .vec = near, .age_secs = 200.0, .text = "Zed leads a blue squad"});
  store.add({.rid = "broken", .vec = near, .age_secs = 50.0, .text = "Zed left the company"});
  for (const char* rid : {"hot", "cold", "broken"}) link(e, rid, "Zed");
  {
    // A cold embedding is compressed first and encrypted second, so reading it back has to undo
    // the steps in the opposite order.
    Bytes cold = *e.encrypt_embedding(*compress_embedding(near));
    Bytes garbage(40, 0x5a);
    auto c = e.conn();
    ASSERT_TRUE(c->execute("UPDATE memories SET embedding = ?1, storage_tier = 'cold' WHERE rid = 'cold'", cold).ok());
    // The vector first stored for "broken" had similarity 0.8 to "hot" and would have made a
    // second pair. One unreadable row must drop out without failing the whole scan.
    ASSERT_TRUE(c->execute("UPDATE memories SET embedding = ?1 WHERE rid = 'broken'", garbage).ok());
  }
  auto found = scan_conflicts(e);
  ASSERT_TRUE(found.ok()) << found.error().display();
  ASSERT_EQ(found->size(), 1u) << "the row that does not open takes no part";
  EXPECT_EQ((*found)[0].memory_a, "hot");
  EXPECT_EQ((*found)[0].memory_b, "cold");
  EXPECT_EQ((*found)[0].detection_reason,
            "Memories sharing entity 'Zed' may contradict: similarity=80%, word_overlap=11%");
}

// The three scans share one store and must run in this order, since each one relies on the pairs
// recorded by those before it.
TEST(ConflictScanTest, GroupBoundsLimitAndConsolidations) {
  RecallStore store(false, 32);
  Keldarium& e = store.e();
  // 25 members whose every pair is at similarity 0.8 with overlap 0.5.
  for (int i = 0; i < 25; ++i) {
    std::vector<float> v(32, 0.0f);
    // Two members have a dot product of 2 * 2 = 4 and squared lengths of 5, so their cosine is 4 /
    // 5 = 0.8. Their texts share two of four distinct words, which is the 0.5 overlap.
    v[0] = 2.0f;
    v[1 + i] = 1.0f;
    // Starting at 100 keeps the numbers three digits long, so comparing ids as strings follows
    // their age: g124 is the newest and g100 the oldest.
    const std::string rid = "g" + std::to_string(100 + i);
    store.add({.rid = rid, .vec = v, .age_secs = 1000.0 - i, .text = "Zed fact w" + std::to_string(i)});
    link(e, rid, "Zed");
  }
  // A second entity whose group never starts once the limit is reached.
  std::vector<float> y1(32, 0.0f), y2(32, 0.0f);
  y1[0] = y2[0] = 2.0f;
  y1[30] = y2[31] = 1.0f;
  store.add({.rid = "y1", .vec = y1, .age_secs = 5000.0, .text = "Yan fact one"});
  store.add({.rid = "y2", .vec = y2, .age_secs = 5001.0, .text = "Yan fact two"});
  link(e, "y1", "Yan");
  link(e, "y2", "Yan");
  {
    auto c = e.conn();
    // Both consolidations consume the same three sources, yet the scan below expects a single
    // conflict for the pair ca/cb. Its reason quotes one source, and the check stops before the
    // number so that any of them will do.
    for (const char* src : {"s1", "s2", "s3"}) {
      ASSERT_TRUE(c->execute("INSERT INTO consolidation_members (consolidation_rid, source_rid, hlc, actor_id) "
                             "VALUES ('ca', ?1, x'00', 'me'), ('cb', ?1, x'00', 'me')",
                             std::string(src))
                      .ok());
    }
  }

  auto none = scan_conflicts_limited(e, 0);
  ASSERT_TRUE(none.ok()) << none.error().display();
  ASSERT_EQ(none->size(), 1u) << "with limit 0 only the consolidation detector records";
  EXPECT_EQ((*none)[0].conflict_type, "consolidation");
  EXPECT_EQ((*none)[0].detection_reason.rfind("Concurrent consolidation: both 'ca' and 'cb' consumed source 's", 0),
            0u);

  auto found = scan_conflicts_limited(e, 1);
  ASSERT_TRUE(found.ok()) << found.error().display();
  // The 20 newest members, g105 to g124, form 20 * 19 / 2 = 190 pairs. The consolidation pair is
  // absent because the first scan already recorded it.
  EXPECT_EQ(found->size(), 190u) << "a begun group is finished past the limit";
  for (const Conflict& c : *found) {
    EXPECT_EQ(c.entity, "Zed");
    EXPECT_GE(c.memory_a, "g105") << "only the 20 newest members pair";
    EXPECT_GE(c.memory_b, "g105");
    EXPECT_GT(c.memory_a, c.memory_b) << "newer first";
  }
  auto rest = scan_conflicts_limited(e, 1000);
  ASSERT_TRUE(rest.ok());
  // Even with ample room only Yan's pair is new: the Zed pairs are on record, and g100 to g104
  // still stay out of the group.
  ASSERT_EQ(rest->size(), 1u);
  EXPECT_EQ((*rest)[0].entity, "Yan");
}

TEST(ConflictScanTest, CandidateRowsFollowTheLimit) {
  // 50 newer rows of single-member entities hide an older pair from a scan
  // that reads only 50 rows: limits up to 5 read 50, then ten per unit.
  for (auto [limit, found_pair] : {std::pair<uint64_t, bool>{5, false}, {6, true}, {1000, true}}) {
    RecallStore store(false);
    Keldarium& e = store.e();
    for (int i = 0; i < 50; ++i) {
      const std::string rid = "solo" + std::to_string(i);
      // Ages run from 10 to 59, all newer than the Zoe rows, which therefore come 51st and 52nd. A
      // limit of 5 reads 50 rows and misses them, while 6 reads 60 and reaches both.
      store.add({.rid = rid, .vec = {1, 0, 0, 0}, .age_secs = 10.0 + i, .text = "solo fact"});
      link(e, rid, rid);
    }
    store.add({.rid = "z1", .vec = {1, 0, 0, 0}, .age_secs = 100.0, .text = "Zoe lives north"});
    store.add({.rid = "z2", .vec = recall_test::at_cosine(0.8), .age_secs = 101.0, .text = "Zoe moved south"});
    link(e, "z1", "Zoe");
    link(e, "z2", "Zoe");
    auto found = scan_conflicts_limited(e, limit);
    ASSERT_TRUE(found.ok()) << found.error().display();
    EXPECT_EQ(found->size(), found_pair ? 1u : 0u) << limit;
  }
}

}  // namespace

}  // namespace conflict_scan_tests
