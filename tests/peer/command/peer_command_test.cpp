// Commands as `orbitune-peer send` builds them, checked against the module's
// own decoding: the bytes that --dry-run prints are handed to the module's
// apply_remote_settings over a recording host, and the key events it sends
// must be the ones a pilot's setting means. Also: the checks on values a user
// types, and the errors the program gives for bad input.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "control/remote_control.h"
#include "module/module.h"
#include "protocol/little_endian.h"
#include "tests/peer/support/run_program.h"
#include "tests/support/fake_host.h"
#include "tests/support/fake_platform.h"
#include "tools/peer/cli/peer_app.h"
#include "tools/peer/command/command.h"
#include "tools/peer/stream/position_json.h"

namespace orbitune::peer {
namespace {

using orbitune::testing::run_peer_binary;
using orbitune::testing::run_program;
using KeyEvents = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

// Runs the program in-process with --dry-run and reads back the bytes it printed.
PositionImage dry_run(std::vector<std::string> args) {
  // The subcommand and a target address go in front, so each caller passes only the options. The
  // address must parse, but no socket is opened for a dry run.
  args.insert(args.begin(), {"orbitune-peer", "send", "127.0.0.1"});
  // --dry-run goes last, so the program prints the packet as hex lines instead of sending it.
  // Those lines are what this helper turns back into bytes.
  args.push_back("--dry-run");
  // The pointers point into the strings held by args, which lives until run_peer returns, so argv
  // stays valid for the whole call.
  std::vector<const char*> argv;
  for (const auto& a : args) argv.push_back(a.c_str());
  std::ostringstream out, err;
  // run_peer runs in-process with string streams as its output and error streams. The dump and any
  // error text can then be read directly, without starting the binary.
  const int code = run_peer(static_cast<int>(argv.size()), argv.data(), out, err);
  // EXPECT rather than ASSERT keeps the helper going after a nonzero exit. It still returns an
  // image, and the error stream is attached to the failure message.
  EXPECT_EQ(code, 0) << err.str();
  // The image starts zeroed, so any byte the dump does not reach stays zero when images are
  // compared.
  PositionImage image{};
  std::istringstream lines(out.str());
  std::string line;
  std::size_t n = 0;
  while (std::getline(lines, line)) {
    // A dump line looks like "0160: 00 00 ...". The text after the first colon holds the bytes,
    // and the offset in front is dropped. A line without a colon makes find return npos, npos + 1
    // wraps to 0, and the whole line is read.
    std::istringstream cells(line.substr(line.find(':') + 1));
    unsigned byte = 0;
    // std::hex makes ">>" read "1c" as 28. The inner loop ends at the end of the line or at the
    // first cell that is not hex.
    while (cells >> std::hex >> byte) {
      // n keeps counting past the image's size, so a dump that is too long is never written out of
      // bounds but still fails the count check below.
      if (n < image.size()) image[n] = static_cast<std::uint8_t>(byte);
      ++n;
    }
  }
  // The count must equal the full packet length. A short dump or a long one both fail here, with
  // the printed output attached.
  EXPECT_EQ(n, kPositionPacketBytes) << out.str();
  return image;
}

// Pairs a real Module with fake host, sockets and clock, so the bytes the program builds are
// decoded by the module's own code. The host's preset state fixes which branch the module takes
// for settings that depend on the aircraft's current state.
class ModuleDecoding {
 public:
  // These values decide the expected key events below. With the flight director off, AutopilotOn
  // and FlightDirectorOnly first expect a toggle for it. With the GPS expression at 0,
  // NavSourceGps expects one toggle and NavSourceNavAlreadyThere expects none.
  ModuleDecoding() {
    host.set_var(0x318, 0.0);  // flight director off
    host.set_var(0x7B, 0.0);   // speed control disarmed
    host.set_expression_i32("(A:GPS DRIVES NAV1,Bool)", 0);
  }
  // Decodes one image and returns the key events the fake host has recorded. Each test builds a
  // fresh ModuleDecoding, so the list holds only this image's events.
  KeyEvents apply(const PositionImage& image) {
    apply_remote_settings(module, image.data());
    return host.key_events();
  }

  // The fakes are declared before module on purpose. Members are built in declaration order, so
  // the module receives references to objects that already exist.
  orbitune::testing::FakeHost host;
  orbitune::testing::FakeSockets sockets;
  orbitune::testing::FakeClock clock;
  Module module{host, sockets, clock};
};

// One case: the test's name, the options after "send ADDRESS", and the expected (event, value)
// pairs in the exact order the module sends them.
struct KeyCase {
  const char* what;
  std::vector<std::string> args;
  KeyEvents events;
};

class PeerSendOptionKeyEvents : public ::testing::TestWithParam<KeyCase> {};

// The comparison is vector equality, so both the order of the events and their count must match,
// not just the set.
TEST_P(PeerSendOptionKeyEvents, TheModuleSendsTheHostTheseKeyEvents) {
  ModuleDecoding module;
  EXPECT_EQ(module.apply(dry_run(GetParam().args)), GetParam().events);
}

// The values show the module's encodings. -500 becomes 2^32 - 500 = 0xFFFFFE0C. A radio
// frequency's digits after its leading 1 appear as hex digits: 118.50 gives 0x1850, 118.025 gives
// 0x1802, and 108.00 gives 0x0800. An ADF frequency sits in the upper half-word, so 353 gives
// 0x03530000.
const KeyCase kKeyCases[] = {
    // The demo's command: altitude dial, heading dial, then the two holds, in
    // the module's step order.
    {"HeadingAltitudeAndHolds",
     {"--heading", "270", "--altitude", "5000", "--alt-hold", "on", "--hdg-hold", "on"},
     {{0x1024C, 5000}, {0x101FA, 270}, {0x10110, 0}, {0x1023A, 0}}},
    // A negative vertical speed travels in two's complement.
    {"VerticalSpeed", {"--vs", "-500"}, {{0x101F4, 0xFFFFFE0C}}},
    // Knots: the Mach hold is released first, then the airspeed hold engaged
    // and its dial set.
    {"SpeedInKnots", {"--speed", "250"}, {{0x10232, 0}, {0x1022F, 1}, {0x101F5, 250}}},
    // Mach: the Mach dial in hundredths.
    {"SpeedAsMach", {"--mach", "0.5"}, {{0x1022F, 0}, {0x10232, 1}, {0x101F6, 50}}},
    // 0.78 as a float32 is 0.77999997: the module would set Mach 0.77.
    {"MachThatAFloatWouldShorten", {"--mach", "0.78"}, {{0x1022F, 0}, {0x10232, 1}, {0x101F6, 78}}},
    {"MachOneDecimal", {"--mach", "0.7"}, {{0x1022F, 0}, {0x10232, 1}, {0x101F6, 70}}},
    // 29.92 inHg in sixteenths of a millibar.
    {"Altimeter", {"--baro", "29.92"}, {{0x101F8, 16209}}},
    {"Com1", {"--com1", "118.50"}, {{0x100AB, 0x1850}}},
    // A 25 kHz channel travels as its hundredths.
    {"Com1TwentyFiveKilohertz", {"--com1", "118.025"}, {{0x100AB, 0x1802}}},
    {"Com2TopOfBand", {"--com2", "136.975"}, {{0x1038A, 0x3697}}},
    {"Nav1", {"--nav1", "113.80"}, {{0x100AC, 0x1380}}},
    {"Nav2BottomOfBand", {"--nav2", "108.00"}, {{0x100AD, 0x0800}}},
    {"StandbyFrequencies",
     {"--com1-standby", "121.90", "--nav1-standby", "110.50"},
     {{0x1038F, 0x1050}, {0x10343, 0x2190}}},
    {"Adf1", {"--adf1", "353"}, {{0x103AF, 0x03530000}}},
    {"Adf2", {"--adf2", "999"}, {{0x103FC, 0x09990000}}},
    {"SquawkEmergency", {"--squawk", "7700"}, {{0x100B3, 0x7700}}},
    // A leading zero digit: code 0400 is the decimal number 400.
    {"SquawkLeadingZero", {"--squawk", "0400"}, {{0x100B3, 0x0400}}},
    // With the flight director off: switch it on, then engage the autopilot.
    {"AutopilotOn", {"--ap", "on"}, {{0x102F0, 0}, {0x10100, 0}}},
    {"FlightDirectorOnly", {"--ap", "fd"}, {{0x102F0, 0}, {0x100FF, 0}}},
    {"AutopilotOff", {"--ap", "off"}, {{0x100FF, 0}}},
    {"HoldsOn",
     {"--loc-hold", "on", "--gs-hold", "on", "--nav-hold", "on"},
     {{0x1010D, 0}, {0x1010E, 0}, {0x10113, 0}}},
    {"HoldsOff",
     {"--loc-hold", "off", "--alt-hold", "off", "--gs-hold", "off", "--hdg-hold", "off",
      "--nav-hold", "off"},
     {{0x10115, 0}, {0x10118, 0}, {0x10116, 0}, {0x1023B, 0}, {0x1011B, 0}}},
    // Armed: the arm flag flips on, both holds stay released.
    {"SpeedHoldArmed", {"--speed-hold", "armed"}, {{0x10144, 0}, {0x10232, 0}, {0x1022F, 0}}},
    // GPS asked for while the host's NAV receiver drives NAV1: one toggle.
    {"NavSourceGps", {"--nav-source", "gps"}, {{0x10347, 0}}},
    // NAV asked for while it already drives NAV1: nothing to toggle.
    {"NavSourceNavAlreadyThere", {"--nav-source", "nav"}, {}},
    {"CourseSelectors", {"--obs1", "123.7", "--obs2", "45"}, {{0x100B4, 123}, {0x100B5, 45}}},
};
// The name generator makes each case's "what" its test name, so every name must be unique and made
// only of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, PeerSendOptionKeyEvents, ::testing::ValuesIn(kKeyCases),
                         [](const auto& info) { return std::string(info.param.what); });

// These options fill fields the module only stores in its remote_settings record. The test reads
// that record directly and also checks that no key event was sent.
TEST(PeerSendCommand, RememberedValuesReachTheModulesRecordWithoutKeyEvents) {
  ModuleDecoding module;
  const KeyEvents events = module.apply(dry_run(
      {"--mfd-range", "2", "--mfd-mode", "nav", "--mfd-show", "601", "--adf1-standby", "1500",
       "--adf2-standby", "190", "--xpdr-mode", "alt", "--radaux1", "7", "--radaux2", "-9"}));
  EXPECT_TRUE(events.empty());
  // remote_settings is a public member of Module, reached through the wrapper's module member.
  // This test depends on that access.
  const RemoteSettings& r = module.module.remote_settings;
  EXPECT_EQ(r.mfdrange, 2);
  // The option text becomes its number. "nav" is 3 for the MFD mode, and "alt" is 3 in the
  // transponder list "off (0), standby (1), on (2), alt (3)" that the program's errors quote.
  EXPECT_EQ(r.mfdmode, 3);
  EXPECT_EQ(r.mfdshow, 601);
  EXPECT_EQ(r.adf1sfreq, 1500);
  EXPECT_EQ(r.adf2sfreq, 190);
  EXPECT_EQ(r.xpdermode, 3);
  EXPECT_EQ(r.radaux1, 7);
  EXPECT_EQ(r.radaux2, -9);
}

// The expected image is built byte by byte, so any difference in header, offsets, float encoding
// or set-word bits fails here. Every byte not listed must stay zero.
TEST(PeerSendCommand, DemoCommandMatchesAHandMadeByteImage) {
  PositionImage want{};
  // Each entry is an offset and four little-endian bytes. 5000.0f is 0x459C4000, stored as 00 40
  // 9C 45. In ap_set, 0x0811 covers altdial, hdgdial and hdgst (the JSON test reads 0x00200811
  // with mfdmode added), so 0x2000 is the alt-hold bit.
  const std::pair<std::size_t, std::array<std::uint8_t, 4>> bytes[] = {
      {0, {0x04, 0x00, 0x00, 0x00}},    // Message ID 4
      {4, {0x10, 0x03, 0x02, 0x10}},    // Version 0x10020310
      {152, {0x00, 0x40, 0x9C, 0x45}},  // altdial 5000.0f
      {168, {0x00, 0x00, 0x87, 0x43}},  // hdgdial 270.0f
      {196, {0x02, 0x00, 0x00, 0x00}},  // hdgst 2
      {204, {0x02, 0x00, 0x00, 0x00}},  // altst 2
      {364, {0x11, 0x28, 0x00, 0x00}},  // ap_set 0x2811
  };
  // Only the listed words are copied in. All other bytes keep their zero, so the comparison also
  // proves the options write nothing else.
  for (const auto& [offset, four] : bytes) {
    for (std::size_t i = 0; i < 4; ++i) want[offset + i] = four[i];
  }
  EXPECT_EQ(
      dry_run({"--heading", "270", "--altitude", "5000", "--alt-hold", "on", "--hdg-hold", "on"}),
      want);
}

// The settings file may mix option names (heading, hdg-hold, mfd-mode) with a wire name (altdial).
// Numbers and text are both accepted, and the result must equal the image the matching options
// build.
TEST(PeerSendCommand, JsonSettingsBuildTheBytesTheSameOptionsBuild) {
  const std::string path = ::testing::TempDir() + "peer_settings.json";
  // The file is written and closed by the end of this statement, because the temporary ofstream is
  // destroyed there, before dry_run reads it.
  std::ofstream(path) << R"({"heading": 90.5, "com1": "118.025", "hdg-hold": "on",
                             "squawk": "1200", "mfd-mode": "map", "altdial": 5000})";
  const PositionImage from_json = dry_run({"--json-file", path});
  EXPECT_EQ(from_json, dry_run({"--heading", "90.5", "--com1", "118.025", "--hdg-hold", "on",
                                "--squawk", "1200", "--mfd-mode", "map", "--altitude", "5000"}));
  EXPECT_EQ(load_le_u32(&from_json[364]), 0x00200811u);  // altdial, hdgdial, hdgst, mfdmode
  // The radio set word gets com1freq and xpderc. The transponder bit, 0x00400000, matches the
  // rad_set of 4194304 used in the wire JSON test.
  EXPECT_EQ(load_le_u32(&from_json[368]), 0x00400400u);  // com1freq, xpderc
  // 118.025 is stored in hundredths of a MHz, truncated to 11802. This matches the COM parser case
  // that notes it "goes on the wire as 118.02".
  EXPECT_EQ(load_le_i32(&from_json[288]), 11802);
  // Options given as well apply on top of the file.
  const PositionImage both = dry_run({"--json-file", path, "--heading", "180"});
  EXPECT_EQ(load_le_f32(&both[168]), 180.0f);
  // The set word is unchanged, because the heading bit was already set by the file.
  EXPECT_EQ(load_le_u32(&both[364]), 0x00200811u);
}

// With --wire-json the file gives raw wire fields, set words included (ap_set as the hex text
// "0x10"). Options then add their own values and bits without clearing the file's.
TEST(PeerSendCommand, WireJsonIsTheBaseAndOptionsAddTheirBits) {
  const std::string path = ::testing::TempDir() + "peer_command.json";
  std::ofstream(path) << R"({"ap_set": "0x10", "hdgdial": 90.5, "Tailno": "N123AB",
                             "rad_set": 4194304, "xpderc": 1200})";
  const PositionImage image = dry_run({"--wire-json", path, "--com1", "121.90"});
  EXPECT_EQ(load_le_i32(&image[0]), 4);
  // ap_set stays exactly 0x10 because --com1 marks its bit in the radio set word, not in ap_set.
  EXPECT_EQ(load_le_u32(&image[364]), 0x10u);
  EXPECT_EQ(load_le_f32(&image[168]), 90.5f);
  // The tail number is text in the 8-byte field at offset 8, read back up to its length.
  EXPECT_EQ(text_field(&image[8], 8), "N123AB");
  // 4194304 is 0x00400000 for xpderc, and --com1 ORs in 0x400 for com1freq, giving 0x00400400.
  EXPECT_EQ(load_le_u32(&image[368]), 0x00400400u);  // xpderc from JSON, com1freq from the option
  EXPECT_EQ(load_le_i32(&image[288]), 12190);
  ModuleDecoding module;
  // The module truncates 90.5 to 90, encodes 121.90 as 0x2190 and 1200 as 0x1200. The tail number
  // produces no key event.
  EXPECT_EQ(module.apply(image), (KeyEvents{{0x101FA, 90}, {0x100AB, 0x2190}, {0x100B3, 0x1200}}));
}

using Parser = std::int32_t (*)(std::string_view, std::string_view, std::string&);

// The parsers as one shape: the wire value, and the note for the user.
template <RadioValue (*parse)(std::string_view, std::string_view)>
std::int32_t radio(std::string_view option, std::string_view text, std::string& note) {
  // Keeps the parser's wire value and hands its note back through the out-parameter, so every
  // parser fits the one Parser signature.
  RadioValue v = parse(option, text);
  note = v.note;
  return v.wire;
}
std::int32_t squawk(std::string_view option, std::string_view text, std::string& note) {
  // parse_squawk gives no note, so the note is cleared. This keeps an empty-message case
  // meaningful even if note held text before.
  note.clear();
  return parse_squawk(option, text);
}
// Each instantiation turns a RadioValue parser into a plain function pointer that fits the Parser
// field of ParseCase.
constexpr Parser parse_nav = radio<parse_nav_frequency>;
constexpr Parser parse_com = radio<parse_com_frequency>;
constexpr Parser parse_adf = radio<parse_adf_frequency>;
constexpr Parser parse_adf_standby = radio<parse_adf_standby_frequency>;

struct ParseCase {
  const char* what;
  Parser parse;
  const char* text;
  std::int32_t want;    // -1: rejected
  const char* message;  // part of the error, or of the note; "" for neither
};

class PeerOptionParsers : public ::testing::TestWithParam<ParseCase> {};

// A case either expects rejection, with the message inside the invalid_argument text, or a wire
// value plus a note that is either empty or contains the message.
TEST_P(PeerOptionParsers, AcceptChannelsAndRejectTheRest) {
  const ParseCase& c = GetParam();
  std::string note;
  // Rejection must come as std::invalid_argument. Any other exception type is not caught here and
  // fails the test as unexpected.
  if (c.want < 0) {
    try {
      // "--x" is passed as the option name. Expected messages are matched as substrings, so none
      // of them depends on how the name is quoted.
      c.parse("--x", c.text, note);
      // FAIL() returns from the test, so an accepted value is reported once and the catch is
      // skipped.
      FAIL() << "accepted " << c.text;
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  } else {
    EXPECT_EQ(c.parse("--x", c.text, note), c.want) << c.text;
    // An empty expected message demands an empty note. Otherwise the note must contain the
    // message, as for COM channels whose 25 kHz digit is dropped.
    if (*c.message == 0) {
      EXPECT_EQ(note, "") << c.text;
    } else {
      EXPECT_NE(note.find(c.message), std::string::npos) << note;
    }
  }
}

// NAV takes 50 kHz channels from 108.00 to 117.95 and stores hundredths (113.8 gives 11380). COM
// takes 25 kHz channels and stores hundredths, so 118.025 and 118.02 both give 11802 with a note.
// ADF takes whole kHz up to 999, or 1799 for standby. A squawk's four octal digits are read as a
// decimal number (7777 gives 7777).
const ParseCase kParseCases[] = {
    {"NavBottom", parse_nav, "108.00", 10800, ""},
    {"NavTop", parse_nav, "117.95", 11795, ""},
    {"NavOneDecimal", parse_nav, "113.8", 11380, ""},
    {"NavFiftyKilohertzChannel", parse_nav, "108.05", 10805, ""},
    {"NavBelowBand", parse_nav, "107.95", -1, "108.00 to 117.95 MHz"},
    {"NavAboveBand", parse_nav, "117.96", -1, "108.00 to 117.95 MHz"},
    {"NavBetweenChannels", parse_nav, "108.03", -1, "nearest channels 108.00 and 108.05"},
    {"NavThreeDecimalsOffChannel", parse_nav, "113.805", -1, "113.80 and 113.85"},
    {"NavThreeDecimalsOnChannel", parse_nav, "113.850", 11385, ""},
    {"ComBottom", parse_com, "118.000", 11800, ""},
    {"ComTop", parse_com, "136.975", 13697, "goes on the wire as 136.97"},
    {"ComTwentyFiveKilohertz", parse_com, "118.025", 11802, "goes on the wire as 118.02"},
    {"ComAsTheRadioShowsIt", parse_com, "118.02", 11802, "tunes that as 118.025"},
    {"ComSeventyFive", parse_com, "118.07", 11807, "118.075"},
    {"ComEightPointThreeStep", parse_com, "118.005", -1, "nearest channels 118.000 and 118.025"},
    {"ComOffChannel", parse_com, "118.013", -1, "nearest channels 118.000 and 118.025"},
    {"ComTwoDecimalsOffChannel", parse_com, "118.03", -1, "118.025 and 118.050"},
    {"ComAboveBand", parse_com, "136.980", -1, "118.000 to 136.975 MHz"},
    {"ComBelowBand", parse_com, "117.99", -1, "118.000 to 136.975 MHz"},
    {"ComFourDecimals", parse_com, "118.0000", -1, "expected a frequency in MHz"},
    {"ComNotANumber", parse_com, "abc", -1, "expected a frequency in MHz"},
    {"ComTwoPoints", parse_com, "118.5.0", -1, "expected a frequency"},
    {"ComNegative", parse_com, "-118.50", -1, "expected a frequency"},
    {"AdfBottom", parse_adf, "190", 190, ""},
    {"AdfTopTheModuleCanTune", parse_adf, "999", 999, ""},
    {"AdfWholeKilohertzWritten", parse_adf, "353.0", 353, ""},
    {"AdfWithThousandsDigit", parse_adf, "1000", -1, "190 to 999 kHz"},
    {"AdfBelowBand", parse_adf, "189", -1, "190 to 999 kHz"},
    {"AdfHalfKilohertz", parse_adf, "353.5", -1, "nearest channels 353 and 354 kHz"},
    {"AdfStandbyTop", parse_adf_standby, "1799", 1799, ""},
    {"AdfStandbyAboveBand", parse_adf_standby, "1800", -1, "190 to 1799 kHz"},
    {"SquawkAllSevens", squawk, "7777", 7777, ""},
    {"SquawkZeros", squawk, "0000", 0, ""},
    {"SquawkDigitEight", squawk, "7800", -1, "each 0 to 7"},
    {"SquawkThreeDigits", squawk, "770", -1, "four digits"},
    {"SquawkFiveDigits", squawk, "07700", -1, "four digits"},
};
// Case names become test names, as for the key-event cases.
INSTANTIATE_TEST_SUITE_P(Cases, PeerOptionParsers, ::testing::ValuesIn(kParseCases),
                         [](const auto& info) { return std::string(info.param.what); });

struct JsonErrorCase {
  const char* what;
  const char* json;
  const char* message;  // part of the error
};

class PeerJsonFieldErrors : public ::testing::TestWithParam<JsonErrorCase> {};

// Besides naming the field, each rejection must leave the image exactly as it was. A bad field
// must not partly change the command.
TEST_P(PeerJsonFieldErrors, NameTheFieldAndLeaveOtherBytesAlone) {
  // new_command_image supplies the program's starting image, so the unchanged check covers its
  // header bytes, not only zeros.
  PositionImage image = new_command_image();
  const PositionImage before = image;
  try {
    apply_json_to_position_image(nlohmann::json::parse(GetParam().json), image.data());
    FAIL() << "accepted " << GetParam().json;
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find(GetParam().message), std::string::npos) << e.what();
  }
  // This runs after the catch as well, so the unchanged check applies to every case.
  EXPECT_EQ(image, before);
}

// These are wire-level names, so the option name "heading" is unknown here. 2147483648 is 2^31,
// one past the int32 maximum. -1 cannot be an unsigned set word. 1e39 exceeds the float32 maximum
// of about 3.4e38. "N1234567X" has 9 characters against 8.
const JsonErrorCase kJsonErrors[] = {
    {"UnknownName", R"({"heading": 270})", "unknown field \"heading\""},
    {"TextForANumber", R"({"hdgdial": "270"})", "\"hdgdial\": expected a number"},
    {"FractionForAnInteger", R"({"fdmode": 1.5})", "\"fdmode\": expected an integer"},
    {"IntegerTooLarge", R"({"xpderc": 2147483648})", "\"xpderc\": 2147483648 does not fit"},
    {"NegativeSetWord", R"({"ap_set": -1})", "\"ap_set\": -1 does not fit"},
    {"BadHexSetWord", R"({"ap_set": "0x1G"})", "\"ap_set\": \"0x1G\" is not an integer"},
    {"TextTooLong", R"({"Tailno": "N1234567X"})", "\"Tailno\": \"N1234567X\" is longer than 8"},
    {"FloatOutOfRange", R"({"ias": 1e39})", "\"ias\": out of the range"},
    {"NotAnObject", R"([1, 2])", "expected a JSON object"},
};
INSTANTIATE_TEST_SUITE_P(Cases, PeerJsonFieldErrors, ::testing::ValuesIn(kJsonErrors),
                         [](const auto& info) { return std::string(info.param.what); });

// The reader every JSON command goes through (files, standard input, the
// broker): a key twice in one object is refused wherever the object sits,
// since the parser alone would keep the last and send it; the same key in
// different objects is two keys.
TEST(PeerJsonText, AKeyTwiceInOneObjectIsRefused) {
  struct Case {
    const char* json;
    const char* error;  // null: accepted
  };
  // A duplicate is found at any depth and inside arrays. The same key in different objects passes
  // (the fifth case). heading and hdgdial are different keys at this stage and are left to
  // read_settings_json.
  const Case cases[] = {
      {R"({"heading":270,"heading":90})", "\"heading\" is named twice"},
      {R"({"heading":270,"hdg-hold":"on","heading":270})", "\"heading\" is named twice"},
      {R"({"a":{"b":1,"b":2}})", "\"b\" is named twice"},
      {R"([{"b":1},{"b":1,"c":{"d":[{"b":1,"b":1}]}}])", "\"b\" is named twice"},
      {R"({"b":{"b":{"b":1}},"c":[{"b":1},{"b":2}]})", nullptr},
      {R"({"heading":270,"hdgdial":90})",
       nullptr},  // two names of one setting: read_settings_json's
  };
  for (const Case& c : cases) {
    // Each case gets its own stream, so one case's leftover input never reaches the next.
    std::istringstream in(c.json);
    if (c.error == nullptr) {
      EXPECT_NO_THROW(parse_json_text(in)) << c.json;
      continue;
    }
    try {
      parse_json_text(in);
      // ADD_FAILURE rather than FAIL lets the loop go on, so one accepted case does not hide the
      // rest.
      ADD_FAILURE() << "accepted " << c.json;
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
    }
  }
}

// word is the offset of a set word in the packet and bit is a bit in it. offset is the packet
// offset of the field that bit marks.
struct MarkedCase {
  std::size_t word;
  int bit;
  int offset;  // -1: the bit stands for nothing
};

// The cases trace each group's rule. In word 360, bits 0 to 2 are 8-byte fields from 64 and later
// bits are 4-byte fields from 88, so bit 14 gives 88 + 11 * 4 = 132. In word 368, bit 26 gives 248
// + 26 * 4 = 352. Word 364 swaps bits 22 and 23.
TEST(PeerMarkedFieldOffset, FollowsEachGroupsBitRule) {
  constexpr MarkedCase kCases[] = {
      {360, 0, 64},    // lat, the first float64
      {360, 2, 80},    // elev, the last float64
      {360, 3, 88},    // theta, the first float32 after them
      {360, 14, 132},  // alti
      {360, 18, 148},  // otemp, the last field of the group
      {360, 19, -1},   // beyond the group
      {364, 21, 236},  // mfdmode
      {364, 22, 244},  // mfdrange: bits 22 and 23 are swapped against the offsets
      {364, 23, 240},  // mfdshow
      {364, 24, -1},   // beyond the group
      {368, 0, 248},   // nav1pwr
      {368, 26, 352},  // radaux2
      {368, 27, -1},   // beyond the group
      {356, 0, -1},    // acf_set defines no bit
  };
  for (const auto& c : kCases) {
    // The word and bit go into the failure message, so a miss names its case even though all cases
    // run in one test.
    EXPECT_EQ(marked_field_offset(c.word, c.bit), c.offset) << c.word << " bit " << c.bit;
  }
}

// ---- the program itself --------------------------------------------------------

struct BadInputCase {
  // The program runs with these arguments. Every word must appear in standard error, and
  // stdin_text is the input for cases that read "-" as a file.
  const char* what;
  std::vector<std::string> args;
  int exit_code;
  std::vector<const char*> words;  // each must be in standard error
  const char* stdin_text = "";
};

class PeerBadInput : public ::testing::TestWithParam<BadInputCase> {};

// Nothing here opens a socket: every case is refused before one is needed.
TEST_P(PeerBadInput, RefusedWithAMessageThatSaysWhatIsWrong) {
  // run_peer_binary runs the built program with the given arguments and input and returns its exit
  // code and both output streams.
  const auto run = run_peer_binary(GetParam().args, GetParam().stdin_text);
  EXPECT_EQ(run.exit_code, GetParam().exit_code) << run.err;
  for (const char* word : GetParam().words) {
    EXPECT_NE(run.err.find(word), std::string::npos) << word << "\n" << run.err;
  }
  // A refused command prints nothing to standard output, not even part of a dry-run dump.
  EXPECT_EQ(run.out, "");
  // The cap holds even for the 100000-character value, which the message must quote only in short
  // form.
  EXPECT_LT(run.err.size(), 1000u) << "the message quotes too much of the input";
}

// 50000 nested arrays, far past the 16 levels the program accepts. These strings sit at namespace
// scope before kBadInputs, so they are built first and their c_str pointers stay valid for every
// case.
const std::string kDeepJson = std::string(50000, '[') + std::string(50000, ']');
const std::string kLongText = R"({"ap_set": 16, "hdgdial": ")" + std::string(100000, 'x') + "\"}";

// Every case exits with 2. Where no port is given, the message shows the default the program
// filled in: 10110 for --nmea, 4000 for --gdl90. The two same-broker cases show that an omitted
// MQTT port counts as 1883 and that LOCALHOST counts as 127.0.0.1.
const BadInputCase kBadInputs[] = {
    {"ComOutsideBand",
     {"send", "127.0.0.1", "--com1", "140.00"},
     2,
     {"--com1 140.00: COM frequencies run from 118.000 to 136.975 MHz"}},
    {"ComEightPointThreeChannel",
     {"send", "127.0.0.1", "--com1", "118.005", "--dry-run"},
     2,
     {"--com1 118.005", "not a channel", "118.000 and 118.025"}},
    {"ComOffChannel",
     {"send", "127.0.0.1", "--com2-standby", "118.013", "--dry-run"},
     2,
     {"--com2-standby 118.013", "118.000 and 118.025"}},
    {"NavOutsideBand",
     {"send", "127.0.0.1", "--nav1", "118.00"},
     2,
     {"--nav1 118.00: NAV frequencies run from 108.00 to 117.95 MHz"}},
    {"NavOffChannel", {"send", "127.0.0.1", "--nav2", "110.32"}, 2, {"110.30 and 110.35"}},
    {"AdfOutsideWhatTheModuleTunes",
     {"send", "127.0.0.1", "--adf1", "1200"},
     2,
     {"--adf1 1200: ADF frequencies that the module can tune run from 190 to 999 kHz"}},
    {"AdfFraction", {"send", "127.0.0.1", "--adf1", "353.5"}, 2, {"353 and 354 kHz"}},
    {"SquawkDigitOverSeven",
     {"send", "127.0.0.1", "--squawk", "7780"},
     2,
     {"--squawk 7780: a squawk code has four digits, each 0 to 7"}},
    {"HeadingOutOfRange",
     {"send", "127.0.0.1", "--heading", "400"},
     2,
     {"--heading 400: expected 0"}},
    {"HeadingNotANumber", {"send", "127.0.0.1", "--heading", "west"}, 2, {"expected a number"}},
    {"MfdRangeFraction",
     {"send", "127.0.0.1", "--mfd-range", "1.5"},
     2,
     {"--mfd-range 1.5", "whole number"}},
    {"XpdrModeOutsideItsMeanings",
     {"send", "127.0.0.1", "--xpdr-mode", "9"},
     2,
     {"--xpdr-mode 9", "off (0), standby (1), on (2), alt (3)"}},
    {"MfdModeOutsideItsMeanings",
     {"send", "127.0.0.1", "--mfd-mode", "radar"},
     2,
     {"--mfd-mode radar", "app (0)", "pln (4)"}},
    {"MfdShowOutsideItsBits", {"send", "127.0.0.1", "--mfd-show", "70000"}, 2, {"0 to 65535"}},
    {"UnknownOption", {"send", "127.0.0.1", "--flaps", "10"}, 2, {"--flaps"}},
    {"UnknownOptionOfWatch", {"watch", "--colour"}, 2, {"--colour"}},
    {"JsonWithPlain", {"watch", "--json", "--plain"}, 2, {"--json", "excludes", "--plain"}},
    {"UnknownSubcommand",
     {"fly"},
     2,
     // Every subcommand is in the list it offers.
     {"unknown subcommand \"fly\"", "watch", "send", "request", "relay", "replay", "ini", "map",
      "export", "log"}},
    {"NoSubcommand", {}, 2, {"A subcommand is required"}},
    {"HoldNotOnOrOff", {"send", "127.0.0.1", "--alt-hold", "yes"}, 2, {"--alt-hold yes", "on (2)"}},
    {"SpeedAndMach", {"send", "127.0.0.1", "--speed", "250", "--mach", "0.8"}, 2, {"excludes"}},
    {"MachBeyondHundredths",
     {"send", "127.0.0.1", "--mach", "0.785"},
     2,
     {"--mach 0.785", "hundredths"}},
    {"JsonSpeedAndMach",
     {"send", "127.0.0.1", "--json-file", "-"},
     2,
     {"both a speed in knots and a Mach number"},
     R"({"speed": 250, "mach": 0.8})"},
    {"NothingToSend", {"send", "127.0.0.1"}, 2, {"nothing to send"}},
    {"PortOutOfRange",
     {"send", "127.0.0.1:70000", "--heading", "90"},
     2,
     {"port must be 1 to 65535"}},
    {"JsonNotJson", {"send", "127.0.0.1", "--json-file", "-"}, 2, {"--json-file -: not JSON"}},
    {"JsonFileMissing",
     {"send", "127.0.0.1", "--json-file", "/nonexistent/command.json"},
     2,
     {"/nonexistent/command.json: cannot open it"}},
    {"JsonNamesNothing", {"send", "127.0.0.1", "--json-file", "-"}, 2, {"names no setting"}, "{}"},
    {"JsonSettingOutOfRange",
     {"send", "127.0.0.1", "--json-file", "-"},
     2,
     {"\"hdgdial\" 400: expected 0 to 360 degrees"},
     R"({"hdgdial": 400})"},
    {"JsonExplicitSetWord",
     {"send", "127.0.0.1", "--json-file", "-"},
     2,
     {"\"ap_set\"", "--wire-json"},
     R"({"hdgdial": 45, "ap_set": 16})"},
    {"JsonHeaderField",
     {"send", "127.0.0.1", "--json-file", "-"},
     2,
     {"\"message_id\" is a header field"},
     R"({"message_id": 1, "heading": 90})"},
    {"JsonOldHeaderName",
     {"send", "127.0.0.1", "--json-file", "-"},
     2,
     {"\"Message ID\" is a header field"},
     R"({"Message ID": 1, "heading": 90})"},
    {"WireJsonHeaderField",
     {"send", "127.0.0.1", "--wire-json", "-"},
     2,
     {"--wire-json -: \"message_id\" is a header field"},
     R"({"message_id": 1, "ap_set": 16, "hdgdial": 90})"},
    {"WireJsonMarkingNothing",
     {"send", "127.0.0.1", "--wire-json", "-"},
     2,
     {"marks no field", "ignore it"},
     R"({"hdgdial": 90})"},
    {"JsonFieldNoSettingWrites",
     {"send", "127.0.0.1", "--json-file", "-"},
     2,
     {"\"lat\" is no setting"},
     R"({"lat": 47.5})"},
    {"JsonValueOfTheWrongType",
     {"send", "127.0.0.1", "--json-file", "-"},
     2,
     {"\"heading\": expected a number or a text, got array [...]"},
     R"({"heading": [270]})"},
    {"JsonKeyTwice",
     {"send", "127.0.0.1", "--json-file", "-", "--dry-run"},
     2,
     {"--json-file -: \"heading\" is named twice"},
     R"({"heading": 270, "heading": 90})"},
    {"WireJsonKeyTwice",
     {"send", "127.0.0.1", "--wire-json", "-", "--dry-run"},
     2,
     {"--wire-json -: \"hdgdial\" is named twice"},
     R"({"ap_set": 16, "hdgdial": 270, "hdgdial": 90})"},
    {"JsonNestedBeyondReason",
     {"send", "127.0.0.1", "--json-file", "-"},
     2,
     {"nested deeper than 16 levels"},
     kDeepJson.c_str()},
    {"WireJsonLongValueQuotedShort",
     {"send", "127.0.0.1", "--wire-json", "-"},
     2,
     {"\"hdgdial\": expected a number, got string \"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx..."},
     kLongText.c_str()},
    {"ConfirmWhatNoReportShows",
     {"send", "127.0.0.1", "--wire-json", "-", "--confirm", "2"},
     2,
     {"--confirm: no position packet reports theta back", "nothing sent"},
     R"({"pos_set": 8, "theta": 5})"},
    {"MapListenNotAnAddress",
     {"map", "--listen", "example.org:8080"},
     2,
     {"--listen \"example.org:8080\"", "IPv4 address", "127.0.0.1:8080"}},
    {"MapListenPortOutOfRange",
     {"map", "--listen", "127.0.0.1:65536"},
     2,
     {"--listen \"127.0.0.1:65536\"", "0 to 65535"}},
    {"MapListenPortNotANumber", {"map", "--listen", "127.0.0.1:80x"}, 2, {"--listen"}},
    {"MapTilesWithoutTheirPlaceholders",
     {"map", "--tiles", "https://tiles.example.org/tile.png"},
     2,
     {"--tiles", "{z}, {x} and {y}"}},
    {"MapTilesNotOverHttp", {"map", "--tiles", "file:///{z}/{x}/{y}.png"}, 2, {"http://"}},
    {"RelayWithoutOutput",
     {"relay", "--request", "127.0.0.1"},
     2,
     {"relay needs at least one output: --gdl90, --xgps, --discover, --nmea, --nmea-listen, "
      "--nmea-serial or --mqtt"}},
    {"RelayNmeaBroadcastWithoutConsent",
     {"relay", "--nmea", "255.255.255.255"},
     2,
     {"--nmea 255.255.255.255:10110 is a broadcast address", "--broadcast"}},
    {"RelayNmeaListenWithoutPort", {"relay", "--nmea-listen", "127.0.0.1:"}, 2, {"--nmea-listen"}},
    {"RelayNmeaListenPortZero",
     {"relay", "--nmea-listen", "0"},
     2,
     {"--nmea-listen 0: a port of 1 to 65535, or ADDR:PORT"}},
    {"RelayBaudWithoutSerialPort",
     {"relay", "--nmea", "127.0.0.1", "--baud", "9600"},
     2,
     {"--baud", "--nmea-serial"}},
    {"RelayBaudNoSerialRate",
     {"relay", "--nmea-serial", "/dev/ttyUSB0", "--baud", "1234"},
     2,
     {"--baud"}},
    {"RelayNmeaLinkWithoutPseudoTerminal",
     {"relay", "--nmea-serial", "/dev/ttyUSB0", "--nmea-link", "/tmp/gps0"},
     2,
     {"--nmea-link needs --nmea-serial pty"}},
    {"RelayNmeaRateAboveFiveHertz",
     {"relay", "--nmea", "127.0.0.1", "--nmea-rate", "10"},
     2,
     {"--nmea-rate"}},
    {"RelayFlarmBothWays",
     {"relay", "--nmea", "127.0.0.1", "--flarm", "--no-flarm"},
     2,
     {"--flarm", "excludes"}},

    {"RelayBroadcastWithoutConsent",
     {"relay", "--gdl90", "255.255.255.255"},
     2,
     {"--gdl90 255.255.255.255:4000 is a broadcast address", "--broadcast"}},
    // With --json, even the error that ends the relay is a JSON object.
    {"RelayJsonSaysItsErrorAsJson",
     {"relay", "--json", "--gdl90", "255.255.255.255"},
     2,
     {R"({"error":"orbitune-peer: --gdl90 255.255.255.255:4000 is a broadcast address)"}},
    {"RelayXgpsBroadcastWithoutConsent",
     {"relay", "--gdl90", "127.0.0.1", "--xgps", "255.255.255.255:49010"},
     2,
     {"--xgps 255.255.255.255:49010 is a broadcast address"}},
    {"RelayDestinationPortZero", {"relay", "--xgps", "127.0.0.1:0"}, 2, {"--xgps", "1 to 65535"}},
    {"RelayDestinationUnknownHost",
     {"relay", "--gdl90", "no such host.invalid"},
     2,
     {"--gdl90", "no such host.invalid"}},
    {"RelayParticipantAddressTooWide",
     {"relay", "--gdl90", "127.0.0.1", "--gdl90-address", "1000000"},
     2,
     {"--gdl90-address 1000000: a 24-bit address in hex"}},
    {"RelayOwnshipTailTooLong",
     {"relay", "--gdl90", "127.0.0.1", "--ownship", "N123456789"},
     2,
     {"--ownship N123456789: a tail number of 1 to 8 characters"}},
    {"RelayOwnshipPortOutOfRange",
     {"relay", "--gdl90", "127.0.0.1", "--ownship", "127.0.0.2:70000"},
     2,
     {"--ownship", "1 to 65535"}},
    {"RelayMqttOptionWithoutBroker",
     {"relay", "--gdl90", "127.0.0.1", "--mqtt-commands"},
     2,
     {"--mqtt-commands needs --mqtt"}},
    {"RelayMqttNotAUrl", {"relay", "--mqtt", "http://127.0.0.1"}, 2, {"mqtt://", "http://"}},
    {"RelayMqttPasswordWithoutUser",
     {"relay", "--mqtt", "mqtt://127.0.0.1", "--mqtt-password", "secret"},
     2,
     {"a broker password needs --mqtt-user"}},
    {"RelayMqttBothPasswords",
     {"relay", "--mqtt", "mqtt://127.0.0.1", "--mqtt-user", "u", "--mqtt-password", "p",
      "--mqtt-password-file", "/nonexistent"},
     2,
     {"--mqtt-password", "excludes"}},
    {"RelayMqttPasswordFileMissing",
     {"relay", "--mqtt", "mqtt://127.0.0.1", "--mqtt-user", "u", "--mqtt-password-file",
      "/nonexistent/password"},
     2,
     {"--mqtt-password-file", "/nonexistent/password"}},
    {"RelayMqttRateOutOfRange",
     {"relay", "--mqtt", "mqtt://127.0.0.1", "--mqtt-rate", "1000"},
     2,
     {"--mqtt-rate"}},
    {"RelayMqttMaxAircraftOutOfRange",
     {"relay", "--mqtt", "mqtt://127.0.0.1", "--mqtt-max-aircraft", "251"},
     2,
     {"--mqtt-max-aircraft", "1 to 250"}},
    {"WatchMqttSourceWithRequest",
     {"watch", "--mqtt-source", "mqtt://127.0.0.1", "--request", "127.0.0.1"},
     2,
     {"--request is for listening on UDP; with --mqtt-source the aircraft come from the broker"}},
    {"MapMqttSourceWithInterface",
     {"map", "--mqtt-source", "mqtt://127.0.0.1", "--interface", "lo"},
     2,
     {"--interface is for listening on UDP"}},
    {"WatchMqttSourceWithRecord",
     {"watch", "--mqtt-source", "mqtt://127.0.0.1", "--record", "x.pcap"},
     2,
     {"--record is for listening on UDP"}},
    {"WatchMqttSourceNotAUrl",
     {"watch", "--mqtt-source", "127.0.0.1"},
     2,
     {"--mqtt-source: a broker URL starts with mqtt://"}},
    {"WatchMqttOptionWithoutBroker",
     {"watch", "--mqtt-user", "u"},
     2,
     {"--mqtt-user needs --mqtt-source"}},
    {"RelayMqttOptionWithoutEitherBroker",
     {"relay", "--gdl90", "127.0.0.1", "--mqtt-prefix", "site/"},
     2,
     {"--mqtt-prefix needs --mqtt or --mqtt-source"}},
    {"RelayMqttSourceWithRequest",
     {"relay", "--mqtt-source", "mqtt://127.0.0.1", "--gdl90", "127.0.0.1", "--request",
      "127.0.0.1"},
     2,
     {"--request is for listening on UDP"}},
    // Reading and publishing one broker's topics would publish every
    // aircraft read again, under a new name, and read it back, without end.
    {"RelayMqttSourceAndMqttOnOneBroker",
     {"relay", "--mqtt-source", "mqtt://127.0.0.1:1883", "--mqtt", "mqtt://127.0.0.1"},
     2,
     {"--mqtt-source and --mqtt are the same broker"}},
    {"RelayMqttSourceAndMqttOnOneBrokerByName",
     {"relay", "--mqtt-source", "mqtt://LOCALHOST", "--mqtt", "mqtt://127.0.0.1"},
     2,
     {"--mqtt-source and --mqtt are the same broker"}},
    {"RelayMqttPrefixWithWildcard",
     {"relay", "--mqtt", "mqtt://127.0.0.1", "--mqtt-prefix", "fleet/#/"},
     2,
     {"prefix"}},
};
// Case names become test names, as in the other parameterized suites.
INSTANTIATE_TEST_SUITE_P(Cases, PeerBadInput, ::testing::ValuesIn(kBadInputs),
                         [](const auto& info) { return std::string(info.param.what); });

TEST(PeerHelp, EverySubcommandExplainsItselfAndExitsZero) {
  // Each pair is one help call and a phrase its output must contain. A subcommand appears once for
  // each phrase it is checked for.
  const std::pair<std::vector<std::string>, const char*> kHelp[] = {
      {{"--help"}, "watch"},
      {{"--help"}, "Exit codes: 0 done; 1 network failure"},
      {{"watch", "--help"}, "--request"},
      {{"watch", "--help"}, "--count N "},
      {{"watch", "--help"}, "position (message_id 1)"},
      {{"watch", "--help"}, "docs/peer-json.md"},
      {{"watch", "--help"}, "4 a command not reported back"},
      {{"send", "--help"}, "--squawk CODE "},
      {{"send", "--help"}, "--xpdr-mode MODE "},
      {{"send", "--help"}, "off (0), standby (1), on (2) or alt"},
      {{"send", "--help"}, "--wire-json FILE "},
      {{"send", "--help"}, "EXPERTS"},
      {{"send", "--help"},
       "To turn to a heading, switch NAV hold off: --heading 270 --hdg-hold on "
       "--nav-hold off."},
      {{"send", "--help"}, "NAV hold overrides HDG"},
      {{"request", "--help"}, "--port PORT "},
      {{"request", "--help"}, "a program that listens for the module's reports but does not ask"},
      {{"request", "--help"}, "makes the module report to itself"},
      {{"request", "--help"}, "holds one of the places the module keeps for requesters"},
      {{"map", "--help"}, "--listen ADDRESS:PORT "},
      {{"map", "--help"}, "--listen 0.0.0.0:8080 exposes the map to every network"},
      {{"map", "--help"}, "--tiles-attribution CREDIT "},
      {{"map", "--help"}, "Exit codes: 0 done; 1 network failure"},
      {{"relay", "--help"}, "--gdl90 ADDR "},
      {{"relay", "--help"}, "--mqtt-commands"},
      {{"relay", "--help"}, "--mqtt-source URL "},
      {{"watch", "--help"}, "--mqtt-source URL "},
      {{"map", "--help"}, "--mqtt-source URL "},
      {{"relay", "--help"}, "the module of the first --request"},
      {{"relay", "--help"}, "1 network failure (such as a port in use, or a broker refusing"},
  };
  // The help text goes to standard output with exit code 0 for each call, top-level --help
  // included.
  for (const auto& [args, mention] : kHelp) {
    const auto run = run_peer_binary(args);
    EXPECT_EQ(run.exit_code, 0) << args.front();
    EXPECT_NE(run.out.find(mention), std::string::npos) << run.out;
    // CLI11's own type names ("UINT:INT in [0 - 65535]") never show.
    EXPECT_EQ(run.out.find("INT"), std::string::npos) << run.out;
    // These checks run on the whole help text, so no option description may contain INT, FLOAT or
    // TEXT in capitals anywhere, not only in a type column.
    EXPECT_EQ(run.out.find("FLOAT"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("TEXT"), std::string::npos) << run.out;
  }
}

// The version line names the release (the commit's tag vX.Y.Z, else the
// project's version) and, built from a checkout, the commit: what git says of
// the tree the test was built from, so a stale or made-up line fails.
TEST(PeerVersion, NamesTheReleaseAndTheCommitBuilt) {
  // The version must print with exit code 0. ASSERT stops here, because the regex below needs the
  // output.
  const auto run = run_peer_binary({"--version"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  std::smatch line;
  // Group 1 is the release and group 2 the optional 12-digit commit, which may be marked
  // -modified. The second line must list the build features in this order.
  ASSERT_TRUE(std::regex_match(
      run.out, line,
      std::regex(
          R"(orbitune-peer (\d+\.\d+\.\d+)(?: \(commit ([0-9a-f]{12})(?:-modified)?\))?\n)"
          // What the build can do, with the MQTT library's own word for its release.
          R"(built with: live map, .*, capture files \(pcap\), MQTT \(libmosquitto \d+\.\d+\.\d+, TLS\)\n)")))
      << run.out;
  // Runs git in the source tree the test was built from and strips one trailing newline, so the
  // output compares directly with the captured groups.
  const auto git = [](std::vector<std::string> args) {
    args.insert(args.begin(), {"git", "-C", ORBITUNE_SOURCE_DIR});
    auto result = run_program(args);
    if (!result.out.empty() && result.out.back() == '\n') result.out.pop_back();
    return result;
  };
  const auto head = git({"rev-parse", "--short=12", "HEAD"});
  // Outside a git checkout the rev-parse fails, and then the version line must carry no commit at
  // all. An unmatched group yields the empty string.
  EXPECT_EQ(line[2].str(), head.exit_code == 0 ? head.out : "");
  const auto tag = git({"describe", "--tags", "--exact-match", "--match", "v[0-9]*.[0-9]*.[0-9]*"});
  // A tag like v1.2.3 on HEAD names the release without its "v". With no such tag, the release is
  // the project's configured version.
  EXPECT_EQ(line[1].str(), tag.exit_code == 0 ? tag.out.substr(1) : ORBITUNE_PROJECT_VERSION);
}

// The JSON comes on standard input because the file name is "-". The dump goes to standard output
// and the human summary to standard error.
TEST(PeerDryRun, ReadsJsonFromStandardInputAndPrintsFourHundredSixtyBytes) {
  const auto run = run_peer_binary({"send", "127.0.0.1", "--json-file", "-", "--dry-run"},
                                   R"({"hdgdial": 270})");
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // 28 full lines of 16 bytes and one of 12.
  EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 29);
  // The line at 0x160 (352) holds bytes 352 to 367. Its 13th byte is offset 364, the low byte of
  // ap_set, and holds 0x10, the hdgdial bit.
  EXPECT_NE(run.out.find("0160: 00 00 00 00 00 00 00 00 00 00 00 00 10 00 00 00\n"),
            std::string::npos)
      << run.out;
  // The last line starts at 0x1c0 (448) and has 12 bytes, ending at byte 459.
  EXPECT_NE(run.out.find("01c0: 00 00 00 00 00 00 00 00 00 00 00 00\n"), std::string::npos);
  // Without --verbose, standard error has only the plain-words summary. The settings JSON name
  // hdgdial is told as "heading bug".
  EXPECT_EQ(run.err, "would set heading bug 270\u00B0\n");
  // The set words and wire names are for those who ask.
  const auto verbose =
      run_peer_binary({"send", "127.0.0.1", "--heading", "270", "--dry-run", "--verbose"});
  ASSERT_EQ(verbose.exit_code, 0) << verbose.err;
  // --verbose adds a second line with the three set words in hex and each marked field by its wire
  // name.
  EXPECT_EQ(verbose.err,
            "would set heading bug 270\u00B0\n"
            "wire: pos_set 0x00000000 ap_set 0x00000010 rad_set 0x00000000; hdgdial 270\n");
}

// A command is told back in the words and units of the options that make it,
// whichever way it was given.
TEST(PeerCommandWords, TellEachSettingAsItsOptionTakesIt) {
  // Each case pairs options with the summary they should produce. The summary follows the order of
  // the wire fields, not the order of the options.
  const struct {
    std::vector<std::string> options;
    std::string told;
  } cases[] = {
      {{"--heading", "270", "--altitude", "5000", "--hdg-hold", "on", "--nav-hold", "off"},
       "heading bug 270\u00B0, altitude 5000 ft, HDG hold on, NAV hold off"},
      {{"--vs", "-700", "--speed", "120", "--baro", "29.92", "--obs2", "45.5"},
       "vertical speed -700 ft/min, speed 120 kt, altimeter 29.92 inHg, NAV2 course 45.5\u00B0"},
      // --mach writes the airspeed dial too; the hold it selects tells them apart.
      {{"--mach", "0.78", "--speed-hold", "armed"}, "speed Mach 0.78, speed hold armed"},
      // The wire carries hundredths of a MHz (the note says so) and whole kHz.
      {{"--com1", "118.025", "--nav2-standby", "113.80", "--adf1", "353"},
       "COM1 118.02 MHz, NAV2 standby 113.80 MHz, ADF1 353 kHz"},
      {{"--squawk", "0421", "--xpdr-mode", "alt", "--ap", "fd", "--nav-source", "gps"},
       "squawk 0421, transponder alt, autopilot fd, NAV source gps"},
      {{"--mfd-mode", "pln", "--mfd-range", "40", "--radaux2", "-3"},
       "radio value 2 -3, display mode pln, display range 40"},
  };
  for (const auto& c : cases) {
    // describe_command takes the degree unit as an argument. The expected text swaps its degree
    // signs for " deg" to match.
    EXPECT_EQ(describe_command(dry_run(c.options), " deg"),
              std::regex_replace(c.told, std::regex("\u00B0"), " deg"))
        << c.options[0];
  }
  // A field that no option writes (a --wire-json command) keeps its wire name
  // rather than vanish from what the pilot reads.
  PositionImage image = new_command_image();
  // The latitude is written by hand with its bit in pos_set, the field that no send option writes.
  // This follows the rule that bit 0 of word 360 marks offset 64.
  store_le_f64(&image[position_offset::lat], 47.5);
  store_le_u32(&image[position_offset::pos_set], 1);  // the latitude's bit
  store_le_f32(&image[position_offset::hdgdial], 90);
  // The heading dial's ap_set bit makes it count as set, so both fields must be told.
  store_le_u32(&image[position_offset::ap_set], ap_bit::hdgdial);
  std::string latitude;
  // The latitude's wire name comes from the field table rather than a literal, so the expectation
  // follows whatever name the table gives it.
  for (const PositionField& f : position_fields()) {
    if (f.offset == position_offset::lat) latitude = f.name;
  }
  // The summary keeps the marked field under its wire name after the heading, with the unit passed
  // in.
  EXPECT_EQ(describe_command(image, "\u00B0"), "heading bug 90\u00B0, " + latitude + " 47.5");
}

}  // namespace
}  // namespace orbitune::peer
