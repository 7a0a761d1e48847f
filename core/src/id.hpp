// New identifiers: UUID version 7 in their 36-character lowercase text form.
// One generator serves the process; values it hands out strictly increase, so
// they also sort increasingly as text, which several orderings rely on.
#pragma once

#include <string>

namespace keldarium {

std::string new_id();

}  // namespace keldarium
