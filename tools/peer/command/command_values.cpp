// What a person types for a radio, a squawk or a number, checked and turned
// into wire units. Radios are read as exact decimals against their band's
// channel spacing, so that what is sent is what the radio would tune.
#include <charconv>
#include <cmath>
#include <stdexcept>

#include "tools/peer/command/command.h"
#include "tools/peer/command/reject.h"

namespace orbitune::peer {

namespace {

// An exact decimal such as "118.025" in units of 10^-decimals, or -1 when the
// text is not a plain unsigned decimal with at most `decimals` fraction digits.
// Parsed by hand: 118.50 read as a double and scaled would give 11849.999...
std::int64_t parse_unsigned_decimal(std::string_view text, int decimals) {
  std::int64_t value = 0;
  int fraction_digits = -1;  // -1 until the point
  bool any_digit = false;
  for (const char c : text) {
    if (c == '.') {
      if (fraction_digits >= 0) return -1;
      fraction_digits = 0;
      continue;
    }
    if (c < '0' || c > '9') return -1;
    if (fraction_digits >= 0 && ++fraction_digits > decimals) return -1;
    if (value > 1'000'000'000) return -1;
    value = value * 10 + (c - '0');
    any_digit = true;
  }
  if (!any_digit) return -1;
  for (int d = fraction_digits < 0 ? 0 : fraction_digits; d < decimals; ++d) value *= 10;
  return value;
}

// A radio band in thousandths of its unit (MHz or kHz): the channels the radio
// tunes are `step` apart; the packet field counts in units of `wire`.
struct Band {
  const char* radio;  // "COM"
  const char* range;  // how the band's limits read
  std::int64_t low, high, step, wire;
  int decimals;      // shown in messages
  const char* unit;  // "MHz"
  const char* example;
};

// NAV radios tune 50 kHz channels and COM radios 25 kHz channels; both travel
// in hundredths of a MHz, so a COM channel ending in 25 or 75 loses its last
// digit on the wire (the module's four BCD digits carry no more, and a 25 kHz
// radio shows and tunes 118.02 as 118.025). ADF values travel, and are tuned
// from, whole kHz.
constexpr Band kNav{
    "NAV", "NAV frequencies run from %s to %s MHz", 108000, 117950, 50, 10, 2, "MHz", "113.80"};
constexpr Band kCom{
    "COM", "COM frequencies run from %s to %s MHz", 118000, 136975, 25, 10, 3, "MHz", "118.50"};
// The module converts an active ADF frequency to seven BCD digits of
// kHz x 10000 and loses the thousands digit: 1200 kHz would tune 200 kHz.
constexpr Band kAdf{"ADF",
                    "ADF frequencies that the module can tune run from %s to %s kHz (it drops "
                    "the thousands digit)",
                    190000,
                    999000,
                    1000,
                    1000,
                    0,
                    "kHz",
                    "353"};
// Standby values are only remembered and reported back, never converted.
constexpr Band kAdfStandby{
    "ADF", "ADF frequencies run from %s to %s kHz", 190000, 1799000, 1000, 1000, 0, "kHz", "353"};

std::string show(const Band& band, std::int64_t thousandths) {
  char text[32];
  std::snprintf(text, sizeof text, "%.*f", band.decimals, static_cast<double>(thousandths) / 1000);
  return text;
}

RadioValue parse_channel(const Band& band, std::string_view option, std::string_view text) {
  std::int64_t v = parse_unsigned_decimal(text, 3);
  char range[160];
  std::snprintf(range, sizeof range, band.range, show(band, band.low).c_str(),
                show(band, band.high).c_str());
  if (v < 0) {
    reject(option, text,
           std::string("expected a frequency in ") + band.unit + " such as " + band.example);
  }
  // The radio's display form of a channel the wire shortens: 118.02 for
  // 118.025, as the panel shows it.
  const auto dot = text.find('.');
  const std::size_t fraction_digits = dot == std::string_view::npos ? 0 : text.size() - dot - 1;
  if (v % band.step != 0 && v % band.wire == 0 && fraction_digits <= 2 &&
      band.step - v % band.step < band.wire) {
    v += band.step - v % band.step;
  }
  if (v < band.low || v > band.high) reject(option, text, range);
  if (v % band.step != 0) {
    const std::int64_t below = v - v % band.step;
    const std::int64_t above = below + band.step;
    std::string nearest = "nearest channels ";
    if (below >= band.low) nearest += show(band, below);
    if (below >= band.low && above <= band.high) nearest += " and ";
    if (above <= band.high) nearest += show(band, above);
    reject(option, text,
           std::string("not a channel of a ") + band.radio + " radio (" + nearest + " " +
               band.unit + ")");
  }
  RadioValue out{static_cast<std::int32_t>(v / band.wire), {}};
  if (v % band.wire != 0) {
    Band wire = band;
    wire.decimals = 2;
    out.note = "note: " + std::string(option) + " " + show(band, v) + " goes on the wire as " +
               show(wire, v - v % band.wire) + " (the packet carries hundredths of a " + band.unit +
               "); a radio with " + std::to_string(band.step) + " kHz channels tunes that as " +
               show(band, v);
  }
  return out;
}

}  // namespace

RadioValue parse_nav_frequency(std::string_view option, std::string_view text) {
  return parse_channel(kNav, option, text);
}

RadioValue parse_com_frequency(std::string_view option, std::string_view text) {
  return parse_channel(kCom, option, text);
}

RadioValue parse_adf_frequency(std::string_view option, std::string_view text) {
  return parse_channel(kAdf, option, text);
}

RadioValue parse_adf_standby_frequency(std::string_view option, std::string_view text) {
  return parse_channel(kAdfStandby, option, text);
}

std::int32_t parse_squawk(std::string_view option, std::string_view text) {
  if (text.size() != 4) reject(option, text, "a squawk code has four digits, each 0 to 7");
  std::int32_t code = 0;
  for (const char c : text) {
    if (c < '0' || c > '7') reject(option, text, "a squawk code has four digits, each 0 to 7");
    code = code * 10 + (c - '0');
  }
  return code;  // the digits read as a decimal number: 7700 for code 7700
}

float parse_number(std::string_view option, std::string_view text, double low, double high,
                   std::string_view unit) {
  double v = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(v)) {
    reject(option, text, "expected a number");
  }
  if (v < low || v > high) {
    char range[96];
    std::snprintf(range, sizeof range, "expected %g to %g %.*s", low, high,
                  static_cast<int>(unit.size()), unit.data());
    reject(option, text, range);
  }
  return static_cast<float>(v);
}

std::int32_t parse_int32(std::string_view option, std::string_view text) {
  std::int32_t v = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (error != std::errc() || end != text.data() + text.size()) {
    reject(option, text, "expected a whole number that fits 32 bits");
  }
  return v;
}
}  // namespace orbitune::peer
