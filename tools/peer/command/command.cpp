#include "tools/peer/command/command.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <istream>
#include <limits>
#include <set>
#include <stdexcept>

#include "protocol/little_endian.h"
#include "tools/peer/stream/packet_fields.h"

namespace orbitune::peer {

namespace {

namespace at = position_offset;

// The bit rule of the autopilot group, proved against the named bits so that a
// typo in either shows at compile time.
constexpr std::uint32_t ap_bit_of(std::size_t offset) {
  if (offset == at::mfdrange) return 1u << 22;
  if (offset == at::mfdshow) return 1u << 23;
  return 1u << ((offset - at::altdial) / 4);
}
constexpr std::uint32_t rad_bit_of(std::size_t offset) {
  return 1u << ((offset - at::nav1pwr) / 4);
}
static_assert(ap_bit_of(at::altdial) == ap_bit::altdial);
static_assert(ap_bit_of(at::speeddial) == ap_bit::speeddial);
static_assert(ap_bit_of(at::hdgdial) == ap_bit::hdgdial);
static_assert(ap_bit_of(at::vspeeddial) == ap_bit::vspeeddial);
static_assert(ap_bit_of(at::fdmode) == ap_bit::fdmode);
static_assert(ap_bit_of(at::speedismach) == ap_bit::speedismach);
static_assert(ap_bit_of(at::speedst) == ap_bit::speedst);
static_assert(ap_bit_of(at::lnavst) == ap_bit::lnavst);
static_assert(ap_bit_of(at::hdgst) == ap_bit::hdgst);
static_assert(ap_bit_of(at::locst) == ap_bit::locst);
static_assert(ap_bit_of(at::altst) == ap_bit::altst);
static_assert(ap_bit_of(at::gsst) == ap_bit::gsst);
static_assert(ap_bit_of(at::obs1p) == ap_bit::obs1p);
static_assert(ap_bit_of(at::obs2p) == ap_bit::obs2p);
static_assert(ap_bit_of(at::apsource) == ap_bit::apsource);
static_assert(ap_bit_of(at::mfdmode) == ap_bit::mfdmode);
static_assert(ap_bit_of(at::mfdrange) == ap_bit::mfdrange);
static_assert(ap_bit_of(at::mfdshow) == ap_bit::mfdshow);
static_assert(rad_bit_of(at::nav1freq) == rad_bit::nav1freq);
static_assert(rad_bit_of(at::nav2freq) == rad_bit::nav2freq);
static_assert(rad_bit_of(at::com1freq) == rad_bit::com1freq);
static_assert(rad_bit_of(at::com2freq) == rad_bit::com2freq);
static_assert(rad_bit_of(at::adf1freq) == rad_bit::adf1freq);
static_assert(rad_bit_of(at::adf2freq) == rad_bit::adf2freq);
static_assert(rad_bit_of(at::nav1sfreq) == rad_bit::nav1sfreq);
static_assert(rad_bit_of(at::nav2sfreq) == rad_bit::nav2sfreq);
static_assert(rad_bit_of(at::com1sfreq) == rad_bit::com1sfreq);
static_assert(rad_bit_of(at::com2sfreq) == rad_bit::com2sfreq);
static_assert(rad_bit_of(at::adf1sfreq) == rad_bit::adf1sfreq);
static_assert(rad_bit_of(at::adf2sfreq) == rad_bit::adf2sfreq);
static_assert(rad_bit_of(at::xpderc) == rad_bit::xpderc);
static_assert(rad_bit_of(at::xpdermode) == rad_bit::xpdermode);
static_assert(rad_bit_of(at::radaux1) == rad_bit::radaux1);
static_assert(rad_bit_of(at::radaux2) == rad_bit::radaux2);
static_assert((pos_bit::alti >> 14) == 1 && at::alti == at::elev + 8 + 11 * 4);

[[noreturn]] void reject(std::string_view option, std::string_view text, const std::string& why) {
  throw std::invalid_argument(std::string(option) + " " + std::string(text) + ": " + why);
}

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

void or_word(PositionImage& image, std::size_t word_offset, std::uint32_t bit) {
  store_le_u32(&image[word_offset], load_le_u32(&image[word_offset]) | bit);
}

void put_f32(PositionImage& image, std::size_t offset, const std::optional<float>& value,
             std::size_t word, std::uint32_t bit) {
  if (!value) return;
  store_le_f32(&image[offset], *value);
  or_word(image, word, bit);
}

void put_i32(PositionImage& image, std::size_t offset, const std::optional<std::int32_t>& value,
             std::size_t word, std::uint32_t bit) {
  if (!value) return;
  store_le_i32(&image[offset], *value);
  or_word(image, word, bit);
}

std::string describe_field(const PositionImage& image, const PositionField& f) {
  char text[64];
  const std::uint8_t* p = &image[f.offset];
  switch (f.kind) {
    case FieldKind::i32:
      std::snprintf(text, sizeof text, "%d", load_le_i32(p));
      break;
    case FieldKind::u32:
      std::snprintf(text, sizeof text, "0x%08X", load_le_u32(p));
      break;
    case FieldKind::f32:
      std::snprintf(text, sizeof text, "%g", double{load_le_f32(p)});
      break;
    case FieldKind::f64:
      std::snprintf(text, sizeof text, "%.9g", load_le_f64(p));
      break;
    case FieldKind::text: {
      // Appended piece by piece: GCC 12 misreads `"\"" + std::string` at -O2
      // as an overlapping copy (-Wrestrict).
      std::string quoted(1, '"');
      quoted.append(text_field(p, f.size));
      quoted.push_back('"');
      return quoted;
    }
  }
  return text;
}

}  // namespace

int marked_field_offset(std::size_t set_word_offset, int bit) {
  if (bit < 0 || bit > 31) return -1;
  if (set_word_offset == at::pos_set) {
    if (bit > 18) return -1;
    if (bit < 3) return static_cast<int>(at::lat + 8 * bit);  // the three float64 fields
    return static_cast<int>(at::theta + 4 * (bit - 3));
  }
  if (set_word_offset == at::ap_set) {
    if (bit == 22) return static_cast<int>(at::mfdrange);
    if (bit == 23) return static_cast<int>(at::mfdshow);
    if (bit > 21) return -1;
    return static_cast<int>(at::altdial + 4 * bit);
  }
  if (set_word_offset == at::rad_set) {
    if (bit > 26) return -1;
    return static_cast<int>(at::nav1pwr + 4 * bit);
  }
  return -1;
}

PositionImage new_command_image() {
  PositionImage image{};
  store_le_i32(&image[at::message_id], kCommandMessageId);
  store_le_i32(&image[at::version], kPositionVersion);
  return image;
}

void apply_command_options(const CommandOptions& o, PositionImage& image) {
  put_f32(image, at::alti, o.alti, at::pos_set, pos_bit::alti);

  put_f32(image, at::altdial, o.altdial, at::ap_set, ap_bit::altdial);
  put_f32(image, at::hdgdial, o.hdgdial, at::ap_set, ap_bit::hdgdial);
  put_f32(image, at::vspeeddial, o.vspeeddial, at::ap_set, ap_bit::vspeeddial);
  // The module reads speedismach before the dial, so one command both selects
  // the hold and sets its dial in the right unit.
  if (o.speed_knots || o.speed_mach) {
    put_i32(image, at::speedismach, o.speed_mach ? 1 : 0, at::ap_set, ap_bit::speedismach);
    put_f32(image, at::speeddial, o.speed_mach ? o.speed_mach : o.speed_knots, at::ap_set,
            ap_bit::speeddial);
  }
  put_i32(image, at::fdmode, o.fdmode, at::ap_set, ap_bit::fdmode);
  put_i32(image, at::hdgst, o.hdgst, at::ap_set, ap_bit::hdgst);
  put_i32(image, at::altst, o.altst, at::ap_set, ap_bit::altst);
  put_i32(image, at::locst, o.locst, at::ap_set, ap_bit::locst);
  put_i32(image, at::gsst, o.gsst, at::ap_set, ap_bit::gsst);
  put_i32(image, at::lnavst, o.lnavst, at::ap_set, ap_bit::lnavst);
  put_i32(image, at::speedst, o.speedst, at::ap_set, ap_bit::speedst);
  put_f32(image, at::obs1p, o.obs1p, at::ap_set, ap_bit::obs1p);
  put_f32(image, at::obs2p, o.obs2p, at::ap_set, ap_bit::obs2p);
  put_i32(image, at::apsource, o.apsource, at::ap_set, ap_bit::apsource);
  put_i32(image, at::mfdmode, o.mfdmode, at::ap_set, ap_bit::mfdmode);
  put_f32(image, at::mfdrange, o.mfdrange, at::ap_set, ap_bit::mfdrange);
  put_i32(image, at::mfdshow, o.mfdshow, at::ap_set, ap_bit::mfdshow);

  put_i32(image, at::nav1freq, o.nav1freq, at::rad_set, rad_bit::nav1freq);
  put_i32(image, at::nav2freq, o.nav2freq, at::rad_set, rad_bit::nav2freq);
  put_i32(image, at::com1freq, o.com1freq, at::rad_set, rad_bit::com1freq);
  put_i32(image, at::com2freq, o.com2freq, at::rad_set, rad_bit::com2freq);
  put_i32(image, at::adf1freq, o.adf1freq, at::rad_set, rad_bit::adf1freq);
  put_i32(image, at::adf2freq, o.adf2freq, at::rad_set, rad_bit::adf2freq);
  put_i32(image, at::nav1sfreq, o.nav1sfreq, at::rad_set, rad_bit::nav1sfreq);
  put_i32(image, at::nav2sfreq, o.nav2sfreq, at::rad_set, rad_bit::nav2sfreq);
  put_i32(image, at::com1sfreq, o.com1sfreq, at::rad_set, rad_bit::com1sfreq);
  put_i32(image, at::com2sfreq, o.com2sfreq, at::rad_set, rad_bit::com2sfreq);
  put_i32(image, at::adf1sfreq, o.adf1sfreq, at::rad_set, rad_bit::adf1sfreq);
  put_i32(image, at::adf2sfreq, o.adf2sfreq, at::rad_set, rad_bit::adf2sfreq);
  put_i32(image, at::xpderc, o.xpderc, at::rad_set, rad_bit::xpderc);
  put_i32(image, at::xpdermode, o.xpdermode, at::rad_set, rad_bit::xpdermode);
  put_i32(image, at::radaux1, o.radaux1, at::rad_set, rad_bit::radaux1);
  put_i32(image, at::radaux2, o.radaux2, at::rad_set, rad_bit::radaux2);
}

std::vector<std::pair<std::string, std::string>> marked_fields(const PositionImage& image) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const std::size_t word : {at::pos_set, at::ap_set, at::rad_set}) {
    const std::uint32_t bits = load_le_u32(&image[word]);
    for (int bit = 0; bit < 32; ++bit) {
      if ((bits & (1u << bit)) == 0) continue;
      const int offset = marked_field_offset(word, bit);
      if (offset < 0) continue;
      for (const auto& f : position_fields()) {
        if (f.offset == static_cast<std::size_t>(offset)) {
          out.emplace_back(std::string(f.name), describe_field(image, f));
        }
      }
    }
  }
  return out;
}

namespace {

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

// ---- named settings ---------------------------------------------------------

namespace {

using Notes = std::vector<std::string>;

#define NUMBER(member, low, high, unit)                                   \
  [](std::string_view o, std::string_view t, CommandOptions& c, Notes&) { \
    c.member = parse_number(o, t, low, high, unit);                       \
  }
#define RADIO(member, parse)                                                    \
  [](std::string_view o, std::string_view t, CommandOptions& c, Notes& notes) { \
    RadioValue v = parse(o, t);                                                 \
    if (!v.note.empty()) notes.push_back(std::move(v.note));                    \
    c.member = v.wire;                                                          \
  }
#define WHOLE(member, low, high, what)                                    \
  [](std::string_view o, std::string_view t, CommandOptions& c, Notes&) { \
    const std::int32_t v = parse_int32(o, t);                             \
    if (v < (low) || v > (high)) reject(o, t, what);                      \
    c.member = v;                                                         \
  }
#define INTEGER(member, parse) \
  [](std::string_view o, std::string_view t, CommandOptions& c, Notes&) { c.member = parse(o, t); }
#define CHOICE(member, ...)                                               \
  [](std::string_view o, std::string_view t, CommandOptions& c, Notes&) { \
    c.member = choose(o, t, {__VA_ARGS__});                               \
  }

struct Choice {
  std::string_view word;
  std::int32_t value;
};

std::int32_t choose(std::string_view option, std::string_view text,
                    std::initializer_list<Choice> choices) {
  for (const Choice& c : choices) {
    if (c.word == text || std::to_string(c.value) == text) return c.value;
  }
  std::string allowed;
  for (const Choice& c : choices) {
    allowed +=
        (allowed.empty() ? "" : ", ") + std::string(c.word) + " (" + std::to_string(c.value) + ")";
  }
  reject(option, text, "expected one of " + allowed);
}

// The module hands the host a Mach dial as trunc(dial x 100) in double
// precision; 0.78f is 0.7799999714, which would set Mach 0.77. Send the
// nearest float32 that truncates to the hundredths meant.
float mach_dial(std::int32_t hundredths) {
  float f = static_cast<float>(hundredths / 100.0);
  while (std::trunc(static_cast<double>(f) * 100.0) < hundredths) {
    f = std::nextafter(f, std::numeric_limits<float>::infinity());
  }
  return f;
}

const std::vector<Setting>& settings_table() {
  static const std::vector<Setting> table = {
      {"heading",
       "hdgdial",
       "DEGREES",
       "autopilot heading bug, 0 to 360",
       NUMBER(hdgdial, 0, 360, "degrees"),
       {}},
      {"altitude",
       "altdial",
       "FEET",
       "autopilot altitude, -1000 to 60000",
       NUMBER(altdial, -1000, 60000, "feet"),
       {}},
      {"vs",
       "vspeeddial",
       "FPM",
       "autopilot vertical speed, -10000 to 10000 feet a minute",
       NUMBER(vspeeddial, -10000, 10000, "feet per minute"),
       {}},
      {"speed",
       "speeddial",
       "KNOTS",
       "autopilot speed, 0 to 999 (selects the airspeed hold)",
       NUMBER(speed_knots, 0, 999, "knots"),
       {}},
      {"mach",
       "",
       "MACH",
       "autopilot speed as a Mach number in hundredths, 0 to 4 (selects the Mach hold)",
       [](std::string_view o, std::string_view t, CommandOptions& c, Notes&) {
         const double hundredths = double{parse_number(o, t, 0, 4, "(Mach number)")} * 100.0;
         if (std::abs(hundredths - std::round(hundredths)) > 1e-3) {
           reject(o, t, "the module sets Mach in hundredths, such as 0.78");
         }
         c.speed_mach = mach_dial(static_cast<std::int32_t>(std::round(hundredths)));
       },
       {}},
      {"baro",
       "alti",
       "INHG",
       "altimeter setting, inches of mercury 26.00 to 32.00",
       NUMBER(alti, 26, 32, "inches of mercury"),
       {}},
      {"obs1", "obs1p", "DEGREES", "NAV1 course, 0 to 360", NUMBER(obs1p, 0, 360, "degrees"), {}},
      {"obs2", "obs2p", "DEGREES", "NAV2 course, 0 to 360", NUMBER(obs2p, 0, 360, "degrees"), {}},
      {"com1",
       "com1freq",
       "MHZ",
       "COM1 active, 118.000 to 136.975 in 25 kHz channels",
       RADIO(com1freq, parse_com_frequency),
       {}},
      {"com2",
       "com2freq",
       "MHZ",
       "COM2 active, as --com1",
       RADIO(com2freq, parse_com_frequency),
       {}},
      {"com1-standby",
       "com1sfreq",
       "MHZ",
       "COM1 standby, as --com1",
       RADIO(com1sfreq, parse_com_frequency),
       {}},
      {"com2-standby",
       "com2sfreq",
       "MHZ",
       "COM2 standby, as --com1",
       RADIO(com2sfreq, parse_com_frequency),
       {}},
      {"nav1",
       "nav1freq",
       "MHZ",
       "NAV1 active, 108.00 to 117.95 in 50 kHz channels",
       RADIO(nav1freq, parse_nav_frequency),
       {}},
      {"nav2",
       "nav2freq",
       "MHZ",
       "NAV2 active, as --nav1",
       RADIO(nav2freq, parse_nav_frequency),
       {}},
      {"nav1-standby",
       "nav1sfreq",
       "MHZ",
       "NAV1 standby, as --nav1",
       RADIO(nav1sfreq, parse_nav_frequency),
       {}},
      {"nav2-standby",
       "nav2sfreq",
       "MHZ",
       "NAV2 standby, as --nav1",
       RADIO(nav2sfreq, parse_nav_frequency),
       {}},
      {"adf1",
       "adf1freq",
       "KHZ",
       "ADF1 active, whole kHz 190 to 999",
       RADIO(adf1freq, parse_adf_frequency),
       {}},
      {"adf2",
       "adf2freq",
       "KHZ",
       "ADF2 active, as --adf1",
       RADIO(adf2freq, parse_adf_frequency),
       {}},
      {"adf1-standby",
       "adf1sfreq",
       "KHZ",
       "ADF1 standby (remembered and reported back), whole kHz 190 to 1799",
       RADIO(adf1sfreq, parse_adf_standby_frequency),
       {}},
      {"adf2-standby",
       "adf2sfreq",
       "KHZ",
       "ADF2 standby, as --adf1-standby",
       RADIO(adf2sfreq, parse_adf_standby_frequency),
       {}},
      {"squawk",
       "xpderc",
       "CODE",
       "transponder code, four digits each 0 to 7",
       INTEGER(xpderc, parse_squawk),
       {}},
      {"xpdr-mode",
       "xpdermode",
       "MODE",
       "transponder mode (remembered and reported back): off (0), standby (1), on (2) or alt "
       "(3, altitude reporting)",
       CHOICE(xpdermode, {"off", 0}, {"standby", 1}, {"on", 2}, {"alt", 3}),
       {"off", "standby", "on", "alt"}},
      {"radaux1",
       "radaux1",
       "NUMBER",
       "radio value remembered and reported back (whole number)",
       INTEGER(radaux1, parse_int32),
       {}},
      {"radaux2",
       "radaux2",
       "NUMBER",
       "radio value remembered and reported back (whole number)",
       INTEGER(radaux2, parse_int32),
       {}},
      {"mfd-mode",
       "mfdmode",
       "MODE",
       "display mode (remembered and reported back): app (0), vor (1), map (2), nav (3) or pln "
       "(4)",
       CHOICE(mfdmode, {"app", 0}, {"vor", 1}, {"map", 2}, {"nav", 3}, {"pln", 4}),
       {"app", "vor", "map", "nav", "pln"}},
      {"mfd-range",
       "mfdrange",
       "NUMBER",
       "display range (remembered and reported back), a whole number 0 to 100000",
       [](std::string_view o, std::string_view t, CommandOptions& c, Notes&) {
         std::int32_t v = 0;
         const auto [end, error] = std::from_chars(t.data(), t.data() + t.size(), v);
         if (error != std::errc() || end != t.data() + t.size() || v < 0 || v > 100000) {
           reject(o, t, "expected a whole number 0 to 100000");
         }
         c.mfdrange = static_cast<float>(v);
       },
       {}},
      {"mfd-show",
       "mfdshow",
       "BITS",
       "display selection (remembered and reported back): a set of bits, 0 to 65535 (572 until "
       "a peer sets it)",
       WHOLE(mfdshow, 0, 65535, "expected a set of display bits, 0 to 65535"),
       {}},
      {"ap",
       "fdmode",
       "on|fd|off",
       "autopilot: on (2), fd (1: flight director only) or off (0)",
       CHOICE(fdmode, {"on", 2}, {"fd", 1}, {"off", 0}),
       {"on", "fd", "off"}},
      {"hdg-hold",
       "hdgst",
       "on|off",
       "heading hold: turns to --heading while NAV hold is off",
       CHOICE(hdgst, {"on", 2}, {"off", 0}),
       {"on", "off"}},
      {"alt-hold",
       "altst",
       "on|off",
       "altitude hold",
       CHOICE(altst, {"on", 2}, {"off", 0}),
       {"on", "off"}},
      {"loc-hold",
       "locst",
       "on|off",
       "localizer hold",
       CHOICE(locst, {"on", 2}, {"off", 0}),
       {"on", "off"}},
      {"gs-hold",
       "gsst",
       "on|off",
       "glide slope hold",
       CHOICE(gsst, {"on", 2}, {"off", 0}),
       {"on", "off"}},
      {"nav-hold",
       "lnavst",
       "on|off",
       "lateral navigation hold: follows the plan or radio course, overriding heading hold",
       CHOICE(lnavst, {"on", 2}, {"off", 0}),
       {"on", "off"}},
      {"speed-hold",
       "speedst",
       "off|armed|on",
       "speed control: off (0), armed (1) or on (2)",
       CHOICE(speedst, {"off", 0}, {"armed", 1}, {"on", 2}),
       {"off", "armed", "on"}},
      {"nav-source",
       "apsource",
       "gps|nav",
       "navigation source for NAV1: gps (2) or nav (0)",
       CHOICE(apsource, {"gps", 2}, {"nav", 0}),
       {"gps", "nav"}},
  };
  return table;
}

#undef NUMBER
#undef RADIO
#undef WHOLE
#undef INTEGER
#undef CHOICE

constexpr std::size_t kMaxJsonDepth = 16;
constexpr std::size_t kNameChars = 40;

}  // namespace

std::span<const Setting> command_settings() {
  return settings_table();
}

const Setting* find_setting(std::string_view name) {
  if (name.starts_with("--")) name.remove_prefix(2);
  for (const Setting& s : settings_table()) {
    if (s.name == name || (!s.wire.empty() && s.wire == name)) return &s;
  }
  return nullptr;
}

void read_setting(const Setting& setting, std::string_view text, CommandOptions& into,
                  std::vector<std::string>& notes) {
  setting.read("--" + std::string(setting.name), text, into, notes);
}

nlohmann::json parse_json_text(std::istream& in) {
  // The library keeps the last of two equal keys, so {"heading":270,
  // "heading":90} would quietly send 90: the keys of every open object are
  // kept until it closes, and a second one is refused.
  std::vector<std::set<std::string>> open_objects;
  using Event = nlohmann::json::parse_event_t;
  try {
    return nlohmann::json::parse(in, [&](int depth, Event event, nlohmann::json& parsed) {
      if (static_cast<std::size_t>(depth) > kMaxJsonDepth) {
        throw std::invalid_argument("nested deeper than " + std::to_string(kMaxJsonDepth) +
                                    " levels");
      }
      if (event == Event::object_start) {
        open_objects.emplace_back();
      } else if (event == Event::object_end) {
        open_objects.pop_back();
      } else if (event == Event::key && !open_objects.empty()) {
        const std::string& key = parsed.get_ref<const std::string&>();
        if (!open_objects.back().insert(key).second) {
          throw std::invalid_argument("\"" + key.substr(0, kNameChars) + "\" is named twice");
        }
      }
      return true;
    });
  } catch (const nlohmann::json::exception& e) {
    // The library's message quotes the input; keep only where it went wrong.
    std::string what = e.what();
    if (const auto colon = what.find("syntax error"); colon != std::string::npos) {
      what = what.substr(colon);
    }
    if (what.size() > 160) what = what.substr(0, 160) + "...";
    throw std::invalid_argument("not JSON: " + what);
  }
}

CommandOptions read_settings_json(const nlohmann::json& object, std::vector<std::string>& notes) {
  if (!object.is_object()) {
    throw std::invalid_argument("expected a JSON object of settings, got " + describe_json(object));
  }
  CommandOptions into;
  std::vector<const Setting*> named;
  for (const auto& [key, value] : object.items()) {
    const Setting* s = find_setting(key);
    if (s == nullptr || key.starts_with("--")) {
      if (key == "message_id" || key == "version" || key == "Message ID" || key == "Version") {
        throw std::invalid_argument("\"" + key +
                                    "\" is a header field, which the tool writes itself");
      }
      if (key == "pos_set" || key == "ap_set" || key == "rad_set" || key == "acf_set") {
        throw std::invalid_argument("\"" + key +
                                    "\": the tool sets the set words for the settings named "
                                    "(explicit set words: --wire-json, for experts)");
      }
      if (find_position_field(key) != nullptr) {
        throw std::invalid_argument("\"" + key +
                                    "\" is no setting this tool sends (see send --help for "
                                    "the settings; --wire-json writes any field)");
      }
      throw std::invalid_argument("unknown setting \"" + key.substr(0, kNameChars) +
                                  "\" (see send --help)");
    }
    if (std::find(named.begin(), named.end(), s) != named.end()) {
      throw std::invalid_argument("\"" + key + "\": " + std::string(s->name) + " is named twice");
    }
    named.push_back(s);
    std::string text;
    if (value.is_string()) {
      text = value.get<std::string>();
    } else if (value.is_number()) {
      text = value.dump();
    } else {
      throw std::invalid_argument("\"" + key + "\": expected a number or a text, got " +
                                  describe_json(value));
    }
    s->read("\"" + key + "\"", text, into, notes);
  }
  if (into.speed_knots && into.speed_mach) {
    throw std::invalid_argument("names both a speed in knots and a Mach number");
  }
  if (named.empty()) {
    throw std::invalid_argument("names no setting; the module would ignore the command");
  }
  return into;
}

// ---- confirmation -----------------------------------------------------------

namespace {

enum class EchoKind { none, dial, near, exact };

// How a report shows each field a command can mark. Dials: the module hands
// the host a truncated whole number, and the host reports the dial it set
// from that. Settings the host keeps exactly, and the values the module only
// remembers, come back as sent.
EchoKind echo_kind(std::size_t offset) {
  switch (offset) {
    case at::altdial:
    case at::hdgdial:
    case at::vspeeddial:
    case at::obs1p:
    case at::obs2p:
    case at::mfdrange:
      return EchoKind::dial;
    case at::alti:
    case at::speeddial:
      return EchoKind::near;
    case at::fdmode:
    case at::speedismach:
    case at::speedst:
    case at::lnavst:
    case at::hdgst:
    case at::locst:
    case at::altst:
    case at::gsst:
    case at::apsource:
    case at::mfdmode:
    case at::mfdshow:
    case at::nav1freq:
    case at::nav2freq:
    case at::com1freq:
    case at::com2freq:
    case at::adf1freq:
    case at::adf2freq:
    case at::nav1sfreq:
    case at::nav2sfreq:
    case at::com1sfreq:
    case at::com2sfreq:
    case at::adf1sfreq:
    case at::adf2sfreq:
    case at::xpderc:
    case at::xpdermode:
    case at::radaux1:
    case at::radaux2:
      return EchoKind::exact;
    default:
      return EchoKind::none;
  }
}

}  // namespace

std::vector<Echo> echoes_of(const PositionImage& command, std::vector<std::string>& unconfirmable) {
  std::vector<Echo> echoes;
  const bool mach = load_le_i32(&command[at::speedismach]) != 0;
  for (const std::size_t word : {at::pos_set, at::ap_set, at::rad_set}) {
    const std::uint32_t bits = load_le_u32(&command[word]);
    for (int bit = 0; bit < 32; ++bit) {
      if ((bits & (1u << bit)) == 0) continue;
      const int marked = marked_field_offset(word, bit);
      const PositionField* field = nullptr;
      for (const auto& f : position_fields()) {
        if (marked >= 0 && f.offset == static_cast<std::size_t>(marked)) field = &f;
      }
      if (field == nullptr) continue;  // a bit that stands for nothing: the module ignores it
      const std::size_t offset = field->offset;
      const std::string name(field->name);
      char what[64];
      EchoKind kind = echo_kind(offset);
      if (offset == at::speeddial && !mach) kind = EchoKind::dial;  // knots: a dial as the others
      switch (kind) {
        case EchoKind::none:
          unconfirmable.push_back(name);
          break;
        case EchoKind::near: {
          const double want = load_le_f32(&command[offset]);
          // The altimeter travels to the host in sixteenths of a millibar, a
          // Mach setting in hundredths.
          const double tolerance = offset == at::alti ? 0.01 : 0.0051;
          std::snprintf(what, sizeof what, "%s %g", name.c_str(), want);
          echoes.push_back({what, [want, offset, tolerance](const PositionPacket& p) {
                              std::uint8_t image[kPositionPacketBytes];
                              encode_position_packet(p, image);
                              return std::abs(double{load_le_f32(&image[offset])} - want) <=
                                     tolerance;
                            }});
        } break;
        case EchoKind::dial: {
          const double want = std::trunc(double{load_le_f32(&command[offset])});
          std::snprintf(what, sizeof what, "%s %g", name.c_str(), want);
          echoes.push_back({what, [want, offset](const PositionPacket& p) {
                              std::uint8_t image[kPositionPacketBytes];
                              encode_position_packet(p, image);
                              return std::abs(double{load_le_f32(&image[offset])} - want) < 0.5;
                            }});
          break;
        }
        case EchoKind::exact: {
          const std::int32_t want = load_le_i32(&command[offset]);
          std::snprintf(what, sizeof what, "%s %d", name.c_str(), want);
          echoes.push_back({what, [want, offset](const PositionPacket& p) {
                              std::uint8_t image[kPositionPacketBytes];
                              encode_position_packet(p, image);
                              return load_le_i32(&image[offset]) == want;
                            }});
          break;
        }
      }
    }
  }
  return echoes;
}

std::string hex_dump(const std::uint8_t* bytes, std::size_t length) {
  std::string out;
  char cell[24];
  for (std::size_t i = 0; i < length; ++i) {
    if (i % 16 == 0) {
      std::snprintf(cell, sizeof cell, "%04zx:", i);
      out += cell;
    }
    std::snprintf(cell, sizeof cell, " %02x", bytes[i]);
    out += cell;
    if (i % 16 == 15 || i + 1 == length) out += '\n';
  }
  return out;
}

}  // namespace orbitune::peer
