/*
 * Checks the warnings that stamp_trust_metadata appends to a result's why_retrieved: one for an
 * old, rarely confirmed memory and one for a memory that a newer record supersedes. The table test
 * builds a fresh store per case and stamps a hand-made result, so no search or filter can affect
 * the outcome. The later tests go through a full recall, then cover rows that are gone, an empty
 * list and a failing query. Each test runs on a plain and on an encrypted store.
 */
#include <gtest/gtest.h>

#include "recall_fixture.hpp"

namespace recall_stamps_tests {

namespace {

using namespace recall_test;

const std::vector<float> kE1{1, 0, 0, 0};
const std::string kSuperseded = "\u26A0 superseded by a newer record \u2014 likely outdated";
std::string age_note(const char* days) {
  return std::string("\u26A0 ") + days + "d old, rarely confirmed \u2014 verify it is still current";
}

// The link runs from the newer record to the one it replaces. A failed ASSERT here leaves only
// this helper, so the calling test carries on.
void add_link(Keldarium& e, const std::string& source, const std::string& target, const std::string& type,
              const std::string& status) {
  auto c = e.conn();
  auto n = c->execute("INSERT INTO record_links (link_id, source_rid, target_rid, link_type, status, created_at, hlc, "
                      "origin_actor) VALUES (?1, ?2, ?3, ?4, ?5, 1.0, x'00', 'me')",
                      source + "->" + target, source, target, type, status);
  ASSERT_TRUE(n.ok()) << n.error().display();
}

class TrustStampTest : public ::testing::TestWithParam<bool> {};

TEST_P(TrustStampTest, Table) {
  struct Case {
    const char* name;
    double age_days;
    int access_count;
    const char* link_status;  // a "supersedes" link pointing at it, or none
    const char* link_type;
    std::vector<std::string> want;
    // A null status adds no row, which leaves the link's source unknown to this store.
    const char* newer_status = "active";  // the linking memory's status, or no row for it
  };
  // The age note needs more than 90 days and fewer than two accesses, and shows whole days: 120.2
  // days with one access gives "120d", while two accesses give none. For supersession the newer
  // record's own status decides, not the link's: a broken link from an active record still stamps,
  // an active link from a tombstoned one does not.
  const Case cases[] = {
      {"young", 10, 0, nullptr, nullptr, {}},
      {"old and unconfirmed", 120.2, 1, nullptr, nullptr, {age_note("120")}},
      {"old but confirmed", 120, 2, nullptr, nullptr, {}},
      {"just under 90 days", 90 - 60 / kDay, 0, nullptr, nullptr, {}},
      {"just over 90 days", 90 + 60 / kDay, 0, nullptr, nullptr, {age_note("90")}},
      {"from the future", -5, 0, nullptr, nullptr, {}},
      {"superseded, link no longer active", 1, 0, "broken_source_forgotten", "supersedes", {kSuperseded}},
      {"another link type", 1, 0, "active", "supports", {}},
      {"both, age first", 200, 0, "active", "supersedes", {age_note("200"), kSuperseded}},
      {"superseded by a record since folded into a summary", 1, 0, "active", "supersedes", {kSuperseded},
       "consolidated"},
      {"superseded by a record since forgotten", 1, 0, "broken_source_forgotten", "supersedes", {}, "tombstoned"},
      {"superseded by a forgotten record, link still active", 1, 0, "active", "supersedes", {}, "tombstoned"},
      {"superseded by a record not held here", 1, 0, "active", "supersedes", {}, nullptr},
  };
  for (const Case& c : cases) {
    RecallStore store(GetParam());
    store.add({.rid = "m", .vec = kE1, .age_secs = c.age_days * kDay, .access_count = c.access_count});
    if (c.newer_status) store.add({.rid = "newer", .status = c.newer_status});
    if (c.link_status) add_link(store.e(), "newer", "m", c.link_type, c.link_status);
    std::vector<RecallResult> results(1);
    results[0].rid = "m";
    // An existing reason shows that stamps are appended after it, not written over it.
    results[0].why_retrieved = {"matched query"};
    ASSERT_TRUE(stamp_trust_metadata(store.e(), results).ok()) << c.name;
    std::vector<std::string> want = {"matched query"};
    want.insert(want.end(), c.want.begin(), c.want.end());
    EXPECT_EQ(results[0].why_retrieved, want) << c.name;
  }
}

// The recall's own reinforcement raises the count from 1 to 2 before stamping, which removes the
// note; skipping it leaves 1 and the note stays.
TEST_P(TrustStampTest, ReinforcementCountsBeforeTheStamp) {
  for (bool skip : {false, true}) {
    RecallStore store(GetParam());
    store.add({.rid = "m", .vec = kE1, .age_secs = 91.3 * kDay, .access_count = 1});
    auto got = store.recall(kE1, 3, {}, std::nullopt, skip);
    ASSERT_TRUE(got.ok());
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ(has_why(got->front(), age_note("91")), skip) << (skip ? "skipped" : "reinforced");
  }
}

TEST_P(TrustStampTest, VanishedRowsAndEmptyLists) {
  RecallStore store(GetParam());
  std::vector<RecallResult> results(1);
  results[0].rid = "gone";
  // A result whose row does not exist is left unstamped and is no error.
  ASSERT_TRUE(stamp_trust_metadata(store.e(), results).ok());
  EXPECT_TRUE(results[0].why_retrieved.empty());
  std::vector<RecallResult> none;
  EXPECT_TRUE(stamp_trust_metadata(store.e(), none).ok());
  RecallStore broken(GetParam());
  {
    auto c = broken.e().conn();
    ASSERT_TRUE(c->execute("DROP TABLE record_links").ok());
  }
  EXPECT_FALSE(stamp_trust_metadata(broken.e(), results).ok()) << "a statement that does not prepare fails";
}

INSTANTIATE_TEST_SUITE_P(Encryption, TrustStampTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Encrypted" : "Plain"; });

}  // namespace

}  // namespace recall_stamps_tests
