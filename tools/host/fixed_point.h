// The host's signed fixed point: a whole part and a fraction in 1/65536, as
// the GPS record stores latitudes and altitudes. Header-only, so that the
// tests that build such records by hand write them the host's way.
#pragma once

#include <cmath>
#include <cstdint>

namespace orbitune::host {

// Natural units to the record's fixed point: the whole part rounded down and
// the rest in 1/65536, a fraction that rounds up to a whole carrying over.
inline void split_fixed_point(double value, std::int32_t& whole, std::uint16_t& fraction) {
  double w = std::floor(value);
  double f = std::round((value - w) * 65536.0);
  if (f >= 65536.0) {
    w += 1.0;
    f = 0.0;
  }
  whole = static_cast<std::int32_t>(w);
  fraction = static_cast<std::uint16_t>(f);
}

}  // namespace orbitune::host
