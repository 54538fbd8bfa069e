#include "tools/peer/flightbag/traffic.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "protocol/units.h"
#include "tools/common/geo.h"

namespace orbitune::peer {

std::uint32_t traffic_address(const Endpoint& from, std::uint32_t avoid) {
  const std::array<std::uint8_t, 6> bytes = {
      static_cast<std::uint8_t>(from.address >> 24), static_cast<std::uint8_t>(from.address >> 16),
      static_cast<std::uint8_t>(from.address >> 8),  static_cast<std::uint8_t>(from.address),
      static_cast<std::uint8_t>(from.port >> 8),     static_cast<std::uint8_t>(from.port)};
  std::uint32_t hash = 2166136261u;
  for (const std::uint8_t b : bytes) hash = (hash ^ b) * 16777619u;
  std::uint32_t address = ((hash >> 24) ^ hash) & 0xFFFFFFu;
  avoid &= 0xFFFFFFu;
  // Two steps at most: past zero, then past `avoid` (or the other order).
  for (int i = 0; i < 2; ++i) {
    if (address == 0 || address == avoid) address = (address + 1) & 0xFFFFFFu;
  }
  return address;
}

std::string traffic_call_sign(const PositionPacket& p) {
  std::string tail = tail_number(p);
  if (!tail.empty()) return tail;
  const auto end = std::find(std::begin(p.CallSign), std::end(p.CallSign), '\0');
  return std::string(std::begin(p.CallSign), end);
}

PositionPacket extrapolated(const PositionPacket& p, double track_deg, double seconds) {
  PositionPacket out = p;
  const double metres = ground_speed_knots(p) * kMetresPerSecondPerKnot * seconds;
  const geo::LatLon at = geo::travel({p.lat, p.lon}, track_deg, metres);
  out.lat = at.lat;
  out.lon = at.lon;
  out.elev = p.elev + double{p.vvifpm} / 60.0 * seconds / kFeetPerMetre;
  return out;
}

gdl90::TrafficReport traffic_report_for(const PositionPacket& p, const Track& track,
                                        std::uint32_t address, double position_age_s,
                                        bool extrapolated_report) {
  const OwnshipIdentity identity{address, gdl90::kEmitterLight};
  gdl90::TrafficReport r = ownship_report_for(
      p, track, identity,
      integrity_for(position_age_s, ground_speed_knots(p) * kMetresPerSecondPerKnot));
  r.call_sign = traffic_call_sign(p);
  r.extrapolated = extrapolated_report;
  return r;
}

nmea::FlarmTarget flarm_target_for(const PositionPacket& own, const PositionPacket& other,
                                   const Track& other_track, std::uint32_t address) {
  const geo::LatLon from{own.lat, own.lon}, to{other.lat, other.lon};
  const double range = geo::distance_metres(from, to);
  const double bearing = geo::radians(geo::bearing_degrees(from, to));
  nmea::FlarmTarget t;
  t.north_m = range * std::cos(bearing);
  t.east_m = range * std::sin(bearing);
  t.vertical_m = other.elev - own.elev;
  t.address = address;
  t.track_true = other_track.degrees;
  t.ground_speed_mps = ground_speed_knots(other) * kMetresPerSecondPerKnot;
  t.climb_mps = double{other.vvifpm} / kFeetPerMetre / 60.0;
  return t;
}

}  // namespace orbitune::peer
