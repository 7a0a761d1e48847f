// Procedural memories (recording, the reinforcement blend, the cases that
// change nothing, per-domain statistics, surfacing) and the skill-outcome
// count, with encryption on and off.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <nlohmann/json.hpp>

#include "engine/mod.hpp"
#include "engine/procedural.hpp"
#include "engine/skills.hpp"

namespace procedural_tests {

namespace {

using namespace keldarium;

TEST(ProceduralBlend, Table) {
  struct Case {
    double old_importance;
    double outcome;
    double blended;
  };
  // The expected values are compared exactly, so they are written as double arithmetic yields
  // them: 0.6499999999999999 rather than 0.65. Reordering the operations in the blend could change
  // the last digit and fail these rows. The second row starts from the result of the first.
  const std::vector<Case> cases = {
      {0.5, 1.0, 0.6499999999999999},
      {0.6499999999999999, 1.0, 0.7549999999999999},
      {0.9, 2.0, 1.0},
      {0.2, -1.0, 0.0},
      {0.4, 0.4, 0.7 * 0.4 + 0.3 * 0.4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.old_importance);
    EXPECT_EQ(blend_procedural_importance(c.old_importance, c.outcome), c.blended);
  }
  // NaN passes through both the blend and the clamp instead of becoming a bound, so a caller that
  // stores the result has to refuse it first, as reinforce_procedural does.
  EXPECT_TRUE(std::isnan(blend_procedural_importance(0.5, std::nan(""))));
  EXPECT_EQ(clamp_unit(1.7), 1.0);
  EXPECT_EQ(clamp_unit(-0.2), 0.0);
  EXPECT_TRUE(std::isnan(clamp_unit(std::nan(""))));
}

// The outcome a logged reinforcement blends in again when the memory is
// replayed: an infinite one travels as the largest finite number of its sign
// (which blends to the same bound), and a null one, as logs written before
// that hold, is read back from the bound it reached.
TEST(ProceduralBlend, LoggedOutcomesBlendAsTheyDidTable) {
  const double largest = std::numeric_limits<double>::max();
  const double inf = std::numeric_limits<double>::infinity();
  // JSON has no infinity and the library writes one as null, so the outcome is made finite before
  // it is logged. A finite outcome such as 0.25 is passed on unchanged.
  EXPECT_EQ(logged_outcome(inf), largest);
  EXPECT_EQ(logged_outcome(-inf), -largest);
  EXPECT_EQ(logged_outcome(0.25), 0.25);
  // The 7.0 lies outside the unit range on purpose: even 0.7 * 7.0 = 4.9 vanishes beside 0.3 times
  // the largest double, so the blend still ends at the bound.
  for (double old_importance : {0.0, 0.3, 1.0, 7.0}) {
    EXPECT_EQ(blend_procedural_importance(old_importance, logged_outcome(inf)), 1.0);
    EXPECT_EQ(blend_procedural_importance(old_importance, logged_outcome(-inf)), 0.0);
  }
  struct Case {
    const char* payload;
    std::optional<double> outcome;
  };
  // A null outcome can be recovered only from a new importance of exactly 1.0 or 0.0, which gives
  // the sign. At 0.5 no bound was reached, so there is nothing to infer. A number in quotes, an
  // absent outcome and a payload that is no object give no outcome either, rather than an error.
  const std::vector<Case> cases = {
      {R"({"outcome":0.9,"new_importance":0.62})", 0.9},
      {R"({"outcome":1.7976931348623157e308,"new_importance":1.0})", largest},
      {R"({"outcome":null,"new_importance":1.0})", largest},
      {R"({"outcome":null,"new_importance":0.0})", -largest},
      {R"({"outcome":null,"new_importance":0.5})", std::nullopt},
      {R"({"outcome":null})", std::nullopt},
      {R"({"outcome":"1.0","new_importance":1.0})", std::nullopt},
      {R"({"new_importance":1.0})", std::nullopt},
      {R"([1.0])", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    EXPECT_EQ(outcome_of_payload(nlohmann::json::parse(c.payload)), c.outcome);
  }
}

// Runs each test twice, without and with an encryption key, on a new in-memory store each time.
// The expectations are the same in both modes.
class ProceduralStore : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    std::optional<Key> key;
    // Without a key the optional stays empty and the store opens unencrypted.
    if (GetParam()) key = Key{1, 2, 3, 4};
    auto opened = Keldarium::open(":memory:", 4, key);
    ASSERT_TRUE(opened.ok()) << opened.error().display();
    e = std::move(opened).value();
  }

  // Records a procedure with fixed text and task context, so tests vary only effectiveness,
  // domain, namespace and vector. The checks are EXPECT because ASSERT cannot be used in a
  // function that returns a value; a failed recording gives an empty id.
  std::string add(double effectiveness, const std::string& domain = "coding", const std::string& ns = "default",
                  std::vector<float> vec = {1, 0, 0, 0}) {
    auto rid = record_procedural(*e, "run the linter before committing", vec, domain, "code review", effectiveness, ns);
    EXPECT_TRUE(rid.ok()) << (rid.ok() ? "" : rid.error().display());
    return rid.ok() ? *rid : std::string();
  }

  struct Stored {
    std::string type, text, source;
    double importance, certainty, half_life, valence, last_access;
    int64_t access_count;
    nlohmann::json metadata;
  };
  // Reads the row straight from the table rather than through the scoring cache, so that tests can
  // compare the two.
  Stored stored(const std::string& rid) {
    auto c = e->conn();
    auto row = c->query_row(
        "SELECT type, text, source, importance, certainty, half_life, valence, last_access, access_count, metadata "
        "FROM memories WHERE rid = ?1",
        [&](const sql::Stmt& st) {
          // Filled by position: the columns of the query and the fields of the struct must keep
          // the same order. Metadata has to be decrypted before it can be parsed as JSON; the text
          // is decrypted after the query.
          return Stored{st.get_text(0),   st.get_text(1),   st.get_text(2),   st.get_double(3),
                        st.get_double(4), st.get_double(5), st.get_double(6), st.get_double(7),
                        st.get_int(8),    nlohmann::json::parse(*e->decrypt_text(st.get_text(9)))};
        },
        rid);
    EXPECT_TRUE(row.ok()) << (row.ok() ? "" : row.error().display());
    Stored s = *row;
    s.text = *e->decrypt_text(s.text);
    return s;
  }

  int64_t reinforce_ops() {
    auto c = e->conn();
    auto n = c->query_row("SELECT COUNT(*) FROM oplog WHERE op_type = 'reinforce_procedural'",
                          [](const sql::Stmt& st) { return st.get_int(0); });
    // A failed query gives -1, which matches no expected count, so it cannot pass for an empty
    // log.
    return n.ok() ? *n : -1;
  }

  std::unique_ptr<Keldarium> e;
};

// Importance and certainty take the clamped value, while the metadata keeps the number as given:
// for 1.7 the columns hold 1.0 and the metadata still says 1.7.
TEST_P(ProceduralStore, RecordingClampsImportanceButKeepsTheGivenEffectiveness) {
  struct Case {
    double effectiveness;
    double unit;
  };
  for (const Case& c : std::vector<Case>{{1.7, 1.0}, {-0.2, 0.0}, {0.6, 0.6}}) {
    SCOPED_TRACE(c.effectiveness);
    const Stored s = stored(add(c.effectiveness));
    EXPECT_EQ(s.type, "procedural");
    EXPECT_EQ(s.text, "run the linter before committing");
    EXPECT_EQ(s.source, "inference");
    EXPECT_EQ(s.importance, c.unit);
    EXPECT_EQ(s.certainty, c.unit);
    EXPECT_EQ(s.half_life, 2419200.0);
    EXPECT_EQ(s.valence, 0.0);
    // Comparing dumps also checks the number's text form and rules out extra keys. The key order
    // is stable because the JSON library sorts object keys by default.
    EXPECT_EQ(s.metadata.dump(), nlohmann::json({{"effectiveness", c.effectiveness},
                                                  {"source_type", "procedural"},
                                                  {"task_context", "code review"}})
                                     .dump());
  }
}

TEST_P(ProceduralStore, ReinforcementBlendsTowardsTheOutcome) {
  const std::string rid = add(0.5);
  const double before = stored(rid).last_access;
  // Each round blends into the result of the one before: 0.5 becomes 0.35 + 0.3 = 0.65, and that
  // becomes 0.455 + 0.3 = 0.755, both up to rounding.
  for (double expected : {0.6499999999999999, 0.7549999999999999}) {
    auto done = reinforce_procedural(*e, rid, 1.0);
    ASSERT_TRUE(done.ok()) << done.error().display();
    EXPECT_TRUE(*done);
    const Stored s = stored(rid);
    EXPECT_EQ(s.importance, expected);
    EXPECT_EQ(s.certainty, expected);
    // Reinforcing may move the last access time forward but does not count as an access.
    EXPECT_EQ(s.access_count, 0);
    EXPECT_GE(s.last_access, before);
    // The cached row must change together with the stored one, or scoring would go on using the
    // old importance and certainty.
    auto cached = e->scoring_cache().get(rid);
    ASSERT_TRUE(cached.has_value());
    EXPECT_EQ(cached->importance, expected);
    EXPECT_EQ(cached->certainty, expected);
    EXPECT_EQ(cached->last_access, s.last_access);
  }
  EXPECT_EQ(reinforce_ops(), 2);
  auto c = e->conn();
  // Sorted newest first, so this is the entry of the second reinforcement, whose old importance is
  // what the first one left behind.
  auto payload = c->query_row(
      "SELECT payload, target_rid FROM oplog WHERE op_type = 'reinforce_procedural' ORDER BY hlc DESC, op_id DESC",
      [](const sql::Stmt& st) { return std::make_pair(st.get_text(0), st.get_text(1)); });
  ASSERT_TRUE(payload.ok());
  EXPECT_EQ(payload->second, rid);
  EXPECT_EQ(payload->first, nlohmann::json({{"rid", rid},
                                            {"outcome", 1.0},
                                            {"old_importance", 0.6499999999999999},
                                            {"new_importance", 0.7549999999999999}})
                                .dump());
}

// Covers a procedure that is no longer active, an active memory of another type and an id that
// does not exist. All three are a successful call returning false, so callers cannot tell them
// apart by the result.
TEST_P(ProceduralStore, ReinforcementOfOtherMemoriesChangesNothing) {
  const std::string consolidated = add(0.5);
  const std::string episodic = add(0.5);
  // Status and type are set by SQL after recording, so the two rows differ from a memory that can
  // be reinforced in that one column only.
  ASSERT_TRUE(e->conn()->execute("UPDATE memories SET consolidation_status = 'consolidated' WHERE rid = ?1",
                                 consolidated).ok());
  ASSERT_TRUE(e->conn()->execute("UPDATE memories SET type = 'episodic' WHERE rid = ?1", episodic).ok());
  for (const std::string& rid : {consolidated, episodic, std::string("no-such-memory")}) {
    SCOPED_TRACE(rid);
    auto done = reinforce_procedural(*e, rid, 1.0);
    ASSERT_TRUE(done.ok()) << done.error().display();
    EXPECT_FALSE(*done);
  }
  EXPECT_EQ(stored(consolidated).importance, 0.5);
  // A call that changes nothing must not be logged either, or a replay would apply it.
  EXPECT_EQ(reinforce_ops(), 0);
}

// The NaN has to be refused before anything is written, since the blend would carry it into the
// importance. The row, the scoring cache and the log are each checked for that.
TEST_P(ProceduralStore, NanOutcomeFailsAndChangesNothing) {
  const std::string rid = add(0.5);
  auto done = reinforce_procedural(*e, rid, std::nan(""));
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.error().display(), "invalid input: reinforce_procedural: outcome must be a number, got nan");
  EXPECT_EQ(stored(rid).importance, 0.5);
  EXPECT_EQ(e->scoring_cache().get(rid)->importance, 0.5);
  EXPECT_EQ(reinforce_ops(), 0);
}

TEST_P(ProceduralStore, StatisticsPerDomainMostNumerousFirst) {
  add(0.2, "cooking", "home");
  add(0.4, "coding", "work");
  add(0.6, "coding", "work");
  add(0.8, "coding", "home");
  const std::string gone = add(0.9, "cooking", "home");
  // If this one were still counted, cooking would show two memories with an average of 0.55
  // instead of one at 0.2.
  ASSERT_TRUE(e->conn()->execute("UPDATE memories SET consolidation_status = 'tombstoned' WHERE rid = ?1", gone).ok());

  // Without a namespace the figures span all of them: coding joins two memories from "work" with
  // one from "home", for (0.4 + 0.6 + 0.8) / 3 = 0.6. It comes first because it has three memories
  // against one.
  auto all = procedural_stats(*e, std::nullopt);
  ASSERT_TRUE(all.ok()) << all.error().display();
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].domain, "coding");
  EXPECT_EQ((*all)[0].count, 3);
  EXPECT_NEAR((*all)[0].avg_importance, 0.6, 1e-12);
  EXPECT_EQ((*all)[1], (ProceduralStats{"cooking", 1, 0.2}));

  auto work = procedural_stats(*e, "work");
  ASSERT_TRUE(work.ok());
  ASSERT_EQ(work->size(), 1u);
  EXPECT_EQ((*work)[0].count, 2);
  // The namespace is matched as given: a blank one is not "default".
  for (const char* ns : {"nowhere", "", "default"}) {
    auto none = procedural_stats(*e, std::string(ns));
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->empty()) << ns;
  }
}

TEST_P(ProceduralStore, SurfacingReturnsOnlyProceduresAndTouchesNothing) {
  const std::string near = add(0.9, "coding", "default", {1, 0, 0, 0});
  // This vector has a cosine of 0.6 to the query, so it is related to it; its changed type is what
  // should keep it out of the results.
  const std::string far = add(0.3, "coding", "default", {0.6f, 0.8f, 0, 0});
  ASSERT_TRUE(e->conn()->execute("UPDATE memories SET type = 'episodic' WHERE rid = ?1", far).ok());
  {
    // The SQL update above does not reach the scoring cache, so the type is changed there as well.
    // Otherwise the two would disagree about this memory.
    auto row = e->scoring_cache().get(far);
    ASSERT_TRUE(row.has_value());
    row->memory_type = "episodic";
    e->scoring_cache().insert(far, *row);
  }
  const Stored before = stored(near);
  // Surfacing is tried with the vector alone and then with query text too, as both ways must apply
  // the type filter.
  for (const std::optional<std::string>& text : {std::optional<std::string>{}, std::optional<std::string>{"linter"}}) {
    auto results = surface_procedural(*e, std::vector<float>{1, 0, 0, 0}, text, std::nullopt, 5, std::nullopt);
    ASSERT_TRUE(results.ok()) << results.error().display();
    ASSERT_EQ(results->size(), 1u);
    EXPECT_EQ((*results)[0].rid, near);
    EXPECT_EQ((*results)[0].memory_type, "procedural");
  }
  const Stored after = stored(near);
  // Surfacing must not count as use: the access count and time are the same after two searches
  // that both returned this memory.
  EXPECT_EQ(after.access_count, before.access_count);
  EXPECT_EQ(after.last_access, before.last_access);

  // Both memories belong to "coding", so asking for another domain must give an empty list and not
  // fall back to them.
  auto other_domain = surface_procedural(*e, std::vector<float>{1, 0, 0, 0}, std::nullopt, "cooking", 5, std::nullopt);
  ASSERT_TRUE(other_domain.ok());
  EXPECT_TRUE(other_domain->empty());
}

TEST_P(ProceduralStore, SkillOutcomesAreCounted) {
  auto fresh = skill_outcome_count(*e);
  ASSERT_TRUE(fresh.ok());
  EXPECT_EQ(*fresh, 0);
  // The two rows share a key and differ in outcome, so a count of 2 shows that rows are counted,
  // not distinct keys or successes.
  ASSERT_TRUE(e->conn()->execute("INSERT INTO skill_outcomes (dedup_key, outcome, created_at) VALUES "
                                 "('k', 'accepted', 1.0), ('k', 'failed', 2.0)").ok());
  auto two = skill_outcome_count(*e);
  ASSERT_TRUE(two.ok());
  EXPECT_EQ(*two, 2);
}

// Bool() supplies false and then true, and the lambda turns them into the suffixes "plain" and
// "sealed", so a failing test name tells which mode broke.
INSTANTIATE_TEST_SUITE_P(Encryption, ProceduralStore, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "sealed" : "plain"; });

}  // namespace

}  // namespace procedural_tests
