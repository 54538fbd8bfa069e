// NMEA 0183 as moving maps, glider computers and gpsd read a GPS, and the
// FLARM data port's traffic sentences: each sentence is "$", comma-separated
// fields, "*", the two hex digits of the XOR of every character between "$"
// and "*", and CR LF, 82 characters at most.
//
// The encoders take values in the units people use (degrees, metres, knots)
// and write each field in the resolution and range its sentence gives it;
// what a field cannot say (no fix, no magnetic variation) is left empty, as
// NMEA 0183 marks a null field.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orbitune::peer::nmea {

inline constexpr std::uint16_t kDefaultPort = 10110;  // NMEA over UDP and TCP, by custom
inline constexpr std::size_t kMaxSentenceChars = 82;  // "$" to LF included

// The XOR of the characters of `body` (what goes between "$" and "*").
std::uint8_t checksum(std::string_view body);
// "$" body "*" checksum CR LF.
std::string sentence(std::string_view body);

struct Date {
  int year = 1970;
  int month = 1;  // 1 to 12
  int day = 1;    // 1 to 31
};
// The UTC calendar date of `unix_s` seconds since 1970.
Date utc_date(double unix_s);

// What a GPS says of a fix. A simulator knows its position exactly; the
// satellites and dilutions are those of a good open-sky fix, so that apps
// which weigh a fix by them take it as one.
inline constexpr int kSatellites = 12;
inline constexpr double kPdop = 1.2;
inline constexpr double kHdop = 0.8;
inline constexpr double kVdop = 0.9;

struct Fix {
  double seconds_of_day = 0;  // UTC, [0, 86400)
  Date date;
  double latitude = 0;   // degrees, north positive
  double longitude = 0;  // degrees, east positive
  double altitude_msl_m = 0;
  // Height of the geoid above the ellipsoid. The simulator's world has no
  // geoid: its altitudes are above its own sea level, which this makes the
  // ellipsoid as well.
  double geoid_separation_m = 0;
  double ground_speed_knots = 0;
  double track_true = 0;                     // degrees, [0, 360)
  std::optional<double> magnetic_variation;  // degrees, east positive
};

// Position and motion, or, with no fix (`fix` null, or a position that is no
// place on Earth), the same sentence saying so: RMC status V, GGA quality 0,
// GSA mode 1, VTG mode N, every value empty. Values past what their field
// holds are limited to it; one that is not a number leaves its field empty.
std::string rmc(const Fix* fix);
std::string gga(const Fix* fix);
std::string gsa(const Fix* fix);
std::string vtg(const Fix* fix);
// Garmin's pressure altitude: feet, and the fix it goes with (3D); nothing
// when `pressure_altitude_ft` is not a number.
std::string pgrmz(double pressure_altitude_ft);

// FLARM's view of one other aircraft, relative to the own one.
struct FlarmTarget {
  double north_m = 0;         // true north of the own position
  double east_m = 0;          // east of it
  double vertical_m = 0;      // above it
  std::uint32_t address = 0;  // 24 bits
  double track_true = 0;      // degrees
  double ground_speed_mps = 0;
  double climb_mps = 0;
};

// FLARM's ID types: the addresses we make are not ICAO's, and they stay
// the same for a sender (see traffic_address), as a fixed FLARM ID does.
inline constexpr int kFlarmIdRandom = 0;
inline constexpr int kFlarmIdIcao = 1;
inline constexpr int kFlarmIdFixed = 2;
inline constexpr int kFlarmTypePowered = 8;  // "powered aircraft"

// PFLAU's GPS field.
enum class FlarmGps { none = 0, ground = 1, airborne = 2 };

struct FlarmStatus {
  std::size_t received = 0;  // aircraft heard; 99 at most on the wire
  FlarmGps gps = FlarmGps::none;
  // The nearest aircraft, with the own true track that its bearing is
  // relative to; empty when there is none or no own position.
  std::optional<FlarmTarget> nearest;
  double own_track_true = 0;
};

// PFLAU: counts, GPS state, no alarm, and the nearest aircraft's relative
// bearing, vertical separation and distance.
std::string pflau(const FlarmStatus& status);
// PFLAA: one aircraft, no alarm, its address as a fixed (non-ICAO) ID, a
// powered aircraft; the turn rate left empty. Nothing when the target has no
// relative position.
std::string pflaa(const FlarmTarget& target);

// The ranges of FLARM's fields, which the encoders hold values to.
inline constexpr double kFlarmMaxHorizontalM = 20000000;
inline constexpr double kFlarmMaxVerticalM = 32767;
inline constexpr double kFlarmMaxGroundSpeedMps = 32767;
inline constexpr double kFlarmMaxClimbMps = 32.7;

}  // namespace orbitune::peer::nmea
