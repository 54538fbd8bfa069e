#include "tools/peer/flightbag/nmea.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "tools/common/geo.h"

namespace orbitune::peer::nmea {

namespace {

constexpr double kKilometresPerHourPerKnot = 1.852;

// `value` with `decimals` digits after the point, rounded half away from zero.
std::string fixed(double value, int decimals) {
  char text[48];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  std::string s = text;
  // "-0.0" says nothing "0.0" does not.
  if (s.find_first_not_of("-0.") == std::string::npos && s.front() == '-') s.erase(0, 1);
  return s;
}

// A direction in tenths of a degree, [0.0, 359.9]: 359.96 is "0.0", not "360.0".
std::string direction(double degrees) {
  const long long tenths = std::llround(geo::wrap_360(degrees) * 10.0) % 3600;
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10);
}

std::string zero_padded(long long value, int width) {
  std::string s = std::to_string(value);
  if (static_cast<int>(s.size()) < width)
    s.insert(0, static_cast<std::size_t>(width) - s.size(), '0');
  return s;
}

// hhmmss.ss
std::string time_field(double seconds_of_day) {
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
  return zero_padded(d.day, 2) + zero_padded(d.month, 2) + zero_padded(d.year % 100, 2);
}

std::string magnetic_track(const Fix& f) {
  if (!f.magnetic_variation) return "";
  return direction(f.track_true - *f.magnetic_variation);
}

long long clamped_integer(double value, double bound) {
  return std::llround(std::clamp(value, -bound, bound));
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
  return "$" + std::string(body) + tail;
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
  if (f == nullptr) return sentence("GPRMC,,V,,,,,,,,,,N");
  std::string body =
      "GPRMC," + time_field(f->seconds_of_day) + ",A," + angle_field(f->latitude, 2, 'N', 'S') +
      "," + angle_field(f->longitude, 3, 'E', 'W') + "," + fixed(f->ground_speed_knots, 1) + "," +
      direction(f->track_true) + "," + date_field(f->date) + ",";
  if (f->magnetic_variation) {
    body +=
        fixed(std::abs(*f->magnetic_variation), 1) + "," + (*f->magnetic_variation < 0 ? "W" : "E");
  } else {
    body += ",";
  }
  return sentence(body + ",A");
}

std::string gga(const Fix* f) {
  if (f == nullptr) return sentence("GPGGA,,,,,,0,00,,,,,,,");
  return sentence("GPGGA," + time_field(f->seconds_of_day) + "," +
                  angle_field(f->latitude, 2, 'N', 'S') + "," +
                  angle_field(f->longitude, 3, 'E', 'W') + ",1," + zero_padded(kSatellites, 2) +
                  "," + fixed(kHdop, 1) + "," + fixed(f->altitude_msl_m, 1) + ",M," +
                  fixed(f->geoid_separation_m, 1) + ",M,,");
}

std::string gsa(const Fix* f) {
  if (f == nullptr) return sentence("GPGSA,A,1,,,,,,,,,,,,,,,");
  std::string body = "GPGSA,A,3,";
  for (int prn = 1; prn <= 12; ++prn) body += (prn <= kSatellites ? zero_padded(prn, 2) : "") + ",";
  return sentence(body + fixed(kPdop, 1) + "," + fixed(kHdop, 1) + "," + fixed(kVdop, 1));
}

std::string vtg(const Fix* f) {
  if (f == nullptr) return sentence("GPVTG,,T,,M,,N,,K,N");
  return sentence("GPVTG," + direction(f->track_true) + ",T," + magnetic_track(*f) + ",M," +
                  fixed(f->ground_speed_knots, 1) + ",N," +
                  fixed(f->ground_speed_knots * kKilometresPerHourPerKnot, 1) + ",K,A");
}

std::string pgrmz(double pressure_altitude_ft) {
  return sentence("PGRMZ," + std::to_string(std::llround(pressure_altitude_ft)) + ",f,3");
}

std::string pflau(const FlarmStatus& s) {
  std::string body = "PFLAU," + std::to_string(std::min<std::size_t>(s.received, 99)) + ",1," +
                     std::to_string(static_cast<int>(s.gps)) + ",1,0,";
  if (s.nearest) {
    const FlarmTarget& t = *s.nearest;
    const double bearing = geo::degrees(std::atan2(t.east_m, t.north_m));
    long long relative = std::llround(geo::wrap_180(bearing - s.own_track_true));
    if (relative == 180) relative = -180;  // the range is -180 to 179
    body += std::to_string(relative) + ",0," +
            std::to_string(clamped_integer(t.vertical_m, kFlarmMaxVerticalM)) + "," +
            std::to_string(std::llround(std::min(std::hypot(t.north_m, t.east_m), 2147483647.0)));
  } else {
    body += ",0,,";
  }
  return sentence(body);
}

std::string pflaa(const FlarmTarget& t) {
  return sentence(
      "PFLAA,0," + std::to_string(clamped_integer(t.north_m, kFlarmMaxHorizontalM)) + "," +
      std::to_string(clamped_integer(t.east_m, kFlarmMaxHorizontalM)) + "," +
      std::to_string(clamped_integer(t.vertical_m, kFlarmMaxVerticalM)) + "," +
      std::to_string(kFlarmIdFixed) + "," + hex_address(t.address) + "," +
      std::to_string(std::llround(geo::wrap_360(t.track_true)) % 360) + ",," +
      std::to_string(std::llround(std::clamp(t.ground_speed_mps, 0.0, kFlarmMaxGroundSpeedMps))) +
      "," + fixed(std::clamp(t.climb_mps, -kFlarmMaxClimbMps, kFlarmMaxClimbMps), 1) + "," +
      std::string(1, "0123456789ABCDEF"[kFlarmTypePowered]));
}

}  // namespace orbitune::peer::nmea
