// Claims about propositions: the write path that turns a relation between two
// entities into a claim row with its proposition, entities and derived state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.hpp"

namespace keldarium {
class Keldarium;
}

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
  std::string extractor_version;
  std::string confidence_band;
  std::optional<std::string> source_rid;
  std::optional<int64_t> span_start;
  std::optional<int64_t> span_end;
  double weight = 1.0;
};

// Takes the writer mutex itself; the caller must not hold it. Returns the
// claim id.
Result<std::string> ingest_claim(Keldarium& engine, const ClaimInput& claim);

}  // namespace keldarium::knowledge
