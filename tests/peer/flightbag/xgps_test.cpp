// The XGPS and XATT sentences, character for character.
#include "tools/peer/flightbag/xgps.h"

#include <gtest/gtest.h>

#include <cmath>

namespace orbitune::peer::xgps {
namespace {

// A shared fixture in flight: 3000 ft, heading 271.5, pitch 2.5, bank -10.3. Each test changes
// only the fields it is about.
PositionPacket flying() {
  PositionPacket p;
  p.lat = 47.449;
  p.lon = -122.309;
  p.elev = 914.4;          // 3000 ft
  p.gs = 160.0f * 0.514f;  // the module's scaling of 160 kt
  p.psi = 271.5f;
  p.theta = 2.5f;
  p.phi = -10.3f;
  return p;
}

TEST(Xgps, SentencesCarryTheDocumentedFieldsAndDecimals) {
  const PositionPacket p = flying();
  // 160 kt is 82.31 m/s.
  EXPECT_EQ(xgps_sentence("OrbiTune", p, 355.0), "XGPSOrbiTune,-122.309,47.449,914.4,355.00,82.3");
  // The XATT fields are heading with two decimals, then pitch and roll with one each.
  EXPECT_EQ(xatt_sentence("OrbiTune", p), "XATTOrbiTune,271.50,2.5,-10.3");
}

TEST(Xgps, AnglesStayBelow360AfterRounding) {
  PositionPacket p = flying();
  // 359.999 rounds to 360.00 at two decimals, so the sentence must wrap it to 0.00. The same holds
  // for a track of 359.996, and a track of -0.5 wraps up to 359.50.
  p.psi = 359.999f;
  EXPECT_EQ(xatt_sentence("S", p), "XATTS,0.00,2.5,-10.3");
  EXPECT_EQ(xgps_sentence("S", p, 359.996), "XGPSS,-122.309,47.449,914.4,0.00,82.3");
  EXPECT_EQ(xgps_sentence("S", p, -0.5), "XGPSS,-122.309,47.449,914.4,359.50,82.3");
}

TEST(Xgps, NumbersThatAreNotNumbersBecomeZero) {
  PositionPacket p = flying();
  // Each non-finite value prints as zero at its field's own precision (latitude 0.000, speed 0.0,
  // bank 0.0). Finite neighbours in the same sentence are untouched.
  p.lat = NAN;
  p.gs = INFINITY;
  p.phi = NAN;
  EXPECT_EQ(xgps_sentence("S", p, NAN), "XGPSS,-122.309,0.000,914.4,0.00,0.0");
  EXPECT_EQ(xatt_sentence("S", p), "XATTS,271.50,2.5,0.0");
}

// XTRAFFIC<name>,<address>,<lat>,<lon>,<ft MSL>,<fpm>,<airborne>,<track>,<kt>,<call sign>
TEST(Xgps, TrafficSentences) {
  struct Case {
    const char* what;
    PositionPacket p;
    std::uint32_t address;
    double track;
    const char* expected;
  };
  // Each case starts from flying() with tail number N172SP and then applies its own change, so a
  // case shows only what differs.
  const auto with = [](auto&& change) {
    PositionPacket p = flying();
    set_text_field(p.Tailno, "N172SP");
    change(p);
    return p;
  };
  const Case cases[] = {
      {"flying: 914.4 m is 3000 ft, the module's 82.24 m/s are 160 kt", with([](auto&) {}), 1234567,
       355.0, "XTRAFFICOrbiTune,1234567,47.44900,-122.30900,3000.0,0.0,1,355.00,160.0,N172SP"},
      {"standing south and east, flight number when there is no tail number",
       with([](PositionPacket& p) {
         p.lat = -33.94611;
         p.lon = 151.17722;
         p.elev = 6.0;  // 19.685 ft
         p.gs = 0.0f;
         p.agl = 0.0f;
         set_text_field(p.Tailno, "");
         set_text_field(p.CallSign, "QFA1");
       }),
       0xFFFFFF, 359.996, "XTRAFFICOrbiTune,16777215,-33.94611,151.17722,19.7,0.0,0,0.00,0.0,QFA1"},
      {"descending, a call sign losing its comma, a negative track", with([](PositionPacket& p) {
         p.vvifpm = -750.5f;
         // The comma is dropped so the call sign cannot add a field to the comma-separated
         // sentence: N1,2 is sent as N12.
         set_text_field(p.Tailno, "N1,2");
       }),
       1, -0.5, "XTRAFFICOrbiTune,1,47.44900,-122.30900,3000.0,-750.5,1,359.50,160.0,N12"},
      {"not a number", with([](PositionPacket& p) { p.lat = NAN; }), 7, NAN,
       "XTRAFFICOrbiTune,7,0.00000,-122.30900,3000.0,0.0,1,0.00,160.0,N172SP"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(xtraffic_sentence("OrbiTune", c.address, c.p, c.track), c.expected) << c.what;
  }
}

TEST(Xgps, NamesLoseCommasAndControlCharactersAndAreCapped) {
  EXPECT_EQ(sanitize_name("My, Sim\n"), "My Sim");
  // Forty bytes are cut to exactly kMaxNameBytes.
  EXPECT_EQ(sanitize_name(std::string(40, 'x')), std::string(kMaxNameBytes, 'x'));
  EXPECT_EQ(sanitize_name(""), "");
}

}  // namespace
}  // namespace orbitune::peer::xgps
