// Recall demand: what agents ask for and how well the engine could answer.
// Every recall with a query text (unless it skips reinforcement) adds one
// observation to a tally in `recall_demand`, keyed by the normalised
// question; `knowledge_gaps` lists the tallies asked often and answered
// poorly. Demand rows are local: nothing here reaches the operation log.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/sqlite.hpp"

namespace keldarium {

class Keldarium;

struct KnowledgeGap {
  std::string query;
  uint64_t count = 0;
  double avg_top_score = 0.0;
  double avg_results = 0.0;
  double last_seen = 0.0;

  bool operator==(const KnowledgeGap&) const = default;
};

// Lower-cased, white space collapsed to single spaces, trailing spaces and
// "?", "." and "!" stripped.
std::string normalize_query(std::string_view text);

// Adds one observation to the question's tally; a question that normalises to
// nothing is not noted. Takes the writer mutex for its one statement.
Status record_recall_demand(Keldarium& engine, std::string_view query_text, int64_t result_count, double top_score);

// Tallies asked at least `min_count` times whose average best score is at
// most `max_avg_top_score`: most asked first, then weakest answer first. A
// negative limit lists every match.
Result<std::vector<KnowledgeGap>> knowledge_gaps(Keldarium& engine, int64_t min_count, double max_avg_top_score,
                                                 int64_t limit);

// One row (sample_text, count, sum_top_score, sum_results, last_seen).
Result<KnowledgeGap> read_knowledge_gap(const sql::Stmt& row);

}  // namespace keldarium
