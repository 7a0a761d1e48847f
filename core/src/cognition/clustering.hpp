// The search side of consolidation: memories read back with their vectors,
// the greedy seeded clustering of similar, close-in-time memories, and the
// two things a cluster becomes (its mean vector and its extractive summary
// text). Consolidation, the topic-cluster miner and the Python consolidation
// functions all use these; nothing here writes.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/bytes.hpp"
#include "base/crypto.hpp"
#include "base/error.hpp"
#include "base/sqlite.hpp"

namespace keldarium {

class Keldarium;

// One memory with its decoded vector.
struct MemoryWithEmbedding {
  std::string rid;
  std::string memory_type;
  std::string text;
  std::vector<float> embedding;
  double created_at = 0.0;
  double importance = 0.0;
  double valence = 0.0;
  double half_life = 0.0;
  double last_access = 0.0;
  nlohmann::json metadata = nlohmann::json::object();
  std::string namespace_;
};

// A memory row as stored: text, metadata and blob still sealed when the
// engine encrypts at rest.
struct StoredMemoryRow {
  std::string rid;
  std::string memory_type;
  std::string text;
  Bytes embedding;
  double created_at = 0.0;
  double importance = 0.0;
  double valence = 0.0;
  double half_life = 0.0;
  double last_access = 0.0;
  std::string metadata;
  std::string namespace_;
};

// Memory rid to the names of the entities it is linked to.
using EntitySets = std::unordered_map<std::string, std::unordered_set<std::string>>;

// Pairs of memory rids that must not share a cluster, each pair with the
// byte-wise smaller rid first.
using ApartPairs = std::set<std::pair<std::string, std::string>>;

namespace consolidate {

// Reads the eleven columns rid, type, text, embedding, created_at, importance,
// valence, half_life, last_access, metadata, namespace by name, each strictly
// as its type (Database on a mismatch, NULL included).
Result<StoredMemoryRow> read_stored_memory_row(const sql::Stmt& s);

// Opens a stored row (when a provider is given), decodes its blob as
// little-endian binary32 values (a 1-3 byte remainder is ignored) and parses
// its metadata (text that is not JSON gives an empty object).
Result<MemoryWithEmbedding> decode_memory_row(StoredMemoryRow row, const std::optional<EncryptionProvider>& provider);

// decode_memory_row for the maintenance passes: a row whose sealed vector
// does not decrypt gives none (with a warning naming the memory), so that one
// damaged row leaves that memory out of the pass instead of ending it. Any
// other failure is returned.
Result<std::optional<MemoryWithEmbedding>> decode_memory_row_unless_damaged(
    StoredMemoryRow row, const std::optional<EncryptionProvider>& provider);

// The cosine recall uses: dot over the shorter length, each norm over its
// whole vector, 0 when either norm is 0, not clamped.
double cosine_similarity(std::span<const float> a, std::span<const float> b);
// The same over a host's own numbers, in double precision throughout. Each
// vector is first scaled by a power of two near its largest magnitude, so
// that components whose squares would overflow or vanish still count; the
// scaling is exact and cancels, so vectors of ordinary size get the value the
// unscaled sums give, as the float version above does for the same numbers.
double cosine_similarity(std::span<const double> a, std::span<const double> b);

// Component-wise mean in the first member's dimension; a shorter vector adds
// to its leading components only, a longer one's extra components are
// ignored. The division is by the member count. Empty input gives an empty
// vector.
std::vector<float> mean_embedding(std::span<const MemoryWithEmbedding> members);

// The most important member's text as stored, then every other member's
// trimmed text (importance descending, ties in given order) that is not empty
// and not equal to the top text, joined with " | ". No members gives "".
std::string extractive_summary(std::span<const MemoryWithEmbedding> members);

// Greedy seeded clustering in created_at order; returns clusters as positions
// into `memories`, seed first. A candidate that is one of the `apart` pairs
// with a member already in the cluster does not join it. See clustering.cpp
// for the rules.
std::vector<std::vector<size_t>> find_clusters(std::span<const MemoryWithEmbedding> memories,
                                               const EntitySets* entity_sets, uint64_t min_cluster_size,
                                               uint64_t max_cluster_size, double sim_threshold,
                                               double time_window_days, const ApartPairs* apart = nullptr);

// The largest cluster the candidate search keeps.
inline constexpr uint64_t kCandidateMaxClusterSize = 10;

// Reads up to `limit` active, hot, episodic or semantic memories that have a
// vector, optionally with their entity links, and clusters each namespace on
// its own; two memories with an open conflict between them are kept apart.
// Returns the clusters as copies of their members.
Result<std::vector<std::vector<MemoryWithEmbedding>>> find_consolidation_candidates(
    Keldarium& engine, double sim_threshold, double time_window_days, uint64_t min_cluster_size, uint64_t limit,
    bool with_entities);

}  // namespace consolidate
}  // namespace keldarium
