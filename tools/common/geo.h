// Angles and the sphere, for the programs beside the module: wrapping angles,
// the great-circle distance and initial bearing between two positions, and the
// position reached along a course. One home, so that the emulated aircraft and
// the flight-bag outputs measure the same Earth the same way.
//
// Header-only: the host and the companion tool each compile what they use.
#pragma once

#include <algorithm>
#include <cmath>
#include <numbers>

namespace orbitune::geo {

// The mean radius (IUGG): the sphere whose distances err least on average
// over the whole Earth, with no latitude favoured.
inline constexpr double kEarthRadiusMetres = 6371008.8;

struct LatLon {
  double lat;  // degrees
  double lon;  // degrees
};

constexpr double radians(double degrees) {
  return degrees * std::numbers::pi / 180.0;
}

constexpr double degrees(double radians) {
  return radians * 180.0 / std::numbers::pi;
}

// Into [0, 360).
inline double wrap_360(double deg) {
  const double wrapped = std::fmod(deg, 360.0);
  return wrapped < 0.0 ? wrapped + 360.0 : wrapped;
}

// Into [-180, 180).
inline double wrap_180(double deg) {
  return wrap_360(deg + 180.0) - 180.0;
}

// Haversine: well conditioned for the short steps between two updates or two
// packets, where the law of cosines loses its digits.
inline double distance_metres(LatLon a, LatLon b) {
  const double p1 = radians(a.lat), p2 = radians(b.lat);
  const double dp = p2 - p1, dl = radians(b.lon - a.lon);
  const double h = std::sin(dp / 2) * std::sin(dp / 2) +
                   std::cos(p1) * std::cos(p2) * std::sin(dl / 2) * std::sin(dl / 2);
  return 2.0 * kEarthRadiusMetres * std::asin(std::min(1.0, std::sqrt(h)));
}

// The initial great-circle bearing from `from` to `to`, true degrees [0, 360).
inline double bearing_degrees(LatLon from, LatLon to) {
  const double p1 = radians(from.lat), p2 = radians(to.lat);
  const double dl = radians(to.lon - from.lon);
  return wrap_360(degrees(
      std::atan2(std::sin(dl) * std::cos(p2),
                 std::cos(p1) * std::sin(p2) - std::sin(p1) * std::cos(p2) * std::cos(dl))));
}

// Where a great circle leaves `from` on `course_deg` and runs `metres`.
inline LatLon travel(LatLon from, double course_deg, double metres) {
  const double d = metres / kEarthRadiusMetres;
  const double p1 = radians(from.lat), l1 = radians(from.lon), b = radians(course_deg);
  const double p2 =
      std::asin(std::sin(p1) * std::cos(d) + std::cos(p1) * std::sin(d) * std::cos(b));
  const double l2 = l1 + std::atan2(std::sin(b) * std::sin(d) * std::cos(p1),
                                    std::cos(d) - std::sin(p1) * std::sin(p2));
  return {degrees(p2), wrap_180(degrees(l2))};
}

}  // namespace orbitune::geo
