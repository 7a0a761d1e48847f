// Claims about propositions: the write path that turns a relation between two
// entities into a claim row with its proposition, entities and derived state.
//
// A proposition is the canonical (src, rel_type, dst, namespace) of a
// relation; claims are the evidence rows for it, one per extractor and
// polarity. Entity names are mapped to their canonical names through
// `entity_aliases` (filled by the host) before anything is stored.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace keldarium {
class Keldarium;
namespace sql {
class Connection;
}
}  // namespace keldarium

namespace keldarium::knowledge {

struct ClaimInput {
  std::string source;
  std::string relation_type;
  std::string target;
  std::string ns;
  int32_t polarity = 1;
  std::string modality;
  std::optional<double> valid_from;
  std::optional<double> valid_to;
  std::string extractor;
  std::optional<std::string> extractor_version;
  std::string confidence_band;
  std::optional<std::string> source_rid;
  std::optional<int32_t> span_start;
  std::optional<int32_t> span_end;
  double weight = 1.0;
};

// Writes the claim (a repeat from the same extractor with the same polarity
// replaces the stored row's qualifiers), its proposition and entities,
// recomputes the proposition's mobility and contest state, updates the graph
// index, links memories that mention either entity and logs a "claim"
// operation. Returns the id of the stored claim row. Takes the writer mutex
// itself; the caller must not hold it. Nothing is validated.
Result<std::string> ingest_claim(Keldarium& engine, const ClaimInput& claim);

// What a claim written inside the caller's unit leaves for after the commit:
// its two entities and its edge for the graph index, and the memories that
// mention either entity to link.
struct ClaimFollowUp {
  std::string src;
  std::string dst;
  std::string src_type;
  std::string dst_type;
  double weight = 1.0;
};
// The claim's unit of `ingest_claim` (its row, proposition, entities,
// recomputes and operation) on the writer the caller holds, inside the
// caller's unit when there is one: it commits with that unit, and a failure
// anywhere undoes it. Fills `follow` for `follow_up_claim`, which the caller
// runs once its unit has committed and the writer is released.
Result<std::string> ingest_claim_held(Keldarium& engine, sql::Connection& held, const ClaimInput& claim,
                                      ClaimFollowUp& follow);
// The graph index and memory links of a committed claim; takes the writer
// mutex itself. Returns how many memory links it wrote.
Result<uint64_t> follow_up_claim(Keldarium& engine, const ClaimFollowUp& follow);

// The id of the proposition of a triple, created when new. Runs on the given
// connection and locks nothing.
Result<std::string> ensure_proposition(sql::Connection& conn, std::string_view src, std::string_view rel_type,
                                       std::string_view dst, std::string_view ns, double created_at);

// The canonical name of `name` in `ns`, else in the default namespace, else
// the name itself. One step only: a canonical name is not resolved again.
// Takes the writer mutex itself.
std::string resolve_alias(Keldarium& engine, const std::string& name, const std::string& ns);
// The same on a connection the caller already holds.
std::string resolve_alias_conn(sql::Connection& conn, const std::string& name, const std::string& ns);

// What the heuristic extractor said stands only while a memory not
// forgotten says it. A live claim of that extractor whose source memory is
// forgotten, or corrected to a text that no longer says it, stays while another memory (of its namespace, not forgotten)
// states it too, and is withdrawn (tombstoned, its proposition's states
// recomputed) once none does; a claim withdrawn so stands again when a
// memory states it. A claim of the attribute-claim pass goes with its
// source memory alone, forgotten or corrected to a text that no longer says
// it, and stands again when that memory is corrected back to saying it (or
// when the pass states it anew from another memory). The source memory of a claim is left as it is: it moves
// only with the claim's own operations, alike on every replica. These run
// on the writer the caller holds, inside its unit, and return the names at
// both ends of every claim they withdrew or restored, for the graph index.
//
// The claim `claim_id`, when its source memory is forgotten or corrected.
Result<std::vector<std::string>> settle_sourced_claim(Keldarium& engine, sql::Connection& held,
                                                      const std::string& claim_id);
// Every live claim drawn from `rid`, whose text a correction changed.
Result<std::vector<std::string>> settle_claims_sourced_by(Keldarium& engine, sql::Connection& held,
                                                          const std::string& rid);
// Every claim `rid`, now forgotten or saying something else, may have been
// the last to state.
Result<std::vector<std::string>> withdraw_claims_of_forgotten(Keldarium& engine, sql::Connection& held,
                                                              const std::string& rid);
// The withdrawn claims that the memory `rid` (of namespace `ns`), whose
// entity links are written, states in `text`: they stand again (those whose
// source memory is forgotten or was corrected; of the attribute claims,
// those drawn from `rid` itself, corrected).
Result<std::vector<std::string>> restore_claims_stated_by(sql::Connection& held, const std::string& rid,
                                                          const std::string& text, const std::string& ns);

}  // namespace keldarium::knowledge
