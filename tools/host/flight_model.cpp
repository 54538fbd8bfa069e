// The emulated aircraft's flight model for the `fly` mode: a point that
// moves along a great circle at its ground speed, turned by LNAV toward the
// plan's active waypoint, by the heading bug or by its bank, and climbed by
// the altitude or vertical speed hold. Enough for the module's reports to
// change as a real flight's would; no aerodynamics.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>

#include "protocol/little_endian.h"
#include "tools/common/geo.h"
#include "tools/host/aircraft.h"

namespace orbitune::host {
namespace {

constexpr double kMetresPerNauticalMile = 1852.0;
// The host's vertical speed unit is 1/256 metre per second.
constexpr double kVerticalSpeedUnitsPerFpm = 0.3048 / 60.0 * 256.0;

// The autopilot's turn and climb rates: a standard-rate turn at a gentle
// bank, and a climb rate for holds whose vertical speed dial is at zero.
constexpr double kStandardTurnDegreesPerSecond = 3.0;
constexpr double kAutopilotBankDegrees = 25.0;
constexpr double kDefaultClimbFpm = 1500.0;
// The active waypoint counts as reached inside this distance, or when the
// next update would pass it, whichever is larger.
constexpr double kWaypointCaptureMetres = 0.5 * kMetresPerNauticalMile;

using geo::bearing_degrees;
using geo::radians;
using geo::wrap_180;
using geo::wrap_360;
using Geo = geo::LatLon;

Geo waypoint_position(const std::uint8_t* w) {
  const double lat_units = static_cast<double>(load_le_i32(w + gps_layout::lat_whole)) +
                           load_le_u16(w + gps_layout::lat_fraction) / 65536.0;
  const std::uint64_t lon48 = (std::uint64_t{load_le_u32(w + gps_layout::lon_high)} << 16) |
                              load_le_u16(w + gps_layout::lon_low);
  return {lat_units * 360.0 / kLatitudeUnitsPerTurn,
          wrap_180(static_cast<double>(lon48) * 360.0 / kLongitudeUnitsPerTurn)};
}

}  // namespace

void Aircraft::step(double seconds) {
  if (mode == AircraftMode::fly && seconds > 0.0) fly(seconds);
}

void Aircraft::fly(double seconds) {
  namespace t = var_token;
  const double ground_speed_kt = expression_f64(expression::ground_speed);
  const double metres = ground_speed_kt * kMetresPerNauticalMile / 3600.0 * seconds;
  Geo here{var_f64(t::latitude) * 360.0 / kLatitudeUnitsPerTurn,
           wrap_180(var_f64(t::longitude) * 360.0 / kLongitudeUnitsPerTurn)};
  double heading = wrap_360(var_f64(t::heading));

  // Lateral: the plan's active waypoint under LNAV, else the heading bug
  // under heading hold, else a turn at the rate the bank gives.
  std::optional<double> target;
  const std::uint8_t* array = nullptr;
  std::memcpy(&array, &gps_record_[gps_layout::array], sizeof array);
  const std::int32_t count = load_le_i32(&gps_record_[gps_layout::count]);
  std::int32_t active = gps_active();
  if (var_f64(t::lnav_hold) != 0.0 && array != nullptr && active >= 0 && active < count) {
    Geo to =
        waypoint_position(array + static_cast<std::size_t>(active) * gps_layout::waypoint_bytes);
    if (geo::distance_metres(here, to) <= std::max(kWaypointCaptureMetres, 2.0 * metres) &&
        active + 1 < count) {
      ++active;
      store_le_i32(&gps_record_[gps_layout::active_index], active);
      to = waypoint_position(array + static_cast<std::size_t>(active) * gps_layout::waypoint_bytes);
    }
    target = bearing_degrees(here, to);
  } else if (var_f64(t::heading_hold) != 0.0) {
    target = wrap_360(var_f64(t::ap_heading));
  }
  if (target) {
    const double max_step = kStandardTurnDegreesPerSecond * seconds;
    const double diff = wrap_180(*target - heading);
    double bank = 0.0;  // rolled out on the target
    if (std::fabs(diff) <= max_step) {
      heading = *target;
    } else {
      heading = wrap_360(heading + (diff > 0.0 ? max_step : -max_step));
      // Left wing down is positive in the host's bank.
      bank = diff > 0.0 ? -kAutopilotBankDegrees : kAutopilotBankDegrees;
    }
    set_var(t::bank, HostValue::of_f64(bank));
  } else if (ground_speed_kt > 1.0) {
    const double right_bank = -var_f64(t::bank);
    const double rate = 1091.0 * std::tan(radians(std::clamp(right_bank, -80.0, 80.0))) /
                        ground_speed_kt;  // degrees per second, a coordinated turn
    heading = wrap_360(heading + rate * seconds);
  }

  // Vertical: toward the autopilot altitude under altitude hold, at the
  // vertical speed dial under vertical speed hold, else as the aircraft goes.
  const double altitude = var_f64(t::altitude);
  double fpm = var_f64(t::vertical_speed) / kVerticalSpeedUnitsPerFpm;
  double new_altitude = altitude + fpm / 60.0 * seconds;
  if (var_f64(t::altitude_hold) != 0.0) {
    const double wanted = var_f64(t::ap_altitude);
    double rate = std::fabs(var_f64(t::ap_vertical_speed));
    if (rate == 0.0) rate = kDefaultClimbFpm;
    const double max_step = rate / 60.0 * seconds;
    if (std::fabs(wanted - altitude) <= max_step) {
      new_altitude = wanted;
      fpm = 0.0;
    } else {
      fpm = wanted > altitude ? rate : -rate;
      new_altitude = altitude + fpm / 60.0 * seconds;
    }
  } else if (var_f64(t::vs_hold) != 0.0) {
    fpm = var_f64(t::ap_vertical_speed);
    new_altitude = altitude + fpm / 60.0 * seconds;
  }

  const Geo there = geo::travel(here, heading, metres);
  set_var(t::latitude, HostValue::of_f64(there.lat * kLatitudeUnitsPerTurn / 360.0));
  set_var(t::longitude, HostValue::of_f64(there.lon * kLongitudeUnitsPerTurn / 360.0));
  set_var(t::heading, HostValue::of_f64(heading));
  set_var(t::altitude, HostValue::of_f64(new_altitude));
  set_var(t::vertical_speed, HostValue::of_f64(fpm * kVerticalSpeedUnitsPerFpm));
  set_expression(expression::plane_altitude, HostValue::of_f64(new_altitude));
  if (const auto agl = expression_value(expression::above_ground)) {
    set_expression(expression::above_ground,
                   HostValue::of_f64(as_f64(*agl) + (new_altitude - altitude)));
  }
}

}  // namespace orbitune::host
