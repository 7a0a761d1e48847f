// Consolidation: each cluster of similar, close-in-time, active memories of
// one namespace becomes one new semantic summary memory, and its members are
// retired in favour of it (marked 'consolidated', importance lowered, pointing
// at the summary) while the summary inherits copies of their graph edges.
// Every consolidated cluster is logged as one "consolidate" operation.
#pragma once

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "cognition/clustering.hpp"

namespace keldarium {

class Keldarium;

namespace consolidate {

inline constexpr const char* kConsolidateOpType = "consolidate";
// What a member's importance is multiplied by when it is consolidated.
inline constexpr double kMemberImportanceFactor = 0.3;
// Longest byte length of the summary preview in the operation payload.
inline constexpr size_t kSummaryPreviewBytes = 200;

// The fields of a "consolidate" payload that carry memory content and are
// sealed when encryption is on.
inline constexpr std::array<std::string_view, 2> kConsolidateSealedFields = {"summary_preview", "text"};

// The longest prefix of `text` of at most `max_bytes` bytes that ends on a
// character boundary.
std::string utf8_prefix(const std::string& text, size_t max_bytes);

// Finds the clusters (see `find_consolidation_candidates`) and, unless it is a
// dry run, turns each into a summary memory. Returns one outcome object per
// consolidated cluster, or with `dry_run` one preview per cluster.
//
// Each cluster is one unit: the summary memory with its operations, the
// membership rows, the members' updates and the "consolidate" operation are
// committed together or not at all. The scoring-cache changes and the copies
// of the members' edges follow the commit; an edge that cannot be copied ends
// the pass with its error while the cluster stays consolidated. A member that
// another writer forgot, consolidated or corrected after the clusters were
// read is left out of its cluster; a cluster left without its seed or below
// `min_cluster_size` writes no summary and has no outcome.
Result<std::vector<nlohmann::json>> consolidate(Keldarium& engine, double sim_threshold, double time_window_days,
                                                uint64_t min_cluster_size, uint64_t limit, bool with_entities,
                                                bool dry_run);

}  // namespace consolidate
}  // namespace keldarium
