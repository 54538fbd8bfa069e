// What `orbitune-peer watch` makes of received packets: the JSON of every wire
// field, the units a person reads, and flight plans put together from their
// route messages.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>

#include <array>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "protocol/little_endian.h"
#include "protocol/position_packet.h"
#include "protocol/route_packet.h"
#include "tests/peer/support/brief_position.h"
#include "tests/peer/support/terminal_columns.h"
#include "tools/peer/stream/peer_view.h"
#include "tools/peer/stream/position_json.h"

namespace orbitune::peer {
namespace {

// Every field a different value, so that two swapped fields or a shifted
// offset cannot agree with themselves.
PositionPacket distinct_packet() {
  PositionPacket p;
  p.message_id = 1;
  p.version = kPositionVersion;
  set_text_field(p.Tailno, "N123AB");
  set_text_field(p.ICAO, "C172SPXX");  // fills the field, no terminator
  set_text_field(p.CallSign, "ORB42");
  set_text_field(p.Source, "FS9");
  p.LandingG = 1;
  p.PBreak = 1.0f;
  p.Flaps = 0.25f;
  p.SBreak = 0.5f;
  p.lat = 47.449;
  p.lon = -122.309;
  p.elev = 1523.75;
  p.theta = 2.5f, p.phi = -10.25f, p.psi = 271.5f, p.free = 0.0f, p.mvar = 15.5f;
  p.alpha = 3.75f, p.beta = -0.125f, p.gs = 92.5f, p.ias = 160.25f, p.mach = 0.3125f;
  p.tas = 95.75f, p.alti = 29.92f, p.vvifpm = 512.0f, p.wspeed = 12.5f, p.wdir = 275.0f;
  p.otemp = -4.5f;
  p.altdial = 5000.0f, p.holddial = 5000.5f, p.vnavdial = 0.75f, p.speeddial = 250.0f;
  p.hdgdial = 270.0f, p.vspeeddial = -700.0f;
  p.fdmode = 2, p.speedismach = 1, p.speedst = 3, p.lnavst = 4, p.vnavst = 5, p.hdgst = 6;
  p.locst = 7, p.altst = 8, p.vsst = 9, p.gsst = 10;
  p.obs1p = 123.5f, p.lcst = 11, p.obs2p = 45.25f, p.n1status = 12, p.apsource = 13;
  p.mfdmode = 14, p.mfdshow = 572, p.mfdrange = 40.0f;
  p.nav1pwr = 15, p.nav2pwr = 16, p.com1pwr = 17, p.com2pwr = 18, p.adf1pwr = 19;
  p.adf2pwr = 20, p.dmepwr = 21, p.gpspwr = 22;
  p.nav1freq = 11380, p.nav2freq = 10800, p.com1freq = 11850, p.com2freq = 12190;
  p.adf1freq = 353, p.adf2freq = 190, p.dmefreq = 23, p.nav1sfreq = 11050, p.nav2sfreq = 11795;
  p.com1sfreq = 13697, p.com2sfreq = 11800, p.adf1sfreq = 1500, p.adf2sfreq = 999;
  p.dmesfreq = 24, p.xpderc = 7700, p.xpdermode = 25, p.xpdersqk = 26, p.radaux1 = 27;
  p.radaux2 = 28;
  p.acf_set = 0x01020304u, p.pos_set = 0xFFFFFFFEu, p.ap_set = 0x80000001u;
  p.rad_set = 0x7FFFFFFFu, p.reserved1 = 29, p.reserved2 = 30;
  p.vso = 40.5f, p.vs = 48.25f, p.vfe = 110.0f, p.vno = 129.5f, p.vne = 163.0f, p.mmo = 0.5f;
  p.zulusecs = 50400.0f, p.localsecs = 21600.0f, p.maxfuel = 384.75f, p.totfuel = 120.5f;
  p.payloadweight = 420.0f, p.totalweight = 2450.0f;
  p.fdpitch = 1.5f, p.fdroll = -2.25f, p.msl = 1523.5f, p.agl = 1400.25f, p.rho = 1.125f;
  p.sigma = 0.875f, p.speed_sound_ms = 331.5f, p.ihg = 29.875f;
  return p;
}

TEST(PeerPositionJson, EveryFieldSurvivesTheJsonRoundTrip) {
  const PositionPacket sent = distinct_packet();
  std::uint8_t image[kPositionPacketBytes];
  encode_position_packet(sent, image);
  const nlohmann::json j = position_image_to_json(image);
  // Every field, and the magnetic heading worked out from two of them.
  EXPECT_EQ(j.size(), position_fields().size() + 1);
  // Back through text, as a script would hand it on.
  std::array<std::uint8_t, kPositionPacketBytes> again{};
  apply_json_to_position_image(nlohmann::json::parse(j.dump()), again.data());
  EXPECT_EQ(std::memcmp(again.data(), image, kPositionPacketBytes), 0);
  EXPECT_EQ(decode_position_packet(again.data()), sent);
}

// The map writes its events straight from the record: the text must be the
// line `watch --json` prints of the same record and receipt, byte for byte,
// for the ordinary record and for the records a sender can make of the bytes
// (NaN and infinities, -0, extreme integers, names with quotes, control
// characters and bytes that are not UTF-8, names filling their field).
TEST(PeerPositionJson, TheTextWrittenFromTheRecordIsTheObjectsLine) {
  std::vector<std::array<std::uint8_t, kPositionPacketBytes>> images(1);
  encode_position_packet(distinct_packet(), images[0].data());
  const auto edit = [&](auto change) {
    images.push_back(images[0]);
    change(images.back().data());
  };
  edit([](std::uint8_t* i) { store_le_f64(i + 64, std::numeric_limits<double>::quiet_NaN()); });
  edit([](std::uint8_t* i) { store_le_f64(i + 72, -std::numeric_limits<double>::infinity()); });
  edit([](std::uint8_t* i) { store_le_f32(i + 168, -0.0f); });
  edit([](std::uint8_t* i) { store_le_f64(i + 80, 1e-7); });
  edit([](std::uint8_t* i) { store_le_f64(i + 80, 1.7976931348623157e308); });
  edit([](std::uint8_t* i) { store_le_f32(i + 168, std::numeric_limits<float>::denorm_min()); });
  edit([](std::uint8_t* i) { store_le_i32(i + 0, std::numeric_limits<std::int32_t>::min()); });
  edit([](std::uint8_t* i) { store_le_u32(i + 356, 0xFFFFFFFFu); });
  edit([](std::uint8_t* i) { std::memcpy(i + 8, "N\"1\\2\n\x01\x7f", 8); });
  edit([](std::uint8_t* i) { std::memcpy(i + 8, "\xff\xfe\xc3\x28\xe2\x82\xac", 8); });
  edit([](std::uint8_t* i) { std::memset(i + 8, 'X', 16); });
  edit([](std::uint8_t* i) { std::memcpy(i + 8, "N\"1", 4); });  // a quote alone
  edit([](std::uint8_t* i) { std::memcpy(i + 8, "N\\1", 4); });  // a backslash alone
  edit([](std::uint8_t* i) { std::memcpy(i + 8, "N\t1", 4); });  // a control character alone
  std::uint32_t seed = 12345;
  for (int n = 0; n < 200; ++n) {
    edit([&](std::uint8_t* i) {
      for (std::size_t b = 0; b < kPositionPacketBytes; ++b) {
        seed = seed * 1664525u + 1013904223u;
        i[b] = static_cast<std::uint8_t>(seed >> 24);
      }
    });
  }
  for (const auto& image : images) {
    nlohmann::json object = position_image_to_json(image.data());
    add_receipt(object, "127.0.0.1:2424", 1797100200.125);
    std::string written = "[";  // what was there before is kept
    append_position_json(written, image.data(), "127.0.0.1:2424", 1797100200.125);
    EXPECT_EQ(written, "[" + json_line(object));
    // The brief form: the same members with the same text, the rest left out.
    std::string brief;
    append_brief_position_json(brief, image.data(), "127.0.0.1:2424", 1797100200.125);
    const nlohmann::json picked = testing::brief_position_json(object);
    EXPECT_EQ(picked.size(), kBriefPositionMembers.size());
    EXPECT_EQ(brief, json_line(picked));
  }
}

TEST(PeerPositionJson, NamesAndValuesOfAHandMadeImage) {
  std::uint8_t image[kPositionPacketBytes] = {};
  const std::uint8_t header[] = {0x01, 0, 0, 0, 0x10, 0x03, 0x02, 0x10, 'N', '1', '2', '3'};
  std::memcpy(image, header, sizeof header);
  const std::uint8_t lat[] = {0, 0, 0, 0, 0, 0xC0, 0x47, 0x40};  // 47.5
  std::memcpy(image + 64, lat, sizeof lat);
  const std::uint8_t hdgdial[] = {0x00, 0x00, 0x87, 0x43};  // 270.0f at 168
  std::memcpy(image + 168, hdgdial, sizeof hdgdial);
  const std::uint8_t mfdshow[] = {0x3C, 0x02, 0, 0};  // 572 at 240
  std::memcpy(image + 240, mfdshow, sizeof mfdshow);
  const std::uint8_t com1freq[] = {0x4A, 0x2E, 0, 0};  // 11850 at 288
  std::memcpy(image + 288, com1freq, sizeof com1freq);
  std::memset(image + 356, 0xFF, 16);                   // all four set words
  const std::uint8_t ihg[] = {0x00, 0x00, 0xEF, 0x41};  // 29.875f at 456
  std::memcpy(image + 456, ihg, sizeof ihg);

  const nlohmann::json j = position_image_to_json(image);
  EXPECT_EQ(j["message_id"], 1);
  EXPECT_EQ(j["version"], 0x10020310);
  EXPECT_EQ(j["Tailno"], "N123");
  EXPECT_EQ(j["Source"], "");
  EXPECT_EQ(j["lat"], 47.5);
  EXPECT_EQ(j["hdgdial"], 270.0);
  EXPECT_EQ(j["mfdshow"], 572);
  EXPECT_EQ(j["mfdrange"], 0.0);
  EXPECT_EQ(j["com1freq"], 11850);
  EXPECT_EQ(j["acf_set"], 0xFFFFFFFFu);
  EXPECT_EQ(j["rad_set"], 0xFFFFFFFFu);
  EXPECT_EQ(j["reserved1"], 0);
  EXPECT_EQ(j["ihg"], 29.875);
}

// The record's heading is true; the JSON adds the magnetic one, with the
// variation east positive (east: magnetic reads less), wrapped into [0, 360).
TEST(PeerPositionJson, MagneticHeadingIsTrueLessEastVariationWrapped) {
  const struct {
    float psi, mvar;
    double magnetic;
  } cases[] = {
      {271.5f, 15.5f, 256.0},    // east
      {10.0f, -20.0f, 30.0},     // west
      {5.0f, 10.0f, 355.0},      // under north
      {350.0f, -15.0f, 5.0},     // over north
      {359.5f, -179.5f, 179.0},  // the largest west variation
      {0.0f, 0.0f, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.psi) + " " + std::to_string(c.mvar));
    PositionPacket p{};
    p.psi = c.psi;
    p.mvar = c.mvar;
    std::uint8_t image[kPositionPacketBytes];
    encode_position_packet(p, image);
    const nlohmann::json j = position_image_to_json(image);
    EXPECT_EQ(j["psi"], double{c.psi}) << "the true heading as it travelled";
    EXPECT_NEAR(j[std::string(kMagneticHeading)].get<double>(), c.magnetic, 1e-4);
  }
}

TEST(PeerPositionJson, EveryKeyIsDocumentedAndNoneHasASpace) {
  std::ifstream in(ORBITUNE_JSON_DOC);
  ASSERT_TRUE(in) << ORBITUNE_JSON_DOC;
  const std::string doc((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::uint8_t image[kPositionPacketBytes] = {};
  nlohmann::json position = position_image_to_json(image);
  add_receipt(position, "127.0.0.1:2424", 0);
  for (const auto& [key, value] : position.items()) {
    EXPECT_EQ(key.find(' '), std::string::npos) << key;
    EXPECT_NE(doc.find("| `" + key + "` |"), std::string::npos) << key << " is not documented";
  }
  std::uint8_t route[kRoutePacketMaxBytes] = {2, 0, 0, 0};
  route[20] = 1;  // segpoints: one point
  const nlohmann::json r = route_packet_to_json(decode_route_packet(route, 52));
  for (const auto& [key, value] : r.items()) {
    EXPECT_NE(doc.find("| `" + key + "` |"), std::string::npos) << key << " is not documented";
  }
  for (const auto& [key, value] : r["points"][0].items()) {
    EXPECT_NE(doc.find("| `" + key + "` |"), std::string::npos) << key << " is not documented";
  }
}

// Every message's receipt: who sent it, and when it came as UTC to the
// millisecond, cut rather than rounded (the values are exact in binary).
TEST(PeerReceipt, SenderAndUtcTimeToTheMillisecond) {
  const struct {
    double unix_s;
    const char* text;
  } kCases[] = {
      {0.0, "1970-01-01T00:00:00.000Z"},
      {1797114600.125, "2026-12-12T22:30:00.125Z"},
      {951782400.5, "2000-02-29T00:00:00.500Z"},                   // a leap day
      {1797119999.0 + 1023.0 / 1024, "2026-12-12T23:59:59.999Z"},  // never the next day
      {4102444799.75, "2099-12-31T23:59:59.750Z"},
  };
  for (const auto& c : kCases) EXPECT_EQ(utc_timestamp(c.unix_s), c.text) << c.unix_s;

  std::uint8_t image[kPositionPacketBytes] = {};
  image[0] = 1;
  nlohmann::json j = position_image_to_json(image);
  add_receipt(j, "192.0.2.10:2424", 1797114600.125);
  EXPECT_EQ(j["from"], "192.0.2.10:2424");
  EXPECT_EQ(j["received"], "2026-12-12T22:30:00.125Z");
  // A line with its receipt still reads back into the record it came from.
  std::uint8_t again[kPositionPacketBytes] = {};
  apply_json_to_position_image(j, again);
  EXPECT_EQ(std::memcmp(image, again, sizeof image), 0);
}

TEST(PeerPositionJson, TextThatIsNotUtf8StillPrints) {
  std::uint8_t image[kPositionPacketBytes] = {};
  image[8] = 0xFF;  // a tail number byte that no UTF-8 text has
  const std::string line =
      position_image_to_json(image).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  EXPECT_NE(line.find("\"Tailno\":\"\xEF\xBF\xBD\""), std::string::npos) << line;
}

TEST(PeerUnits, RadiosAsOnThePanel) {
  EXPECT_EQ(format_mhz(11850), "118.50");
  EXPECT_EQ(format_mhz(10805), "108.05");
  EXPECT_EQ(format_khz(353), "353 kHz");
  EXPECT_EQ(format_squawk(7700), "7700");
  EXPECT_EQ(format_squawk(400), "0400");
  const std::string radios = format_radios_line(distinct_packet());
  EXPECT_EQ(radios,
            "COM1 118.50/136.97  COM2 121.90/118.00  NAV1 113.80/110.50  NAV2 108.00/117.95  "
            "ADF1 353 kHz  ADF2 190 kHz  XPDR 7700");
}

TEST(PeerUnits, AircraftBlockInPilotsUnits) {
  const std::string block = format_aircraft_block(distinct_packet());
  // 1523.75 m is 4999 ft; 92.5 m/s ground speed is 180 kt; 95.75 m/s TAS is 186 kt.
  for (const char* part : {"N123AB",
                           "C172SPXX",
                           "ORB42",
                           "from FS9",
                           "47.44900\u00B0 N",
                           "122.30900\u00B0 W",
                           "4999 ft (1524 m)",
                           "heading 271.5\u00B0",
                           "bank -10.2\u00B0",
                           "IAS 160 kt",
                           "TAS 186 kt",
                           "GS 180 kt",
                           "VS +512 fpm",
                           "AP on ",
                           "HDG 270\u00B0",
                           "ALT 5000 ft",
                           "VS -700 fpm",
                           "SPD M250.00",
                           "XPDR 7700",
                           "COM1 118.50/136.97",
                           "ADF1 353 kHz",
                           "gear down",
                           "flaps 25%",
                           "29.92 inHg"}) {
    EXPECT_NE(block.find(part), std::string::npos) << part << "\n" << block;
  }
}

using orbitune::testing::columns;

TEST(PeerUnits, PanelLinesFitSixtyColumnsEvenWithWideValues) {
  PositionPacket p = distinct_packet();
  set_text_field(p.Tailno, "ABCDEFGH");
  set_text_field(p.CallSign, "ABCDEFGH");
  set_text_field(p.Source, "ABCDEFGHIJKLMNOP");
  p.lat = -89.99999, p.lon = -179.99999, p.elev = 18000, p.agl = 18000;
  p.psi = 359.9f, p.theta = -89.9f, p.phi = -179.9f, p.mvar = -179.9f;
  p.ias = 999, p.tas = 999, p.gs = 999, p.mach = 3.999f, p.vvifpm = -99999;
  p.altdial = 60000, p.vspeeddial = -10000, p.speedismach = 0, p.speeddial = 999;
  p.hdgst = p.altst = p.vsst = p.lnavst = p.locst = p.gsst = p.speedst = 2;
  p.adf1freq = p.adf2freq = 1799, p.totfuel = 99999, p.Flaps = 1;
  std::istringstream lines(format_aircraft_block(p));
  std::string line;
  while (std::getline(lines, line)) EXPECT_LE(columns(line), 60u) << line;
}

TEST(PeerUnits, NoNegativeZeroAndEveryValueWithItsUnit) {
  EXPECT_EQ(fixed(-0.04, 1), "0.0");
  EXPECT_EQ(fixed(-0.4, 0), "0");
  EXPECT_EQ(fixed(-0.0, 2), "0.00");
  EXPECT_EQ(fixed(-0.06, 1), "-0.1");
  EXPECT_EQ(signed_fixed(-0.3, 0), "+0");
  EXPECT_EQ(signed_fixed(-0.6, 0), "-1");
  PositionPacket p = distinct_packet();
  p.vvifpm = -0.3f, p.theta = -0.01f, p.phi = -0.04f, p.mvar = -0.02f, p.lat = -0.000001;
  const std::string block = format_aircraft_block(p);
  EXPECT_EQ(block.find("-0"), std::string::npos) << block;
  const std::string line = format_aircraft_line(p);
  EXPECT_EQ(line.find("-0"), std::string::npos) << line;
  for (const char* unit : {"\u00B0 N", "\u00B0 W", " ft", "hdg 272\u00B0", " kt", "+0 fpm",
                           "hdg 270\u00B0", "alt 5000 ft"}) {
    EXPECT_NE(line.find(unit), std::string::npos) << unit << "\n" << line;
  }
}

RoutePacket route_message(std::int32_t nopoints, std::int32_t cleg, std::int32_t segment,
                          std::int32_t segpoints, std::int32_t first_index) {
  RoutePacket p;
  p.header = {2, kRouteVersion, nopoints, cleg, segment, segpoints};
  for (std::int32_t k = 0; k < segpoints; ++k) {
    p.points[k].TYPE = 1 + (first_index + k) % 5;
    set_text_field(p.points[k].NAME, ("WP" + std::to_string(first_index + k)).c_str());
    p.points[k].LAT = 47.0f + 0.01f * static_cast<float>(first_index + k);
    p.points[k].LON = -122.0f - 0.01f * static_cast<float>(first_index + k);
    p.points[k].ELEV = 100.0f * static_cast<float>(first_index + k);
  }
  return p;
}

TEST(PeerFlightPlanAssembly, TwoSegmentsMakeOnePlanInOrder) {
  FlightPlanAssembler a;
  EXPECT_FALSE(a.add(route_message(73, 12, 0, 50, 0)));
  const auto plan = a.add(route_message(73, 12, 1, 23, 50));
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->nopoints, 73);
  EXPECT_EQ(plan->cleg, 12);
  ASSERT_EQ(plan->points.size(), 73u);
  EXPECT_STREQ(plan->points[50].NAME, "WP50");
  EXPECT_STREQ(plan->points[72].NAME, "WP72");
  EXPECT_EQ(plan->points[72].ELEV, 7200.0f);
}

TEST(PeerFlightPlanAssembly, DuplicatesAndLostSegmentsNeverMixReports) {
  FlightPlanAssembler a;
  // The group's copy and a unicast copy of each message, group first.
  EXPECT_FALSE(a.add(route_message(73, 3, 0, 50, 0)));
  EXPECT_FALSE(a.add(route_message(73, 3, 0, 50, 0)));
  EXPECT_TRUE(a.add(route_message(73, 3, 1, 23, 50)));
  EXPECT_FALSE(a.add(route_message(73, 3, 1, 23, 50)));
  // A second segment whose first was lost gives nothing.
  EXPECT_FALSE(a.add(route_message(73, 4, 1, 23, 50)));
  // A first segment of a different plan followed by a stale second one.
  EXPECT_FALSE(a.add(route_message(60, 4, 0, 50, 0)));
  EXPECT_FALSE(a.add(route_message(73, 4, 1, 23, 50)));
  // A segment claiming more points than the plan has.
  EXPECT_FALSE(a.add(route_message(30, 4, 0, 50, 0)));
}

TEST(PeerFlightPlanAssembly, EmptyPlanIsOneMessageWithoutPoints) {
  FlightPlanAssembler a;
  const auto plan = a.add(route_message(0, 0, 0, 0, 0));
  ASSERT_TRUE(plan);
  EXPECT_TRUE(plan->points.empty());
  EXPECT_EQ(format_plan(*plan), "Flight plan: 0 waypoints, active waypoint 0\n");
}

TEST(PeerFlightPlanAssembly, PlanShownWithTheActiveWaypointMarked) {
  FlightPlanAssembler a;
  const auto plan = a.add(route_message(3, 1, 0, 3, 0));
  ASSERT_TRUE(plan);
  EXPECT_EQ(format_plan(*plan),
            "Flight plan: 3 waypoints, active waypoint 1\n"
            "     0  WP0     47.00000\u00B0 N  122.00000\u00B0 W       0 ft\n"
            "  >  1  WP1     47.01000\u00B0 N  122.01000\u00B0 W     100 ft\n"
            "     2  WP2     47.02000\u00B0 N  122.02000\u00B0 W     200 ft\n");
}

TEST(PeerFlightPlanAssembly, LongPlanShowsTheRowsAroundTheActiveWaypoint) {
  FlightPlanAssembler a;
  a.add(route_message(73, 40, 0, 50, 0));
  const auto plan = a.add(route_message(73, 40, 1, 23, 50));
  ASSERT_TRUE(plan);
  const std::string shown = format_plan(*plan, 5);
  EXPECT_NE(shown.find("... 38 before\n"), std::string::npos) << shown;
  EXPECT_NE(shown.find("  > 40  WP40"), std::string::npos) << shown;
  EXPECT_NE(shown.find(" 42  WP42"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("WP43"), std::string::npos) << shown;
  EXPECT_NE(shown.find("... 30 after\n"), std::string::npos) << shown;
  // Near the end the window stops at the last waypoint.
  FlightPlan last = *plan;
  last.cleg = 72;
  EXPECT_NE(format_plan(last, 5).find("... 68 before\n"), std::string::npos);
}

TEST(PeerRouteJson, HeaderAndCarriedPointsByWireName) {
  std::uint8_t bytes[kRoutePacketMaxBytes];
  const RoutePacket sent = route_message(2, 1, 0, 2, 7);
  const std::size_t length = encode_route_packet(sent.header, sent.points, bytes);
  ASSERT_EQ(length, 80u);
  const nlohmann::json j = route_packet_to_json(decode_route_packet(bytes, length));
  EXPECT_EQ(j["message_id"], 2);
  EXPECT_EQ(j["version"], kRouteVersion);
  EXPECT_EQ(j["nopoints"], 2);
  EXPECT_EQ(j["cleg"], 1);
  EXPECT_EQ(j["segment"], 0);
  EXPECT_EQ(j["segpoints"], 2);
  ASSERT_EQ(j["points"].size(), 2u);
  EXPECT_EQ(j["points"][1]["NAME"], "WP8");
  EXPECT_EQ(j["points"][1]["TYPE"], 4);
  EXPECT_EQ(j["points"][1]["LAT"], double{47.0f + 0.01f * 8.0f});
  EXPECT_EQ(j["points"][1]["ELEV"], 800.0);
}

}  // namespace
}  // namespace orbitune::peer
