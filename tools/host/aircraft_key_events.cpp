// The key events a pilot, or the module on a peer's command, sends the
// emulated host: each sets, clears or toggles the variable or expression it
// names, in the host's own unit. Grouped as a cockpit groups them: the flight
// controls and altimeter, the autopilot, the radios.
#include <cstdint>

#include "tools/common/geo.h"
#include "tools/host/aircraft.h"

namespace orbitune::host {
namespace {

// An axis event's full deflection, 16384, stands for 90 degrees.
constexpr double kAxisUnitsPerDegree = 182.0;
constexpr double kMillibarsPerInchHg = 33.86;

using geo::wrap_360;

// A BCD word read digit by digit; nibbles above 9 count at face value, as a
// radio that is handed nonsense shows it.
double bcd_digits(std::uint32_t bcd, int nibbles) {
  double value = 0.0;
  double weight = 1.0;
  for (int i = 0; i < nibbles; ++i) {
    value += static_cast<double>((bcd >> (4 * i)) & 0xF) * weight;
    weight *= 10.0;
  }
  return value;
}

}  // namespace

bool Aircraft::trigger_key_event(std::uint32_t event_id, std::uint32_t value) {
  const auto param = static_cast<std::int32_t>(value);
  return flight_control_event(event_id, param) || autopilot_event(event_id, param) ||
         radio_event(event_id, value);
}

void Aircraft::set_f64(std::uint32_t token, double v) {
  vars_[token] = HostValue::of_f64(v);
}

void Aircraft::set_flag(std::uint32_t token, bool on) {
  set_f64(token, on ? 1.0 : 0.0);
}

void Aircraft::toggle(std::uint32_t token) {
  set_flag(token, var_f64(token) == 0.0);
}

bool Aircraft::flight_control_event(std::uint32_t event_id, std::int32_t param) {
  namespace t = var_token;
  switch (event_id) {
    // Axis events: 16384 units for 90 degrees, positive nose down and left
    // wing down, the same sense as the attitude variables.
    case 0x1009E:
      set_f64(t::pitch, param / kAxisUnitsPerDegree);
      return true;
    case 0x1009F:
      set_f64(t::bank, param / kAxisUnitsPerDegree);
      return true;
    case 0x100A0:  // rudder: yaws the nose by the deflection's angle, once
      set_f64(t::heading, wrap_360(var_f64(t::heading) - param / kAxisUnitsPerDegree));
      return true;
    case 0x101F8:  // altimeter, sixteenths of a millibar
      expressions_[expression::kohlsman] = HostValue::of_f64(param / 16.0 / kMillibarsPerInchHg);
      return true;
    default:
      return false;
  }
}

bool Aircraft::autopilot_event(std::uint32_t event_id, std::int32_t param) {
  namespace t = var_token;
  switch (event_id) {
    case 0x1024C:
      set_f64(t::ap_altitude, param);
      return true;
    case 0x101F4:
      set_f64(t::ap_vertical_speed, param);
      return true;
    case 0x101FA:
      set_f64(t::ap_heading, wrap_360(param));
      return true;
    case 0x100FF:
      set_flag(t::autopilot_engaged, false);
      return true;
    case 0x10100:
      set_flag(t::autopilot_engaged, true);
      return true;
    case 0x102F0:
      toggle(t::flight_director);
      return true;
    case 0x10115:
      set_flag(t::localizer_hold, false);
      return true;
    case 0x1010D:
      set_flag(t::localizer_hold, true);
      return true;
    case 0x10118:
      set_flag(t::altitude_hold, false);
      return true;
    case 0x10110:
      set_flag(t::altitude_hold, true);
      return true;
    case 0x10116:
      set_flag(t::glide_slope_hold, false);
      return true;
    case 0x1010E:
      set_flag(t::glide_slope_hold, true);
      return true;
    case 0x100B4:
      set_f64(t::nav1_course, wrap_360(param));
      return true;
    case 0x100B5:
      set_f64(t::nav2_course, wrap_360(param));
      return true;
    case 0x1022F:  // airspeed hold: 1 engages, 0 releases
      set_flag(t::airspeed_hold, param != 0);
      return true;
    case 0x10232:  // Mach hold: 1 engages, 0 releases
      set_flag(t::mach_hold, param != 0);
      return true;
    case 0x101F5:
      set_f64(t::airspeed_setting, param);
      return true;
    case 0x101F6:  // Mach in hundredths
      set_f64(t::mach_setting, param / 100.0);
      return true;
    case 0x10144:
      toggle(t::speed_arm);
      return true;
    case 0x1023B:
      set_flag(t::heading_hold, false);
      return true;
    case 0x1023A:
      set_flag(t::heading_hold, true);
      return true;
    case 0x1011B:
      set_flag(t::lnav_hold, false);
      return true;
    case 0x10113:
      set_flag(t::lnav_hold, true);
      return true;
    case 0x10347: {
      const auto it = expressions_.find(expression::gps_drives_nav1);
      const bool on = it != expressions_.end() && as_f64(it->second) != 0.0;
      expressions_[expression::gps_drives_nav1] = HostValue::of_i32(on ? 0 : 1);
      return true;
    }
    default:
      return false;
  }
}

bool Aircraft::radio_event(std::uint32_t event_id, std::uint32_t value) {
  const auto set_bcd = [&](std::uint32_t token) {
    vars_[token] = HostValue::of_i32(static_cast<std::int32_t>(value));
  };
  const auto set_adf = [&](const char* text) {
    // Seven BCD digits of the frequency in kHz times 10000.
    expressions_[text] = HostValue::of_f64(bcd_digits(value, 7) / 10000.0);
  };
  namespace t = var_token;
  switch (event_id) {
    case 0x100AC:
      set_bcd(t::nav1);
      return true;
    case 0x100AD:
      set_bcd(t::nav2);
      return true;
    case 0x100AB:
      set_bcd(t::com1);
      return true;
    case 0x1038A:
      set_bcd(t::com2);
      return true;
    case 0x1038F:
      set_bcd(t::nav1_standby);
      return true;
    case 0x10393:
      set_bcd(t::nav2_standby);
      return true;
    case 0x10343:
      set_bcd(t::com1_standby);
      return true;
    case 0x1038B:
      set_bcd(t::com2_standby);
      return true;
    case 0x103AF:
      set_adf(expression::adf1);
      return true;
    case 0x103FC:
      set_adf(expression::adf2);
      return true;
    case 0x100B3:
      set_bcd(t::transponder);
      return true;
    default:
      return false;
  }
}

}  // namespace orbitune::host
