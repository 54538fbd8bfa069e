// How a host hands a float64 result to an int32 holder, shared by the
// emulated host and the tests' fake host so both behave alike.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

namespace orbitune::host {

// Truncated, saturating, and 0 for a NaN: a plain cast is undefined beyond
// the int32 range, and a host must not trap on whatever an expression yields.
inline std::int32_t to_i32(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
  if (v <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(v);
}

}  // namespace orbitune::host
