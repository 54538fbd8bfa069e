// The brief position worked out the slow way, from a whole position's JSON:
// what the tool writes straight from the record must come to the same.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "tools/peer/stream/position_json.h"

namespace orbitune::testing {

// The members of kBriefPositionMembers that `position` has, with their values.
inline nlohmann::json brief_position_json(const nlohmann::json& position) {
  auto brief = nlohmann::json::object();
  for (const std::string_view name : peer::kBriefPositionMembers) {
    if (const auto it = position.find(name); it != position.end()) brief[std::string(name)] = *it;
  }
  return brief;
}

}  // namespace orbitune::testing
