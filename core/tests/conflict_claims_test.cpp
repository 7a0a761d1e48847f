/*
 * Checks which pairs of stored claims scan_claim_conflicts turns into conflicts and which it
 * leaves alone. The tests fill a ClaimStore by writing rows straight into the claims table, run
 * the scan with a limit and compare the returned records; some also read back the conflicts table,
 * the logged conflict_detect payloads or the claims' end times. Claims are numbered as they are
 * added and the number serves as creation time, so the order of insertion matters. Policies,
 * aliases and memory rows must be in place before the first scan, because a pair once recorded is
 * not raised again.
 */
#include <gtest/gtest.h>

#include <set>
#include <utility>

#include "conflict_fixture.hpp"
#include "distributed/conflict_scan.hpp"
#include "recall_fixture.hpp"

namespace conflict_claims_tests {

namespace {

using namespace conflict_test;
using keldarium::conflict::scan_claim_conflicts;
using recall_test::RecallStore;

// One row of the claims table, with defaults that make an undated, affirmative claim. The tests
// fill it with designated initialisers, which C++ wants in declaration order, so moving a field
// breaks them at compile time.
struct Claim {
  std::string src, rel, dst;
  std::string ns = "default";
  // 1 states the triple and -1 denies it.
  int polarity = 1;
  std::string modality = "asserted";
  // An empty bound is stored as NULL and leaves the window open on that side.
  std::optional<double> from{}, to{};
  // A conflict names a claim without a memory as claim:src:rel:dst, for example claim:B:rules:X.
  std::optional<std::string> memory{};
  std::string extractor = "manual";
};

// Wraps a RecallStore and writes claims by plain SQL, so a test sets each column itself.
class ClaimStore {
 public:
  ClaimStore() : store(false) {}
  Keldarium& e() { return store.e(); }
  void add(const Claim& c) {
    // Counting up before the insert makes the first claim c1 with created_at 1.0 and the second c2
    // with 2.0. Ids stay unique, and the order of add calls decides which claim of a pair is
    // older.
    ++n_;
    auto conn = e().conn();
    // The column list has dst before rel_type while Claim declares rel before dst. The arguments
    // follow the SQL, and a swap would still compile because both are strings.
    auto n = conn->execute("INSERT INTO claims (claim_id, src, dst, rel_type, created_at, polarity, modality, "
                           "valid_from, valid_to, source_memory_rid, namespace, extractor) "
                           "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)",
                           "c" + std::to_string(n_), c.src, c.dst, c.rel, static_cast<double>(n_), c.polarity,
                           c.modality, c.from, c.to, c.memory, c.ns, c.extractor);
    // A failed ASSERT returns from this helper alone: the failure is recorded, but the calling
    // test runs on without the claim.
    ASSERT_TRUE(n.ok()) << n.error().display();
  }
  // A memory row with the given status, for claims to name as their source.
  void memory(const std::string& rid, const std::string& status = "active") {
    // Needed only where the status matters; a claim may name a memory that has no row, as ma1 does
    // below, and still take part.
    store.add({.rid = rid, .status = status, .text = "text of " + rid});
  }
  void sql(const std::string& text) {
    auto conn = e().conn();
    ASSERT_TRUE(conn->execute(text).ok()) << text;
  }

 private:
  RecallStore store;
  int n_ = 0;
};

// Each subject is one scenario: two claims with the same src and rel but different objects, so a
// conflict can be traced to its scenario by entity alone.
TEST(ConflictClaimsTest, DistinctObjectsUnderPoliciesWindowsAndAliases) {
  ClaimStore s;
  // member_of has two rows: '*' allows overlap and 'team' forbids it. E in team conflicts while E2
  // in default does not, so the exact namespace wins over the wildcard.
  s.sql("INSERT OR REPLACE INTO relation_policies (relation_type, namespace, overlap_allowed, temporal_required, "
        "missing_time_severity) VALUES ('chairs', '*', 0, 1, 'urgent'), ('plays_in', '*', 1, 0, 'low'), "
        "('member_of', '*', 1, 0, 'low'), ('member_of', 'team', 0, 0, 'low'), ('rules', '*', 0, 0, 'high'), "
        "('co_occurs_with', 'strict', 0, 0, 'low')");
  // Makes F's two objects one person, so they are not distinct values.
  s.sql("INSERT INTO entity_aliases (alias, canonical_name, namespace, created_at) VALUES ('Bobby', 'Robert', "
        "'default', 0)");
  // A's windows start at 10 and 20 and never end, so both hold from 20 on. B has a start on one
  // side only, which still counts as a missing time.
  const std::vector<Claim> claims = {
      {.src = "A", .rel = "heads", .dst = "X", .from = 10.0, .memory = "ma1"},
      {.src = "A", .rel = "heads", .dst = "Y", .from = 20.0, .memory = "ma2"},
      {.src = "B", .rel = "rules", .dst = "X"},
      {.src = "B", .rel = "rules", .dst = "Y", .modality = "reported", .from = 5.0},
      {.src = "C", .rel = "chairs", .dst = "X", .memory = "mc1"},
      {.src = "C", .rel = "chairs", .dst = "Y", .memory = "mc2"},
      {.src = "D", .rel = "plays_in", .dst = "X"},
      {.src = "D", .rel = "plays_in", .dst = "Y"},
      {.src = "E", .rel = "member_of", .dst = "X", .ns = "team"},
      {.src = "E", .rel = "member_of", .dst = "Y", .ns = "team"},
      {.src = "E2", .rel = "member_of", .dst = "X"},
      {.src = "E2", .rel = "member_of", .dst = "Y"},
      {.src = "F", .rel = "spouse", .dst = "Bobby"},
      {.src = "F", .rel = "spouse", .dst = "Robert"},
      {.src = "G", .rel = "heads", .dst = "X", .ns = "one"},
      {.src = "G", .rel = "heads", .dst = "Y", .ns = "two"},
      {.src = "H", .rel = "heads", .dst = "X", .polarity = -1},
      {.src = "H", .rel = "heads", .dst = "Y"},
      {.src = "I", .rel = "heads", .dst = "X", .modality = "hypothetical"},
      {.src = "I", .rel = "heads", .dst = "Y"},
      // Auto-relate's co-occurrences: an entity seen beside two others is no
      // contradiction, unless a policy of the namespace says it is.
      {.src = "J", .rel = "co_occurs_with", .dst = "X", .extractor = "auto"},
      {.src = "J", .rel = "co_occurs_with", .dst = "Y", .extractor = "auto"},
      {.src = "K", .rel = "co_occurs_with", .dst = "X", .ns = "strict"},
      {.src = "K", .rel = "co_occurs_with", .dst = "Y", .ns = "strict"},
  };
  for (const Claim& c : claims) s.add(c);
  Keldarium& e = s.e();

  // A limit of 0 must also store nothing: the next scan skips recorded pairs and could not return
  // all five otherwise.
  auto zero = scan_claim_conflicts(e, 0);
  ASSERT_TRUE(zero.ok());
  EXPECT_TRUE(zero->empty());

  auto found = scan_claim_conflicts(e, 100);
  ASSERT_TRUE(found.ok()) << found.error().display();
  std::map<std::string, const Conflict*> by_subject;
  // The pointers lead into found, which has to outlive the map. Two conflicts for one subject
  // would collapse into one entry here; the size check below catches that.
  for (const Conflict& c : *found) by_subject[*c.entity] = &c;
  struct Want {
    const char* subject;
    const char* priority;
    const char* codes;
    const char* memory_a;
    const char* memory_b;
  };
  // Priority is not a copy of the policy's severity: B's 'high' and the 'low' of E and K all come
  // out as medium, while C's 'urgent' is kept.
  const Want wants[] = {
      {"A", "high", "overlapping_validity_windows", "ma1", "ma2"},
      {"B", "medium", "missing_temporal_qualifier", "claim:B:rules:X", "claim:B:rules:Y"},
      {"C", "urgent", "missing_temporal_qualifier", "mc1", "mc2"},
      {"E", "medium", "missing_temporal_qualifier", "claim:E:member_of:X", "claim:E:member_of:Y"},
      {"K", "medium", "missing_temporal_qualifier", "claim:K:co_occurs_with:X", "claim:K:co_occurs_with:Y"},
  };
  ASSERT_EQ(found->size(), std::size(wants));
  const auto logged = payloads(e, "conflict_detect");
  for (const Want& w : wants) {
    // Asserted first because operator[] on a missing key would insert a null pointer, which the
    // next line dereferences.
    ASSERT_TRUE(by_subject.contains(w.subject)) << w.subject;
    const Conflict& c = *by_subject[w.subject];
    const std::string rel = *c.rel_type;
    EXPECT_EQ(c.detection_reason, std::string("Claim conflict: ") + w.subject + " has different " + rel +
                                      " values: 'X' vs 'Y'. Reasons: [same_subject_same_relation_distinct_object, " +
                                      w.codes + "]");
    EXPECT_EQ(c.conflict_type, "identity_fact");
    EXPECT_EQ(c.memory_a, w.memory_a);
    EXPECT_EQ(c.memory_b, w.memory_b);
    // The record, the stored row and the payload peers receive agree.
    EXPECT_EQ(c.priority, w.priority) << w.subject;
    EXPECT_EQ(text_value(e, "SELECT priority FROM conflicts WHERE conflict_id = ?1", c.conflict_id), w.priority);
    // Without this flag a conflict that was never logged would pass, since the inner comparison
    // would simply not run.
    bool seen = false;
    for (const auto& p : logged) {
      if (p["conflict_id"] == c.conflict_id) {
        EXPECT_EQ(p["priority"], w.priority);
        seen = true;
      }
    }
    EXPECT_TRUE(seen) << w.subject;
  }

  // A pair with a conflict already is skipped and does not count.
  auto again = scan_claim_conflicts(e, 1);
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->empty());
}

// When the newer claim starts after the older window has ended, nothing is reported. Instead the
// scan closes open rows of the older triple at the newer start: Y begins at 30, so the open denial
// of X gets valid_to 30.
TEST(ConflictClaimsTest, SequentialWindowsCloseTheOlderClaimInItsNamespace) {
  ClaimStore s;
  s.add({.src = "A", .rel = "heads", .dst = "X", .from = 10.0, .to = 20.0, .memory = "m1"});
  s.add({.src = "A", .rel = "heads", .dst = "Y", .from = 30.0, .memory = "m2"});
  // Open-ended rows of the older triple: one in the same namespace (denied,
  // without a memory, so no pass pairs it), one in another namespace.
  s.add({.src = "A", .rel = "heads", .dst = "X", .polarity = -1, .extractor = "other"});
  s.add({.src = "A", .rel = "heads", .dst = "X", .ns = "elsewhere"});
  // Windows that only touch do not overlap either.
  s.add({.src = "T", .rel = "heads", .dst = "X", .from = 10.0, .to = 20.0, .memory = "t1"});
  // The newer window starts at 20, exactly where the older one ends, and that end must stay 20.
  s.add({.src = "T", .rel = "heads", .dst = "Y", .from = 20.0, .to = 30.0, .memory = "t2"});
  Keldarium& e = s.e();
  auto found = scan_claim_conflicts(e, 10);
  ASSERT_TRUE(found.ok()) << found.error().display();
  EXPECT_TRUE(found->empty());
  auto to_of = [&](const std::string& where) {
    // The always true ?1 = ?1 gives the bound dummy 'x' a place in the query. COALESCE turns a
    // NULL end into '<open>', the cast makes 30 read as '30.0', and each filter used below picks a
    // single row.
    return text_value(e, "SELECT COALESCE(CAST(valid_to AS TEXT), '<open>') FROM claims WHERE " + where + " AND ?1 = ?1",
                      "x");
  };
  EXPECT_EQ(to_of("src = 'A' AND dst = 'X' AND polarity = -1"), "30.0");
  EXPECT_EQ(to_of("src = 'A' AND dst = 'X' AND namespace = 'elsewhere'"), "<open>");
  EXPECT_EQ(to_of("src = 'A' AND dst = 'Y'"), "<open>");
  EXPECT_EQ(to_of("src = 'T' AND dst = 'X'"), "20.0");
}

// Three subjects each have a claim stated and denied, but only P's pair may be raised.
TEST(ConflictClaimsTest, PolarityContradictions) {
  ClaimStore s;
  s.add({.src = "P", .rel = "likes", .dst = "tea", .memory = "p1"});
  // A hypothetical denial counts here, unlike subject I's hypothetical claim in the
  // distinct-object test.
  s.add({.src = "P", .rel = "likes", .dst = "tea", .polarity = -1, .modality = "hypothetical", .memory = "p2"});
  s.add({.src = "Q", .rel = "likes", .dst = "tea", .memory = "q1"});
  // A denial without a source memory keeps Q quiet, although such claims do take part when objects
  // differ.
  s.add({.src = "Q", .rel = "likes", .dst = "tea", .polarity = -1});
  // The literal source 'unknown' keeps R out of the result, much as the missing memory does for Q.
  s.add({.src = "R", .rel = "likes", .dst = "tea", .memory = "unknown"});
  s.add({.src = "R", .rel = "likes", .dst = "tea", .polarity = -1, .memory = "r2"});
  Keldarium& e = s.e();
  auto found = scan_claim_conflicts(e, 10);
  ASSERT_TRUE(found.ok()) << found.error().display();
  ASSERT_EQ(found->size(), 1u);
  const Conflict& c = (*found)[0];
  EXPECT_EQ(c.memory_a, "p1");
  EXPECT_EQ(c.memory_b, "p2");
  EXPECT_EQ(c.priority, "high");
  EXPECT_EQ(c.entity, "P");
  EXPECT_EQ(c.detection_reason,
            "Polarity contradiction: 'P' has both positive and negative claims for likes \u2192 tea. "
            "Reasons: [polarity_contradiction]");
  EXPECT_EQ(payloads(e, "conflict_detect").back()["priority"], "high");
}

// A memory never conflicts with itself, and the claims of a forgotten memory
// take no part in either pass. Each case is a store of its own; the wanted
// conflicts are (memory_a, memory_b) pairs in either order.
TEST(ConflictClaimsTest, SelfPairsAndForgottenSourcesRaiseNothing) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> memories;  // rid, status
    std::vector<Claim> claims;
    std::set<std::pair<std::string, std::string>> wanted;
  };
  // The cases work as contrasts: Acme Corp followed by Initech conflicts while the old memory is
  // active or consolidated, and stays quiet once it is tombstoned. Where several rows hold the
  // same triple, the conflict must name a live memory of its own namespace, so kept is chosen over
  // gone and ours_old over theirs, though the other row was added first.
  const std::vector<Case> cases = {
      {"one memory, two employers",
       {{"m1", "active"}},
       {{.src = "alice", .rel = "works_at", .dst = "Initech", .memory = "m1"},
        {.src = "alice", .rel = "works_at", .dst = "March", .memory = "m1"}},
       {}},
      {"one memory, stated and denied",
       {{"m1", "active"}},
       {{.src = "alice", .rel = "likes", .dst = "tea", .memory = "m1"},
        {.src = "alice", .rel = "likes", .dst = "tea", .polarity = -1, .memory = "m1"}},
       {}},
      {"the older employer's memory is forgotten",
       {{"old", "tombstoned"}, {"new", "active"}},
       {{.src = "alice", .rel = "works_at", .dst = "Acme Corp", .memory = "old"},
        {.src = "alice", .rel = "works_at", .dst = "Initech", .memory = "new"}},
       {}},
      {"a denial from a forgotten memory",
       {{"said", "active"}, {"unsaid", "tombstoned"}},
       {{.src = "alice", .rel = "likes", .dst = "tea", .memory = "said"},
        {.src = "alice", .rel = "likes", .dst = "tea", .polarity = -1, .memory = "unsaid"}},
       {}},
      {"two live memories still conflict",
       {{"old", "active"}, {"new", "active"}},
       {{.src = "alice", .rel = "works_at", .dst = "Acme Corp", .memory = "old"},
        {.src = "alice", .rel = "works_at", .dst = "Initech", .memory = "new"}},
       {{"old", "new"}}},
      {"a consolidated memory still speaks",
       {{"old", "consolidated"}, {"new", "active"}},
       {{.src = "alice", .rel = "works_at", .dst = "Acme Corp", .memory = "old"},
        {.src = "alice", .rel = "works_at", .dst = "Initech", .memory = "new"}},
       {{"old", "new"}}},
      {"a triple also read from a forgotten memory is named by the live one",
       {{"gone", "tombstoned"}, {"kept", "active"}, {"other", "active"}},
       {{.src = "alice", .rel = "works_at", .dst = "Acme Corp", .memory = "gone", .extractor = "a"},
        {.src = "alice", .rel = "works_at", .dst = "Acme Corp", .memory = "kept", .extractor = "b"},
        {.src = "alice", .rel = "works_at", .dst = "Initech", .memory = "other"}},
       {{"kept", "other"}}},
      {"a triple another namespace states too is named by this namespace's memory",
       {{"theirs", "active"}, {"ours_old", "active"}, {"ours_new", "active"}},
       {{.src = "alice", .rel = "works_at", .dst = "Acme Corp", .ns = "bob", .memory = "theirs"},
        {.src = "alice", .rel = "works_at", .dst = "Acme Corp", .ns = "carol", .memory = "ours_old"},
        {.src = "alice", .rel = "works_at", .dst = "Initech", .ns = "carol", .memory = "ours_new"}},
       {{"ours_old", "ours_new"}}},
      {"a claim without a source memory still takes part",
       {{"new", "active"}},
       {{.src = "alice", .rel = "works_at", .dst = "Acme Corp"},
        {.src = "alice", .rel = "works_at", .dst = "Initech", .memory = "new"}},
       {{"claim:alice:works_at:Acme Corp", "new"}}},
  };
  for (const Case& c : cases) {
    // A store per case keeps conflicts and reused rids such as m1 from leaking into the next one.
    ClaimStore s;
    for (const auto& [rid, status] : c.memories) s.memory(rid, status);
    for (const Claim& claim : c.claims) s.add(claim);
    // The first round is judged through the conflicts table below. The second must return nothing,
    // even where one triple has several rows.
    for (int round = 0; round < 2; ++round) {
      auto found = scan_claim_conflicts(s.e(), 10);
      ASSERT_TRUE(found.ok()) << c.name << ": " << found.error().display();
      if (round == 1) {
        EXPECT_TRUE(found->empty()) << c.name;
      }
    }
    std::set<std::pair<std::string, std::string>> got;
    {
      auto conn = s.e().conn();
      ASSERT_TRUE(conn->query_each("SELECT memory_a, memory_b FROM conflicts", [&](const sql::Stmt& st) {
                        std::string a = st.get_text(0), b = st.get_text(1);
                        EXPECT_NE(a, b) << c.name;
                        // Putting the smaller name first turns both (old, new) and (new, old) into
                        // (new, old), so the order in which the scan stored a pair does not
                        // matter.
                        got.insert(a < b ? std::pair{a, b} : std::pair{b, a});
                      }).ok());
    }
    std::set<std::pair<std::string, std::string>> wanted;
    for (const auto& [a, b] : c.wanted) wanted.insert(a < b ? std::pair{a, b} : std::pair{b, a});
    EXPECT_EQ(got, wanted) << c.name;
  }
}

}  // namespace

}  // namespace conflict_claims_tests
