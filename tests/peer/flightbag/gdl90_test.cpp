// GDL 90 frames and messages, read back by the tests' own reader of the
// GDL 90 interface document (gdl90_reference.h) and compared with values worked out by
// hand.
#include "tools/peer/flightbag/gdl90.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "tests/peer/support/gdl90_reference.h"

namespace orbitune::peer::gdl90 {
namespace {

namespace ref = orbitune::testing::gdl90_reference;

template <std::size_t N>
std::vector<std::uint8_t> read_back(const std::array<std::uint8_t, N>& message) {
  const std::vector<std::uint8_t> bytes = frame(message);
  const auto clear = ref::unframe(bytes);
  EXPECT_TRUE(clear.has_value()) << "frame not readable";
  return clear.value_or(std::vector<std::uint8_t>{});
}

TEST(Gdl90Frame, MatchesTheInterfaceDocumentsHeartbeatExample) {
  // The GDL 90 interface document's example: the heartbeat 00 81 41 DB D0 08 02 has the
  // CRC 0x8BB3 and goes out as 7E 00 81 41 DB D0 08 02 B3 8B 7E.
  const std::array<std::uint8_t, 7> message = {0x00, 0x81, 0x41, 0xDB, 0xD0, 0x08, 0x02};
  EXPECT_EQ(crc16(message), 0x8BB3);
  EXPECT_EQ(ref::crc_bitwise(message), 0x8BB3);
  const std::vector<std::uint8_t> expected = {0x7E, 0x00, 0x81, 0x41, 0xDB, 0xD0,
                                              0x08, 0x02, 0xB3, 0x8B, 0x7E};
  EXPECT_EQ(frame(message), expected);
}

TEST(Gdl90Frame, TableCrcAgreesWithBitwiseCrcOnEveryByteValueAndPosition) {
  std::vector<std::uint8_t> message;
  for (int i = 0; i < 300; ++i) {
    message.push_back(static_cast<std::uint8_t>(i * 7 + 3));
    ASSERT_EQ(crc16(message), ref::crc_bitwise(message)) << "length " << message.size();
  }
}

TEST(Gdl90Frame, EscapesFlagAndEscapeBytesInDataAndCrc) {
  // Data with both special bytes: each becomes 7D followed by the byte ^ 0x20.
  const std::array<std::uint8_t, 4> message = {0x0B, 0x7E, 0x7D, 0x5E};
  const std::vector<std::uint8_t> framed = frame(message);
  ASSERT_GE(framed.size(), 8u);
  const std::vector<std::uint8_t> head(framed.begin(), framed.begin() + 7);
  EXPECT_EQ(head, (std::vector<std::uint8_t>{0x7E, 0x0B, 0x7D, 0x5E, 0x7D, 0x5D, 0x5E}));
  EXPECT_EQ(ref::unframe(framed), std::vector<std::uint8_t>(message.begin(), message.end()));

  // A message whose CRC itself holds a 7E or 7D byte, found by search. (The
  // appendix's CRC passes a message's last two bytes straight into the
  // register, so the search varies bytes further from the end.)
  bool found = false;
  for (unsigned v = 0; v < 65536 && !found; ++v) {
    const std::array<std::uint8_t, 4> m = {0x0B, static_cast<std::uint8_t>(v >> 8),
                                           static_cast<std::uint8_t>(v), 0x55};
    const std::uint16_t crc = ref::crc_bitwise(m);
    const int low = crc & 0xFF, high = crc >> 8;
    if (low != 0x7E && low != 0x7D && high != 0x7E && high != 0x7D) continue;
    if (m[1] == 0x7E || m[1] == 0x7D || m[2] == 0x7E || m[2] == 0x7D) continue;
    found = true;
    const std::vector<std::uint8_t> f = frame(m);
    const std::size_t escaped =
        std::size_t{low == 0x7E || low == 0x7D} + std::size_t{high == 0x7E || high == 0x7D};
    EXPECT_EQ(f.size(), 8u + escaped);  // two flags, four bytes, two CRC bytes, escapes
    EXPECT_EQ(ref::unframe(f), std::vector<std::uint8_t>(m.begin(), m.end()));
  }
  EXPECT_TRUE(found);
}

TEST(Gdl90Frame, ReaderRejectsACorruptedFrame) {
  // Guards the reader the other tests rely on: a flipped bit fails the CRC.
  const std::array<std::uint8_t, 7> message = {0x00, 0x81, 0x41, 0xDB, 0xD0, 0x08, 0x02};
  std::vector<std::uint8_t> framed = frame(message);
  framed[3] ^= 0x04;
  EXPECT_FALSE(ref::unframe(framed).has_value());
}

// The worked values: 47.449 N and 122.309 W in 180/2^23 degree steps,
// 3000 ft, 160 kt, -500 fpm, track 355 degrees.
struct FieldCase {
  const char* what;
  std::uint32_t got;
  std::uint32_t expected;
};

TEST(Gdl90Fields, WorkedValuesAndLimits) {
  const FieldCase cases[] = {
      // 47.449 * 2^23 / 180 = 2211283.67 -> 2211284 = 0x21BDD4
      {"latitude 47.449", encode_semicircles(47.449), 0x21BDD4},
      // -122.309 * 2^23 / 180 = -5700012.53 -> -5700013; + 2^24 = 0xA90653
      {"longitude -122.309", encode_semicircles(-122.309), 0xA90653},
      {"latitude 90", encode_semicircles(90.0), 0x400000},
      {"latitude -90", encode_semicircles(-90.0), 0xC00000},
      {"longitude 180 is -180", encode_semicircles(180.0), 0x800000},
      {"one step north", encode_semicircles(180.0 / 8388608.0), 0x000001},
      {"one step south", encode_semicircles(-180.0 / 8388608.0), 0xFFFFFF},
      // (3000 + 1000) / 25 = 160
      {"altitude 3000 ft", encode_pressure_altitude(3000.0), 0x0A0},
      {"altitude -1000 ft", encode_pressure_altitude(-1000.0), 0x000},
      {"altitude below -1000 ft", encode_pressure_altitude(-1500.0), 0x000},
      {"altitude 101350 ft", encode_pressure_altitude(101350.0), 0xFFE},
      {"altitude above the range", encode_pressure_altitude(200000.0), 0xFFE},
      {"altitude 12 ft rounds to 0 ft", encode_pressure_altitude(12.0), 40},
      {"altitude 13 ft rounds to 25 ft", encode_pressure_altitude(13.0), 41},
      {"altitude unknown", encode_pressure_altitude(std::nullopt), 0xFFF},
      {"ground speed 160 kt", encode_ground_speed(160.0), 0x0A0},
      {"ground speed above 4094 kt", encode_ground_speed(5000.0), 0xFFE},
      {"ground speed negative", encode_ground_speed(-3.0), 0x000},
      {"ground speed unknown", encode_ground_speed(std::nullopt), 0xFFF},
      // -500 / 64 = -7.81 -> -8 = 0xFF8 in 12 bits
      {"vertical -500 fpm", encode_vertical_speed(-500.0), 0xFF8},
      {"vertical +64 fpm", encode_vertical_speed(64.0), 0x001},
      {"vertical -64 fpm", encode_vertical_speed(-64.0), 0xFFF},
      {"vertical 32640 fpm", encode_vertical_speed(32640.0), 0x1FE},
      // Held at +-510 steps: 0x1FF to 0x7FF and 0x801 to 0xE01 are not used.
      {"vertical beyond 32576 up", encode_vertical_speed(40000.0), 0x1FE},
      {"vertical beyond 32576 down", encode_vertical_speed(-40000.0), 0xE02},
      {"vertical 32704 up", encode_vertical_speed(32704.0), 0x1FE},
      {"vertical 32704 down", encode_vertical_speed(-32704.0), 0xE02},
      {"vertical unknown", encode_vertical_speed(std::nullopt), 0x800},
      // 355 * 256 / 360 = 252.44 -> 252 = 0xFC
      {"track 355", encode_track(355.0), 0xFC},
      {"track 45", encode_track(45.0), 0x20},
      {"track 359.9 wraps to 0", encode_track(359.9), 0x00},
      {"track -5 is 355", encode_track(-5.0), 0xFC},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected) << c.what;
}

TEST(Gdl90Heartbeat, StatusBitsAndSeventeenBitTimeStamp) {
  struct Case {
    Heartbeat in;
    std::uint8_t status1, status2, stamp_low, stamp_high;
  };
  const Case cases[] = {
      // Position valid, UTC 12:00:00 = 43200 s = 0x0A8C0.
      {{true, true, true, 43200, 0, 0}, 0x81, 0x01, 0xC0, 0xA8},
      // 23:59:59 = 86399 s = 0x1517F: bit 16 goes to status byte 2 bit 7.
      {{true, true, true, 86399, 0, 0}, 0x81, 0x81, 0x7F, 0x51},
      // 65536 s: only bit 16 set.
      {{false, true, false, 65536, 0, 0}, 0x01, 0x80, 0x00, 0x00},
      {{false, true, false, 65535, 0, 0}, 0x01, 0x00, 0xFF, 0xFF},
  };
  for (const auto& c : cases) {
    const std::vector<std::uint8_t> m = read_back(encode(c.in));
    ASSERT_EQ(m.size(), kHeartbeatBytes);
    EXPECT_EQ(m[1], c.status1) << c.in.seconds_since_midnight;
    EXPECT_EQ(m[2], c.status2) << c.in.seconds_since_midnight;
    EXPECT_EQ(m[3], c.stamp_low) << c.in.seconds_since_midnight;
    EXPECT_EQ(m[4], c.stamp_high) << c.in.seconds_since_midnight;
    const auto h = ref::heartbeat(m);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->time_stamp, c.in.seconds_since_midnight);
    EXPECT_EQ(h->gps_pos_valid, c.in.position_valid);
    EXPECT_TRUE(h->uat_initialized);
    EXPECT_FALSE(h->maint_required || h->ident || h->battery_low || h->csa_requested);
  }
  // Message counts: 5 bits of uplinks, 10 bits of basic and long reports.
  Heartbeat counted;
  counted.uplinks_received = 3;
  counted.basic_long_received = 0x2A5;
  const auto h = ref::heartbeat(read_back(encode(counted)));
  ASSERT_TRUE(h);
  EXPECT_EQ(h->uplinks, 3u);
  EXPECT_EQ(h->basic_long, 0x2A5u);
}

TEST(Gdl90Ownship, WorkedReportByteForByte) {
  OwnshipReport r;
  r.participant_address = 0xF0A1B2;
  r.latitude = 47.449;
  r.longitude = -122.309;
  r.pressure_altitude = 3000.0;
  r.airborne = true;
  r.track_type = TrackType::true_track;
  r.track = 355.0;
  r.nic = 9;
  r.nacp = 10;
  r.ground_speed = 160.0;
  r.vertical_speed = -500.0;
  r.emitter_category = kEmitterLight;
  r.call_sign = "n172-sp";
  const std::vector<std::uint8_t> expected = {
      10,                // message ID
      0x01,              // no alert, self-assigned address
      0xF0, 0xA1, 0xB2,  // address
      0x21, 0xBD, 0xD4,  // 47.449 N
      0xA9, 0x06, 0x53,  // 122.309 W
      0x0A, 0x09,        // altitude 0x0A0, misc 1001: airborne, true track
      0x9A,              // NIC 9, NACp 10
      0x0A, 0x0F, 0xF8,  // 160 kt, -8 * 64 fpm
      0xFC,              // 355 degrees
      0x01,              // light aircraft
      'N',  '1',  '7',  '2', 'S', 'P', ' ', ' ',
      0x00,  // no emergency
  };
  EXPECT_EQ(read_back(encode(r)), expected);
}

// Traffic reports worked out by hand from the interface document's field
// definitions, byte for byte, message ID included.
TEST(Gdl90Traffic, WorkedReportsByteForByte) {
  struct Case {
    const char* what;
    TrafficReport in;
    std::vector<std::uint8_t> expected;
  };
  const auto report = [](auto&& fill) {
    TrafficReport r;
    fill(r);
    return r;
  };
  const Case cases[] = {
      {"the document's worked example over Salem OR",
       report([](TrafficReport& r) {
         r.address_type = 0;                // ADS-B with ICAO address
         r.participant_address = 0xAB4549;  // octal 52642511
         r.latitude = 44.90708;
         r.longitude = -122.99488;
         r.pressure_altitude = 5000.0;
         r.airborne = true;
         r.track_type = TrackType::true_track;
         r.track = 45.0;
         r.nic = 10;
         r.nacp = 9;
         r.ground_speed = 123.0;
         r.vertical_speed = 64.0;
         r.call_sign = "N825V";
       }),
       {0x14, 0x00, 0xAB, 0x45, 0x49,
        // 44.90708 * 2^23 / 180 = 2092821.56 and -122.99488 -> -5731976.57:
        // rounded to the nearest step, one step from the document's example,
        // which cuts them towards zero (1F EF 15, A8 89 78).
        0x1F, 0xEF, 0x16, 0xA8, 0x89, 0x77, 0x0F,
        0x09,                    // (5000 + 1000) / 25 = 240 = 0x0F0; airborne, true track
        0xA9, 0x07, 0xB0, 0x01,  // NIC 10, NACp 9; 123 kt = 0x07B; +1 step of 64 fpm
        0x20, 0x01, 'N', '8', '2', '5', 'V', ' ', ' ', ' ', 0x00}},
      {"south and west, on the ground, extrapolated, half a step of altitude up",
       report([](TrafficReport& r) {
         r.address_type = kAddressSelfAssigned;
         r.participant_address = 0x5A3C0F;
         r.latitude = -34.6037;         // -1612649.30 steps -> -1612649 = 0xE76497
         r.longitude = -58.3816;        // -2720779.76 steps -> -2720780 = 0xD67BF4
         r.pressure_altitude = 1012.5;  // (1012.5 + 1000) / 25 = 80.5 -> 81 = 0x051
         r.airborne = false;
         r.extrapolated = true;
         r.track_type = TrackType::true_heading;
         r.track = 180.0;             // 128 = 0x80
         r.ground_speed = 12.4;       // 12 = 0x00C
         r.vertical_speed = -1000.0;  // -15.6 steps -> -16 = 0xFF0
         r.emitter_category = 7;      // rotorcraft
         r.call_sign = "lv-abc";
       }),
       {0x14, 0x01, 0x5A, 0x3C, 0x0F, 0xE7, 0x64, 0x97, 0xD6, 0x7B, 0xF4, 0x05, 0x17, 0x00,
        0x00, 0xCF, 0xF0, 0x80, 0x07, 'L',  'V',  'A',  'B',  'C',  ' ',  ' ',  ' ',  0x00}},
      {"nothing known: invalid altitude, speeds and track",
       report([](TrafficReport& r) {
         r.participant_address = 0x000001;
         r.pressure_altitude = std::nullopt;  // 0xFFF
         r.airborne = true;
         r.track_type = TrackType::not_valid;
         r.track = 200.0;                  // not sent: the track byte is 0
         r.ground_speed = std::nullopt;    // 0xFFF
         r.vertical_speed = std::nullopt;  // 0x800
         r.emitter_category = 0;
         r.emergency_code = 1;
       }),
       {0x14, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xF8, 0x00,
        0xFF, 0xF8, 0x00, 0x00, 0x00, ' ',  ' ',  ' ',  ' ',  ' ',  ' ',  ' ',  ' ',  0x10}},
      {"limits: altitude and speeds held, altitude rounded down, track wrapped",
       report([](TrafficReport& r) {
         r.participant_address = 0xFFFFFF;
         r.latitude = 45.0;               // 0x200000
         r.longitude = -180.0;            // 0x800000
         r.pressure_altitude = 150000.0;  // held at 101350 ft, 0xFFE
         r.airborne = true;
         r.track_type = TrackType::true_track;
         r.track = 359.9;              // 255.93 -> 256 -> 0
         r.ground_speed = 5000.0;      // held at 0xFFE
         r.vertical_speed = -40000.0;  // held at -510 steps, 0xE02
         r.call_sign = "ABCDEFGHIJ";   // 8 at most
       }),
       {0x14, 0x01, 0xFF, 0xFF, 0xFF, 0x20, 0x00, 0x00, 0x80, 0x00, 0x00, 0xFF, 0xE9, 0x00,
        0xFF, 0xEE, 0x02, 0x00, 0x01, 'A',  'B',  'C',  'D',  'E',  'F',  'G',  'H',  0x00}},
      {"altitude rounded down, climbing",
       report([](TrafficReport& r) {
         r.participant_address = 0x123456;
         r.pressure_altitude = 1012.4;  // 80.496 -> 80 = 0x050
         r.airborne = true;
         r.track_type = TrackType::true_track;
         r.track = 90.0;            // 64 = 0x40
         r.ground_speed = 100.4;    // 100 = 0x064
         r.vertical_speed = 700.0;  // 10.9 steps -> 11 = 0x00B
         r.call_sign = "ABC123";
       }),
       {0x14, 0x01, 0x12, 0x34, 0x56, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 0x09, 0x00,
        0x06, 0x40, 0x0B, 0x40, 0x01, 'A',  'B',  'C',  '1',  '2',  '3',  ' ',  ' ',  0x00}},
  };
  for (const Case& c : cases) {
    const std::vector<std::uint8_t> got = read_back(encode_traffic(c.in));
    EXPECT_EQ(got, c.expected) << c.what;
    // The reference reader takes it as a traffic report, not as ownship.
    EXPECT_TRUE(ref::traffic(got)) << c.what;
    EXPECT_FALSE(ref::ownship(got)) << c.what;
  }
}

TEST(Gdl90Ownship, EveryFieldLandsInItsOwnBits) {
  // Distinct values in every field, read back through the reference reader.
  OwnshipReport r;
  r.alert_status = 0x1;
  r.address_type = 0x1;
  r.participant_address = 0xABCDEF;
  r.latitude = -33.9;
  r.longitude = 151.2;
  r.pressure_altitude = 41000.0;
  r.airborne = false;
  r.extrapolated = true;
  r.track_type = TrackType::magnetic_heading;
  r.track = 90.0;
  r.nic = 11;
  r.nacp = 7;
  r.ground_speed = 4000.0;
  r.vertical_speed = 3200.0;
  r.emitter_category = 14;
  r.call_sign = "VH-ABC-LONGER";
  r.emergency_code = 7;
  const auto o = ref::ownship(read_back(encode(r)));
  ASSERT_TRUE(o);
  EXPECT_EQ(o->alert, 1u);
  EXPECT_EQ(o->address_type, 1u);
  EXPECT_EQ(o->address, 0xABCDEFu);
  EXPECT_NEAR(ref::signed_field(o->latitude, 24) * 180.0 / 8388608.0, -33.9, 180.0 / 8388608.0);
  EXPECT_NEAR(ref::signed_field(o->longitude, 24) * 180.0 / 8388608.0, 151.2, 180.0 / 8388608.0);
  EXPECT_EQ(o->altitude * 25u - 1000u, 41000u);
  EXPECT_EQ(o->misc, 0b0110u);  // on ground, extrapolated, magnetic heading
  EXPECT_EQ(o->nic, 11u);
  EXPECT_EQ(o->nacp, 7u);
  EXPECT_EQ(o->horizontal_velocity, 4000u);
  EXPECT_EQ(ref::signed_field(o->vertical_velocity, 12), 50);  // 3200 / 64
  EXPECT_EQ(o->track, 64u);                                    // 90 * 256 / 360
  EXPECT_EQ(o->emitter, 14u);
  EXPECT_EQ(o->call_sign, "VHABCLON");
  EXPECT_EQ(o->emergency, 7u);
  EXPECT_EQ(o->spare, 0u);
}

TEST(Gdl90Ownship, TrackByteIsZeroWhenTrackNotValid) {
  OwnshipReport r;
  r.track_type = TrackType::not_valid;
  r.track = 123.0;
  const auto o = ref::ownship(read_back(encode(r)));
  ASSERT_TRUE(o);
  EXPECT_EQ(o->misc & 0x3u, 0u);
  EXPECT_EQ(o->track, 0u);
}

TEST(Gdl90GeometricAltitude, FiveFootStepsAndVerticalMetrics) {
  struct Case {
    GeometricAltitude in;
    std::int16_t steps;
    bool warning;
    unsigned merit;
  };
  const Case cases[] = {
      {{3000.0, false, std::nullopt}, 600, false, 0x7FFF},  // 3000 / 5, merit not available
      {{-102.0, true, 12}, -20, true, 12},                  // -102 / 5 = -20.4 -> -20
      {{163835.0, false, 40000}, 32767, false, 0x7EEE},     // top of the field; merit > 32766 m
  };
  for (const auto& c : cases) {
    const auto g = ref::geometric_altitude(read_back(encode(c.in)));
    ASSERT_TRUE(g);
    EXPECT_EQ(g->altitude, c.steps) << c.in.altitude;
    EXPECT_EQ(g->vertical_warning, c.warning) << c.in.altitude;
    EXPECT_EQ(g->figure_of_merit, c.merit) << c.in.altitude;
  }
}

TEST(Gdl90ForeFlight, IdMessageFields) {
  ForeFlightId id;
  id.serial_number = 0x0102030405060708;
  id.name = "OrbiTune";
  id.long_name = "OrbiTune N172SP";
  const std::vector<std::uint8_t> m = read_back(encode(id));
  const auto f = ref::foreflight_id(m);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->version, 1u);
  EXPECT_EQ(f->serial, 0x0102030405060708u);  // most significant byte first
  EXPECT_EQ(m[3], 0x01);
  EXPECT_EQ(f->name, "OrbiTune");
  EXPECT_EQ(f->long_name, "OrbiTune N172SP");
  EXPECT_EQ(f->capabilities, 1u);  // geometric altitude is MSL

  ForeFlightId defaults;
  defaults.geometric_altitude_msl = false;
  defaults.internet_policy = 2;
  const auto d = ref::foreflight_id(read_back(encode(defaults)));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->serial, 0xFFFFFFFFFFFFFFFFu);  // invalid
  EXPECT_EQ(d->capabilities, 4u);             // policy 2 in bits 1-2
}

TEST(Gdl90ForeFlight, LongNameIsCutBetweenCharactersNotInsideOne) {
  ForeFlightId id;
  id.long_name = "ABCDEFGHIJKLMNO\xC3\xA9";  // 15 letters and a two-byte e-acute
  const auto f = ref::foreflight_id(read_back(encode(id)));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->long_name, "ABCDEFGHIJKLMNO");
}

TEST(Gdl90ForeFlight, AhrsTenthsOfDegreesKnotsAndInvalidMarkers) {
  ForeFlightAhrs a;
  a.roll = -12.34;  // right wing up
  a.pitch = 4.56;
  a.heading = 271.5;
  a.indicated_airspeed = 160.4;
  a.true_airspeed = 175.6;
  auto f = ref::foreflight_ahrs(read_back(encode(a)));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->roll, 0xFF85);   // -123
  EXPECT_EQ(f->pitch, 46);      // 45.6 -> 46
  EXPECT_EQ(f->heading, 2715);  // true: bit 15 clear
  EXPECT_EQ(f->indicated, 160);
  EXPECT_EQ(f->true_airspeed, 176);

  a.heading = 359.97;  // rounds to 3600 tenths, which is 0
  a.heading_magnetic = true;
  a.roll = 190.0;  // the same as -170
  f = ref::foreflight_ahrs(read_back(encode(a)));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->heading, 0x8000);
  EXPECT_EQ(f->roll, 0xF95C);  // -1700

  const auto invalid = ref::foreflight_ahrs(read_back(encode(ForeFlightAhrs{})));
  ASSERT_TRUE(invalid);
  EXPECT_EQ(invalid->roll, 0x7FFF);
  EXPECT_EQ(invalid->pitch, 0x7FFF);
  EXPECT_EQ(invalid->heading, 0xFFFF);
  EXPECT_EQ(invalid->indicated, 0xFFFF);
  EXPECT_EQ(invalid->true_airspeed, 0xFFFF);
}

}  // namespace
}  // namespace orbitune::peer::gdl90
