#include <gtest/gtest.h>

#include "base/blob.hpp"
#include "conflict_fixture.hpp"
#include "embedder/embedder.hpp"
#include "engine/conflict.hpp"
#include "engine/conflict_resolve.hpp"
#include "engine/lifecycle.hpp"
#include "engine/payload.hpp"
#include "recall_fixture.hpp"
#include "write_fixtures.hpp"

namespace {

using namespace conflict_test;
using recall_test::RecallStore;

std::string status_of(Keldarium& e, const std::string& rid) {
  return text_value(e, "SELECT consolidation_status FROM memories WHERE rid = ?1", rid);
}

// A store with memories "a" (older) and "b" (newer) and one open conflict.
struct Pair {
  explicit Pair(bool encrypted = false) : store(encrypted) {
    store.add({.rid = "a", .vec = {1, 0, 0, 0}, .importance = 0.3, .ns = "team", .age_secs = 200.0, .text = "A says"});
    store.add({.rid = "b", .vec = {0, 1, 0, 0}, .importance = 0.6, .age_secs = 100.0, .text = "B says"});
    id = create_conflict(store.e(), ConflictType::Minor, "a", "b", std::nullopt, std::nullopt, "r")->conflict_id;
  }
  Keldarium& e() { return store.e(); }
  RecallStore store;
  std::string id;
};

TEST(ConflictResolveTest, StrategiesWinnersAndRefusals) {
  struct Case {
    std::string strategy;
    std::optional<std::string> winner;
    std::optional<std::string> error;  // with {id} for the conflict id
    std::optional<std::string> want_winner;
    std::optional<std::string> forgotten;
  };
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
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.strategy + " " + c.winner.value_or("-"));
    Pair p;
    const size_t ops = op_types(p.e()).size();
    auto r = resolve_conflict(p.e(), p.id, c.strategy, c.winner, std::nullopt, std::string("note"));
    if (c.error) {
      ASSERT_FALSE(r.ok());
      std::string want = *c.error;
      if (auto at = want.find("{id}"); at != std::string::npos) want.replace(at, 4, p.id);
      EXPECT_EQ(r.error().display(), want);
      EXPECT_EQ(op_types(p.e()).size(), ops) << "nothing is written";
      EXPECT_EQ(status_of(p.e(), "a"), "active");
      EXPECT_EQ(status_of(p.e(), "b"), "active");
      EXPECT_EQ((*get_conflict(p.e(), p.id))->status, "open");
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ(r->winner_rid, c.want_winner);
    EXPECT_EQ(r->loser_tombstoned, c.forgotten.has_value());
    EXPECT_FALSE(r->new_memory_rid.has_value());
    for (const char* rid : {"a", "b"}) {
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
    EXPECT_EQ(payload["winner_rid"], c.want_winner ? nlohmann::json(*c.want_winner) : nlohmann::json());
    EXPECT_EQ(payload["loser_rid"], c.forgotten ? nlohmann::json(*c.forgotten) : nlohmann::json());
    EXPECT_TRUE(payload["new_text"].is_null());
    EXPECT_EQ(payload["strategy"], c.strategy);
    EXPECT_FALSE(payload.contains("dismissed"));
    EXPECT_EQ(payload.size(), 8u);

    // Closed now: a second resolution is refused, a dismissal changes nothing
    // and still logs.
    auto twice = resolve_conflict(p.e(), p.id, "keep_both", std::nullopt, std::nullopt, std::nullopt);
    ASSERT_FALSE(twice.ok());
    EXPECT_EQ(twice.error().display(), "sync error: conflict " + p.id + " is already resolved");
    ASSERT_TRUE(dismiss_conflict(p.e(), p.id, std::string("late")).ok());
    EXPECT_EQ((*get_conflict(p.e(), p.id))->resolution_note, "note");
    EXPECT_EQ(payloads(p.e(), "conflict_resolve").size(), 2u);
  }
  Pair p;
  auto missing = resolve_conflict(p.e(), "nope", "keep_a", std::nullopt, std::nullopt, std::nullopt);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().display(), "memory not found: conflict: nope");
}

TEST(ConflictResolveTest, DismissalKeepsBothMemories) {
  Pair p;
  ASSERT_TRUE(p.e().dismiss_conflict(p.id, std::nullopt).ok());
  auto row = *get_conflict(p.e(), p.id);
  EXPECT_EQ(row->status, "dismissed");
  EXPECT_EQ(row->strategy, "keep_both");
  EXPECT_FALSE(row->winner_rid.has_value());
  EXPECT_EQ(status_of(p.e(), "a"), "active");
  auto payload = payloads(p.e(), "conflict_resolve").back();
  nlohmann::json want = {{"conflict_id", p.id},
                         {"dismissed", true},
                         {"resolution_note", nullptr},
                         {"resolved_at", row->resolved_at.value()},
                         {"resolved_by", p.e().actor_id()},
                         {"strategy", "keep_both"}};
  EXPECT_EQ(payload, want);
  ASSERT_TRUE(p.e().dismiss_conflict("no-such-conflict", std::string("n")).ok());
  EXPECT_EQ(payloads(p.e(), "conflict_resolve").size(), 2u);
}

class ScriptedEmbedder : public Embedder {
 public:
  explicit ScriptedEmbedder(std::optional<std::vector<float>> answer) : answer_(std::move(answer)) {}
  EmbedResult<std::vector<float>> embed(const std::string&) const override {
    if (!answer_) return EmbedderError{"embedder down"};
    return *answer_;
  }
  EmbedResult<std::vector<std::vector<float>>> embed_batch(const std::vector<std::string>& texts) const override {
    if (!answer_) return EmbedderError{"embedder down"};
    return std::vector<std::vector<float>>(texts.size(), *answer_);
  }
  size_t dim() const override { return 4; }

 private:
  std::optional<std::vector<float>> answer_;
};

TEST(ConflictResolveTest, MergeEmbedsSealsAndForgetsBoth) {
  struct Case {
    bool encrypted;
    std::optional<std::vector<float>> embedder;  // none: no embedder attached
    std::vector<float> want_vector;
  };
  const std::vector<float> v = {0.5f, 0.5f, 0.5f, 0.5f};
  const Case cases[] = {{false, std::nullopt, {0, 0, 0, 0}}, {true, std::nullopt, {0, 0, 0, 0}}, {true, v, v}};
  const std::string text = "Merged: the kettle sits on the right shelf";
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.encrypted ? "encrypted" : "plain") + (c.embedder ? " embedder" : ""));
    Pair p(c.encrypted);
    if (c.embedder) {
      ASSERT_TRUE(p.e().set_embedder(std::make_shared<ScriptedEmbedder>(c.embedder)).ok());
    }
    auto r = p.e().resolve_conflict(p.id, "merge", std::string("a"), text, std::nullopt);
    ASSERT_TRUE(r.ok()) << r.error().display();
    ASSERT_TRUE(r->new_memory_rid.has_value());
    EXPECT_EQ(r->winner_rid, r->new_memory_rid);
    EXPECT_TRUE(r->loser_tombstoned);
    EXPECT_EQ(status_of(p.e(), "a"), "tombstoned");
    EXPECT_EQ(status_of(p.e(), "b"), "tombstoned");
    auto merged = *get(p.e(), *r->new_memory_rid);
    ASSERT_TRUE(merged.has_value());
    EXPECT_EQ(merged->text, text);
    EXPECT_EQ(merged->memory_type, "semantic");
    EXPECT_EQ(merged->namespace_, "team");
    EXPECT_EQ(merged->metadata, (nlohmann::json{{"conflict_id", p.id}, {"merged_from", {"a", "b"}}}));
    {
      auto conn = p.e().conn();
      auto blob = conn->query_row("SELECT embedding FROM memories WHERE rid = ?1",
                                  [](const sql::Stmt& st) { return st.get_blob(0); }, *r->new_memory_rid);
      ASSERT_TRUE(blob.ok());
      Bytes plain = c.encrypted ? *p.e().decrypt_embedding(*blob) : *blob;
      EXPECT_EQ(deserialize_f32(plain), c.want_vector);
      // No operation of the log carries the merged text in plain form.
      auto plain_hits = conn->query_row("SELECT COUNT(*) FROM oplog WHERE instr(payload, ?1) > 0",
                                        [](const sql::Stmt& st) { return st.get_int(0); }, std::string("kettle"));
      EXPECT_EQ(*plain_hits > 0, !c.encrypted);
    }
    auto payload = payloads(p.e(), "conflict_resolve").back();
    EXPECT_TRUE(payload["loser_rid"].is_null());
    EXPECT_EQ(payload["winner_rid"], *r->new_memory_rid);
    EXPECT_EQ(is_sealed_payload(payload), c.encrypted);
    auto opened = open_payload(p.e().provider(), payload);
    ASSERT_TRUE(opened.ok());
    EXPECT_EQ((*opened)["new_text"], text);
  }
  // A failing embedder ends the merge before anything is written.
  Pair p;
  ASSERT_TRUE(p.e().set_embedder(std::make_shared<ScriptedEmbedder>(std::nullopt)).ok());
  const size_t ops = op_types(p.e()).size();
  auto r = p.e().resolve_conflict(p.id, "merge", std::nullopt, text, std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "inference error: embedder down");
  EXPECT_EQ(op_types(p.e()).size(), ops);
  EXPECT_EQ(int_value(p.e(), "SELECT COUNT(*) FROM memories"), 2);
  EXPECT_EQ((*get_conflict(p.e(), p.id))->status, "open");
}

TEST(ConflictResolveTest, BurndownEligibilityAndDryRun) {
  write_fixtures::SinkScope sink;
  RecallStore s(false);
  Keldarium& e = s.e();
  auto empty = e.auto_resolve_conflicts(false);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(burndown_report_json(*empty).dump(),
            R"({"dry_run":false,"open_before":0,"auto_resolved":0,"routed_to_operator":0,"sample_resolved":[],)"
            R"("errors":[]})");

  s.add({.rid = "old", .vec = {1, 0, 0, 0}, .age_secs = 500.0});
  std::vector<std::string> newer_first;
  for (int i = 0; i < 60; ++i) {
    const std::string rid = "n" + std::to_string(100 + i);
    s.add({.rid = rid, .vec = {0, 1, 0, 0}, .age_secs = 100.0});
    newer_first.insert(newer_first.begin(),
                       create_conflict(e, ConflictType::Minor, "old", rid, {}, {}, "r")->conflict_id);
  }
  s.add({.rid = "twin1", .vec = {1, 0, 0, 0}});
  s.add({.rid = "twin2", .vec = {1, 0, 0, 0}});
  s.add({.rid = "gone", .vec = {1, 0, 0, 0}, .status = "tombstoned", .age_secs = 10.0});
  {
    auto conn = e.conn();
    ASSERT_TRUE(conn->execute("UPDATE memories SET created_at = 1000 WHERE rid IN ('twin1', 'twin2')").ok());
  }
  const std::string twins =
      create_conflict(e, ConflictType::Temporal, "twin1", "twin2", {}, {}, "r", std::string("medium"))->conflict_id;
  ASSERT_TRUE(create_conflict(e, ConflictType::IdentityFact, "twin1", "old", {}, {}, "r").ok());
  ASSERT_TRUE(create_conflict(e, ConflictType::Preference, "twin1", "n100", {}, {}, "r").ok());
  ASSERT_TRUE(create_conflict(e, ConflictType::Consolidation, "twin1", "ghost", {}, {}, "r").ok());
  const std::string with_tombstoned =
      create_conflict(e, ConflictType::Minor, "old", "gone", {}, {}, "r")->conflict_id;

  const size_t ops = op_types(e).size();
  auto dry = e.auto_resolve_conflicts(true);
  ASSERT_TRUE(dry.ok()) << dry.error().display();
  EXPECT_EQ(op_types(e).size(), ops) << "a dry run writes nothing";
  EXPECT_EQ(status_of(e, "old"), "active");
  auto real = e.auto_resolve_conflicts(false);
  ASSERT_TRUE(real.ok()) << real.error().display();
  for (const ConflictBurndownReport* r : {&*dry, &*real}) {
    EXPECT_EQ(r->open_before, 65u);
    EXPECT_EQ(r->auto_resolved, 62u);
    EXPECT_EQ(r->routed_to_operator, 3u);
    ASSERT_EQ(r->sample_resolved.size(), 50u);
    EXPECT_TRUE(r->errors.empty());
  }
  EXPECT_TRUE(dry->dry_run);
  EXPECT_FALSE(real->dry_run);
  EXPECT_EQ(dry->sample_resolved, real->sample_resolved);
  // Medium before low, newest first within a rank.
  EXPECT_EQ(real->sample_resolved[0], twins);
  EXPECT_EQ(real->sample_resolved[1], with_tombstoned);
  EXPECT_EQ(real->sample_resolved[2], newer_first[0]);

  auto twin_row = *get_conflict(e, twins);
  EXPECT_EQ(twin_row->strategy, "keep_a") << "equal times keep memory a";
  EXPECT_EQ(twin_row->winner_rid, "twin1");
  EXPECT_EQ(twin_row->resolution_note, kBurndownNote);
  EXPECT_EQ(status_of(e, "twin2"), "tombstoned");
  EXPECT_EQ((*get_conflict(e, newer_first[5]))->strategy, "keep_b");
  EXPECT_EQ((*get_conflict(e, with_tombstoned))->winner_rid, "gone");
  EXPECT_EQ(status_of(e, "old"), "tombstoned");
  EXPECT_EQ(int_value(e, "SELECT COUNT(*) FROM conflicts WHERE status = 'open'"), 3);

  auto events = sink.sink->with_message("conflict burn-down complete");
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[2].target, "keldarium::audit::conflict");
  EXPECT_EQ(events[2].fields, (std::map<std::string, std::string>{
                                  {"open_before", "65"}, {"auto_resolved", "62"}, {"routed_to_operator", "3"},
                                  {"errors", "0"}}));
}

}  // namespace
