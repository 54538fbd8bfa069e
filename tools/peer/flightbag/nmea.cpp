#include "tools/peer/flightbag/nmea.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "tools/common/geo.h"
#include "tools/peer/flightbag/field_limits.h"

namespace orbitune::peer::nmea {

namespace {

constexpr double kKilometresPerHourPerKnot = 1.852;

// Bounds that keep every field to a few characters, and so every sentence
// within 82, whatever a packet holds.
constexpr double kMaxKnots = 9999.9;
constexpr double kLowestMetres = -9999.9, kHighestMetres = 99999.9;
constexpr long kLowestFeet = -99999, kHighestFeet = 999999;

// `value` with `decimals` digits after the point, rounded half away from zero.
std::string fixed(double value, int decimals) {
  char text[48];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  std::string s = text;
  // "-0.0" says nothing "0.0" does not.
  if (s.find_first_not_of("-0.") == std::string::npos && s.front() == '-') s.erase(0, 1);
  return s;
}

// `value` limited to [low, high] with one decimal; empty when not a number.
std::string decimal(double value, double low, double high) {
  const auto v = limited(value, low, high);
  return v ? fixed(*v, 1) : std::string();
}

// A direction in tenths of a degree, [0.0, 359.9]: 359.96 is "0.0", not "360.0".
std::string direction(double degrees) {
  if (!std::isfinite(degrees)) return "";
  const long long tenths = std::llround(geo::wrap_360(degrees) * 10.0) % 3600;
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10);
}

bool has_position(const Fix* f) {
  return f != nullptr && std::isfinite(f->latitude) && std::isfinite(f->longitude) &&
         std::abs(f->latitude) <= 90.0 && std::abs(f->longitude) <= 180.0;
}

std::string zero_padded(long long value, int width) {
  std::string s = std::to_string(value);
  if (static_cast<int>(s.size()) < width)
    s.insert(0, static_cast<std::size_t>(width) - s.size(), '0');
  return s;
}

// hhmmss.ss
std::string time_field(double seconds_of_day) {
  if (!std::isfinite(seconds_of_day)) return "";
  long long centis = std::llround(seconds_of_day * 100.0) % (86400LL * 100);
  if (centis < 0) centis += 86400LL * 100;
  const long long seconds = centis / 100;
  return zero_padded(seconds / 3600, 2) + zero_padded(seconds / 60 % 60, 2) +
         zero_padded(seconds % 60, 2) + "." + zero_padded(centis % 100, 2);
}

// ddmm.mmmm,N or dddmm.mmmm,E: a ten-thousandth of a minute is 0.19 m of
// latitude, finer than anything the apps draw.
std::string angle_field(double degrees, int degree_digits, char positive, char negative) {
  const long long steps = std::llround(std::abs(degrees) * 60.0 * 10000.0);
  const long long whole = steps / 600000;
  const long long minutes = steps % 600000;
  return zero_padded(whole, degree_digits) + zero_padded(minutes / 10000, 2) + "." +
         zero_padded(minutes % 10000, 4) + "," + (degrees < 0 ? negative : positive);
}

std::string date_field(const Date& d) {
  return zero_padded(d.day, 2) + zero_padded(d.month, 2) +
         zero_padded((d.year % 100 + 100) % 100, 2);
}

std::string magnetic_track(const Fix& f) {
  if (!f.magnetic_variation) return "";
  return direction(f.track_true - *f.magnetic_variation);
}

std::string integer(double value, double low, double high) {
  const auto v = limited(value, low, high);
  return v ? std::to_string(std::llround(*v)) : std::string();
}

std::string hex_address(std::uint32_t address) {
  char text[8];
  std::snprintf(text, sizeof text, "%06X", static_cast<unsigned>(address & 0xFFFFFFu));
  return text;
}

}  // namespace

std::uint8_t checksum(std::string_view body) {
  std::uint8_t sum = 0;
  for (const char c : body) sum ^= static_cast<std::uint8_t>(c);
  return sum;
}

std::string sentence(std::string_view body) {
  char tail[8];
  std::snprintf(tail, sizeof tail, "*%02X\r\n", static_cast<unsigned>(checksum(body)));
  std::string out;
  out.reserve(body.size() + 6);
  out += '$';
  out += body;
  out += tail;
  return out;
}

Date utc_date(double unix_s) {
  // Days since 1970 to a proleptic Gregorian date, by eras of 400 years.
  const long long days = static_cast<long long>(std::floor(unix_s / 86400.0)) + 719468;
  const long long era = (days >= 0 ? days : days - 146096) / 146097;
  const long long day_of_era = days - era * 146097;
  const long long year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const long long day_of_year =
      day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const long long month_index = (5 * day_of_year + 2) / 153;
  Date d;
  d.day = static_cast<int>(day_of_year - (153 * month_index + 2) / 5 + 1);
  d.month = static_cast<int>(month_index < 10 ? month_index + 3 : month_index - 9);
  d.year = static_cast<int>(year_of_era + era * 400 + (d.month <= 2 ? 1 : 0));
  return d;
}

std::string rmc(const Fix* f) {
  if (!has_position(f)) return sentence("GPRMC,,V,,,,,,,,,,N");
  std::string body = "GPRMC," + time_field(f->seconds_of_day) + ",A," +
                     angle_field(f->latitude, 2, 'N', 'S') + "," +
                     angle_field(f->longitude, 3, 'E', 'W') + "," +
                     decimal(f->ground_speed_knots, 0, kMaxKnots) + "," + direction(f->track_true) +
                     "," + date_field(f->date) + ",";
  if (f->magnetic_variation && std::isfinite(*f->magnetic_variation)) {
    body += decimal(std::abs(*f->magnetic_variation), 0, 180) + "," +
            (*f->magnetic_variation < 0 ? "W" : "E");
  } else {
    body += ",";
  }
  return sentence(body + ",A");
}

std::string gga(const Fix* f) {
  if (!has_position(f)) return sentence("GPGGA,,,,,,0,00,,,,,,,");
  return sentence(
      "GPGGA," + time_field(f->seconds_of_day) + "," + angle_field(f->latitude, 2, 'N', 'S') + "," +
      angle_field(f->longitude, 3, 'E', 'W') + ",1," + zero_padded(kSatellites, 2) + "," +
      fixed(kHdop, 1) + "," + decimal(f->altitude_msl_m, kLowestMetres, kHighestMetres) + ",M," +
      decimal(f->geoid_separation_m, -999.9, 999.9) + ",M,,");
}

std::string gsa(const Fix* f) {
  if (!has_position(f)) return sentence("GPGSA,A,1,,,,,,,,,,,,,,,");
  std::string body = "GPGSA,A,3,";
  for (int prn = 1; prn <= 12; ++prn) body += (prn <= kSatellites ? zero_padded(prn, 2) : "") + ",";
  return sentence(body + fixed(kPdop, 1) + "," + fixed(kHdop, 1) + "," + fixed(kVdop, 1));
}

std::string vtg(const Fix* f) {
  if (!has_position(f)) return sentence("GPVTG,,T,,M,,N,,K,N");
  return sentence("GPVTG," + direction(f->track_true) + ",T," + magnetic_track(*f) + ",M," +
                  decimal(f->ground_speed_knots, 0, kMaxKnots) + ",N," +
                  decimal(f->ground_speed_knots * kKilometresPerHourPerKnot, 0,
                          kMaxKnots * kKilometresPerHourPerKnot) +
                  ",K,A");
}

std::string pgrmz(double pressure_altitude_ft) {
  if (!std::isfinite(pressure_altitude_ft)) return "";
  return sentence(
      "PGRMZ," + std::to_string(limited_round(pressure_altitude_ft, kLowestFeet, kHighestFeet, 0)) +
      ",f,3");
}

std::string pflau(const FlarmStatus& s) {
  std::string body = "PFLAU," + std::to_string(std::min<std::size_t>(s.received, 99)) + ",1," +
                     std::to_string(static_cast<int>(s.gps)) + ",1,0,";
  const FlarmTarget* t = s.nearest ? &*s.nearest : nullptr;
  if (t != nullptr && std::isfinite(t->north_m) && std::isfinite(t->east_m)) {
    const double bearing = geo::degrees(std::atan2(t->east_m, t->north_m));
    long relative = limited_round(geo::wrap_180(bearing - s.own_track_true), -180, 180, 0);
    if (relative == 180) relative = -180;  // the range is -180 to 179
    body += std::to_string(relative) + ",0," +
            integer(t->vertical_m, -kFlarmMaxVerticalM, kFlarmMaxVerticalM) + "," +
            integer(std::hypot(t->north_m, t->east_m), 0, 2147483647.0);
  } else {
    body += ",0,,";
  }
  return sentence(body);
}

std::string pflaa(const FlarmTarget& t) {
  // Without a position relative to the ownship there is no target to show.
  if (!std::isfinite(t.north_m) || !std::isfinite(t.east_m)) return "";
  const std::string track = std::isfinite(t.track_true)
                                ? std::to_string(std::llround(geo::wrap_360(t.track_true)) % 360)
                                : std::string();
  return sentence("PFLAA,0," + integer(t.north_m, -kFlarmMaxHorizontalM, kFlarmMaxHorizontalM) +
                  "," + integer(t.east_m, -kFlarmMaxHorizontalM, kFlarmMaxHorizontalM) + "," +
                  integer(t.vertical_m, -kFlarmMaxVerticalM, kFlarmMaxVerticalM) + "," +
                  std::to_string(kFlarmIdFixed) + "," + hex_address(t.address) + "," + track +
                  ",," + integer(t.ground_speed_mps, 0, kFlarmMaxGroundSpeedMps) + "," +
                  decimal(t.climb_mps, -kFlarmMaxClimbMps, kFlarmMaxClimbMps) + "," +
                  std::string(1, "0123456789ABCDEF"[kFlarmTypePowered]));
}

}  // namespace orbitune::peer::nmea
