/*
 * Derives a flight bag's view of its own aircraft from single decoded position packets: pressure
 * altitude in the standard troposphere, air or ground, speeds in knots, true track, and NIC/NACp
 * from the position's age. The message builders then copy those values into GDL 90, ForeFlight and
 * NMEA structures. Everything is a pure function of its arguments except TrackFollower, which
 * keeps an anchor position and the last track between calls and so must see packets in arrival
 * order.
 */
#include "tools/peer/flightbag/ownship.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <span>
#include <utility>

#include "protocol/units.h"
#include "tools/common/geo.h"

namespace orbitune::peer {

namespace {

// The standard atmosphere's troposphere, as altimeters are built on it.
constexpr double kSeaLevelKelvin = 288.15;
constexpr double kLapseKelvinPerMetre = 0.0065;
constexpr double kPressureExponent = 0.190263;  // R * L / g
constexpr double kStandardSettingInHg = 29.92126;
constexpr double kLowestSettingInHg = 25.0;
constexpr double kHighestSettingInHg = 35.0;

constexpr double kMaxEncodingErrorMetres = 1.2;  // half of 180/2^23 degrees of latitude

using geo::wrap_360;

Track heading_track(const PositionPacket& p) {
  return Track{wrap_360(double{p.psi}), gdl90::TrackType::true_heading};
}

// First category whose bound the error stays below; `bounds` descend from the
// best category down.
std::uint8_t category_below(double error, std::span<const std::pair<double, std::uint8_t>> bounds) {
  // Returns 0 when the error is not below even the last, widest bound.
  for (const auto& [bound, category] : bounds) {
    if (error < bound) return category;
  }
  return 0;
}

}  // namespace

std::optional<double> pressure_altitude_feet(const PositionPacket& p) {
  const double setting = p.alti;
  // Written negated so that a NaN setting also fails the range test and yields no altitude.
  if (!(setting >= kLowestSettingInHg && setting <= kHighestSettingInHg)) return std::nullopt;
  // An altimeter set to `setting` reads elev where the static pressure is
  // setting * (1 - L*elev/T0)^(1/n); set to 29.92 it reads the altitude of
  // that same pressure, which is this.
  const double factor = std::pow(setting / kStandardSettingInHg, kPressureExponent);
  // Worked case: at the standard setting 29.92126 the factor is 1 and the bracket reduces to
  // L*elev/T0, so the result is elev itself, then converted to feet.
  const double metres = kSeaLevelKelvin / kLapseKelvinPerMetre *
                        (1.0 - factor * (1.0 - kLapseKelvinPerMetre / kSeaLevelKelvin * p.elev));
  return metres * kFeetPerMetre;
}

bool is_airborne(const PositionPacket& p) {
  const bool near_ground = p.agl * kFeetPerMetre < kGroundMaxAglFeet;
  const bool slow = ground_speed_knots(p) < kGroundMaxSpeedKnots;
  // Ground only when both hold: 1 m AGL is about 3.3 ft, under 5, and at 20 kn, under 40, that
  // reads as ground; the same height at 60 kn reads as airborne.
  return !(near_ground && slow);
}

double ground_speed_knots(const PositionPacket& p) {
  return p.gs / kModuleMetresPerSecondPerKnot;
}

double true_airspeed_knots(const PositionPacket& p) {
  return p.tas / kModuleMetresPerSecondPerKnot;
}

double distance_metres(const PositionPacket& from, const PositionPacket& to) {
  return geo::distance_metres({from.lat, from.lon}, {to.lat, to.lon});
}

Track true_track(const PositionPacket& current, const PositionPacket* previous) {
  if (previous == nullptr || ground_speed_knots(current) < kTrackMinSpeedKnots) {
    return heading_track(current);
  }
  const double step = distance_metres(*previous, current);
  if (!(step >= kTrackMinDistanceMetres && step <= kTrackMaxDistanceMetres)) {
    return heading_track(current);
  }
  const double bearing =
      geo::bearing_degrees({previous->lat, previous->lon}, {current.lat, current.lon});
  return Track{bearing, gdl90::TrackType::true_track};
}

Track TrackFollower::update(const PositionPacket& p) {
  // When slow, the current position becomes the anchor and the held track is cleared, so measuring
  // starts again from where the aircraft stopped.
  if (ground_speed_knots(p) < kTrackMinSpeedKnots) {
    anchor_ = p;
    last_.reset();
    return heading_track(p);
  }
  if (!anchor_) {
    anchor_ = p;
    return last_.value_or(heading_track(p));
  }
  const double step = distance_metres(*anchor_, p);
  // A jump of over 10 km restarts the baseline here rather than taking a bearing across the jump.
  if (step > kTrackMaxDistanceMetres) {
    anchor_ = p;
    last_.reset();
    return heading_track(p);
  }
  // A new bearing is taken only after 5 m of movement, so true_track's own distance check passes.
  // Shorter steps keep the old anchor, so the distance from it grows until it reaches 5 m.
  if (step >= kTrackBaselineMetres) {
    last_ = true_track(p, &*anchor_);
    anchor_ = p;
  }
  return last_.value_or(heading_track(p));
}

Integrity integrity_for(double position_age_s, double ground_speed_mps) {
  // A negative age counts as zero. Example: 0.5 s old at 60 m/s gives 0.5*60 + 1.2 = 31.2 m, below
  // 92.6 but not 30, so NACp 8; the NIC test uses 62.4 m, below 75, so NIC 9.
  const double error =
      std::max(0.0, position_age_s) * std::abs(ground_speed_mps) + kMaxEncodingErrorMetres;
  // Bounds of the accuracy (EPU) and containment radius tables, in metres.
  static constexpr std::array<std::pair<double, std::uint8_t>, 11> kNacp = {{
      {3.0, 11},
      {10.0, 10},
      {30.0, 9},
      {92.6, 8},
      {185.2, 7},
      {555.6, 6},
      {926.0, 5},
      {1852.0, 4},
      {3704.0, 3},
      {7408.0, 2},
      {18520.0, 1},
  }};
  static constexpr std::array<std::pair<double, std::uint8_t>, 11> kNic = {{
      {7.5, 11},
      {25.0, 10},
      {75.0, 9},
      {185.2, 8},
      {370.4, 7},
      {1111.2, 6},
      {1852.0, 5},
      {3704.0, 4},
      {7408.0, 3},
      {14816.0, 2},
      {37040.0, 1},
  }};
  // The containment radius must hold nearly every position, not 95% of
  // them: twice the error bound.
  return Integrity{category_below(2.0 * error, kNic), category_below(error, kNacp)};
}

std::string tail_number(const PositionPacket& p) {
  const auto end = std::find(std::begin(p.Tailno), std::end(p.Tailno), '\0');
  return std::string(std::begin(p.Tailno), end);
}

gdl90::Heartbeat heartbeat_for(const PositionPacket* latest, bool fresh) {
  gdl90::Heartbeat h;
  h.uat_initialized = true;
  h.position_valid = fresh && latest != nullptr;
  // UTC time is flagged only for a valid position whose time of day lies in [0, 86400); otherwise
  // utc_ok keeps its default.
  if (h.position_valid && latest->zulusecs >= 0.0f && latest->zulusecs < 86400.0f) {
    h.utc_ok = true;
    h.seconds_since_midnight = static_cast<std::uint32_t>(latest->zulusecs);
  }
  return h;
}

gdl90::OwnshipReport ownship_report_for(const PositionPacket& p, const Track& track,
                                        const OwnshipIdentity& identity,
                                        const Integrity& integrity) {
  gdl90::OwnshipReport r;
  r.address_type = gdl90::kAddressSelfAssigned;
  r.participant_address = identity.participant_address;
  r.emitter_category = identity.emitter_category;
  r.latitude = p.lat;
  r.longitude = p.lon;
  r.pressure_altitude = pressure_altitude_feet(p);
  r.airborne = is_airborne(p);
  r.track_type = track.type;
  r.track = track.degrees;
  r.nic = integrity.nic;
  r.nacp = integrity.nacp;
  r.ground_speed = ground_speed_knots(p);
  r.vertical_speed = double{p.vvifpm};
  r.call_sign = tail_number(p);
  return r;
}

gdl90::GeometricAltitude geometric_altitude_for(const PositionPacket& p) {
  gdl90::GeometricAltitude a;
  a.altitude = p.elev * kFeetPerMetre;
  return a;
}

gdl90::ForeFlightAhrs ahrs_for(const PositionPacket& p, bool magnetic_heading) {
  gdl90::ForeFlightAhrs a;
  a.roll = double{p.phi};
  a.pitch = double{p.theta};
  // Example: psi 90 with mvar 10 (east) gives a magnetic heading of 80.
  a.heading = magnetic_heading ? wrap_360(double{p.psi} - double{p.mvar}) : wrap_360(p.psi);
  a.heading_magnetic = magnetic_heading;
  a.indicated_airspeed = double{p.ias};
  a.true_airspeed = true_airspeed_knots(p);
  return a;
}

gdl90::ForeFlightId device_id_for(const PositionPacket* latest) {
  gdl90::ForeFlightId id;
  id.name = "OrbiTune";
  id.long_name = id.name;
  const std::string tail = latest != nullptr ? tail_number(*latest) : std::string();
  if (!tail.empty()) {
    // 16 bytes: a space between the two when the tail number leaves room.
    id.long_name += (id.long_name.size() + 1 + tail.size() <= 16 ? " " : "") + tail;
  }
  id.geometric_altitude_msl = true;  // ID 11 carries elev, an MSL altitude
  return id;
}

nmea::Fix nmea_fix_for(const PositionPacket& p, const Track& track, const nmea::Date& date) {
  nmea::Fix f;
  const double seconds = std::fmod(double{p.zulusecs}, 86400.0);
  // fmod keeps the sign of its input: -10 s gives -10, which is moved to 86390, and 90000 s gives
  // 3600.
  f.seconds_of_day = seconds < 0 ? seconds + 86400.0 : seconds;
  f.date = date;
  f.latitude = p.lat;
  f.longitude = p.lon;
  f.altitude_msl_m = p.elev;
  f.ground_speed_knots = ground_speed_knots(p);
  f.track_true = track.degrees;
  f.magnetic_variation = double{p.mvar};
  return f;
}

}  // namespace orbitune::peer
