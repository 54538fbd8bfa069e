// Units of the wire and the factors that convert to and from them.
//
// The wire carries metres and metres per second (except ias, in knots). The
// module's own factors below are rounded: the bytes it sends depend on them,
// and a peer that multiplies back by the same factor recovers the host's value
// exactly where the international definitions would leave a trace.
#pragma once

namespace orbitune {

// The module's factors: host feet to wire metres (elev divides by it; a
// waypoint's ELEV is the host's whole metres multiplied by it, so it goes out
// in feet) and host knots to wire metres per second (gs, tas).
inline constexpr double kFeetPerMetre = 3.2808399;
inline constexpr double kModuleMetresPerSecondPerKnot = 0.514;

// The international definitions.
inline constexpr double kMetresPerFoot = 0.3048;
inline constexpr double kMetresPerSecondPerKnot = 1852.0 / 3600.0;
inline constexpr double kKnotsPerMetrePerSecond = 3600.0 / 1852.0;

}  // namespace orbitune
