// Recall's mood and graph stages. The mood stage adds important memories
// whose valence has the sign of a clearly positive or negative query. The
// graph stage seeds the entity graph from the query's entities (or, without
// a query text, from the entities of the best results so far), boosts the
// results linked to what the expansion reaches, and adds memories linked to
// it that no earlier stage found.
#include <algorithm>
#include <bit>
#include <cstring>
#include <cmath>
#include <iterator>
#include <mutex>
#include <shared_mutex>

#include "base/diag.hpp"
#include "base/order.hpp"
#include "base/unicode.hpp"
#include "engine/keyword.hpp"
#include "engine/mod.hpp"
#include "engine/recall_context.hpp"
#include "engine/recall_drop.hpp"
#include "engine/recall_graph.hpp"
#include "engine/recall_parallel.hpp"
#include "knowledge/extract.hpp"

namespace keldarium {

namespace {

constexpr size_t kSentimentCandidates = 30;
constexpr double kSentimentCosineFloor = 0.02;
constexpr double kSentimentBonus = 0.2;

constexpr double kGraphWeightPerson = 0.2;
constexpr double kGraphWeightOneSeed = 0.12;
constexpr double kGraphWeightSeveralSeeds = 0.15;
constexpr double kGraphWeightNoText = 0.05;
constexpr std::string_view kGroupWords[] = {"team",    "group", "colleagues", "coworkers", "friends",
                                            "family",  "staff", "members",    "people"};
constexpr uint8_t kGraphHops = 2;
constexpr size_t kGroupExpansionEntities = 50;
constexpr size_t kGroupPersonsWithoutSeeds = 15;
constexpr size_t kMaxSeeds = 8;
constexpr size_t kBoostExpansionEntities = 30;
constexpr size_t kSeedResultsWithoutText = 3;
constexpr size_t kGraphCandidatesPerResult = 5;

bool names_group(std::string_view lowered_query) {
  return std::any_of(std::begin(kGroupWords), std::end(kGroupWords),
                     [&](std::string_view w) { return lowered_query.find(w) != std::string_view::npos; });
}

bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

struct Seeds {
  std::vector<std::string> names;
  double weight = 0.0;
  std::unordered_map<std::string, double> specificity;
};

// The index numbers entities, and lists a memory's names, in the order they
// reached this engine, which differs between replicas holding the same ones.
// The seeds are cut to a few, so they are taken in name order (and reached
// people by hops, then name): every replica then starts from the same ones.

Seeds seeds_from_text(const knowledge::GraphIndex& graph, const std::string& text) {
  Seeds s;
  std::vector<knowledge::EntityMatch> matches = graph.entity_matches_query(knowledge::tokenize(text));
  std::sort(matches.begin(), matches.end(),
            [](const knowledge::EntityMatch& a, const knowledge::EntityMatch& b) { return a.name < b.name; });
  if (!matches.empty()) {
    bool person = std::any_of(matches.begin(), matches.end(),
                              [](const knowledge::EntityMatch& m) { return m.entity_type == "person"; });
    s.weight = person ? kGraphWeightPerson : matches.size() == 1 ? kGraphWeightOneSeed : kGraphWeightSeveralSeeds;
    s.specificity = entity_specificity_weights(matches);
    for (knowledge::EntityMatch& m : matches) s.names.push_back(std::move(m.name));
  }
  if (names_group(unicode::to_lower(text))) {
    if (!s.names.empty()) {
      std::vector<knowledge::BfsHit> reached = graph.expand_bfs(s.names, kGraphHops, kGroupExpansionEntities);
      std::stable_sort(reached.begin(), reached.end(), [](const knowledge::BfsHit& a, const knowledge::BfsHit& b) {
        return a.hops != b.hops ? a.hops < b.hops : a.name < b.name;
      });
      for (const knowledge::BfsHit& hit : reached) {
        if (hit.hops >= 1 && graph.entity_type(hit.name) == "person" && !contains(s.names, hit.name))
          s.names.push_back(hit.name);
      }
    } else {
      std::vector<std::string> persons = graph.entities_by_type("person");
      std::sort(persons.begin(), persons.end());
      if (persons.size() > kGroupPersonsWithoutSeeds) persons.resize(kGroupPersonsWithoutSeeds);
      for (std::string& p : persons)
        if (!contains(s.names, p)) s.names.push_back(std::move(p));
    }
    s.weight = std::fmax(s.weight, kGraphWeightPerson);
  }
  return s;
}

// For each of `rids` (distinct ids), whether the list holds it, as a result
// or dropped. At scale the list names most of the store, nearly all in
// `dropped`: rather than a set of the list's ids, each copied and hashed,
// the list's ids are tested against a bit filter of the tails of `rids`,
// and only those it may hold are hashed and looked up.
std::vector<char> listed_among(std::span<const std::string_view> rids, const ResultList& list) {
  std::vector<char> listed(rids.size(), 0);
  if (rids.empty() || list.total() == 0) return listed;
  TailFilter filter(rids.size());
  size_t slots = 16;
  while (slots < 2 * rids.size()) slots <<= 1;
  const size_t mask = slots - 1;
  // 1 + the place in `rids` of the id hashed to each slot, 0: free.
  std::vector<uint32_t> table(slots, 0);
  std::vector<size_t> hashes(rids.size());
  for (size_t i = 0; i < rids.size(); ++i) {
    filter.add(rids[i]);
    hashes[i] = knowledge::TextHash{}(rids[i]);
    size_t p = hashes[i] & mask;
    while (table[p] != 0) p = (p + 1) & mask;
    table[p] = static_cast<uint32_t>(i + 1);
  }
  auto mark = [&](std::string_view rid) {
    if (!filter.may_hold(rid)) return;
    const size_t hash = knowledge::TextHash{}(rid);
    for (size_t p = hash & mask; table[p] != 0; p = (p + 1) & mask) {
      const size_t i = table[p] - 1;
      if (hashes[i] == hash && rids[i] == rid) {
        listed[i] = 1;
        return;
      }
    }
  };
  for (const RecallResult& r : list) mark(r.rid);
  for (std::string_view rid : list.dropped) mark(rid);
  return listed;
}

// The first `n` of a run of (id, score) in score order (highest first, equal
// scores in run order, NaN last), picked in one pass without sorting a copy:
// a later one passes an earlier one only with a strictly higher place, as in
// the stable sort.
class BestRids {
 public:
  explicit BestRids(size_t n) : n_(n) { best_.reserve(n + 1); }
  void offer(std::string_view rid, double score) {
    auto at = std::find_if(best_.begin(), best_.end(), [&](const Scored& b) { return descending(score, b.score); });
    if (static_cast<size_t>(at - best_.begin()) >= n_) return;
    best_.insert(at, {rid, score});
    if (best_.size() > n_) best_.pop_back();
  }
  std::vector<std::string> rids() const {
    std::vector<std::string> out;
    for (const Scored& b : best_) out.emplace_back(b.rid);
    return out;
  }

 private:
  struct Scored {
    std::string_view rid;
    double score;
  };
  size_t n_;
  std::vector<Scored> best_;
};

// Without a query text the seeds are the entities of the best results when
// the graph stage runs. At the early drop, when nothing between it and that
// stage changes the list but the drop itself, they are the best of the list
// followed by the rescue's hits (`rescued`), which score at least the floor
// and so all stay, in the same relative order.
Seeds seeds_from_results(const knowledge::GraphIndex& graph, const ResultList& list,
                         std::span<const RescueHit> rescued = {}) {
  BestRids best(kSeedResultsWithoutText);
  for (const RecallResult& r : list) best.offer(r.rid, r.score);
  for (const RescueHit& h : rescued) best.offer(h.rid, h.score);
  Seeds s;
  for (const std::string& rid : best.rids()) {
    std::vector<std::string> names = graph.entities_for_memory(rid);
    std::sort(names.begin(), names.end());
    for (std::string& name : names)
      if (!contains(s.names, name)) s.names.push_back(std::move(name));
  }
  s.weight = kGraphWeightNoText;
  return s;
}

// Memories linked to the reached entities that no stage found yet.
Status add_graph_candidates(const RecallContext& ctx, const knowledge::GraphIndex& graph, const GraphReach& reach,
                            const GraphLinks& links, ResultList& list) {
  std::vector<GraphCandidate> keyed =
      graph_candidates(ctx, links, saturating_mul(kGraphCandidatesPerResult, std::max<size_t>(ctx.top_k, 1)));
  if (keyed.empty()) return {};
  std::vector<std::string> chosen;
  for (const GraphCandidate& k : keyed) chosen.push_back(*k.rid);
  KD_TRY(StoredVectors vectors, fetch_vectors(ctx, chosen));
  ctx.engine.scoring_cache().read([&](const ScoringMap& cache) {
    for (size_t i = 0; i < chosen.size(); ++i) {
      const std::string& rid = chosen[i];
      auto it = cache.find(rid);
      auto v = vectors.find(rid);
      if (it == cache.end() || !v) continue;
      const ScoringRow& row = it->second;
      double similarity = scoring::cosine_similarity(ctx.query, *v);
      double proximity = keyed[i].proximity;
      RecallResult r = score_candidate(ctx, rid, row, similarity);
      r.score = scoring::adaptive_graph_composite_score(ctx.weights, similarity, r.scores.decay, r.scores.recency,
                                                        row.importance, row.valence, proximity, ctx.mood);
      r.scores.graph_proximity = proximity;
      r.scores.contributions = scoring::graph_composite_contributions(ctx.weights, similarity, r.scores.decay,
                                                                      r.scores.recency, row.importance, proximity);
      if (const std::string* via = first_reached_entity(graph, reach, rid))
        r.why_retrieved.push_back("graph-connected via " + *via);
      list.push_back(std::move(r));
    }
    return 0;
  });
  return {};
}

}  // namespace

// The expansion of the query text's seeds, resolved for the boost, with the
// version of the graph index it was built from.
struct EarlyGraph {
  EarlyGraph(const knowledge::GraphIndex& graph, std::span<const knowledge::BfsHit> hits, const Seeds& seeds)
      : index(&graph),
        version(graph.version()),
        weight(seeds.weight),
        names(seeds.names),
        reach(graph, hits, seeds.specificity),
        links(graph, reach) {}
  // The index it was built from (its ids are views into it) and its version.
  const knowledge::GraphIndex* index;
  uint64_t version;
  double weight;
  // The seeds, by which the stage knows the expansion of the best results
  // (without a query text) is still the one it would build.
  std::vector<std::string> names;
  GraphReach reach;
  GraphLinks links;
};

namespace {

// The boost and the new candidates of one expansion. `dropped_marked`: the
// early drop built `links` and marked listed every dropped result they name.
Status boost_and_add(const RecallContext& ctx, const knowledge::GraphIndex& graph, const GraphReach& reach,
                     GraphLinks& links, double weight, bool dropped_marked, ResultList& list) {
  graph_boost(ctx, graph, reach, links, weight, list);
  // A dropped result is still in the list: never a new candidate.
  if (!links.empty() && !dropped_marked) {
    const std::vector<std::string_view> dropped(list.dropped.begin(), list.dropped.end());
    for (GraphLinks::Linked* l : links.find_many(dropped))
      if (l) l->listed = true;
  }
  return add_graph_candidates(ctx, graph, reach, links, list);
}

}  // namespace

Status sentiment_stage(const RecallContext& ctx, ResultList& list) {
  // The columns rule out almost every row before its full row is read; the
  // ids the list holds are ruled out last, among the rows left.
  static const TextSet kNoneSeen;
  std::vector<KeyedCandidate> keyed = ctx.engine.scoring_cache().scan(
      ctx.cold, [&](const ScoringMap&, const ScoringColumns& cols, bool) {
        struct Found {
          const ScoringEntry* entry;
          double key;
        };
        RecallPool& pool = ctx.engine.recall_pool();
        std::vector<std::vector<Found>> parts(recall_scan_shares(pool, cols.size()));
        recall_split_rows(pool, cols.size(), parts.size(), [&](size_t t, size_t first, size_t end) {
          for (size_t pos = first; pos < end; ++pos) {
            double valence = cols.valence[pos];
            if (cols.status[pos] != CachedStatus::Active || !(std::fabs(valence) >= kSentimentValenceFloor) ||
                !(valence * ctx.mood > 0.0) || !(cols.importance[pos] >= kSentimentImportanceFloor))
              continue;
            const ScoringEntry& e = *cols.entry[pos];
            if (sentiment_candidate_filter(e.first, e.second, ctx.filters, kNoneSeen, ctx.mood))
              parts[t].push_back({&e, sentiment_candidate_key(e.second)});
          }
        });
        std::vector<std::string_view> found;
        std::vector<double> keys;
        for (const auto& part : parts) {
          for (const Found& f : part) {
            found.push_back(f.entry->first);
            keys.push_back(f.key);
          }
        }
        // The rows' ids are views of the cache's keys: the lock stays held
        // until the few that stay are copied.
        const std::vector<char> listed = listed_among(found, list);
        std::vector<KeyedCandidate> out;
        for (size_t i = 0; i < found.size(); ++i)
          if (!listed[i]) out.push_back({std::string(found[i]), keys[i]});
        return out;
      });
  sort_keyed_candidates(keyed);
  if (keyed.size() > kSentimentCandidates) keyed.resize(kSentimentCandidates);
  if (keyed.empty()) return {};
  std::vector<std::string> ids;
  for (KeyedCandidate& k : keyed) ids.push_back(std::move(k.rid));
  KD_TRY(StoredVectors vectors, fetch_vectors(ctx, ids));
  ctx.engine.scoring_cache().read([&](const ScoringMap& cache) {
    for (const std::string& rid : ids) {
      auto it = cache.find(rid);
      auto v = vectors.find(rid);
      if (it == cache.end() || !v) continue;
      double similarity = scoring::cosine_similarity(ctx.query, *v);
      if (similarity < kSentimentCosineFloor) continue;  // a NaN similarity passes
      const ScoringRow& row = it->second;
      RecallResult r = score_candidate(ctx, rid, row, similarity);
      r.score += kSentimentBonus * std::fabs(scoring::scored_valence(row.valence)) * scoring::scored_importance(row.importance);
      r.why_retrieved.emplace_back("valence_match");
      list.push_back(std::move(r));
    }
    return 0;
  });
  return {};
}

Status graph_stage(const RecallContext& ctx, ResultList& list) {
  diag::Span span(kRecallTarget, "graph_expansion");
  std::shared_ptr<EarlyGraph> early = std::move(list.early_graph);
  std::shared_lock lock(ctx.engine.graph_lock());
  const knowledge::GraphIndex* graph = ctx.engine.graph_index();
  if (!graph) return {};
  // The seeds of a query text depend only on the text and the index.
  if (early && ctx.query_text && early->version == graph->version())
    return boost_and_add(ctx, *graph, early->reach, early->links, early->weight, true, list);
  Seeds seeds = ctx.query_text ? seeds_from_text(*graph, *ctx.query_text) : seeds_from_results(*graph, list);
  if (seeds.names.size() > kMaxSeeds) seeds.names.resize(kMaxSeeds);
  if (seeds.names.empty() || !(seeds.weight > 0.0)) return {};
  if (early && !ctx.query_text && early->version == graph->version() && early->names == seeds.names)
    return boost_and_add(ctx, *graph, early->reach, early->links, early->weight, true, list);
  // The early drop marked the memories of its expansion, not of this one:
  // every dropped id is looked up.
  std::vector<knowledge::BfsHit> hits = graph->expand_bfs(seeds.names, kGraphHops, kBoostExpansionEntities);
  GraphReach reach(*graph, hits, seeds.specificity);
  GraphLinks links(*graph, reach);
  return boost_and_add(ctx, *graph, reach, links, seeds.weight, false, list);
}

namespace {

const BestLeast* best_of_hits(const RescueHits& rescued) {
  return rescued.best && rescued.best_of == rescued.hits.size() ? &*rescued.best : nullptr;
}

// The seeds' expansion, as the early drop bounds with it, under the graph
// lock held by the caller; null without a seed or with no weight.
std::shared_ptr<EarlyGraph> expansion_of(const knowledge::GraphIndex& graph, Seeds seeds) {
  if (seeds.names.size() > kMaxSeeds) seeds.names.resize(kMaxSeeds);
  if (seeds.names.empty() || !(seeds.weight > 0.0)) return nullptr;
  std::vector<knowledge::BfsHit> hits = graph.expand_bfs(seeds.names, kGraphHops, kBoostExpansionEntities);
  return std::make_shared<EarlyGraph>(graph, hits, seeds);
}

EarlyDrop plan_drop(const RecallContext& ctx, RescueHits rescued, const ResultList& list, size_t shares,
                    std::shared_ptr<EarlyGraph> early) {
  EarlyDrop drop;
  drop.rescued = std::move(rescued);
  drop.shares = shares;
  auto plan = [&](const DropGains& gains) {
    drop.plan = DropPlan(ctx, list, drop.rescued.hits, gains, shares, drop.rescued.tails, best_of_hits(drop.rescued));
  };
  // The keyword boost must not lower a score, or the floor would not hold.
  if (!(ctx.weights.keyword_boost >= 0.0)) return drop;
  // Nothing left to gain but the keyword boost, which the hits keep for.
  if (!ctx.expand_entities) {
    plan({});
    return drop;
  }
  if (!ctx.query_text && std::fabs(ctx.mood) > kMoodStageThreshold) {
    // The seeds come from the best results at graph time, and a stage
    // before it may add to them: any result may gain up to the cap.
    plan({.kind = DropGains::Kind::Cap});
    return drop;
  }
  // Without a query text the keyword stage has no hits to add to the best
  // results; the finish checks that none were given.
  drop.planned_without_keyword_hits = !ctx.query_text;
  std::shared_lock lock(ctx.engine.graph_lock());
  const knowledge::GraphIndex* graph = ctx.engine.graph_index();
  // The expansion built beforehand is the one built here only when it is
  // of the query text and of this index as it is now.
  if (early && !(ctx.query_text && graph == early->index && early->version == graph->version())) early.reset();
  if (!early && graph)
    early = expansion_of(*graph, ctx.query_text ? seeds_from_text(*graph, *ctx.query_text)
                                                : seeds_from_results(*graph, list, drop.rescued.hits));
  if (!early) {
    lock.unlock();
    plan({});
    return drop;
  }
  // A negative factor would lower scores: keep everything then.
  for (const ReachedEntity& e : early->reach.entities())
    if (e.factor < 0.0) return drop;
  // The links hold views of the graph index's ids: the bounds are taken
  // under the lock. A dropped result that the links name is marked listed
  // in them, as the graph stage would mark it, since the stage uses these
  // links again while the index is unchanged.
  plan({.kind = DropGains::Kind::Graph,
        .graph = graph,
        .reach = &early->reach,
        .links = &early->links,
        .weight = early->weight,
        .positions = drop.rescued.positions,
        .layout = drop.rescued.layout});
  drop.early = std::move(early);
  return drop;
}

}  // namespace

PendingExpansion::PendingExpansion(const RecallContext& ctx) {
  if (!ctx.query_text || !ctx.expand_entities || !(ctx.weights.keyword_boost >= 0.0)) return;
  ctx_ = &ctx;
  task_.emplace([this] {
    if (!claimed_.exchange(true)) build();
  });
  if (!ctx.engine.kept_threads().start(*task_)) task_.reset();
}

PendingExpansion::~PendingExpansion() { claimed_.store(true); }

void PendingExpansion::build() {
  std::shared_lock lock(ctx_->engine.graph_lock());
  if (const knowledge::GraphIndex* graph = ctx_->engine.graph_index())
    early_ = expansion_of(*graph, seeds_from_text(*graph, *ctx_->query_text));
}

bool PendingExpansion::built() {
  // Finished on the thread means the thread claimed the build: take() has
  // not run, and the destructor has not begun.
  return ctx_ != nullptr && task_ && task_->finished() && early_ != nullptr;
}

std::shared_ptr<EarlyGraph> PendingExpansion::take() {
  if (ctx_ == nullptr) return nullptr;
  if (!claimed_.exchange(true)) {
    build();
  } else if (task_) {
    task_->wait();
    std::exception_ptr error = task_->error();
    task_.reset();
    if (error) std::rethrow_exception(error);
  }
  ctx_ = nullptr;
  return std::move(early_);
}

EarlyDrop plan_early_drop(const RecallContext& ctx, RescueHits rescued, const ResultList& list, size_t shares,
                          const std::function<bool()>& still_reading, std::shared_ptr<EarlyGraph> built) {
  EarlyDrop drop = plan_drop(ctx, std::move(rescued), list, shares, std::move(built));
  drop.plan.prepare(ctx, drop.rescued, false);
  // Only a call with a query text on an engine that does not encrypt has
  // keyword hits, which the thread beside this one reads meanwhile.
  if (ctx.query_text && !ctx.engine.is_encrypted() && (!still_reading || still_reading()))
    drop.plan.index_dropped(drop.rescued);
  return drop;
}

Status finish_early_drop(const RecallContext& ctx, const std::vector<std::string>& keyword_hits, EarlyDrop drop,
                         ResultList& list) {
  if (drop.planned_without_keyword_hits && !keyword_hits.empty()) {
    // The seeds come from the best results at graph time, and the keyword
    // stage adds to them: any result may gain up to the cap.
    DropPlan cap(ctx, list, drop.rescued.hits, {.kind = DropGains::Kind::Cap}, drop.shares, drop.rescued.tails,
                 best_of_hits(drop.rescued));
    cap.apply(ctx, keyword_hits, std::move(drop.rescued), list);
    return {};
  }
  drop.plan.apply(ctx, keyword_hits, std::move(drop.rescued), list);
  if (drop.early) list.early_graph = std::move(drop.early);
  return {};
}

Status drop_unreachable_early(const RecallContext& ctx, const std::vector<std::string>& keyword_hits,
                              RescueHits rescued, ResultList& list) {
  return finish_early_drop(ctx, keyword_hits, plan_early_drop(ctx, std::move(rescued), list), list);
}

}  // namespace keldarium
