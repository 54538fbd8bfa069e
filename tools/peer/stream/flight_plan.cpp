#include "tools/peer/stream/flight_plan.h"

#include <algorithm>
#include <cstring>

namespace orbitune::peer {

bool operator==(const FlightPlan& a, const FlightPlan& b) {
  if (a.nopoints != b.nopoints || a.cleg != b.cleg || a.points.size() != b.points.size())
    return false;
  for (std::size_t i = 0; i < a.points.size(); ++i) {
    // The waypoints compare as the bytes that came on the wire: a NaN equals
    // itself, so a plan carrying one does not look new on every packet.
    // NOLINTNEXTLINE(bugprone-suspicious-memory-comparison)
    if (std::memcmp(&a.points[i], &b.points[i], sizeof(RoutePoint)) != 0) return false;
  }
  return true;
}

std::vector<std::vector<std::uint8_t>> route_messages(const FlightPlan& plan) {
  RoutePacketHeader header;
  header.message_id = kRouteMessageId;
  header.version = kRouteVersion;
  header.nopoints = plan.nopoints;
  header.cleg = plan.cleg;
  const auto total =
      static_cast<std::int32_t>(std::min<std::size_t>(plan.points.size(), kMaxWaypoints));
  std::vector<std::vector<std::uint8_t>> out;
  std::uint8_t message[kRoutePacketMaxBytes];
  std::int32_t first = 0;
  do {
    header.segpoints = std::min(total - first, static_cast<std::int32_t>(kPointsPerRoutePacket));
    const std::size_t length =
        encode_route_packet(header, header.segpoints > 0 ? &plan.points[first] : nullptr, message);
    out.emplace_back(message, message + length);
    first += header.segpoints;
    ++header.segment;
  } while (first < total);
  return out;
}

std::optional<FlightPlan> FlightPlanAssembler::add(const RoutePacket& packet) {
  const auto& h = packet.header;
  if (h.nopoints < 0 || h.nopoints > 2 * kPointsPerRoutePacket || h.segpoints < 0 ||
      h.segpoints > kPointsPerRoutePacket) {
    next_segment_ = -1;
    return std::nullopt;
  }
  if (h.segment == 0) {
    building_ = FlightPlan{h.nopoints, h.cleg, {}};
    next_segment_ = 0;
  }
  if (h.segment != next_segment_ || h.nopoints != building_.nopoints ||
      building_.points.size() + static_cast<std::size_t>(h.segpoints) >
          static_cast<std::size_t>(h.nopoints)) {
    next_segment_ = -1;
    return std::nullopt;
  }
  building_.points.insert(building_.points.end(), packet.points, packet.points + h.segpoints);
  ++next_segment_;
  if (building_.points.size() != static_cast<std::size_t>(h.nopoints)) return std::nullopt;
  next_segment_ = -1;
  return building_;
}

}  // namespace orbitune::peer
