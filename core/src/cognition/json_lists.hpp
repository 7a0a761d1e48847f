// Lists of texts the cognition tables keep as JSON arrays (a trigger's source
// memories, a pattern's evidence and entities, a session's topics). A stored
// list is read leniently: anything but an array of texts reads as empty.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace keldarium {

inline std::vector<std::string> json_string_list(std::string_view text) {
  std::vector<std::string> out;
  nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
  if (!parsed.is_array()) return out;
  for (const auto& v : parsed) {
    if (!v.is_string()) return {};
    out.push_back(v.get<std::string>());
  }
  return out;
}

}  // namespace keldarium
