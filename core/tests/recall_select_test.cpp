// Selection orders only the best results of the working list, and the
// results that cannot reach the answer are dropped from the list before the
// graph stage; the reference below is selection as it was, with the whole
// list kept and sorted by score before and after the keyword reservation.
// Between the drop and selection every result linked to the graph may get a
// boost of at most 0.25, as the graph stage gives. On lists built from generated stores
// (many equal scores, NaN scores, keyword matches above and below the
// reservation's similarity floor and anywhere in the ranking, both
// namespaces, encryption, each top_k regime: no cut, plain cut,
// diversification) both must leave exactly the same list: the same ids in
// the same order, with the same scores and why-texts. The reference
// diversifies with the cosine of each pair taken on its own, where the stage
// takes a member's dot products with all the pool's at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <set>
#include <shared_mutex>
#include <tuple>

#include "base/order.hpp"
#include "engine/keyword.hpp"
#include "engine/recall_drop.hpp"
#include "engine/recall_graph.hpp"
#include "engine/recall_filters.hpp"
#include "recall_fixture.hpp"

namespace recall_test {
namespace recall_select_tests {
namespace {

// The cut with one bound for every result: the graph boost's cap when the
// graph stage runs, else nothing; keyword matches and NaN scores stay.
void drop_with_graph_cap(const RecallContext& ctx, ResultList& list) {
  double boost = ctx.expand_entities ? kGraphBoostCap : 0.0;
  std::set<std::string> keyword;
  for (const RecallResult& r : list)
    if (std::find(r.why_retrieved.begin(), r.why_retrieved.end(), kKeywordMatchWhy) != r.why_retrieved.end())
      keyword.insert(r.rid);
  drop_unreachable_rescued(ctx, list, RescueHits{}, [&](size_t, std::string_view rid, double score, bool) {
    return ReachBounds{.least = score,
                       .most = score + boost,
                       .keep = std::isnan(score) || keyword.count(std::string(rid)) > 0};
  });
}

// ---- diversification as it was: the cosine of each pair on its own ----

Status reference_diversify(const RecallContext& ctx, ResultList& list, const std::vector<bool>& held) {
  const size_t pool = std::min(saturating_mul(10, ctx.top_k), list.size());
  list.resize(pool);
  if (pool == 0) return {};
  std::vector<std::string> rids;
  for (const RecallResult& r : list) rids.push_back(r.rid);
  KD_TRY(StoredVectors stored, fetch_vectors(ctx, rids));
  std::vector<std::optional<std::span<const float>>> vectors(pool);
  for (size_t i = 0; i < pool; ++i) vectors[i] = stored.find(list[i].rid);
  std::vector<bool> selected(pool, false);
  std::vector<double> max_similarity(pool, 0.0);
  std::vector<size_t> order;
  auto select = [&](size_t i) {
    selected[i] = true;
    order.push_back(i);
    if (!vectors[i]) return;
    for (size_t j = 0; j < pool; ++j)
      if (!selected[j] && vectors[j])
        max_similarity[j] = std::fmax(max_similarity[j], scoring::cosine_similarity(*vectors[j], *vectors[i]));
  };
  size_t held_count = 0;
  if (!held[0]) select(0);
  for (size_t i = 0; i < pool; ++i) {
    if (!held[i]) continue;
    select(i);
    ++held_count;
  }
  order.erase(std::remove_if(order.begin(), order.end(), [&](size_t i) { return held[i]; }), order.end());
  const double relevance = 0.7, diversity = 1.0 - 0.7;
  while (order.size() + held_count < ctx.top_k) {
    std::optional<size_t> best;
    double best_value = 0.0;
    for (size_t j = 0; j < pool; ++j) {
      if (selected[j] || max_similarity[j] > 0.98) continue;
      const double value = relevance * list[j].score - diversity * max_similarity[j];
      if (std::isnan(value)) continue;
      if (!best || value > best_value) {
        best = j;
        best_value = value;
      }
    }
    if (!best) break;
    select(*best);
  }
  ResultList chosen;
  size_t next_free = 0;
  for (size_t i = 0; i < pool; ++i) {
    if (!held[i]) continue;
    while (chosen.size() < i && next_free < order.size()) chosen.push_back(std::move(list[order[next_free++]]));
    chosen.push_back(std::move(list[i]));
  }
  while (next_free < order.size()) chosen.push_back(std::move(list[order[next_free++]]));
  list = std::move(chosen);
  return {};
}

// ---- selection as it was ----

Status reference_select(const RecallContext& ctx, ResultList& list) {
  sort_recall_results_by_score(list);
  size_t n = list.size();
  double cutoff = 0.0;
  if (n > 0) cutoff = list[std::max<size_t>(std::min(ctx.top_k, n), 1) - 1].score;
  std::vector<ReservationCandidate> strong = keyword_reservation_candidates(list);
  sort_reservation_candidates(strong);
  size_t places = std::min({size_t{3}, strong.size(), std::max<size_t>(ctx.top_k, 2) - 1});
  std::vector<bool> reserved(n, false);
  TextSet reserved_rids;
  for (size_t i = 0; i < places; ++i) {
    reserved[strong[i].position] = true;
    reserved_rids.insert(list[strong[i].position].rid);
  }
  size_t free_places = ctx.top_k > places ? ctx.top_k - places : 0;
  std::optional<size_t> first_cut;
  for (size_t i = 0, others = 0; i < n && places > 0; ++i) {
    if (reserved[i]) continue;
    if (others++ == free_places) {
      first_cut = i;
      break;
    }
  }
  if (first_cut) {
    double bound = list[*first_cut].score;
    if (std::isnan(bound)) bound = cutoff;
    for (size_t i = 0; i < n; ++i) {
      if (!reserved[i] || list[i].score > bound) continue;
      list[i].score = bound + 0.001;
      list[i].why_retrieved.emplace_back("keyword_reserved");
    }
  }
  sort_recall_results_by_score(list);
  if (n <= ctx.top_k) return {};
  if (n < std::max(saturating_mul(3, ctx.top_k), size_t{20})) {
    list.resize(ctx.top_k);
    return {};
  }
  std::vector<bool> held(std::min(saturating_mul(10, ctx.top_k), n), false);
  if (!reserved_rids.empty()) {
    for (size_t i = 0; i < std::min(ctx.top_k, held.size()); ++i) held[i] = reserved_rids.contains(list[i].rid);
  }
  return reference_diversify(ctx, list, held);
}

// ---- generated lists ----

struct SelectCase {
  const char* name;
  bool encrypted;
  bool tied;          // scores on a coarse grid: long runs of equal scores
  size_t rows;        // memories in the store; the list holds those of the namespace
  std::optional<std::string> ns;
  size_t keyword_every;  // every k-th result is a keyword match (0: none)
  size_t nan_every;      // every k-th result has a NaN score (0: none)
  std::vector<size_t> top_ks;
  // The similarity of every keyword match: equal ones tie in the reservation.
  std::optional<double> keyword_similarity{};
  bool graph = true;  // the graph stage runs: boosts between the drop and selection
};

// A graph boost as the stage adds it: min(x, 0.25) with x above the cap for
// some results, for every third result by id.
void add_graph_boosts(ResultList& list) {
  for (RecallResult& r : list) {
    size_t h = std::hash<std::string>{}(r.rid);
    if (h % 3 != 0) continue;
    r.score += std::fmin(static_cast<double>(h % 41) / 100.0, 0.25);
  }
}

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

void expect_same(const ResultList& want, const ResultList& got, const std::string& label) {
  ASSERT_EQ(rids_of(want), rids_of(got)) << label;
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_TRUE(same_bits(want[i].score, got[i].score)) << label << " at " << i;
    EXPECT_TRUE(same_bits(want[i].scores.similarity, got[i].scores.similarity)) << label << " at " << i;
    EXPECT_EQ(want[i].why_retrieved, got[i].why_retrieved) << label << " at " << i;
  }
}

class SelectTest : public ::testing::TestWithParam<SelectCase> {};

TEST_P(SelectTest, SameListAsSelectionOverTheWholeSortedList) {
  const SelectCase& c = GetParam();
  std::mt19937 rng(77);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const size_t dim = 8;
  RecallStore store(c.encrypted, dim);
  std::vector<MemorySpec> specs;
  for (size_t i = 0; i < c.rows; ++i) {
    MemorySpec m;
    m.rid = "m" + std::to_string(i);
    // Groups of near-identical vectors, so diversification has duplicates to pass over.
    size_t group = i % 23;
    for (size_t d = 0; d < dim; ++d)
      m.vec.push_back(static_cast<float>((d == group % dim ? 1.0 : 0.1 * static_cast<double>((group + d) % 5)) +
                                         (i % 3 == 0 ? 0.0 : 0.01 * unit(rng))));
    if (i % 17 == 5) m.vec.clear();  // no stored vector
    m.importance = c.tied ? 0.5 : std::round(unit(rng) * 8) / 8;
    m.ns = i % 3 == 0 ? "other" : "default";
    m.age_secs = c.tied ? 3600.0 : 3600.0 * static_cast<double>(1 + i % 9);
    store.add(m);
    specs.push_back(m);
    if (i % 200 == 199) store.compact();
  }
  std::vector<float> query(dim, 0.3f);
  query[0] = 1.0f;
  for (size_t top_k : c.top_ks) {
    StageContext sc(store.e(), query, top_k, RecallFilters{.namespace_ = c.ns});
    sc.ctx.expand_entities = c.graph;
    ResultList list;
    store.e().scoring_cache().read([&](const ScoringMap& cache) {
      for (const MemorySpec& m : specs) {
        if (c.ns && m.ns != *c.ns) continue;
        const ScoringRow& row = cache.at(m.rid);
        double similarity = c.tied ? std::round(unit(rng) * 4) / 4 : unit(rng);
        RecallResult r = score_candidate(sc.ctx, m.rid, row, similarity);
        if (c.tied) r.score = std::round(r.score * 4) / 4;
        size_t at = list.size();
        if (c.nan_every && at % c.nan_every == 1) r.score = std::numeric_limits<double>::quiet_NaN();
        if (c.keyword_every && at % c.keyword_every == 0) {
          r.why_retrieved.emplace_back(kKeywordMatchWhy);
          if (c.keyword_similarity) r.scores.similarity = *c.keyword_similarity;
        }
        list.push_back(std::move(r));
      }
      return 0;
    });
    ResultList want = list;
    drop_with_graph_cap(sc.ctx, list);
    // A dropped result still counts as in the list for the later stages.
    EXPECT_EQ(result_rids(list), result_rids(want)) << c.name;
    if (c.graph) {
      add_graph_boosts(want);
      add_graph_boosts(list);
    }
    Status a = reference_select(sc.ctx, want);
    Status b = select_results(sc.ctx, list);
    ASSERT_TRUE(a.ok() && b.ok()) << c.name;
    expect_same(want, list, std::string(c.name) + " top_k " + std::to_string(top_k));
  }
}

const std::vector<size_t> kTopKs = {0, 1, 2, 3, 5, 10, 19, 30, 60, 400};

INSTANTIATE_TEST_SUITE_P(
    Lists, SelectTest,
    ::testing::Values(SelectCase{"varied", false, false, 600, std::nullopt, 7, 0, kTopKs},
                      SelectCase{"tied", false, true, 600, std::nullopt, 5, 0, kTopKs},
                      SelectCase{"tied, encrypted", true, true, 400, std::nullopt, 3, 0, kTopKs},
                      SelectCase{"NaN scores", false, false, 400, std::nullopt, 6, 9, kTopKs},
                      SelectCase{"namespace", true, false, 500, std::string("other"), 4, 0, kTopKs},
                      SelectCase{"equal keyword similarities", false, false, 500, std::nullopt, 3, 11, kTopKs, 0.5},
                      SelectCase{"no keyword matches", false, true, 300, std::nullopt, 0, 0, kTopKs},
                      SelectCase{"no graph stage", false, false, 600, std::nullopt, 9, 13, kTopKs, {}, false},
                      SelectCase{"short list", false, false, 25, std::nullopt, 2, 7, kTopKs}),
    [](const ::testing::TestParamInfo<SelectCase>& info) {
      std::string name = info.param.name;
      for (char& ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return name;
    });

// Without a query text the graph stage seeds from the entities of the three
// best results, in the order selection gives: higher scores first, NaN
// last, equal scores in list order. Each memory here has an entity of its
// own and no edges, so exactly the seeds' memories are boosted.
TEST(GraphSeedsFromResultsTest, BestThreeInSelectionOrder) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    std::vector<double> scores;  // of m0, m1, ... in list order
    std::vector<std::string> seeded;
  };
  const Case cases[] = {
      {"all equal: the first three", {0.5, 0.5, 0.5, 0.5, 0.5}, {"m0", "m1", "m2"}},
      {"NaN first is passed over", {nan, 0.5, 0.5, 0.5, 0.5}, {"m1", "m2", "m3"}},
      {"later and better", {0.1, 0.2, 0.3, 0.4, 0.5}, {"m2", "m3", "m4"}},
      {"tie at the third place", {0.9, 0.5, 0.7, 0.5, 0.5}, {"m0", "m1", "m2"}},
      {"only NaN after two", {0.4, nan, nan, 0.3, nan}, {"m0", "m1", "m3"}},
      {"fewer than three", {0.2, 0.1}, {"m0", "m1"}},
  };
  for (const Case& c : cases) {
    RecallStore store(false);
    for (size_t i = 0; i < c.scores.size(); ++i) {
      std::string rid = "m" + std::to_string(i);
      store.add({.rid = rid, .vec = at_cosine(0.5)});
      store.add_entity("Entity" + std::to_string(i), "tech");
      store.link(rid, "Entity" + std::to_string(i));
    }
    StageContext sc(store.e(), at_cosine(1.0), 5, RecallFilters{});
    ResultList list;
    for (size_t i = 0; i < c.scores.size(); ++i) {
      RecallResult r;
      r.rid = "m" + std::to_string(i);
      r.score = c.scores[i];
      list.push_back(r);
    }
    ASSERT_TRUE(graph_stage(sc.ctx, list).ok()) << c.name;
    std::vector<std::string> boosted;
    for (const RecallResult& r : list)
      if (r.scores.graph_proximity > 0.0) boosted.push_back(r.rid);
    std::vector<std::string> want = c.seeded;
    std::sort(want.begin(), want.end());
    std::sort(boosted.begin(), boosted.end());
    EXPECT_EQ(boosted, want) << c.name;
  }
}

// The early drop: right after the rescue stage, each result is held to its
// own bound of what the keyword and graph stages can still add, and the
// results that cannot reach the answer leave the list before those stages
// walk it. The reference runs the same stages over the whole list. On
// stores of important memories (the rescue brings nearly all of them) with
// equal scores, query words in some texts, entities linked to many
// memories, memories linked to two entities of the same weight (the graph
// stage then chooses by the memory's own link order), consolidated
// memories (half the graph boost) among the vector results, encryption, a
// namespace filter, with and without a query text and with entity
// expansion on and off, both must return exactly the same.
struct EarlyDropCase {
  const char* name;
  bool encrypted;
  bool tied;
  std::optional<std::string> ns;
  std::optional<std::string> text;
  bool expand;
  bool consolidated = false;  // some memories consolidated, and recalled
  bool two_links = false;     // some memories linked to a second entity
};

class EarlyDropTest : public ::testing::TestWithParam<EarlyDropCase> {};

// `found`: the ids the stages found, dropped ones included. `early`: the
// drop's shares of the list on the recall workers (0: as many as its length
// is worth), none to run the stages over the whole list; `dropped` then
// gets the drop's ids, in order. `scan_tails`: the drop is given the tails
// of the hits' ids as the scan took them, else it reads the ids' own.
// `indexed`: the dropped hits are indexed for the keyword hits, as while
// the keyword thread still reads, else walked once they are in.
// `beforehand`: the query text's expansion is built beside the rescue, as
// recall builds it, and handed to the drop. `scan_best`: the scan takes the
// hits' greatest scores for the drop, else (as recall once the expansion is
// built) the drop takes its floor without them.
Status run_stages(const RecallContext& ctx, const ResultList& start, std::optional<size_t> early, ResultList& list,
                  TextSet& found, std::vector<std::string>* dropped = nullptr, bool scan_tails = true,
                  bool indexed = true, bool beforehand = false, bool scan_best = true) {
  list = start;
  if (early) {
    std::optional<PendingExpansion> expansion;
    if (beforehand) expansion.emplace(ctx);
    RescueHits rescued;
    KD_TRY_STATUS(rescue_hits(ctx, list, rescued, [&] { return scan_best; }));
    if (!scan_best) {
      EXPECT_FALSE(rescued.best);
    }
    // Kept only for what reads them: the graph stage's links, the keyword
    // hits.
    if (ctx.expand_entities || ctx.query_text) {
      EXPECT_EQ(rescued.tails.size(), rescued.hits.size());
    } else {
      EXPECT_TRUE(rescued.tails.empty() || rescued.hits.empty());
    }
    if (!scan_tails) rescued.tails.clear();
    // Planned before the keyword hits are known, as recall plans it while
    // the keyword thread reads.
    EarlyDrop drop = plan_early_drop(ctx, std::move(rescued), list, *early, [&] { return indexed; },
                                     expansion ? expansion->take() : nullptr);
    std::vector<std::string> hits = keyword_hits(ctx);
    KD_TRY_STATUS(finish_early_drop(ctx, hits, std::move(drop), list));
    if (dropped) dropped->assign(list.dropped.begin(), list.dropped.end());
    KD_TRY_STATUS(keyword_stage(ctx, hits, list));
  } else {
    KD_TRY_STATUS(rescue_stage(ctx, list));
    KD_TRY_STATUS(keyword_stage(ctx, list));
  }
  if (std::fabs(ctx.mood) > 0.5) KD_TRY_STATUS(sentiment_stage(ctx, list));
  KD_TRY_STATUS(cold_pass(ctx, list));
  if (ctx.expand_entities) KD_TRY_STATUS(graph_stage(ctx, list));
  found = result_rids(list);
  EXPECT_EQ(found.size(), list.total());  // a dropped id never comes back
  return select_results(ctx, list);
}

TEST_P(EarlyDropTest, SameAnswerAsTheStagesOverTheWholeList) {
  const EarlyDropCase& c = GetParam();
  std::mt19937 rng(31);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const size_t dim = 8;
  const char* words[] = {"budget", "review", "deploy", "garden", "invoice", "meeting"};
  const char* entities[] = {"Alice", "Berlin", "Falcon", "Carol"};
  RecallStore store(c.encrypted, dim);
  store.add_entity("Alice", "person");
  store.add_entity("Berlin", "place");
  store.add_entity("Falcon", "project");
  store.add_entity("Carol", "person");
  std::vector<MemorySpec> specs;
  for (size_t i = 0; i < 900; ++i) {
    MemorySpec m;
    m.rid = "m" + std::to_string(i);
    size_t group = i % 19;
    for (size_t d = 0; d < dim; ++d)
      m.vec.push_back(static_cast<float>((d == group % dim ? 1.0 : 0.2 * static_cast<double>((group + d) % 4)) +
                                         (c.tied || i % 4 == 0 ? 0.0 : 0.02 * unit(rng))));
    m.importance = c.tied ? 0.8 : (i % 5 == 0 ? 0.3 : 0.7 + 0.1 * static_cast<double>(i % 4));
    m.valence = i % 11 == 0 ? -0.8 : 0.0;
    m.ns = i % 3 == 0 ? "other" : "default";
    m.age_secs = c.tied ? 3600.0 : 3600.0 * static_cast<double>(1 + i % 7);
    m.since_access = i % 13 == 0 ? m.age_secs : 3600.0;
    m.access_count = i % 13 == 0 ? 0 : 1;
    m.text = std::string(words[i % 6]) + " notes " + words[(i / 6) % 6] + " " + entities[i % 4];
    if (c.consolidated && i % 7 == 3) m.status = "consolidated";
    store.add(m);
    specs.push_back(m);
    if (i % 9 == 0) store.link(m.rid, entities[(i / 9) % 4]);
    if (c.two_links && i % 5 < 2) {
      store.link(m.rid, entities[(i / 5) % 4]);
      store.link(m.rid, entities[(i / 5 + 1) % 4]);
    }
    if (i % 200 == 199) store.compact();
  }
  std::vector<float> query(dim, 0.2f);
  query[0] = 1.0f;
  for (size_t top_k : {1, 3, 10, 25}) {
    StageContext sc(store.e(), query, top_k, RecallFilters{.namespace_ = c.ns, .include_consolidated = c.consolidated},
                    c.text,
                    c.text ? scoring::detect_query_sentiment(*c.text) : 0.0);
    sc.ctx.expand_entities = c.expand;
    // What the vector stage might have found: a few nearest memories, and
    // with consolidated memories every one of them (the rescue never
    // brings them, and the graph stage halves their boost).
    ResultList start;
    store.e().scoring_cache().read([&](const ScoringMap& cache) {
      for (size_t i = 0; i < specs.size(); ++i) {
        const MemorySpec& m = specs[i];
        if (i % 37 != 0 && m.status != "consolidated") continue;
        if (c.ns && m.ns != *c.ns) continue;
        start.push_back(score_candidate(sc.ctx, m.rid, cache.at(m.rid), scoring::cosine_similarity(query, m.vec)));
      }
      return 0;
    });
    ResultList want;
    TextSet want_found;
    ASSERT_TRUE(run_stages(sc.ctx, start, std::nullopt, want, want_found).ok()) << c.name;
    // One share, several (uneven, and more than there are threads), and as
    // many as the length is worth: the same drop, in the same order.
    std::optional<std::vector<std::string>> first_dropped;
    for (size_t shares : {size_t{1}, size_t{3}, size_t{8}, size_t{0}}) {
      for (auto [scan_tails, indexed, beforehand, scan_best] :
           {std::tuple{true, true, false, true}, {false, true, false, true}, {true, false, false, true},
            {true, true, true, true}, {true, true, true, false}, {true, true, false, false}}) {
        std::string label = std::string(c.name) + " top_k " + std::to_string(top_k) + " shares " +
                            std::to_string(shares) + (scan_tails ? "" : ", tails read from the ids") +
                            (indexed ? "" : ", dropped hits walked") +
                            (beforehand ? ", expansion built beforehand" : "") +
                            (scan_best ? "" : ", no greatest scores from the scan");
        ResultList got;
        TextSet got_found;
        std::vector<std::string> dropped;
        ASSERT_TRUE(run_stages(sc.ctx, start, shares, got, got_found, &dropped, scan_tails, indexed, beforehand,
                               scan_best)
                        .ok())
            << label;
        EXPECT_EQ(want_found, got_found) << label;
        expect_same(want, got, label);
        if (!first_dropped) first_dropped = dropped;
        EXPECT_EQ(*first_dropped, dropped) << label;
      }
    }
  }
}

// Sixty important memories near the query; every fourth, the nearest,
// linked to Alice, and with `bob` every tenth from the fifth also to Bob.
void fill_alice_store(RecallStore& store, bool bob) {
  store.add_entity("Alice", "person");
  if (bob) store.add_entity("Bob", "person");
  for (size_t i = 0; i < 60; ++i) {
    bool linked = i % 4 == 0;
    MemorySpec m;
    m.rid = "m" + std::to_string(i);
    float spread = static_cast<float>(i % 3);
    m.vec = linked ? std::vector<float>{1.0f, 0.2f, 0.2f, 0.01f * spread}
                   : std::vector<float>{1.0f, 0.1f * static_cast<float>(i % 7), 0.2f, 0.05f * spread};
    m.importance = 0.8;
    m.text = "notes " + std::to_string(i);
    store.add(m);
    if (linked) store.link(m.rid, "Alice");
    if (bob && i % 10 == 5) store.link(m.rid, "Bob");
  }
}

// The graph stage uses the expansion the early drop built only while the
// graph index is unchanged: a memory linked to the seeds' entity after the
// drop gets its boost, exactly as when the stage expands afresh. With a
// query text the seed is the text's entity; without one, the entity of the
// best results (the linked memories lie nearest the query).
TEST(EarlyDropGraphTest, ExpansionBuiltAgainWhenTheGraphChanged) {
  struct Case {
    const char* name;
    std::optional<std::string> text;
  };
  const Case cases[] = {{"query text", std::string("what did Alice say")},
                        {"without a query text", std::nullopt}};
  for (const Case& c : cases) {
    const size_t dim = 4;
    RecallStore store(false, dim);
    fill_alice_store(store, false);
    std::vector<float> query = {1.0f, 0.2f, 0.2f, 0.0f};
    StageContext sc(store.e(), query, 3, RecallFilters{}, c.text, 0.0);
    sc.ctx.expand_entities = true;
    ResultList list;
    RescueHits rescued;
    ASSERT_TRUE(rescue_hits(sc.ctx, list, rescued).ok()) << c.name;
    std::vector<std::string> hits = keyword_hits(sc.ctx);
    ASSERT_TRUE(drop_unreachable_early(sc.ctx, hits, std::move(rescued), list).ok()) << c.name;
    ASSERT_TRUE(list.early_graph) << c.name;
    ASSERT_FALSE(list.dropped.empty()) << c.name;
    // A result that stayed, not linked yet.
    std::string late;
    for (const RecallResult& r : list)
      if (std::stoul(r.rid.substr(1)) % 4 != 0) late = r.rid;
    ASSERT_FALSE(late.empty()) << c.name;
    store.link(late, "Alice");
    ResultList fresh = list;
    fresh.early_graph.reset();
    ASSERT_TRUE(graph_stage(sc.ctx, list).ok()) << c.name;
    ASSERT_TRUE(graph_stage(sc.ctx, fresh).ok()) << c.name;
    expect_same(fresh, list, std::string(c.name) + ": graph changed after the drop");
    auto it = std::find_if(list.begin(), list.end(), [&](const RecallResult& r) { return r.rid == late; });
    ASSERT_NE(it, list.end()) << c.name;
    EXPECT_GT(it->scores.graph_proximity, 0.0) << c.name;
  }
}

// The query text's expansion is built beside the rescue, before the drop
// takes it; meanwhile the graph index may change. The drop takes the
// expansion only while the index is as it was built from, and builds its
// own otherwise: either way it cuts exactly as the drop that builds its
// own, the same dropped ids in order and the same answer after the graph
// stage. Changes: none, the best dropped memory linked to the seed's
// entity, and a memory of the seed's entity linked to a second one.
TEST(EarlyDropGraphTest, ExpansionBuiltBeforehandOnlyWhileTheGraphIsUnchanged) {
  enum class Change { None, DroppedLinked, SecondEntity };
  struct Case {
    const char* name;
    Change change;
  };
  const Case cases[] = {{"graph unchanged", Change::None},
                        {"dropped memory linked", Change::DroppedLinked},
                        {"second entity linked", Change::SecondEntity}};
  const std::string text = "what did Alice say";
  for (const Case& c : cases) {
    const size_t dim = 4;
    RecallStore store(false, dim);
    fill_alice_store(store, true);
    std::vector<float> query = {1.0f, 0.2f, 0.2f, 0.0f};
    StageContext sc(store.e(), query, 3, RecallFilters{}, text, 0.0);
    sc.ctx.expand_entities = true;
    // Which memory the drop leaves out before any change: the best one.
    std::string best_dropped;
    {
      ResultList list;
      RescueHits rescued;
      ASSERT_TRUE(rescue_hits(sc.ctx, list, rescued).ok()) << c.name;
      double best = -1.0;
      EarlyDrop drop = plan_early_drop(sc.ctx, RescueHits(rescued), list);
      ASSERT_TRUE(finish_early_drop(sc.ctx, {}, std::move(drop), list).ok()) << c.name;
      for (std::string_view rid : list.dropped)
        for (const RescueHit& h : rescued.hits)
          if (h.rid == rid && h.score > best && std::stoul(std::string(rid.substr(1))) % 4 != 0) {
            best = h.score;
            best_dropped = std::string(rid);
          }
    }
    ASSERT_FALSE(best_dropped.empty()) << c.name;
    PendingExpansion expansion(sc.ctx);
    std::shared_ptr<EarlyGraph> built = expansion.take();
    ASSERT_TRUE(built) << c.name;
    if (c.change == Change::DroppedLinked) store.link(best_dropped, "Alice");
    if (c.change == Change::SecondEntity) store.link("m0", "Bob");
    std::vector<std::string> dropped[2];
    ResultList lists[2];
    for (int beforehand = 0; beforehand < 2; ++beforehand) {
      ResultList& list = lists[beforehand];
      RescueHits rescued;
      ASSERT_TRUE(rescue_hits(sc.ctx, list, rescued).ok()) << c.name;
      std::vector<std::string> hits = keyword_hits(sc.ctx);
      EarlyDrop drop = plan_early_drop(sc.ctx, std::move(rescued), list, 0, {}, beforehand ? built : nullptr);
      ASSERT_TRUE(finish_early_drop(sc.ctx, hits, std::move(drop), list).ok()) << c.name;
      dropped[beforehand].assign(list.dropped.begin(), list.dropped.end());
      ASSERT_TRUE(keyword_stage(sc.ctx, hits, list).ok()) << c.name;
      ASSERT_TRUE(graph_stage(sc.ctx, list).ok()) << c.name;
      ASSERT_TRUE(select_results(sc.ctx, list).ok()) << c.name;
    }
    EXPECT_EQ(dropped[0], dropped[1]) << c.name;
    expect_same(lists[0], lists[1], std::string(c.name) + ": expansion built beforehand");
  }
}

// The early drop finds the graph links of the rescue's hits by their
// positions in the scoring cache's columns, through the graph index's
// number of the memory each position holds, kept for one version of the
// index and one layout of the columns. Between the scan and the plan the
// store changes: not at all, a memory added, one forgotten (the last
// position moves into its place), memories newly linked, or a memory's
// links removed and another memory linked that takes its number. The
// numbers kept are those of the store as it was scanned, or, made again
// after the change, of the store as it is. Either way the plan must cut
// exactly as the plan that looks every hit up by its id: the same dropped
// ids in order and the same answer, bit for bit.
TEST(EarlyDropNumbersTest, SameCutAsLookingUpEveryHitById) {
  enum class Change { None, Added, Forgotten, Linked, NumberTaken, ForgottenAndLinked };
  struct Case {
    const char* name;
    Change change;
    bool numbers_after;  // the numbers made again after the change
    bool encrypted;
    std::optional<std::string> text;
    std::optional<std::string> ns;
  };
  const Case cases[] = {
      {"unchanged", Change::None, false, false, std::string("budget review with Alice"), std::nullopt},
      {"unchanged, encrypted", Change::None, false, true, std::string("budget review with Alice"), std::nullopt},
      {"unchanged, without a query text", Change::None, false, false, std::nullopt, std::nullopt},
      {"unchanged, namespace", Change::None, false, false, std::string("invoice Berlin"), std::string("other")},
      {"memory added", Change::Added, false, false, std::string("budget review with Alice"), std::nullopt},
      {"memory added, numbers after", Change::Added, true, false, std::string("budget review with Alice"),
       std::nullopt},
      {"memory forgotten", Change::Forgotten, false, false, std::string("budget review with Alice"), std::nullopt},
      {"memory forgotten, numbers after", Change::Forgotten, true, false, std::string("budget review with Alice"),
       std::nullopt},
      {"memories linked, numbers after", Change::Linked, true, false, std::string("budget review with Alice"),
       std::nullopt},
      {"number taken, numbers after", Change::NumberTaken, true, false, std::string("budget review with Alice"),
       std::nullopt},
      {"number taken, without a query text", Change::NumberTaken, false, false, std::nullopt, std::nullopt},
      {"memories forgotten and linked, numbers after", Change::ForgottenAndLinked, true, false,
       std::string("budget review with Alice"), std::nullopt},
  };
  const size_t dim = 8;
  const char* words[] = {"budget", "review", "deploy", "garden", "invoice", "meeting"};
  const char* entities[] = {"Alice", "Berlin", "Falcon", "Carol"};
  std::vector<float> query(dim, 0.2f);
  query[0] = 1.0f;
  // Each round builds and compacts a store of its own, into an index linked
  // from a narrow search: the scan and the plan read the index's slots,
  // never its links. What runs on several threads here (the workers' scan that records the positions, the plan's
  // shares) runs alike for every length of the answer, so the thread
  // checker, whose every access costs many times what it costs elsewhere,
  // takes one length, and every other build all three.
#if defined(__SANITIZE_THREAD__)
  const std::vector<size_t> lengths = {5};
#else
  const std::vector<size_t> lengths = {1, 5, 20};
#endif
  for (const Case& c : cases) {
    for (size_t top_k : lengths) {
      std::string label = std::string(c.name) + " top_k " + std::to_string(top_k);
      RecallStore store(c.encrypted, dim);
      store.narrow_index();
      for (const char* entity : entities) store.add_entity(entity, "person");
      auto spec = [&](size_t i) {
        MemorySpec m;
        m.rid = "m" + std::to_string(i);
        for (size_t d = 0; d < dim; ++d)
          m.vec.push_back(static_cast<float>(d == i % 19 % dim ? 1.0 : 0.2 * static_cast<double>((i % 19 + d) % 4)));
        m.importance = 0.7 + 0.1 * static_cast<double>(i % 4);
        m.ns = i % 3 == 0 ? "other" : "default";
        m.age_secs = 3600.0 * static_cast<double>(1 + i % 7);
        m.text = std::string(words[i % 6]) + " notes " + words[(i / 6) % 6] + " " + entities[i % 4];
        return m;
      };
      std::vector<MemorySpec> batch;
      for (size_t i = 0; i < 900; ++i) {
        batch.push_back(spec(i));
        if (i % 9 == 0) store.link("m" + std::to_string(i), entities[(i / 9) % 4]);
        if (i % 5 == 1) store.link("m" + std::to_string(i), entities[(i / 5) % 4]);
        if (i % 200 == 199 || i == 899) {
          store.add_all(batch);
          batch.clear();
          store.compact();
        }
      }
      StageContext sc(store.e(), query, top_k, RecallFilters{.namespace_ = c.ns}, c.text, 0.0);
      // A recall's scan and two plans: the second to meet the same store
      // makes the numbers. The first scan over a newly compacted index ties
      // the cache's columns to it, which arranges them anew.
      auto make_numbers = [&] {
        RescueHits scanned;
        ASSERT_TRUE(rescue_hits(sc.ctx, ResultList{}, scanned).ok());
        scanned = RescueHits{};
        ASSERT_TRUE(rescue_hits(sc.ctx, ResultList{}, scanned).ok());
        ASSERT_EQ(scanned.positions.size(), scanned.hits.size());
        std::shared_lock lock(store.e().graph_lock());
        const knowledge::GraphIndex& graph = *store.e().graph_index();
        graph_numbers(sc.ctx, graph, scanned.layout);
        std::shared_ptr<const GraphNumbers> made = graph_numbers(sc.ctx, graph, scanned.layout);
        ASSERT_TRUE(made && made->numbered);
        EXPECT_EQ(made->layout, scanned.layout);
        EXPECT_EQ(made->graph_version, graph.version());
      };
      make_numbers();
      ResultList start;
      RescueHits rescued;
      ASSERT_TRUE(rescue_hits(sc.ctx, start, rescued).ok()) << label;
      ASSERT_EQ(rescued.positions.size(), rescued.hits.size()) << label;
      ASSERT_EQ(store.e().graph_numbers()->layout, rescued.layout) << label;
      switch (c.change) {
        case Change::None:
          break;
        case Change::Added:
          store.add(spec(900));
          store.link("m900", "Alice");
          break;
        case Change::Forgotten:
        case Change::ForgottenAndLinked:
          // Every tenth hit: the last rows move into their places.
          for (size_t j = 1; j < rescued.hits.size(); j += 10)
            store.e().scoring_cache().remove(std::string(rescued.hits[j].rid));
          if (c.change == Change::ForgottenAndLinked) store.link("m3", "Alice");
          break;
        case Change::Linked:
          for (size_t i = 2; i < 900; i += 5) store.link("m" + std::to_string(i), "Alice");
          break;
        case Change::NumberTaken: {
          std::unique_lock lock(store.e().graph_lock());
          store.e().graph_index()->unlink_memory("m0");
          store.e().graph_index()->link_memory("m2", "Alice");
          break;
        }
      }
      if (c.numbers_after) make_numbers();
      auto run = [&](RescueHits hits, ResultList& list, std::vector<std::string>& dropped) -> Status {
        list = start;
        EarlyDrop drop = plan_early_drop(sc.ctx, std::move(hits), list);
        std::vector<std::string> keyword = keyword_hits(sc.ctx);
        KD_TRY_STATUS(finish_early_drop(sc.ctx, keyword, std::move(drop), list));
        dropped.assign(list.dropped.begin(), list.dropped.end());
        KD_TRY_STATUS(keyword_stage(sc.ctx, keyword, list));
        KD_TRY_STATUS(cold_pass(sc.ctx, list));
        KD_TRY_STATUS(graph_stage(sc.ctx, list));
        return select_results(sc.ctx, list);
      };
      ResultList got, want;
      std::vector<std::string> got_dropped, want_dropped;
      ASSERT_TRUE(run(rescued, got, got_dropped).ok()) << label;
      RescueHits by_id = rescued;
      by_id.positions.clear();
      ASSERT_TRUE(run(std::move(by_id), want, want_dropped).ok()) << label;
      ASSERT_FALSE(want_dropped.empty()) << label;
      EXPECT_EQ(want_dropped, got_dropped) << label;
      expect_same(want, got, label);
    }
  }
}

// The early drop planned over shares of the list and applied once the
// keyword hits are in, against the drop one result at a time with the same
// bounds: without the expansion (nothing to gain), without a query text but
// with keyword hits or a clear mood (up to the cap, whatever the result),
// and with a keyword boost that could lower a score (nothing dropped). The
// list holds equal scores, a NaN score and keyword hits above and below the
// floor; the hits given include ids that are no result at all.
TEST(EarlyDropPlanTest, SameCutAsTheDropOneResultAtATime) {
  struct Case {
    const char* name;
    bool expand;
    std::optional<std::string> text;
    double mood;
    bool keyword_hits;
    double keyword_boost;
    bool cap;  // the reference's bound: up to the graph boost's cap
  };
  const Case cases[] = {
      {"expansion off", false, std::string("budget notes"), 0.0, true, 0.1, false},
      {"expansion off, no keyword hits", false, std::string("budget notes"), 0.0, false, 0.1, false},
      {"no query text, keyword hits", true, std::nullopt, 0.0, true, 0.1, true},
      {"no query text, clear mood", true, std::nullopt, -0.8, false, 0.1, true},
      {"no query text, clear mood and keyword hits", true, std::nullopt, 0.9, true, 0.1, true},
      {"keyword boost lowers scores", true, std::string("budget notes"), 0.0, true, -0.1, false},
  };
  const size_t dim = 4;
  RecallStore store(false, dim);
  store.add_entity("Alice", "person");
  std::vector<MemorySpec> specs;
  for (size_t i = 0; i < 700; ++i) {
    MemorySpec m;
    m.rid = "m" + std::to_string(i);
    // Few distinct vectors and ages: long runs of equal scores.
    m.vec = {1.0f, 0.6f * static_cast<float>(i % 5), 0.2f, 0.05f * static_cast<float>(i % 3)};
    m.importance = i % 2 == 0 ? 0.8 : 1.0;
    m.age_secs = 3600.0 * static_cast<double>(1 + 200 * (i % 4));
    m.text = "budget notes " + std::to_string(i);
    store.add(m);
    specs.push_back(m);
    if (i % 6 == 0) store.link(m.rid, "Alice");
    if (i % 200 == 199) store.compact();
  }
  std::vector<std::string> hits;
  for (size_t i = 0; i < 700; i += 23) hits.push_back("m" + std::to_string(i));
  hits.push_back("not-a-memory");
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<float> query = {1.0f, 0.2f, 0.2f, 0.0f};
  // A plan of one share runs on this thread alone: the thread-checked build
  // runs only the plans whose shares go to the workers.
#if defined(__SANITIZE_THREAD__)
  const std::vector<size_t> share_counts = {2, 7};
#else
  const std::vector<size_t> share_counts = {1, 2, 7};
#endif
  for (const Case& c : cases) {
    for (size_t top_k : {1, 5, 20}) {
      StageContext sc(store.e(), query, top_k, RecallFilters{}, c.text, c.mood);
      sc.ctx.expand_entities = c.expand;
      sc.ctx.weights.keyword_boost = c.keyword_boost;
      std::vector<std::string> given = c.keyword_hits ? hits : std::vector<std::string>{};
      ResultList start;
      store.e().scoring_cache().read([&](const ScoringMap& cache) {
        for (size_t i = 0; i < specs.size(); i += 31)
          start.push_back(score_candidate(sc.ctx, specs[i].rid, cache.at(specs[i].rid),
                                          scoring::cosine_similarity(query, specs[i].vec)));
        return 0;
      });
      start[1].score = nan;
      RescueHits rescued;
      ASSERT_TRUE(rescue_hits(sc.ctx, start, rescued).ok()) << c.name;
      ResultList want = start;
      std::set<std::string> hit_set(given.begin(), given.end());
      drop_unreachable_rescued(sc.ctx, want, rescued, [&](size_t, std::string_view rid, double score, bool) {
        if (!(c.keyword_boost >= 0.0)) return ReachBounds{.keep = true};
        return ReachBounds{.least = score,
                           .most = c.cap ? score + kGraphBoostCap : score,
                           .keep = hit_set.count(std::string(rid)) > 0};
      });
      std::vector<std::string> want_dropped(want.dropped.begin(), want.dropped.end());
      if (c.keyword_boost >= 0.0) {
        ASSERT_FALSE(want_dropped.empty()) << c.name << " top_k " << top_k;
      }
      ASSERT_EQ(rescued.tails.size(), rescued.hits.size()) << c.name;
      ASSERT_TRUE(rescued.best) << c.name;
      ASSERT_EQ(rescued.best_of, rescued.hits.size()) << c.name;
      for (size_t shares : share_counts) {
        // With the scan's tails of the hits' ids, and without (read from the
        // ids themselves); with the greatest scores the scan took, and
        // without (the plan walks the hits for them).
        for (auto [scan_tails, scan_best] : {std::pair{true, true}, {false, true}, {true, false}}) {
          std::string label = std::string(c.name) + " top_k " + std::to_string(top_k) + " shares " +
                              std::to_string(shares) + (scan_tails ? "" : ", tails read from the ids") +
                              (scan_best ? "" : ", floor taken over the hits");
          RescueHits planned = rescued;
          if (!scan_tails) planned.tails.clear();
          if (!scan_best) planned.best.reset();
          ResultList got = start;
          EarlyDrop drop = plan_early_drop(sc.ctx, std::move(planned), got, shares);
          ASSERT_TRUE(finish_early_drop(sc.ctx, given, std::move(drop), got).ok()) << label;
          expect_same(want, got, label);
          EXPECT_EQ(want_dropped, std::vector<std::string>(got.dropped.begin(), got.dropped.end())) << label;
        }
      }
    }
  }
}

// The plan applied as recall applies it (the hits that stay built while the
// keyword thread reads, the dropped ones indexed by their ids' tails), and
// applied unprepared, against the drop one result at a time. Ids of one
// length share their last bytes in pairs, and a keyword hit that is no
// memory shares them with one that is; some memories the list and the
// rescue found are forgotten before the drop, and their cache rows with
// them. The dropped ids come in the same order, and the list counts them.
TEST(EarlyDropPreparedTest, SameCutAsTheDropOneResultAtATime) {
  struct Case {
    const char* name;
    bool encrypted;
    bool tied;            // few distinct vectors and ages: long runs of equal scores
    bool shared_tails;    // ids in pairs that end in the same eight bytes
    RecallFilters filters;
    bool forgotten;       // some of the best hits forgotten before the drop
    bool consolidated;    // some memories consolidated, and recalled
  };
  const Case cases[] = {
      {"plain", false, false, false, {}, false, false},
      {"shared tails", false, false, true, {}, false, false},
      {"tied, shared tails", false, true, true, {}, false, false},
      {"encrypted, shared tails", true, false, true, {}, false, false},
      {"namespace", false, false, true, {.namespace_ = std::string("other")}, false, false},
      {"memory type", false, true, true, {.memory_type = std::string("semantic")}, false, false},
      {"forgotten", false, false, true, {}, true, false},
      {"tied, forgotten, consolidated", false, true, true, {.include_consolidated = true}, true, true},
  };
  const size_t dim = 4;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (const Case& c : cases) {
    RecallStore store(c.encrypted, dim);
    std::vector<MemorySpec> specs;
    for (size_t i = 0; i < 640; ++i) {
      MemorySpec m;
      char number[16];
      std::snprintf(number, sizeof number, "%08zu", c.shared_tails ? i / 2 : i);
      m.rid = std::string(i % 2 == 0 ? "a" : "b") + "-note-" + number;
      m.vec = {1.0f, 0.6f * static_cast<float>(i % 5), 0.2f,
               c.tied ? 0.0f : 0.01f * static_cast<float>(i % 17)};
      m.importance = c.tied ? 0.8 : 0.6 + 0.05 * static_cast<double>(i % 7);
      m.age_secs = 3600.0 * static_cast<double>(1 + (c.tied ? 0 : i % 9));
      m.ns = i % 3 == 0 ? "other" : "default";
      m.type = i % 4 == 0 ? "semantic" : "episodic";
      if (c.consolidated && i % 7 == 3) m.status = "consolidated";
      m.text = "budget notes " + std::to_string(i);
      store.add(m);
      specs.push_back(m);
      if (i % 200 == 199) store.compact();
    }
    // Every 11th memory is a keyword hit, and so is an id of no memory that
    // ends as one does.
    std::vector<std::string> given;
    for (size_t i = 0; i < specs.size(); i += 11) given.push_back(specs[i].rid);
    given.push_back(std::string("c-note-") + specs[5].rid.substr(specs[5].rid.size() - 8));
    given.push_back(specs[22].rid);  // named twice
    std::vector<float> query = {1.0f, 0.2f, 0.2f, 0.0f};
    for (size_t top_k : {1, 5, 12}) {
      StageContext sc(store.e(), query, top_k, c.filters, std::string("budget notes"), 0.0);
      sc.ctx.expand_entities = false;
      ResultList start;
      store.e().scoring_cache().read([&](const ScoringMap& cache) {
        for (size_t i = 0; i < specs.size(); i += 29) {
          if (!passes_query_filters(cache.at(specs[i].rid), c.filters)) continue;
          start.push_back(score_candidate(sc.ctx, specs[i].rid, cache.at(specs[i].rid),
                                          scoring::cosine_similarity(query, specs[i].vec)));
        }
        return 0;
      });
      ASSERT_GT(start.size(), 2u) << c.name;
      start[1].score = nan;
      RescueHits rescued;
      ASSERT_TRUE(rescue_hits(sc.ctx, start, rescued).ok()) << c.name;
      ASSERT_EQ(rescued.tails.size(), rescued.hits.size()) << c.name;
      ASSERT_TRUE(rescued.best && rescued.best_of == rescued.hits.size()) << c.name;
      if (c.forgotten) {
        // The three best hits and a keyword hit that stays: built by
        // neither way, and counted dropped.
        std::vector<RescueHit> best = rescued.hits;
        std::stable_sort(best.begin(), best.end(),
                         [](const RescueHit& x, const RescueHit& y) { return descending(x.score, y.score); });
        for (size_t k = 0; k < 3 && k < best.size(); ++k) store.e().scoring_cache().remove(std::string(best[k].rid));
      }
      ResultList want = start;
      std::set<std::string> hit_set(given.begin(), given.end());
      drop_unreachable_rescued(sc.ctx, want, rescued, [&](size_t, std::string_view rid, double score, bool) {
        return ReachBounds{.least = score, .most = score, .keep = hit_set.count(std::string(rid)) > 0};
      });
      const std::vector<std::string> want_dropped(want.dropped.begin(), want.dropped.end());
      ASSERT_FALSE(want_dropped.empty()) << c.name << " top_k " << top_k;
      enum class Prepared { No, Built, Indexed };
      for (Prepared prepared : {Prepared::No, Prepared::Built, Prepared::Indexed}) {
        for (auto [scan_tails, scan_best] : {std::pair{true, true}, {false, true}, {true, false}}) {
          std::string label = std::string(c.name) + " top_k " + std::to_string(top_k) + " prepared " +
                              std::to_string(static_cast<int>(prepared)) +
                              (scan_tails ? "" : ", tails read from the ids") +
                              (scan_best ? "" : ", floor taken over the hits");
          RescueHits planned = rescued;
          if (!scan_tails) planned.tails.clear();
          ResultList got = start;
          DropPlan plan(sc.ctx, got, planned.hits, DropGains{}, 1, planned.tails,
                        scan_best ? &*planned.best : nullptr);
          if (prepared != Prepared::No) plan.prepare(sc.ctx, planned, prepared == Prepared::Indexed);
          plan.apply(sc.ctx, given, std::move(planned), got);
          expect_same(want, got, label);
          EXPECT_EQ(want_dropped, std::vector<std::string>(got.dropped.begin(), got.dropped.end())) << label;
          EXPECT_EQ(want.total(), got.total()) << label;
          EXPECT_EQ(want_dropped.size(), got.dropped.size()) << label;
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Stores, EarlyDropTest,
    ::testing::Values(EarlyDropCase{"words and names", false, false, std::nullopt, "budget review with Alice", true},
                      EarlyDropCase{"tied", false, true, std::nullopt, "deploy notes for Falcon in Berlin", true},
                      EarlyDropCase{"tied, encrypted", true, true, std::nullopt, "budget Carol", true},
                      EarlyDropCase{"namespace", false, false, std::string("other"), "invoice Berlin", true},
                      EarlyDropCase{"without a query text", false, false, std::nullopt, std::nullopt, true},
                      EarlyDropCase{"tied, without a query text", false, true, std::nullopt, std::nullopt, true},
                      EarlyDropCase{"expansion off", false, false, std::nullopt, "garden meeting Alice", false},
                      EarlyDropCase{"by embedding, expansion off", false, false, std::nullopt, std::nullopt, false},
                      EarlyDropCase{"by embedding, expansion off, encrypted", true, true, std::string("other"),
                                    std::nullopt, false},
                      EarlyDropCase{"team and mood", false, false, std::nullopt,
                                    "the team felt sad and frustrated about the budget", true},
                      EarlyDropCase{"consolidated, two entities", false, false, std::nullopt,
                                    "budget review with Alice", true, true, true},
                      EarlyDropCase{"tied, two entities", false, true, std::nullopt,
                                    "deploy notes for Falcon in Berlin", true, false, true},
                      EarlyDropCase{"tied, consolidated, two entities", false, true, std::nullopt,
                                    "budget notes for Carol in Berlin", true, true, true},
                      EarlyDropCase{"consolidated, without a query text", false, false, std::nullopt, std::nullopt,
                                    true, true, true},
                      EarlyDropCase{"tied, two entities, without a query text", false, true, std::nullopt,
                                    std::nullopt, true, false, true},
                      EarlyDropCase{"namespace, encrypted, without a query text", true, false, std::string("other"),
                                    std::nullopt, true, false, true},
                      EarlyDropCase{"tied, consolidated, without a query text", false, true, std::nullopt,
                                    std::nullopt, true, true, false}),
    [](const ::testing::TestParamInfo<EarlyDropCase>& info) {
      std::string name = info.param.name;
      for (char& ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return name;
    });

}  // namespace
}  // namespace recall_select_tests
}  // namespace recall_test
