/*
 * Exercises the ways a conflict between two memories is closed: by keeping one or both, by merging
 * them into a new memory, by dismissal, and by a burn-down that settles a batch without an
 * operator. Most tests make a small store with an open conflict, call the engine, then compare
 * four places that must agree: the returned result, the conflict row, the status of each memory
 * and the operation log. A refused call must leave all of these as they were. The last test lets
 * two threads resolve the same conflict.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/blob.hpp"
#include "conflict_fixture.hpp"
#include "embedder/embedder.hpp"
#include "engine/conflict.hpp"
#include "engine/conflict_resolve.hpp"
#include "engine/lifecycle.hpp"
#include "engine/payload.hpp"
#include "recall_fixture.hpp"
#include "write_fixtures.hpp"

namespace conflict_resolve_tests {

namespace {

using namespace conflict_test;
using recall_test::RecallStore;

// Reads the status column straight from the table, so a forgotten memory can still be looked up
// and shows as "tombstoned".
std::string status_of(Keldarium& e, const std::string& rid) {
  return text_value(e, "SELECT consolidation_status FROM memories WHERE rid = ?1", rid);
}

// A store with memories "a" (older) and "b" (newer) and one open conflict.
struct Pair {
  explicit Pair(bool encrypted = false) : store(encrypted) {
    // Only this memory names a namespace. The merge test expects to find "team" on the merged
    // memory, so the value must come from memory a.
    store.add({.rid = "a", .vec = {1, 0, 0, 0}, .importance = 0.3, .ns = "team", .age_secs = 200.0, .text = "A says"});
    store.add({.rid = "b", .vec = {0, 1, 0, 0}, .importance = 0.6, .age_secs = 100.0, .text = "B says"});
    id = create_conflict(store.e(), ConflictType::Minor, "a", "b", std::nullopt, std::nullopt, "r")->conflict_id;
  }
  Keldarium& e() { return store.e(); }
  RecallStore store;
  std::string id;
};

// Runs each strategy on a fresh pair. Without a winner, keep_a and keep_b name it themselves; an
// explicit winner overrides them, so keep_a with winner b forgets a. With keep_both a given winner
// is ignored and nothing is forgotten.
TEST(ConflictResolveTest, StrategiesWinnersAndRefusals) {
  struct Case {
    std::string strategy;
    std::optional<std::string> winner;
    // When this is set the call must be refused, and the expected winner and forgotten memory are
    // not looked at.
    std::optional<std::string> error;  // with {id} for the conflict id
    std::optional<std::string> want_winner;
    std::optional<std::string> forgotten;
    std::optional<std::string> new_text = std::nullopt;
  };
  // An empty winner is refused like a foreign rid, not taken as "none given". Strategy names must
  // match exactly, so a capital letter or a hyphen makes them unknown.
  const Case cases[] = {
      {"keep_a", std::nullopt, std::nullopt, "a", "b"},
      {"keep_a", "b", std::nullopt, "b", "a"},
      {"keep_b", std::nullopt, std::nullopt, "b", "a"},
      {"keep_b", "a", std::nullopt, "a", "b"},
      {"keep_both", "a", std::nullopt, std::nullopt, std::nullopt},
      {"keep_b", "zzz", "sync error: winner zzz is not a memory of conflict {id}", {}, {}},
      {"keep_a", "", "sync error: winner  is not a memory of conflict {id}", {}, {}},
      {"Keep_a", std::nullopt, "sync error: unknown resolution strategy: Keep_a", {}, {}},
      {"keep-a", std::nullopt, "sync error: unknown resolution strategy: keep-a", {}, {}},
      {"merge", std::nullopt, "sync error: merge strategy requires new_text", {}, {}},
      // A blank text would forget both memories for an empty one.
      {"merge", std::nullopt, "sync error: merge strategy requires new_text", {}, {}, ""},
      {"merge", std::nullopt, "sync error: merge strategy requires new_text", {}, {}, " \t\n"},
      {"merge", std::nullopt, "sync error: merge strategy requires new_text", {}, {}, "\u3000\u00a0"},
      // So would one drawn as nothing: zero-width space, word joiner, byte-order mark, zero-width joiner.
      {"merge", std::nullopt, "sync error: merge strategy requires new_text", {}, {}, "\u200b"},
      {"merge", std::nullopt, "sync error: merge strategy requires new_text", {}, {}, "\u200b \u2060\ufeff\u200d"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.strategy + " " + c.winner.value_or("-"));
    // A resolution closes the conflict, so each case needs a pair of its own.
    Pair p;
    // Counted after the setup has logged its own operations, so that a refused call can be shown
    // to add none.
    const size_t ops = op_types(p.e()).size();
    auto r = resolve_conflict(p.e(), p.id, c.strategy, c.winner, c.new_text, std::string("note"));
    if (c.error) {
      ASSERT_FALSE(r.ok());
      std::string want = *c.error;
      // The conflict id exists only once the pair is built, so the four characters of the mark are
      // replaced here.
      if (auto at = want.find("{id}"); at != std::string::npos) want.replace(at, 4, p.id);
      EXPECT_EQ(r.error().display(), want);
      EXPECT_EQ(op_types(p.e()).size(), ops) << "nothing is written";
      EXPECT_EQ(status_of(p.e(), "a"), "active");
      EXPECT_EQ(status_of(p.e(), "b"), "active");
      EXPECT_EQ((*get_conflict(p.e(), p.id))->status, "open");
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().display();
    // Both sides are optionals: for keep_both the match is none against none.
    EXPECT_EQ(r->winner_rid, c.want_winner);
    EXPECT_EQ(r->loser_tombstoned, c.forgotten.has_value());
    EXPECT_FALSE(r->new_memory_rid.has_value());
    for (const char* rid : {"a", "b"}) {
      // An empty optional equals no rid, so when nothing is forgotten both memories are expected
      // to be active.
      EXPECT_EQ(status_of(p.e(), rid), c.forgotten == rid ? "tombstoned" : "active") << rid;
    }
    auto row = *get_conflict(p.e(), p.id);
    EXPECT_EQ(row->status, "resolved");
    EXPECT_EQ(row->strategy, c.strategy);
    EXPECT_EQ(row->winner_rid, c.want_winner);
    EXPECT_EQ(row->resolution_note, "note");
    EXPECT_EQ(row->resolved_by, p.e().actor_id());
    auto payload = payloads(p.e(), "conflict_resolve").back();
    EXPECT_EQ(payload["conflict_id"], p.id);
    // A missing winner or loser is logged as an explicit null; the key itself stays in the
    // payload.
    EXPECT_EQ(payload["winner_rid"], c.want_winner ? nlohmann::json(*c.want_winner) : nlohmann::json());
    EXPECT_EQ(payload["loser_rid"], c.forgotten ? nlohmann::json(*c.forgotten) : nlohmann::json());
    EXPECT_TRUE(payload["new_text"].is_null());
    EXPECT_EQ(payload["strategy"], c.strategy);
    EXPECT_FALSE(payload.contains("dismissed"));
    // The size check catches keys the lines above do not name. Five are read there, and three more
    // belong to the payload.
    EXPECT_EQ(payload.size(), 8u);

    // Closed now: a second resolution is refused, a dismissal changes nothing
    // and logs nothing.
    auto twice = resolve_conflict(p.e(), p.id, "keep_both", std::nullopt, std::nullopt, std::nullopt);
    ASSERT_FALSE(twice.ok());
    EXPECT_EQ(twice.error().display(), "sync error: conflict " + p.id + " is already resolved");
    ASSERT_TRUE(dismiss_conflict(p.e(), p.id, std::string("late")).ok());
    EXPECT_EQ((*get_conflict(p.e(), p.id))->resolution_note, "note");
    EXPECT_EQ(payloads(p.e(), "conflict_resolve").size(), 1u);
  }
  // A conflict of one memory with itself keeps that memory.
  Pair p;
  // Both sides are the same memory, so keep_b would make it winner and loser at once. Forgetting
  // the loser would then lose the memory that was to be kept, so no loser is reported or logged.
  auto self = create_conflict(p.e(), ConflictType::Minor, "a", "a", {}, {}, "r")->conflict_id;
  auto kept = resolve_conflict(p.e(), self, "keep_b", std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(kept->winner_rid, "a");
  EXPECT_FALSE(kept->loser_tombstoned);
  EXPECT_EQ(status_of(p.e(), "a"), "active");
  EXPECT_TRUE(payloads(p.e(), "conflict_resolve").back()["loser_rid"].is_null());
  // An unknown id is an error for a resolution, whereas a dismissal lets it pass.
  auto missing = resolve_conflict(p.e(), "nope", "keep_a", std::nullopt, std::nullopt, std::nullopt);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().display(), "memory not found: conflict: nope");
}

TEST(ConflictResolveTest, DismissalKeepsBothMemories) {
  Pair p;
  // Called through the engine's own method; the test above used the free function.
  ASSERT_TRUE(p.e().dismiss_conflict(p.id, std::nullopt).ok());
  auto row = *get_conflict(p.e(), p.id);
  EXPECT_EQ(row->status, "dismissed");
  // The row records a dismissal as keep_both, so it is the status that tells the two apart.
  EXPECT_EQ(row->strategy, "keep_both");
  EXPECT_FALSE(row->winner_rid.has_value());
  EXPECT_EQ(status_of(p.e(), "a"), "active");
  auto payload = payloads(p.e(), "conflict_resolve").back();
  // A dismissal is logged under the same operation type as a resolution but has a shape of its
  // own: it carries the dismissed flag and leaves out winner, loser and new text. The time is
  // taken from the row, so row and log must hold the same value.
  nlohmann::json want = {{"conflict_id", p.id},
                         {"dismissed", true},
                         {"resolution_note", nullptr},
                         {"resolved_at", row->resolved_at.value()},
                         {"resolved_by", p.e().actor_id()},
                         {"strategy", "keep_both"}};
  EXPECT_EQ(payload, want);
  // Dismissed already: nothing changes and nothing more goes to the peers.
  ASSERT_TRUE(p.e().dismiss_conflict(p.id, std::string("again")).ok());
  // The first dismissal gave no note, and the second must not fill it in.
  EXPECT_EQ((*get_conflict(p.e(), p.id))->resolution_note, std::nullopt);
  // An id that names no conflict is no error, and nothing is logged.
  ASSERT_TRUE(p.e().dismiss_conflict("no-such-conflict", std::string("n")).ok());
  EXPECT_EQ(payloads(p.e(), "conflict_resolve").size(), 1u);
  // The calls that change nothing return early, and must not leave a transaction open on the
  // connection.
  EXPECT_FALSE(p.e().conn()->in_transaction());
}

// Gives one fixed answer whatever the text: the vector it was built with or, if built without one,
// an error.
class ScriptedEmbedder : public Embedder {
 public:
  explicit ScriptedEmbedder(std::optional<std::vector<float>> answer) : answer_(std::move(answer)) {}
  EmbedResult<std::vector<float>> embed(const std::string&) const override {
    if (!answer_) return EmbedderError{"embedder down"};
    return *answer_;
  }
  EmbedResult<std::vector<std::vector<float>>> embed_batch(const std::vector<std::string>& texts) const override {
    if (!answer_) return EmbedderError{"embedder down"};
    // A batch gets one copy of the vector for each text, so the answer has as many entries as the
    // request.
    return std::vector<std::vector<float>>(texts.size(), *answer_);
  }
  // Matches the four-element vectors that the memories in these tests are stored with.
  size_t dim() const override { return 4; }

 private:
  std::optional<std::vector<float>> answer_;
};

// A merge writes a new memory, forgets both old ones and logs the text. The cases vary encryption
// and the embedder, since these decide how the embedding and the payload are stored.
TEST(ConflictResolveTest, MergeEmbedsSealsAndForgetsBoth) {
  struct Case {
    bool encrypted;
    std::optional<std::vector<float>> embedder;  // none: no embedder attached
    std::vector<float> want_vector;
  };
  const std::vector<float> v = {0.5f, 0.5f, 0.5f, 0.5f};
  // Without an embedder the merge still succeeds and stores a zero vector of four elements; with
  // one it stores the vector the embedder gave.
  const Case cases[] = {{false, std::nullopt, {0, 0, 0, 0}}, {true, std::nullopt, {0, 0, 0, 0}}, {true, v, v}};
  const std::string text = "Merged: the kettle sits on the right shelf";
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.encrypted ? "encrypted" : "plain") + (c.embedder ? " embedder" : ""));
    Pair p(c.encrypted);
    if (c.embedder) {
      // The embedder must be attached before the merge, which is when the text is embedded.
      ASSERT_TRUE(p.e().set_embedder(std::make_shared<ScriptedEmbedder>(c.embedder)).ok());
    }
    // Memory a is passed as winner, but a merge takes no notice of it: the new memory is reported
    // as the winner.
    auto r = p.e().resolve_conflict(p.id, "merge", std::string("a"), text, std::nullopt);
    ASSERT_TRUE(r.ok()) << r.error().display();
    ASSERT_TRUE(r->new_memory_rid.has_value());
    EXPECT_EQ(r->winner_rid, r->new_memory_rid);
    // The flag is true because memories were forgotten, although the payload checked below names
    // no single loser.
    EXPECT_TRUE(r->loser_tombstoned);
    EXPECT_EQ(status_of(p.e(), "a"), "tombstoned");
    EXPECT_EQ(status_of(p.e(), "b"), "tombstoned");
    auto merged = *get(p.e(), *r->new_memory_rid);
    ASSERT_TRUE(merged.has_value());
    EXPECT_EQ(merged->text, text);
    EXPECT_EQ(merged->memory_type, "semantic");
    EXPECT_EQ(merged->namespace_, "team");
    // The metadata leads from the merged memory back to the conflict and to both sources, in the
    // order a, b.
    EXPECT_EQ(merged->metadata, (nlohmann::json{{"conflict_id", p.id}, {"merged_from", {"a", "b"}}}));
    {
      auto conn = p.e().conn();
      auto blob = conn->query_row("SELECT embedding FROM memories WHERE rid = ?1",
                                  [](const sql::Stmt& st) { return st.get_blob(0); }, *r->new_memory_rid);
      ASSERT_TRUE(blob.ok());
      // In an encrypted store the embedding column holds ciphertext, which has to be opened before
      // the floats can be read.
      Bytes plain = c.encrypted ? *p.e().decrypt_embedding(*blob) : *blob;
      EXPECT_EQ(deserialize_f32(plain), c.want_vector);
      // No operation of the log carries the merged text in plain form.
      auto plain_hits = conn->query_row("SELECT COUNT(*) FROM oplog WHERE instr(payload, ?1) > 0",
                                        [](const sql::Stmt& st) { return st.get_int(0); }, std::string("kettle"));
      // The word must be found in the plain store as well as be absent from the encrypted one;
      // otherwise a search that finds nothing at all would pass.
      EXPECT_EQ(*plain_hits > 0, !c.encrypted);
    }
    auto payload = payloads(p.e(), "conflict_resolve").back();
    // Two memories were forgotten, and the field can name only one, so it is null.
    EXPECT_TRUE(payload["loser_rid"].is_null());
    EXPECT_EQ(payload["winner_rid"], *r->new_memory_rid);
    EXPECT_EQ(is_sealed_payload(payload), c.encrypted);
    // Opening is tried on plain and sealed payloads alike, and both must yield the merged text.
    auto opened = open_payload(p.e().provider(), payload);
    ASSERT_TRUE(opened.ok());
    EXPECT_EQ((*opened)["new_text"], text);
  }
  // A failing embedder ends the merge before anything is written.
  Pair p;
  // An attached embedder that fails is treated differently from having none: the merge is refused,
  // with no zero vector as fallback.
  ASSERT_TRUE(p.e().set_embedder(std::make_shared<ScriptedEmbedder>(std::nullopt)).ok());
  const size_t ops = op_types(p.e()).size();
  auto r = p.e().resolve_conflict(p.id, "merge", std::nullopt, text, std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "inference error: embedder down");
  EXPECT_EQ(op_types(p.e()).size(), ops);
  // Just the two original memories remain, so no merged row was left behind.
  EXPECT_EQ(int_value(p.e(), "SELECT COUNT(*) FROM memories"), 2);
  EXPECT_EQ((*get_conflict(p.e(), p.id))->status, "open");
}

// The merged memory replaces both, so a recall kept to the domain they shared
// finds it where it found them; memories of two domains give "general".
TEST(ConflictResolveTest, MergedMemoryKeepsTheDomainItsMemoriesShared) {
  struct Case {
    const char* domain_a;
    const char* domain_b;
    const char* merged_domain;
  };
  const Case cases[] = {{"work", "work", "work"}, {"work", "home", "general"}, {"general", "general", "general"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.domain_a) + "/" + c.domain_b);
    // Built by hand because the shared pair sets no domain.
    RecallStore store(false);
    store.add({.rid = "a", .vec = {1, 0, 0, 0}, .ns = "team", .domain = c.domain_a, .text = "Deploys go out on Friday"});
    store.add({.rid = "b", .vec = {0, 1, 0, 0}, .ns = "team", .domain = c.domain_b, .text = "Deploys go out on Thursday"});
    auto id = create_conflict(store.e(), ConflictType::Minor, "a", "b", std::nullopt, std::nullopt, "r");
    ASSERT_TRUE(id.ok());
    auto r = store.e().resolve_conflict(id->conflict_id, "merge", std::nullopt,
                                        std::string("Deploys moved from Friday to Thursday"), std::nullopt);
    ASSERT_TRUE(r.ok()) << r.error().display();
    ASSERT_TRUE(r->new_memory_rid.has_value());
    auto merged = *get(store.e(), *r->new_memory_rid);
    ASSERT_TRUE(merged.has_value());
    EXPECT_EQ(merged->domain, c.merged_domain);
    // The scoring cache holds its own copy of the domain, so it is checked besides the stored row;
    // the two must not drift apart.
    EXPECT_EQ(store.e().scoring_cache().get(*r->new_memory_rid)->domain, std::string(c.merged_domain));
  }
}

// A detection that names the substitution, as the shared-entity detector
// writes it when the classification recognised one.
const std::string kNamed =
    "Memories sharing entity 'Ann' contradict via concept substitution: {tea} vs {coffee}: similarity=70%, "
    "word_overlap=40%";

// Counts a whole burn-down. There are 65 open conflicts: 60 between "old" and a newer memory, the
// twins, three that are not eligible and one with a forgotten memory. The first 61 are resolved
// and the other 4 go to an operator.
TEST(ConflictResolveTest, BurndownEligibilityAndDryRun) {
  // Set up before the first run, so that the audit events of all three runs are captured.
  write_fixtures::SinkScope sink;
  RecallStore s(false);
  Keldarium& e = s.e();
  // An empty store gives a report of zeros, not an error. This run logs an event too, which counts
  // towards the three at the end.
  auto empty = e.auto_resolve_conflicts(false);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(burndown_report_json(*empty).dump(),
            R"({"dry_run":false,"open_before":0,"auto_resolved":0,"routed_to_operator":0,"sample_resolved":[],)"
            R"("errors":[]})");

  // The texts differ in exactly the pair the detection names.
  s.add({.rid = "old", .vec = {1, 0, 0, 0}, .age_secs = 500.0, .text = "Ann drinks tea"});
  std::vector<std::string> newer_first;
  // Sixty is more than the report's sample holds, so the cap of 50 is reached.
  for (int i = 0; i < 60; ++i) {
    const std::string rid = "n" + std::to_string(100 + i);
    s.add({.rid = rid, .vec = {0, 1, 0, 0}, .age_secs = 100.0, .text = "Ann drinks coffee"});
    // Inserting at the front turns creation order into newest first, the order expected of the
    // sample.
    newer_first.insert(newer_first.begin(),
                       create_conflict(e, ConflictType::Minor, "old", rid, {}, {}, kNamed)->conflict_id);
  }
  s.add({.rid = "twin1", .vec = {1, 0, 0, 0}, .text = "Ann drinks tea"});
  s.add({.rid = "twin2", .vec = {1, 0, 0, 0}, .text = "Ann drinks coffee"});
  // Newer than "old" but already forgotten, so it would win on age alone.
  s.add({.rid = "gone", .vec = {1, 0, 0, 0}, .status = "tombstoned", .age_secs = 10.0, .text = "Ann drinks coffee"});
  {
    auto conn = e.conn();
    // Gives the twins the same creation time, which makes neither of them the newer one.
    ASSERT_TRUE(conn->execute("UPDATE memories SET created_at = 1000 WHERE rid IN ('twin1', 'twin2')").ok());
  }
  const std::string twins =
      create_conflict(e, ConflictType::Temporal, "twin1", "twin2", {}, {}, kNamed, std::string("medium"))->conflict_id;
  // This conflict and the next two stay open: an identity fact, a preference, and a consolidation
  // with a rid that has no memory.
  ASSERT_TRUE(create_conflict(e, ConflictType::IdentityFact, "twin1", "old", {}, {}, kNamed).ok());
  ASSERT_TRUE(create_conflict(e, ConflictType::Preference, "twin1", "n100", {}, {}, kNamed).ok());
  ASSERT_TRUE(create_conflict(e, ConflictType::Consolidation, "twin1", "ghost", {}, {}, kNamed).ok());
  const std::string with_tombstoned =
      create_conflict(e, ConflictType::Minor, "old", "gone", {}, {}, kNamed)->conflict_id;

  // Taken once the setup is complete, so any operation logged by the dry run would show.
  const size_t ops = op_types(e).size();
  auto dry = e.auto_resolve_conflicts(true);
  ASSERT_TRUE(dry.ok()) << dry.error().display();
  EXPECT_EQ(op_types(e).size(), ops) << "a dry run writes nothing";
  EXPECT_EQ(status_of(e, "old"), "active");
  auto real = e.auto_resolve_conflicts(false);
  ASSERT_TRUE(real.ok()) << real.error().display();
  // The dry run must foretell the real one exactly. That is not a given, as the real run forgets
  // "old" on the way and the dry run does not.
  for (const ConflictBurndownReport* r : {&*dry, &*real}) {
    EXPECT_EQ(r->open_before, 65u);
    EXPECT_EQ(r->auto_resolved, 61u);
    EXPECT_EQ(r->routed_to_operator, 4u);
    // The sample lists 50 of the 61 resolved conflicts; the counts above are not capped.
    ASSERT_EQ(r->sample_resolved.size(), 50u);
    EXPECT_TRUE(r->errors.empty());
  }
  EXPECT_TRUE(dry->dry_run);
  EXPECT_FALSE(real->dry_run);
  EXPECT_EQ(dry->sample_resolved, real->sample_resolved);
  // Medium before low, newest first within a rank. The newer memory of
  // `with_tombstoned` was forgotten: letting it win would forget the older
  // one too, so it waits for an operator.
  EXPECT_EQ(real->sample_resolved[0], twins);
  // The first entry of the list is the conflict made last in the loop, the one with n159.
  EXPECT_EQ(real->sample_resolved[1], newer_first[0]);

  auto twin_row = *get_conflict(e, twins);
  EXPECT_EQ(twin_row->strategy, "keep_a") << "equal times keep memory a";
  EXPECT_EQ(twin_row->winner_rid, "twin1");
  EXPECT_EQ(twin_row->resolution_note, kBurndownNote);
  EXPECT_EQ(status_of(e, "twin2"), "tombstoned");
  // In these conflicts the newer memory is b, hence keep_b.
  EXPECT_EQ((*get_conflict(e, newer_first[5]))->strategy, "keep_b");
  EXPECT_EQ((*get_conflict(e, with_tombstoned))->status, "open");
  EXPECT_EQ(status_of(e, "old"), "tombstoned");
  // The number left open agrees with the 4 reported for the operator.
  EXPECT_EQ(int_value(e, "SELECT COUNT(*) FROM conflicts WHERE status = 'open'"), 4);

  auto events = sink.sink->with_message("conflict burn-down complete");
  // One event each for the empty store, the dry run and the real run; index 2 is the real one.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[2].target, "keldarium::audit::conflict");
  EXPECT_EQ(events[2].fields, (std::map<std::string, std::string>{
                                  {"open_before", "65"}, {"auto_resolved", "61"}, {"routed_to_operator", "4"},
                                  {"errors", "0"}}));
}

// The burn-down forgets only on evidence: a low-stakes conflict whose
// detection names the substitution and whose texts differ in just what it
// names, or two consolidations of which the newer carries every source of the
// older. Each case is a store of its own with an older memory "old" and a
// newer one "new".
TEST(ConflictResolveTest, BurndownForgetsOnlyOnNamedSubstitution) {
  struct Case {
    const char* name;
    ConflictType type;
    // None leaves the choice of priority to create_conflict.
    std::optional<std::string> priority;
    std::string reason;
    std::vector<std::pair<std::string, std::string>> members;  // (consolidation, source)
    bool resolved;
    // The default texts differ in exactly tea and coffee, the two words that kNamed and the
    // relation and claim reasons give.
    std::string text_new = "Ann drinks tea";
    std::string text_old = "Ann drinks coffee";
    // One case sets this to "bob", so that the same swap of words lies across two namespaces and
    // must stay open.
    std::string ns_old = "default";
  };
  const std::string may = "Memories sharing entity 'Carol' may contradict: similarity=57%, word_overlap=8%";
  const std::string relation = "Entity 'Ann' has conflicting likes values: 'tea' vs 'coffee'";
  const std::string claim =
      "Claim conflict: ann has different is values: 'tea' vs 'coffee'. Reasons: "
      "[same_subject_same_relation_distinct_object, missing_temporal_qualifier]";
  const std::string consolidated = "Concurrent consolidation: both 'old' and 'new' consumed source 's1'";
  // Reason and texts have to agree. "Elena lives in Perth." and "Elena lives in Porto." differ in
  // just the named pair, so the older is forgotten. With "moved and lives in" against "wants to
  // visit" the same label is not enough, as other words differ too. For consolidations the sources
  // decide: if old has s1 and s2 but new only s1, forgetting old would lose s2.
  const std::vector<Case> cases = {
      {"unlabelled shared entity", ConflictType::Minor, std::nullopt, may, {}, false},
      {"unlabelled shared entity, medium", ConflictType::Minor, std::string("medium"), may, {}, false},
      {"a reason of no known form", ConflictType::Minor, std::nullopt, "r", {}, false},
      {"labelled shared entity", ConflictType::Minor, std::nullopt, kNamed, {}, true},
      {"labelled temporal, medium", ConflictType::Temporal, std::string("medium"),
       "Memories sharing entity 'Ann' contradict via temporal substitution: {monday} vs {friday}: similarity=90%, "
       "word_overlap=60%",
       {}, true, "The sync with Ann is on Monday", "The sync with Ann is on Friday."},
      {"labelled date but more words differ", ConflictType::Temporal, std::string("medium"),
       "Memories sharing entity 'Ann' contradict via date substitution: {monday} vs {the, 15th}: similarity=90%, "
       "word_overlap=60%",
       {}, false, "Call Ann on Monday", "Call Ann on the 15th"},
      {"a label that picks two words of many", ConflictType::Minor, std::nullopt,
       "Memories sharing entity 'Kemal' contradict via unknown substitution: {greek} vs {monday}: similarity=66%, "
       "word_overlap=8%",
       {}, false, "Kemal speaks Greek at home.", "The project review with Kemal is on Monday afternoon."},
      {"a moved place said with more words", ConflictType::Minor, std::nullopt,
       "Memories sharing entity 'Elena' contradict via unknown substitution: {perth} vs {porto}: similarity=62%, "
       "word_overlap=8%",
       {}, false, "Elena moved and lives in Perth.", "Elena wants to visit Porto next year."},
      {"the same place swapped", ConflictType::Minor, std::nullopt,
       "Memories sharing entity 'Elena' contradict via unknown substitution: {perth} vs {porto}: similarity=82%, "
       "word_overlap=60%",
       {}, true, "Elena lives in Perth.", "Elena lives in Porto."},
      {"the same place swapped, in another namespace", ConflictType::Minor, std::nullopt,
       "Memories sharing entity 'Elena' contradict via unknown substitution: {perth} vs {porto}: similarity=82%, "
       "word_overlap=60%",
       {}, false, "Elena lives in Perth.", "Elena lives in Porto.", "bob"},
      {"a phrase swapped for a word", ConflictType::Minor, std::nullopt,
       "Memories sharing entity 'Elena' contradict via place substitution: {New York} vs {porto}: similarity=82%, "
       "word_overlap=60%",
       {}, true, "Elena lives in New York.", "Elena lives in Porto."},
      {"two values of one relation, medium", ConflictType::Preference, std::string("medium"), relation, {}, true},
      {"two claim values, low", ConflictType::Minor, std::nullopt, claim, {}, true},
      {"labelled but high", ConflictType::Minor, std::string("high"), kNamed, {}, false},
      {"labelled identity fact", ConflictType::IdentityFact, std::string("low"), kNamed, {}, false},
      {"newer summary carries every source", ConflictType::Consolidation, std::nullopt, consolidated,
       {{"old", "s1"}, {"old", "s2"}, {"new", "s1"}, {"new", "s2"}, {"new", "s3"}}, true},
      {"older summary carries a source of its own", ConflictType::Consolidation, std::nullopt, consolidated,
       {{"old", "s1"}, {"old", "s2"}, {"new", "s1"}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecallStore s(false);
    Keldarium& e = s.e();
    // Ages of 500 and 100 seconds fix which memory is the older one.
    s.add({.rid = "old", .vec = {1, 0, 0, 0}, .ns = c.ns_old, .age_secs = 500.0, .text = c.text_old});
    s.add({.rid = "new", .vec = {0, 1, 0, 0}, .age_secs = 100.0, .text = c.text_new});
    for (const auto& [consolidation, source] : c.members) {
      auto conn = e.conn();
      // The source lists are written straight into the table, so a case can choose them freely
      // without running a consolidation.
      ASSERT_TRUE(conn->execute("INSERT INTO consolidation_members (consolidation_rid, source_rid, hlc, actor_id) "
                                "VALUES (?1, ?2, x'00', 'a')",
                                consolidation, source)
                      .ok());
    }
    // Here the newer memory is side a, the reverse of the loop in the test above, so the winner
    // has to be found by age and not by side.
    auto made = create_conflict(e, c.type, "new", "old", std::string("Ann"), std::nullopt, c.reason, c.priority);
    ASSERT_TRUE(made.ok()) << made.error().display();
    // The dry run goes first. Had it closed the conflict, the real run would find nothing open and
    // its counts would be wrong.
    for (bool dry : {true, false}) {
      auto r = e.auto_resolve_conflicts(dry);
      ASSERT_TRUE(r.ok()) << r.error().display();
      EXPECT_EQ(r->auto_resolved, c.resolved ? 1u : 0u);
      EXPECT_EQ(r->routed_to_operator, c.resolved ? 0u : 1u);
    }
    EXPECT_EQ((*get_conflict(e, made->conflict_id))->status, c.resolved ? "resolved" : "open");
    EXPECT_EQ(status_of(e, "old"), c.resolved ? "tombstoned" : "active");
    // The newer memory stays active in every case, resolved or not.
    EXPECT_EQ(status_of(e, "new"), "active");
  }
}

// Two resolutions of one conflict racing on two threads, one keeping each
// memory (or one merging): exactly one of them resolves it, and only its
// loser is forgotten and only its operation logged; the other is refused.
TEST(ConflictResolveTest, RacingResolutionsCloseAConflictOnce) {
  for (const char* rival : {"keep_b", "merge"}) {
    // Whether the two calls overlap depends on timing, so the race is run twenty times for each
    // rival.
    for (int round = 0; round < 20; ++round) {
      SCOPED_TRACE(std::string(rival) + " round " + std::to_string(round));
      Pair p;
      // Both threads wait on this flag, so that neither gets a head start while the other is still
      // being created.
      std::atomic<bool> go{false};
      // Both start out as errors. If a call did not store its outcome, the check that exactly one
      // succeeded could not pass by accident.
      Result<ConflictResolutionResult> first = KeldariumError::sync("not run");
      Result<ConflictResolutionResult> second = KeldariumError::sync("not run");
      std::thread t1([&] {
        while (!go.load()) std::this_thread::yield();
        first = resolve_conflict(p.e(), p.id, "keep_a", std::nullopt, std::nullopt, std::nullopt);
      });
      std::thread t2([&] {
        while (!go.load()) std::this_thread::yield();
        // The text is needed only when the rival is a merge; it is passed for keep_b as well.
        second = resolve_conflict(p.e(), p.id, rival, std::nullopt, std::string("both say"), std::nullopt);
      });
      go.store(true);
      // Each thread writes its own result, and the joins make both safe to read here.
      t1.join();
      t2.join();
      // The two flags must differ: both true would mean a double resolution, both false a conflict
      // that nobody closed.
      ASSERT_NE(first.ok(), second.ok());
      const auto& refused = first.ok() ? second : first;
      EXPECT_EQ(refused.error().display(), "sync error: conflict " + p.id + " is already resolved");
      EXPECT_EQ(payloads(p.e(), "conflict_resolve").size(), 1u);
      // The rival's name is not enough, since keep_a may have won the round. If the merge won
      // there are 3 memories, 2 of them forgotten; otherwise there are 2 with 1 forgotten, so a
      // refused merge leaves no new memory behind.
      const bool merged = second.ok() && std::string(rival) == "merge";
      EXPECT_EQ(int_value(p.e(), "SELECT COUNT(*) FROM memories"), merged ? 3 : 2);
      EXPECT_EQ(int_value(p.e(), "SELECT COUNT(*) FROM memories WHERE consolidation_status = 'tombstoned'"),
                merged ? 2 : 1);
      // The log must match the rows: one forget operation for each tombstoned memory, and none
      // from the refused call.
      EXPECT_EQ(payloads(p.e(), "forget").size(), merged ? 2u : 1u);
    }
  }
}

}  // namespace

}  // namespace conflict_resolve_tests
