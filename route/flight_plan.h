// Flight-plan reporting: the waypoint table mirrored from the host's GPS
// record, and the route packets cut from it.
#pragma once

#include <cstdint>

#include "module/flight_plan_state.h"

namespace orbitune {

struct Module;

bool update_waypoint_table(Module& m);
void send_route_packets(Module& m);
void report_route(Module& m);

}  // namespace orbitune
