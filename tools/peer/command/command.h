// Commands (message ID 4) as `orbitune-peer send` builds them: named settings
// in pilot's units, checked, converted to wire units and marked with exactly
// the set-word bits the module acts on.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <functional>
#include <nlohmann/json.hpp>
#include <span>
#include "protocol/position_packet.h"
#include "protocol/set_word_bits.h"
#include "tools/peer/stream/datagram.h"

namespace orbitune::peer {

// The set-word bits come from protocol/set_word_bits.h; command.cpp checks
// each autopilot bit against its field's offset.

// Offset of the field that bit `bit` (0..31) of a set word marks, or -1 when
// the bit stands for nothing. `set_word_offset` is position_offset::pos_set,
// ap_set or rad_set.
int marked_field_offset(std::size_t set_word_offset, int bit);

// Values as a user gives them, already checked and in wire units.
struct CommandOptions {
  std::optional<float> hdgdial, altdial, vspeeddial, obs1p, obs2p, alti, mfdrange;
  std::optional<float> speed_knots, speed_mach;  // at most one of them
  std::optional<std::int32_t> fdmode, hdgst, altst, locst, gsst, lnavst, speedst, apsource;
  std::optional<std::int32_t> mfdmode, mfdshow;
  std::optional<std::int32_t> nav1freq, nav2freq, com1freq, com2freq, adf1freq, adf2freq;
  std::optional<std::int32_t> nav1sfreq, nav2sfreq, com1sfreq, com2sfreq, adf1sfreq, adf2sfreq;
  std::optional<std::int32_t> xpderc, xpdermode, radaux1, radaux2;
};

// A zero-filled image with Message ID 4 and the protocol version.
PositionImage new_command_image();

// Writes every option that is present and sets its bits; bits already set
// (from a JSON base) stay set.
void apply_command_options(const CommandOptions& options, PositionImage& image);

// The marked fields of a command, as "name value" pairs in set-word order, for
// the user to see what a command will do.
std::vector<std::pair<std::string, std::string>> marked_fields(const PositionImage& image);

// What a command sets, in the words and units its options take, in the order
// of the options: "heading bug 270°, altitude 5000 ft, HDG hold on". A field
// no setting writes (from --wire-json) is shown by its wire name. `degree` is
// the sign the console shows (console.h's degree_sign()).
std::string describe_command(const PositionImage& image, std::string_view degree);

// The set words of a command in hex: "pos_set 0x00000000 ap_set 0x00002A11
// rad_set 0x00000000".
std::string set_words(const PositionImage& image);

// A radio value read from what a person typed: what goes on the wire, and a
// note when that differs from what was typed (118.025 travels as 11802).
struct RadioValue {
  std::int32_t wire = 0;
  std::string note;  // empty when the wire carries the value as typed
};

// Parsers for the named options. Each throws std::invalid_argument with a
// message that names the option, the value and what would be accepted.
RadioValue parse_nav_frequency(std::string_view option, std::string_view text);
RadioValue parse_com_frequency(std::string_view option, std::string_view text);
RadioValue parse_adf_frequency(std::string_view option, std::string_view text);
RadioValue parse_adf_standby_frequency(std::string_view option, std::string_view text);
std::int32_t parse_squawk(std::string_view option, std::string_view text);
float parse_number(std::string_view option, std::string_view text, double low, double high,
                   std::string_view unit);
std::int32_t parse_int32(std::string_view option, std::string_view text);

// ---- named settings ---------------------------------------------------------

// One setting a command can carry. The option is --NAME; a JSON command names
// it NAME or by the wire field it writes.
// A word an enumerated setting takes, and the value it stands for.
struct Choice {
  std::string_view word;  // "on"
  std::int32_t value;     // 2
};

struct Setting {
  std::string_view name;        // "heading"
  std::string_view label;       // how a pilot calls it: "heading bug"
  std::string_view wire;        // "hdgdial"
  std::string_view value_name;  // how --help shows the value: "DEGREES"
  std::string_view help;
  // Reads the text into `into`; notes for the user go to `notes`.
  void (*read)(const Setting& setting, std::string_view option, std::string_view text,
               CommandOptions& into, std::vector<std::string>& notes);
  std::vector<Choice> choices;  // the words an enumerated setting takes
};
std::span<const Setting> command_settings();
// By option name ("heading", "--heading") or wire name ("hdgdial").
const Setting* find_setting(std::string_view name);

// Reads named settings, in order, the way the options read them.
void read_setting(const Setting& setting, std::string_view text, CommandOptions& into,
                  std::vector<std::string>& notes);

// A JSON command: an object whose keys are setting names (or their wire
// names) and whose values are what the option would take, as a number or a
// text. Header fields, set words and fields no setting writes are refused, as
// is an object naming nothing. Throws std::invalid_argument.
CommandOptions read_settings_json(const nlohmann::json& object, std::vector<std::string>& notes);

// The JSON of a file, standard input or a broker's message, with nesting
// bounded so that no input can exhaust the stack, and a key named twice in
// one object refused rather than the last one silently kept. Throws
// std::invalid_argument with a short message.
nlohmann::json parse_json_text(std::istream& in);

// ---- confirmation -----------------------------------------------------------

// How a position report shows that one marked field of a command took effect.
struct Echo {
  std::string what;  // "hdgdial 270"
  std::function<bool(const PositionPacket&)> seen;
};
// One echo per field the command marks; `unconfirmable` gets the wire names
// of marked fields that no report shows back.
std::vector<Echo> echoes_of(const PositionImage& command, std::vector<std::string>& unconfirmable);

// Lower-case hex, 16 bytes a line, each line led by its offset:
// "0000: 04 00 00 00 10 03 02 10 ...".
std::string hex_dump(const std::uint8_t* bytes, std::size_t length);

}  // namespace orbitune::peer
