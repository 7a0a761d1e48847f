// Recall, the engine's main read road: given a query vector (and optionally
// the query's text and filters) it gathers candidates in stages (vector
// search, importance rescue, keyword, mood, cold pass, entity graph), scores
// them with one composite score, cuts or diversifies the list to `top_k`,
// orders it, reads the chosen memories back, reinforces them, and stamps
// warnings about open conflicts and doubtful records on them. The stages
// live in the other recall_* files; this header is what callers use.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "engine/recall_types.hpp"

namespace keldarium {

class Keldarium;

// At most `top_k` results in final order. `query_embedding` must have the
// engine's dimension. With `skip_reinforce` nothing changes: no
// reinforcement, no operation, no demand noted.
Result<std::vector<RecallResult>> recall(Keldarium& engine, std::span<const float> query_embedding, size_t top_k,
                                         const std::optional<TimeWindow>& time_window,
                                         const std::optional<std::string>& memory_type, bool include_consolidated,
                                         bool expand_entities, const std::optional<std::string>& query_text,
                                         bool skip_reinforce, const std::optional<std::string>& ns,
                                         const std::optional<std::string>& domain,
                                         const std::optional<std::string>& source, std::optional<double> certainty_min,
                                         const std::optional<std::string>& order);

// `recall` up to its finishing steps: the selected, ordered and read list,
// with nothing reinforced, stamped or noted. A caller that cuts the list
// further finishes what it returns with `finish_recall`, so that only what
// it returns counts as recalled.
Result<std::vector<RecallResult>> recall_unfinished(Keldarium& engine, std::span<const float> query_embedding,
                                                    size_t top_k, const std::optional<TimeWindow>& time_window,
                                                    const std::optional<std::string>& memory_type,
                                                    bool include_consolidated, bool expand_entities,
                                                    const std::optional<std::string>& query_text,
                                                    const std::optional<std::string>& ns,
                                                    const std::optional<std::string>& domain,
                                                    const std::optional<std::string>& source,
                                                    std::optional<double> certainty_min,
                                                    const std::optional<std::string>& order);

// Recall's finishing steps on the results returned: their reinforcement
// (unless skipped) and the open-conflict and trust notes.
Status finish_recall(Keldarium& engine, std::vector<RecallResult>& results, bool skip_reinforce);

// Notes the question's demand for the answer returned: its number of results
// and its first result's score (nothing with `skip_reinforce` or without a
// query text). A side note: a failure to write it fails nothing.
void note_recall_demand(Keldarium& engine, const std::optional<std::string>& query_text, bool skip_reinforce,
                        const std::vector<RecallResult>& answer);

// `recall` with the fields of the query; the query is consumed.
Result<std::vector<RecallResult>> query(Keldarium& engine, RecallQuery q);

// Appends "⚠ {days}d old, rarely confirmed — verify it is still current" to
// results older than 90 days with fewer than two accesses, and "⚠ superseded
// by a newer record — likely outdated" to targets of a "supersedes" link.
// Holds the writer mutex for the whole list; only a statement that does not
// prepare is an error.
Status stamp_trust_metadata(Keldarium& engine, std::vector<RecallResult>& results);

}  // namespace keldarium
