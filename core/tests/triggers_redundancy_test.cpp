/*
 * Checks how pairs of similar memories become redundancy or conflict triggers, and when a
 * substitution category is offered for expansion. The tests fill a fresh RecallStore with rows,
 * run one of the check functions on its engine, then compare the returned triggers with what was
 * written to the conflicts or trigger_log table. Vectors are chosen so that the similarity of a
 * pair is known beforehand, and ages so that it is known which memory is the newer and comes first
 * as rid_a. The later steps of the cap and gossip tests build on rows left by the earlier ones, so
 * their order matters.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "base/blob.hpp"
#include "engine/conflict.hpp"
#include "trigger_fixture.hpp"
#include "write_fixtures.hpp"

namespace triggers_redundancy_tests {

namespace {

using namespace trigger_test;
using nlohmann::json;
namespace tr = keldarium::triggers;

using Hit = std::optional<std::tuple<std::string, std::string, std::string>>;

// Each category added here bends one condition: c1 is the plain hit, c2 the confidence limit, c3
// the conflict mode, c4 the status of the category and c5 the status of a single member.
TEST(TriggerPairTest, SubstitutionPairLookUp) {
  RecallStore store(false);
  Keldarium& e = store.e();
  add_category(e, "c1", "letters");
  add_member(e, "c1", "x", "X");
  add_member(e, "c1", "y", "Y");
  add_category(e, "c2", "edge");
  // The confidence limit is 0.6 and includes 0.6 itself: q and r form a hit, while p at 0.59
  // spoils its pair with q although q qualifies.
  add_member(e, "c2", "p", "p", 0.59);
  add_member(e, "c2", "q", "q", 0.6);
  add_member(e, "c2", "r", "r", 0.6);
  // Members of a category in shared mode can hold side by side, so swapping s1 for s2 is no
  // substitution.
  add_category(e, "c3", "shared", "shared");
  add_member(e, "c3", "s1", "s1");
  add_member(e, "c3", "s2", "s2");
  // The members stay active here; the inactive category alone must be enough to silence them.
  add_category(e, "c4", "dormant", "exclusive", "inactive");
  add_member(e, "c4", "d1", "d1");
  add_member(e, "c4", "d2", "d2");
  add_category(e, "c5", "half");
  add_member(e, "c5", "h1", "h1");
  // Only h2 is pending, which shows that both members of a pair have to be active.
  add_member(e, "c5", "h2", "h2", 0.95, "seed", "pending");
  struct Case {
    const char* a;
    const char* b;
    Hit want;
  };
  // A hit carries the category name and the two normalized tokens in argument order, so "X." comes
  // back as x. Texts that become equal once case, spacing and punctuation are gone give none, nor
  // does a word with no counterpart, as in "use x" against "use x and". The cloud_providers
  // category is not added above; it comes with the store.
  const Case cases[] = {
      {"We deploy on X.", "We deploy on y", std::tuple("letters", "x", "y")},
      {"use p", "use q", std::nullopt},
      {"use q", "use r", std::tuple("edge", "q", "r")},
      {"use s1", "use s2", std::nullopt},
      {"use d1", "use d2", std::nullopt},
      {"use h1", "use h2", std::nullopt},
      {"same  words", "Same, words!", std::nullopt},
      {"use x", "use x and", std::nullopt},
      {"I don't like #AWS!", "I don't like gcp", std::tuple("cloud_providers", "aws", "gcp")},
      {"", "", std::nullopt},
  };
  // The look-up works on a connection rather than the engine, so one is taken here, after the
  // helpers that each fetch their own have finished.
  auto conn = e.conn();
  for (const Case& c : cases) EXPECT_EQ(tr::check_substitution_category_pair(*conn, c.a, c.b), c.want) << c.a;
}

// Text a belongs to the newer memory and text b to the older. The expected trigger and the
// expected conflict are separate because a trigger can be raised without a conflict being
// recorded, as for two texts that merely share an entity.
struct PairCase {
  const char* name;
  double similarity;
  const char* text_a;
  const char* text_b;
  bool shared_entity;
  const char* want_type;  // nullptr: no trigger
  const char* want_conflict;  // nullptr: none recorded
};

// Walks the similarity down through three bands. At 0.9 and above a pair gives a trigger even
// without a substitution, at 0.75 only a substitution does, and at 0.6 not even that. The conflict
// type follows the category: a swapped cloud provider is an identity_fact, a swapped database a
// preference.
TEST(TriggerRedundancyTest, SimilarityBands) {
  const PairCase cases[] = {
      {"shared entity", 0.9, "Bob lives in Paris", "Bob lives in Rome", true, "potential_conflict", nullptr},
      {"same text ignores entities", 0.99, "Bob lives in Paris", "Bob lives in Paris", true, "redundancy", nullptr},
      {"near substitution", 0.9, "we deploy on aws", "we deploy on gcp", false, "potential_conflict",
       "identity_fact"},
      {"near plain", 0.9, "the cat sat", "a cat sat", false, "redundancy", nullptr},
      {"middle substitution", 0.75, "we store it in postgresql", "we store it in mysql", false,
       "potential_conflict", "preference"},
      {"middle plain", 0.75, "the cat sat", "a cat sat", false, nullptr, nullptr},
      {"low substitution", 0.6, "we deploy on aws", "we deploy on gcp", false, nullptr, nullptr},
  };
  for (const PairCase& c : cases) {
    RecallStore store(false);
    Keldarium& e = store.e();
    // The newer memory sits at cosine 1.0 and the older at the wanted value, so the similarity
    // between the two is that value. The older row is inserted first, which shows that rid_a is
    // chosen by age and not by insertion order.
    store.add({.rid = "old", .vec = at_cosine(c.similarity), .age_secs = 7200, .text = c.text_b});
    store.add({.rid = "new", .vec = at_cosine(1.0), .age_secs = 60, .text = c.text_a});
    // Paris is linked to the newer memory only, so Bob is the one entity the two share.
    if (c.shared_entity) exec(e, "INSERT INTO memory_entities VALUES ('new', 'Bob'), ('new', 'Paris'), ('old', 'Bob')");
    auto got = tr::check_redundancy(e);
    ASSERT_TRUE(got.ok()) << got.error().display();
    if (!c.want_type) {
      EXPECT_TRUE(got->empty()) << c.name;
    } else {
      ASSERT_EQ(got->size(), 1u) << c.name;
      const Trigger& t = (*got)[0];
      // The expected type may be compared only in this branch, since comparing a std::string with
      // a null char pointer is undefined.
      EXPECT_EQ(t.trigger_type, c.want_type) << c.name;
      EXPECT_EQ(t.source_rids, (std::vector<std::string>{"new", "old"})) << c.name;
      // The vectors hold floats, so a cosine of 0.9 comes back slightly off and needs a tolerance.
      // The context below repeats the very number used as urgency and is compared exactly.
      EXPECT_NEAR(t.urgency, c.similarity, 1e-6) << c.name;
      EXPECT_EQ(t.context["rid_a"], "new");
      EXPECT_EQ(t.context["text_b"], c.text_b);
      EXPECT_EQ(t.context["similarity"].get<double>(), t.urgency);
    }
    // Counted for the cases without a trigger too, so that a conflict recorded silently would be
    // noticed.
    const int64_t conflicts = store.count("SELECT COUNT(*) FROM conflicts");
    EXPECT_EQ(conflicts, c.want_conflict ? 1 : 0) << c.name;
    if (c.want_conflict) {
      auto listed = get_conflicts(e, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, 10);
      ASSERT_TRUE(listed.ok());
      EXPECT_EQ((*listed)[0].conflict_type, c.want_conflict);
      EXPECT_EQ((*listed)[0].memory_a, "new");
      // The conflict row keeps the trigger's sentence word for word, so the two can be matched up
      // later.
      EXPECT_EQ((*listed)[0].detection_reason, (*got)[0].reason);
    }
  }
}

// Two namespaces saying different (or the same) things neither contradict
// nor repeat each other: no trigger pairs them and no conflict is recorded,
// in every band that pairs memories of one namespace.
TEST(TriggerRedundancyTest, PairsStayInTheirNamespace) {
  // Within one namespace these pairs would each raise a trigger, as the band test shows for the
  // same kinds of pair, so an empty result here is due to the namespaces alone.
  const PairCase cases[] = {
      {"shared entity", 0.9, "Bob lives in Paris", "Bob lives in Rome", true, nullptr, nullptr},
      {"same text", 0.99, "Bob lives in Paris", "Bob lives in Paris", false, nullptr, nullptr},
      {"near substitution", 0.9, "we deploy on aws", "we deploy on gcp", false, nullptr, nullptr},
      {"middle substitution", 0.75, "we store it in postgresql", "we store it in mysql", false, nullptr, nullptr},
  };
  for (const PairCase& c : cases) {
    // The default namespace is tried as well as a named one, because it must not act as common
    // ground that pairs with everyone.
    for (const char* other_ns : {"bob", "default"}) {
      RecallStore store(false);
      Keldarium& e = store.e();
      store.add({.rid = "old", .vec = at_cosine(c.similarity), .ns = other_ns, .age_secs = 7200, .text = c.text_b});
      store.add({.rid = "new", .vec = at_cosine(1.0), .ns = "alice", .age_secs = 60, .text = c.text_a});
      if (c.shared_entity) exec(e, "INSERT INTO memory_entities VALUES ('new', 'Bob'), ('old', 'Bob')");
      auto got = tr::check_redundancy(e);
      ASSERT_TRUE(got.ok()) << got.error().display();
      EXPECT_TRUE(got->empty()) << c.name << " against " << other_ns;
      EXPECT_EQ(store.count("SELECT COUNT(*) FROM conflicts"), 0) << c.name << " against " << other_ns;
    }
  }
}

// Two near-identical texts that name different times ("on Monday", "on
// Friday") disagree about when; they are no copy to consolidate or forget.
TEST(TriggerRedundancyTest, AChangeOfTimeIsNoRedundancy) {
  // The expected reason also serves as a switch: when it is null, the loop expects no conflict row
  // and skips the checks on one.
  struct Case {
    double similarity;
    const char* text_a;  // the newer
    const char* text_b;
    const char* want_type;
    const char* want_reason;  // nullptr: the redundancy reason, and no conflict
  };
  // The first three change nothing but the time, and a side with more time words lists them
  // together, as in 'monday, morning'. The last two stay redundant: one pair differs only in
  // punctuation, and in the other hiring became billing as well, so the day is not the only
  // change. At 0.99 the time check has to win over plain redundancy.
  const Case cases[] = {
      {0.99, "The meeting with Alice is on Friday.", "The meeting with Alice is on Monday.", "potential_conflict",
       "temporal substitution: 'friday' vs 'monday' (similarity=99%, rid_a=new, rid_b=old)"},
      {0.9, "Rent is due on the 5th.", "Rent is due on the 1st.", "potential_conflict",
       "date substitution: '5th' vs '1st' (similarity=90%, rid_a=new, rid_b=old)"},
      {0.99, "Call the dentist on Friday.", "Call the dentist on Monday morning.", "potential_conflict",
       "temporal substitution: 'friday' vs 'monday, morning' (similarity=99%, rid_a=new, rid_b=old)"},
      {0.99, "The meeting is on Monday!", "The meeting is on Monday.", "redundancy", nullptr},
      {0.99, "Standup on Friday about hiring.", "Standup on Monday about billing.", "redundancy", nullptr},
  };
  for (const Case& c : cases) {
    RecallStore store(false);
    Keldarium& e = store.e();
    store.add({.rid = "old", .vec = at_cosine(c.similarity), .age_secs = 7200, .text = c.text_b});
    store.add({.rid = "new", .vec = at_cosine(1.0), .age_secs = 60, .text = c.text_a});
    auto got = tr::check_redundancy(e);
    ASSERT_TRUE(got.ok()) << got.error().display();
    ASSERT_EQ(got->size(), 1u) << c.text_a;
    const Trigger& t = (*got)[0];
    EXPECT_EQ(t.trigger_type, c.want_type) << c.text_a;
    EXPECT_EQ(t.source_rids, (std::vector<std::string>{"new", "old"})) << c.text_a;
    // The count comes before the early exit below, so the redundant cases are also shown to leave
    // no conflict behind.
    EXPECT_EQ(store.count("SELECT COUNT(*) FROM conflicts"), c.want_reason ? 1 : 0) << c.text_a;
    if (!c.want_reason) continue;
    EXPECT_EQ(t.reason, c.want_reason);
    EXPECT_EQ(t.suggested_action, "review_conflict");
    auto listed = get_conflicts(e, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, 10);
    ASSERT_TRUE(listed.ok());
    ASSERT_EQ(listed->size(), 1u);
    // A swapped day of the month is worded as a date substitution in the reason, yet its conflict
    // has the type temporal like the weekdays.
    EXPECT_EQ((*listed)[0].conflict_type, "temporal") << c.text_a;
    EXPECT_EQ((*listed)[0].memory_a, "new");
    EXPECT_EQ((*listed)[0].detection_reason, t.reason);
  }
}

// A named substitution is a conflict whether or not the two memories are
// linked to one entity: sharing "Alice" makes two texts that swap one cloud
// provider, or one day, for another no less contradictory.
TEST(TriggerRedundancyTest, ASubstitutionAboutOneEntityIsRecorded) {
  // Every case is expected to give a potential_conflict trigger; what varies is its wording and
  // whether a conflict row goes with it.
  struct Case {
    const char* text_a;  // the newer
    const char* text_b;
    const char* want_reason;
    const char* want_conflict;  // nullptr: none recorded
  };
  // Rome against Paris belongs to no category, so that pair falls back to the sentence about the
  // shared entity and records nothing. The other two name the swapped tokens although Alice is
  // shared.
  const Case cases[] = {
      {"Alice deploys the service on GCP.", "Alice deploys the service on AWS.",
       "cloud_providers substitution: 'gcp' vs 'aws' (similarity=90%, rid_a=new, rid_b=old)", "identity_fact"},
      {"The meeting with Alice is on Friday.", "The meeting with Alice is on Monday.",
       "temporal substitution: 'friday' vs 'monday' (similarity=90%, rid_a=new, rid_b=old)", "temporal"},
      {"Alice lives in Rome", "Alice lives in Paris",
       "Two memories about 'Alice' are 90% similar but may contradict each other (rid_a=new, rid_b=old)", nullptr},
  };
  for (const Case& c : cases) {
    RecallStore store(false);
    Keldarium& e = store.e();
    store.add({.rid = "old", .vec = at_cosine(0.9), .age_secs = 7200, .text = c.text_b});
    store.add({.rid = "new", .vec = at_cosine(1.0), .age_secs = 60, .text = c.text_a});
    exec(e, "INSERT INTO memory_entities VALUES ('new', 'Alice'), ('old', 'Alice')");
    auto got = tr::check_redundancy(e);
    ASSERT_TRUE(got.ok()) << got.error().display();
    ASSERT_EQ(got->size(), 1u) << c.text_a;
    const Trigger& t = (*got)[0];
    EXPECT_EQ(t.trigger_type, "potential_conflict") << c.text_a;
    EXPECT_EQ(t.reason, c.want_reason);
    // The shared entities are listed for a named substitution too, even though its reason does not
    // mention them. The braces make this a JSON array of one element, not a plain string.
    EXPECT_EQ(t.context["shared_entities"], (json{"Alice"})) << c.text_a;
    EXPECT_EQ(store.count("SELECT COUNT(*) FROM conflicts"), c.want_conflict ? 1 : 0) << c.text_a;
    if (!c.want_conflict) continue;
    auto listed = get_conflicts(e, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, 10);
    ASSERT_TRUE(listed.ok());
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0].conflict_type, c.want_conflict);
    EXPECT_EQ((*listed)[0].detection_reason, t.reason);
  }
}

// Checks the exact wording and context of the three kinds of trigger, each in its own store so
// that the pairs cannot mix: plain redundancy, a shared entity and a named substitution.
TEST(TriggerRedundancyTest, ReasonsAndContexts) {
  RecallStore store(false);
  Keldarium& e = store.e();
  // One character more than a snippet holds: the snippet is cut to 120 and gets an ellipsis, while
  // text_b in the context keeps all 121.
  std::string long_text(121, 'z');
  store.add({.rid = "b", .vec = {1, 0, 0, 0}, .age_secs = 7200, .text = long_text});
  store.add({.rid = "a", .vec = {1, 0, 0, 0}, .age_secs = 60, .text = "short"});
  // A vector of length zero has no direction and so no cosine. This memory is the newest and
  // repeats the text of a, yet it must end up in no pair, which leaves a with b as the only
  // trigger.
  store.add({.rid = "zero", .vec = {0, 0, 0, 0}, .age_secs = 30, .text = "short"});
  auto got = tr::check_redundancy(e);
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->size(), 1u);
  const Trigger& t = (*got)[0];
  EXPECT_EQ(t.reason, "Two memories are 100% similar and may be redundant (rid_a=a, rid_b=b): 'short' vs '" +
                          std::string(120, 'z') + "\u2026'");
  EXPECT_EQ(t.suggested_action, "consolidate_or_forget");
  EXPECT_EQ(t.urgency, 1.0);
  // The whole object is compared, so an added or missing key fails the test; with no entity in
  // common there is no shared_entities key.
  EXPECT_EQ(t.context, (json{{"text_a", "short"},
                             {"text_b", long_text},
                             {"snippet_a", "short"},
                             {"snippet_b", std::string(120, 'z') + "\u2026"},
                             {"similarity", 1.0},
                             {"rid_a", "a"},
                             {"rid_b", "b"}}));

  RecallStore shared(false);
  shared.add({.rid = "b", .vec = at_cosine(0.9), .age_secs = 7200, .text = "x"});
  shared.add({.rid = "a", .vec = at_cosine(1.0), .age_secs = 60, .text = "y"});
  // Zed belongs to a alone and must not be named. The rows of b come in the order Rome, Bob, but
  // the reason is expected to say 'Bob, Rome'.
  exec(shared.e(),
       "INSERT INTO memory_entities VALUES ('a', 'Bob'), ('a', 'Rome'), ('a', 'Zed'), ('b', 'Rome'), ('b', 'Bob')");
  auto about = tr::check_redundancy(shared.e());
  ASSERT_TRUE(about.ok());
  ASSERT_EQ(about->size(), 1u);
  EXPECT_EQ((*about)[0].reason,
            "Two memories about 'Bob, Rome' are 90% similar but may contradict each other (rid_a=a, rid_b=b)");
  EXPECT_EQ((*about)[0].context["shared_entities"], (json{"Bob", "Rome"}));
  EXPECT_EQ((*about)[0].suggested_action, "review_conflict");

  RecallStore sub(false);
  sub.add({.rid = "b", .vec = at_cosine(0.9), .age_secs = 7200, .text = "host on gcp"});
  sub.add({.rid = "a", .vec = at_cosine(1.0), .age_secs = 60, .text = "host on aws"});
  auto found = tr::check_redundancy(sub.e());
  ASSERT_TRUE(found.ok());
  ASSERT_EQ(found->size(), 1u);
  // The tokens follow the memories: aws stands first because it is in a, the newer one.
  EXPECT_EQ((*found)[0].reason, "cloud_providers substitution: 'aws' vs 'gcp' (similarity=90%, rid_a=a, rid_b=b)");
  EXPECT_EQ((*found)[0].context["category"], "cloud_providers");
  EXPECT_EQ((*found)[0].context["token_a"], "aws");
  EXPECT_EQ((*found)[0].context["token_b"], "gcp");
  // Ten keys are the seven of a plain redundancy plus category, token_a and token_b.
  EXPECT_EQ((*found)[0].context.size(), 10u);
}

TEST(TriggerRedundancyTest, ExistingConflictCapAndFailingConflictRecord) {
  RecallStore store(false);
  Keldarium& e = store.e();
  // At 0.75 this pair gives a trigger only through its substitution, which places it in the second
  // pass.
  store.add({.rid = "x", .vec = at_cosine(0.75), .age_secs = 9000, .text = "we use gcp"});
  store.add({.rid = "y", .vec = at_cosine(1.0), .age_secs = 8000, .text = "we use aws"});
  // Six copies of one text orthogonal to both: fifteen redundant pairs in the
  // first pass, so the second pass's substitution trigger is cut away while
  // its conflict is still recorded.
  for (int i = 0; i < 6; ++i)
    store.add({.rid = "d" + std::to_string(i), .vec = {0, 0, 1, 0}, .age_secs = 100.0 - i, .text = "dup"});
  auto got = tr::check_redundancy(e);
  ASSERT_TRUE(got.ok());
  // Fifteen pairs qualify but one call returns at most five. They are all equally similar, and the
  // pair of the two newest copies is expected first.
  ASSERT_EQ(got->size(), 5u);
  for (const Trigger& t : *got) EXPECT_EQ(t.trigger_type, "redundancy");
  EXPECT_EQ((*got)[0].source_rids, (std::vector<std::string>{"d5", "d4"}));
  // The cap limits the triggers handed back, not the conflicts written, so this row exists
  // although its trigger was dropped.
  EXPECT_EQ(store.count("SELECT COUNT(*) FROM conflicts WHERE memory_a = 'y' AND memory_b = 'x'"), 1);

  // Asked again: the conflict exists, no second one.
  ASSERT_TRUE(tr::check_redundancy(e).ok());
  EXPECT_EQ(store.count("SELECT COUNT(*) FROM conflicts"), 1);

  // A conflict record that cannot be written lets the trigger through and
  // is reported.
  RecallStore broken(false);
  broken.add({.rid = "x", .vec = at_cosine(0.9), .age_secs = 9000, .text = "we use gcp"});
  broken.add({.rid = "y", .vec = at_cosine(1.0), .age_secs = 8000, .text = "we use aws"});
  // Without the table the search for an existing conflict already fails, before an insert is
  // tried. This is the first of two separate failure paths.
  exec(broken.e(), "DROP TABLE conflicts");
  // Collects the engine's diagnostics until the end of the test, so it serves the store further
  // down as well; the two failures are told apart by their message.
  write_fixtures::SinkScope sink;
  auto still = tr::check_redundancy(broken.e());
  ASSERT_TRUE(still.ok());
  ASSERT_EQ(still->size(), 1u);
  EXPECT_EQ((*still)[0].trigger_type, "potential_conflict");
  EXPECT_EQ(sink.sink->with_message("check_redundancy: conflict look-up failed").size(), 1u);

  RecallStore refused(false);
  refused.add({.rid = "x", .vec = at_cosine(0.9), .age_secs = 9000, .text = "we use gcp"});
  refused.add({.rid = "y", .vec = at_cosine(1.0), .age_secs = 8000, .text = "we use aws"});
  // Reading the table still works here, so the search for an existing conflict succeeds and only
  // the insert is refused. That reaches the second failure path.
  exec(refused.e(), "CREATE TRIGGER refuse BEFORE INSERT ON conflicts BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto through = tr::check_redundancy(refused.e());
  ASSERT_TRUE(through.ok());
  ASSERT_EQ(through->size(), 1u);
  auto warned = sink.sink->with_message("check_redundancy: recording the conflict failed");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].target, "keldarium::engine::cognition");
  EXPECT_EQ(warned[0].fields["rid_a"], "y");
}

// The similarity and the texts must come out the same when one embedding is stored packed and when
// the store is encrypted.
TEST(TriggerRedundancyTest, ColdAndEncryptedMemories) {
  for (bool encrypted : {false, true}) {
    RecallStore store(encrypted);
    Keldarium& e = store.e();
    store.add({.rid = "hot", .vec = {0.5f, 0.25f, 1.0f, 2.0f}, .age_secs = 60, .text = "secret one"});
    store.add({.rid = "cold", .vec = {0.5f, 0.25f, 1.0f, 2.0f}, .age_secs = 120, .text = "secret two"});
    // A cold embedding is compressed first and encrypted second, so reading it has to undo the
    // encryption before unpacking. The steps must keep this order to match what the check expects
    // to find.
    auto packed = compress_embedding(std::vector<float>{0.5f, 0.25f, 1.0f, 2.0f});
    ASSERT_TRUE(packed.ok());
    auto sealed = e.encrypt_embedding(*packed);
    ASSERT_TRUE(sealed.ok());
    {
      // The block ends the life of the connection handle before the check runs on the engine.
      auto c = e.conn();
      // The row was added as a hot one. Bytes and tier change in one statement, because the tier
      // has to agree with the format of the embedding.
      ASSERT_TRUE(c->execute("UPDATE memories SET embedding = ?1, storage_tier = 'cold' WHERE rid = 'cold'", *sealed)
                      .ok());
    }
    auto got = tr::check_redundancy(e);
    ASSERT_TRUE(got.ok()) << got.error().display();
    ASSERT_EQ(got->size(), 1u) << encrypted;
    // Both memories were given the same vector, so exactly 1.0 also shows that the cold one
    // survived packing with its direction intact.
    EXPECT_EQ((*got)[0].urgency, 1.0);
    EXPECT_EQ((*got)[0].context["text_a"], "secret one");
    EXPECT_EQ((*got)[0].context["snippet_b"], "secret two");
    if (encrypted) {
      // A text that cannot be decrypted fails the whole check with an error, unlike a conflict
      // that cannot be recorded, which is only reported while the trigger still goes out.
      exec(e, "UPDATE memories SET text = 'AAAA' WHERE rid = 'hot'");
      auto bad = tr::check_redundancy(e);
      ASSERT_FALSE(bad.ok());
      EXPECT_EQ(bad.error().kind(), ErrorKind::Encryption);
    }
  }
}

// Follows the categories from not eligible, to suggested, to held back by a stored trigger, to due
// again. The steps share one store and depend on its earlier rows.
TEST(TriggerGossipTest, EligibilityMembersAndCooldown) {
  RecallStore store(false);
  Keldarium& e = store.e();
  // The seed categories alone have no user-confirmed member.
  auto none = tr::check_gossip_triggers(e);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());

  add_category(e, "c1", "colors");
  // The comma in the display name is deliberate test data: the name must come back as one member
  // and not be split in two.
  add_member(e, "c1", "red", "Red, dark");
  add_member(e, "c1", "green", "Green");
  // With this one colors reaches three confirmed members, since seed and user_confirmed both
  // count. Teal, only suggested, and pink, still pending, do not.
  add_member(e, "c1", "blue", "Blue", 0.9, "user_confirmed");
  add_member(e, "c1", "teal", "Teal", 0.9, "llm_suggested");
  add_member(e, "c1", "pink", "Pink", 0.9, "user_confirmed", "pending");
  add_category(e, "c2", "pets", "exclusive", "provisional");
  add_member(e, "c2", "cat", "Cat", 0.9, "user_confirmed");
  // Two confirmed members are one short, so pets stays out of the first result.
  add_member(e, "c2", "dog", "Dog", 0.9, "user_confirmed");
  add_category(e, "c3", "retired", "exclusive", "retired");
  // Retired has three confirmed members and fails on its status alone.
  for (const char* t : {"a1", "a2", "a3"}) add_member(e, "c3", t, t, 0.9, "user_confirmed");

  auto one = tr::check_gossip_triggers(e);
  ASSERT_TRUE(one.ok()) << one.error().display();
  ASSERT_EQ(one->size(), 1u);
  const Trigger& t = (*one)[0];
  EXPECT_EQ(t.trigger_type, "gossip_expand_category");
  EXPECT_EQ(t.reason, "Category 'colors' has 3 confirmed members and is ready for vocabulary expansion");
  EXPECT_EQ(t.suggested_action, "Ask LLM to suggest additional members for the 'colors' category");
  EXPECT_EQ(t.urgency, 0.3);
  // The suggestion is about a category and not about memories, so it has no source rids; the
  // cooldown key, made from the category's name and not its id, is what identifies it.
  EXPECT_TRUE(t.source_rids.empty());
  EXPECT_EQ(t.cooldown_key, "gossip_colors");
  std::vector<std::string> members = t.context["confirmed_members"];
  // Sorted because the test does not depend on the order in which the members are listed.
  std::sort(members.begin(), members.end());
  EXPECT_EQ(members, (std::vector<std::string>{"Blue", "Green", "Red, dark"}));
  EXPECT_EQ(t.context["category_id"], "c1");

  // A third user-confirmed member makes the provisional category eligible;
  // both suggestions are stored in one pass, each under its own key.
  add_member(e, "c2", "fish", "Fish", 0.9, "user_confirmed");
  // Colors is returned a second time because the check itself stores nothing; the cooldown starts
  // only once the triggers are persisted below.
  auto two = tr::check_gossip_triggers(e);
  ASSERT_TRUE(two.ok());
  ASSERT_EQ(two->size(), 2u);
  auto kept = tr::filter_and_persist_triggers(e, *two, now_secs());
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(kept->size(), 2u);
  EXPECT_EQ(store.count("SELECT COUNT(*) FROM trigger_log WHERE cooldown_key IN ('gossip_colors', 'gossip_pets')"), 2);
  // The stored rows now hold both categories back, whatever their status.
  exec(e, "UPDATE trigger_log SET status = 'dismissed'");
  auto held = tr::check_gossip_triggers(e);
  ASSERT_TRUE(held.ok());
  EXPECT_TRUE(held->empty());
  // A week later they are due again.
  {
    auto c = e.conn();
    // A week is 7 * 86400 = 604800 seconds, and one more puts the rows just past it.
    ASSERT_TRUE(c->execute("UPDATE trigger_log SET created_at = ?1", now_secs() - 604801.0).ok());
  }
  auto again = tr::check_gossip_triggers(e);
  ASSERT_TRUE(again.ok());
  // Both come back although their dismissed rows are still in the log, so it is the age of a row
  // that decides and not its presence.
  EXPECT_EQ(again->size(), 2u);
}

}  // namespace

}  // namespace triggers_redundancy_tests
