// Warrant arithmetic without a database: lineage normalisation, warrant
// weights, the contest counters and flags, rounding, and the two content
// hashes (pinned against values computed independently of this code).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "engine/warrant.hpp"

namespace warrant_tests {

namespace {

using namespace keldarium;

// Infinity and NaN serve as inputs below: infinity pins the saturation of the rounding, and NaN
// pins what happens where every ordered comparison is false.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Builds a claim with the fields these tests vary. Claims that leave the extractor at its default
// share one, which counts as dependence between claims on the same side, so cases about omegas
// name the extractor explicitly. An omitted lineage stays empty.
ClaimRow claim(std::string id, int32_t polarity, double weight = 1.0, std::string extractor = "heuristic_v1",
               std::vector<std::string> lineage = {}) {
  ClaimRow c;
  c.claim_id = std::move(id);
  c.polarity = polarity;
  c.weight = weight;
  c.extractor = std::move(extractor);
  c.source_lineage = std::move(lineage);
  c.modality_signal = "text";
  c.ns = "default";
  return c;
}

// The pointers refer to the caller's elements and keep their order, so result i belongs to claim
// i. The vector must outlive them and must not be resized while they are in use.
std::vector<const ClaimRow*> refs(const std::vector<ClaimRow>& claims) {
  std::vector<const ClaimRow*> out;
  for (const auto& c : claims) out.push_back(&c);
  return out;
}

TEST(Lineage, NormalisesToUniqueByteOrderedTokens) {
  struct Case {
    const char* stored;
    std::vector<std::string> expected;
  };
  // One element that is not a string voids the whole list: ["a",1] gives nothing, not {"a"}.
  // Malformed text and JSON that is not an array give an empty list too. Order follows unsigned
  // bytes, so "B" (0x42) comes before "a" (0x61), and the two-byte token starting with 0xC3 comes
  // after "z" (0x7A).
  const std::vector<Case> cases = {
      {R"(["b","a","b"])", {"a", "b"}},
      {R"(["ab","a","B"])", {"B", "a", "ab"}},
      {"[\"\xc3\xa9\",\"z\"]", {"z", "\xc3\xa9"}},  // bytes, not code points or locale
      {R"([" a","a"])", {" a", "a"}},                // no trimming
      {"[]", {}},
      {"not json", {}},
      {"[1,2]", {}},
      {R"(["a",1])", {}},
      {R"({"a":"b"})", {}},
      {R"("a")", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_lineage(c.stored), c.expected) << c.stored;
}

TEST(Warrant, OmegaDiscountsWhatASideShares) {
  // Takes the claim by value and returns the changed copy, so it can wrap a claim inside an
  // initialiser list.
  auto self_gen = [](ClaimRow c) {
    c.self_generated = true;
    return c;
  };
  struct Case {
    const char* name;
    std::vector<ClaimRow> side;
    std::vector<double> expected;
  };
  // The expected values follow 1 / (1 + 0.5 * lineage share + 0.3 * extractor share + 0.7 *
  // self-generated share). With every share at 1 that is 1 / 2.5 = 0.4. In the n-1 case a claim
  // meets one other of its two peers with the same extractor, so its term is 0.3 * 1/2 and the
  // weight 1 / 1.15. With partly shared tokens, one of the side's three distinct tokens is shared,
  // giving 0.5 / 3 to both of its holders and nothing to the third claim.
  const std::vector<Case> cases = {
      {"single claim", {claim("c1", 1, 1.0, "e", {"a"})}, {1.0}},
      {"shared lineage, distinct extractors",
       {claim("c1", 1, 1.0, "e1", {"a", "b"}), claim("c2", 1, 1.0, "e2", {"a", "b"})},
       {1 / 1.5, 1 / 1.5}},
      {"shared extractor, no lineage", {claim("c1", 1, 1.0, "e"), claim("c2", 1, 1.0, "e")}, {1 / 1.3, 1 / 1.3}},
      {"shared extractor, both self-generated",
       {self_gen(claim("c1", 1, 1.0, "e")), self_gen(claim("c2", 1, 1.0, "e"))},
       {1 / 2.0, 1 / 2.0}},
      {"one self-generated claim alone is not penalised",
       {self_gen(claim("c1", 1, 1.0, "e1")), claim("c2", 1, 1.0, "e2")},
       {1.0, 1.0}},
      {"partly shared tokens",
       {claim("c1", 1, 1.0, "e1", {"a"}), claim("c2", 1, 1.0, "e2", {"a", "b"}), claim("c3", 1, 1.0, "e3", {"c"})},
       {1 / (1 + 0.5 / 3), 1 / (1 + 0.5 / 3), 1.0}},
      {"extractor share over n-1",
       {claim("c1", 1, 1.0, "e"), claim("c2", 1, 1.0, "e"), claim("c3", 1, 1.0, "x")},
       {1 / 1.15, 1 / 1.15, 1.0}},
      {"every term at once",
       {self_gen(claim("c1", 1, 2.0, "e", {"a"})), self_gen(claim("c2", 1, 2.0, "e", {"a"})),
        self_gen(claim("c3", 1, 2.0, "e", {"a"}))},
       {0.4, 0.4, 0.4}},
  };
  for (const auto& c : cases) {
    auto side = refs(c.side);
    std::vector<double> got = compute_omegas(side);
    // Must be fatal: the loop below indexes the expected values and the claims by the size of the
    // result.
    ASSERT_EQ(got.size(), c.expected.size()) << c.name;
    double mass = 0.0;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_NEAR(got[i], c.expected[i], 1e-12) << c.name << " #" << i;
      // The mass is the sum of omega times weight, built here from the expected omegas so that an
      // error in the computed ones cannot cancel out. The last case gives 3 * 0.4 * 2.0 = 2.4.
      mass += c.expected[i] * c.side[i].weight;
    }
    EXPECT_NEAR(accumulate_mass(side), mass, 1e-12) << c.name;
  }
  // An empty side is valid input: it has zero mass and no omegas, with no division by n-1.
  EXPECT_EQ(accumulate_mass({}), 0.0);
  EXPECT_TRUE(compute_omegas({}).empty());
}

TEST(Warrant, DistinctSourcesAreTheUnionOfLineages) {
  std::vector<ClaimRow> side = {claim("c1", 1, 1, "e", {"a", "b"}), claim("c2", 1, 1, "e", {"b", "c"}),
                                claim("c3", 1, 1, "e")};
  // {a, b} and {b, c} share b, so the union holds three tokens. The third claim has no lineage and
  // adds nothing, not even an anonymous source.
  EXPECT_EQ(distinct_source_count(refs(side)), 3);
  EXPECT_EQ(distinct_source_count({}), 0);
}

TEST(Warrant, ThousandthsRoundHalvesAwayFromZeroAndSaturate) {
  struct Case {
    double value;
    int64_t expected;
  };
  // 9.2e15 scales to 9.2e18, still below the int64 maximum of about 9.223e18, so it must come out
  // exact. Beyond that range the result sticks at the nearer limit, and NaN, which has no nearer
  // limit, becomes 0.
  const std::vector<Case> cases = {
      {0.0, 0},
      {0.75, 750},
      {0.0005, 1},  // 0.5 exactly: away from zero, not to even
      {-0.0005, -1},
      {0.0025, 3},
      {-0.0025, -3},
      {0.7001, 700},
      {9.2e15, 9200000000000000000},
      {1e300, std::numeric_limits<int64_t>::max()},
      {-1e300, std::numeric_limits<int64_t>::min()},
      {kInf, std::numeric_limits<int64_t>::max()},
      {-kInf, std::numeric_limits<int64_t>::min()},
      {kNaN, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(to_thousandths(c.value), c.expected) << c.value;
}

// A missing bound leaves the window open on that side: from 50 with no end is apart from a window
// that only ends at 40.
ClaimRow windowed(std::string id, int32_t polarity, std::optional<double> from, std::optional<double> to) {
  ClaimRow c = claim(std::move(id), polarity);
  c.valid_from = from;
  c.valid_to = to;
  return c;
}

// Lineage stays empty here, and two empty lineages do not count as the same source, so these
// claims can raise the artifact counter without the lineage counter.
ClaimRow from_memory(std::string id, int32_t polarity, std::string extractor, std::string rid) {
  ClaimRow c = claim(std::move(id), polarity, 1.0, std::move(extractor));
  c.source_memory_rid = std::move(rid);
  return c;
}

ClaimRow in_namespace(std::string id, int32_t polarity, std::string ns) {
  ClaimRow c = claim(std::move(id), polarity);
  c.ns = std::move(ns);
  return c;
}

// The counters A to E and the flags they raise.
TEST(Contest, CountersAndFlags) {
  auto self_gen = [](ClaimRow c) {
    c.self_generated = true;
    return c;
  };
  // Cases fill this by position and the members left out stay zero, so {0, 0, 0, 1} expects one
  // separable pair and no flag at all.
  struct Expect {
    int64_t a = 0, b = 0, c = 0, d = 0, e = 0, flags = 0;
  };
  struct Case {
    const char* name;
    std::vector<ClaimRow> claims;
    Expect expect;
  };
  // The pair counters run over each support with each attack: two supports and three attacks of
  // one lineage give 2 * 3 = 6. For one memory, only pairs whose extractors differ count, so
  // supports by e1, e2 and e1 against an attack by e1 give 1, while all three pairs overlap in
  // time. Window ends are inclusive: 10 to 20 meets 20 to 30. The namespace counter is the number
  // of namespaces once there are two, and 0 for a single one.
  const std::vector<Case> cases = {
      {"no claims", {}, {}},
      {"one support", {claim("c1", 1, 0.7)}, {}},
      {"same lineage on both sides",
       {claim("c1", 1, 1, "e1", {"x"}), claim("c2", -1, 1, "e2", {"x"})},
       {1, 0, 1, 0, 0, kFlagSameSourceConflict | kFlagPresentTenseConflict}},
      {"lineage keys must be equal lists",
       {claim("c1", 1, 1, "e1", {"x"}), claim("c2", -1, 1, "e2", {"x", "y"}), claim("c3", -1, 1, "e3")},
       {0, 0, 2, 0, 0, kFlagPresentTenseConflict}},
      {"pairs multiply",
       {claim("c1", 1, 1, "e1", {"x"}), claim("c2", 1, 1, "e2", {"x"}), claim("c3", -1, 1, "e3", {"x"}),
        claim("c4", -1, 1, "e4", {"x"}), claim("c5", -1, 1, "e5", {"x"})},
       {6, 0, 6, 0, 0, kFlagSameSourceConflict | kFlagPresentTenseConflict}},
      {"one memory, two extractors",
       {from_memory("c1", 1, "e1", "m1"), from_memory("c2", -1, "e2", "m1")},
       {0, 1, 1, 0, 0, kFlagSameArtifactExtractorConflict | kFlagPresentTenseConflict}},
      {"one memory, one extractor",
       {from_memory("c1", 1, "e1", "m1"), from_memory("c2", -1, "e1", "m1")},
       {0, 0, 1, 0, 0, kFlagPresentTenseConflict}},
      {"different memories",
       {from_memory("c1", 1, "e1", "m1"), from_memory("c2", -1, "e2", "m2")},
       {0, 0, 1, 0, 0, kFlagPresentTenseConflict}},
      {"extractors counted per support",
       {from_memory("c1", 1, "e1", "m1"), from_memory("c2", 1, "e2", "m1"), from_memory("c3", 1, "e1", "m1"),
        from_memory("c4", -1, "e1", "m1")},
       {0, 1, 3, 0, 0, kFlagSameArtifactExtractorConflict | kFlagPresentTenseConflict}},
      {"touching windows overlap",
       {windowed("c1", 1, 10, 20), windowed("c2", -1, 20, 30)},
       {0, 0, 1, 0, 0, kFlagPresentTenseConflict}},
      {"apart windows are separable", {windowed("c1", 1, 10, 20), windowed("c2", -1, 21, 30)}, {0, 0, 0, 1}},
      {"attack before support", {windowed("c1", 1, 50, std::nullopt), windowed("c2", -1, std::nullopt, 40)},
       {0, 0, 0, 1}},
      {"open support overlaps every attack",
       {windowed("c1", 1, std::nullopt, std::nullopt), windowed("c2", -1, 21, 30), windowed("c3", -1, -5, -1)},
       {0, 0, 2, 0, 0, kFlagPresentTenseConflict}},
      {"NaN bound counts as overlap",
       {windowed("c1", 1, kNaN, kNaN), windowed("c2", -1, 100, 200)},
       {0, 0, 1, 0, 0, kFlagPresentTenseConflict}},
      {"two namespaces", {in_namespace("c1", 1, "a"), in_namespace("c2", 1, "b")},
       {0, 0, 0, 0, 2, kFlagReferentHeterogeneityPresent}},
      {"polarity 0 counts only for namespaces", {claim("c1", 1), in_namespace("c2", 0, "other")},
       {0, 0, 0, 0, 2, kFlagReferentHeterogeneityPresent}},
      {"only one side: no pair counters", {claim("c1", -1, 1, "e", {"x"}), claim("c2", -1, 1, "f", {"x"})}, {}},
      {"three independent unit supports", {claim("c1", 1, 1, "a"), claim("c2", 1, 1, "b"), claim("c3", 1, 1, "c")},
       {}},
      {"heavy dependent supports",
       {self_gen(claim("c1", 1, 2.0, "e", {"a"})), self_gen(claim("c2", 1, 2.0, "e", {"a"})),
        self_gen(claim("c3", 1, 2.0, "e", {"a"}))},
       {0, 0, 0, 0, 0, kFlagDuplicationRisk}},
  };
  for (const auto& c : cases) {
    ContestState s = derive_contest_state("p", "default", c.claims);
    EXPECT_EQ(s.same_source_opposite_polarity_count, c.expect.a) << c.name;
    EXPECT_EQ(s.same_artifact_extractor_polarity_conflict_count, c.expect.b) << c.name;
    EXPECT_EQ(s.temporal_overlap_conflict_count, c.expect.c) << c.name;
    EXPECT_EQ(s.temporal_separable_opposition_count, c.expect.d) << c.name;
    EXPECT_EQ(s.referent_schema_heterogeneity_count, c.expect.e) << c.name;
    // Compares the whole bit set, so a flag raised beyond the expected ones fails the case as
    // well.
    EXPECT_EQ(s.heuristic_flags, c.expect.flags) << c.name;
    // Claims of polarity 0 are live too, though they belong to neither side.
    EXPECT_EQ(s.live_claim_count, static_cast<int64_t>(c.claims.size())) << c.name;
  }
}

TEST(Contest, SideAggregates) {
  // c1 and c3 share extractor e1 but stand on opposite sides, and the discount looks only within a
  // side, so the attack keeps its full weight. The weight of 7.0 on c4, polarity 0, must show up
  // in neither mass.
  std::vector<ClaimRow> claims = {claim("c1", 1, 0.5, "e1", {"a", "b"}), claim("c2", 1, 0.9, "e2", {"a", "b"}),
                                  claim("c3", -1, 0.25, "e1", {"q"}), claim("c4", 0, 7.0)};
  ContestState s = derive_contest_state("p", "r", claims);
  EXPECT_EQ(s.proposition_id, "p");
  EXPECT_EQ(s.regime, "r");
  // The two supports share their full lineage but no extractor, so each omega is 1 / 1.5. The mass
  // is 1.4 / 1.5, about 0.933, and the effective independence is the plain sum of the omegas,
  // about 1.333.
  EXPECT_NEAR(s.support_mass, (0.5 + 0.9) / 1.5, 1e-12);
  EXPECT_NEAR(s.support_effective_independence, 2 / 1.5, 1e-12);
  EXPECT_DOUBLE_EQ(s.attack_mass, 0.25);
  EXPECT_DOUBLE_EQ(s.attack_effective_independence, 1.0);
  EXPECT_EQ(s.support_distinct_source_count, 2);
  EXPECT_EQ(s.attack_distinct_source_count, 1);
  EXPECT_EQ(s.live_claim_count, 4);
  EXPECT_EQ(s.derivation_version, 1);
}

// Values computed from the byte layouts by a separate script over the
// reference BLAKE3 implementation.
TEST(ContentHash, GoldenValues) {
  // Together the three claims cover each polarity, empty and filled lineages, present and absent
  // memory ids and window bounds, a weight on a rounding half and one far out of range.
  ClaimRow c0 = claim("c0", 0, 0.0025, "manual");
  ClaimRow c1 = claim("c1", 1, 0.75, "heuristic_v1", {"a", "b"});
  c1.source_memory_rid = "m1";
  c1.valid_from = 10.0;
  ClaimRow c2 = claim("c2", -1, 1e300, "agent_llm", {"z"});
  c2.self_generated = true;
  c2.modality_signal = "image";
  c2.ns = "team";
  c2.valid_from = -5.5;
  c2.valid_to = 1e30;

  // Even with no claims the two hashes differ, so a contest hash cannot be mistaken for a mobility
  // hash of the same empty input.
  EXPECT_EQ(contest_content_hash({}), "9275b5f64952ea9ce056b1045624e0ccdb8349d0b1bc751d7073fd09a3ddaeb4");
  EXPECT_EQ(mobility_content_hash({}), "ea2b2eb0f2afbacd6d5b292d34d02a5cdf8af1a036841c6c5727d658453080ec");
  // These pins fix the byte layout itself. The order and coverage checks only compare hashes with
  // each other, so they would still pass if the layout changed consistently.
  std::vector<ClaimRow> sorted = {c0, c1, c2};
  EXPECT_EQ(contest_content_hash(sorted), "082f86bfd283c2bddc5e567b6381c55229667d47200283c51a29310e54a5b6c5");
  EXPECT_EQ(mobility_content_hash(sorted), "db3722d8af2e6cca2053a7af5294b31c0474bba8888c5efd0ea551d8ff3bf0af");
  // Claims are hashed in claim-id order whatever order they come in.
  std::vector<ClaimRow> shuffled = {c2, c0, c1};
  EXPECT_EQ(contest_content_hash(shuffled), contest_content_hash(sorted));
  EXPECT_EQ(mobility_content_hash(shuffled), mobility_content_hash(sorted));
}

// Which claim fields each hash covers.
TEST(ContentHash, FieldCoverage) {
  // The memory id and valid_from are set so that resetting them below is a real change; valid_to
  // starts absent so that setting it is one.
  ClaimRow base = claim("c1", 1, 0.7, "heuristic_v1", {"a"});
  base.source_memory_rid = "m1";
  base.valid_from = 1.0;
  struct Case {
    const char* field;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*change)(ClaimRow&);
    bool contest;
    bool mobility;
  };
  // 0.7 and 0.7001 both round to 700 thousandths, so neither hash may change, while 0.8 gives 800
  // and must change both. Namespace, source memory and window bounds belong to the contest hash
  // alone; the self-generated mark and the modality belong to the mobility hash alone.
  const std::vector<Case> cases = {
      {"weight", [](ClaimRow& c) { c.weight = 0.8; }, true, true},
      {"weight below a thousandth", [](ClaimRow& c) { c.weight = 0.7001; }, false, false},
      {"polarity", [](ClaimRow& c) { c.polarity = -1; }, true, true},
      {"extractor", [](ClaimRow& c) { c.extractor = "manual"; }, true, true},
      {"lineage", [](ClaimRow& c) { c.source_lineage = {"a", "b"}; }, true, true},
      {"namespace", [](ClaimRow& c) { c.ns = "team"; }, true, false},
      {"source memory", [](ClaimRow& c) { c.source_memory_rid.reset(); }, true, false},
      {"valid_from", [](ClaimRow& c) { c.valid_from.reset(); }, true, false},
      {"valid_to", [](ClaimRow& c) { c.valid_to = 5.0; }, true, false},
      {"self_generated", [](ClaimRow& c) { c.self_generated = true; }, false, true},
      {"modality_signal", [](ClaimRow& c) { c.modality_signal = "code"; }, false, true},
  };
  const std::vector<ClaimRow> before = {base};
  for (const auto& c : cases) {
    // A fresh copy for each case, so that exactly one field differs from the base and changes do
    // not pile up.
    std::vector<ClaimRow> after = before;
    c.change(after[0]);
    // Checks both directions: a covered field must change the hash, and an uncovered one must
    // leave it as it was.
    EXPECT_EQ(contest_content_hash(after) != contest_content_hash(before), c.contest) << c.field;
    EXPECT_EQ(mobility_content_hash(after) != mobility_content_hash(before), c.mobility) << c.field;
  }
}

}  // namespace

}  // namespace warrant_tests
