#include "tools/peer/stream/peer_view.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "tools/peer/stream/position_json.h"
#include "tools/peer/stream/units.h"
#include "tools/peer/system/console.h"

namespace orbitune::peer {

namespace {

std::string printf_string(const char* format, auto... args) {
  char text[256];
  std::snprintf(text, sizeof text, format, args...);
  return text;
}

std::string text_of(const char* field, std::size_t size) {
  return text_field(reinterpret_cast<const std::uint8_t*>(field), size);
}

// Degrees with their sign as a hemisphere letter: "47.44900° N".
std::string hemisphere(double degrees, char positive, char negative) {
  const std::string text = fixed(std::abs(degrees), 5);
  const bool zero = text.find_first_not_of("0.") == std::string::npos;
  return text + degree_sign() + " " + (degrees < 0 && !zero ? negative : positive);
}

std::string angle(double degrees, int decimals) {
  return fixed(degrees, decimals) + degree_sign();
}

// A heading bug or course as on the instrument: "090°".
std::string bearing(double degrees) {
  std::string text = fixed(degrees, 0);
  if (text.size() < 3 && text[0] != '-') text.insert(0, 3 - text.size(), '0');
  return text + degree_sign();
}

const char* autopilot_mode(std::int32_t fdmode) {
  switch (fdmode) {
    case 0:
      return "off";
    case 1:
      return "FD";
    case 2:
      return "on";
    default:
      return "?";
  }
}

std::string holds(const PositionPacket& p) {
  std::string out;
  const auto add = [&](std::int32_t state, const char* name) {
    if (state == 0) return;
    if (!out.empty()) out.push_back(' ');
    out.append(name);
  };
  add(p.hdgst, "HDG");
  add(p.altst, "ALT");
  add(p.vsst, "VS");
  add(p.lnavst, "NAV");
  add(p.locst, "LOC");
  add(p.gsst, "GS");
  add(p.speedst == 1 ? 0 : p.speedst, p.speedismach != 0 ? "MACH" : "SPD");
  add(p.speedst == 1 ? 1 : 0, "SPD-armed");
  return out.empty() ? "none" : out;
}

std::string speed_dial(const PositionPacket& p) {
  // Appended rather than "M" + fixed(...): GCC 12 at -O2 reports a false
  // -Wrestrict overlap in the inlined operator+ of a literal and a temporary.
  if (p.speedismach != 0) return std::string("M").append(fixed(p.speeddial, 2));
  return fixed(p.speeddial, 0) + " kt";
}

std::string feet(double value) {
  return fixed(value, 0) + " ft";
}

std::string fpm(double value) {
  return signed_fixed(value, 0) + " fpm";
}

}  // namespace

std::string fixed(double value, int decimals) {
  if (!std::isfinite(value)) return std::isnan(value) ? "nan" : value < 0 ? "-inf" : "inf";
  std::string text = printf_string("%.*f", decimals, value);
  // A value that rounds to zero shows without a sign: "-0.0" means nothing to
  // a pilot.
  if (text[0] == '-' && text.find_first_not_of("-0.") == std::string::npos) text.erase(0, 1);
  return text;
}

std::string signed_fixed(double value, int decimals) {
  std::string text = fixed(value, decimals);
  if (text[0] != '-' && text[0] != 'n') text.insert(0, 1, '+');
  return text;
}

std::string format_mhz(std::int32_t hundredths) {
  const std::int64_t v = hundredths;
  const std::int64_t whole = v / 100;
  const std::int64_t fraction = std::abs(v % 100);
  return printf_string("%s%lld.%02lld", v < 0 && whole == 0 ? "-" : "",
                       static_cast<long long>(whole), static_cast<long long>(fraction));
}

std::string format_khz(std::int32_t khz) {
  return printf_string("%d kHz", khz);
}

std::string format_squawk(std::int32_t code) {
  return printf_string("%04d", code);
}

std::string format_aircraft_block(const PositionPacket& p) {
  // Every line within 60 columns, so a narrow terminal never wraps the panel
  // and pushes its first lines off the screen.
  const auto line = [](const char* label, const std::string& text) {
    return printf_string("%-10s", label) + text + "\n";
  };
  std::string out;
  out += line("Aircraft", text_of(p.Tailno, 8) + " " + text_of(p.ICAO, 8) + " " +
                              text_of(p.CallSign, 8) + " from " + text_of(p.Source, 16));
  out += line("Position", hemisphere(p.lat, 'N', 'S') + "  " + hemisphere(p.lon, 'E', 'W') +
                              "  var " + angle(p.mvar, 1));
  out += line("Altitude", feet(p.elev * kFeetPerMetre) + " (" + fixed(p.elev, 0) + " m)  AGL " +
                              feet(p.agl * kFeetPerMetre));
  out += line("Attitude", "heading " + angle(p.psi, 1) + "  pitch " + angle(p.theta, 1) +
                              "  bank " + angle(p.phi, 1));
  out += line("Speeds", "IAS " + fixed(p.ias, 0) + " kt  TAS " +
                            fixed(p.tas * kKnotsPerMetrePerSecond, 0) + " kt  GS " +
                            fixed(p.gs * kKnotsPerMetrePerSecond, 0) + " kt  Mach " +
                            fixed(p.mach, 3));
  out += line("", "VS " + fpm(p.vvifpm) + "  fuel " + fixed(p.totfuel, 0) + " kg");
  out += line("Autopilot", std::string("AP ") + autopilot_mode(p.fdmode) + "  HDG " +
                               bearing(p.hdgdial) + "  ALT " + feet(p.altdial) + "  VS " +
                               fpm(p.vspeeddial));
  out += line("", "SPD " + speed_dial(p) + "  source " + (p.apsource == 2 ? "GPS" : "NAV"));
  out += line("Holds", holds(p));
  out += line("Radios", "COM1 " + format_mhz(p.com1freq) + "/" + format_mhz(p.com1sfreq) +
                            "  COM2 " + format_mhz(p.com2freq) + "/" + format_mhz(p.com2sfreq));
  out += line("", "NAV1 " + format_mhz(p.nav1freq) + "/" + format_mhz(p.nav1sfreq) + "  NAV2 " +
                      format_mhz(p.nav2freq) + "/" + format_mhz(p.nav2sfreq));
  out += line("", "ADF1 " + format_khz(p.adf1freq) + "  ADF2 " + format_khz(p.adf2freq) +
                      "  XPDR " + format_squawk(p.xpderc));
  out +=
      line("Config", std::string("gear ") + (p.LandingG != 0 ? "down" : "up") + "  flaps " +
                         fixed(p.Flaps * 100.0, 0) + "%  brake " + (p.PBreak != 0 ? "set" : "off") +
                         "  baro " + fixed(p.alti, 2) + " inHg");

  return out;
}

std::string format_aircraft_line(const PositionPacket& p) {
  return hemisphere(p.lat, 'N', 'S') + " " + hemisphere(p.lon, 'E', 'W') + "  " +
         feet(p.elev * kFeetPerMetre) + "  hdg " + bearing(p.psi) + "  IAS " + fixed(p.ias, 0) +
         " kt  VS " + fpm(p.vvifpm) + " | AP " + autopilot_mode(p.fdmode) + " hdg " +
         bearing(p.hdgdial) + " alt " + feet(p.altdial) + " [" + holds(p) + "]";
}

std::string format_radios_line(const PositionPacket& p) {
  return "COM1 " + format_mhz(p.com1freq) + "/" + format_mhz(p.com1sfreq) + "  COM2 " +
         format_mhz(p.com2freq) + "/" + format_mhz(p.com2sfreq) + "  NAV1 " +
         format_mhz(p.nav1freq) + "/" + format_mhz(p.nav1sfreq) + "  NAV2 " +
         format_mhz(p.nav2freq) + "/" + format_mhz(p.nav2sfreq) + "  ADF1 " +
         format_khz(p.adf1freq) + "  ADF2 " + format_khz(p.adf2freq) + "  XPDR " +
         format_squawk(p.xpderc);
}

std::string format_plan(const FlightPlan& plan, std::size_t max_rows) {
  std::string out = printf_string("Flight plan: %d waypoint%s, active waypoint %d\n", plan.nopoints,
                                  plan.nopoints == 1 ? "" : "s", plan.cleg);
  // A long plan shows the rows around the active waypoint.
  const std::size_t n = plan.points.size();
  std::size_t first = 0, last = n;
  if (n > max_rows) {
    const std::size_t active = plan.cleg < 0 ? 0 : std::min<std::size_t>(plan.cleg, n - 1);
    first = active > max_rows / 2 ? std::min(active - max_rows / 2, n - max_rows) : 0;
    last = first + max_rows;
  }
  if (first > 0) out += printf_string("  ... %zu before\n", first);
  for (std::size_t i = first; i < last; ++i) {
    const RoutePoint& w = plan.points[i];
    out += printf_string("  %c%3zu  %-7s ", static_cast<std::int32_t>(i) == plan.cleg ? '>' : ' ',
                         i, text_of(w.NAME, sizeof w.NAME).c_str()) +
           printf_string("%10s", hemisphere(w.LAT, 'N', 'S').c_str()) + "  " +
           printf_string("%11s", hemisphere(w.LON, 'E', 'W').c_str()) +
           printf_string("  %6s ft\n", fixed(w.ELEV, 0).c_str());
  }
  if (last < n) out += printf_string("  ... %zu after\n", n - last);
  return out;
}

}  // namespace orbitune::peer
