// The bounds of a message's numeric fields, shared by the flight-bag
// encoders. Packets come from the network, where anyone may send any bytes:
// a value is rounded into its field's range, and one that is not a number at
// all gets the field's own "invalid" (or an empty field) rather than a figure
// made up for it.
#pragma once

#include <algorithm>
#include <cmath>
#include <optional>

namespace orbitune::peer {

// Rounds to the nearest integer and limits to [low, high]; a value that is
// not a number gets `invalid`, since no field has a sensible default for it.
inline long limited_round(double value, long low, long high, long invalid) {
  if (!std::isfinite(value)) return invalid;
  return std::lround(std::clamp(value, static_cast<double>(low), static_cast<double>(high)));
}

// `value` limited to [low, high]; nothing when it is not a number.
inline std::optional<double> limited(double value, double low, double high) {
  if (!std::isfinite(value)) return std::nullopt;
  return std::clamp(value, low, high);
}

}  // namespace orbitune::peer
