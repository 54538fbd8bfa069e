// The XGPS and XATT sentences, character for character.
#include "tools/peer/flightbag/xgps.h"

#include <gtest/gtest.h>

#include <cmath>

namespace orbitune::peer::xgps {
namespace {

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
  EXPECT_EQ(xatt_sentence("OrbiTune", p), "XATTOrbiTune,271.50,2.5,-10.3");
}

TEST(Xgps, AnglesStayBelow360AfterRounding) {
  PositionPacket p = flying();
  p.psi = 359.999f;
  EXPECT_EQ(xatt_sentence("S", p), "XATTS,0.00,2.5,-10.3");
  EXPECT_EQ(xgps_sentence("S", p, 359.996), "XGPSS,-122.309,47.449,914.4,0.00,82.3");
  EXPECT_EQ(xgps_sentence("S", p, -0.5), "XGPSS,-122.309,47.449,914.4,359.50,82.3");
}

TEST(Xgps, NumbersThatAreNotNumbersBecomeZero) {
  PositionPacket p = flying();
  p.lat = NAN;
  p.gs = INFINITY;
  p.phi = NAN;
  EXPECT_EQ(xgps_sentence("S", p, NAN), "XGPSS,-122.309,0.000,914.4,0.00,0.0");
  EXPECT_EQ(xatt_sentence("S", p), "XATTS,271.50,2.5,0.0");
}

TEST(Xgps, NamesLoseCommasAndControlCharactersAndAreCapped) {
  EXPECT_EQ(sanitize_name("My, Sim\n"), "My Sim");
  EXPECT_EQ(sanitize_name(std::string(40, 'x')), std::string(kMaxNameBytes, 'x'));
  EXPECT_EQ(sanitize_name(""), "");
}

}  // namespace
}  // namespace orbitune::peer::xgps
