#include "knowledge/claims.hpp"

namespace keldarium::knowledge {

// Claim ingestion arrives with the claims and propositions work; until then a
// heuristic relation produces no claim row.
Result<std::string> ingest_claim(Keldarium&, const ClaimInput&) { return std::string(); }

}  // namespace keldarium::knowledge
