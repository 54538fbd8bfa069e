// Flights for the map's tests and its demonstration program: reports handed
// to the map's server as the stream hands them (the record its module sent),
// and the JSON shapes `orbitune-peer watch --json` prints, made by the tool's
// own code from wire images so that they follow the real shape.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/position_packet.h"
#include "protocol/route_point.h"
#include "tools/peer/map/map_server.h"

namespace orbitune::testing {

// A report with a distinct value in every field the page shows.
PositionPacket sample_report(double lat, double lon, float heading);
nlohmann::json position_json(const PositionPacket& report);

// When the tests' reports were received: a fixed time, so that what a page
// is sent can be written down in advance.
inline constexpr double kReceivedUnixS = 1797100200.125;
// `report` from `aircraft` handed to the server as the stream hands it
// (output_map.cpp): its 460-byte record, when it came and where it is.
void publish_report(peer::MapServer& server, std::string_view aircraft,
                    const PositionPacket& report, double received_unix_s = kReceivedUnixS);
// The "position" event's JSON a page is sent of that report: the line
// `watch --json` prints of it.
nlohmann::json position_message(std::string_view aircraft, const PositionPacket& report,
                                double received_unix_s = kReceivedUnixS);

// A short plan near Seattle, one waypoint of each kind of TYPE.
std::vector<RoutePoint> sample_plan();
// A whole plan of at most 50 points as one route message.
nlohmann::json route_json(const std::vector<RoutePoint>& points, int cleg);
// A plan as the route messages of one report, 50 points to a message.
std::vector<nlohmann::json> route_messages(const std::vector<RoutePoint>& points, int cleg);

// Where an aircraft flying the plan's legs at `knots` is after `seconds`, on
// its track, and the waypoint it is flying to: the demonstration's flight.
struct FlightMoment {
  PositionPacket report;
  int cleg = 1;
};
FlightMoment along_plan(const std::vector<RoutePoint>& plan, double knots, double seconds);

// Two aircraft as the map names them: by their modules' addresses and ports.
inline const std::string kA = "127.0.0.1:2424", kB = "127.0.0.2:2424";

}  // namespace orbitune::testing
