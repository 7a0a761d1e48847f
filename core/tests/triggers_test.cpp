/*
 * Checks the rules for a trigger's durations, key, snippet and ordering, then the checks that scan
 * a store for something worth raising. The latter seed a RecallStore with memories, edges,
 * conflicts or claims of chosen ages, run one check and compare urgency, reason and context. Ages
 * are set relative to the clock, which moves on before the check runs, so some results are
 * compared with a tolerance. Tests about keys pass the found triggers on to
 * filter_and_persist_triggers, and the last one runs all checks together through
 * check_all_triggers.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "trigger_fixture.hpp"

namespace triggers_tests {

namespace {

using namespace trigger_test;
using nlohmann::json;
namespace tr = keldarium::triggers;

// The text must match a kind exactly. Other case, a trailing space, an empty string or an unknown
// name all fall back to decay_review with its durations; no error is raised.
TEST(TriggerTypeTest, KindsAndTheirDurations) {
  struct Case {
    const char* text;
    const char* kind;
    // Both in seconds and independent of each other: temporal_drift stays quiet for 14 days but
    // lives 7, while conflict_escalation stays quiet for 2 and lives 14.
    double cooldown, lifetime;
  };
  const Case cases[] = {
      {"decay_review", "decay_review", 259200, 604800},
      {"consolidation_ready", "consolidation_ready", 86400, 259200},
      {"conflict_escalation", "conflict_escalation", 172800, 1209600},
      {"temporal_drift", "temporal_drift", 1209600, 604800},
      {"redundancy", "redundancy", 86400, 604800},
      {"relationship_insight", "relationship_insight", 604800, 604800},
      {"valence_trend", "valence_trend", 604800, 604800},
      {"entity_anomaly", "entity_anomaly", 604800, 604800},
      {"pattern_discovered", "pattern_discovered", 604800, 604800},
      {"REDUNDANCY", "decay_review", 259200, 604800},
      {"", "decay_review", 259200, 604800},
      {"potential_conflict", "decay_review", 259200, 604800},
      {"redundancy ", "decay_review", 259200, 604800},
  };
  for (const Case& c : cases) {
    TriggerType k = TriggerType::from_str(c.text);
    EXPECT_STREQ(k.as_str(), c.kind) << c.text;
    EXPECT_EQ(k.cooldown_secs(), c.cooldown) << c.text;
    EXPECT_EQ(k.lifetime_secs(), c.lifetime) << c.text;
  }
}

// A key is the kind, a colon and the sorted ids joined by commas, with repeats kept. Without
// sources it is the kind alone, with no colon, so all such triggers of one kind share a key unless
// they bring their own.
TEST(TriggerTypeTest, CooldownKeysAndSnippets) {
  EXPECT_EQ(tr::build_cooldown_key(make_trigger("decay_review", {"m2", "m1"})), "decay_review:m1,m2");
  EXPECT_EQ(tr::build_cooldown_key(make_trigger("redundancy", {"b", "a", "b"})), "redundancy:a,b,b");
  EXPECT_EQ(tr::build_cooldown_key(make_trigger("valence_trend")), "valence_trend");
  // Byte order: upper case before lower case.
  EXPECT_EQ(tr::build_cooldown_key(make_trigger("x", {"b", "B", "a"})), "x:B,a,b");
  Trigger t = make_trigger("redundancy", {"m2", "m1"});
  EXPECT_EQ(tr::build_cooldown_key(t), tr::build_cooldown_key(make_trigger("redundancy", {"m1", "m2"})));
  // Building the key must sort a copy: the trigger's own list keeps the order it was given.
  EXPECT_EQ(t.source_rids, (std::vector<std::string>{"m2", "m1"}));
  t.cooldown_key = "own";
  // The effective key prefers the one the trigger carries, while build_cooldown_key ignores it and
  // still derives the key from kind and sources.
  EXPECT_EQ(tr::effective_cooldown_key(t), "own");
  EXPECT_EQ(tr::build_cooldown_key(t), "redundancy:m1,m2");

  const std::string e_acute = "\u00e9";  // two bytes, one scalar value
  std::string s120, s121, wide120, wide121;
  // Both strings have 120 characters, but the second takes 240 bytes. Left whole below, it shows
  // that the limit counts characters and not bytes.
  for (int i = 0; i < 120; ++i) s120 += 'a', wide120 += e_acute;
  s121 = s120 + "b";
  // The 121st character is four bytes long. It must be dropped whole, since a cut inside it would
  // leave invalid UTF-8. The ellipsis comes on top of the 120 characters kept.
  wide121 = wide120 + "\U0001F600";
  EXPECT_EQ(tr::snippet_for_trigger(s120), s120);
  EXPECT_EQ(tr::snippet_for_trigger(s121), s120 + "\u2026");
  EXPECT_EQ(tr::snippet_for_trigger(wide120), wide120);
  EXPECT_EQ(tr::snippet_for_trigger(wide121), wide120 + "\u2026");
  EXPECT_EQ(tr::snippet_for_trigger(""), "");
}

// NaN compares false with everything, so a plain "greater than" is not a valid ordering for a sort
// and needs a rule for it. Here NaN goes after even -1.0, and equal urgencies, as well as the two
// NaNs, keep their given order.
TEST(TriggerTypeTest, UrgencyOrderingIsStableWithNanLast) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<Trigger> list = {make_trigger("a", {}, 0.5), make_trigger("n1", {}, nan), make_trigger("b", {}, 0.9),
                               make_trigger("c", {}, 0.5), make_trigger("n2", {}, nan), make_trigger("d", {}, 0.9),
                               make_trigger("e", {}, -1.0)};
  tr::sort_by_urgency(list);
  EXPECT_EQ(types_of(list), (std::vector<std::string>{"b", "d", "a", "c", "e", "n1", "n2"}));
}

TEST(TriggerCheckTest, DecayCheckBoundsAndOrder) {
  RecallStore store(false);
  Keldarium& e = store.e();
  // Without a half-life the score is 0; urgency is importance minus score.
  store.add({.rid = "flat", .importance = 0.55, .half_life = 0.0, .text = "no half life"});
  // score just below 0.8 × 2^(−2) = 0.2: two half-lives and a moment since access.
  store.add({.rid = "quarter", .importance = 0.8, .since_access = 2 * 604800.0, .text = "faded"});
  // Three memories that must not fire: this one has hardly decayed, the next is below the
  // importance floor of 0.5, and the last is tombstoned although its score is 0.
  store.add({.rid = "fresh", .importance = 0.9, .since_access = 1.0});
  store.add({.rid = "minor", .importance = 0.2, .half_life = 0.0});
  store.add({.rid = "gone", .importance = 0.9, .status = "tombstoned", .half_life = 0.0});

  // The arguments are the importance floor, the score threshold and the limit. The score of "flat"
  // is 0, which is not below a threshold of 0.
  auto equal = tr::check_decay_triggers(e, 0.5, 0.0, 5);
  ASSERT_TRUE(equal.ok()) << equal.error().display();
  EXPECT_TRUE(equal->empty());  // a score equal to the threshold does not fire

  // The smallest step above zero lets "flat" through, while "quarter" with its 0.2 is still far
  // above.
  auto tiny = tr::check_decay_triggers(e, 0.5, 1e-9, 5);
  ASSERT_TRUE(tiny.ok());
  ASSERT_EQ(tiny->size(), 1u);
  EXPECT_EQ((*tiny)[0].source_rids, std::vector<std::string>{"flat"});
  // Exact, because subtracting a score of 0 leaves the importance as it was.
  EXPECT_EQ((*tiny)[0].urgency, 0.55);

  auto both = tr::check_decay_triggers(e, 0.5, 0.3, 5);
  ASSERT_TRUE(both.ok());
  ASSERT_EQ(both->size(), 2u);
  // Most urgent first: about 0.8 − 0.2 beats 0.55 − 0.
  const Trigger& t = (*both)[0];
  EXPECT_EQ(t.source_rids, std::vector<std::string>{"quarter"});
  // The tolerance covers the moment between adding the memory and scoring it, in which it decays a
  // little further.
  EXPECT_NEAR(t.urgency, 0.6, 1e-6);
  EXPECT_EQ(t.trigger_type, "decay_review");
  EXPECT_EQ(t.suggested_action, "ask_user_to_confirm_or_forget");
  // The days are those since the last access: 2 × 604800 seconds is 14 days. The score is printed
  // with three decimals.
  EXPECT_EQ(t.reason, "Important memory (importance=0.8) has decayed to 0.200 after 14 days");
  EXPECT_EQ(t.context["text"], "faded");
  EXPECT_EQ(t.context["type"], "episodic");
  EXPECT_EQ(t.context["original_importance"], 0.8);
  EXPECT_EQ(t.context.size(), 6u);
  EXPECT_EQ((*both)[1].source_rids, std::vector<std::string>{"flat"});

  auto none = tr::check_decay_triggers(e, 0.5, 0.3, 0);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  // The limit is applied after sorting: "flat" was added first, but the more urgent "quarter" is
  // the one kept.
  auto one = tr::check_decay_triggers(e, 0.5, 0.3, 1);
  ASSERT_TRUE(one.ok());
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0].source_rids, std::vector<std::string>{"quarter"});
}

// The check quotes the memory's text in the context, so it has to decrypt it. A text that cannot
// be opened fails the whole check with an Encryption error; the memory is not skipped.
TEST(TriggerCheckTest, DecayCheckOpensEncryptedTextAndFailsOnBadRows) {
  RecallStore store(true);
  Keldarium& e = store.e();
  store.add({.rid = "m", .importance = 0.9, .half_life = 0.0, .text = "sealed words"});
  auto got = tr::check_decay_triggers(e, 0.5, 0.1, 5);
  ASSERT_TRUE(got.ok()) << got.error().display();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].context["text"], "sealed words");
  exec(e, "UPDATE memories SET text = 'not base64 at all'");
  auto bad = tr::check_decay_triggers(e, 0.5, 0.1, 5);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind(), ErrorKind::Encryption);
}

// The minimum is inclusive: 9 memories give nothing, 10 give a trigger. Semantic memories do not
// help to reach it, so 5 episodic and 10 semantic stay silent although they are 15 in all.
TEST(TriggerCheckTest, ConsolidationReadyThresholds) {
  struct Case {
    int episodic, semantic;
    int64_t minimum;
    // With a minimum of 10 the urgency here follows the count divided by 50: 10 gives 0.2 and 50
    // gives 1.0, where it stays for 60.
    double urgency;  // < 0: no trigger
  };
  const Case cases[] = {{9, 0, 10, -1}, {10, 0, 10, 0.2}, {50, 0, 10, 1.0}, {60, 0, 10, 1.0}, {5, 10, 10, -1}};
  for (const Case& c : cases) {
    RecallStore store(false);
    for (int i = 0; i < c.episodic; ++i) store.add({.rid = "e" + std::to_string(i)});
    for (int i = 0; i < c.semantic; ++i) store.add({.rid = "s" + std::to_string(i), .type = "semantic"});
    auto got = tr::check_consolidation_triggers(store.e(), c.minimum);
    ASSERT_TRUE(got.ok());
    if (c.urgency < 0) {
      EXPECT_TRUE(got->empty()) << c.episodic;
      continue;
    }
    ASSERT_EQ(got->size(), 1u) << c.episodic;
    const Trigger& t = (*got)[0];
    EXPECT_EQ(t.urgency, c.urgency);
    EXPECT_EQ(t.reason, std::to_string(c.episodic) + " episodic memories could be consolidated");
    EXPECT_EQ(t.context, (json{{"episodic_count", c.episodic}, {"total_active", c.episodic + c.semantic}}));
    // No sources are named, so the derived key is the kind alone and one stored suggestion holds
    // back the next for the whole store.
    EXPECT_TRUE(t.source_rids.empty());
  }
}

// Two separate reasons to escalate: more than five open conflicts, or a critical one left open too
// long. At four days a critical conflict counts as aging, at two days it does not.
TEST(TriggerCheckTest, ConflictEscalationCases) {
  const double now = now_secs();
  struct Case {
    int open, closed;
    std::optional<double> critical_age_days;
    double urgency;  // < 0: no trigger
    bool aging;
  };
  // Five open conflicts are not enough and six are, with an urgency of 0.6; twelve are held at
  // 1.0. One ordinary and one aged critical conflict, only two in all, already give 0.5.
  const Case cases[] = {{5, 3, std::nullopt, -1, false},
                        {6, 0, std::nullopt, 0.6, false},
                        {12, 0, std::nullopt, 1.0, false},
                        {1, 0, 4.0, 0.5, true},
                        {1, 0, 2.0, -1, false},
                        {9, 0, 4.0, 1.0, true}};
  for (const Case& c : cases) {
    RecallStore store(false);
    Keldarium& e = store.e();
    for (int i = 0; i < c.open; ++i) add_conflict(e, "high", now);
    // Critical and ten days old, but resolved. If these counted, the first case would fire both by
    // number and by age.
    for (int i = 0; i < c.closed; ++i) add_conflict(e, "critical", now - 10 * kDay, "resolved");
    if (c.critical_age_days) add_conflict(e, "critical", now - *c.critical_age_days * kDay);
    auto got = tr::check_conflict_escalation(e);
    ASSERT_TRUE(got.ok());
    if (c.urgency < 0) {
      EXPECT_TRUE(got->empty()) << c.open;
      continue;
    }
    ASSERT_EQ(got->size(), 1u);
    // The critical conflict is open as well, so it is part of the reported count.
    const int total = c.open + (c.critical_age_days ? 1 : 0);
    EXPECT_NEAR((*got)[0].urgency, c.urgency, 1e-12) << c.open;
    EXPECT_EQ((*got)[0].reason, std::to_string(total) + " open conflicts need attention");
    EXPECT_EQ((*got)[0].context, (json{{"open_count", total}, {"critical_aging", c.aging}}));
  }
}

// Two of the four memories fire. The others show what keeps a memory out: "used" was accessed a
// day ago, and "episode" has the same ages as "old" but is not semantic. The store is encrypted,
// so the text "sky" also shows that the check opens what it quotes.
TEST(TriggerCheckTest, TemporalDriftCases) {
  RecallStore store(true);
  Keldarium& e = store.e();
  store.add({.rid = "used", .type = "semantic", .age_secs = 100 * kDay, .since_access = 1 * kDay});
  store.add({.rid = "old", .type = "semantic", .age_secs = 400 * kDay, .since_access = 40 * kDay, .text = "sky"});
  // Half of 365 days, which gives an urgency of 0.5; at 400 days the value is held at 1.0.
  store.add({.rid = "mid", .type = "semantic", .age_secs = 182.5 * kDay, .since_access = 40 * kDay});
  store.add({.rid = "episode", .age_secs = 400 * kDay, .since_access = 40 * kDay});
  auto got = tr::check_temporal_drift(e);
  ASSERT_TRUE(got.ok()) << got.error().display();
  ASSERT_EQ(got->size(), 2u);
  // The triggers are told apart by their source, so the test does not depend on the order in which
  // the check returns them.
  for (const Trigger& t : *got) {
    if (t.source_rids[0] == "old") {
      EXPECT_EQ(t.urgency, 1.0);
      EXPECT_EQ(t.reason, "Semantic memory is 400 days old and may be outdated");
      EXPECT_EQ(t.context["text"], "sky");
    } else {
      EXPECT_EQ(t.source_rids[0], "mid");
      EXPECT_NEAR(t.urgency, 0.5, 1e-6);
    }
    EXPECT_EQ(t.suggested_action, "verify_or_update");
  }
}

TEST(TriggerCheckTest, RelationshipInsightCountsLiveOutgoingEdges) {
  RecallStore store(false);
  Keldarium& e = store.e();
  for (int i = 0; i < 4; ++i) add_edge(e, "four", "knows", "x" + std::to_string(i));
  // A fifth edge that is no longer live. If it counted, "four" would reach the degree of 5 that
  // makes a hub.
  add_edge(e, "four", "knows", "dead", true);
  for (int i = 0; i < 5; ++i) add_edge(e, "five", "knows", "y" + std::to_string(i));
  // Six edges into one entity: only outgoing edges count, so "target" is no hub, and each source
  // has a single edge.
  for (int i = 0; i < 6; ++i) add_edge(e, "z" + std::to_string(i), "knows", "target");
  auto got = tr::check_relationship_insight(e);
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].urgency, 0.25);
  EXPECT_EQ((*got)[0].reason, "Entity 'five' is a hub with 5 connections");
  EXPECT_EQ((*got)[0].context, (json{{"entity", "five"}, {"degree", 5}}));
}

// Hubs and anomalies carry no source memories, yet each entity's trigger is
// stored under its own key: one entity's pending suggestion holds back that
// entity's alone, not every other entity's.
TEST(TriggerCheckTest, EachHubAndAnomalyIsStoredOnItsOwn) {
  RecallStore store(false);
  Keldarium& e = store.e();
  for (const char* hub : {"Ann", "Bob"})
    for (int i = 0; i < 5; ++i) add_edge(e, hub, "knows", "p" + std::to_string(i));
  // Dana has three employers in alice and three in bob, Omar three in alice. The hub check counts
  // Dana's across namespaces, which takes her past five, while the anomaly check looks at each
  // namespace on its own and finds her twice. Omar is an anomaly but, with three edges, no hub.
  exec(e, "INSERT INTO claims (claim_id, src, dst, rel_type, created_at, namespace) VALUES "
          "('w1', 'Dana', 'Acme', 'works_at', 0, 'alice'), ('w2', 'Dana', 'Globex', 'works_at', 0, 'alice'), "
          "('w3', 'Dana', 'Initech', 'works_at', 0, 'alice'), ('w4', 'Omar', 'Hooli', 'works_at', 0, 'alice'), "
          "('w5', 'Omar', 'Umbrella', 'works_at', 0, 'alice'), ('w6', 'Omar', 'Wayne', 'works_at', 0, 'alice'), "
          "('w7', 'Dana', 'Acme', 'works_at', 0, 'bob'), ('w8', 'Dana', 'Hooli', 'works_at', 0, 'bob'), "
          "('w9', 'Dana', 'Stark', 'works_at', 0, 'bob')");
  // Runs both checks afresh and joins their results, hubs first. If either fails, the test is
  // marked as failed and the list comes back empty, so the size check that follows stops the test.
  auto checked = [&] {
    auto hubs = tr::check_relationship_insight(e);
    auto anomalies = tr::check_entity_anomaly(e);
    EXPECT_TRUE(hubs.ok() && anomalies.ok());
    std::vector<Trigger> all;
    if (!hubs.ok() || !anomalies.ok()) return all;
    all = std::move(hubs).value();
    for (Trigger& t : *anomalies) all.push_back(std::move(t));
    return all;
  };
  const std::vector<Trigger> found = checked();
  ASSERT_EQ(found.size(), 6u);
  // Dana's two anomalies are alike in kind, entity and relation, so storing both needs keys that
  // also differ by namespace.
  auto kept = tr::filter_and_persist_triggers(e, found, now_secs());
  ASSERT_TRUE(kept.ok()) << kept.error().display();
  EXPECT_EQ(kept->size(), 6u) << "three hubs (Dana's six employers make her one), and the anomalies of Dana "
                                  "and Omar in one namespace and of Dana in another";
  // The checks find the same six again, with newly built triggers. They are held back only if the
  // keys come out the same on every run.
  auto again = tr::filter_and_persist_triggers(e, checked(), now_secs());
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->empty()) << "each still cools down within its window";
}

// The trend is the average of the past week minus the average of the older baseline. Each side
// needs at least three memories, and the difference must exceed 0.3 in either direction.
TEST(TriggerCheckTest, ValenceTrendWindows) {
  struct Case {
    std::vector<double> recent, baseline;
    const char* direction;  // nullptr: no trigger
    double delta;
  };
  // The main cases use values that binary fractions hold exactly, so the results can be compared
  // with plain equality. In the case of 1e308 the plain sum would overflow to infinity; bounded to
  // 1 first, the average is 1.0 and the shift 1.0 - 0.5 = 0.5.
  const Case cases[] = {{{0.75, 0.75, 0.75}, {0.25, 0.25, 0.25}, "positive", 0.5},
                        {{0.25, 0.25, 0.25}, {0.75, 0.75, 0.75}, "negative", -0.5},
                        {{0.9, 0.0, 0.0}, {0.0, 0.0, 0.0}, nullptr, 0},  // an average of 0.3: |delta| equals the bound
                        // Far outside [-1, 1]: each counts as its bound, as recall weighs it.
                        {{1e308, 1e308, 1e308}, {0.5, 0.5, 0.5}, "positive", 0.5},
                        {{-40.0, -1e308, -1.0}, {-0.5, -0.5, -0.5}, "negative", -0.5},
                        {{1.0, 1.0}, {-1.0, -1.0, -1.0}, nullptr, 0},
                        {{}, {}, nullptr, 0}};
  for (const Case& c : cases) {
    RecallStore store(false);
    // Runs on across both loops, so every memory gets its own number.
    int i = 0;
    for (double v : c.recent) store.add({.rid = "r" + std::to_string(i++), .valence = v, .age_secs = 1 * kDay});
    for (double v : c.baseline) store.add({.rid = "b" + std::to_string(i++), .valence = v, .age_secs = 10 * kDay});
    auto got = tr::check_valence_trend(store.e());
    ASSERT_TRUE(got.ok());
    if (!c.direction) {
      EXPECT_TRUE(got->empty()) << c.recent.size();
      continue;
    }
    ASSERT_EQ(got->size(), 1u);
    const Trigger& t = (*got)[0];
    EXPECT_EQ(t.reason, std::string("Emotional tone has shifted ") + c.direction + " by 0.50 over the past week");
    // Urgency is the size of the shift without its sign, so both directions give 0.5.
    EXPECT_EQ(t.urgency, 0.5);
    EXPECT_EQ(t.context["delta"], c.delta);
    EXPECT_EQ(t.context["direction"], c.direction);
  }
}

// Each namespace's tone is measured against its own past: a cheerful week in
// one namespace after a gloomy month in another is no shift, while a
// namespace whose own tone moved gets its trigger, under its own key.
TEST(TriggerCheckTest, ValenceTrendWithinEachNamespace) {
  RecallStore store(false);
  Keldarium& e = store.e();
  int i = 0;
  auto add = [&](const char* ns, double valence, double age_days) {
    store.add({.rid = "m" + std::to_string(i++), .valence = valence, .ns = ns, .age_secs = age_days * kDay});
  };
  // Three rounds give each group the three memories it needs. Pooled over all namespaces, the week
  // would average about 0.53 and the month about -0.27, a false shift of 0.80. Taken separately,
  // alice and bob each lack one side, dave moves by 0.1 and only carol moves enough, by 0.7 -
  // (-0.2) = 0.9.
  for (int k = 0; k < 3; ++k) {
    add("alice", 0.8, 1);    // alice's week only
    add("bob", -0.6, 10);    // bob's month only
    add("carol", 0.7, 1);    // carol cheered up
    add("carol", -0.2, 10);
    add("dave", 0.1, 1);     // dave steady
    add("dave", 0.0, 10);
  }
  auto got = tr::check_valence_trend(e);
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].reason, "Emotional tone has shifted positive by 0.90 over the past week");
  auto kept = tr::filter_and_persist_triggers(e, *got, now_secs());
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(kept->size(), 1u);
  // Dave's week now holds three at 0.1 and three at 0.9, an average of 0.5 against a baseline of
  // 0.
  for (int k = 0; k < 3; ++k) add("dave", 0.9, 1);
  auto dave = tr::check_valence_trend(e);
  ASSERT_TRUE(dave.ok());
  // The check itself knows nothing of stored triggers and reports carol again; the cooldown drops
  // her only when the list is stored.
  ASSERT_EQ(dave->size(), 2u);
  auto more = tr::filter_and_persist_triggers(e, *dave, now_secs());
  ASSERT_TRUE(more.ok());
  ASSERT_EQ(more->size(), 1u) << "carol's is still pending; dave's is not held back by it";
  EXPECT_EQ((*more)[0].reason, "Emotional tone has shifted positive by 0.50 over the past week");
}

// One memory decides the outcome. There are three clearly recent ones and two in the baseline, so
// the check can fire only once "edge" has moved over to the baseline and made it three.
TEST(TriggerCheckTest, ValenceTrendSevenDayBoundaryBelongsToBaseline) {
  RecallStore store(false);
  Keldarium& e = store.e();
  const double now = now_secs();
  for (int i = 0; i < 3; ++i) store.add({.rid = "r" + std::to_string(i), .valence = 0.9, .age_secs = 60});
  for (int i = 0; i < 2; ++i) store.add({.rid = "b" + std::to_string(i), .valence = 0.0, .age_secs = 10 * kDay});
  // Created a whole week before now: counted in the baseline, so it makes the
  // third baseline memory. The row's time is pinned well inside the week's
  // edge as the check will see it a moment later.
  store.add({.rid = "edge", .valence = 0.0});
  {
    auto c = e.conn();
    // Half a second inside the week as seen from "now". The check reads the clock later, so this
    // margin is the time it has before the row leaves the week.
    ASSERT_TRUE(c->execute("UPDATE memories SET created_at = ?1 WHERE rid = 'edge'", now - 7 * kDay + 0.5).ok());
  }
  auto before = tr::check_valence_trend(e);
  ASSERT_TRUE(before.ok());
  EXPECT_TRUE(before->empty());  // still recent: four recent, two baseline
  {
    auto c = e.conn();
    // One second beyond the week. The clock only moves further from it, so the row is in the
    // baseline whenever the check runs: 0.9 recent against 0.0.
    ASSERT_TRUE(c->execute("UPDATE memories SET created_at = ?1 WHERE rid = 'edge'", now - 7 * kDay - 1.0).ok());
  }
  auto after = tr::check_valence_trend(e);
  ASSERT_TRUE(after.ok());
  ASSERT_EQ(after->size(), 1u);
  EXPECT_EQ((*after)[0].context["direction"], "positive");
}

// Only relations expected to hold one value count: three homes are an anomaly, while three
// acquaintances under "knows" are not. Three values give an urgency of 0.6 and six give the full
// 1.0, so bob comes before ann.
TEST(TriggerCheckTest, EntityAnomalySingleValuedRelations) {
  RecallStore store(false);
  Keldarium& e = store.e();
  for (int i = 0; i < 3; ++i) add_edge(e, "ann", "lives_in", "city" + std::to_string(i));
  for (int i = 0; i < 3; ++i) add_edge(e, "ann", "knows", "p" + std::to_string(i));
  for (int i = 0; i < 6; ++i) add_edge(e, "bob", "works_at", "co" + std::to_string(i));
  // Ten larger groups of a multi-valued relation ahead of them in the order.
  for (int g = 0; g < 10; ++g)
    for (int i = 0; i < 8; ++i) add_edge(e, "hub" + std::to_string(g), "co_occurs_with", "w" + std::to_string(i));
  // The groups of eight co_occurs_with edges are larger than both real anomalies. Were the groups
  // cut to the largest few before the relation is considered, they would push out bob and ann.
  auto got = tr::check_entity_anomaly(e);
  ASSERT_TRUE(got.ok()) << got.error().display();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].urgency, 1.0);
  EXPECT_EQ((*got)[0].reason, "Entity 'bob' has 6 different values for 'works_at'");
  EXPECT_EQ((*got)[1].urgency, 0.6);
  EXPECT_EQ((*got)[1].context, (json{{"entity", "ann"}, {"rel_type", "lives_in"}, {"distinct_values", 3}}));

  // One value in each of three namespaces, and two in a fourth: no namespace
  // holds three values for the entity.
  RecallStore spread(false);
  // Five homes in all, which would be an anomaly if the namespaces were pooled, but at most two
  // within any one of them.
  exec(spread.e(), "INSERT INTO claims (claim_id, src, dst, rel_type, created_at, namespace) VALUES "
                   "('c1', 'mom', 'Lisbon', 'lives_in', 0, 'alice'), ('c2', 'mom', 'Porto', 'lives_in', 0, 'bob'), "
                   "('c3', 'mom', 'Braga', 'lives_in', 0, 'carol'), ('c4', 'mom', 'Faro', 'lives_in', 0, 'dave'), "
                   "('c5', 'mom', 'Evora', 'lives_in', 0, 'dave')");
  auto none = tr::check_entity_anomaly(spread.e());
  ASSERT_TRUE(none.ok()) << none.error().display();
  EXPECT_TRUE(none->empty());
}

TEST(TriggerCheckTest, EmptyStoreGivesNothingAndRunnerKeepsCheckOrder) {
  RecallStore store(false, 4);
  Keldarium& e = store.e();
  using Check = Result<std::vector<Trigger>> (*)(Keldarium&);
  // On an empty store a check has to succeed with an empty list; having nothing to count or
  // average is not an error.
  for (Check check : {&tr::check_conflict_escalation, &tr::check_temporal_drift, &tr::check_redundancy,
                      &tr::check_relationship_insight, &tr::check_valence_trend, &tr::check_entity_anomaly,
                      &tr::check_gossip_triggers}) {
    auto got = check(e);
    ASSERT_TRUE(got.ok());
    EXPECT_TRUE(got->empty());
  }
  auto all = tr::check_all_triggers(e, 0.5, 0.1, 5);
  ASSERT_TRUE(all.ok());
  EXPECT_TRUE(all->empty());

  // A decay trigger of urgency 0.6 and a conflict escalation of 0.6: the
  // decay check runs first, so it stays first.
  store.add({.rid = "m", .importance = 0.6, .half_life = 0.0});
  // Six open conflicts give 0.6, the same as the memory, whose score of 0 leaves its importance of
  // 0.6 as the urgency. The order below therefore rests on the sort being stable.
  for (int i = 0; i < 6; ++i) add_conflict(e, "low", now_secs());
  // A single edge is far below the degree of a hub and adds no trigger.
  add_edge(e, "hub", "knows", "a");
  auto both = tr::check_all_triggers(e, 0.5, 0.1, 5);
  ASSERT_TRUE(both.ok());
  EXPECT_EQ(types_of(*both), (std::vector<std::string>{"decay_review", "conflict_escalation"}));
  // The limit of 0 empties the joined list even though triggers were found.
  auto cut = tr::check_all_triggers(e, 0.5, 0.1, 0);
  ASSERT_TRUE(cut.ok());
  EXPECT_TRUE(cut->empty());

  // A failing check ends the runner with its error.
  exec(e, "DROP VIEW edges");
  // The memory and the conflicts would still give two triggers, but the checks that read edges now
  // fail. The runner returns that error and not a partial list.
  auto failed = tr::check_all_triggers(e, 0.5, 0.1, 5);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind(), ErrorKind::Database);
}

}  // namespace

}  // namespace triggers_tests
