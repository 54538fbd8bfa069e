#include "tools/peer/flightbag/xgps.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "protocol/units.h"
#include "tools/peer/flightbag/traffic.h"

namespace orbitune::peer::xgps {

namespace {

// Rounded to `step` and then wrapped, so that 359.996 is written 0.00, never
// 360.00, which some apps reject as out of range.
double wrap_360_at(double degrees, double step) {
  double rounded = std::round(std::fmod(degrees, 360.0) / step) * step;
  if (rounded < 0.0) rounded += 360.0;
  if (rounded >= 360.0 - step / 2) rounded -= 360.0;
  return rounded;
}

// Zero for anything that is not a number: apps drop a whole sentence that
// has "nan" in it.
double finite(double value) {
  return std::isfinite(value) ? value : 0.0;
}

// snprintf rather than streams: the "C" locale, which the tool never leaves,
// writes the decimal point the apps expect. The name is capped and the
// numbers bounded, so a sentence always fits the buffer.
template <typename... Args>
std::string format(const char* pattern, Args... args) {
  char text[160];
  const int length = std::snprintf(text, sizeof text, pattern, args...);
  return std::string(text, static_cast<std::size_t>(std::clamp(length, 0, int{sizeof text} - 1)));
}

}  // namespace

std::string sanitize_name(std::string_view name) {
  std::string out;
  for (const char c : name) {
    if (out.size() == kMaxNameBytes) break;
    if (c == ',' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F) continue;
    out.push_back(c);
  }
  return out;
}

std::string xgps_sentence(std::string_view name, const PositionPacket& p, double track) {
  // Ground speed in true metres per second, from the host's knots.
  const double speed = ground_speed_knots(p) * kMetresPerSecondPerKnot;
  return format("XGPS%.*s,%.3f,%.3f,%.1f,%.2f,%.1f", static_cast<int>(name.size()), name.data(),
                finite(p.lon), finite(p.lat), std::clamp(finite(p.elev), -1e6, 1e6),
                wrap_360_at(finite(track), 0.01), std::clamp(finite(speed), 0.0, 1e6));
}

std::string xatt_sentence(std::string_view name, const PositionPacket& p) {
  return format("XATT%.*s,%.2f,%.1f,%.1f", static_cast<int>(name.size()), name.data(),
                wrap_360_at(finite(p.psi), 0.01), std::clamp(finite(p.theta), -360.0, 360.0),
                std::clamp(finite(p.phi), -360.0, 360.0));
}

std::string xtraffic_sentence(std::string_view name, std::uint32_t address, const PositionPacket& p,
                              double track) {
  // At most the 8 characters of the packet's field, and never a comma.
  const std::string call_sign = sanitize_name(traffic_call_sign(p)).substr(0, 8);
  return format("XTRAFFIC%.*s,%u,%.5f,%.5f,%.1f,%.1f,%d,%.2f,%.1f,%s",
                static_cast<int>(name.size()), name.data(), static_cast<unsigned>(address),
                std::clamp(finite(p.lat), -90.0, 90.0), std::clamp(finite(p.lon), -180.0, 180.0),
                std::clamp(finite(p.elev) * kFeetPerMetre, -1e6, 1e6),
                std::clamp(finite(double{p.vvifpm}), -1e5, 1e5), is_airborne(p) ? 1 : 0,
                wrap_360_at(finite(track), 0.01),
                std::clamp(finite(ground_speed_knots(p)), 0.0, 1e5), call_sign.c_str());
}

}  // namespace orbitune::peer::xgps
