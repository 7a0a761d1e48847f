// Recall with links: expansion off is plain recall; a superseded result is
// demoted; linked memories join with the weight of their link's kind, once,
// only when active and within the caller's filters, within the budget; and
// the answer is cut to `top_k`. Links are written straight into
// `record_links` so that every status and dangling target can be set up.
// Linked memories are left out of the vector index (and kept below the
// rescue's importance floor), so that they reach the answer through links
// alone.
#include <gtest/gtest.h>

#include <cmath>

#include "engine/recall_links.hpp"
#include "recall_fixture.hpp"

namespace recall_links_tests {

namespace {

using namespace recall_test;

// Every recall in these tests asks with this vector, so the cosine given to a memory is its
// similarity to the query, and with equal importance and age it alone sets the ranking.
const std::vector<float> kE1{1, 0, 0, 0};

// Puts links into the fixture's database by plain SQL, past any checks an engine call might make,
// which is what lets a test point a link at a memory that does not exist or give it a status of
// its choosing.
class LinkStore : public RecallStore {
 public:
  explicit LinkStore(bool encrypted) : RecallStore(encrypted) {}

  // A failed insert ends only this helper, not the test that called it, because a gtest ASSERT
  // returns from the function it stands in.
  void add_link(const std::string& from, const std::string& to, const std::string& type,
                const std::string& status = "active") {
    // The counter serves twice: the first link becomes "l1" with a created_at of 1, the next "l2"
    // with 2. Ids stay unique within a store, and links added later are also later in time.
    const int id = ++links_;
    auto c = engine->conn();
    auto n = c->execute(
        "INSERT INTO record_links (link_id, source_rid, target_rid, link_type, status, created_at, hlc, "
        "origin_actor) VALUES (?1, ?2, ?3, ?4, ?5, ?6, x'00', 'test')",
        "l" + std::to_string(id), from, to, type, status, static_cast<double>(id));
    ASSERT_TRUE(n.ok()) << n.error().display();
  }

  // Unpacks the filters into the separate arguments of recall_with_links. With the default filters
  // a consolidated memory stays out, which the "merged" case below relies on.
  Result<std::vector<RecallResult>> with_links(size_t top_k, uint32_t expand, const RecallFilters& f = {}) {
    return recall_with_links(*engine, kE1, top_k, f.time_window, f.memory_type, f.include_consolidated, false,
                             std::nullopt, true, f.namespace_, f.domain, f.source, f.certainty_min, std::nullopt,
                             expand);
  }

 private:
  int links_ = 0;
};

// The pointer leads into the caller's list and is good only while that list lives unchanged. Null
// means absent, and the tests use that result both ways.
const RecallResult* find_rid(const std::vector<RecallResult>& list, const std::string& rid) {
  for (const RecallResult& r : list)
    if (r.rid == rid) return &r;
  return nullptr;
}

class RecallLinksTest : public ::testing::TestWithParam<bool> {};

// The supersedes link is there as bait: with expansion on it would halve the score of "a", the top
// result. With expand at 0 the ids, scores and reasons must match a plain recall, cut to the same
// two results.
TEST_P(RecallLinksTest, ExpansionOffIsPlainRecall) {
  LinkStore s(GetParam());
  s.add({.rid = "a", .vec = at_cosine(0.9), .importance = 0.3});
  s.add({.rid = "b", .vec = at_cosine(0.7), .importance = 0.3});
  s.add({.rid = "c", .vec = at_cosine(0.5), .importance = 0.3});
  s.add_link("b", "a", "supersedes");
  auto plain = s.recall(kE1, 2);
  auto off = s.with_links(2, 0);
  ASSERT_TRUE(plain.ok() && off.ok());
  // Has to stop the test on a mismatch, since the loop below indexes the plain list with positions
  // from the other one.
  ASSERT_EQ(rids_of(*off), rids_of(*plain));
  for (size_t i = 0; i < off->size(); ++i) {
    EXPECT_NEAR((*off)[i].score, (*plain)[i].score, 1e-6);
    EXPECT_EQ((*off)[i].why_retrieved, (*plain)[i].why_retrieved);
  }
}

// A plain recall on the same store supplies the reference scores, so the expected values are
// ratios to them and the test need not know how a base score is made up.
TEST_P(RecallLinksTest, DemotionAndLinkedMemoriesByKind) {
  LinkStore s(GetParam());
  s.add({.rid = "old", .vec = at_cosine(0.95), .importance = 0.3});
  s.add({.rid = "new", .vec = at_cosine(0.6), .importance = 0.3});
  s.add({.rid = "p", .vec = at_cosine(0.8), .importance = 0.3});
  s.add({.rid = "fact", .vec = at_cosine(0.1), .importance = 0.6, .type = "semantic", .text = "a fact",
         .indexed = false});
  s.add({.rid = "doubt", .vec = at_cosine(0.1), .importance = 0.2, .type = "semantic", .indexed = false});
  s.add({.rid = "cause", .vec = at_cosine(0.1), .importance = 0.2, .type = "semantic", .indexed = false});
  s.add({.rid = "merged", .vec = at_cosine(0.1), .status = "consolidated", .type = "semantic", .indexed = false});
  s.add({.rid = "gone", .vec = at_cosine(0.1), .status = "tombstoned", .type = "semantic", .indexed = false});
  s.add({.rid = "inactive", .vec = at_cosine(0.1), .type = "semantic", .indexed = false});
  s.add_link("new", "old", "supersedes");
  s.add_link("p", "fact", "derived_from");
  s.add_link("doubt", "p", "contradicts");  // reached from p through the reverse read
  s.add_link("p", "cause", "custom:cause");
  s.add_link("p", "merged", "supports");
  s.add_link("p", "gone", "supports");
  s.add_link("p", "nowhere", "supports");
  s.add_link("p", "inactive", "supports", "removed");
  // The first parent wins, not the strongest link. If scores were the bare cosines, p would give
  // fact 0.6 × 0.8 × 0.25 = 0.12 and new would give 1.0 × 0.6 × 0.25 = 0.15, yet the reason
  // expected below names p.
  s.add_link("new", "fact", "supports");  // fact is added once, from the first parent

  auto plain = s.recall(kE1, 10);
  auto got = s.with_links(10, 1);
  ASSERT_TRUE(plain.ok() && got.ok());
  // Dereferences without a null check, so it may be asked only for memories that plain recall
  // returns: old, new and p, the three left in the vector index.
  auto plain_score = [&](const std::string& rid) { return find_rid(*plain, rid)->score; };

  const RecallResult* old = find_rid(*got, "old");
  ASSERT_TRUE(old);
  // The target of a supersedes link loses half its score, while the source, new, keeps its own.
  // The reason is appended after those the result already had, hence the look at the last one.
  EXPECT_NEAR(old->score, 0.5 * plain_score("old"), 1e-6);
  EXPECT_EQ(old->why_retrieved.back(), "demoted: superseded by a newer record");
  EXPECT_NEAR(find_rid(*got, "new")->score, plain_score("new"), 1e-6);

  struct Case {
    std::string rid;
    double weight;
    std::string why;
  };
  const double p = plain_score("p");
  // A linked score is the kind's weight times the parent's score times 0.25, so fact gets 0.15,
  // doubt 0.075 and cause 0.125 of p's score.
  for (const Case& c : {Case{"fact", 0.6, "linked via derived_from from p"},
                        Case{"doubt", 0.3, "linked via contradicts from p"},
                        Case{"cause", 0.5, "linked via custom:cause from p"}}) {
    SCOPED_TRACE(c.rid);
    const RecallResult* r = find_rid(*got, c.rid);
    ASSERT_TRUE(r);
    EXPECT_NEAR(r->score, c.weight * p * 0.25, 1e-6);
    EXPECT_EQ(r->why_retrieved, std::vector<std::string>{c.why});
    // The whole score is booked as graph proximity. Similarity stays 0 although the stored vector
    // has cosine 0.1 to the query, because a linked memory is not scored against it.
    EXPECT_EQ(r->scores.graph_proximity, r->score);
    EXPECT_EQ(r->scores.contributions.graph_proximity, r->score);
    EXPECT_EQ(r->scores.similarity, 0.0);
    EXPECT_EQ(r->scores.valence_multiplier, 1.0);
  }
  EXPECT_EQ(find_rid(*got, "fact")->text, "a fact");
  EXPECT_EQ(std::count_if(got->begin(), got->end(), [](const RecallResult& r) { return r.rid == "fact"; }), 1);
  // Each is kept out for a different reason: a consolidated memory, a tombstoned one, a target
  // with no memory behind it, and an ordinary memory whose link is not active.
  for (const std::string rid : {"merged", "gone", "nowhere", "inactive"}) EXPECT_FALSE(find_rid(*got, rid)) << rid;

  // Three direct results, old, new and p, plus fact, doubt and cause.
  EXPECT_EQ(got->size(), 6u);
  EXPECT_TRUE(std::is_sorted(got->begin(), got->end(),
                             [](const RecallResult& a, const RecallResult& b) { return a.score > b.score; }));
}

// One parent with 60 links meets the budget of 50 linked memories. A top_k of 200 is far above
// that, so the first count shows the budget alone and the second recall shows the cut.
TEST_P(RecallLinksTest, BudgetAndCut) {
  LinkStore s(GetParam());
  s.add({.rid = "hub", .vec = at_cosine(0.9), .importance = 0.3});
  for (int i = 0; i < 60; ++i) {
    std::string rid = "leaf" + std::to_string(i);
    s.add({.rid = rid, .vec = at_cosine(0.1), .type = "semantic", .indexed = false});
    s.add_link("hub", rid, "supports");
  }
  auto wide = s.with_links(200, 7);  // any non-zero value is one step
  ASSERT_TRUE(wide.ok());
  EXPECT_EQ(wide->size(), 1u + 50u);

  auto narrow = s.with_links(3, 1);
  ASSERT_TRUE(narrow.ok());
  ASSERT_EQ(narrow->size(), 3u);
  // A supports link weighs 1.0, so a leaf gets a quarter of the hub's score and cannot pass it.
  EXPECT_EQ(narrow->front().rid, "hub");
}

// Each of the caller's filters keeps out a linked memory that fails it, and
// lets in the one that passes every filter, as it does for every other
// candidate: a link never carries in another namespace's (or type's,
// domain's, source's, time's or certainty's) memory.
TEST_P(RecallLinksTest, LinkedMemoriesHeldToTheFilters) {
  LinkStore s(GetParam());
  const double now = now_secs();
  // The base memory passes every filter in the cases below, partly through the defaults for type,
  // source and certainty. Each variant then changes one field, so only one filter can reject it.
  auto spec = [](const std::string& rid) {
    return MemorySpec{.rid = rid, .vec = at_cosine(0.1), .ns = "a", .domain = "work", .indexed = false};
  };
  // The parent has to be indexed and pass each filter itself, or there would be no result to
  // follow links from.
  MemorySpec parent = spec("p");
  parent.vec = at_cosine(0.9);
  parent.indexed = true;
  s.add(parent);
  s.add(spec("fits"));
  MemorySpec other_ns = spec("other_ns");
  other_ns.ns = "b";
  MemorySpec other_type = spec("other_type");
  other_type.type = "procedural";
  MemorySpec other_domain = spec("other_domain");
  other_domain.domain = "home";
  MemorySpec other_source = spec("other_source");
  other_source.source = "inference";
  MemorySpec unsure = spec("unsure");
  unsure.certainty = 0.3;
  MemorySpec old = spec("old");
  old.age_secs = 30 * kDay;
  for (const MemorySpec& m : {other_ns, other_type, other_domain, other_source, unsure, old}) s.add(m);
  for (const std::string rid : {"fits", "other_ns", "other_type", "other_domain", "other_source", "unsure", "old"})
    s.add_link("p", rid, "supports");

  struct Case {
    std::string name;
    RecallFilters filters;
    std::string kept_out;
  };
  const std::vector<Case> cases{
      {"namespace", RecallFilters{.namespace_ = "a"}, "other_ns"},
      {"type", RecallFilters{.memory_type = "episodic"}, "other_type"},
      {"domain", RecallFilters{.domain = "work"}, "other_domain"},
      {"source", RecallFilters{.source = "user"}, "other_source"},
      {"certainty", RecallFilters{.certainty_min = 0.5}, "unsure"},
      {"window", RecallFilters{.time_window = TimeWindow{now - kDay, now + kDay}}, "old"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = s.with_links(10, 1, c.filters);
    ASSERT_TRUE(got.ok()) << got.error().display();
    EXPECT_TRUE(find_rid(*got, "p"));
    EXPECT_TRUE(find_rid(*got, "fits"));
    // One of the seven linked memories fails the filter, leaving p and six others. A top_k of 10
    // leaves room for all eight, so the cut cannot be what removed it.
    EXPECT_FALSE(find_rid(*got, c.kept_out));
    // Every linked memory that passes this one filter still joins.
    EXPECT_EQ(got->size(), 1u + 6u);
  }
  // The control: without filters all seven join, so each absence above is the filter's doing.
  auto unfiltered = s.with_links(10, 1);
  ASSERT_TRUE(unfiltered.ok());
  EXPECT_EQ(unfiltered->size(), 1u + 7u);
}

INSTANTIATE_TEST_SUITE_P(Encryption, RecallLinksTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Encrypted" : "Plain"; });

TEST(RecallLinks, WeightOfEachKind) {
  using K = LinkType::Kind;
  struct Case {
    LinkType type;
    double weight;
  };
  // Parsing is lenient but minds the case: "Supports" with a capital weighs 0.5 like a custom
  // kind, not the 1.0 of the built-in one.
  for (const Case& c : {Case{K::Advances, 1.0}, Case{K::Supersedes, 1.0}, Case{K::Contradicts, 0.3},
                        Case{K::Supports, 1.0}, Case{K::Questions, 0.3}, Case{K::DerivedFrom, 0.6},
                        Case{LinkType::custom("cause"), 0.5}, Case{LinkType::from_str_lenient("Supports"), 0.5}}) {
    SCOPED_TRACE(c.type.as_str());
    EXPECT_EQ(link_weight(c.type), c.weight);
  }
}

}  // namespace

}  // namespace recall_links_tests
