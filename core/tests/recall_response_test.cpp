// Recall with response and refinement: the certainty reasons at their
// thresholds, the confidence and the hint cut-off, each hint with its
// trigger, the sources a recall credits, and the refined vector with the
// removal of results already seen.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "engine/recall_response.hpp"
#include "recall_fixture.hpp"

namespace recall_response_tests {

namespace {

using namespace recall_test;

// Used only by the tests that run a real recall; the others hand ready-made results to the
// response builder.
const std::vector<float> kE1{1, 0, 0, 0};

// The cases fill this by position, so the order of the fields matters: {0.2, 0.45, 31, 0.8,
// "work"} is similarity, score, age in days, certainty and domain. Similarity and score are set
// apart from each other so that a threshold on one can be met without moving the other.
struct Made {
  double similarity;
  double score;
  double age_days = 0.0;
  double certainty = 0.8;
  std::string domain = "general";
  std::string type = "episodic";
};

// Ids follow the position, r0, r1 and so on, and a test can link an entity to a result by that
// name. The results are not stored in the engine and keep the order given, so a case must list
// them best first. Pass the same now to the builder, or the ages shift.
std::vector<RecallResult> make_results(const std::vector<Made>& made, double now) {
  std::vector<RecallResult> out;
  int i = 0;
  for (const Made& m : made) {
    RecallResult r;
    r.rid = "r" + std::to_string(i++);
    r.scores.similarity = m.similarity;
    r.score = m.score;
    r.created_at = now - m.age_days * kDay;
    r.certainty = m.certainty;
    r.domain = m.domain;
    r.memory_type = m.type;
    out.push_back(std::move(r));
  }
  return out;
}

// Keeps the order of the hints, so comparing its result checks their sequence as well as their
// presence.
std::vector<std::string> hint_types(const RecallResponse& r) {
  std::vector<std::string> out;
  for (const RefinementHint& h : r.hints) out.push_back(h.hint_type);
  return out;
}

// Feeds hand-made results straight to the builder, so each reason can be tested right at its limit
// without a search that happens to give those numbers.
TEST(RecallResponse, ReasonsAndConfidenceAtTheirThresholds) {
  ASSERT_EQ(0.5 - 0.2, 0.3);  // the exact-threshold case below relies on it
  struct Case {
    std::string name;
    std::vector<Made> results;
    size_t top_k;
    bool expand;
    std::vector<std::string> reasons;
  };
  // The values sit on or beside the limits. Similarity 0.7 is already strong and 0.4 already
  // moderate. A spread of exactly 0.3 is no clear winner. In the clear-winner case the first two
  // scores differ by only 0.1 and the first and third by 0.5, so the runner-up alone does not
  // decide. Two old results of four give no note, three do, while a single doubtful one is enough.
  // A lone result with similarity 0 reads like an empty answer.
  const std::vector<Case> cases = {
      {"none", {}, 5, false, {"No matching memories found", "No results from 0 candidates"}},
      {"none expanding",
       {},
       5,
       true,
       {"No matching memories found", "No results from 0 candidates",
        "Graph expansion contributed entity-linked memories"}},
      {"strong at 0.7, one result", {{0.7, 0.9}}, 1, false, {"Strong semantic match (top similarity: 70%)"}},
      {"moderate at 0.4, spread2 exactly 0.3", {{0.4, 0.5}, {0.3, 0.2}}, 2, false,
       {"Moderate semantic match (top similarity: 40%)"}},
      {"clear winner and sparse",
       {{0.853, 1.0}, {0.5, 0.9}, {0.4, 0.5}},
       10,
       false,
       {"Strong semantic match (top similarity: 85%)", "Sparse results: only 3/10 slots filled",
        "Clear winner: top result stands out from the rest"}},
      {"weak and ambiguous", {{0.2, 0.5}, {0.19, 0.48}}, 2, false,
       {"Weak semantic match (top similarity: 20%) — query may be outside stored knowledge",
        "Ambiguous: multiple results scored similarly — consider refining query"}},
      {"zero similarity", {{0.0, 0.5}}, 1, false, {"No matching memories found"}},
      {"two of four old", {{0.5, 0.9}, {0.5, 0.8}, {0.5, 0.7, 31}, {0.5, 0.6, 31}}, 4, false,
       {"Moderate semantic match (top similarity: 50%)"}},
      {"three of four old, one doubtful",
       {{0.5, 0.9, 31}, {0.5, 0.8, 31}, {0.5, 0.7, 31, 0.4}, {0.5, 0.6}},
       4,
       false,
       {"Moderate semantic match (top similarity: 50%)",
        "Note: 3/4 results are older than 30 days — information may be outdated",
        "1/4 results have low memory certainty (<50%) — treat with caution"}},
  };
  // Left empty and shared by the cases: the builder reads the store only for advice, and the
  // results come from the case.
  RecallStore s(false);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    double now = now_secs();
    ResponseInputs in{.top_k = c.top_k, .expand_entities = c.expand};
    RecallResponse r = build_recall_response(s.e(), in, make_results(c.results, now), now);
    EXPECT_EQ(r.certainty_reasons, c.reasons);
    EXPECT_EQ(r.results.size(), c.results.size());
    if (c.results.empty()) {
      // With no results only the sources count, each worth 0.2 × 1/4 = 0.05. The vector search
      // alone gives 0.05, and graph expansion brings it to 0.10.
      EXPECT_DOUBLE_EQ(r.confidence, 0.05 * (c.expand ? 2 : 1));
      EXPECT_EQ(r.retrieval_summary.top_similarity, 0.0);
      // Searched for by value instead of by index, because other hints may stand before it.
      EXPECT_NE(std::find(r.hints.begin(), r.hints.end(),
                          RefinementHint{"keyword",
                                         "The query may use different words than the stored memories. Try "
                                         "rephrasing with synonyms or related terms.",
                                         {}}),
                r.hints.end());
    } else {
      // First minus last, so it relies on the list being ordered by score. The comparison can be
      // exact since both sides subtract the same two doubles.
      EXPECT_EQ(r.retrieval_summary.score_spread, c.results.front().score - c.results.back().score);
    }
  }
}

// Confidence is a weighted sum: 0.35 for top similarity, 0.25 for score spread, 0.2 for the share
// of sources used and 0.2 for how much of top_k was filled. A single result has no spread.
TEST(RecallResponse, ConfidenceFormulaAndTheHintCutOff) {
  RecallStore s(false);
  double now = now_secs();
  // 0.35 × 1 + 0 + 0.2 × 0.25 + 0.2 × 1: exactly the cut-off.
  RecallResponse at = build_recall_response(s.e(), {.top_k = 1}, make_results({{1.0, 0.9}}, now), now);
  // The sum is 0.35 + 0 + 0.05 + 0.2 = 0.6 and is compared exactly. Adding the terms in another
  // order in the builder could change the last bit and put this case on the other side of the
  // cut-off.
  ASSERT_EQ(at.confidence, 0.35 * 1.0 + 0.25 * 0.0 + 0.2 * 0.25 + 0.2 * 1.0);
  ASSERT_EQ(at.confidence, kHintConfidenceBelow);
  // Hints need a confidence strictly below the cut-off; at the cut-off itself there are none.
  EXPECT_TRUE(at.hints.empty());

  RecallResponse below = build_recall_response(s.e(), {.top_k = 1}, make_results({{0.2, 0.9}}, now), now);
  // 0.07 + 0.05 + 0.2 = 0.32, well under the cut-off. No query text is given, so the hints that
  // depend on the text stay away.
  EXPECT_NEAR(below.confidence, 0.35 * 0.2 + 0.05 + 0.2, 1e-12);
  EXPECT_EQ(hint_types(below), std::vector<std::string>{"keyword"});

  // Large spread and similarity clamp at 1; coverage of top_k 0 is 1.
  RecallResponse high = build_recall_response(s.e(), {.top_k = 0}, make_results({{1.0, 5.0}, {1.0, 0.0}}, now), now);
  // With the spread held at 1 the terms would reach only 0.35 + 0.25 + 0.05 + 0.2 = 0.85, so a
  // result of 1 shows that the limit applies to the sum. A top_k of 0 must also not lead to a
  // division by zero.
  EXPECT_EQ(high.confidence, 1.0);
}

// The results are empty, which keeps confidence low enough for hints, and the store has no
// entities, so only the text decides what comes before the keyword hint.
TEST(RecallResponse, StructuralAndSpecificityHints) {
  const std::string count =
      "This looks like a count. recall returns a ranked sample, not a total — enumerate with list_records(...) and "
      "count.";
  const std::string recency =
      "This looks like a recency question. recall ranks by similarity, not time — for the exact latest entry use "
      "chain_head(namespace) or list_records(order=\"desc\", limit=1).";
  const std::string enumeration =
      "This looks like an enumeration. recall returns a ranked top-k, not the full set — use "
      "list_records(kind/namespace/..., order, since_rid) to page all matching records exactly.";
  // No structural value means that no such hint may appear, which shows when the next hint is
  // found in its place.
  struct Case {
    std::string text;
    std::optional<std::string> structural;
    bool specificity;
  };
  // The first two texts match two patterns each and fix the precedence: count beats recency, and
  // recency beats enumeration. "Count" matches in any case, but "Countries" does not match, so the
  // start of a word is not enough. Three words or a blank text draw the specificity hint; five
  // words do not.
  const std::vector<Case> cases = {
      {"the latest number of open tickets", count, false},
      {"newest entries please list all", recency, false},
      {"Count my notes", count, true},
      {"Countries I visited last summer", std::nullopt, false},
      {"please enumerate project records now", enumeration, false},
      {"  ", std::nullopt, true},
  };
  RecallStore s(false);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ResponseInputs in{.top_k = 5, .query_text = c.text};
    RecallResponse r = build_recall_response(s.e(), in, {}, now_secs());
    // Walks the fixed order structural, specificity, keyword, moving on only past a hint that the
    // case expects. An unexpected hint therefore shows up as a wrong one at the next position.
    size_t i = 0;
    if (c.structural) {
      ASSERT_GE(r.hints.size(), 1u);
      EXPECT_EQ(r.hints[0], (RefinementHint{"structural", *c.structural, {}}));
      ++i;
    }
    if (c.specificity) {
      ASSERT_GT(r.hints.size(), i);
      EXPECT_EQ(r.hints[i], (RefinementHint{"specificity", "Try adding more context — who, when, or where?", {}}));
      ++i;
    }
    ASSERT_GT(r.hints.size(), i);
    EXPECT_EQ(r.hints[i].hint_type, "keyword");
  }
}

// The results exist only in the list handed over. What the store adds is the entities, their links
// and the memories that the domain and type hints are drawn from.
TEST(RecallResponse, EntityTimeDomainAndMemoryTypeHints) {
  RecallStore s(false);
  s.add_entity("Alice", "person");
  s.add_entity("Bob", "person");
  s.add_entity("Carol", "person");
  // Ties Alice to the first made-up result by its id, which is what counts her as covered. Bob's
  // link leads to an id that is not among the results.
  s.link("r0", "Alice");
  s.link("elsewhere", "Bob");
  s.add({.rid = "p1", .vec = at_cosine(0.1), .type = "procedural", .domain = "health"});
  // A consolidated memory still counts towards the procedural total, hence the 2 in the last hint.
  // Its domain, work, is the one the results already have.
  s.add({.rid = "p2", .vec = at_cosine(0.1), .status = "consolidated", .type = "procedural", .domain = "work"});
  s.add({.rid = "g", .vec = at_cosine(0.1), .domain = "general"});
  double now = now_secs();

  // Alice's memory is a result; Bob's is not; Carol has none.
  auto results = make_results({{0.2, 0.5, 0, 0.8, "work"}, {0.2, 0.45, 31, 0.8, "work"}, {0.2, 0.4, 0, 0.8, "work"}},
                              now);
  ResponseInputs in{.top_k = 3, .query_text = "how to help Alice Bob and Carol"};
  RecallResponse r = build_recall_response(s.e(), in, results, now);
  // The order is part of the check, since the lines below pick hints by index. The 31 days between
  // the oldest and newest result bring the time hint; the 29 days in the second list do not.
  EXPECT_EQ(hint_types(r), (std::vector<std::string>{"entity", "time_range", "keyword", "domain", "memory_type"}));
  // Carol has no memory at all and is named all the same, because this recall is not kept to a
  // namespace.
  EXPECT_EQ(r.hints[0].related_entities, (std::vector<std::string>{"Bob", "Carol"}));
  EXPECT_EQ(r.hints[0].suggestion, "Related entities found but not in results: Bob, Carol. Try mentioning them.");
  // "general" is never offered; the results' own domain is left out.
  EXPECT_EQ(r.hints[3].suggestion,
            "Results only from 'work' domain. Other domains available: health. Consider cross-domain search if "
            "relevant.");
  EXPECT_EQ(r.hints[4].suggestion,
            "2 procedural memories exist but weren't retrieved. Try filtering by memory_type='procedural'.");

  // Within 30 days, mixed domains, a procedural result, high similarity: only
  // what the text itself triggers.
  auto tight = make_results({{0.3, 0.5, 0, 0.8, "work"}, {0.3, 0.45, 29, 0.8, "home", "procedural"},
                             {0.3, 0.4, 0, 0.8, "work"}},
                            now);
  RecallResponse t = build_recall_response(s.e(), in, tight, now);
  // Confidence is still under the cut-off here, so each missing hint is absent because its own
  // condition fails. For the keyword hint, a similarity of 0.3 is enough to drop it where 0.2 was
  // not.
  EXPECT_EQ(hint_types(t), (std::vector<std::string>{"entity"}));

  // At most five names.
  for (const std::string name : {"Dan", "Eve", "Fay", "Gus"}) s.add_entity(name, "person");
  ResponseInputs many{.top_k = 3, .query_text = "Alice Bob Carol Dan Eve Fay Gus"};
  // With no results nobody is covered, so Alice is named too, and the list stops after five of the
  // seven names.
  RecallResponse m = build_recall_response(s.e(), many, {}, now);
  ASSERT_FALSE(m.hints.empty());
  EXPECT_EQ(m.hints[0].related_entities, (std::vector<std::string>{"Alice", "Bob", "Carol", "Dan", "Eve"}));
}

// A recall kept to one namespace is advised from that namespace alone: the
// domains and procedural memories it is pointed to are ones that a recall in
// that namespace can reach.
TEST(RecallResponse, DomainAndMemoryTypeHintsKeepToTheNamespace) {
  // Two namespaces hold procedural memories, one in clinic and two in office, so the number in the
  // hint tells which memories were counted: 1, 2, or 3 without a namespace.
  RecallStore s(false);
  s.add({.rid = "p1", .vec = at_cosine(0.1), .type = "procedural", .ns = "clinic", .domain = "health"});
  s.add({.rid = "p2", .vec = at_cosine(0.1), .type = "procedural", .ns = "office", .domain = "finance"});
  s.add({.rid = "p3", .vec = at_cosine(0.1), .type = "procedural", .ns = "office", .domain = "finance"});
  const double now = now_secs();
  auto in_work = [&] { return make_results({{0.2, 0.5, 0, 0.8, "work"}, {0.2, 0.45, 0, 0.8, "work"},
                                            {0.2, 0.4, 0, 0.8, "work"}}, now); };
  const std::string text = "how to file the expense report this month";
  struct Case {
    std::optional<std::string> ns;
    std::vector<std::string> types;
    std::string domains;  // empty: several, in no fixed order
    std::string procedural;
  };
  // "home" holds no memories, so the two hints drawn from the store vanish, while the keyword
  // hint, which needs only the results, remains.
  const std::vector<Case> cases = {
      {std::nullopt, {"keyword", "domain", "memory_type"}, "", "3"},
      {std::string("clinic"), {"keyword", "domain", "memory_type"}, "health", "1"},
      {std::string("office"), {"keyword", "domain", "memory_type"}, "finance", "2"},
      {std::string("home"), {"keyword"}, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ns.value_or("<every namespace>"));
    ResponseInputs in{.top_k = 3, .query_text = text, .ns = c.ns};
    RecallResponse r = build_recall_response(s.e(), in, in_work(), now);
    // Must stop the case on a mismatch, because the hints are then read at positions 1 and 2.
    ASSERT_EQ(hint_types(r), c.types);
    // Skips "home", which has no domain or type hint to read.
    if (c.procedural.empty()) continue;
    // Both health and finance are on offer when no namespace is given, in either order, so the
    // exact wording is checked only where one domain is left.
    if (!c.domains.empty()) {
      EXPECT_EQ(r.hints[1].suggestion, "Results only from 'work' domain. Other domains available: " + c.domains +
                                           ". Consider cross-domain search if relevant.");
    }
    EXPECT_EQ(r.hints[2].suggestion, c.procedural +
                                         " procedural memories exist but weren't retrieved. Try filtering by "
                                         "memory_type='procedural'.");
  }
}

// The entity hint of a recall kept to one namespace names only entities that
// memories of that namespace mention: one that only another namespace's
// memories mention is nothing a recall there could find, and naming it would
// show one namespace what another holds.
TEST(RecallResponse, EntityHintKeepsToTheNamespace) {
  // Carol is mentioned in both namespaces and must be named in each; Alice and Bob belong to one
  // apiece. Dan shows the difference between the two modes: without a namespace he is named,
  // within one he is not.
  RecallStore s(false);
  for (const char* name : {"Alice", "Bob", "Carol", "Dan"}) s.add_entity(name, "person");
  s.add({.rid = "c1", .vec = at_cosine(0.1), .ns = "clinic"});
  s.add({.rid = "c2", .vec = at_cosine(0.1), .ns = "clinic"});
  s.add({.rid = "o1", .vec = at_cosine(0.1), .ns = "office"});
  s.add({.rid = "o2", .vec = at_cosine(0.1), .ns = "office"});
  s.link("c1", "Alice");
  s.link("o1", "Bob");
  s.link("c2", "Carol");
  s.link("o2", "Carol");
  // Dan has no memory at all.
  const double now = now_secs();
  struct Case {
    std::optional<std::string> ns;
    std::vector<std::string> named;  // none: no entity hint
  };
  const std::vector<Case> cases = {
      {std::nullopt, {"Alice", "Bob", "Carol", "Dan"}},
      {std::string("clinic"), {"Alice", "Carol"}},
      {std::string("office"), {"Bob", "Carol"}},
      {std::string("home"), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ns.value_or("<every namespace>"));
    ResponseInputs in{.top_k = 3, .query_text = "what did Alice, Bob, Carol and Dan agree", .ns = c.ns};
    // The single weak result, r0, is linked to nobody, so it covers none of the names, and its
    // confidence of 0.32 lets hints through. The commas in the query must not stop a name from
    // matching.
    RecallResponse r = build_recall_response(s.e(), in, make_results({{0.2, 0.5}}, now), now);
    // Looked up by type, since "home" has no entity hint and another hint may then come first. A
    // missing hint compares as an empty list.
    auto hint = std::find_if(r.hints.begin(), r.hints.end(),
                             [](const RefinementHint& h) { return h.hint_type == "entity"; });
    EXPECT_EQ(hint == r.hints.end() ? std::vector<std::string>{} : hint->related_entities, c.named);
  }
}

class RecallResponseRoad : public ::testing::TestWithParam<bool> {};

// Runs real recalls on a plain and an encrypted store. The sum of access counts at the end covers
// all of them, so a recall added to this test must not reinforce either.
TEST_P(RecallResponseRoad, SourcesCandidatesAndRefinement) {
  const bool encrypted = GetParam();
  RecallStore s(encrypted);
  s.add({.rid = "a", .vec = at_cosine(0.9), .importance = 0.3, .ns = "n1"});
  s.add({.rid = "b", .vec = at_cosine(0.6), .importance = 0.3, .ns = "n1"});
  s.add({.rid = "c", .vec = at_cosine(0.5), .importance = 0.3, .status = "consolidated", .ns = "n1"});
  s.add({.rid = "d", .vec = at_cosine(0.5), .importance = 0.3, .ns = "n2"});

  // Kept to n1 and without consolidated memories, which leaves a and b: c is consolidated and d
  // lives in n2. Without a query text or expansion, the vector search is the only source.
  auto plain = recall_with_response(s.e(), kE1, 5, std::nullopt, std::nullopt, false, false, std::nullopt, true,
                                    std::string("n1"), std::nullopt, std::nullopt);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->retrieval_summary.sources_used, std::vector<std::string>{"hnsw"});
  EXPECT_EQ(plain->retrieval_summary.candidate_count, 2u);
  EXPECT_EQ(rids_of(plain->results), (std::vector<std::string>{"a", "b"}));
  EXPECT_NEAR(plain->retrieval_summary.top_similarity, 0.9, 1e-6);

  auto full = recall_with_response(s.e(), kE1, 5, std::nullopt, std::nullopt, true, true,
                                   std::string("I love this wonderful plan"), true, std::nullopt, std::nullopt,
                                   std::nullopt);
  ASSERT_TRUE(full.ok());
  // Sources are credited for being switched on, not for what they found: graph is listed although
  // the store has no entities. The full-text source drops out under encryption, and valence
  // depends on what the sentiment detector makes of the text, so the test asks the detector
  // itself.
  std::vector<std::string> sources = {"hnsw"};
  if (!encrypted) sources.emplace_back("fts5");
  sources.emplace_back("graph");
  if (scoring::detect_query_sentiment("I love this wonderful plan") != 0.0) sources.emplace_back("valence");
  EXPECT_EQ(full->retrieval_summary.sources_used, sources);
  // Consolidated memories are included and no namespace is set, so all four count.
  EXPECT_EQ(full->retrieval_summary.candidate_count, 4u);

  // Refinement: the results already seen go; the rest describes the recall
  // before the removal.
  const std::vector<float> refinement{0, 1, 0, 0};
  auto unfiltered = recall_refine(s.e(), kE1, refinement, {}, 5, std::string("n1"), std::nullopt, std::nullopt);
  // Excluding both results empties the list, yet reasons and confidence must equal those of the
  // recall that excluded nothing. That holds only if they are worked out before the seen ids are
  // taken away.
  auto seen_all = recall_refine(s.e(), kE1, refinement, {"a", "b"}, 5, std::string("n1"), std::nullopt, std::nullopt);
  auto seen_one = recall_refine(s.e(), kE1, refinement, {"a"}, 5, std::string("n1"), std::nullopt, std::nullopt);
  ASSERT_TRUE(unfiltered.ok() && seen_all.ok() && seen_one.ok());
  EXPECT_EQ(rids_of(unfiltered->results).size(), 2u);
  EXPECT_TRUE(seen_all->results.empty());
  EXPECT_EQ(seen_all->certainty_reasons, unfiltered->certainty_reasons);
  EXPECT_NEAR(seen_all->confidence, unfiltered->confidence, 1e-9);  // the clock moves between calls
  EXPECT_EQ(rids_of(seen_one->results), (std::vector<std::string>{"b"}));
  EXPECT_EQ(seen_one->retrieval_summary.sources_used, std::vector<std::string>{"hnsw"});

  // Refinement reinforces nothing.
  EXPECT_EQ(s.count("SELECT COALESCE(SUM(access_count), 0) FROM memories"), 0);
}

INSTANTIATE_TEST_SUITE_P(Encryption, RecallResponseRoad, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Encrypted" : "Plain"; });

// The blend is 0.4 of the original plus 0.6 of the refinement, scaled to length 1. Here the norm
// is √0.52 ≈ 0.721, giving about 0.555 and 0.832. The trailing 9s lie past the shorter vector and
// must affect neither the size nor the norm.
TEST(RecallRefine, BlendedVector) {
  const std::vector<float> original{1, 0, 0, 0, 9, 9};
  const std::vector<float> refinement{0, 1, 0, 0};
  std::vector<float> v = refine_vector(original, refinement);
  ASSERT_EQ(v.size(), 4u);
  float norm = std::sqrt(0.6f * 0.6f + 0.4f * 0.4f);
  EXPECT_FLOAT_EQ(v[0], 0.4f / norm);
  EXPECT_FLOAT_EQ(v[1], 0.6f / norm);
  EXPECT_EQ(v[2], 0.0f);

  const std::vector<float> zeros(3, 0.0f);
  // A zero vector has norm 0, and dividing by it would fill the result with NaN.
  EXPECT_EQ(refine_vector(zeros, zeros), zeros);  // left unnormalised
  EXPECT_TRUE(refine_vector({}, refinement).empty());
}

// Both vectors must have the engine's length: the blend would otherwise cut
// the longer one short without a word.
TEST(RecallRefine, VectorsOfAnotherLengthAreRefused) {
  auto opened = Keldarium::open(":memory:", 4, std::nullopt);
  ASSERT_TRUE(opened.ok());
  const std::vector<float> four{1, 0, 0, 0}, six{1, 0, 0, 0, 9, 9}, three{0, 1, 0};
  // The first pair has a wrong original and the second a wrong refinement, so each argument's
  // check is reached by itself.
  const std::vector<std::pair<std::vector<float>, std::vector<float>>> cases = {{six, four}, {four, three}};
  for (const auto& [original, refinement] : cases) {
    auto r = recall_refine(**opened, original, refinement, {}, 5, std::nullopt, std::nullopt, std::nullopt);
    ASSERT_FALSE(r.ok());
    // The message reports the length of the offending vector: 6 in the first case, 3 in the
    // second.
    EXPECT_EQ(r.error().display(), "invalid input: query dimension mismatch: expected 4, got " +
                                       std::to_string(original.size() == 4 ? refinement.size() : original.size()));
  }
  // The same call with proper lengths succeeds even on an empty store, so the refusals above come
  // from the lengths alone.
  EXPECT_TRUE(recall_refine(**opened, four, four, {}, 5, std::nullopt, std::nullopt, std::nullopt).ok());
}

}  // namespace

}  // namespace recall_response_tests
