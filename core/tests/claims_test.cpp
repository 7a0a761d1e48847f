// Claim ingestion against a real engine: aliases, the stored row and its
// proposition, the derived contest and mobility state, adversarial filing and
// the failure paths, and the materializer's heuristic claims.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/diag.hpp"
#include "engine/materializer.hpp"
#include "engine/mod.hpp"
#include "engine/moves.hpp"
#include "engine/warrant.hpp"
#include "knowledge/claims.hpp"
#include "knowledge/graph_index.hpp"

namespace claims_tests {

namespace {

using namespace keldarium;
using knowledge::ClaimInput;
using knowledge::ingest_claim;

// Drives claim ingestion, the contest and mobility recomputes and the filing of moves through an
// in-memory engine, and checks the rows they leave. The fixture installs a sink that keeps
// warnings, because a recompute that fails during an ingest shows up there and not in the ingest's
// result. Tests write claims through ingest_claim or as raw SQL, the way a host would; after raw
// SQL they must call the recomputes themselves before reading a state. Reopening swaps in an empty
// database, which lets table-driven tests start each case from nothing.
struct WarnSink : diag::Sink {
  std::mutex mu;
  // Each entry pairs a message with its string fields. Fields of other types are dropped when the
  // event is copied, so a lookup of one finds an empty string.
  std::vector<std::pair<std::string, std::map<std::string, std::string>>> warnings;
  void event(const diag::Event& e) override {
    if (e.level != diag::Level::Warn) return;
    std::map<std::string, std::string> f;
    for (const auto& field : *e.fields) {
      if (auto* s = std::get_if<std::string>(&field.value)) f[std::string(field.name)] = *s;
    }
    std::lock_guard<std::mutex> lock(mu);
    warnings.emplace_back(std::string(e.message), std::move(f));
  }
  size_t count(const std::string& message) {
    std::lock_guard<std::mutex> lock(mu);
    size_t n = 0;
    for (auto& w : warnings) n += w.first == message;
    return n;
  }
};

// Whole messages are compared for equality, so these two must match the engine's text to the
// letter or the counts stay at zero.
constexpr const char* kContestWarning = "contest recompute failed during claim ingest; reconciler will retry";
constexpr const char* kMobilityWarning = "mobility recompute failed during claim ingest; reconciler will retry";

// Fills a plain asserted claim of weight 1.0, so that masses in the checks count claims directly.
// Validity window, source memory and span are left at the defaults of ClaimInput; tests that need
// them set them afterwards.
ClaimInput input(std::string src, std::string rel, std::string dst, std::string ns = "default", int32_t polarity = 1,
                 std::string extractor = "heuristic_v1") {
  ClaimInput c;
  c.source = std::move(src);
  c.relation_type = std::move(rel);
  c.target = std::move(dst);
  c.ns = std::move(ns);
  c.polarity = polarity;
  c.modality = "asserted";
  c.extractor = std::move(extractor);
  c.extractor_version = "1.0";
  c.confidence_band = "medium";
  c.weight = 1.0;
  return c;
}

class ClaimsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sink = std::make_shared<WarnSink>();
    diag::set_sink(sink, diag::Level::Warn);
    reopen();
  }
  void TearDown() override { diag::set_sink(nullptr); }

  // Assigning the new engine destroys the old one, and an in-memory database goes with it,
  // temporary triggers included. The collected warnings stay. Pointers into the old engine are
  // invalid afterwards.
  void reopen() {
    auto opened = Keldarium::open(":memory:", 4, std::nullopt);
    ASSERT_TRUE(opened.ok());
    engine = std::move(opened).value();
  }

  // Runs one or more statements separated by semicolons. The connection handle is dropped on
  // return, so the helper does not hold it between calls.
  void exec(const std::string& sql) {
    auto c = engine->conn();
    auto st = c->exec_batch(sql);
    ASSERT_TRUE(st.ok()) << sql << ": " << st.error().display();
  }
  // Reads the first column of the first row as an integer. A failed query is recorded without
  // ending the test and gives -1, which no count can equal. Real-valued columns need another
  // reader, as get_int would drop the fraction.
  int64_t scalar(const std::string& q) {
    auto c = engine->conn();
    auto v = c->query_row(q, [](const sql::Stmt& s) { return s.get_int(0); });
    EXPECT_TRUE(v.ok()) << q;
    return v.ok() ? *v : -1;
  }
  std::string text(const std::string& q) {
    auto c = engine->conn();
    auto v = c->query_row(q, [](const sql::Stmt& s) { return s.get_text(0); });
    EXPECT_TRUE(v.ok()) << q;
    return v.ok() ? *v : "";
  }
  std::string ingest(const ClaimInput& in) {
    auto id = ingest_claim(*engine, in);
    EXPECT_TRUE(id.ok()) << id.error().display();
    return id.ok() ? *id : "";
  }
  std::string proposition_of(const std::string& claim_id) {
    return text("SELECT proposition_id FROM claims WHERE claim_id = '" + claim_id + "'");
  }
  // SQLite counts the rows inserted, updated or deleted since the connection was opened, so two
  // equal readings show that no row was written in between, not even by an update to the same
  // values.
  int64_t total_changes() {
    auto c = engine->conn();
    return sqlite3_total_changes64(c->raw());
  }
  // Filing refers to this row by foreign key, so a move has to be added before anything can be
  // filed against it.
  void add_move(const std::string& move_id) {
    exec("INSERT INTO move_events (move_id, move_type, operator_version, actor_id, observability, created_at, hlc, "
         "origin_actor) VALUES ('" + move_id + "', 'analogy', '1', 'agent', 'observed', 0, zeroblob(16), 'agent')");
  }
  // This edge is how filing finds the moves of a proposition: from its claims back to the moves
  // that produced them.
  void produced(const std::string& move_id, const std::string& claim_id) {
    exec("INSERT INTO move_output_edge (move_id, claim_id) VALUES ('" + move_id + "', '" + claim_id + "')");
  }
  // A claim row as a host writes one, with the columns the engine never sets.
  void host_claim(const std::string& id, const std::string& proposition_id, int polarity, const std::string& extractor,
                  const std::string& lineage) {
    // No weight is given, so the column default applies, and no state is derived until a test asks
    // for it. The arguments are spliced into the SQL and must not contain single quotes.
    exec("INSERT INTO claims (claim_id, src, dst, rel_type, created_at, polarity, extractor, proposition_id, "
         "source_lineage) VALUES ('" + id + "', 'S', 'D', 'r', 0, " + std::to_string(polarity) + ", '" + extractor +
         "', '" + proposition_id + "', '" + lineage + "')");
  }
  // The id also serves as the source name, so p1 and p2 are different statements although
  // relation, target and namespace are the same.
  std::string host_proposition(const std::string& id) {
    exec("INSERT INTO propositions (proposition_id, src, rel_type, dst, namespace, created_at) VALUES ('" + id +
         "', '" + id + "', 'r', 'D', 'default', 0)");
    return id;
  }
  // Calls the recompute directly, so its error comes back to the test; ingest_claim turns the same
  // error into a warning.
  Result<ContestState> recompute_contest(const std::string& proposition_id) {
    auto c = engine->conn();
    return compute_contest_state_conn(*c, proposition_id, "default");
  }
  Result<MobilityState> recompute_mobility(const std::string& proposition_id) {
    auto c = engine->conn();
    return compute_write_tier_mobility_conn(*c, proposition_id, "default");
  }
  // Counts the filed rows in any status, not just those marked candidate.
  int64_t candidates() { return scalar("SELECT COUNT(*) FROM move_adversarial_instance"); }

  std::shared_ptr<WarnSink> sink;
  std::unique_ptr<Keldarium> engine;
};

TEST_F(ClaimsTest, AliasesResolveByNamespaceThenDefault) {
  struct Case {
    const char* name;
    std::vector<const char*> aliases;  // "alias|canonical|namespace"
    const char* ns;
    const char* src;
    const char* stored;
  };
  const std::vector<Case> cases = {
      {"alias in the claim's namespace", {"Bob|Robert|team"}, "team", "Bob", "Robert"},
      {"alias of another namespace is not used", {"Bob|Robert|team"}, "other", "Bob", "Bob"},
      {"default namespace is the fallback", {"Bob|Robert|team", "Bob|Bobby|default"}, "other", "Bob", "Bobby"},
      {"own namespace wins over default", {"Bob|Robert|team", "Bob|Bobby|default"}, "team", "Bob", "Robert"},
      {"one step only", {"Bob|Robert|team", "Robert|Rob|team"}, "team", "Bob", "Robert"},
      {"exact case", {"Bob|Robert|team"}, "team", "bob", "bob"},
  };
  for (const auto& c : cases) {
    reopen();
    for (const char* row : c.aliases) {
      std::string r = row;
      // The first and last bars split the row: in "Bob|Robert|team" they stand at 3 and 10, so six
      // characters from position 4 give Robert and the rest from 11 gives team.
      auto p1 = r.find('|'), p2 = r.rfind('|');
      exec("INSERT INTO entity_aliases (alias, canonical_name, namespace, created_at) VALUES ('" + r.substr(0, p1) +
           "', '" + r.substr(p1 + 1, p2 - p1 - 1) + "', '" + r.substr(p2 + 1) + "', 0)");
    }
    EXPECT_EQ(knowledge::resolve_alias(*engine, c.src, c.ns), c.stored) << c.name;
    // The same name at both ends lets one claim check the source and the target, and it must leave
    // a single entity row under the stored name.
    std::string id = ingest(input(c.src, "works_at", c.src, c.ns));
    EXPECT_EQ(text("SELECT src || '/' || dst FROM claims WHERE claim_id = '" + id + "'"),
              std::string(c.stored) + "/" + c.stored)
        << c.name;
    EXPECT_EQ(text("SELECT src FROM propositions"), c.stored) << c.name;
    EXPECT_EQ(scalar(std::string("SELECT COUNT(*) FROM entities WHERE name = '") + c.stored + "'"), 1) << c.name;
    auto payload = nlohmann::json::parse(text("SELECT payload FROM oplog WHERE op_type = 'claim'"));
    EXPECT_EQ(payload["src"], c.stored) << c.name;
    EXPECT_EQ(payload["dst"], c.stored) << c.name;
  }
}

TEST_F(ClaimsTest, IngestWritesClaimPropositionStatesGraphAndOperation) {
  // These rows exist before the claim, so the link to m-mention can only come from the ingest
  // looking back over stored memories.
  exec("INSERT INTO memories (rid, text, created_at, updated_at, last_access) VALUES "
       "('m-mention', 'Lunch with Tim today', 0, 0, 0), ('m-other', 'nothing here', 0, 0, 0)");
  ClaimInput in = input("Tim", "works_at", "Acme");
  in.weight = 0.8;
  in.source_rid = "m-source";
  in.span_start = 3;
  std::string id = ingest(in);
  ASSERT_EQ(scalar("SELECT COUNT(*) FROM claims WHERE claim_id = '" + id + "'"), 1);

  // Reading the row as one JSON array shows nulls apart from zeros and integers apart from reals.
  // The input sets no values for the last columns, from regime_tag on, so these show what a new
  // row starts with.
  EXPECT_EQ(text("SELECT json_array(src, dst, rel_type, weight, polarity, modality, valid_from, valid_to, extractor, "
                 "extractor_version, confidence_band, source_memory_rid, span_start, span_end, namespace, regime_tag, "
                 "tombstoned, self_generated, source_lineage, modality_signal) FROM claims"),
            R"(["Tim","Acme","works_at",0.8,1,"asserted",null,null,"heuristic_v1","1.0","medium","m-source",3,null,)"
            R"("default","default",0,0,"[]","text"])");
  std::string prop = proposition_of(id);
  EXPECT_EQ(text("SELECT json_array(src, rel_type, dst, namespace) FROM propositions WHERE proposition_id = '" + prop +
                 "'"),
            R"(["Tim","works_at","Acme","default"])");
  // The input names no entity types; the ingest derives them. The inner ORDER BY fixes the order
  // in which the names are joined.
  EXPECT_EQ(text("SELECT group_concat(name || ':' || entity_type || ':' || mention_count, ',') FROM "
                 "(SELECT * FROM entities ORDER BY name)"),
            "Acme:organization:1,Tim:person:1");

  // One live claim of weight 0.8 gives support 0.8, attack 0, an effective independence of 1 and
  // no flags.
  EXPECT_EQ(text("SELECT json_array(support_mass, attack_mass, support_effective_independence, live_claim_count, "
                 "heuristic_flags, derivation_version, state_status) FROM contest_state WHERE proposition_id = '" +
                 prop + "' AND regime = 'default'"),
            R"([0.8,0.0,1.0,1,0,1,"fresh"])");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM mobility_state WHERE proposition_id = '" + prop + "'"), 1);
  auto mobility = [&] {
    auto c = engine->conn();
    return read_latest_state(*c, prop, "default");
  }();
  ASSERT_TRUE(mobility.ok() && mobility->has_value());
  const MobilityState& m = **mobility;
  EXPECT_EQ(m.support_mass, 0.8);
  EXPECT_EQ(m.attack_mass, 0.0);
  // Distinct modality signals among the supporting claims, divided by six: text alone gives 1/6.
  EXPECT_DOUBLE_EQ(*m.modality_consilience, 1.0 / 6.0);
  EXPECT_EQ(m.self_gen_local, 0.0);
  for (auto absent : {m.source_diversity, m.effective_independence, m.temporal_coherence, m.transportability,
                      m.mutability, m.load_bearingness, m.self_gen_ancestral, m.contamination_risk,
                      m.novelty_isolation}) {
    // Absent means not computed, which must stay distinct from a computed zero such as
    // attack_mass. The component lists below name just the four values that were set.
    EXPECT_FALSE(absent.has_value());
  }
  EXPECT_EQ(m.tier_write_components,
            (std::vector<std::string>{"support_mass", "attack_mass", "modality_consilience", "self_gen_local"}));
  EXPECT_TRUE(m.tier_read_components.empty());
  EXPECT_TRUE(m.tier_bg_components.empty());
  EXPECT_EQ(m.formula_version, 1);
  EXPECT_EQ(m.live_claim_count, 1);
  EXPECT_EQ(m.state_status, "fresh");
  EXPECT_EQ(text("SELECT tier_write_components || tier_read_components FROM mobility_state"),
            R"(["support_mass","attack_mass","modality_consilience","self_gen_local"][])");
  EXPECT_EQ(m.content_hash.size(), 64u);

  {
    // The graph index lives in memory beside the tables, and readers take the shared side of this
    // lock. Both copies of the mention link are checked, as one could be updated without the
    // other.
    std::shared_lock lock(engine->graph_lock());
    const auto* g = engine->graph_index();
    EXPECT_EQ(g->entity_type("Tim"), "person");
    EXPECT_EQ(g->edge_count(), 1u);
    EXPECT_EQ(g->entities_for_memory("m-mention"), std::vector<std::string>{"Tim"});
  }
  EXPECT_EQ(text("SELECT group_concat(memory_rid || ':' || entity_name) FROM memory_entities"), "m-mention:Tim");

  EXPECT_EQ(text("SELECT target_rid FROM oplog WHERE op_type = 'claim'"), id);
  std::string body = text("SELECT payload FROM oplog WHERE op_type = 'claim'");
  // ordered_json keeps the keys in the order of the text. The plain json type sorts them, so the
  // order check below would pass for any order.
  auto payload = nlohmann::ordered_json::parse(body);
  std::vector<std::string> keys;
  for (auto it = payload.begin(); it != payload.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"claim_id", "confidence_band", "created_at", "dst", "extractor",
                                             "modality", "namespace", "polarity", "rel_type", "source_memory_rid",
                                             "src", "valid_from", "valid_to", "weight"}));
  EXPECT_EQ(payload["claim_id"], id);
  EXPECT_TRUE(payload["valid_from"].is_null());
  EXPECT_TRUE(payload["valid_to"].is_null());
  EXPECT_TRUE(payload["polarity"].is_number_integer());
  EXPECT_EQ(payload["source_memory_rid"], "m-source");
  // None of the values holds a space, so a space could only come from formatted output; the
  // payload must be compact.
  EXPECT_EQ(body.find(' '), std::string::npos);
}

// Memories that mention an entity of the claim are linked to it; on an
// encrypted engine a text that does not decrypt is skipped, not matched as
// ciphertext.
TEST_F(ClaimsTest, BackfillLinksMentionsAndSkipsUndecryptableTexts) {
  Key key{};
  key.fill(7);
  auto opened = Keldarium::open(":memory:", 4, key);
  ASSERT_TRUE(opened.ok());
  engine = std::move(opened).value();
  auto sealed = engine->encrypt_text("Tim said hello");
  ASSERT_TRUE(sealed.ok());
  {
    auto c = engine->conn();
    // m-sealed and m-gone share one ciphertext, so they differ only in status, which is set next.
    // m-garbled holds readable text with the name in it, which would match if the stored bytes
    // were searched directly.
    ASSERT_TRUE(c->execute("INSERT INTO memories (rid, text, created_at, updated_at, last_access) VALUES "
                           "('m-sealed', ?1, 0, 0, 0), ('m-garbled', 'Tim in plain text', 0, 0, 0), "
                           "('m-gone', ?1, 0, 0, 0)",
                           *sealed)
                    .ok());
    // A consolidated memory is left out of the backfill, although its text decrypts and mentions
    // Tim.
    ASSERT_TRUE(c->execute("UPDATE memories SET consolidation_status = 'consolidated' WHERE rid = 'm-gone'").ok());
  }
  ingest(input("Tim", "works_at", "Acme"));
  EXPECT_EQ(text("SELECT group_concat(memory_rid || ':' || entity_name) FROM memory_entities"), "m-sealed:Tim");
  {
    std::shared_lock lock(engine->graph_lock());
    EXPECT_EQ(engine->graph_index()->entities_for_memory("m-sealed"), std::vector<std::string>{"Tim"});
  }
  ASSERT_FALSE(sink->warnings.empty());
  for (auto& w : sink->warnings) EXPECT_EQ(w.second["memory_rid"], "m-garbled");
}

TEST_F(ClaimsTest, RepeatClaimKeepsTheStoredRowAndItsId) {
  ClaimInput first = input("Ann", "lives_in", "Oslo");
  first.valid_from = 100.0;
  first.source_rid = "m1";
  first.weight = 0.4;
  std::string id1 = ingest(first);

  ClaimInput second = input("Ann", "lives_in", "Oslo");
  second.confidence_band = "high";
  second.weight = 0.9;
  std::string id2 = ingest(second);

  EXPECT_EQ(id1, id2);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM claims"), 1);
  EXPECT_EQ(text("SELECT claim_id FROM claims"), id1);
  // The second claim leaves valid_from and source_rid unset. The upsert takes them over as null
  // instead of keeping 100 and m1, so a repeat replaces these details while the id stays.
  EXPECT_EQ(text("SELECT json_array(weight, valid_from, source_memory_rid, confidence_band) FROM claims"),
            R"([0.9,null,null,"high"])");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM propositions"), 1);
  // Two names counted at two ingests give 4: mentions add up though no claim row is added.
  EXPECT_EQ(scalar("SELECT SUM(mention_count) FROM entities WHERE name IN ('Ann', 'Oslo')"), 4);
  // The repeat logs an operation too, and both must carry the id of the stored row, in the target
  // and in the payload; a freshly made id would point to no claim.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM oplog WHERE op_type = 'claim' AND target_rid = '" + id1 +
                   "' AND json_extract(payload, '$.claim_id') = '" + id1 + "'"),
            2);
  // The weight changed both hashes: one more snapshot, contest row rewritten.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM mobility_state"), 2);
  EXPECT_DOUBLE_EQ(*[&] {
    auto c = engine->conn();
    return c->query_row("SELECT support_mass FROM contest_state", [](const sql::Stmt& s) { return s.get_double(0); });
  }(),
                   0.9);
}

TEST_F(ClaimsTest, WhichClaimsShareARowAndAProposition) {
  struct Case {
    const char* name;
    ClaimInput second;
    int64_t rows;
    int64_t propositions;
  };
  // Polarity and extractor separate claim rows but not propositions; namespace and relation
  // separate both. Support and attack on one statement therefore meet under one proposition, where
  // they can be weighed against each other.
  const std::vector<Case> cases = {
      {"same claim again", input("A", "uses", "B"), 1, 1},
      {"opposite polarity", input("A", "uses", "B", "default", -1), 2, 1},
      {"unknown polarity", input("A", "uses", "B", "default", 0), 2, 1},
      {"another extractor", input("A", "uses", "B", "default", 1, "agent_llm"), 2, 1},
      {"another namespace", input("A", "uses", "B", "team"), 2, 2},
      {"another relation", input("A", "depends_on", "B"), 2, 2},
  };
  for (const auto& c : cases) {
    reopen();
    ingest(input("A", "uses", "B"));
    ingest(c.second);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM claims"), c.rows) << c.name;
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM propositions"), c.propositions) << c.name;
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM contest_state"), c.propositions) << c.name;
  }

  auto c = engine->conn();
  auto p1 = knowledge::ensure_proposition(*c, "X", "r", "Y", "ns", 1.0);
  // A different last argument does not make a different proposition: the second call returns the
  // stored id.
  auto p2 = knowledge::ensure_proposition(*c, "X", "r", "Y", "ns", 2.0);
  ASSERT_TRUE(p1.ok() && p2.ok());
  EXPECT_EQ(*p1, *p2);
  EXPECT_EQ(p1->size(), 36u);
  EXPECT_EQ(*c->query_row("SELECT COUNT(*) FROM propositions WHERE src = 'X'",
                          [](const sql::Stmt& s) { return s.get_int(0); }),
            1);
}

TEST_F(ClaimsTest, UnchangedClaimSetReusesBothStates) {
  std::string prop = proposition_of(ingest(input("A", "uses", "B")));
  auto stored_contest = recompute_contest(prop);
  auto stored_mobility = recompute_mobility(prop);
  ASSERT_TRUE(stored_contest.ok() && stored_mobility.ok());

  int64_t before = total_changes();
  auto contest = recompute_contest(prop);
  auto mobility = recompute_mobility(prop);
  ASSERT_TRUE(contest.ok() && mobility.ok());
  // With the same claims the content hash matches, and the stored state is returned without a
  // write, so even computed_at stays as it was.
  EXPECT_EQ(total_changes(), before);
  EXPECT_EQ(*contest, *stored_contest);
  EXPECT_EQ(*mobility, *stored_mobility);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM mobility_state"), 1);
}

TEST_F(ClaimsTest, StaleStoredStateIsRecomputedEvenWithAMatchingHash) {
  struct Case {
    const char* name;
    const char* contest_update;
    const char* mobility_update;
  };
  // A stored state is reused only if its status is fresh and its version is the current one. The
  // claims are unchanged in these cases, so the hash alone would call for reuse.
  const std::vector<Case> cases = {
      {"stale formula", "UPDATE contest_state SET state_status = 'stale_formula'",
       "UPDATE mobility_state SET state_status = 'stale_formula'"},
      {"failed", "UPDATE contest_state SET state_status = 'failed'",
       "UPDATE mobility_state SET state_status = 'failed'"},
      {"recomputing", "UPDATE contest_state SET state_status = 'recomputing'",
       "UPDATE mobility_state SET state_status = 'recomputing'"},
      {"other version", "UPDATE contest_state SET derivation_version = 2",
       "UPDATE mobility_state SET formula_version = 2"},
  };
  for (const auto& c : cases) {
    reopen();
    std::string prop = proposition_of(ingest(input("A", "uses", "B")));
    // The appended text extends the SET list. 42 and 0 are planted values: if the stored row were
    // reused, they would come back where 1.0 and a positive time are expected.
    exec(std::string(c.contest_update) + ", support_mass = 42, computed_at = 0");
    exec(c.mobility_update);
    auto contest = recompute_contest(prop);
    auto mobility = recompute_mobility(prop);
    ASSERT_TRUE(contest.ok() && mobility.ok()) << c.name;
    EXPECT_EQ(contest->state_status, "fresh") << c.name;
    EXPECT_DOUBLE_EQ(contest->support_mass, 1.0) << c.name;
    EXPECT_GT(contest->computed_at, 0) << c.name;
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM contest_state WHERE state_status = 'fresh' AND support_mass = 1.0 AND "
                     "derivation_version = 1"),
              1)
        << c.name;
    // Contest state is one row rewritten in place; mobility keeps its history, so the recompute
    // adds a second snapshot.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM mobility_state"), 2) << c.name;
    EXPECT_EQ(mobility->state_status, "fresh") << c.name;
  }
}

// A snapshot stamped while the clock stood ahead (a file from a machine whose
// clock ran fast, or a clock set back since) must not stay the current one:
// every later snapshot is the newest, and an unchanged claim set after it
// writes nothing more.
TEST_F(ClaimsTest, SnapshotAfterOneStampedAheadOfTheClockIsTheCurrentOne) {
  struct Case {
    const char* name;
    const char* ahead;
  };
  // SQLite reads 9e999 as infinity, so in the last case no later timestamp exists that the new
  // snapshot could be given.
  const std::vector<Case> cases = {
      {"a day ahead", "snapshot_ts + 86400"},
      {"a second ahead", "snapshot_ts + 1"},
      {"stamped at the end of time", "9e999"},
  };
  for (const auto& c : cases) {
    reopen();
    std::string prop = proposition_of(ingest(input("A", "uses", "B")));
    exec(std::string("UPDATE mobility_state SET snapshot_ts = ") + c.ahead);
    // Changes the mobility hash, so the recompute has to write a snapshot instead of returning the
    // stored one.
    exec("UPDATE claims SET modality_signal = 'image'");
    auto changed = recompute_mobility(prop);
    ASSERT_TRUE(changed.ok()) << c.name << ": " << changed.error().display();
    {
      auto conn = engine->conn();
      auto current = read_latest_state(*conn, prop, "default");
      ASSERT_TRUE(current.ok() && current->has_value()) << c.name;
      EXPECT_EQ((*current)->content_hash, changed->content_hash) << c.name;
      EXPECT_EQ((*current)->snapshot_ts, changed->snapshot_ts) << c.name;
    }
    const int64_t rows = scalar("SELECT COUNT(*) FROM mobility_state");
    auto again = recompute_mobility(prop);
    ASSERT_TRUE(again.ok()) << c.name;
    // If the snapshot stamped ahead still counted as the latest, its hash would not match the
    // claims and a further recompute would add another row.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM mobility_state"), rows) << c.name;
    EXPECT_EQ(again->content_hash, changed->content_hash) << c.name;
  }
}

// Columns only a host writes feed the mobility hash; window and namespace
// feed the contest hash.
TEST_F(ClaimsTest, EachStateFollowsOnlyItsOwnColumns) {
  struct Case {
    const char* name;
    const char* update;
    bool contest_rewritten;
    bool new_snapshot;
  };
  // A tombstone takes the claim out of the live set that both states read, and lineage feeds both
  // hashes. The other four must leave one state untouched, or unrelated edits would cause needless
  // snapshots or rewrites.
  const std::vector<Case> cases = {
      {"self_generated", "UPDATE claims SET self_generated = 1", false, true},
      {"modality_signal", "UPDATE claims SET modality_signal = 'image'", false, true},
      {"validity window", "UPDATE claims SET valid_to = 50", true, false},
      {"namespace", "UPDATE claims SET namespace = 'team'", true, false},
      {"tombstone", "UPDATE claims SET tombstoned = 1", true, true},
      {"lineage", "UPDATE claims SET source_lineage = '[\"x\"]'", true, true},
  };
  for (const auto& c : cases) {
    reopen();
    std::string prop = proposition_of(ingest(input("A", "uses", "B")));
    std::string hash = text("SELECT content_hash FROM contest_state");
    exec(c.update);
    ASSERT_TRUE(recompute_contest(prop).ok()) << c.name;
    ASSERT_TRUE(recompute_mobility(prop).ok()) << c.name;
    EXPECT_EQ(text("SELECT content_hash FROM contest_state") != hash, c.contest_rewritten) << c.name;
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM mobility_state"), c.new_snapshot ? 2 : 1) << c.name;
  }
}

TEST_F(ClaimsTest, MobilityComponents) {
  std::string prop = host_proposition("p1");
  exec("INSERT INTO claims (claim_id, src, dst, rel_type, created_at, polarity, extractor, proposition_id, weight, "
       "modality_signal, self_generated) VALUES "
       "('c1', 'S', 'D', 'r', 0, 1, 'e1', 'p1', 1.0, 'text', 1), "
       "('c2', 'S', 'D', 'r', 0, 1, 'e2', 'p1', 1.0, 'image', 0), "
       "('c3', 'S', 'D', 'r', 0, 1, 'e3', 'p1', 1.0, 'text', 0), "
       "('c4', 'S', 'D', 'r', 0, -1, 'e4', 'p1', 0.5, 'code', 1), "
       "('c5', 'S', 'D', 'r', 0, 0, 'e5', 'p1', 0.5, 'audio', 1)");
  auto m = recompute_mobility(prop);
  ASSERT_TRUE(m.ok()) << m.error().display();
  // c1, c2 and c3 support with 1.0 each and c4 attacks with 0.5. c5 has polarity 0 and adds to
  // neither mass, but still counts as a live claim.
  EXPECT_DOUBLE_EQ(*m->support_mass, 3.0);
  EXPECT_DOUBLE_EQ(*m->attack_mass, 0.5);
  // Only supports count: text, image and text are two distinct signals, so 2/6. The code signal on
  // the attack and audio on the neutral claim do not raise it.
  EXPECT_DOUBLE_EQ(*m->modality_consilience, 2.0 / 6.0);
  // c1 is the one self-generated claim among three supports; c4 and c5 are marked too but do not
  // support.
  EXPECT_DOUBLE_EQ(*m->self_gen_local, 1.0 / 3.0);
  EXPECT_EQ(m->live_claim_count, 5);
  EXPECT_FALSE(m->effective_independence.has_value());

  // Attacks only: the support-side components are zero, not absent.
  host_proposition("p2");
  exec("INSERT INTO claims (claim_id, src, dst, rel_type, created_at, polarity, extractor, proposition_id, weight) "
       "VALUES ('d1', 'S2', 'D', 'r', 0, -1, 'e', 'p2', 0.7)");
  auto attacks = recompute_mobility("p2");
  ASSERT_TRUE(attacks.ok());
  EXPECT_EQ(*attacks->support_mass, 0.0);
  EXPECT_DOUBLE_EQ(*attacks->attack_mass, 0.7);
  EXPECT_EQ(*attacks->modality_consilience, 0.0);
  // With no supports the self-generated share has a zero divisor; the result is defined as 0.
  EXPECT_EQ(*attacks->self_gen_local, 0.0);

  // A component list that is not a JSON array of strings reads as empty.
  exec("UPDATE mobility_state SET tier_write_components = '[1]', tier_read_components = 'nope' WHERE "
       "proposition_id = 'p2'");
  auto c = engine->conn();
  auto read = read_latest_state(*c, "p2", "default");
  ASSERT_TRUE(read.ok() && read->has_value());
  EXPECT_TRUE((*read)->tier_write_components.empty());
  EXPECT_TRUE((*read)->tier_read_components.empty());
}

TEST_F(ClaimsTest, NewlySetFlagsFileEachMoveOnce) {
  std::string prop = host_proposition("p1");
  add_move("M1");
  add_move("M2");
  host_claim("c1", prop, 1, "e1", R"(["x"])");
  produced("M1", "c1");
  ASSERT_TRUE(recompute_contest(prop).ok());
  EXPECT_EQ(candidates(), 0);  // no attack yet

  struct Step {
    const char* name;
    const char* sql;
    // The masked value, so kFlagSameSourceConflict or 0, not a bit position.
    int64_t flags_bit1;
    int64_t filed;
  };
  // Filing happens when the flag goes from clear to set. c2 shares the lineage of c1 with opposite
  // polarity, so M1 is filed. M2 arrives while the flag is up and waits. Tombstoning c2 clears the
  // flag and leaves the filed row; restoring c2 raises it again, M1 is skipped and M2 makes the
  // count 2.
  const std::vector<Step> steps = {
      {"same-source attack raises the flag",
       "INSERT INTO claims (claim_id, src, dst, rel_type, created_at, polarity, extractor, proposition_id, "
       "source_lineage) VALUES ('c2', 'S', 'D', 'r', 0, -1, 'e2', 'p1', '[\"x\"]')",
       kFlagSameSourceConflict, 1},
      {"flag still set: nothing filed",
       "INSERT INTO claims (claim_id, src, dst, rel_type, created_at, polarity, extractor, proposition_id) "
       "VALUES ('c3', 'S', 'D', 'r', 0, 1, 'e3', 'p1'); INSERT INTO move_output_edge (move_id, claim_id) "
       "VALUES ('M2', 'c3')",
       kFlagSameSourceConflict, 1},
      {"flag cleared", "UPDATE claims SET tombstoned = 1 WHERE claim_id = 'c2'", 0, 1},
      {"flag set again files only the move not yet filed", "UPDATE claims SET tombstoned = 0 WHERE claim_id = 'c2'",
       kFlagSameSourceConflict, 2},
  };
  for (const auto& s : steps) {
    exec(s.sql);
    auto state = recompute_contest(prop);
    ASSERT_TRUE(state.ok()) << s.name;
    EXPECT_EQ(state->heuristic_flags & kFlagSameSourceConflict, s.flags_bit1) << s.name;
    EXPECT_EQ(candidates(), s.filed) << s.name;
  }
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM move_adversarial_instance WHERE move_id = 'M1'"), 1);
  EXPECT_EQ(text("SELECT traced_root_cause FROM move_adversarial_instance WHERE move_id = 'M2'"),
            "auto-generated: proposition p1 contest flag transitioned for move M2");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM move_adversarial_instance WHERE status = 'candidate' AND discovered_via = "
                   "'contradiction' AND discovered_at = created_at AND generalized_lesson IS NULL"),
            2);
}

TEST_F(ClaimsTest, SameArtifactConflictFromIngestFilesTheMove) {
  ClaimInput support = input("Ann", "works_at", "Acme");
  support.source_rid = "m1";
  std::string c1 = ingest(support);
  // The move comes after the first ingest, so it is the recompute inside the second ingest that
  // has to find it.
  add_move("M1");
  produced("M1", c1);
  ClaimInput attack = input("Ann", "works_at", "Acme", "default", -1, "agent_llm");
  attack.source_rid = "m1";
  ingest(attack);
  // An exact match: the same-source flag stays clear although both claims name m1, and ingested
  // claims carry an empty source_lineage.
  EXPECT_EQ(scalar("SELECT heuristic_flags FROM contest_state"),
            kFlagSameArtifactExtractorConflict | kFlagPresentTenseConflict);
  EXPECT_EQ(scalar("SELECT same_artifact_extractor_polarity_conflict_count FROM contest_state"), 1);
  EXPECT_EQ(candidates(), 1);
}

TEST_F(ClaimsTest, FilingSkipsMovesAlreadyFiledThroughAContradiction) {
  std::string prop = host_proposition("p1");
  for (const char* m : {"M1", "M2", "M3"}) add_move(m);
  host_claim("c1", prop, 1, "e1", "[]");
  host_claim("c2", prop, -1, "e2", "[]");
  host_claim("c3", prop, 1, "e3", "[]");
  produced("M1", "c1");
  produced("M1", "c2");
  produced("M2", "c3");
  produced("M3", "c3");
  // What counts is a row for the move found through a contradiction, whatever its status. M2 has
  // one, though rejected; the row of M3 came from an audit, so M3 gets a second one.
  exec("INSERT INTO move_adversarial_instance (instance_id, move_id, status, discovered_via, discovered_at, "
       "created_at) VALUES ('i2', 'M2', 'rejected', 'contradiction', 0, 0), "
       "('i3', 'M3', 'confirmed', 'human_audit', 0, 0)");
  auto c = engine->conn();
  ASSERT_TRUE(auto_file_adversarial_for_proposition(*c, prop).ok());
  auto count = [&](const char* move, const char* via) {
    return *c->query_row("SELECT COUNT(*) FROM move_adversarial_instance WHERE move_id = ?1 AND discovered_via = ?2",
                         [](const sql::Stmt& s) { return s.get_int(0); }, move, via);
  };
  EXPECT_EQ(count("M1", "contradiction"), 1);
  EXPECT_EQ(count("M2", "contradiction"), 1);  // the rejected one, nothing new
  EXPECT_EQ(count("M3", "contradiction"), 1);  // another route of discovery does not count

  // A proposition no move produced anything for: nothing to file.
  ASSERT_TRUE(c->execute("INSERT INTO propositions (proposition_id, src, rel_type, dst, created_at) VALUES "
                         "('p2', 'a', 'b', 'c', 0)")
                  .ok());
  int64_t before = sqlite3_total_changes64(c->raw());
  EXPECT_TRUE(auto_file_adversarial_for_proposition(*c, "p2").ok());
  EXPECT_EQ(sqlite3_total_changes64(c->raw()), before);
}

// A filing that fails leaves the row "failed", and the next recompute, with
// or without a new claim, files again.
TEST_F(ClaimsTest, FailedFilingIsFiledOnTheNextRecompute) {
  enum class Retry { NewClaim, BareRecompute };
  for (Retry retry : {Retry::NewClaim, Retry::BareRecompute}) {
    reopen();
    // The sink outlives reopen, so the warnings of the previous round must go before they are
    // counted.
    sink->warnings.clear();
    ClaimInput support = input("Ann", "works_at", "Acme");
    support.source_rid = "m1";
    std::string c1 = ingest(support);
    add_move("M1");
    produced("M1", c1);
    // Stands in for a filing failure. The trigger aborts the insert of the instance, while the
    // contest row itself can still be written.
    exec("CREATE TEMP TRIGGER block_filing BEFORE INSERT ON move_adversarial_instance BEGIN "
         "SELECT RAISE(ABORT, 'filing blocked'); END");

    ClaimInput attack = input("Ann", "works_at", "Acme", "default", -1, "agent_llm");
    attack.source_rid = "m1";
    ingest(attack);  // the write itself succeeds
    EXPECT_EQ(sink->count(kContestWarning), 1u);
    EXPECT_EQ(text("SELECT state_status FROM contest_state"), "failed");
    // The flag is already stored, so at the retry it is not newly set. The failed status is what
    // makes the next recompute file again; without it the move would stay unfiled.
    EXPECT_EQ(scalar("SELECT heuristic_flags & 8 FROM contest_state"), 8);
    EXPECT_EQ(candidates(), 0);

    exec("DROP TRIGGER block_filing");
    if (retry == Retry::NewClaim) {
      ingest(input("Ann", "works_at", "Acme", "default", 1, "manual"));
    } else {
      ASSERT_TRUE(recompute_contest(proposition_of(c1)).ok());
    }
    EXPECT_EQ(candidates(), 1);
    EXPECT_EQ(text("SELECT state_status FROM contest_state"), "fresh");
    // Fresh now: a further recompute files nothing more.
    ASSERT_TRUE(recompute_contest(proposition_of(c1)).ok());
    EXPECT_EQ(candidates(), 1);
  }
}

TEST_F(ClaimsTest, ForeignKeysRefuseStatesAndFilingsWithoutTheirRows) {
  // With no claims to read, the recompute still gets as far as writing its row, and the foreign
  // key refuses it.
  auto contest = recompute_contest("no-such-proposition");
  ASSERT_FALSE(contest.ok());
  EXPECT_EQ(contest.error().display(), "database error: FOREIGN KEY constraint failed");
  auto mobility = recompute_mobility("no-such-proposition");
  ASSERT_FALSE(mobility.ok());
  EXPECT_EQ(mobility.error().display(), "database error: FOREIGN KEY constraint failed");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM contest_state"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM mobility_state"), 0);

  // An output edge naming a move the host never recorded.
  std::string prop = host_proposition("p1");
  host_claim("c1", prop, 1, "e1", "[]");
  exec("PRAGMA foreign_keys = OFF; INSERT INTO move_output_edge (move_id, claim_id) VALUES ('ghost', 'c1'); "
       "PRAGMA foreign_keys = ON");
  auto c = engine->conn();
  auto filed = auto_file_adversarial_for_proposition(*c, prop);
  ASSERT_FALSE(filed.ok());
  EXPECT_EQ(filed.error().display(), "database error: FOREIGN KEY constraint failed");
}

// A failing statement undoes the whole claim: its proposition, row,
// entities and operation go together, so a claim is never kept without the
// operation that records it. The recomputes alone may fail without failing
// the write.
TEST_F(ClaimsTest, IngestFailuresLeaveNothingOfTheClaim) {
  struct Case {
    const char* name;
    const char* table;
    bool ok;
    // Row counts expected after the call. A success leaves two entities, Ann and Acme.
    int64_t propositions, claims, entities, ops;
    const char* warning;
  };
  // Just the two state tables may fail without an error, because a state can be derived again from
  // the claims; a lost claim or operation could not.
  const std::vector<Case> cases = {
      {"proposition insert", "propositions", false, 0, 0, 0, 0, nullptr},
      {"claim upsert", "claims", false, 0, 0, 0, 0, nullptr},
      {"entity upsert", "entities", false, 0, 0, 0, 0, nullptr},
      {"mobility snapshot", "mobility_state", true, 1, 1, 2, 1, kMobilityWarning},
      {"contest row", "contest_state", true, 1, 1, 2, 1, kContestWarning},
      {"claim operation", "oplog", false, 0, 0, 0, 0, nullptr},
  };
  for (const auto& c : cases) {
    reopen();
    sink->warnings.clear();
    // A BEFORE INSERT trigger also fires for the insert of an upsert, so it reaches the claims and
    // entities tables too.
    exec(std::string("CREATE TEMP TRIGGER fail_insert BEFORE INSERT ON ") + c.table +
         " BEGIN SELECT RAISE(ABORT, 'injected'); END");
    auto id = ingest_claim(*engine, input("Ann", "works_at", "Acme"));
    ASSERT_EQ(id.ok(), c.ok) << c.name;
    if (!c.ok) {
      EXPECT_EQ(id.error().display(), "database error: injected") << c.name;
    }
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM propositions"), c.propositions) << c.name;
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM claims"), c.claims) << c.name;
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM entities"), c.entities) << c.name;
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM oplog WHERE op_type = 'claim'"), c.ops) << c.name;
    if (c.warning) {
      ASSERT_EQ(sink->count(c.warning), 1u) << c.name;
      EXPECT_EQ(sink->warnings[0].second["error"], "database error: injected") << c.name;
      EXPECT_EQ(sink->warnings[0].second["regime"], "default") << c.name;
    }
  }
}

TEST_F(ClaimsTest, MaterializerTurnsARecordedTextIntoAClaim) {
  auto op = engine->log_op_pending("materialize_record_post", std::nullopt,
                                   {{"rid", "m1"}, {"text", "Tim works at Acme"}, {"namespace", "team"}}, std::nullopt,
                                   std::nullopt);
  ASSERT_TRUE(op.ok());
  ASSERT_EQ(*apply_pending_ops_once(*engine, 64), 1u);

  // The pending operation holds just a rid, a text and a namespace. Relation, extractor and weight
  // come from the materializer, which passes the rid on as the source memory.
  EXPECT_EQ(text("SELECT json_array(src, rel_type, dst, namespace, extractor, extractor_version, source_memory_rid, "
                 "weight) FROM claims"),
            R"(["Tim","works_at","Acme","team","heuristic_v1","1.0","m1",1.0])");
  std::string prop = text("SELECT proposition_id FROM propositions WHERE src = 'Tim' AND namespace = 'team'");
  EXPECT_EQ(text("SELECT proposition_id FROM claims"), prop);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM contest_state WHERE proposition_id = '" + prop +
                   "' AND state_status = 'fresh' AND live_claim_count = 1"),
            1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM mobility_state WHERE proposition_id = '" + prop + "' AND support_mass = 1.0"),
            1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM oplog WHERE op_type = 'claim'"), 1);

  // The same text again finds the live relation and ingests nothing.
  ASSERT_TRUE(engine
                  ->log_op_pending("materialize_record_post", std::nullopt,
                                   {{"rid", "m2"}, {"text", "Tim works at Acme"}, {"namespace", "team"}},
                                   std::nullopt, std::nullopt)
                  .ok());
  ASSERT_EQ(*apply_pending_ops_once(*engine, 64), 1u);
  // A repeat ingest would have logged a second claim operation even without adding a row, so the
  // count of 1 shows that the ingest was skipped.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM oplog WHERE op_type = 'claim'"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM mobility_state"), 1);
}

}  // namespace

}  // namespace claims_tests
