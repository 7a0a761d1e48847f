// Clustering of memories for consolidation and topic mining. The candidate
// search reads hot memories only: an archived memory's column holds a
// compressed vector, which would decode as noise. Rows are read under the
// writer mutex and decoded and clustered after it is released. Memories are
// clustered only with those of their namespace, domain and source.
#include "cognition/clustering.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <map>

#include "base/blob.hpp"
#include "base/diag.hpp"
#include "base/diag_targets.hpp"
#include "base/scoring.hpp"
#include "base/unicode.hpp"
#include "engine/mod.hpp"
#include "engine/row_read.hpp"

namespace keldarium::consolidate {

namespace {

// Unicode White_Space trimmed from both ends.
std::string_view trim_white(std::string_view s) {
  // White space such as U+00A0 takes more than one byte in UTF-8, so the trimming counts code
  // points and turns the counts back into byte offsets. The result is a view into `s`, so `s` must
  // outlive it.
  std::u32string cps = unicode::decode_utf8(s);
  size_t lead = 0, trail = 0;
  while (lead < cps.size() && unicode::is_white_space(cps[lead])) ++lead;
  while (trail + lead < cps.size() && unicode::is_white_space(cps[cps.size() - 1 - trail])) ++trail;
  // Text that is empty or wholly white ends with `lead` at the size and `trail` at 0, and gives an
  // empty view, which `extractive_summary` skips.
  if (lead == cps.size()) return {};
  // Byte offsets of the kept span: re-encode the trimmed prefix and suffix.
  const size_t head = unicode::encode_utf8(std::u32string_view(cps).substr(0, lead)).size();
  const size_t tail = unicode::encode_utf8(std::u32string_view(cps).substr(cps.size() - trail)).size();
  // For " ab  " the head is 1 byte and the tail 2, so the view starts at byte 1 and is 5 - 1 - 2 =
  // 2 bytes long: "ab".
  return s.substr(head, s.size() - head - tail);
}

}  // namespace

Result<StoredMemoryRow> read_stored_memory_row(const sql::Stmt& s) {
  StoredMemoryRow r;
  // Lookup by name leaves the caller free to order its columns and to append others, as the
  // candidate search does with domain and source.
  auto col = [&](const char* name) { return s.column_index(name); };
  KD_TRY(r.rid, row_read::text(s, col("rid")));
  KD_TRY(r.memory_type, row_read::text(s, col("type")));
  KD_TRY(r.text, row_read::text(s, col("text")));
  const int blob = col("embedding");
  if (s.column_type(blob) != SQLITE_BLOB) return row_read::wrong_type(s, blob);
  r.embedding = s.get_blob(blob);
  KD_TRY(r.created_at, row_read::f64(s, col("created_at")));
  KD_TRY(r.importance, row_read::f64(s, col("importance")));
  KD_TRY(r.valence, row_read::f64(s, col("valence")));
  KD_TRY(r.half_life, row_read::f64(s, col("half_life")));
  KD_TRY(r.last_access, row_read::f64(s, col("last_access")));
  KD_TRY(r.metadata, row_read::text(s, col("metadata")));
  KD_TRY(r.namespace_, row_read::text(s, col("namespace")));
  return r;
}

namespace {

// Expects the embedding already decrypted, while text and metadata are still sealed when there is
// a provider. Both public decoders end here and differ in what they do when the vector does not
// decrypt.
Result<MemoryWithEmbedding> decode_opened_vector_row(StoredMemoryRow row,
                                                     const std::optional<EncryptionProvider>& provider) {
  if (provider) {
    // A failure here is returned as an error in both decoders; the leniency of
    // `decode_memory_row_unless_damaged` covers the vector alone.
    KD_TRY(row.text, provider->decrypt_string(row.text));
    KD_TRY(row.metadata, provider->decrypt_string(row.metadata));
  }
  MemoryWithEmbedding m;
  m.rid = std::move(row.rid);
  m.memory_type = std::move(row.memory_type);
  m.text = std::move(row.text);
  m.embedding = deserialize_f32(row.embedding);
  m.created_at = row.created_at;
  m.importance = row.importance;
  m.valence = row.valence;
  m.half_life = row.half_life;
  m.last_access = row.last_access;
  // With exceptions turned off, nlohmann's parser marks bad text as discarded instead of throwing.
  // Valid JSON that is not an object, such as an array, is kept as it is.
  m.metadata = nlohmann::json::parse(row.metadata, nullptr, false);
  if (m.metadata.is_discarded()) m.metadata = nlohmann::json::object();
  m.namespace_ = std::move(row.namespace_);
  return m;
}

}  // namespace

Result<MemoryWithEmbedding> decode_memory_row(StoredMemoryRow row, const std::optional<EncryptionProvider>& provider) {
  if (provider) {
    KD_TRY(row.embedding, provider->decrypt_bytes(row.embedding));
  }
  return decode_opened_vector_row(std::move(row), provider);
}

Result<std::optional<MemoryWithEmbedding>> decode_memory_row_unless_damaged(
    StoredMemoryRow row, const std::optional<EncryptionProvider>& provider) {
  if (provider) {
    // The row is moved from only after this step succeeds, because the warning still needs its
    // rid.
    auto opened = provider->decrypt_bytes(row.embedding);
    if (!opened.ok()) {
      KD_WARN(kCognitionTarget, "stored embedding does not decrypt; left out", diag::Field{"rid", row.rid},
              diag::Field{"error", opened.error().display()});
      // An empty optional inside a successful result tells the caller to skip this row and go on,
      // unlike an error, which ends its pass.
      return std::optional<MemoryWithEmbedding>{};
    }
    row.embedding = std::move(opened).value();
  }
  KD_TRY(MemoryWithEmbedding m, decode_opened_vector_row(std::move(row), provider));
  return std::optional<MemoryWithEmbedding>(std::move(m));
}

double cosine_similarity(std::span<const float> a, std::span<const float> b) {
  return scoring::cosine_similarity(a, b);
}

namespace {
// The exponent that brings the vector's largest finite magnitude into
// [0.5, 1); 0 (no scaling) for a vector of zeros or one with an infinity,
// which gives its NaN as it would unscaled.
int scale_exponent(std::span<const double> v) {
  double largest = 0.0;
  // `fmax` passes over a NaN when the other argument is a number, so a NaN component does not
  // upset the exponent; it still reaches the sums and makes the result NaN.
  for (double x : v) largest = std::fmax(largest, std::fabs(x));
  if (largest == 0.0 || !std::isfinite(largest)) return 0;
  int exponent = 0;
  (void)std::frexp(largest, &exponent);
  // For a largest magnitude of 6.0, `frexp` gives 0.75 * 2^3, so the exponent is 3 and scaling by
  // 2^-3 brings 6.0 to 0.75.
  return exponent;
}
}  // namespace

double cosine_similarity(std::span<const double> a, std::span<const double> b) {
  const int ea = scale_exponent(a);
  const int eb = scale_exponent(b);
  const size_t n = std::min(a.size(), b.size());
  double dot = 0.0;
  // The dot product carries the factor 2^-(ea + eb) and so does the product of the norms, so it
  // cancels. For {3, 4} and {6, 8} the exponents are 3 and 4, both vectors scale to {0.375, 0.5},
  // and 0.390625 / (0.625 * 0.625) gives 1.
  for (size_t i = 0; i < n; ++i) dot += std::ldexp(a[i], -ea) * std::ldexp(b[i], -eb);
  auto norm = [](std::span<const double> v, int e) {
    double sq = 0.0;
    for (double x : v) {
      const double scaled = std::ldexp(x, -e);
      sq += scaled * scaled;
    }
    return std::sqrt(sq);
  };
  const double norm_a = norm(a, ea);
  const double norm_b = norm(b, eb);
  // A NaN norm is not equal to 0, so it passes this test and the result is NaN rather than 0.
  if (norm_a == 0.0 || norm_b == 0.0) return 0.0;
  return dot / (norm_a * norm_b);
}

std::vector<float> mean_embedding(std::span<const MemoryWithEmbedding> members) {
  if (members.empty()) return {};
  std::vector<float> mean(members.front().embedding.size(), 0.0f);
  for (const MemoryWithEmbedding& m : members) {
    // The divisor below stays the full member count even where a short vector added nothing: {2,
    // 4} and {4} sum to {6, 4} and give the mean {3, 2}.
    const size_t n = std::min(mean.size(), m.embedding.size());
    for (size_t i = 0; i < n; ++i) mean[i] += m.embedding[i];
  }
  const float count = static_cast<float>(members.size());
  for (size_t i = 0; i < mean.size(); ++i) {
    mean[i] /= count;
    // A sum of large finite components can overflow single precision; the
    // mean itself always fits, and a summary vector with an infinite
    // component would be refused by the index, failing every later pass
    // over the same cluster. Such a component is summed again in double.
    if (std::isfinite(mean[i])) continue;
    // Two components of 3e38 overflow a float sum, whose limit is about 3.4e38, but in double they
    // add to 6e38 and the mean is 3e38 again.
    double sum = 0.0;
    bool finite = true;
    for (const MemoryWithEmbedding& m : members) {
      if (i >= m.embedding.size()) continue;
      finite = finite && std::isfinite(m.embedding[i]);
      sum += static_cast<double>(m.embedding[i]);
    }
    // If a member itself holds an infinity or NaN in this component, there is no finite mean to
    // recover and the value from the first sum stays.
    if (finite) mean[i] = static_cast<float>(sum / static_cast<double>(members.size()));
  }
  return mean;
}

std::string extractive_summary(std::span<const MemoryWithEmbedding> members) {
  if (members.empty()) return {};
  std::vector<const MemoryWithEmbedding*> order;
  order.reserve(members.size());
  for (const MemoryWithEmbedding& m : members) order.push_back(&m);
  // `>` is false for NaN either way, so NaN compares equal and stays put.
  std::stable_sort(order.begin(), order.end(),
                   [](const MemoryWithEmbedding* a, const MemoryWithEmbedding* b) { return a->importance > b->importance; });
  // Importances 0.2 "x", 0.9 "y" and 0.9 " z " sort to y, z, x and give "y | z | x"; the stable
  // sort lets the earlier of two equals lead.
  const std::string& top = order.front()->text;
  std::string out = top;
  for (size_t i = 1; i < order.size(); ++i) {
    std::string_view t = trim_white(order[i]->text);
    if (t.empty() || t == top) continue;
    out += " | ";
    out += t;
  }
  return out;
}

// Each memory not yet taken becomes a seed in time order and gathers later ones that pass four
// tests: within the time window of the seed, not kept apart from a member, sharing an entity with
// the seed where both have some, and similar enough to the seed. Tests run against the seed,
// except the apart test, which looks at every member.
std::vector<std::vector<size_t>> find_clusters(std::span<const MemoryWithEmbedding> memories,
                                               const EntitySets* entity_sets, uint64_t min_cluster_size,
                                               uint64_t max_cluster_size, double sim_threshold,
                                               double time_window_days, const ApartPairs* apart) {
  std::vector<std::vector<size_t>> clusters;
  const size_t n = memories.size();
  if (n < min_cluster_size) return clusters;
  std::vector<size_t> order(n);
  for (size_t i = 0; i < n; ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return memories[a].created_at < memories[b].created_at; });
  // The window is given in days and `created_at` is compared in seconds.
  const double window = time_window_days * 86400.0;
  const bool gate = entity_sets != nullptr && !entity_sets->empty();
  auto entities_of = [&](size_t pos) -> const std::unordered_set<std::string>* {
    if (!gate) return nullptr;
    auto it = entity_sets->find(memories[pos].rid);
    // A memory without linked entities gives null, which switches the entity test off for it, so
    // it can still join on time and similarity.
    if (it == entity_sets->end() || it->second.empty()) return nullptr;
    return &it->second;
  };
  std::vector<char> taken(n, 0);
  for (size_t si = 0; si < n; ++si) {
    const size_t seed = order[si];
    if (taken[seed]) continue;
    taken[seed] = 1;
    std::vector<size_t> cluster{seed};
    const MemoryWithEmbedding& s = memories[seed];
    const std::unordered_set<std::string>* seed_entities = entities_of(seed);
    const double seed_norm = scoring::sequential_norm(s.embedding);
    // Starting after the seed misses nothing, since by now every earlier position is taken, as a
    // seed or as a member.
    for (size_t ci = si + 1; ci < n; ++ci) {
      const size_t c = order[ci];
      if (taken[c]) continue;
      // Measured from the seed, so closeness does not chain: with a 7 day window and a seed on day
      // 0, a memory of day 9 stays out even if one of day 5 has joined.
      if (std::fabs(memories[c].created_at - s.created_at) > window) continue;
      if (apart && !apart->empty()) {
        const std::string& rc = memories[c].rid;
        const bool kept_apart = std::any_of(cluster.begin(), cluster.end(), [&](size_t m) {
          const std::string& rm = memories[m].rid;
          // The pair must be built smaller rid first, the form in which `ApartPairs` stores it, or
          // the lookup would miss it.
          return apart->contains(rm < rc ? std::pair(rm, rc) : std::pair(rc, rm));
        });
        if (kept_apart) continue;
      }
      if (seed_entities) {
        if (const auto* other = entities_of(c)) {
          const auto& small = seed_entities->size() <= other->size() ? *seed_entities : *other;
          const auto& large = seed_entities->size() <= other->size() ? *other : *seed_entities;
          bool shared = false;
          for (const std::string& name : small) {
            if (large.count(name)) {
              shared = true;
              break;
            }
          }
          if (!shared) continue;
        }
      }
      const double sim = scoring::cosine_similarity_with_norm(s.embedding, seed_norm, memories[c].embedding);
      // A NaN similarity compares false and keeps the candidate out.
      if (sim >= sim_threshold) {
        cluster.push_back(c);
        taken[c] = 1;
        // A candidate left over by a full cluster is not marked taken, so it can still seed or
        // join a later one.
        if (cluster.size() >= max_cluster_size) break;
      }
    }
    // Members of a group that stays too small remain taken: with a minimum of 3, a seed that
    // gathers one other memory yields no cluster, and that other does not become a seed itself.
    if (cluster.size() >= min_cluster_size) clusters.push_back(std::move(cluster));
  }
  return clusters;
}

Result<std::vector<std::vector<MemoryWithEmbedding>>> find_consolidation_candidates(
    Keldarium& engine, double sim_threshold, double time_window_days, uint64_t min_cluster_size, uint64_t limit,
    bool with_entities) {
  // A NaN threshold would let no candidate join, and a NaN window would let every candidate
  // through the time test, as comparisons with NaN are false.
  KD_TRY_STATUS(refuse_nan("consolidation: sim_threshold", sim_threshold));
  KD_TRY_STATUS(refuse_nan("consolidation: time_window_days", time_window_days));
  std::vector<StoredMemoryRow> rows;
  std::vector<std::pair<std::string, std::string>> row_labels;  // domain, source
  {
    ConnGuard c = engine.conn();
    KD_TRY(sql::Stmt st,
           c->prepare("SELECT rid, type, text, embedding, created_at, importance, valence, half_life, last_access, "
                      "metadata, namespace, domain, source FROM memories WHERE consolidation_status = 'active' "
                      "AND storage_tier = 'hot' AND type IN ('episodic', 'semantic') AND embedding IS NOT NULL "
                      "LIMIT ?1"));
    st.bind(1, sql::count(limit));
    const int domain_col = st.column_index("domain");
    const int source_col = st.column_index("source");
    for (;;) {
      KD_TRY(bool has, st.step());
      if (!has) break;
      KD_TRY(StoredMemoryRow row, read_stored_memory_row(st));
      KD_TRY(std::string domain, row_read::text(st, domain_col));
      KD_TRY(std::string source, row_read::text(st, source_col));
      rows.push_back(std::move(row));
      row_labels.emplace_back(std::move(domain), std::move(source));
    }
  }
  std::vector<MemoryWithEmbedding> candidates;
  // The group of each candidate: its namespace, domain and source.
  std::vector<std::array<std::string, 3>> group_keys;
  candidates.reserve(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    // Labels are looked up by row index `i`, but a skipped row makes `candidates` shorter than
    // `rows`; `group_keys` and `candidates` are therefore filled together and share their own
    // index.
    KD_TRY(std::optional<MemoryWithEmbedding> m,
           decode_memory_row_unless_damaged(std::move(rows[i]), engine.provider()));
    if (!m) continue;
    // The namespace is copied here, before the next line moves the memory away.
    group_keys.push_back({m->namespace_, std::move(row_labels[i].first), std::move(row_labels[i].second)});
    candidates.push_back(std::move(*m));
  }
  rows.clear();

  // Stays empty when entities are not asked for; `find_clusters` then gets a null pointer and
  // skips the entity test.
  std::optional<EntitySets> sets;
  if (with_entities && !candidates.empty()) {
    sets.emplace();
    std::vector<std::string> rids;
    rids.reserve(candidates.size());
    for (const MemoryWithEmbedding& m : candidates) rids.push_back(m.rid);
    ConnGuard c = engine.conn();
    KD_TRY_STATUS(sql::each_id_row(
        *c, "SELECT memory_rid, entity_name FROM memory_entities WHERE memory_rid IN (", rids,
        [&](sql::Stmt& st) -> Status {
          KD_TRY(std::string rid, row_read::text(st, 0));
          KD_TRY(std::string name, row_read::text(st, 1));
          (*sets)[rid].insert(std::move(name));
          return {};
        }));
  }

  // A summary states its members as one fact and takes them out of recall:
  // two memories held in an open conflict would become one text saying both,
  // the conflict left on members that recall no longer returns.
  ApartPairs apart;
  if (!candidates.empty()) {
    std::unordered_set<std::string> rids;
    for (const MemoryWithEmbedding& m : candidates) rids.insert(m.rid);
    ConnGuard c = engine.conn();
    KD_TRY(sql::Stmt st, c->prepare("SELECT memory_a, memory_b FROM conflicts WHERE status = 'open'"));
    for (;;) {
      KD_TRY(bool has, st.step());
      if (!has) break;
      KD_TRY(std::string a, row_read::text(st, 0));
      KD_TRY(std::string b, row_read::text(st, 1));
      // A conflict with a memory that is not a candidate cannot affect a cluster, so its pair is
      // not kept.
      if (!rids.contains(a) || !rids.contains(b)) continue;
      apart.insert(a < b ? std::pair(std::move(a), std::move(b)) : std::pair(std::move(b), std::move(a)));
    }
  }

  // Groups in first-seen order; each keeps candidate order. A summary takes
  // its members' place in recall, so it holds memories that every filter of
  // a recall (namespace, domain, source) treats alike: one it found and
  // another it left out never share a summary.
  using GroupKey = std::array<std::string, 3>;
  std::vector<GroupKey> group_order;
  // The map iterates in key order, so `group_order` records which group was met first and fixes
  // the order of the output.
  std::map<GroupKey, std::vector<size_t>> groups;
  for (size_t i = 0; i < candidates.size(); ++i) {
    auto [it, fresh] = groups.try_emplace(group_keys[i]);
    if (fresh) group_order.push_back(group_keys[i]);
    it->second.push_back(i);
  }
  std::vector<std::vector<MemoryWithEmbedding>> out;
  for (const GroupKey& key : group_order) {
    const std::vector<size_t>& idx = groups[key];
    std::vector<MemoryWithEmbedding> group;
    group.reserve(idx.size());
    // Each candidate index sits in exactly one group, so it is moved from once; `candidates` must
    // not be read after this loop.
    for (size_t i : idx) group.push_back(std::move(candidates[i]));
    auto clusters = find_clusters(group, sets ? &*sets : nullptr, min_cluster_size, kCandidateMaxClusterSize,
                                  sim_threshold, time_window_days, &apart);
    for (const auto& positions : clusters) {
      std::vector<MemoryWithEmbedding> members;
      members.reserve(positions.size());
      // Positions refer to `group`, not to `candidates`.
      for (size_t p : positions) members.push_back(group[p]);
      out.push_back(std::move(members));
    }
  }
  return out;
}

}  // namespace keldarium::consolidate
