/*
 * Covers the life of a conflict record: classifying a relation, creating the row with its logged
 * operation, reading and listing it, and adding warning notes to recall results. create_conflict
 * supplies the data for nearly all of it, and direct SQL then puts rows into states the tests
 * need, such as a closed status or an unknown priority. The encrypted and plain runs expect the
 * same values from the readers although the stored forms differ. The id of a conflict is derived
 * from its two memories, which is what makes repeated detection harmless.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <tuple>

#include "engine/conflict.hpp"
#include "engine/payload.hpp"
#include "recall_fixture.hpp"

namespace conflict_tests {

namespace {

using namespace recall_test;
using nlohmann::json;

TEST(ConflictTest, ClassificationTable) {
  struct Case {
    const char* rel;
    ConflictType want;
  };
  // Matching is exact: "Age" differs in case and "works_at " has a trailing space, so both fall
  // through to Minor, as do the empty string and a relation not in the table.
  const Case cases[] = {{"age", ConflictType::IdentityFact},     {"Age", ConflictType::Minor},
                        {"hometown", ConflictType::IdentityFact}, {"full_name", ConflictType::IdentityFact},
                        {"favorite", ConflictType::Preference},   {"dislikes", ConflictType::Preference},
                        {"likes", ConflictType::Preference},      {"knows", ConflictType::Minor},
                        {"", ConflictType::Minor},                {"works_at ", ConflictType::Minor}};
  for (const Case& c : cases) EXPECT_EQ(classify_conflict(c.rel), c.want) << '"' << c.rel << '"';
  // No relation in the table above leads to Temporal or Consolidation, so their text and priority
  // are checked directly.
  EXPECT_STREQ(conflict_type_text(ConflictType::Temporal), "temporal");
  EXPECT_STREQ(conflict_type_priority(ConflictType::Consolidation), "medium");
  EXPECT_STREQ(conflict_type_priority(ConflictType::IdentityFact), "critical");
}

// With encryption on, the reason (which quotes the words of the memories) is
// sealed in the row and in the operation; every reader gets it back as it
// was written, and a reason stored in plain form before encryption was set
// up still reads as it is.
TEST(ConflictTest, CreateLogsAndReadsBack) {
  // "pelican" serves as a marker: finding it in the raw payload or column shows that the reason
  // was stored in readable form.
  const std::string reason =
      "Memories sharing entity 'Bob' contradict via temporal substitution: {pelican, june} vs {heron, march}: "
      "similarity=91%, word_overlap=40%";
  for (bool encrypted : {false, true}) {
    SCOPED_TRACE(encrypted ? "encrypted" : "plain");
    RecallStore store(encrypted);
    Keldarium& e = store.e();
    // Both sides are the same memory and the two optional fields are empty, so this also covers a
    // self pair and null values.
    auto c = create_conflict(e, ConflictType::Minor, "m1", "m1", std::nullopt, std::nullopt, reason);
    ASSERT_TRUE(c.ok()) << c.error().display();
    EXPECT_EQ(c->status, "open");
    EXPECT_EQ(c->priority, "low");
    EXPECT_EQ(c->detected_by, e.actor_id());
    EXPECT_EQ(c->detection_reason, reason);
    {
      // Reads the stored forms directly, past the functions that open a sealed reason. The block
      // ends this connection before the readers below are called.
      auto conn = e.conn();
      auto payload = conn->query_row("SELECT payload FROM oplog WHERE op_type = 'conflict_detect' AND target_rid = ?1",
                                     [](const sql::Stmt& st) { return st.get_text(0); }, c->conflict_id);
      ASSERT_TRUE(payload.ok());
      // The comparison covers both runs: the marker must be missing when encrypted and present
      // when plain.
      EXPECT_EQ(payload->find("pelican") == std::string::npos, encrypted);
      json stored = json::parse(*payload);
      EXPECT_EQ(is_sealed_payload(stored), encrypted);
      auto opened = open_payload(e.provider(), stored);
      ASSERT_TRUE(opened.ok());
      const json& p = *opened;
      // Empty optionals are written as explicit nulls and count towards the ten keys. The object
      // is const, so indexing it does not add a missing key and the key has to be there.
      EXPECT_EQ(p.size(), 10u);
      EXPECT_TRUE(p["entity"].is_null());
      EXPECT_TRUE(p["rel_type"].is_null());
      EXPECT_EQ(p["detection_reason"], reason);
      EXPECT_EQ(p["conflict_type"], "minor");
      auto row = conn->query_row(
          "SELECT length(hlc), origin_actor, instr(detection_reason, 'pelican') > 0 FROM conflicts "
          "WHERE conflict_id = ?1",
          [](const sql::Stmt& st) { return std::tuple(st.get_int(0), st.get_text(1), st.get_int(2)); },
          c->conflict_id);
      ASSERT_TRUE(row.ok());
      // length() on a blob counts bytes, so the row's clock stamp must be 16 bytes long.
      EXPECT_EQ(std::get<0>(*row), 16);
      EXPECT_EQ(std::get<1>(*row), e.actor_id());
      EXPECT_EQ(std::get<2>(*row), encrypted ? 0 : 1);
      // This row goes in without create_conflict, so its reason stays in plain form even in the
      // encrypted run, and the readers must cope with both forms side by side.
      ASSERT_TRUE(conn->execute("INSERT INTO conflicts (conflict_id, conflict_type, priority, status, memory_a, "
                                "memory_b, detected_at, detected_by, detection_reason, hlc, origin_actor) VALUES "
                                "('old', 'minor', 'low', 'open', 'm2', 'm3', 1.0, 'x', 'an older reason', x'00', 'x')")
                      .ok());
    }
    auto got = get_conflict(e, c->conflict_id);
    ASSERT_TRUE(got.ok() && got->has_value());
    // The whole record is compared, so any field that changes between creation and reading back
    // fails here.
    EXPECT_EQ(**got, *c);
    auto old = get_conflict(e, "old");
    ASSERT_TRUE(old.ok() && old->has_value());
    EXPECT_EQ((*old)->detection_reason, "an older reason");
    auto listed = get_conflicts(e, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, 10);
    ASSERT_TRUE(listed.ok());
    ASSERT_EQ(listed->size(), 2u);
    for (const Conflict& k : *listed) {
      EXPECT_EQ(k.detection_reason, k.conflict_id == "old" ? "an older reason" : reason);
    }
  }
}

TEST(ConflictTest, ExistsInEitherOrderAndAnyStatus) {
  RecallStore store(false);
  Keldarium& e = store.e();
  auto c = create_conflict(e, ConflictType::Preference, "a", "b", std::string("Bob"), std::string("likes"), "r");
  ASSERT_TRUE(c.ok());
  for (const char* status : {"open", "resolved", "dismissed"}) {
    {
      auto conn = e.conn();
      // The update needs no WHERE because the store holds a single conflict. The last round leaves
      // it dismissed, which the read after the loop relies on.
      ASSERT_TRUE(conn->execute("UPDATE conflicts SET status = ?1", status).ok());
    }
    EXPECT_TRUE(*conflict_exists(e, "b", "a")) << status;
    EXPECT_TRUE(*conflict_exists(e, "a", "b")) << status;
    EXPECT_FALSE(*conflict_exists(e, "a", "c")) << status;
  }
  auto got = get_conflict(e, c->conflict_id);
  ASSERT_TRUE(got.ok() && got->has_value());
  EXPECT_EQ((*got)->status, "dismissed");
  EXPECT_EQ((*got)->entity, "Bob");
  // An unknown id is a successful call with an empty optional, not an error, so callers have to
  // check both levels.
  auto none = get_conflict(e, "nope");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
}

TEST(ConflictTest, ListingFiltersAndOrder) {
  RecallStore store(false);
  Keldarium& e = store.e();
  // Only a and b have memory rows, each in its own namespace; x, y and z name memories that were
  // never stored.
  store.add({.rid = "a", .ns = "team"});
  store.add({.rid = "b", .ns = "home"});
  ASSERT_TRUE(create_conflict(e, ConflictType::Minor, "a", "x", std::nullopt, std::nullopt, "1").ok());
  ASSERT_TRUE(create_conflict(e, ConflictType::IdentityFact, "b", "a", std::nullopt, std::nullopt, "2").ok());
  ASSERT_TRUE(create_conflict(e, ConflictType::Preference, "b", "y", std::nullopt, std::nullopt, "3").ok());
  auto odd = create_conflict(e, ConflictType::Minor, "z", "y", std::nullopt, std::nullopt, "4");
  ASSERT_TRUE(odd.ok());
  {
    auto conn = e.conn();
    // Sets a priority outside the known values, so the listing has to place a conflict it cannot
    // rank.
    ASSERT_TRUE(conn->execute("UPDATE conflicts SET priority = 'urgent' WHERE conflict_id = ?1", odd->conflict_id).ok());
  }
  // Reduces a listing to its reason texts, which are single digits here, so each expectation reads
  // as an order of creation numbers.
  auto reasons = [&](std::optional<std::string> status, std::optional<std::string> ns, uint64_t limit) {
    auto list = get_conflicts(e, status, std::nullopt, std::nullopt, std::nullopt, ns, limit);
    EXPECT_TRUE(list.ok());
    std::vector<std::string> out;
    for (const auto& c : *list) out.push_back(c.detection_reason);
    return out;
  };
  EXPECT_EQ(reasons(std::nullopt, std::nullopt, 10), (std::vector<std::string>{"4", "2", "3", "1"}))
      << "an unknown priority ranks ahead of critical";
  // One side in the namespace is enough: conflict 2 joins b and a, so it shows up for both "team"
  // and "home". Conflict 4 has no stored memory on either side and drops out of both.
  EXPECT_EQ(reasons(std::nullopt, "team", 10), (std::vector<std::string>{"2", "1"}));
  EXPECT_EQ(reasons("open", "home", 10), (std::vector<std::string>{"2", "3"}));
  EXPECT_TRUE(reasons(std::nullopt, std::nullopt, 0).empty());
}

TEST(ConflictTest, RecallStampTable) {
  RecallStore store(false);
  Keldarium& e = store.e();
  // All five are open and involve "m" as the second memory. With at most three notes per result,
  // the critical, high and medium ones are kept in that order and the two minor ones are left out.
  const std::pair<ConflictType, const char*> five[] = {{ConflictType::Minor, "o1"},
                                                       {ConflictType::Consolidation, "o2"},
                                                       {ConflictType::IdentityFact, "o3"},
                                                       {ConflictType::Temporal, "o4"},
                                                       {ConflictType::Minor, "o5"}};
  for (const auto& [type, other] : five) ASSERT_TRUE(create_conflict(e, type, other, "m", {}, {}, "r").ok());
  auto closed = create_conflict(e, ConflictType::IdentityFact, "c", "q", {}, {}, "r");
  // A memory in conflict with itself matches on both sides but must get one note, not two.
  ASSERT_TRUE(create_conflict(e, ConflictType::Minor, "self", "self", {}, {}, "r").ok());
  {
    auto conn = e.conn();
    ASSERT_TRUE(conn->execute("UPDATE conflicts SET status = 'resolved' WHERE conflict_id = ?1",
                              closed->conflict_id)
                    .ok());
  }
  std::vector<RecallResult> results(4);
  results[0].rid = "m";
  results[1].rid = "c";
  results[2].rid = "self";
  results[3].rid = "none";
  ASSERT_TRUE(stamp_open_conflicts(e, results).ok());
  // Builds the full expected note, so a change in wording, punctuation or field order in the stamp
  // breaks these checks.
  auto note = [](const char* priority, const char* type, const char* other) {
    return std::string("\u26A0 unresolved ") + priority + " conflict (" + type + ") with " + other +
           " \u2014 verify before relying";
  };
  EXPECT_EQ(results[0].why_retrieved,
            (std::vector<std::string>{note("critical", "identity_fact", "o3"), note("high", "temporal", "o4"),
                                      note("medium", "consolidation", "o2")}));
  EXPECT_TRUE(results[1].why_retrieved.empty()) << "resolved conflicts give no note";
  EXPECT_EQ(results[2].why_retrieved, (std::vector<std::string>{note("low", "minor", "self")}));
  EXPECT_TRUE(results[3].why_retrieved.empty());
  std::vector<RecallResult> empty;
  EXPECT_TRUE(stamp_open_conflicts(e, empty).ok());
}

// A conflict with a memory that was since forgotten gives no note, and does
// not take one of the three places from a conflict that still stands.
TEST(ConflictTest, RecallStampLeavesOutForgottenOthers) {
  RecallStore store(false);
  Keldarium& e = store.e();
  // Describes the other memory of one conflict with "m" and whether that conflict should still be
  // noted.
  struct Case {
    std::string other;
    std::optional<std::string> status;  // none: no memory row
    ConflictType type;
    bool noted;
  };
  // The three tombstoned entries outrank the minor ones. If the cut to three places came before
  // they were filtered out, they would fill every place and no note would remain. A consolidated
  // memory and one with no row at all do not count as forgotten.
  const std::vector<Case> cases = {
      {"gone1", "tombstoned", ConflictType::IdentityFact, false},
      {"gone2", "tombstoned", ConflictType::IdentityFact, false},
      {"gone3", "tombstoned", ConflictType::Temporal, false},
      {"live", "active", ConflictType::Minor, true},
      {"folded", "consolidated", ConflictType::Minor, true},
      {"unstored", std::nullopt, ConflictType::Minor, true},
  };
  store.add({.rid = "m"});
  std::vector<std::string> want;
  for (const Case& c : cases) {
    // "unstored" gets no memory row, so the stamp has to work without finding one for the other
    // side.
    if (c.status) store.add({.rid = c.other, .status = *c.status});
    ASSERT_TRUE(create_conflict(e, c.type, c.other, "m", {}, {}, "r").ok());
    if (c.noted) {
      want.push_back(std::string("\u26A0 unresolved low conflict (minor) with ") + c.other +
                     " \u2014 verify before relying");
    }
  }
  std::vector<RecallResult> results(1);
  results[0].rid = "m";
  ASSERT_TRUE(stamp_open_conflicts(e, results).ok());
  auto got = results[0].why_retrieved;
  // The three remaining conflicts have equal priority, so both lists are sorted and no order among
  // them is required.
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
}

// A pair of memories has one conflict, ever: its id follows from the pair, so
// two engines that each detect it (or a peer that derives it from what it
// received) record the same conflict, and a second detection of a pair here
// adds no row and tells peers nothing new.
TEST(ConflictTest, IdFollowsThePair) {
  // The engines differ in encryption, and the calls below also pass different conflict types, so
  // equal ids show that neither has any influence.
  RecallStore one(false), two(true);
  struct Case {
    const char* a;
    const char* b;
    const char* other_a;  // the pair as another engine finds it
    const char* other_b;
  };
  // The second row repeats the first pair, so the four rows make three distinct pairs. "ab" with
  // "c" is there because joining the names without a boundary would give the same text as "a" with
  // "bc".
  const Case cases[] = {{"m1", "m2", "m2", "m1"}, {"m1", "m2", "m1", "m2"}, {"same", "same", "same", "same"},
                        {"ab", "c", "c", "ab"}};
  std::set<std::string> ids;
  for (const Case& c : cases) {
    auto here = create_conflict(one.e(), ConflictType::Minor, c.a, c.b, {}, {}, "r");
    auto there = create_conflict(two.e(), ConflictType::IdentityFact, c.other_a, c.other_b, {}, {}, "r");
    ASSERT_TRUE(here.ok() && there.ok());
    EXPECT_EQ(here->conflict_id, there->conflict_id) << c.a << "/" << c.b;
    // The id has the 36 characters of a textual UUID. Index 14 follows 8 digits, a hyphen, 4
    // digits and another hyphen, which makes it the version digit.
    EXPECT_EQ(here->conflict_id.size(), 36u);
    EXPECT_EQ(here->conflict_id[14], '8') << here->conflict_id;
    ids.insert(here->conflict_id);
  }
  EXPECT_EQ(ids.size(), 3u) << "different pairs, different ids; (ab, c) is not (a, bc)";
  EXPECT_NE(conflict_pair_id("ab", "c"), conflict_pair_id("a", "bc"));
  auto count = [&](const char* sql) {
    auto conn = one.e().conn();
    return *conn->query_row(sql, [](const sql::Stmt& st) { return st.get_int(0); });
  };
  // Four create calls on this engine leave three rows and three logged operations, so the repeat
  // of m1/m2 succeeded without writing either.
  EXPECT_EQ(count("SELECT COUNT(*) FROM conflicts"), 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM oplog WHERE op_type = 'conflict_detect'"), 3);
}

}  // namespace

}  // namespace conflict_tests
