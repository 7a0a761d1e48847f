// Recall with links: recall followed by one step along the record links.
// Results a newer record supersedes are demoted, and active memories the
// results link to join the list with a score taken from the linking result's
// score and the kind of link. With expansion off it is plain recall.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "engine/links.hpp"
#include "engine/recall_types.hpp"

namespace keldarium {

class Keldarium;

// Extra results asked of recall when expanding, and the most linked memories
// one call adds.
inline constexpr size_t kLinkExtraFetch = 50;
inline constexpr size_t kLinkExpansionBudget = 50;
inline constexpr double kLinkedScoreFactor = 0.25;
inline constexpr double kSupersededFactor = 0.5;
inline constexpr const char* kSupersededWhy = "demoted: superseded by a newer record";

// The weight a linked memory's score takes from its link's kind; every custom
// type shares one weight.
double link_weight(const LinkType& type);

// The arguments of `recall`, plus `expand_links`: zero is plain recall cut to
// `top_k`; any other value runs the single expansion step. At most `top_k`
// results, ordered by score.
Result<std::vector<RecallResult>> recall_with_links(
    Keldarium& engine, std::span<const float> query_embedding, size_t top_k,
    const std::optional<TimeWindow>& time_window, const std::optional<std::string>& memory_type,
    bool include_consolidated, bool expand_entities, const std::optional<std::string>& query_text,
    bool skip_reinforce, const std::optional<std::string>& ns, const std::optional<std::string>& domain,
    const std::optional<std::string>& source, std::optional<double> certainty_min,
    const std::optional<std::string>& order, uint32_t expand_links);

}  // namespace keldarium
