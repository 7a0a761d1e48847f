// Sessions of a namespace. The engine keeps a map namespace -> id of the
// namespace's active session, read by the write roads to link new memories.
#pragma once

#include <string>
#include <unordered_map>

#include "base/error.hpp"
#include "base/sqlite.hpp"

namespace keldarium {

using ActiveSessionMap = std::unordered_map<std::string, std::string>;

Result<ActiveSessionMap> load_active_sessions(sql::Connection& conn);

}  // namespace keldarium
