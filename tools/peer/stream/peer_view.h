// How `orbitune-peer watch` shows an aircraft and its flight plan to a person:
// wire units turned into the ones on a pilot's panel (feet, knots, 118.50,
// 353 kHz, squawk 7700).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/position_packet.h"
#include "protocol/route_packet.h"
#include "tools/peer/stream/flight_plan.h"

namespace orbitune::peer {

// A number with `decimals` decimals, never "-0" or "-0.0".
std::string fixed(double value, int decimals);
// The same with a sign always: "+512", "-700", "+0".
std::string signed_fixed(double value, int decimals);

std::string format_mhz(std::int32_t hundredths);  // 11850 -> "118.50"
std::string format_khz(std::int32_t khz);         // 353 -> "353 kHz"
std::string format_squawk(std::int32_t code);     // 7700 -> "7700", 400 -> "0400"

// The whole aircraft, one aspect per line, each line ending in '\n'.
std::string format_aircraft_block(const PositionPacket& p);
// One line: where it is, where it points, what the autopilot holds.
std::string format_aircraft_line(const PositionPacket& p);
// One line of radios, for when they change.
std::string format_radios_line(const PositionPacket& p);

// The plan's header line and at most `max_rows` waypoint rows around the
// active one.
std::string format_plan(const FlightPlan& plan, std::size_t max_rows = 2 * kPointsPerRoutePacket);

}  // namespace orbitune::peer
