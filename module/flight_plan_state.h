// Flight-plan reporting's state: the host's GPS record and the waypoint table
// mirrored from it.
#pragma once

#include <cstdint>

#include "protocol/route_packet.h"
#include "protocol/route_point.h"

namespace orbitune {

inline constexpr const char* kGpsVariableName = "FS2002 GPS DATA";

struct FlightPlanState {
  const std::uint8_t* gps_data = nullptr;  // the host's GPS record, bound by name
  RoutePoint waypoint_table[kMaxWaypoints]{};
  std::int32_t waypoint_count = 0;
  std::int32_t active_leg = 0;
};

}  // namespace orbitune
