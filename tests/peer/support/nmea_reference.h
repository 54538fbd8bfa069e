// A reader of NMEA 0183 sentences and of the FLARM data port's PFLAU and
// PFLAA, written from the published descriptions of those formats rather
// than from our encoder: it checks what a listener checks (the "$", the
// checksum of everything between "$" and "*", CR LF, at most 82 characters,
// the number of fields of each sentence) and turns each field into a value
// by the format's own rules (ddmm.mmmm and a hemisphere letter, hhmmss.ss,
// hex IDs), so that a test compares values, not our text with itself.
#pragma once

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orbitune::testing::nmea_reference {

struct Sentence {
  std::string address;              // talker and type ("GPRMC") or proprietary ("PFLAA")
  std::vector<std::string> fields;  // after the address, empty fields kept
};

// Why `line` (one sentence with its CR LF) is not a valid sentence; empty
// when it is.
inline std::string fault(std::string_view line) {
  if (line.size() > 82) return "longer than 82 characters";
  if (line.size() < 6 || line.front() != '$') return "no '$' at the start";
  if (line.substr(line.size() - 2) != "\r\n") return "not ended by CR LF";
  const std::size_t star = line.rfind('*');
  if (star == std::string_view::npos || star + 5 != line.size()) return "no '*HH' before CR LF";
  unsigned sum = 0;
  for (std::size_t i = 1; i < star; ++i) {
    const unsigned char c = static_cast<unsigned char>(line[i]);
    if (c < 0x20 || c > 0x7E || c == '$' || c == '*' || c == '!') return "a reserved character";
    sum ^= c;
  }
  const std::string hex(line.substr(star + 1, 2));
  if (!std::isxdigit(static_cast<unsigned char>(hex[0])) ||
      !std::isxdigit(static_cast<unsigned char>(hex[1])) || hex != [&] {
        std::string upper = hex;
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return upper;
      }())
    return "checksum not two upper-case hex digits";
  if (std::strtoul(hex.c_str(), nullptr, 16) != sum) return "wrong checksum";
  return "";
}

inline std::optional<Sentence> parse(std::string_view line) {
  if (!fault(line).empty()) return std::nullopt;
  const std::string_view body = line.substr(1, line.rfind('*') - 1);
  Sentence s;
  std::size_t start = 0;
  bool first = true;
  for (;;) {
    const std::size_t comma = body.find(',', start);
    const std::string part(
        body.substr(start, comma == std::string_view::npos ? body.npos : comma - start));
    if (first) {
      s.address = part;
      first = false;
    } else {
      s.fields.push_back(part);
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return s;
}

// A stream of sentences split after each LF; a trailing piece without LF is
// returned as the last line (and then fails `fault`).
inline std::vector<std::string> lines(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t lf = text.find('\n', start);
    const std::size_t end = lf == std::string_view::npos ? text.size() : lf + 1;
    out.emplace_back(text.substr(start, end - start));
    start = end;
  }
  return out;
}

inline std::optional<double> number(const std::string& field) {
  if (field.empty()) return std::nullopt;
  char* end = nullptr;
  const double v = std::strtod(field.c_str(), &end);
  if (end != field.c_str() + field.size()) return std::nullopt;
  return v;
}

// ddmm.mmmm (or dddmm.mmmm) and N/S (E/W) to signed degrees.
inline std::optional<double> angle(const std::string& value, const std::string& hemisphere,
                                   int degree_digits) {
  if (value.size() < static_cast<std::size_t>(degree_digits) + 2) return std::nullopt;
  const auto degrees = number(value.substr(0, degree_digits));
  const auto minutes = number(value.substr(degree_digits));
  if (!degrees || !minutes || *minutes >= 60.0) return std::nullopt;
  const double v = *degrees + *minutes / 60.0;
  if (hemisphere == "N" || hemisphere == "E") return v;
  if (hemisphere == "S" || hemisphere == "W") return -v;
  return std::nullopt;
}

// hhmmss[.ss] to seconds since midnight.
inline std::optional<double> time_of_day(const std::string& value) {
  if (value.size() < 6) return std::nullopt;
  const auto h = number(value.substr(0, 2)), m = number(value.substr(2, 2)),
             s = number(value.substr(4));
  if (!h || !m || !s || *h > 23 || *m > 59 || *s >= 60.0) return std::nullopt;
  return *h * 3600 + *m * 60 + *s;
}

struct Rmc {
  std::optional<double> time;
  char status = 0;  // A valid, V warning
  std::optional<double> latitude, longitude, knots, track;
  int day = 0, month = 0, year = 0;  // year of the century
  std::optional<double> variation;   // east positive
  std::string mode;
};
inline std::optional<Rmc> rmc(const Sentence& s) {
  if (s.address.size() != 5 || s.address.substr(2) != "RMC" || s.fields.size() != 12)
    return std::nullopt;
  const auto& f = s.fields;
  Rmc r;
  r.time = time_of_day(f[0]);
  r.status = f[1].empty() ? 0 : f[1][0];
  r.latitude = angle(f[2], f[3], 2);
  r.longitude = angle(f[4], f[5], 3);
  r.knots = number(f[6]);
  r.track = number(f[7]);
  if (f[8].size() == 6) {
    r.day = std::atoi(f[8].substr(0, 2).c_str());
    r.month = std::atoi(f[8].substr(2, 2).c_str());
    r.year = std::atoi(f[8].substr(4, 2).c_str());
  }
  if (const auto v = number(f[9])) r.variation = f[10] == "W" ? -*v : *v;
  r.mode = f[11];
  return r;
}

struct Gga {
  std::optional<double> time, latitude, longitude;
  int quality = -1;
  int satellites = -1;
  std::optional<double> hdop, altitude, separation;
  std::string altitude_unit, separation_unit;
};
inline std::optional<Gga> gga(const Sentence& s) {
  if (s.address.size() != 5 || s.address.substr(2) != "GGA" || s.fields.size() != 14)
    return std::nullopt;
  const auto& f = s.fields;
  Gga g;
  g.time = time_of_day(f[0]);
  g.latitude = angle(f[1], f[2], 2);
  g.longitude = angle(f[3], f[4], 3);
  if (const auto q = number(f[5])) g.quality = static_cast<int>(*q);
  if (const auto n = number(f[6])) g.satellites = static_cast<int>(*n);
  g.hdop = number(f[7]);
  g.altitude = number(f[8]);
  g.altitude_unit = f[9];
  g.separation = number(f[10]);
  g.separation_unit = f[11];
  return g;
}

struct Gsa {
  std::string selection;  // A automatic, M manual
  int mode = 0;           // 1 no fix, 2 2D, 3 3D
  int satellites = 0;     // PRN fields given
  std::optional<double> pdop, hdop, vdop;
};
inline std::optional<Gsa> gsa(const Sentence& s) {
  if (s.address.size() != 5 || s.address.substr(2) != "GSA" || s.fields.size() != 17)
    return std::nullopt;
  Gsa g;
  g.selection = s.fields[0];
  if (const auto m = number(s.fields[1])) g.mode = static_cast<int>(*m);
  for (int i = 2; i < 14; ++i) g.satellites += !s.fields[i].empty();
  g.pdop = number(s.fields[14]);
  g.hdop = number(s.fields[15]);
  g.vdop = number(s.fields[16]);
  return g;
}

struct Vtg {
  std::optional<double> track_true, track_magnetic, knots, kmh;
  std::string mode;
};
inline std::optional<Vtg> vtg(const Sentence& s) {
  const auto& f = s.fields;
  if (s.address.size() != 5 || s.address.substr(2) != "VTG" || f.size() != 9 || f[1] != "T" ||
      f[3] != "M" || f[5] != "N" || f[7] != "K")
    return std::nullopt;
  return Vtg{number(f[0]), number(f[2]), number(f[4]), number(f[6]), f[8]};
}

struct Pgrmz {
  double feet = 0;
  int fix = 0;
};
inline std::optional<Pgrmz> pgrmz(const Sentence& s) {
  if (s.address != "PGRMZ" || s.fields.size() != 3 || s.fields[1] != "f") return std::nullopt;
  const auto feet = number(s.fields[0]);
  const auto fix = number(s.fields[2]);
  if (!feet || !fix) return std::nullopt;
  return Pgrmz{*feet, static_cast<int>(*fix)};
}

// FLARM data port: PFLAU,<RX>,<TX>,<GPS>,<Power>,<AlarmLevel>,
// <RelativeBearing>,<AlarmType>,<RelativeVertical>,<RelativeDistance>[,<ID>]
struct Pflau {
  int rx = -1, tx = -1, gps = -1, power = -1, alarm_level = -1, alarm_type = -1;
  std::optional<double> bearing, vertical, distance;
};
inline std::optional<Pflau> pflau(const Sentence& s) {
  const auto& f = s.fields;
  if (s.address != "PFLAU" || (f.size() != 9 && f.size() != 10)) return std::nullopt;
  const auto integer = [](const std::string& v) {
    const auto n = number(v);
    return n ? static_cast<int>(*n) : -1;
  };
  Pflau p;
  p.rx = integer(f[0]);
  p.tx = integer(f[1]);
  p.gps = integer(f[2]);
  p.power = integer(f[3]);
  p.alarm_level = integer(f[4]);
  p.bearing = number(f[5]);
  p.alarm_type = f[6].empty() ? -1 : static_cast<int>(std::strtol(f[6].c_str(), nullptr, 16));
  p.vertical = number(f[7]);
  p.distance = number(f[8]);
  return p;
}

// PFLAA,<AlarmLevel>,<RelativeNorth>,<RelativeEast>,<RelativeVertical>,
// <ID-Type>,<ID>,<Track>,<TurnRate>,<GroundSpeed>,<ClimbRate>,<AcftType>
// [,<NoTrack>[,<Source>,<RSSI>]]
struct Pflaa {
  int alarm_level = -1;
  double north = 0, east = 0;
  std::optional<double> vertical;
  int id_type = -1;
  std::uint32_t id = 0;
  std::optional<double> track, turn_rate, ground_speed, climb;
  int aircraft_type = -1;
};
inline std::optional<Pflaa> pflaa(const Sentence& s) {
  const auto& f = s.fields;
  if (s.address != "PFLAA" || f.size() < 11 || f.size() > 14) return std::nullopt;
  const auto north = number(f[1]), east = number(f[2]);
  if (!north || !east || f[5].size() != 6 || f[10].size() != 1) return std::nullopt;
  Pflaa p;
  p.alarm_level = static_cast<int>(number(f[0]).value_or(-1));
  p.north = *north;
  p.east = *east;
  p.vertical = number(f[3]);
  p.id_type = static_cast<int>(number(f[4]).value_or(-1));
  p.id = static_cast<std::uint32_t>(std::strtoul(f[5].c_str(), nullptr, 16));
  p.track = number(f[6]);
  p.turn_rate = number(f[7]);
  p.ground_speed = number(f[8]);
  p.climb = number(f[9]);
  p.aircraft_type = static_cast<int>(std::strtol(f[10].c_str(), nullptr, 16));
  return p;
}

}  // namespace orbitune::testing::nmea_reference
