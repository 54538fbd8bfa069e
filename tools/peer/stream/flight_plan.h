// A route report's flight plan, whole: the route messages carry it in
// segments, and what shows or publishes a plan wants it only once every
// segment of one report has arrived.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "protocol/route_packet.h"

namespace orbitune::peer {

struct FlightPlan {
  std::int32_t nopoints = 0;
  std::int32_t cleg = 0;
  std::vector<RoutePoint> points;
  friend bool operator==(const FlightPlan& a, const FlightPlan& b);
};

// The route messages a module sends for `plan`, each ready to go on the
// wire: at most kPointsPerRoutePacket points each, one message with none for
// an empty plan. A plan of more than kMaxWaypoints points sends the first
// kMaxWaypoints, as the module does.
std::vector<std::vector<std::uint8_t>> route_messages(const FlightPlan& plan);

// Puts a plan together from the route messages of one report: segment 0
// starts it, and it is complete once every point of nopoints has arrived.
// A message that does not fit the plan being built (a lost segment, a plan
// that changed size between reports) starts over rather than mixing reports.
class FlightPlanAssembler {
 public:
  // The plan, when this message completed one.
  std::optional<FlightPlan> add(const RoutePacket& packet);

 private:
  FlightPlan building_;
  std::int32_t next_segment_ = -1;  // -1: waiting for a segment 0
};

}  // namespace orbitune::peer
