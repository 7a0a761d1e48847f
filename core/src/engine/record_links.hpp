// Recording a memory together with its links. The strict form is one unit:
// the memory, its links and their "link" operations are written together, and
// a refused link leaves nothing written. The partial form records the memory
// first and then tries every link on its own, reporting each outcome.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "engine/links.hpp"
#include "engine/record.hpp"

namespace keldarium {

class Keldarium;

// The memory as `record` stores it, then every link from it in order. Returns
// the new id, or the first error with nothing written.
Result<std::string> record_with_links(Keldarium& engine, const RecordInput& input,
                                      const std::vector<RecordLink>& links);

// `record`, then `link_core` for each link; a link's error becomes a Failed
// entry. Fails only when the memory itself cannot be recorded.
Result<std::pair<std::string, std::vector<LinkResult>>> record_with_links_partial(
    Keldarium& engine, const RecordInput& input, const std::vector<RecordLink>& links);

}  // namespace keldarium
