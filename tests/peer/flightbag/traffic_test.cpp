// Who the other aircraft are to a flight bag and what their traffic reports
// say: addresses made from the sender, call signs, and extrapolation.
#include "tools/peer/flightbag/traffic.h"

#include <gtest/gtest.h>

#include <set>

#include "tests/peer/support/gdl90_reference.h"
#include "tools/common/geo.h"

namespace orbitune::peer {
namespace {

namespace ref = orbitune::testing::gdl90_reference;

PositionPacket traffic_target() {
  PositionPacket p;
  p.lat = 47.449;
  p.lon = -122.309;
  p.elev = 914.4;  // 3000 ft
  p.alti = 29.92f;
  p.agl = 600.0f;
  p.gs = 100.0f * 0.514f;  // 100 kt
  p.vvifpm = 600.0f;
  p.psi = 90.0f;
  set_text_field(p.Tailno, "N172SP");
  set_text_field(p.CallSign, "OTX42");
  return p;
}

TEST(TrafficAddress, SameSenderSameAddressOtherSendersOthers) {
  const Endpoint a{0x7F000001, 2424}, b{0x7F000002, 2424}, c{0x7F000001, 2425};
  // FNV-1a of 7F 00 00 01 09 78 is 0x3895BAFC (worked out apart from the
  // code); folded: 0x95BAFC ^ 0x38 = 0x95BAC4.
  EXPECT_EQ(traffic_address(a, 0), 0x95BAC4u);
  EXPECT_EQ(traffic_address(a, 0), traffic_address(a, 0x123456));
  // A whole /24 of senders on two ports each: no two alike, none zero.
  std::set<std::uint32_t> seen;
  for (std::uint32_t host = 1; host < 255; ++host) {
    for (const std::uint16_t port : {std::uint16_t{2424}, std::uint16_t{49152}}) {
      const std::uint32_t address = traffic_address({0xC0A80100 | host, port}, 0);
      EXPECT_NE(address, 0u);
      EXPECT_LE(address, 0xFFFFFFu);
      seen.insert(address);
    }
  }
  EXPECT_EQ(seen.size(), 2u * 254u);
  EXPECT_NE(traffic_address(a, 0), traffic_address(b, 0));
  EXPECT_NE(traffic_address(a, 0), traffic_address(c, 0));
}

TEST(TrafficAddress, NeverTheOwnshipsOwn) {
  const Endpoint a{0x7F000001, 2424};
  const std::uint32_t plain = traffic_address(a, 0);
  EXPECT_EQ(traffic_address(a, plain), (plain + 1) & 0xFFFFFFu);
}

TEST(TrafficReport, FromAPacketWithAddressCallSignAndAge) {
  PositionPacket p = traffic_target();
  const Track track{90.0, gdl90::TrackType::true_track};
  auto o = ref::traffic(gdl90::encode_traffic(traffic_report_for(p, track, 0x2A5A0B, 0.0, false)));
  ASSERT_TRUE(o);
  EXPECT_EQ(o->address, 0x2A5A0Bu);
  EXPECT_EQ(o->address_type, 1u);  // self-assigned
  EXPECT_EQ(o->call_sign, "N172SP  ");
  EXPECT_EQ(o->altitude, 160u);  // 3000 ft at standard pressure
  EXPECT_EQ(o->misc, 0b1001u);   // airborne, updated, true track
  EXPECT_EQ(o->track, 64u);      // 90 degrees
  EXPECT_EQ(o->horizontal_velocity, 100u);
  EXPECT_EQ(o->vertical_velocity, 9u);  // 600 / 64 = 9.4
  EXPECT_EQ(o->emitter, 1u);            // light
  EXPECT_EQ(o->nacp, 11u);

  // Without a tail number the flight number; an old position is less exact.
  set_text_field(p.Tailno, "");
  o = ref::traffic(gdl90::encode_traffic(traffic_report_for(p, track, 1, 3.0, true)));
  ASSERT_TRUE(o);
  EXPECT_EQ(o->call_sign, "OTX42   ");
  EXPECT_EQ(o->misc, 0b1101u);  // extrapolated
  EXPECT_LT(o->nacp, 11u);
}

TEST(TrafficReport, ExtrapolatedAlongTheTrackAtGroundAndVerticalSpeed) {
  const PositionPacket p = traffic_target();
  // 100 kt for 6 s is 308.7 m; 600 fpm for 6 s is 60 ft.
  const PositionPacket later = extrapolated(p, 90.0, 6.0);
  EXPECT_NEAR(geo::distance_metres({p.lat, p.lon}, {later.lat, later.lon}), 308.7, 0.5);
  EXPECT_NEAR(geo::bearing_degrees({p.lat, p.lon}, {later.lat, later.lon}), 90.0, 0.1);
  EXPECT_NEAR((later.elev - p.elev) * 3.2808399, 60.0, 0.01);
  const PositionPacket now = extrapolated(p, 90.0, 0.0);
  EXPECT_NEAR(now.lat, p.lat, 1e-9);
  EXPECT_NEAR(now.lon, p.lon, 1e-9);
  EXPECT_EQ(now.elev, p.elev);
}

}  // namespace
}  // namespace orbitune::peer
