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

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "cognition/clustering.hpp"

namespace keldarium {

class Keldarium;
namespace sql {
class Connection;
}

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

// Forgetting a summary hands its members back: they were never forgotten,
// and with the summary gone ordinary recall would find neither. A member
// still consolidated into `summary` goes back to what it was before (active,
// pointing nowhere, its importance as it was unless it changed since), or,
// when another summary that was alive at the forget's stamp also took it in
// (two engines consolidated one cluster), moves to that one. The forget is
// the one stamped `forget_hlc` with id `forget_op_id`; what counts is
// decided from the stored operations up to it, so every replica decides the
// same. Runs on the held writer; true when the member's row changed.
Result<bool> release_member(sql::Connection& held, const std::string& summary, const std::string& member,
                            ByteView forget_hlc, const std::string& forget_op_id);

// The members `summary` took in, in id order.
Result<std::vector<std::string>> members_of(sql::Connection& held, const std::string& summary);

}  // namespace consolidate
}  // namespace keldarium
