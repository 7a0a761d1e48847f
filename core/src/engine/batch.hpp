// The batch road: many memories, each with the caller's vector, written in one
// savepoint under one holding of the writer. Unlike the single road it links
// entities at once instead of leaving them to the materializer: every text is
// matched against its own heuristic entities and against the entities the
// graph index already knows. The whole batch is one unit: its rows, session
// tags, entity rows and links, its "record_batch" operation and its vectors go
// in together, and a batch that the delta index cannot take leaves none of
// them behind. A batch larger than the whole delta buffer is never refused
// for its size: its vectors are folded into the index before the call
// returns.
#pragma once

#include <string>
#include <vector>

#include "base/error.hpp"
#include "engine/record.hpp"

namespace keldarium {

namespace knowledge {
class GraphIndex;
}

class Keldarium;

inline constexpr const char* kRecordBatchOpType = "record_batch";

// The entities of one batch text: the heuristic names in the order the
// extractor gives them, and the names to link (the heuristic names first,
// then the known entities found in the text, in the known list's order; each
// name once).
struct BatchEntityMatch {
  std::vector<std::string> heuristic;
  std::vector<std::string> linked;

  bool operator==(const BatchEntityMatch&) const = default;
};

// Matches every text against its heuristic entities and the known names,
// given with their word tokens (`knowledge::tokenize` of each name, made once
// per batch). A known name matches when its words occur in the text's words as
// one contiguous run; a name without words never matches.
std::vector<BatchEntityMatch> match_batch_entities(const std::vector<std::string>& texts,
                                                   const std::vector<std::string>& known_names,
                                                   const std::vector<std::vector<std::string>>& known_tokens);

// The same match in two steps, so that the known names are read from the
// graph index itself instead of a copy of every name: the heuristic part and
// each text's words first (no lock needed), then the known entities found in
// those words, with the graph index's shared lock held by the caller. Gives
// what match_batch_entities gives for the graph's names in id order.
std::vector<BatchEntityMatch> match_batch_heuristics(const std::vector<std::string>& texts,
                                                     std::vector<std::vector<std::string>>& words);
void add_known_entities(std::vector<BatchEntityMatch>& matches, const std::vector<std::vector<std::string>>& words,
                        const knowledge::GraphIndex& graph);

// Writes the items and returns their new ids in input order. Namespaces are
// stored exactly as given. An empty list writes nothing at all.
Result<std::vector<std::string>> record_batch(Keldarium& engine, const std::vector<RecordInput>& items);

}  // namespace keldarium
