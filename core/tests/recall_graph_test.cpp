// The graph stage works by entity id over a precomputed reach, gathers the
// linked memories once (their proximity and whether the list holds them) and
// picks the three best results without sorting the list; the reference below
// is the stage as it worked by name (proximity, chosen entity, specificity and
// status looked up per result, the linked ids and the list's ids copied into
// sets, a sorted copy of the list). On generated stores with many ties, both
// namespaces, consolidated rows, encryption and each filter, the two must
// leave exactly the same list: the same ids in the same order, with the same
// scores and why-texts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <tuple>

#include "base/unicode.hpp"
#include "engine/recall_filters.hpp"
#include "engine/recall_graph.hpp"
#include "knowledge/extract.hpp"
#include "recall_fixture.hpp"

namespace recall_test {
namespace recall_graph_tests {
namespace {

// ---- the stage as it was ----

constexpr std::string_view kGroupWords[] = {"team",   "group", "colleagues", "coworkers", "friends",
                                            "family", "staff", "members",    "people"};

bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

struct Seeds {
  std::vector<std::string> names;
  double weight = 0.0;
  std::unordered_map<std::string, double> specificity;
};

Seeds reference_seeds(const knowledge::GraphIndex& graph, const RecallContext& ctx, const ResultList& list) {
  Seeds s;
  if (!ctx.query_text) {
    ResultList sorted = list;
    sort_recall_results_by_score(sorted);
    std::vector<std::string> best;
    for (size_t i = 0; i < std::min<size_t>(3, sorted.size()); ++i) best.push_back(sorted[i].rid);
    for (const std::string& rid : best) {
      std::vector<std::string> names = graph.entities_for_memory(rid);
      std::sort(names.begin(), names.end());
      for (std::string& name : names)
        if (!contains(s.names, name)) s.names.push_back(std::move(name));
    }
    s.weight = 0.05;
    return s;
  }
  const std::string& text = *ctx.query_text;
  std::vector<knowledge::EntityMatch> matches = graph.entity_matches_query(knowledge::tokenize(text));
  std::sort(matches.begin(), matches.end(),
            [](const knowledge::EntityMatch& a, const knowledge::EntityMatch& b) { return a.name < b.name; });
  if (!matches.empty()) {
    bool person = std::any_of(matches.begin(), matches.end(),
                              [](const knowledge::EntityMatch& m) { return m.entity_type == "person"; });
    s.weight = person ? 0.2 : matches.size() == 1 ? 0.12 : 0.15;
    s.specificity = entity_specificity_weights(matches);
    for (knowledge::EntityMatch& m : matches) s.names.push_back(std::move(m.name));
  }
  std::string lowered = unicode::to_lower(text);
  if (std::any_of(std::begin(kGroupWords), std::end(kGroupWords),
                  [&](std::string_view w) { return lowered.find(w) != std::string::npos; })) {
    if (!s.names.empty()) {
      std::vector<knowledge::BfsHit> hits = graph.expand_bfs(s.names, 2, 50);
      std::stable_sort(hits.begin(), hits.end(), [](const knowledge::BfsHit& a, const knowledge::BfsHit& b) {
        return a.hops != b.hops ? a.hops < b.hops : a.name < b.name;
      });
      for (const knowledge::BfsHit& hit : hits)
        if (hit.hops >= 1 && graph.entity_type(hit.name) == "person" && !contains(s.names, hit.name))
          s.names.push_back(hit.name);
    } else {
      std::vector<std::string> persons = graph.entities_by_type("person");
      std::sort(persons.begin(), persons.end());
      if (persons.size() > 15) persons.resize(15);
      for (std::string& p : persons)
        if (!contains(s.names, p)) s.names.push_back(std::move(p));
    }
    s.weight = std::fmax(s.weight, 0.2);
  }
  return s;
}

Status reference_graph_stage(const RecallContext& ctx, ResultList& list) {
  std::shared_lock lock(ctx.engine.graph_lock());
  const knowledge::GraphIndex& graph = *ctx.engine.graph_index();
  Seeds seeds = reference_seeds(graph, ctx, list);
  if (seeds.names.size() > 8) seeds.names.resize(8);
  if (seeds.names.empty() || !(seeds.weight > 0.0)) return {};
  std::vector<knowledge::BfsHit> hits = graph.expand_bfs(seeds.names, 2, 30);
  knowledge::ProximityMap reached = knowledge::proximity_map(hits);
  for (RecallResult& r : list) {
    double proximity = graph.graph_proximity(r.rid, reached);
    if (!(proximity > 0.0)) continue;
    const std::string* chosen = nullptr;
    double factor = 1.0;
    std::vector<std::string> linked = graph.entities_for_memory(r.rid);
    for (const std::string& name : linked) {
      if (!reached.contains(name)) continue;
      auto w = seeds.specificity.find(unicode::to_lower(name));
      double f = w == seeds.specificity.end() ? 1.0 : w->second;
      // The greatest factor, the first by name among equals.
      if (!chosen || f > factor || (f == factor && name < *chosen)) {
        chosen = &name;
        factor = f;
      }
    }
    double consolidated = ctx.engine.scoring_cache().read([&](const ScoringMap& cache) {
      auto it = cache.find(r.rid);
      return it != cache.end() && it->second.consolidation_status == "consolidated" ? 0.5 : 1.0;
    });
    r.scores.graph_proximity = proximity;
    r.score += std::fmin(proximity * seeds.weight * factor * consolidated, 0.25);
    if (chosen) r.why_retrieved.push_back("graph-connected via " + *chosen);
  }
  std::vector<std::string> names;
  for (const knowledge::BfsHit& h : hits) names.push_back(h.name);
  std::vector<std::string> ids = graph_candidate_rids(graph.memories_for_entities(names), result_rids(list));
  // Equal keys by id.
  std::sort(ids.begin(), ids.end());
  std::vector<KeyedCandidate> keyed = ctx.engine.scoring_cache().read([&](const ScoringMap& cache) {
    std::vector<KeyedCandidate> out;
    for (std::string& id : ids)
      if (auto k = graph_candidate_key(std::move(id), cache, ctx.filters, graph, reached)) out.push_back(std::move(*k));
    return out;
  });
  sort_keyed_candidates(keyed);
  keyed.resize(std::min(keyed.size(), 5 * std::max<size_t>(ctx.top_k, 1)));
  if (keyed.empty()) return {};
  std::vector<std::string> chosen;
  for (KeyedCandidate& k : keyed) chosen.push_back(std::move(k.rid));
  KD_TRY(StoredVectors vectors, fetch_vectors(ctx, chosen));
  ctx.engine.scoring_cache().read([&](const ScoringMap& cache) {
    for (const std::string& rid : chosen) {
      auto it = cache.find(rid);
      auto v = vectors.find(rid);
      if (it == cache.end() || !v) continue;
      const ScoringRow& row = it->second;
      double similarity = scoring::cosine_similarity(ctx.query, *v);
      double proximity = graph.graph_proximity(rid, reached);
      RecallResult r = score_candidate(ctx, rid, row, similarity);
      r.score = scoring::adaptive_graph_composite_score(ctx.weights, similarity, r.scores.decay, r.scores.recency,
                                                        row.importance, row.valence, proximity, ctx.mood);
      r.scores.graph_proximity = proximity;
      r.scores.contributions = scoring::graph_composite_contributions(ctx.weights, similarity, r.scores.decay,
                                                                      r.scores.recency, row.importance, proximity);
      std::vector<std::string> via;
      for (const std::string& name : graph.entities_for_memory(rid))
        if (reached.contains(name)) via.push_back(name);
      if (!via.empty()) r.why_retrieved.push_back("graph-connected via " + *std::min_element(via.begin(), via.end()));
      list.push_back(std::move(r));
    }
    return 0;
  });
  return {};
}

// ---- generated stores ----

struct GraphCase {
  const char* name;
  bool encrypted;
  bool tied;  // every importance 0.5: the cut falls inside a run of equal keys
  std::optional<std::string> text;
  RecallFilters filters;
  size_t top_k;
  bool flat = false;  // the best results start tied: the three seeding ones are picked among ties
  // Every memory but each fifth starts in the list, as at scale, where the
  // rescue finds nearly every linked memory: the few left are the new
  // candidates, and their ties decide their order.
  bool dense = false;
};

// 400 memories in two namespaces and two types, a tenth consolidated, each
// linked to one to three of 40 entities (persons and others, with mention
// counts from 1 to 6) joined by weighted edges; a quarter of them start in
// the list, scored with the similarity to the query.
void fill(RecallStore& store, std::mt19937& rng, bool tied) {
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::vector<std::string> entities;
  for (int i = 0; i < 40; ++i) {
    std::string name = (i % 4 == 0 ? "Person" : "Topic") + std::to_string(i);
    entities.push_back(name);
    for (int m = 0; m <= i % 6; ++m) store.add_entity(name, i % 4 == 0 ? "person" : "tech");
  }
  {
    std::unique_lock lock(store.e().graph_lock());
    for (int i = 0; i < 60; ++i) {
      size_t a = rng() % entities.size(), b = rng() % entities.size();
      store.e().graph_index()->add_edge(entities[a], entities[b], static_cast<float>(0.2 + 0.8 * unit(rng)));
    }
  }
  for (int i = 0; i < 400; ++i) {
    MemorySpec m;
    m.rid = "m" + std::to_string(i);
    m.vec = {static_cast<float>(unit(rng) - 0.3), static_cast<float>(unit(rng)), static_cast<float>(unit(rng)),
             static_cast<float>(unit(rng) - 0.5)};
    m.importance = tied ? 0.5 : std::round(unit(rng) * 4) / 4;
    m.status = i % 10 == 3 ? "consolidated" : "active";
    m.ns = i % 3 == 0 ? "other" : "default";
    m.type = i % 5 == 0 ? "semantic" : "episodic";
    m.age_secs = tied ? 3600.0 : 3600.0 * (1 + i % 7);
    m.indexed = i % 7 != 0;  // some vectors only in the database
    store.add(m);
    if (i % 200 == 199) store.compact();  // room in the delta buffer
    size_t links = 1 + rng() % 3;
    for (size_t l = 0; l < links; ++l) store.link(m.rid, entities[rng() % (i % 2 == 0 ? 8 : entities.size())]);
  }
  store.compact();
}

class GraphStageTest : public ::testing::TestWithParam<GraphCase> {};

TEST_P(GraphStageTest, SameListAsTheStageByName) {
  const GraphCase& c = GetParam();
  std::mt19937 rng(1234);
  RecallStore store(c.encrypted);
  fill(store, rng, c.tied);
  StageContext sc(store.e(), {0.6f, 0.5f, 0.2f, -0.1f}, c.top_k, c.filters, c.text);
  ResultList start;
  store.e().scoring_cache().read([&](const ScoringMap& cache) {
    // The flat case starts from odd rows, linked to any of the entities, so
    // that which three of the tied results seed the stage shows.
    for (int i = c.flat ? 1 : 0; i < 400; i += c.dense ? 1 : 4) {
      if (c.dense && i % 5 == 2) continue;
      std::string rid = "m" + std::to_string(i);
      auto it = cache.find(rid);
      if (it == cache.end()) continue;
      start.push_back(score_candidate(sc.ctx, rid, it->second, 0.1 + 0.002 * i));
      if (c.flat) start.back().score = std::fmin(start.back().score, 0.4);
    }
    return 0;
  });
  ResultList ours = start, reference = start;
  ASSERT_TRUE(graph_stage(sc.ctx, ours).ok());
  ASSERT_TRUE(reference_graph_stage(sc.ctx, reference).ok());
  ASSERT_EQ(rids_of(ours), rids_of(reference));
  size_t boosted = 0;
  for (size_t i = 0; i < ours.size(); ++i) {
    const RecallResult& a = ours[i];
    const RecallResult& b = reference[i];
    EXPECT_EQ(a.score, b.score) << a.rid;
    EXPECT_TRUE(a.scores == b.scores) << a.rid;
    EXPECT_EQ(a.why_retrieved, b.why_retrieved) << a.rid;
    EXPECT_EQ(a.namespace_, b.namespace_);
    EXPECT_EQ(a.memory_type, b.memory_type);
    if (a.scores.graph_proximity > 0.0) ++boosted;
  }
  // The case exercises the stage: results were boosted or added.
  EXPECT_GT(boosted, 0u);
}

RecallFilters in_namespace(std::string ns) {
  RecallFilters f;
  f.namespace_ = std::move(ns);
  return f;
}
RecallFilters of_type(std::string type, bool consolidated) {
  RecallFilters f;
  f.memory_type = std::move(type);
  f.include_consolidated = consolidated;
  return f;
}
RecallFilters in_window() {
  RecallFilters f;
  f.time_window = TimeWindow{now_secs() - 3.5 * 3600, now_secs()};
  f.include_consolidated = true;
  return f;
}

INSTANTIATE_TEST_SUITE_P(
    Stores, GraphStageTest,
    ::testing::Values(GraphCase{"TiedOneSeed", false, true, "what about topic1", {}, 3},
                      GraphCase{"TiedEncrypted", true, true, "Person0 and Topic2", {}, 5},
                      GraphCase{"PersonsAndSpecificity", false, false, "person4 met Topic5 and topic6", {}, 10},
                      GraphCase{"GroupWordWithSeeds", false, true, "the team of Person0", {}, 4},
                      GraphCase{"GroupWordWithoutSeeds", true, false, "our people", {}, 4},
                      GraphCase{"NoQueryText", false, true, std::nullopt, {}, 6},
                      GraphCase{"NoQueryTextTiedScores", false, true, std::nullopt, {}, 6, true},
                      GraphCase{"Namespace", false, true, "topic1 topic2", in_namespace("other"), 3},
                      GraphCase{"TypeWithConsolidated", true, false, "topic3", of_type("episodic", true), 8},
                      GraphCase{"TimeWindow", false, false, "Person0 topic7", in_window(), 5},
                      GraphCase{"DenseTied", false, true, "the team of Person4", {}, 10, false, true},
                      GraphCase{"DenseUntied", true, false, "person8 and topic3", {}, 2, false, true},
                      GraphCase{"DenseTiedNamespace", false, true, "topic1 Person0", in_namespace("default"), 1,
                                false, true}),
    [](const ::testing::TestParamInfo<GraphCase>& info) { return std::string(info.param.name); });

// The same memories, entities and links, held by stores that took the links
// in different orders (replicas that received them in different orders, or
// one store before and after a reopen, whose index is then read back in the
// file's order). Equal importances make most candidate keys tie, and the cut
// to 5 × top_k falls among them: each store must add the same candidates in
// the same order.
TEST(GraphCandidatesTest, TiesAreCutTheSameWhateverOrderTheLinksCameIn) {
  struct Order {
    const char* name;
    bool reverse_memories;
    bool reverse_links;
    unsigned shuffle_seed;  // 0: no shuffle
  };
  const Order orders[] = {{"as written", false, false, 0},
                          {"links reversed", false, true, 0},
                          {"memories and links reversed", true, true, 0},
                          {"links shuffled", false, false, 17},
                          {"links shuffled again", true, false, 99}};
  std::mt19937 rng(5);
  std::vector<std::string> entities;
  for (int i = 0; i < 12; ++i) entities.push_back((i % 4 == 0 ? "Person" : "Topic") + std::to_string(i));
  std::vector<std::tuple<int, int, float>> edges;
  for (int i = 0; i < 20; ++i)
    edges.emplace_back(rng() % entities.size(), rng() % entities.size(), i % 2 == 0 ? 0.5f : 1.0f);
  std::vector<std::pair<std::string, std::string>> links;
  std::vector<MemorySpec> memories;
  for (int i = 0; i < 300; ++i) {
    MemorySpec m;
    m.rid = "0190a3c2-7d1e-7b3f-9c2d-" + std::to_string(100000000000 + (i * 7919) % 1000);
    m.vec = {0.5f, static_cast<float>(i % 7) / 7.0f, 0.25f, -0.5f};
    m.importance = 0.5;
    memories.push_back(m);
    for (size_t l = 0, n = 1 + rng() % 2; l < n; ++l) links.emplace_back(m.rid, entities[rng() % entities.size()]);
  }
  std::vector<std::string> first;
  for (const Order& o : orders) {
    SCOPED_TRACE(o.name);
    RecallStore store(false);
    for (size_t i = 0; i < entities.size(); ++i) store.add_entity(entities[i], i % 4 == 0 ? "person" : "tech");
    {
      std::unique_lock lock(store.e().graph_lock());
      for (const auto& [a, b, w] : edges) store.e().graph_index()->add_edge(entities[a], entities[b], w);
    }
    std::vector<MemorySpec> ms = memories;
    if (o.reverse_memories) std::reverse(ms.begin(), ms.end());
    for (size_t i = 0; i < ms.size(); ++i) {
      store.add(ms[i]);
      if (i % 200 == 199) store.compact();
    }
    store.compact();
    std::vector<std::pair<std::string, std::string>> ls = links;
    if (o.reverse_links) std::reverse(ls.begin(), ls.end());
    if (o.shuffle_seed) std::shuffle(ls.begin(), ls.end(), std::mt19937(o.shuffle_seed));
    for (const auto& [rid, entity] : ls) store.link(rid, entity);

    StageContext sc(store.e(), {0.6f, 0.5f, 0.2f, -0.1f}, 4, {}, std::string("news of Topic1 and Topic2"));
    ResultList list;
    ASSERT_TRUE(graph_stage(sc.ctx, list).ok());
    ASSERT_EQ(list.size(), 20u);  // the cut: far fewer than the linked memories
    // The same stage over a list that already holds memories, which it
    // boosts rather than adds.
    ResultList boosted;
    store.e().scoring_cache().read([&](const ScoringMap& cache) {
      for (size_t i = 0; i < 40; ++i)
        if (auto it = cache.find(memories[i].rid); it != cache.end())
          boosted.push_back(score_candidate(sc.ctx, it->first, it->second, 0.5));
      return 0;
    });
    ASSERT_TRUE(graph_stage(sc.ctx, boosted).ok());
    // The ids in order, and each one's why-texts: the entity a memory is
    // connected via is one of the several linked to it, which came in
    // another order in each store.
    std::vector<std::string> got;
    for (const ResultList* l : {&list, &boosted}) {
      for (const RecallResult& r : *l) {
        std::string line = r.rid;
        for (const std::string& w : r.why_retrieved) line += " | " + w;
        got.push_back(line);
      }
      got.push_back("--");
    }
    if (first.empty()) {
      first = got;
      continue;
    }
    EXPECT_EQ(got, first);
  }
}

// ---- the linked memories: by number against the map by id ----

// The linked memories as they were gathered before: a map keyed by id, of
// the hashing of the set of linked ids, filled entity by entity.
struct ReferenceLinked {
  double proximity = 0.0;
  const ReachedEntity* best = nullptr;
  bool tied = false;
};
struct ReferenceLinks {
  std::unordered_map<std::string_view, ReferenceLinked, knowledge::TextHash, std::equal_to<>> linked;
  ReferenceLinks(const knowledge::GraphIndex& graph, const GraphReach& reach) {
    for (const ReachedEntity& e : reach.entities()) {
      for (uint32_t m : graph.entity_memories(e.id)) {
        auto [it, fresh] = linked.try_emplace(graph.memory_rid(m), ReferenceLinked{0.0, &e, false});
        ReferenceLinked& l = it->second;
        if (e.proximity > l.proximity) l.proximity = e.proximity;
        if (fresh) continue;
        if (e.factor > l.best->factor) {
          l.best = &e;
          l.tied = false;
        } else if (e.factor == l.best->factor) {
          l.tied = true;
        }
      }
    }
  }
};

struct LinksCase {
  const char* name;
  size_t memories;
  size_t entities;
  size_t links_per_memory;  // at most; at least one
  size_t forgotten;         // memories whose links are removed, their numbers handed out again
  bool equal_factors;       // every reached entity of factor 1: ties everywhere
};

class GraphLinksTest : public ::testing::TestWithParam<LinksCase> {};

// Every memory the reached entities link is listed once, and found with the
// same proximity and chosen entity as the map by id gives.
TEST_P(GraphLinksTest, SameMemoriesAsTheMapById) {
  const LinksCase& c = GetParam();
  std::mt19937 rng(99);
  knowledge::GraphIndex graph;
  std::vector<std::string> names;
  for (size_t i = 0; i < c.entities; ++i) {
    names.push_back("Entity" + std::to_string(i));
    graph.add_entity(names.back(), i % 3 == 0 ? "person" : "tech");
  }
  for (size_t i = 0; i + 1 < c.entities; ++i)
    graph.add_edge(names[i], names[(i + 1 + rng() % 3) % c.entities], 0.3f + 0.1f * static_cast<float>(rng() % 7));
  auto rid_of = [](size_t i) { return "0190a3c2-7d1e-7b3f-9c2d-" + std::to_string(100000000000 + i * 7919); };
  for (size_t i = 0; i < c.memories; ++i) {
    size_t links = 1 + rng() % c.links_per_memory;
    for (size_t l = 0; l < links; ++l) graph.link_memory(rid_of(i), names[rng() % c.entities]);
  }
  for (size_t i = 0; i < c.forgotten; ++i) graph.unlink_memory(rid_of(i * 3));
  for (size_t i = 0; i < c.forgotten / 2; ++i) graph.link_memory(rid_of(c.memories + i), names[rng() % c.entities]);

  std::vector<std::string> seeds = {names[0], names[c.entities / 2], "NotAnEntity"};
  std::vector<knowledge::BfsHit> hits = graph.expand_bfs(seeds, 2, 30);
  std::unordered_map<std::string, double> specificity;
  if (!c.equal_factors)
    for (size_t i = 0; i < c.entities; i += 2) specificity[unicode::to_lower(names[i])] = 0.5 + 0.25 * (i % 3);
  GraphReach reach(graph, hits, specificity);
  ASSERT_GT(reach.entities().size(), 1u);
  // Links of another expansion came and went first: what they set of the
  // places by memory number is not left for these.
  {
    std::vector<std::string> others;
    for (size_t i = 1; i < c.entities; i += 2) others.push_back(names[i]);
    GraphReach other_reach(graph, graph.expand_bfs(others, 2, 30), {});
    GraphLinks other(graph, other_reach);
    ASSERT_FALSE(other.empty());
  }
  GraphLinks links(graph, reach);
  ReferenceLinks reference(graph, reach);
  ASSERT_EQ(links.size(), reference.linked.size());

  std::vector<std::string> reached;
  for (const knowledge::BfsHit& h : hits) reached.push_back(h.name);
  const knowledge::TextSet set = graph.memories_for_entities(reached);
  std::vector<std::string> expected(set.begin(), set.end());
  std::vector<std::string> walked;
  links.each([&](const GraphLinks::Linked& l) { walked.push_back(*l.rid); });
  std::sort(walked.begin(), walked.end());
  std::sort(expected.begin(), expected.end());
  ASSERT_EQ(walked, expected);
  std::vector<std::string> by_map;
  for (const auto& [rid, l] : reference.linked) by_map.emplace_back(rid);
  std::sort(by_map.begin(), by_map.end());
  ASSERT_EQ(walked, by_map);

  size_t tied = 0;
  for (size_t i = 0; i < c.memories + c.forgotten; ++i) {
    const std::string rid = rid_of(i);
    auto it = reference.linked.find(rid);
    GraphLinks::Linked* l = links.find(rid);
    ASSERT_EQ(l != nullptr, it != reference.linked.end()) << rid;
    if (!l) continue;
    EXPECT_EQ(*l->rid, rid);
    EXPECT_EQ(l->proximity, it->second.proximity) << rid;
    EXPECT_EQ(l->best, it->second.best) << rid;
    EXPECT_EQ(l->tied, it->second.tied) << rid;
    EXPECT_FALSE(l->listed);
    if (l->tied) ++tied;
  }
  // By memory number, the same memories as by id; none past the numbers.
  for (uint32_t m = 0; m < graph.memory_number_end() + 3; ++m) {
    const GraphLinks::Linked* want = nullptr;
    if (m < graph.memory_number_end() && graph.memory_number(graph.memory_rid(m)) == m)
      want = links.find(graph.memory_rid(m));
    EXPECT_EQ(links.at_memory(m), want) << m;
  }
  EXPECT_EQ(links.find("0190a3c2-7d1e-7b3f-9c2d-"), nullptr);
  EXPECT_EQ(links.find(""), nullptr);
  // The batch finds the same memories, absent and repeated ids among them.
  std::vector<std::string> ids = {"", "0190a3c2-7d1e-7b3f-9c2d-"};
  for (size_t i = 0; i < c.memories + c.forgotten; ++i) ids.push_back(rid_of(i));
  ids.push_back(rid_of(1));
  const std::vector<std::string_view> views(ids.begin(), ids.end());
  const std::vector<GraphLinks::Linked*> batch = links.find_many(views);
  ASSERT_EQ(batch.size(), ids.size());
  for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(batch[i], links.find(ids[i])) << ids[i];
  // Several reached entities list the same memories: the choice among them shows.
  if (c.links_per_memory > 1) {
    EXPECT_GT(tied, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Graphs, GraphLinksTest,
    ::testing::Values(LinksCase{"Few", 40, 6, 3, 0, true}, LinksCase{"ManyGrowths", 5000, 12, 3, 0, true},
                      LinksCase{"Specificity", 3000, 20, 4, 0, false},
                      LinksCase{"NumbersHandedOutAgain", 4000, 10, 2, 600, false},
                      LinksCase{"OneLinkEach", 6000, 8, 1, 100, true},
                      LinksCase{"ManyMoreGrowths", 60000, 16, 2, 2000, true},
                      LinksCase{"FewLinkedAmongMany", 60000, 2000, 1, 500, true}),
    [](const ::testing::TestParamInfo<LinksCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace recall_graph_tests
}  // namespace recall_test
