// Stale and upcoming listings at their boundaries (with encryption on and
// off), the entity profile, and relationship depth with its score table.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "engine/entity_profile.hpp"
#include "engine/mod.hpp"
#include "engine/temporal_helpers.hpp"

namespace temporal_tests {

namespace {

using namespace keldarium;

// A fixed instant handed to every listing and profile call, so the results do not hang on the
// machine's clock. Whole seconds of this size are exact in a double, which lets a row sit
// precisely on a boundary or one second beside it.
constexpr double kNow = 2000000000.0;
constexpr double kDay = 86400.0;

// One row of the memories table, with defaults for a live memory made a day before kNow, so a test
// names only the columns it is about. Designated initializers must follow the order of
// declaration: ns and status come before created_at, and created_at before valence.
struct Mem {
  std::string rid;
  double importance = 0.5;
  double last_access = kNow;
  std::optional<double> due_at = std::nullopt;
  std::string ns = "default";
  std::string status = "active";
  double created_at = kNow - kDay;
  double valence = 0.0;
  std::string domain = "general";
  std::optional<std::string> emotion = std::nullopt;
  std::optional<std::string> session = std::nullopt;
};

// Owns an in-memory engine and fills its tables with plain SQL. Writing the rows directly lets a
// test choose timestamps, status and namespace freely. Calls go straight to e.
class Store {
 public:
  // With sealed the engine is opened with a key, otherwise with an empty optional. Failures are
  // reported by EXPECT because a fatal assertion returns from the function, which gtest does not
  // support in constructors.
  explicit Store(bool sealed) {
    std::optional<Key> key;
    if (sealed) key = Key{8, 6, 4, 2};
    auto opened = Keldarium::open(":memory:", 4, key);
    EXPECT_TRUE(opened.ok()) << (opened.ok() ? "" : opened.error().display());
    e = std::move(opened).value();
  }

  // Written as the record road leaves a row: text and metadata sealed when
  // encryption is on, unless `raw` asks for the plain form.
  void add(const Mem& m, bool raw = false) {
    std::string text = "text of " + m.rid;
    std::string metadata = R"({"tag":")" + m.rid + R"("})";
    if (!raw) {
      // Called in both modes. The unsealed run must still read the same text back, as
      // StaleBoundaries checks.
      text = *e->encrypt_text(text);
      metadata = *e->encrypt_text(metadata);
    }
    // Parameter ?3 is used twice, so updated_at starts equal to created_at. No embedding is
    // written, and the listings and profiles tested here do without one.
    auto n = e->conn()->execute(
        "INSERT INTO memories (rid, type, text, created_at, updated_at, importance, last_access, valence, "
        "consolidation_status, metadata, namespace, domain, emotional_state, session_id, due_at) VALUES "
        "(?1, 'episodic', ?2, ?3, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)",
        m.rid, text, m.created_at, m.importance, m.last_access, m.valence, m.status, metadata, m.ns, m.domain,
        m.emotion, m.session, m.due_at);
    EXPECT_TRUE(n.ok()) << (n.ok() ? "" : n.error().display());
  }

  // mention_count is stored as 1 whatever the test links later. A profile that reports six
  // mentions therefore has to count memories and not read this column.
  void entity(const std::string& name, const std::string& type, double first_seen, double last_seen) {
    auto n = e->conn()->execute(
        "INSERT INTO entities (name, entity_type, first_seen, last_seen, mention_count) VALUES (?1, ?2, ?3, ?4, 1)",
        name, type, first_seen, last_seen);
    EXPECT_TRUE(n.ok()) << (n.ok() ? "" : n.error().display());
  }

  // Ties a memory to an entity by name. Without this row a memory does not count for the entity,
  // whatever its text says.
  void mention(const std::string& rid, const std::string& name) {
    auto n = e->conn()->execute("INSERT INTO memory_entities (memory_rid, entity_name) VALUES (?1, ?2)", rid, name);
    EXPECT_TRUE(n.ok()) << (n.ok() ? "" : n.error().display());
  }

  // The claim id is built from the three parts, for example "Mia|works_at|Acme", so two relations
  // between the same pair get separate ids, while the same edge added twice would repeat one.
  void edge(const std::string& src, const std::string& dst, const std::string& rel, bool tombstoned = false) {
    auto n = e->conn()->execute(
        "INSERT INTO claims (claim_id, src, dst, rel_type, created_at, tombstoned) VALUES (?1, ?2, ?3, ?4, 1.0, ?5)",
        src + "|" + rel + "|" + dst, src, dst, rel, tombstoned ? 1 : 0);
    EXPECT_TRUE(n.ok()) << (n.ok() ? "" : n.error().display());
  }

  std::unique_ptr<Keldarium> e;
};

// Keeps the order of the listing, so comparing with a vector checks the sorting as well as the
// membership. A failed result is reported here and gives an empty list, so a test that expects no
// rows still fails on an error.
std::vector<std::string> rids(const Result<std::vector<Memory>>& r) {
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().display());
  std::vector<std::string> out;
  if (r.ok()) {
    for (const auto& m : *r) out.push_back(m.rid);
  }
  return out;
}

// The parameter is true for a store opened with a key and false for one without.
class Temporal : public ::testing::TestWithParam<bool> {};

// A memory is stale when it is active, its importance is at least 0.3 and its last access lies
// strictly before the cutoff. Thirty days are 2592000 seconds, which puts the cutoff at
// 1997408000.
TEST_P(Temporal, StaleBoundaries) {
  Store s(GetParam());
  const double cutoff = kNow - 30 * kDay;
  // This row and the next share one last access, so importance alone decides: 0.3 is kept and 0.29
  // is dropped.
  s.add({.rid = "at-floor", .importance = 0.3, .last_access = cutoff - 1});
  s.add({.rid = "below-floor", .importance = 0.29, .last_access = cutoff - 1});
  // Accessed exactly at the cutoff and so not yet stale, although its importance would put it
  // first.
  s.add({.rid = "at-cutoff", .importance = 0.9, .last_access = cutoff});
  s.add({.rid = "old-important", .importance = 0.8, .last_access = cutoff - 100 * kDay});
  s.add({.rid = "consolidated", .importance = 0.9, .last_access = cutoff - 1, .status = "consolidated"});
  s.add({.rid = "tombstoned", .importance = 0.9, .last_access = cutoff - 1, .status = "tombstoned"});
  s.add({.rid = "other-ns", .importance = 0.7, .last_access = cutoff - 1, .ns = "work"});

  // The most important comes first: 0.8, 0.7, 0.3. With no namespace given, the row from "work" is
  // listed with the others.
  EXPECT_EQ(rids(stale_at(*s.e, kNow, 30, 50, std::nullopt)),
            (std::vector<std::string>{"old-important", "other-ns", "at-floor"}));
  // The limit applies after sorting, so it is the least important row, at-floor, that falls away.
  EXPECT_EQ(rids(stale_at(*s.e, kNow, 30, 2, std::nullopt)), (std::vector<std::string>{"old-important", "other-ns"}));
  // A negative limit means no limit and brings back all three stale rows.
  EXPECT_EQ(rids(stale_at(*s.e, kNow, 30, -1, std::nullopt)).size(), 3u);
  EXPECT_EQ(rids(stale_at(*s.e, kNow, 30, 50, "work")), (std::vector<std::string>{"other-ns"}));
  // Days 0: everything accessed before now.
  EXPECT_EQ(rids(stale_at(*s.e, kNow, 0, 50, "default")),
            (std::vector<std::string>{"at-cutoff", "old-important", "at-floor"}));

  // Records come back opened.
  auto listed = stale_at(*s.e, kNow, 30, 1, std::nullopt);
  ASSERT_TRUE(listed.ok());
  // Fatal, since the lines below index the first element.
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].text, "text of old-important");
  EXPECT_EQ((*listed)[0].metadata, nlohmann::json({{"tag", "old-important"}}));
}

// A memory is upcoming when it is active and its due time lies from now to the end of the window,
// both ends included. Seven days are 604800 seconds, so the end is 2000604800. Rows go in out of
// due order, so insertion order cannot pass for sorting.
TEST_P(Temporal, UpcomingBoundaries) {
  Store s(GetParam());
  const double end = kNow + 7 * kDay;
  s.add({.rid = "at-end", .importance = 0.5, .last_access = kNow, .due_at = end});
  s.add({.rid = "now", .importance = 0.5, .last_access = kNow, .due_at = kNow});
  // One second too early, as after-end is one second too late. Together with now and at-end they
  // pin both edges.
  s.add({.rid = "past", .importance = 0.5, .last_access = kNow, .due_at = kNow - 1});
  s.add({.rid = "after-end", .importance = 0.5, .last_access = kNow, .due_at = end + 1});
  // Without a due time a memory is never upcoming, however wide the window.
  s.add({.rid = "no-due", .importance = 0.5, .last_access = kNow});
  s.add({.rid = "mid", .importance = 0.5, .last_access = kNow, .due_at = kNow + kDay});
  s.add({.rid = "done", .importance = 0.5, .last_access = kNow, .due_at = kNow + kDay, .status = "consolidated"});
  s.add({.rid = "work", .importance = 0.5, .last_access = kNow, .due_at = kNow + 2 * kDay, .ns = "work"});

  // Soonest first: now, one day, two days, seven days. Importance is the same in every row and
  // cannot affect the order.
  EXPECT_EQ(rids(upcoming_at(*s.e, kNow, 7, 50, std::nullopt)),
            (std::vector<std::string>{"now", "mid", "work", "at-end"}));
  EXPECT_EQ(rids(upcoming_at(*s.e, kNow, 7, 50, "default")), (std::vector<std::string>{"now", "mid", "at-end"}));
  // The limit keeps the soonest row, not the first one inserted.
  EXPECT_EQ(rids(upcoming_at(*s.e, kNow, 7, 1, std::nullopt)), (std::vector<std::string>{"now"}));
  // With -1 days the window would end a day before it starts. That is an empty listing and not an
  // error, since rids also checks that the call succeeded.
  EXPECT_TRUE(rids(upcoming_at(*s.e, kNow, -1, 50, std::nullopt)).empty());

  auto listed = upcoming_at(*s.e, kNow, 7, 1, std::nullopt);
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ((*listed)[0].text, "text of now");
  EXPECT_EQ((*listed)[0].due_at, kNow);
  EXPECT_EQ((*listed)[0].metadata, nlohmann::json({{"tag", "now"}}));
}

// Both rows are forty days old and important enough to be stale, so the listing has to open each
// of them.
TEST_P(Temporal, UnopenableRecordFailsTheListingWhenSealed) {
  Store s(GetParam());
  s.add({.rid = "sealed", .importance = 0.9, .last_access = kNow - 40 * kDay});
  // The raw form puts plain text where a store with a key expects sealed text.
  s.add({.rid = "plain", .importance = 0.8, .last_access = kNow - 40 * kDay}, /*raw=*/true);
  auto listed = stale_at(*s.e, kNow, 30, 50, std::nullopt);
  // One row that cannot be opened fails the whole listing with an Encryption error, even though
  // the other row opens. It is neither skipped nor returned unopened.
  if (GetParam()) {
    ASSERT_FALSE(listed.ok());
    EXPECT_EQ(listed.error().kind(), ErrorKind::Encryption);
  } else {
    // Without a key both rows read alike, so they are listed by importance, 0.9 before 0.8.
    EXPECT_EQ(rids(listed), (std::vector<std::string>{"sealed", "plain"}));
  }
}

// Runs each Temporal test once per mode and names it after the mode, as in
// Encryption/Temporal.StaleBoundaries/sealed.
INSTANTIATE_TEST_SUITE_P(Encryption, Temporal, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "sealed" : "plain"; });

TEST(EntityProfile, ValenceTrendTable) {
  // The trend is the mean of the later half minus the mean of the earlier half, and 0 below four
  // values. With five values the middle one belongs to the later half: (0.3 + 0.6 + 0.9) / 3 =
  // 0.6, less (0.0 + 0.2) / 2 = 0.1, gives 0.5.
  const std::vector<std::pair<std::vector<double>, double>> cases = {
      {{}, 0.0},
      {{1.0, -1.0, 0.5}, 0.0},
      {{0.0, 0.2, 0.6, 1.0}, 0.8 - 0.1},
      {{0.0, 0.2, 0.3, 0.6, 0.9}, 0.6 - 0.1},
  };
  for (const auto& [valences, trend] : cases) {
    SCOPED_TRACE(valences.size());
    EXPECT_NEAR(valence_trend(valences), trend, 1e-12);
  }
}

// An entity with no row in the entities table is a NotFound error in both calls, and both give the
// same message. Compare "Quiet" below, which has a row but no memories and succeeds.
TEST(EntityProfile, UnknownEntities) {
  Store s(false);
  auto profile = entity_profile_at(*s.e, kNow, "Zed", 90, std::nullopt);
  ASSERT_FALSE(profile.ok());
  EXPECT_EQ(profile.error().kind(), ErrorKind::NotFound);
  EXPECT_EQ(profile.error().display(), "memory not found: entity: Zed");
  auto depth = relationship_depth_at(*s.e, kNow, "Zed", std::nullopt);
  ASSERT_FALSE(depth.ok());
  EXPECT_EQ(depth.error().kind(), ErrorKind::NotFound);
  EXPECT_EQ(depth.error().display(), "memory not found: entity: Zed");
}

TEST(EntityProfile, FiguresOverTheWindow) {
  Store s(false);
  s.entity("Mia", "person", kNow - 200 * kDay, kNow - kDay);
  // The first five rows and "now" fall in the thirty-day window. "old" is a hundred days back and
  // "gone" is tombstoned; their valence of -1.0 would drag the mean down visibly if either slipped
  // in.
  const std::vector<Mem> mems = {
      {.rid = "m1", .created_at = kNow - 10 * kDay, .valence = -0.4, .domain = "work", .emotion = "calm", .session = "s1"},
      {.rid = "m2", .created_at = kNow - 8 * kDay, .valence = 0.0, .domain = "health", .emotion = "joy", .session = "s1"},
      {.rid = "m3", .created_at = kNow - 6 * kDay, .valence = 0.4, .domain = "work", .emotion = "joy"},
      {.rid = "m4", .created_at = kNow - 4 * kDay, .valence = 0.8, .domain = "general", .session = "s2"},
      {.rid = "m5", .ns = "work", .created_at = kNow - 2 * kDay, .valence = 0.6, .domain = "work"},
      {.rid = "old", .created_at = kNow - 100 * kDay, .valence = -1.0, .domain = "work"},
      {.rid = "gone", .status = "tombstoned", .created_at = kNow - kDay, .valence = -1.0, .domain = "work"},
      {.rid = "now", .created_at = kNow, .valence = 1.0, .domain = "work"},
  };
  // Every row is linked to Mia, the excluded ones too, so leaving them out is the work of the
  // profile's own filters.
  for (const auto& m : mems) {
    s.add(m);
    s.mention(m.rid, "Mia");
  }

  auto p = entity_profile_at(*s.e, kNow, "Mia", 30, std::nullopt);
  ASSERT_TRUE(p.ok()) << p.error().display();
  EXPECT_EQ(p->entity, "Mia");
  EXPECT_EQ(p->entity_type, "person");
  EXPECT_EQ(p->mention_count, 6u);  // m1..m5 and "now"
  // Sessions are counted once each: s1 twice and s2 once make two, and memories without a session
  // add nothing.
  EXPECT_EQ(p->session_count, 2u);
  // Largest count first. Health and general tie at one and are expected in the order their
  // memories were created.
  EXPECT_EQ(p->domains,
            (std::vector<DomainCount>{{"work", 4}, {"health", 1}, {"general", 1}}));
  // The six valences add up to 2.4, so the mean is 0.4.
  EXPECT_NEAR(p->avg_valence, (-0.4 + 0.0 + 0.4 + 0.8 + 0.6 + 1.0) / 6, 1e-12);
  // The later three average 0.8 and the earlier three 0.0. Reading the memories in any order but
  // oldest first could change this figure.
  EXPECT_NEAR(p->valence_trend, (0.8 + 0.6 + 1.0) / 3 - (-0.4 + 0.0 + 0.4) / 3, 1e-12);
  // Joy appears twice and calm once. The three memories without an emotion do not compete, or they
  // would outnumber joy.
  EXPECT_EQ(p->dominant_emotion, "joy");
  EXPECT_DOUBLE_EQ(p->interaction_frequency, 6.0 / 30.0);
  EXPECT_EQ(p->first_seen, kNow - 200 * kDay);
  // Taken from the entity's row: the memory "now" is newer than this, yet does not move it.
  EXPECT_EQ(p->last_mentioned_at, kNow - kDay);
  EXPECT_EQ(p->window_days, 30.0);

  // A namespace filters every figure.
  auto work = entity_profile_at(*s.e, kNow, "Mia", 30, "work");
  ASSERT_TRUE(work.ok());
  EXPECT_EQ(work->mention_count, 1u);
  EXPECT_EQ(work->domains, (std::vector<DomainCount>{{"work", 1}}));
  // Exact equality holds because the mean of one value is that value.
  EXPECT_EQ(work->avg_valence, 0.6);
  EXPECT_FALSE(work->dominant_emotion.has_value());

  // A window of 0 days keeps only what was created at the instant itself.
  auto instant = entity_profile_at(*s.e, kNow, "Mia", 0, std::nullopt);
  ASSERT_TRUE(instant.ok());
  EXPECT_EQ(instant->mention_count, 1u);
  // A window of no days would mean dividing by zero, so the frequency is defined as 0.
  EXPECT_EQ(instant->interaction_frequency, 0.0);

  s.entity("Quiet", "person", kNow - 5 * kDay, kNow - 4 * kDay);
  auto empty = entity_profile_at(*s.e, kNow, "Quiet", 90, std::nullopt);
  ASSERT_TRUE(empty.ok());
  // Only the fields drawn from the entity's row and the window are set. Comparing the whole struct
  // requires every other figure to keep its default.
  EntityProfile expected;
  expected.entity = "Quiet";
  expected.entity_type = "person";
  expected.last_mentioned_at = kNow - 4 * kDay;
  expected.first_seen = kNow - 5 * kDay;
  expected.window_days = 90.0;
  EXPECT_EQ(*empty, expected);
}

// A valence stored far outside [-1, 1] counts as its bound, as recall
// weighs it: the mean and the trend stay finite.
TEST(EntityProfile, ValencesFarOutsideTheirRangeCountAsTheirBound) {
  Store s(false);
  s.entity("Mia", "person", kNow - 200 * kDay, kNow - kDay);
  // Two values of 1e308 add up to more than a double can hold, so without the bounds both the mean
  // and the trend would become infinite.
  const std::vector<Mem> mems = {
      {.rid = "m1", .created_at = kNow - 10 * kDay, .valence = -40.0, .domain = "work"},
      {.rid = "m2", .created_at = kNow - 8 * kDay, .valence = -0.5, .domain = "work"},
      {.rid = "m3", .created_at = kNow - 6 * kDay, .valence = 1e308, .domain = "work"},
      {.rid = "m4", .created_at = kNow - 4 * kDay, .valence = 1e308, .domain = "work"},
  };
  for (const auto& m : mems) {
    s.add(m);
    s.mention(m.rid, "Mia");
  }
  auto p = entity_profile_at(*s.e, kNow, "Mia", 30, std::nullopt);
  ASSERT_TRUE(p.ok()) << p.error().display();
  EXPECT_EQ(p->mention_count, 4u);
  // Counted as -1, -0.5, 1 and 1, which gives 0.125; the -0.5 is within range and stays as it is.
  EXPECT_NEAR(p->avg_valence, (-1.0 - 0.5 + 1.0 + 1.0) / 4, 1e-12);
  // The later half averages 1.0 and the earlier -0.75, so the trend is 1.75. The bounds apply to
  // the single values, and a trend may well exceed 1.
  EXPECT_NEAR(p->valence_trend, 1.0 - (-1.0 - 0.5) / 2, 1e-12);
}

TEST(RelationshipDepth, ScoreTable) {
  struct Case {
    int64_t sessions, memories;
    size_t domains;
    int64_t connections;
    size_t relation_types;
    double score;
  };
  // In the third row sessions and memories alone carry the score to 0.8176, with no domains or
  // connections at all.
  const std::vector<Case> cases = {
      {1, 4, 1, 2, 1, 0.43504575},
      {3, 19, 3, 9, 4, 1.0},
      {10, 100, 0, 0, 0, 0.81757022},
      {0, 0, 0, 0, 0, 0.0},
      // Only the sum is clamped.
      {100, 1000, 10, 100, 10, 1.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.score);
    // The table gives eight decimals, so the tolerance is half a unit of the last one.
    EXPECT_NEAR(relationship_depth_score(c.sessions, c.memories, c.domains, c.connections, c.relation_types), c.score,
                5e-9);
  }
  // Both ends of the scale must be hit exactly, with no rounding residue.
  EXPECT_EQ(relationship_depth_score(3, 19, 3, 9, 4), 1.0);
  EXPECT_EQ(relationship_depth_score(0, 0, 0, 0, 0), 0.0);
}

TEST(RelationshipDepth, FiguresFromMemoriesAndLiveEdges) {
  Store s(false);
  s.entity("Mia", "person", kNow - 3600.0, kNow - 60.0);
  // "d" is consolidated and must leave no trace: neither its session s3, nor its domain travel,
  // nor its valence of -1.0.
  const std::vector<Mem> mems = {
      {.rid = "a", .valence = 0.5, .domain = "work", .session = "s1"},
      {.rid = "b", .valence = -0.1, .domain = "general", .session = "s1"},
      {.rid = "c", .ns = "home", .valence = 0.2, .domain = "health", .session = "s2"},
      {.rid = "d", .status = "consolidated", .valence = -1.0, .domain = "travel", .session = "s3"},
  };
  for (const auto& m : mems) {
    s.add(m);
    s.mention(m.rid, "Mia");
  }
  s.edge("Mia", "Acme", "works_at");
  // Bob is joined to Mia by one edge in each direction. That makes two relation types but only one
  // connection.
  s.edge("Bob", "Mia", "knows");
  s.edge("Mia", "Bob", "manages");
  // A tombstoned edge adds neither its relation type nor Oslo as a connection.
  s.edge("Mia", "Oslo", "lived_in", /*tombstoned=*/true);

  auto d = relationship_depth_at(*s.e, kNow, "Mia", std::nullopt);
  ASSERT_TRUE(d.ok()) << d.error().display();
  EXPECT_EQ(d->entity_type, "person");
  EXPECT_EQ(d->memories_mentioning, 3);
  EXPECT_EQ(d->sessions_together, 2);
  EXPECT_NEAR(d->avg_valence, (0.5 - 0.1 + 0.2) / 3, 1e-12);
  // Sorted copies are compared, so the test does not depend on the order of these lists.
  std::vector<std::string> domains = d->domains_spanning;
  std::sort(domains.begin(), domains.end());
  // The domain "general" is not counted as one spanned, although memory "b" is live and has it.
  EXPECT_EQ(domains, (std::vector<std::string>{"health", "work"}));
  std::vector<std::string> rels = d->relationship_types;
  std::sort(rels.begin(), rels.end());
  EXPECT_EQ(rels, (std::vector<std::string>{"knows", "manages", "works_at"}));
  EXPECT_EQ(d->connection_count, 2);  // Acme and Bob
  // First seen an hour ago: the memories are divided by one day.
  EXPECT_EQ(d->interaction_frequency, 3.0);
  EXPECT_EQ(d->first_seen, kNow - 3600.0);
  EXPECT_EQ(d->last_seen, kNow - 60.0);
  // The score follows from the figures above: two sessions, three memories, two domains, two
  // connections, three relation types.
  EXPECT_EQ(d->depth_score, relationship_depth_score(2, 3, 2, 2, 3));

  // A namespace keeps every figure drawn from memories to its own (no tone
  // or domain of another namespace shows through); the relations are the
  // graph's, which knows no namespaces.
  auto home = relationship_depth_at(*s.e, kNow, "Mia", "home");
  ASSERT_TRUE(home.ok());
  EXPECT_EQ(home->memories_mentioning, 1);
  EXPECT_EQ(home->sessions_together, 1);
  EXPECT_EQ(home->avg_valence, 0.2);
  EXPECT_EQ(home->domains_spanning, std::vector<std::string>{"health"});
  EXPECT_EQ(home->connection_count, 2);
  EXPECT_EQ(home->depth_score, relationship_depth_score(1, 1, 1, 2, 3));
  // A namespace without memories is no error as long as the entity exists. The mean is then 0 and
  // not a division by zero.
  auto elsewhere = relationship_depth_at(*s.e, kNow, "Mia", "nobody");
  ASSERT_TRUE(elsewhere.ok());
  EXPECT_EQ(elsewhere->avg_valence, 0.0);
  EXPECT_EQ(elsewhere->domains_spanning, std::vector<std::string>{});

  // Known for ten days: ten days divide the count.
  s.entity("Old", "project", kNow - 10 * kDay, kNow);
  s.mention("a", "Old");
  auto old = relationship_depth_at(*s.e, kNow, "Old", std::nullopt);
  ASSERT_TRUE(old.ok());
  // One memory over ten days. The same memory "a" is also linked to Mia, and it counts for each
  // entity.
  EXPECT_DOUBLE_EQ(old->interaction_frequency, 0.1);
  EXPECT_EQ(old->relationship_types, std::vector<std::string>{});
}

}  // namespace

}  // namespace temporal_tests
