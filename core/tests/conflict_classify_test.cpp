/*
 * Pins down how two sentences that differ in some value are classified: the conflict type, and the
 * label saying what was replaced by what. Tables of sentence pairs go through
 * classify_entity_substitution on a connection whose entities and learned categories were written
 * beforehand, and both parts of the result are compared. Further tests cover which tokens read as
 * dates, when sentences differ too widely for a label, and which category members count.
 */
#include <gtest/gtest.h>

#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "conflict_fixture.hpp"
#include "distributed/substitution_classify.hpp"
#include "engine/substitution.hpp"
#include "recall_fixture.hpp"

namespace conflict_classify_tests {

namespace {

using namespace conflict_test;
using recall_test::RecallStore;

// Entities the classification knows by name and type.
void add_entities(Keldarium& e, std::initializer_list<std::pair<const char*, const char*>> named) {
  // The type string matters: two names are matched when their types agree, and the type then picks
  // the result, with place giving IdentityFact, tech Preference and concept Minor.
  auto c = e.conn();
  for (auto [name, type] : named) {
    ASSERT_TRUE(
        c->execute("INSERT INTO entities (name, entity_type, first_seen, last_seen) VALUES (?1, ?2, 0, 0)", name, type)
            .ok());
  }
}

// An empty label means that no substitution was recognised, which goes with Minor. Minor alone
// does not mean that, since karma against dharma is Minor with a label.
struct SubstitutionCase {
  const char* a;
  const char* b;
  ConflictType type;
  std::optional<std::string> label;
};

void expect_classified(Keldarium& e, std::span<const SubstitutionCase> cases) {
  auto c = e.conn();
  for (const SubstitutionCase& k : cases) {
    auto [type, label] = classify_entity_substitution(*c, k.a, k.b);
    // Both checks are EXPECT and print the two sentences, so one wrong row does not hide the rows
    // after it.
    EXPECT_EQ(type, k.type) << k.a << " | " << k.b;
    EXPECT_EQ(label, k.label) << k.a << " | " << k.b;
  }
}

// An accepted token is an optional single plus sign, digits worth 1 to 31 and an optional ordinal
// ending. The ending need not suit the number, so 21th passes.
TEST(ConflictClassifyTest, DateLikeTokens) {
  for (const char* yes : {"31st", "1", "07", "+5", "21th", "2nd", "+1st", "31"}) EXPECT_TRUE(is_date_like(yes)) << yes;
  // 32nd and 0 lie just outside the range. 4294967297 is 2^32 + 1 and would wrap to 1 in 32 bits,
  // so an overflowing number must not be taken for a day.
  for (const char* no : {"32nd", "0", "0th", "1990", "st", "-5", "", "4294967297", "1 st", "5x", "++5", "th1"}) {
    EXPECT_FALSE(is_date_like(no)) << no;
  }
}

TEST(ConflictClassifyTest, SubstitutionTable) {
  RecallStore store(false);
  Keldarium& e = store.e();
  // The stored names have capitals, some outside ASCII, and one has a decomposed letter, while the
  // sentences spell them differently. Matching therefore depends on folding case and composing
  // letters on both sides.
  add_entities(e, {{"Paris", "place"}, {"London", "place"}, {"New York", "place"}, {"Kafka", "tech"},
                   {"Pulsar", "tech"}, {"Karma", "concept"}, {"Dharma", "concept"}, {"\u00d6rebro", "place"},
                   {"\u00c9vora", "place"}, {"A\u030alesund", "place"}});
  // The two-word member has to be found as a phrase, because neither of its words is a member
  // alone.
  ASSERT_TRUE(e.learn_category_members("editors", {{"visual studio", 0.9}, {"emacs", 0.9}}, "user_confirmed").ok());
  // Learned decomposed (as some keyboards type them); matched in either form.
  ASSERT_TRUE(
      e.learn_category_members("swiss_cities", {{"Zu\u0308rich", 0.9}, {"Gene\u0300ve", 0.9}}, "user_confirmed").ok());

  // The first row differs only in case, punctuation and a repeated word, which is no difference at
  // all. Years are not days of a month, paris and kafka have unlike types, and atlantis is
  // unknown, so those rows get no label. {New York} appears in its stored spelling although the
  // sentence has it in lower case, while the single word {paris} is shown in lower case.
  const SubstitutionCase cases[] = {
      {"Meeting on Monday.", "meeting on monday monday", ConflictType::Minor, std::nullopt},
      {"meeting on monday", "meeting on friday", ConflictType::Temporal, "temporal substitution: {monday} vs {friday}"},
      {"call on monday", "call on the 15th", ConflictType::Temporal, "date substitution: {monday} vs {the, 15th}"},
      {"report due 3rd", "report due 21th", ConflictType::Temporal, "date substitution: {3rd} vs {21th}"},
      {"founded in 1990", "founded in 2025", ConflictType::Minor, std::nullopt},
      {"we deploy on AWS", "we deploy on gcp!", ConflictType::IdentityFact,
       "cloud_providers category substitution: {aws} vs {gcp}"},
      {"we use postgresql", "we use mysql", ConflictType::Preference,
       "databases category substitution: {postgresql} vs {mysql}"},
      {"I edit in visual studio", "I edit in emacs", ConflictType::Preference,
       "editors category substitution: {visual studio} vs {emacs}"},
      {"she lives in paris", "she lives in London", ConflictType::IdentityFact, "place substitution: {paris} vs {london}"},
      {"moved to new york", "moved to paris", ConflictType::IdentityFact, "place substitution: {New York} vs {paris}"},
      {"streams run on kafka", "streams run on pulsar", ConflictType::Preference,
       "tech substitution: {kafka} vs {pulsar}"},
      {"it is karma", "it is dharma", ConflictType::Minor, "concept substitution: {karma} vs {dharma}"},
      {"she lives in paris", "she lives in kafka", ConflictType::Minor, std::nullopt},
      {"she lives in paris", "she lives in atlantis", ConflictType::Minor, std::nullopt},
      {"she works in Z\u00fcrich", "she works in Gen\u00e8ve", ConflictType::Preference,
       "swiss_cities category substitution: {z\u00fcrich} vs {gen\u00e8ve}"},
      {"she works in Zu\u0308rich", "she works in Gene\u0300ve", ConflictType::Preference,
       "swiss_cities category substitution: {z\u00fcrich} vs {gen\u00e8ve}"},
      // Names with a capital outside ASCII, or stored decomposed.
      {"she lives in \u00d6rebro", "she lives in London", ConflictType::IdentityFact,
       "place substitution: {\u00f6rebro} vs {london}"},
      {"she lives in paris", "she lives in \u00e9vora", ConflictType::IdentityFact,
       "place substitution: {paris} vs {\u00e9vora}"},
      {"she lives in \u00c5lesund", "she lives in London", ConflictType::IdentityFact,
       "place substitution: {\u00e5lesund} vs {london}"},
      {"caf\u00e9 on monday", "cafe\u0301 on monday", ConflictType::Minor, std::nullopt},
  };
  expect_classified(e, cases);
}

// Two true facts about one person share an entity and differ in many words;
// a label is a claim that one value replaced another, so it holds only when
// the words it names are all that differ, short and stop words aside.
TEST(ConflictClassifyTest, SubstitutionMustBeTheWholeDifference) {
  RecallStore store(false);
  Keldarium& e = store.e();
  // Each type has two names here, so unlabelled rows such as Carol against Alice do contain a
  // matching pair and are turned down for the other words that differ.
  add_entities(e, {{"Alice", "person"}, {"Carol", "person"}, {"Berlin", "place"}, {"Paris", "place"},
                   {"Kafka", "tech"}, {"Pulsar", "tech"}});
  // Words found on both sides drop out wherever they stand: 'the' occurs in both release
  // sentences, so the label says {3rd} and not {the, 3rd}. A temporal label lists everything left
  // on a side, as in {on, monday, morning}, whereas the place label leaves out 'now'.
  const SubstitutionCase cases[] = {
      // Unrelated facts: the named pair is only part of what differs.
      {"Carol manages the Berlin office.", "Alice lives in Berlin.", ConflictType::Minor, std::nullopt},
      {"The meeting with Alice is on Monday.", "Alice goes to yoga every Friday.", ConflictType::Minor, std::nullopt},
      {"Alice's dentist appointment is on the 3rd.", "Alice flies to Lisbon on Friday.", ConflictType::Minor,
       std::nullopt},
      {"We deploy the billing service on AWS.", "Our data team trains models on GCP.", ConflictType::Minor,
       std::nullopt},
      {"Alice streams payments through Kafka.", "Alice tried Pulsar for a hobby project.", ConflictType::Minor,
       std::nullopt},
      // One value replaced; the other differing words are short or stop words.
      {"The standup is on Monday morning.", "The standup is Friday.", ConflictType::Temporal,
       "temporal substitution: {on, monday, morning} vs {friday}"},
      {"Alice lives in Paris now.", "Alice lives in Berlin.", ConflictType::IdentityFact,
       "place substitution: {paris} vs {berlin}"},
      {"We now deploy on AWS.", "We deploy on GCP.", ConflictType::IdentityFact,
       "cloud_providers category substitution: {aws} vs {gcp}"},
      {"The release is due on the 3rd.", "The release is due on Friday.", ConflictType::Temporal,
       "date substitution: {3rd} vs {friday}"},
  };
  expect_classified(e, cases);
}

// Starts from a pair that matches, aws against gcp, and changes one condition at a time.
TEST(ConflictClassifyTest, OnlyConfidentActiveMembersOfActiveCategories) {
  struct Case {
    const char* change;
    bool matches;
  };
  // The confidence bound is inclusive: 0.6 still matches and 0.59 does not. One unfit member, on
  // either side, is enough to lose the match, and so is a category that is not active.
  const Case cases[] = {
      {"UPDATE substitution_members SET confidence = 0.6 WHERE token_normalized = 'gcp'", true},
      {"UPDATE substitution_members SET confidence = 0.59 WHERE token_normalized = 'gcp'", false},
      {"UPDATE substitution_members SET status = 'pending' WHERE token_normalized = 'aws'", false},
      {"UPDATE substitution_categories SET status = 'provisional' WHERE name = 'cloud_providers'", false},
  };
  for (const Case& k : cases) {
    // The changes are permanent within a store, so sharing one would let an earlier row spoil the
    // match for a later one.
    RecallStore fresh(false);
    auto c = fresh.e().conn();
    ASSERT_TRUE(c->execute(k.change).ok());
    auto [type, label] = classify_entity_substitution(*c, "hosted on aws", "hosted on gcp");
    EXPECT_EQ(label.has_value(), k.matches) << k.change;
    EXPECT_EQ(type, k.matches ? ConflictType::IdentityFact : ConflictType::Minor) << k.change;
  }
  // On a connection without the tables nothing prepares: no match, no failure.
  auto bare = sql::Connection::open(":memory:");
  ASSERT_TRUE(bare.ok());
  auto [type, label] = classify_entity_substitution(**bare, "hosted on aws", "hosted on gcp");
  EXPECT_EQ(type, ConflictType::Minor);
  EXPECT_FALSE(label.has_value());
  // Weekdays are recognised without any table, so this pair stays Temporal even on the bare
  // connection.
  EXPECT_EQ(classify_entity_substitution(**bare, "on monday", "on friday").first, ConflictType::Temporal);
}

}  // namespace

}  // namespace conflict_classify_tests
