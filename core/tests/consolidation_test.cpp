// Clustering helpers and the consolidation pass: the numeric and text
// helpers on worked examples, the clustering rules, the summary fields, the
// edge copies, dry runs, a cluster as one unit under injected failures, and
// members that another writer changed after the clusters were read.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>

#include "base/blob.hpp"
#include "cognition/clustering.hpp"
#include "cognition/consolidation.hpp"
#include "engine/embedding_hash.hpp"
#include "engine/graph_ops.hpp"
#include "engine/payload.hpp"
#include "write_fixtures.hpp"

namespace consolidation_tests {

namespace {

using namespace keldarium;
using namespace write_fixtures;
using nlohmann::json;
namespace cons = keldarium::consolidate;

// Number of components in the embeddings of the pass tests; the engines are opened with the same
// number.
constexpr uint64_t kDim = 4;
// Seconds in a day. mem takes a creation time in days and stores seconds, while the clustering
// window is given in days, as the 7.0 passed to find_clusters.
constexpr double kDay = 86400.0;

// Builds an input for the clustering helpers without an engine. An empty text is replaced by the
// rid, so a test that needs an empty text has to set it on the result afterwards.
MemoryWithEmbedding mem(const std::string& rid, std::vector<float> v, double created_days = 0.0,
                        double importance = 0.5, const std::string& text = "") {
  MemoryWithEmbedding m;
  m.rid = rid;
  m.text = text.empty() ? rid : text;
  m.embedding = std::move(v);
  m.created_at = created_days * kDay;
  m.importance = importance;
  return m;
}

TEST(ClusteringTest, CosineMeanAndSummaryExamples) {
  struct Cos {
    std::vector<float> a, b;
    double expected;
  };
  // Vectors of different lengths are compared as if the shorter one were padded with zeros: {1, 1}
  // against {1, 1, 1, 1} is 2 / (√2 × 2), about 0.7071. A zero or empty vector gives 0.0, where a
  // plain division by its length would give NaN.
  const Cos cosines[] = {{{3, 4}, {3, 4, 0}, 1.0},
                         {{1, 1}, {1, 1, 1, 1}, 0.7071067811865475},
                         {{0, 0}, {1, 1}, 0.0},
                         {{}, {}, 0.0}};
  for (const Cos& c : cosines) EXPECT_DOUBLE_EQ(cons::cosine_similarity(c.a, c.b), c.expected);

  // The first member sets the length of the mean, and the divisor is the number of members even
  // where one lacks the component: (1 + 3) / 2 = 2 and (2 + 0) / 2 = 1.
  std::vector<MemoryWithEmbedding> two = {mem("a", {1, 2}), mem("b", {3})};
  EXPECT_EQ(cons::mean_embedding(two), (std::vector<float>{2, 1}));
  // Now the first member is the shorter one, so the 9 in the second member has no place in the
  // mean and is dropped.
  std::vector<MemoryWithEmbedding> longer = {mem("a", {1}), mem("b", {3, 9})};
  EXPECT_EQ(cons::mean_embedding(longer), (std::vector<float>{2}));

  struct Summary {
    std::vector<std::pair<std::string, double>> members;
    std::string expected;
  };
  // The most important text leads, untrimmed; the others follow after " | " unless they are blank
  // or, once trimmed, equal to the lead. The lead is compared as it stands, so "x" swallows " x "
  // but " a " does not swallow "a". Two equal texts behind the lead both stay, a tie keeps the
  // input order, and a blank lead is kept.
  const Summary summaries[] = {
      {{{"a", 0.5}, {"  b  ", 0.9}, {"", 0.1}}, "  b   | a"},
      {{{"x", 0.9}, {" x ", 0.5}}, "x"},
      {{{"x", 0.9}, {"y", 0.5}, {"y", 0.4}}, "x | y | y"},
      {{{"p", 0.5}, {"q", 0.5}}, "p | q"},
      {{{"a", 0.9}, {" a ", 0.5}}, "a"},
      {{{" a ", 0.9}, {"a", 0.5}}, " a  | a"},
      {{{"solo", 0.1}, {"   ", 0.9}}, "    | solo"},
      {{}, ""},
  };
  for (const Summary& s : summaries) {
    std::vector<MemoryWithEmbedding> ms;
    for (const auto& [text, imp] : s.members) {
      ms.push_back(mem("r", {1}, 0, imp));
      // Set directly, because mem would turn an empty text into "r".
      ms.back().text = text;
    }
    EXPECT_EQ(cons::extractive_summary(ms), s.expected);
  }
}

TEST(ClusteringTest, DecodeRowToleratesBadMetadataAndTrailingBytes) {
  StoredMemoryRow row;
  row.rid = "r";
  row.metadata = "not json";
  row.embedding = serialize_f32(std::vector<float>{1.5f, -2.0f});
  // Two extra bytes are less than one float and must be ignored, not decoded or refused. Metadata
  // that does not parse likewise becomes an empty object and does not fail the row.
  row.embedding.push_back(7);
  row.embedding.push_back(7);
  auto m = cons::decode_memory_row(row, std::nullopt);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->embedding, (std::vector<float>{1.5f, -2.0f}));
  EXPECT_EQ(m->metadata, json::object());
}

TEST(ClusteringTest, ClusteringRules) {
  const std::vector<float> v = {1, 0, 0, 0};
  // 0.6 exactly against v: 0.6 / (1 × 1).
  const std::vector<float> at_threshold = {0.6f, 0.8f, 0, 0};
  // Leaving sets unset is not the same as giving an empty map: the first passes a null pointer to
  // find_clusters, the second a map without entries.
  struct Case {
    std::string name;
    std::vector<MemoryWithEmbedding> mems;
    std::optional<EntitySets> sets;
    uint64_t min_size, max_size;
    double threshold;
    std::vector<std::vector<std::string>> expected;
  };
  // In the dropped case A and B score 0.8, so B joins A, but two members are under the minimum of
  // 3. B against C scores 0.6, which would pass 0.55 and give B, C, D if B were free. The equal
  // threshold case takes its limit from cosine_similarity itself, so both sides come from the same
  // arithmetic. The reversed input still yields A before B, so creation time and not position
  // picks the seed.
  const Case cases[] = {
      {"window", {mem("A", v, 0), mem("B", v, 1), mem("C", v, 10)}, std::nullopt, 2, 10, 0.5, {{"A", "B"}}},
      {"newest first clusters the same", {mem("C", v, 10), mem("B", v, 1), mem("A", v, 0)}, std::nullopt, 2, 10, 0.5,
       {{"A", "B"}}},
      {"window edge is inside", {mem("A", v, 0), mem("B", v, 7)}, std::nullopt, 2, 10, 0.5, {{"A", "B"}}},
      {"equal threshold joins",
       {mem("A", v, 0), mem("B", {at_threshold[0], at_threshold[1], 0, 0}, 1)},
       std::nullopt, 2, 10, cons::cosine_similarity(v, at_threshold), {{"A", "B"}}},
      {"entity gate refuses disjoint sets", {mem("A", v, 0), mem("B", v, 1)},
       EntitySets{{"A", {"alice"}}, {"B", {"bob"}}}, 2, 10, 0.5, {}},
      {"unlinked candidate passes the gate", {mem("A", v, 0), mem("B", v, 1)}, EntitySets{{"A", {"alice"}}}, 2, 10,
       0.5, {{"A", "B"}}},
      {"empty map passes", {mem("A", v, 0), mem("B", v, 1)}, EntitySets{}, 2, 10, 0.5, {{"A", "B"}}},
      {"max size 1 still takes one", {mem("A", v, 0), mem("B", v, 1), mem("C", v, 2)}, std::nullopt, 2, 1, 0.5,
       {{"A", "B"}}},
      {"max size 3 of five",
       {mem("A", v, 0), mem("B", v, 1), mem("C", v, 2), mem("D", v, 3), mem("E", v, 4)},
       std::nullopt, 2, 3, 0.5, {{"A", "B", "C"}, {"D", "E"}}},
      // [A, B] is dropped; B stays taken, so [B, C, D] never forms.
      {"dropped cluster keeps its members taken",
       {mem("A", v, 0), mem("B", {0.8f, 0.6f, 0, 0}, 1), mem("C", {0, 1, 0, 0}, 2), mem("D", {0, 1, 0, 0}, 3)},
       std::nullopt, 3, 10, 0.55, {}},
      {"fewer than minimum", {mem("A", v, 0)}, std::nullopt, 2, 10, 0.5, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto clusters = cons::find_clusters(c.mems, c.sets ? &*c.sets : nullptr, c.min_size, c.max_size, c.threshold, 7.0);
    std::vector<std::vector<std::string>> got;
    // A cluster holds positions in the input vector; they are turned into rids so that the
    // expected lists read the same whatever the input order.
    for (const auto& cl : clusters) {
      got.emplace_back();
      for (size_t p : cl) got.back().push_back(c.mems[p].rid);
    }
    EXPECT_EQ(got, c.expected);
  }
}

// ---- The pass on an engine ----

std::string rec(Keldarium& e, const std::string& text, std::vector<float> v, double importance, double valence = 0.0,
                double half_life = 604800.0, const std::string& ns = "default") {
  RecordInput in;
  in.text = text;
  in.embedding = std::move(v);
  in.valence = valence;
  in.half_life = half_life;
  in.namespace_ = ns;
  auto rid = record(e, in);
  // EXPECT and not ASSERT, because ASSERT_TRUE returns without a value and cannot be used in a
  // function that returns a string. A failed record gives an empty rid.
  EXPECT_TRUE(rid.ok()) << (rid.ok() ? "" : rid.error().display());
  // The stored importance is the example's own, not the calibrated one.
  auto c = e.conn();
  // Written with plain SQL, past the engine, so the scoring cache keeps the importance it got when
  // the memory was recorded.
  EXPECT_TRUE(c->execute("UPDATE memories SET importance = ?1 WHERE rid = ?2", importance, *rid).ok());
  return rid.ok() ? *rid : std::string();
}

// Selects by operation type alone, so it suits a test that has written one operation of that type.
// With an encrypted engine the parsed payload is still sealed and has to go through open_payload.
json only_op(Keldarium& e, const std::string& type) {
  auto c = e.conn();
  auto body = c->query_row("SELECT payload FROM oplog WHERE op_type = ?1", [](const sql::Stmt& s) { return s.get_text(0); },
                           type);
  EXPECT_TRUE(body.ok());
  return body.ok() ? json::parse(*body) : json();
}

// One set of arguments for the pass tests. With it, vectors tilted by 0.01 or 0.02 (cosine above
// 0.999) end up in one cluster, while vectors along different axes, with cosine 0, do not.
Result<std::vector<json>> run(Keldarium& e, bool dry_run = false) {
  return cons::consolidate(e, 0.9, 7.0, 2, 100, true, dry_run);
}

TEST(ConsolidationTest, SummaryFieldsFollowTheMembers) {
  struct Case {
    std::vector<double> importances;
    double expected_importance;
  };
  // The summary rates higher than its strongest member, 0.55 from 0.5 and 0.3, but stays within 0
  // and 1: 0.95 and 0.2 end at 1.0, and two negative values end at 0.0.
  const Case cases[] = {{{0.5, 0.3}, 0.55}, {{0.95, 0.2}, 1.0}, {{-0.5, -0.2}, 0.0}};
  for (const Case& c : cases) {
    auto e = open_engine(":memory:", kDim, false);
    rec(*e, "first", {1, 0, 0, 0}, c.importances[0], 0.5, 100);
    rec(*e, "second", {1, 0.01f, 0, 0}, c.importances[1], -0.1, 400);
    auto out = run(*e);
    ASSERT_TRUE(out.ok()) << out.error().display();
    ASSERT_EQ(out->size(), 1u);
    const json& o = out->front();
    EXPECT_DOUBLE_EQ(o["importance"].get<double>(), c.expected_importance);
    const json p = only_op(*e, "consolidate");
    EXPECT_DOUBLE_EQ(p["importance"].get<double>(), c.expected_importance);
    // The half-lives 100 and 400 give a summary that outlasts both members.
    EXPECT_DOUBLE_EQ(p["half_life"].get<double>(), 600.0);
    // The plain mean, (0.5 - 0.1) / 2 = 0.2. It is the same in all three cases although the
    // importances differ, so importance is no weight here. The tolerance allows for rounding.
    EXPECT_NEAR(p["valence"].get<double>(), 0.2, 1e-12);
    EXPECT_EQ(p["cluster_size"], 2);
    // The logged operation must tell the same story as the outcome handed to the caller: the same
    // summary rid, the same sources in the same order and the same text, which the outcome calls
    // summary.
    EXPECT_EQ(p["consolidated_rid"], o["consolidated_rid"]);
    EXPECT_EQ(p["source_rids"], o["source_rids"]);
    EXPECT_EQ(p["text"], o["summary"]);
    EXPECT_EQ(p["metadata"]["consolidated_from"], o["source_rids"]);
  }
}

TEST(ConsolidationTest, MembersAreRetiredAndTheOperationCarriesTheMeanHash) {
  auto e = open_engine(":memory:", kDim, false);
  const std::string a = rec(*e, "apple pie recipe", {1, 0, 0, 0}, 0.8);
  const std::string b = rec(*e, "apple pie again", {1, 0.02f, 0, 0}, 0.4);
  // Lies on an axis of its own, so it finds no partner and the pass still returns one cluster.
  rec(*e, "unrelated", {0, 0, 1, 0}, 0.5);
  // The cache holds the row as recorded; the pass scales what it holds.
  const double cached_a = e->scoring_cache().get(a)->importance;
  auto out = run(*e);
  ASSERT_TRUE(out.ok()) << out.error().display();
  ASSERT_EQ(out->size(), 1u);
  const std::string summary = (*out)[0]["consolidated_rid"];
  EXPECT_EQ((*out)[0]["summary"], "apple pie recipe | apple pie again");
  EXPECT_EQ((*out)[0]["entities_linked"], 0);

  // A retired member keeps 0.3 of its importance: 0.8 × 0.3 = 0.24. The column is cast to text
  // because text_of reads strings.
  EXPECT_NEAR(std::stod(text_of(*e, "SELECT CAST(importance AS TEXT) FROM memories WHERE rid = ?1", a)), 0.24, 1e-12);
  // The cache is scaled from its own value, which the UPDATE in rec did not touch, so the expected
  // number is derived from cached_a and not from 0.8.
  EXPECT_NEAR(e->scoring_cache().get(a)->importance, cached_a * 0.3, 1e-12);
  EXPECT_EQ(e->scoring_cache().get(a)->consolidation_status, "consolidated");
  for (const std::string& m : {a, b}) {
    EXPECT_EQ(text_of(*e, "SELECT consolidation_status FROM memories WHERE rid = ?1", m), "consolidated");
    EXPECT_EQ(text_of(*e, "SELECT consolidated_into FROM memories WHERE rid = ?1", m), summary);
  }
  // Both membership rows carry the same stamp, so the cluster enters the table as a single event.
  EXPECT_EQ(scalar(*e, "SELECT COUNT(DISTINCT hlc) FROM consolidation_members"), 1);
  EXPECT_EQ(scalar(*e, "SELECT COUNT(*) FROM consolidation_members"), 2);
  EXPECT_EQ(text_of(*e, "SELECT type FROM memories WHERE rid = ?1", summary), "semantic");

  // The mean of the two member vectors. Halving a float here only lowers its exponent, so 0.02f /
  // 2 is exactly 0.01f and the hashes can be compared for equality.
  std::vector<float> mean = {1, 0.01f, 0, 0};
  auto c = e->conn();
  auto hash = c->query_row("SELECT embedding_hash FROM oplog WHERE op_type = 'consolidate'",
                           [](const sql::Stmt& s) { return s.get_blob(0); });
  ASSERT_TRUE(hash.ok());
  EXPECT_EQ(*hash, embedding_hash(mean));
  // Membership and operation land after the summary's own operations.
  auto order = c->query_row(
      "SELECT (SELECT hlc FROM oplog WHERE op_type = 'consolidate') > (SELECT hlc FROM oplog WHERE op_type = 'record' "
      "AND target_rid = ?1)",
      [](const sql::Stmt& s) { return s.get_int(0); }, summary);
  EXPECT_EQ(*order, 1);
}

TEST(ConsolidationTest, EdgesAreCopiedToTheSummary) {
  {
    SCOPED_TRACE("one edge out, one in another cluster's member");
    auto e = open_engine(":memory:", kDim, false);
    const std::string m1 = rec(*e, "m one", {1, 0, 0, 0}, 0.5);
    rec(*e, "m two", {1, 0.01f, 0, 0}, 0.5);
    ASSERT_TRUE(relate(*e, m1, "topic", "likes", 0.7).ok());
    auto out = run(*e);
    ASSERT_TRUE(out.ok()) << out.error().display();
    const std::string s = (*out)[0]["consolidated_rid"];
    EXPECT_EQ((*out)[0]["entities_linked"], 2);
    auto edges = get_edges(*e, s);
    ASSERT_TRUE(edges.ok());
    // The summary has the copy and nothing else. Only the member's end of the edge is replaced;
    // the other end, the type and the weight are carried over.
    ASSERT_EQ(edges->size(), 1u);
    EXPECT_EQ((*edges)[0].src, s);
    EXPECT_EQ((*edges)[0].dst, "topic");
    EXPECT_EQ((*edges)[0].rel_type, "likes");
    EXPECT_DOUBLE_EQ((*edges)[0].weight, 0.7);
  }
  {
    SCOPED_TRACE("edge between the two members");
    auto e = open_engine(":memory:", kDim, false);
    const std::string m1 = rec(*e, "m one", {1, 0, 0, 0}, 0.5);
    const std::string m2 = rec(*e, "m two", {1, 0.01f, 0, 0}, 0.5);
    ASSERT_TRUE(relate(*e, m1, m2, "next", 1.0).ok());
    auto out = run(*e);
    ASSERT_TRUE(out.ok()) << out.error().display();
    const std::string s = (*out)[0]["consolidated_rid"];
    EXPECT_EQ((*out)[0]["entities_linked"], 3);
    // One edge inside the cluster leads to two copies: one with the summary at both ends, and one
    // that keeps m1 as its source and points to the summary. A self edge is an expected result
    // here and is not filtered out.
    EXPECT_EQ(scalar(*e, "SELECT COUNT(*) FROM edges WHERE src = '" + s + "' AND dst = '" + s + "'"), 1);
    EXPECT_EQ(scalar(*e, "SELECT COUNT(*) FROM edges WHERE src = '" + m1 + "' AND dst = '" + s + "'"), 1);
  }
}

TEST(ConsolidationTest, DryRunWritesNothingAndPreviewsTheRealClusters) {
  auto e = open_engine(":memory:", kDim, false);
  // The alpha pair sits in the default namespace and the beta pair in "other", each on its own
  // axis, so the pass finds two clusters. The last memory matches neither.
  rec(*e, "alpha one", {1, 0, 0, 0}, 0.7);
  rec(*e, "alpha two", {1, 0.01f, 0, 0}, 0.6);
  rec(*e, "beta one", {0, 1, 0, 0}, 0.5, 0, 604800, "other");
  rec(*e, "beta two", {0, 1, 0.01f, 0}, 0.4, 0, 604800, "other");
  rec(*e, "lonely", {0, 0, 0, 1}, 0.4);
  const int64_t ops_before = scalar(*e, "SELECT COUNT(*) FROM oplog");
  auto preview = run(*e, true);
  ASSERT_TRUE(preview.ok());
  EXPECT_EQ(scalar(*e, "SELECT COUNT(*) FROM oplog"), ops_before);
  EXPECT_EQ(scalar(*e, "SELECT COUNT(*) FROM memories WHERE consolidation_status = 'active'"), 5);
  // The real pass runs on the same engine right after the preview. As the preview changed nothing,
  // both must find the same clusters in the same order, which lets the loop compare them by index.
  auto real = run(*e);
  ASSERT_TRUE(real.ok());
  ASSERT_EQ(preview->size(), real->size());
  ASSERT_EQ(real->size(), 2u);
  for (size_t i = 0; i < real->size(); ++i) {
    const json& p = (*preview)[i];
    const json& r = (*real)[i];
    EXPECT_EQ(p["source_rids"], r["source_rids"]);
    // A preview gives its text under preview_summary, and adds the member texts, one for each
    // source rid.
    EXPECT_EQ(p["preview_summary"], r["summary"]);
    EXPECT_EQ(p["cluster_size"], r["cluster_size"]);
    EXPECT_EQ(p["texts"].size(), p["source_rids"].size());
  }
  // One pass time for both clusters, one membership stamp per cluster.
  EXPECT_EQ(scalar(*e, "SELECT COUNT(DISTINCT json_extract(metadata, '$.consolidation_time')) FROM memories WHERE "
                       "type = 'semantic'"),
            1);
  EXPECT_EQ(scalar(*e, "SELECT COUNT(DISTINCT updated_at) FROM memories WHERE consolidation_status = 'consolidated'"), 1);
  EXPECT_EQ(scalar(*e, "SELECT COUNT(DISTINCT hlc) FROM consolidation_members"), 2);
  // The summaries are clustered with nothing: each namespace has one now.
  auto again = run(*e);
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->empty());
}

TEST(ConsolidationTest, PreviewIsCutOnACharacterBoundary) {
  std::string text(199, 'a');
  text += "\xC3\xA9";  // bytes 200 and 201 are one character
  // The text is 201 bytes long, and a cut at 200 would keep only the first byte of the last
  // character. The prefix backs up to 199, while a text of exactly 200 bytes comes back whole.
  EXPECT_EQ(cons::utf8_prefix(text, 200).size(), 199u);
  EXPECT_EQ(cons::utf8_prefix(std::string(200, 'b'), 200), std::string(200, 'b'));

  auto e = open_engine(":memory:", kDim, false);
  // Both members have the same text. The second equals the lead and is dropped, so the summary is
  // that text once: the text field must hold it in full, and only the preview is cut.
  rec(*e, text, {1, 0, 0, 0}, 0.9);
  rec(*e, text, {1, 0.01f, 0, 0}, 0.5);
  ASSERT_TRUE(run(*e).ok());
  const json p = only_op(*e, "consolidate");
  EXPECT_EQ(p["summary_preview"].get<std::string>(), std::string(199, 'a'));
  EXPECT_EQ(p["text"].get<std::string>(), text);
}

// Each step of a cluster's unit refused in turn: nothing of the cluster
// remains. A failure copying an edge comes after the unit: the cluster stays
// consolidated and the error is returned.
TEST(ConsolidationTest, AClusterIsOneUnit) {
  struct Case {
    std::string name;
    std::string trigger;
    bool unit_fails;
  };
  const Case cases[] = {
      {"membership row", "CREATE TRIGGER f BEFORE INSERT ON consolidation_members BEGIN SELECT RAISE(ABORT, 'injected'); END",
       true},
      {"member update",
       "CREATE TRIGGER f BEFORE UPDATE OF consolidation_status ON memories BEGIN SELECT RAISE(ABORT, 'injected'); END",
       true},
      {"operation", "CREATE TRIGGER f BEFORE INSERT ON oplog WHEN NEW.op_type = 'consolidate' BEGIN SELECT RAISE(ABORT, "
                    "'injected'); END",
       true},
      {"summary record", "CREATE TRIGGER f BEFORE INSERT ON oplog WHEN NEW.op_type = 'record' BEGIN SELECT RAISE(ABORT, "
                         "'injected'); END",
       true},
      {"edge copy", "CREATE TRIGGER f BEFORE INSERT ON oplog WHEN NEW.op_type = 'relate' BEGIN SELECT RAISE(ABORT, "
                    "'injected'); END",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = open_engine(":memory:", kDim, false);
    const std::string m1 = rec(*e, "m one", {1, 0, 0, 0}, 0.5);
    const std::string m2 = rec(*e, "m two", {1, 0.01f, 0, 0}, 0.5);
    // Gives the pass an edge to copy. Without it the edge copy case would have no relate operation
    // to refuse.
    ASSERT_TRUE(relate(*e, m1, "thing", "about", 1.0).ok());
    {
      auto conn = e->conn();
      // Installed after the setup, because recording the memories and relating m1 write record and
      // relate operations of their own, which two of these triggers would refuse.
      ASSERT_TRUE(conn->exec_batch(c.trigger).ok());
    }
    const int64_t memories = scalar(*e, "SELECT COUNT(*) FROM memories");
    const int64_t ops = scalar(*e, "SELECT COUNT(*) FROM oplog");
    const size_t cache = e->scoring_cache().size();
    auto out = run(*e);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().display(), "database error: injected");
    if (c.unit_fails) {
      // Equal counts show that the summary's own row and its record operation went back with the
      // rest, even when a later step was the one refused.
      EXPECT_EQ(scalar(*e, "SELECT COUNT(*) FROM memories"), memories);
      EXPECT_EQ(scalar(*e, "SELECT COUNT(*) FROM oplog"), ops);
      EXPECT_EQ(scalar(*e, "SELECT COUNT(*) FROM consolidation_members"), 0);
      EXPECT_EQ(scalar(*e, "SELECT COUNT(*) FROM memories WHERE consolidation_status = 'active'"), memories);
      // A database rollback does not reach the cache in memory, so the cache is checked
      // separately: it must gain no entry for the summary and still show m1 as active.
      EXPECT_EQ(e->scoring_cache().size(), cache);
      EXPECT_EQ(e->scoring_cache().get(m1)->consolidation_status, "active");
    } else {
      // An error from the pass therefore does not mean that nothing was written.
      EXPECT_EQ(scalar(*e, "SELECT COUNT(*) FROM memories WHERE consolidation_status = 'consolidated'"), 2);
      EXPECT_EQ(scalar(*e, "SELECT COUNT(*) FROM oplog WHERE op_type = 'consolidate'"), 1);
      EXPECT_EQ(scalar(*e, "SELECT COUNT(*) FROM consolidation_members"), 2);
      EXPECT_EQ(e->scoring_cache().get(m2)->consolidation_status, "consolidated");
    }
    auto conn = e->conn();
    // A transaction left open would take in whatever is written next on this connection, so the
    // failed pass must have ended its own in both kinds of case.
    EXPECT_FALSE(conn->in_transaction());
  }
}

// Two clusters, A then B. While A's unit commits, another writer changes
// members of B (a database trigger plays that writer), so B's members were
// read before the change and B is consolidated after it. A changed member is
// left out and keeps what that writer gave it; without its seed, or below
// the minimum size, B writes no summary and its other members stay active.
TEST(ConsolidationTest, AMemberChangedAfterTheReadIsLeftOut) {
  struct Case {
    std::string name;
    std::vector<int> changed;    // members of B, 0 being its seed
    std::string change;          // SET clause of the other writer's UPDATE
    std::string changed_status;  // what the changed members keep
    std::vector<int> summarised;  // members of B in its summary; empty: none
  };
  // With one member changed, two remain, which meets the minimum of 2 that run passes. With
  // members 1 and 2 gone, the seed stands alone and B is dropped.
  const Case cases[] = {
      {"a member forgotten", {1}, "consolidation_status = 'tombstoned'", "tombstoned/", {0, 2}},
      {"a member consolidated elsewhere", {2}, "consolidation_status = 'consolidated', consolidated_into = 'x'",
       "consolidated/x", {0, 1}},
      {"a member corrected", {1}, "text = 'b one, corrected'", "active/", {0, 2}},
      {"the seed forgotten", {0}, "consolidation_status = 'tombstoned'", "tombstoned/", {}},
      {"too few left", {1, 2}, "consolidation_status = 'tombstoned'", "tombstoned/", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = open_engine(":memory:", kDim, false);
    const std::string a0 = rec(*e, "a zero", {1, 0, 0, 0}, 0.5);
    rec(*e, "a one", {1, 0.01f, 0, 0}, 0.5);
    std::vector<std::string> b;
    for (int i = 0; i < 3; ++i) {
      // Tilts of 0, 0.01 and 0.02 keep the three within one cluster, on a different axis from A.
      // b[0] is recorded first and is the seed.
      b.push_back(rec(*e, "b " + std::to_string(i), {0, 1, 0.01f * static_cast<float>(i), 0}, 0.5));
    }
    std::string changed_list;
    // Builds the quoted list for the IN clause, in the form 'r1', 'r2'.
    for (int i : c.changed) changed_list += (changed_list.empty() ? "'" : ", '") + b[i] + "'";
    {
      auto conn = e->conn();
      // Keyed on the membership row of a0, so it fires inside A's unit and its change is committed
      // with A. Rows of B do not set it off.
      ASSERT_TRUE(conn->exec_batch("CREATE TEMP TRIGGER other_writer AFTER INSERT ON consolidation_members WHEN "
                                   "NEW.source_rid = '" + a0 + "' BEGIN UPDATE memories SET " + c.change +
                                   " WHERE rid IN (" + changed_list + "); END")
                      .ok());
    }
    auto out = run(*e);
    ASSERT_TRUE(out.ok()) << out.error().display();
    // A is summarised in each case; B adds a second outcome only when enough of it is left.
    ASSERT_EQ(out->size(), c.summarised.empty() ? 1u : 2u);
    EXPECT_EQ(scalar(*e, "SELECT COUNT(*) FROM oplog WHERE op_type = 'consolidate'"), static_cast<int64_t>(out->size()));
    for (int i = 0; i < 3; ++i) {
      const bool changed = std::count(c.changed.begin(), c.changed.end(), i) > 0;
      const bool summarised = std::count(c.summarised.begin(), c.summarised.end(), i) > 0;
      // COALESCE turns a missing target into empty text, because joining with NULL would make the
      // whole string NULL. An untouched member thus reads "active/".
      const std::string status = text_of(
          *e, "SELECT consolidation_status || '/' || COALESCE(consolidated_into, '') FROM memories WHERE rid = ?1", b[i]);
      if (changed) {
        EXPECT_EQ(status, c.changed_status) << i;
      } else if (summarised) {
        EXPECT_EQ(status, "consolidated/" + out->back()["consolidated_rid"].get<std::string>()) << i;
      } else {
        EXPECT_EQ(status, "active/") << i;
      }
      // A membership row exists only for a member that went into the summary, so a changed member
      // must have none, even one that another writer marked as consolidated.
      EXPECT_EQ(scalar(*e, "SELECT COUNT(*) FROM consolidation_members WHERE source_rid = '" + b[i] + "'"),
                summarised ? 1 : 0)
          << i;
    }
    // Without a summary of B, back() would be A's outcome, so the checks below must not run.
    if (c.summarised.empty()) continue;
    json expected_sources = json::array();
    for (int i : c.summarised) expected_sources.push_back(b[i]);
    const json& outcome = out->back();
    EXPECT_EQ(outcome["source_rids"], expected_sources);
    // The size counts the members that were kept, not those first read: 2 of B's 3 in the cases
    // that get here.
    EXPECT_EQ(outcome["cluster_size"], c.summarised.size());
    // The corrected text belongs to a member that was left out, so finding it would mean that the
    // summary had used that member after all.
    EXPECT_EQ(outcome["summary"].get<std::string>().find("corrected"), std::string::npos);
    json payload = json::parse(text_of(*e, "SELECT payload FROM oplog WHERE op_type = 'consolidate' AND target_rid = ?1",
                                       outcome["consolidated_rid"].get<std::string>()));
    EXPECT_EQ(payload["source_rids"], expected_sources);
    EXPECT_EQ(payload["metadata"]["consolidated_from"], expected_sources);
  }
}

// A summary stands in recall for its members: a recall filtered by domain,
// source or minimum certainty must find in it only what it found in them. So
// members of different domains or sources are not summarised together, and
// a summary is never surer than its least certain member.
TEST(ConsolidationTest, ASummaryKeepsTheLabelsAndDoubtOfItsMembers) {
  struct Member {
    std::string domain;
    std::string source;
    double certainty;
  };
  struct Case {
    const char* name;
    Member a, b;
    bool summarised;
    double summary_certainty;  // when summarised
  };
  // Two sure members give 0.8, which is below both of them, so the result is not simply the lower
  // value; a member at 0.3 pulls it down to 0.3. The mixed cases differ in one label and share the
  // other, so each label is shown to keep a pair apart by itself.
  const Case cases[] = {
      {"shared labels, both sure", {"work", "agent", 0.9}, {"work", "agent", 0.95}, true, 0.8},
      {"shared labels, one doubtful", {"work", "agent", 0.9}, {"work", "agent", 0.3}, true, 0.3},
      {"mixed domains", {"work", "agent", 0.9}, {"travel", "agent", 0.9}, false, 0.0},
      {"mixed sources", {"work", "user", 0.9}, {"work", "web", 0.9}, false, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = open_engine(":memory:", kDim, false);
    std::vector<std::string> rids;
    float tilt = 0.0f;
    for (const Member& m : {c.a, c.b}) {
      RecordInput in;
      in.text = "apple pie recipe from " + m.domain + " " + m.source + " " + std::to_string(m.certainty);
      // The embeddings nearly coincide, so that similarity does not explain why a mixed pair stays
      // apart.
      in.embedding = {1, tilt, 0, 0};
      in.domain = m.domain;
      in.source = m.source;
      in.certainty = m.certainty;
      auto rid = record(*e, in);
      ASSERT_TRUE(rid.ok()) << rid.error().display();
      rids.push_back(*rid);
      tilt += 0.01f;
    }
    auto out = run(*e);
    ASSERT_TRUE(out.ok()) << out.error().display();
    if (!c.summarised) {
      EXPECT_TRUE(out->empty());
      for (const std::string& rid : rids) {
        EXPECT_EQ(text_of(*e, "SELECT consolidation_status FROM memories WHERE rid = ?1", rid), "active");
      }
      continue;
    }
    ASSERT_EQ(out->size(), 1u);
    const std::string summary = (*out)[0]["consolidated_rid"];
    // c.a can stand for both members, since the cases that reach this point share both labels.
    EXPECT_EQ(text_of(*e, "SELECT domain FROM memories WHERE rid = ?1", summary), c.a.domain);
    EXPECT_EQ(text_of(*e, "SELECT source FROM memories WHERE rid = ?1", summary), c.a.source);
    EXPECT_DOUBLE_EQ(std::stod(text_of(*e, "SELECT CAST(certainty AS TEXT) FROM memories WHERE rid = ?1", summary)),
                     c.summary_certainty);
    // The row and the cache each hold a certainty, so both are checked for the lowered value.
    EXPECT_DOUBLE_EQ(e->scoring_cache().get(summary)->certainty, c.summary_certainty);
  }
}

// A summary states its members as one fact and takes them out of recall;
// two memories the engine holds in an open conflict ("on Monday", "on
// Friday") would become one text that says both, with the conflict left on
// members no recall returns.
TEST(ConsolidationTest, MemoriesInAnOpenConflictAreNotMerged) {
  struct Case {
    const char* name;
    const char* status;  // of the conflict between the two later members; nullptr: none
    std::vector<std::vector<int>> clusters;  // members by position, seed first
  };
  // With the open conflict, position 1 joins the seed first and 2 is then refused for its conflict
  // with 1, although it has none with the seed. Left alone, 2 forms no cluster. A resolved or
  // dismissed conflict holds nothing back.
  const Case cases[] = {
      {"no conflict", nullptr, {{0, 1, 2}}},
      {"open conflict", "open", {{0, 1}}},
      {"resolved conflict", "resolved", {{0, 1, 2}}},
      {"dismissed conflict", "dismissed", {{0, 1, 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = open_engine(":memory:", kDim, false);
    const std::vector<std::string> rids = {
        rec(*e, "Team sync with Alice planned", {1, 0, 0, 0}, 0.5),
        rec(*e, "The meeting with Alice is on Monday.", {1, 0.01f, 0, 0}, 0.5),
        rec(*e, "The meeting with Alice is on Friday.", {1, 0.02f, 0, 0}, 0.5),
    };
    if (c.status) {
      // The pair is stored as (2, 1), the reverse of the order in which the two were recorded, so
      // finding it cannot depend on the earlier memory being named first.
      auto made = create_conflict(*e, ConflictType::Temporal, rids[2], rids[1], std::nullopt, std::nullopt,
                                  "temporal substitution: 'friday' vs 'monday'");
      ASSERT_TRUE(made.ok()) << made.error().display();
      auto conn = e->conn();
      // Sets the status directly in the table, for the whole of this fresh engine, so the cases
      // differ in nothing but that status.
      ASSERT_TRUE(conn->execute("UPDATE conflicts SET status = ?1", c.status).ok());
    }
    auto out = run(*e);
    ASSERT_TRUE(out.ok()) << out.error().display();
    std::vector<std::vector<int>> got;
    for (const json& o : *out) {
      std::vector<int> members;
      for (const auto& r : o["source_rids"]) {
        // Turns rids into positions. A rid that is not among the three would give 3 and fail the
        // comparison.
        members.push_back(static_cast<int>(std::find(rids.begin(), rids.end(), r.get<std::string>()) - rids.begin()));
      }
      got.push_back(members);
    }
    EXPECT_EQ(got, c.clusters);
  }
}

TEST(ConsolidationTest, EncryptedFileHoldsNoSummaryText) {
  const std::string first = "quasar marzipan lighthouse";
  const std::string second = "quasar marzipan harbour";
  // The plain run is the control: it must find the word in the files, which proves that the same
  // search would see it if the encrypted run had written it out.
  for (bool encrypted : {false, true}) {
    SCOPED_TRACE(encrypted ? "encrypted" : "plain");
    TempDir dir;
    {
      // The engine lives in this inner block so that it is gone before its files are read.
      auto e = open_engine(dir.file("m.db"), kDim, encrypted);
      rec(*e, first, {1, 0, 0, 0}, 0.6);
      rec(*e, second, {1, 0.01f, 0, 0}, 0.5);
      auto out = run(*e);
      ASSERT_TRUE(out.ok()) << out.error().display();
      ASSERT_EQ(out->size(), 1u);
      EXPECT_EQ((*out)[0]["summary"], first + " | " + second);
      json p = only_op(*e, "consolidate");
      EXPECT_EQ(is_sealed_payload(p), encrypted);
      // Called in both modes, so opening a payload that was not sealed has to work as well and
      // give the same text.
      auto opened = open_payload(e->provider(), p);
      ASSERT_TRUE(opened.ok());
      EXPECT_EQ((*opened)["text"], first + " | " + second);
      EXPECT_EQ((*opened)["summary_preview"], first + " | " + second);
    }
    std::string all;
    // Reads each file in the directory, not just m.db, so text left in a file beside the database
    // is found too.
    for (const auto& f : fs::directory_iterator(fs::path(dir.file("")))) {
      std::ifstream is(f.path(), std::ios::binary);
      all.append(std::istreambuf_iterator<char>(is), std::istreambuf_iterator<char>());
    }
    // Had nothing been read, the encrypted check below would pass without proving anything.
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.find("marzipan") != std::string::npos, !encrypted);
  }
}

}  // namespace

}  // namespace consolidation_tests
