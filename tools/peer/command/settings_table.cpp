// The named settings a command can carry: one row per setting, with its
// option name, the wire field it writes, its help text and how its value is
// read. The options of `send`, a JSON command and the MQTT output's commands
// all read through this one table.
#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "tools/peer/command/command.h"
#include "tools/peer/command/reject.h"

namespace orbitune::peer {

namespace {

using Notes = std::vector<std::string>;

#define NUMBER(member, low, high, unit)                                                   \
  [](const Setting&, std::string_view o, std::string_view t, CommandOptions& c, Notes&) { \
    c.member = parse_number(o, t, low, high, unit);                                       \
  }
#define RADIO(member, parse)                                                                    \
  [](const Setting&, std::string_view o, std::string_view t, CommandOptions& c, Notes& notes) { \
    RadioValue v = parse(o, t);                                                                 \
    if (!v.note.empty()) notes.push_back(std::move(v.note));                                    \
    c.member = v.wire;                                                                          \
  }
#define WHOLE(member, low, high, what)                                                    \
  [](const Setting&, std::string_view o, std::string_view t, CommandOptions& c, Notes&) { \
    const std::int32_t v = parse_int32(o, t);                                             \
    if (v < (low) || v > (high)) reject(o, t, what);                                      \
    c.member = v;                                                                         \
  }
#define INTEGER(member, parse)                                                            \
  [](const Setting&, std::string_view o, std::string_view t, CommandOptions& c, Notes&) { \
    c.member = parse(o, t);                                                               \
  }
// An enumerated setting reads its words from its own row's choices.
#define CHOICE(member)                                                                      \
  [](const Setting& s, std::string_view o, std::string_view t, CommandOptions& c, Notes&) { \
    c.member = choose(o, t, s.choices);                                                     \
  }

std::int32_t choose(std::string_view option, std::string_view text,
                    const std::vector<Choice>& choices) {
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
       "heading bug",
       "hdgdial",
       "DEGREES",
       "autopilot heading bug, 0 to 360",
       NUMBER(hdgdial, 0, 360, "degrees"),
       {}},
      {"altitude",
       "altitude",
       "altdial",
       "FEET",
       "autopilot altitude, -1000 to 60000",
       NUMBER(altdial, -1000, 60000, "feet"),
       {}},
      {"vs",
       "vertical speed",
       "vspeeddial",
       "FPM",
       "autopilot vertical speed, -10000 to 10000 feet a minute",
       NUMBER(vspeeddial, -10000, 10000, "feet per minute"),
       {}},
      {"speed",
       "speed",
       "speeddial",
       "KNOTS",
       "autopilot speed, 0 to 999 (selects the airspeed hold)",
       NUMBER(speed_knots, 0, 999, "knots"),
       {}},
      {"mach",
       "speed",
       "",
       "MACH",
       "autopilot speed as a Mach number in hundredths, 0 to 4 (selects the Mach hold)",
       [](const Setting&, std::string_view o, std::string_view t, CommandOptions& c, Notes&) {
         const double hundredths = double{parse_number(o, t, 0, 4, "(Mach number)")} * 100.0;
         if (std::abs(hundredths - std::round(hundredths)) > 1e-3) {
           reject(o, t, "the module sets Mach in hundredths, such as 0.78");
         }
         c.speed_mach = mach_dial(static_cast<std::int32_t>(std::round(hundredths)));
       },
       {}},
      {"baro",
       "altimeter",
       "alti",
       "INHG",
       "altimeter setting, inches of mercury 26.00 to 32.00",
       NUMBER(alti, 26, 32, "inches of mercury"),
       {}},
      {"obs1",
       "NAV1 course",
       "obs1p",
       "DEGREES",
       "NAV1 course, 0 to 360",
       NUMBER(obs1p, 0, 360, "degrees"),
       {}},
      {"obs2",
       "NAV2 course",
       "obs2p",
       "DEGREES",
       "NAV2 course, 0 to 360",
       NUMBER(obs2p, 0, 360, "degrees"),
       {}},
      {"com1",
       "COM1",
       "com1freq",
       "MHZ",
       "COM1 active, 118.000 to 136.975 in 25 kHz channels",
       RADIO(com1freq, parse_com_frequency),
       {}},
      {"com2",
       "COM2",
       "com2freq",
       "MHZ",
       "COM2 active, as --com1",
       RADIO(com2freq, parse_com_frequency),
       {}},
      {"com1-standby",
       "COM1 standby",
       "com1sfreq",
       "MHZ",
       "COM1 standby, as --com1",
       RADIO(com1sfreq, parse_com_frequency),
       {}},
      {"com2-standby",
       "COM2 standby",
       "com2sfreq",
       "MHZ",
       "COM2 standby, as --com1",
       RADIO(com2sfreq, parse_com_frequency),
       {}},
      {"nav1",
       "NAV1",
       "nav1freq",
       "MHZ",
       "NAV1 active, 108.00 to 117.95 in 50 kHz channels",
       RADIO(nav1freq, parse_nav_frequency),
       {}},
      {"nav2",
       "NAV2",
       "nav2freq",
       "MHZ",
       "NAV2 active, as --nav1",
       RADIO(nav2freq, parse_nav_frequency),
       {}},
      {"nav1-standby",
       "NAV1 standby",
       "nav1sfreq",
       "MHZ",
       "NAV1 standby, as --nav1",
       RADIO(nav1sfreq, parse_nav_frequency),
       {}},
      {"nav2-standby",
       "NAV2 standby",
       "nav2sfreq",
       "MHZ",
       "NAV2 standby, as --nav1",
       RADIO(nav2sfreq, parse_nav_frequency),
       {}},
      {"adf1",
       "ADF1",
       "adf1freq",
       "KHZ",
       "ADF1 active, whole kHz 190 to 999",
       RADIO(adf1freq, parse_adf_frequency),
       {}},
      {"adf2",
       "ADF2",
       "adf2freq",
       "KHZ",
       "ADF2 active, as --adf1",
       RADIO(adf2freq, parse_adf_frequency),
       {}},
      {"adf1-standby",
       "ADF1 standby",
       "adf1sfreq",
       "KHZ",
       "ADF1 standby (remembered and reported back), whole kHz 190 to 1799",
       RADIO(adf1sfreq, parse_adf_standby_frequency),
       {}},
      {"adf2-standby",
       "ADF2 standby",
       "adf2sfreq",
       "KHZ",
       "ADF2 standby, as --adf1-standby",
       RADIO(adf2sfreq, parse_adf_standby_frequency),
       {}},
      {"squawk",
       "squawk",
       "xpderc",
       "CODE",
       "transponder code, four digits each 0 to 7",
       INTEGER(xpderc, parse_squawk),
       {}},
      {"xpdr-mode",
       "transponder",
       "xpdermode",
       "MODE",
       "transponder mode (remembered and reported back): off (0), standby (1), on (2) or alt "
       "(3, altitude reporting)",
       CHOICE(xpdermode),
       {{"off", 0}, {"standby", 1}, {"on", 2}, {"alt", 3}}},
      {"radaux1",
       "radio value 1",
       "radaux1",
       "NUMBER",
       "radio value remembered and reported back (whole number)",
       INTEGER(radaux1, parse_int32),
       {}},
      {"radaux2",
       "radio value 2",
       "radaux2",
       "NUMBER",
       "radio value remembered and reported back (whole number)",
       INTEGER(radaux2, parse_int32),
       {}},
      {"mfd-mode",
       "display mode",
       "mfdmode",
       "MODE",
       "display mode (remembered and reported back): app (0), vor (1), map (2), nav (3) or pln "
       "(4)",
       CHOICE(mfdmode),
       {{"app", 0}, {"vor", 1}, {"map", 2}, {"nav", 3}, {"pln", 4}}},
      {"mfd-range",
       "display range",
       "mfdrange",
       "NUMBER",
       "display range (remembered and reported back), a whole number 0 to 100000",
       [](const Setting&, std::string_view o, std::string_view t, CommandOptions& c, Notes&) {
         std::int32_t v = 0;
         const auto [end, error] = std::from_chars(t.data(), t.data() + t.size(), v);
         if (error != std::errc() || end != t.data() + t.size() || v < 0 || v > 100000) {
           reject(o, t, "expected a whole number 0 to 100000");
         }
         c.mfdrange = static_cast<float>(v);
       },
       {}},
      {"mfd-show",
       "display selection",
       "mfdshow",
       "BITS",
       "display selection (remembered and reported back): a set of bits, 0 to 65535 (572 until "
       "a peer sets it)",
       WHOLE(mfdshow, 0, 65535, "expected a set of display bits, 0 to 65535"),
       {}},
      {"ap",
       "autopilot",
       "fdmode",
       "on|fd|off",
       "autopilot: on (2), fd (1: flight director only) or off (0)",
       CHOICE(fdmode),
       {{"on", 2}, {"fd", 1}, {"off", 0}}},
      {"hdg-hold",
       "HDG hold",
       "hdgst",
       "on|off",
       "heading hold: turns to --heading while NAV hold is off",
       CHOICE(hdgst),
       {{"on", 2}, {"off", 0}}},
      {"alt-hold",
       "ALT hold",
       "altst",
       "on|off",
       "altitude hold",
       CHOICE(altst),
       {{"on", 2}, {"off", 0}}},
      {"loc-hold",
       "LOC hold",
       "locst",
       "on|off",
       "localizer hold",
       CHOICE(locst),
       {{"on", 2}, {"off", 0}}},
      {"gs-hold",
       "GS hold",
       "gsst",
       "on|off",
       "glide slope hold",
       CHOICE(gsst),
       {{"on", 2}, {"off", 0}}},
      {"nav-hold",
       "NAV hold",
       "lnavst",
       "on|off",
       "lateral navigation hold: follows the plan or radio course, overriding heading hold",
       CHOICE(lnavst),
       {{"on", 2}, {"off", 0}}},
      {"speed-hold",
       "speed hold",
       "speedst",
       "off|armed|on",
       "speed control: off (0), armed (1) or on (2)",
       CHOICE(speedst),
       {{"off", 0}, {"armed", 1}, {"on", 2}}},
      {"nav-source",
       "NAV source",
       "apsource",
       "gps|nav",
       "navigation source for NAV1: gps (2) or nav (0)",
       CHOICE(apsource),
       {{"gps", 2}, {"nav", 0}}},
  };
  return table;
}

#undef NUMBER
#undef RADIO
#undef WHOLE
#undef INTEGER
#undef CHOICE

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
  setting.read(setting, "--" + std::string(setting.name), text, into, notes);
}
}  // namespace orbitune::peer
