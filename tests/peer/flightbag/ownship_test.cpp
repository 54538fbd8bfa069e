// From position packets to ownship values: pressure altitude, air or ground,
// track, integrity, and the messages built from them.
#include "tools/peer/flightbag/ownship.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "tests/peer/support/gdl90_reference.h"

namespace orbitune::peer {
namespace {

namespace ref = orbitune::testing::gdl90_reference;

constexpr double kMetresPerFoot = 0.3048;
constexpr double kModuleMetresPerSecondPerKnot = 0.514;  // what the module multiplies by

PositionPacket packet_at(double lat, double lon) {
  PositionPacket p;
  p.message_id = 1;
  p.lat = lat;
  p.lon = lon;
  p.alti = 29.92f;
  return p;
}

// `from` moved `metres` along `bearing` on a locally flat earth: plenty for
// steps of a few hundred metres.
PositionPacket moved(const PositionPacket& from, double bearing, double metres) {
  constexpr double kRadius = 6371008.8;
  const double b = bearing * std::numbers::pi / 180.0;
  PositionPacket to = from;
  to.lat += metres * std::cos(b) / kRadius * 180.0 / std::numbers::pi;
  to.lon += metres * std::sin(b) / (kRadius * std::cos(from.lat * std::numbers::pi / 180.0)) *
            180.0 / std::numbers::pi;
  return to;
}

// Pressure altitude the long way round: the static pressure in hectopascals
// where an altimeter set to the QNH reads the altitude, then the standard
// atmosphere's altitude of that pressure.
double reference_pressure_altitude_feet(double msl_metres, double qnh_inhg) {
  const double g = 9.80665, r = 287.05287, lapse = 0.0065, t0 = 288.15;
  const double qnh_hpa = qnh_inhg * 33.8639;
  const double static_hpa = qnh_hpa * std::pow(1.0 - lapse * msl_metres / t0, g / (r * lapse));
  return t0 / lapse * (1.0 - std::pow(static_hpa / 1013.25, r * lapse / g)) / kMetresPerFoot;
}

TEST(OwnshipPressureAltitude, FromAltitudeAndAltimeterSetting) {
  struct Case {
    double msl_feet;
    float alti;
  };
  const Case cases[] = {
      {3000, 29.92f},     {3000, 30.92f}, {0, 30.92f},    {5000, 28.92f},
      {10000, 29.92126f}, {-200, 31.5f},  {41000, 29.0f},
  };
  for (const auto& c : cases) {
    PositionPacket p = packet_at(47.0, -122.0);
    p.elev = c.msl_feet * kMetresPerFoot;
    p.alti = c.alti;
    const auto altitude = pressure_altitude_feet(p);
    ASSERT_TRUE(altitude) << c.alti;
    EXPECT_NEAR(*altitude, reference_pressure_altitude_feet(p.elev, p.alti), 0.5)
        << c.msl_feet << " ft at " << c.alti;
  }
  // Standard setting: pressure altitude is the altitude; a high setting puts
  // the pressure altitude below it, roughly 900 ft for an inch at sea level.
  PositionPacket p = packet_at(47.0, -122.0);
  p.elev = 3000 * kMetresPerFoot;
  p.alti = 29.92126f;
  EXPECT_NEAR(*pressure_altitude_feet(p), 3000.0, 0.5);
  p.elev = 0;
  p.alti = 30.92f;
  EXPECT_NEAR(*pressure_altitude_feet(p), -911.4, 1.0);
}

TEST(OwnshipPressureAltitude, NoAltitudeWithoutAPlausibleSetting) {
  for (const float alti : {0.0f, 24.9f, 35.1f, -29.92f, NAN, INFINITY}) {
    PositionPacket p = packet_at(47.0, -122.0);
    p.elev = 1000;
    p.alti = alti;
    EXPECT_FALSE(pressure_altitude_feet(p).has_value()) << alti;
  }
}

TEST(OwnshipAirborne, OnGroundOnlyWhenLowAndSlow) {
  struct Case {
    double agl_feet;
    double knots;
    bool airborne;
  };
  const Case cases[] = {
      {0.0, 0.0, false},   // parked
      {4.9, 39.0, false},  // taxiing, wheels on the ground
      {5.1, 10.0, true},   // hovering, or a high-set reference point: above the limit
      {0.0, 41.0, true},   // take-off roll past the speed limit, or a low pass
      {500.0, 0.0, true},  // slow flight in a headwind
      {500.0, 120.0, true},
  };
  for (const auto& c : cases) {
    PositionPacket p = packet_at(47.0, -122.0);
    p.agl = static_cast<float>(c.agl_feet * kMetresPerFoot);
    p.gs = static_cast<float>(c.knots * kModuleMetresPerSecondPerKnot);
    EXPECT_EQ(is_airborne(p), c.airborne) << c.agl_feet << " ft " << c.knots << " kt";
  }
}

TEST(OwnshipTrack, BearingBetweenPositionsOrHeadingWhenSlow) {
  PositionPacket here = packet_at(47.449, -122.309);
  here.gs = static_cast<float>(160 * kModuleMetresPerSecondPerKnot);
  here.psi = 350.0f;  // a crosswind: heading and track differ
  for (const double bearing : {0.0, 45.0, 90.0, 180.0, 270.0, 355.0}) {
    const PositionPacket before = moved(here, bearing + 180.0, 100.0);
    const Track t = true_track(here, &before);
    EXPECT_EQ(t.type, gdl90::TrackType::true_track) << bearing;
    const double error = std::remainder(t.degrees - bearing, 360.0);
    EXPECT_NEAR(error, 0.0, 0.01) << bearing;
    EXPECT_GE(t.degrees, 0.0);
    EXPECT_LT(t.degrees, 360.0);
  }
  const PositionPacket before = moved(here, 175.0, 100.0);
  // No previous position, the same position, a jump, or slow: the heading.
  PositionPacket slow = here;
  slow.gs = static_cast<float>(4.0 * kModuleMetresPerSecondPerKnot);
  const PositionPacket far = moved(here, 175.0, 20000.0);
  struct Fallback {
    const PositionPacket* current;
    const PositionPacket* previous;
  };
  for (const Fallback& f : {Fallback{&here, nullptr}, Fallback{&here, &here}, Fallback{&here, &far},
                            Fallback{&slow, &before}}) {
    const Track t = true_track(*f.current, f.previous);
    EXPECT_EQ(t.type, gdl90::TrackType::true_heading);
    EXPECT_FLOAT_EQ(t.degrees, 350.0);
  }
}

TEST(OwnshipTrack, FollowerWaitsForABaselineThenHoldsTheTrack) {
  PositionPacket p = packet_at(47.449, -122.309);
  p.gs = static_cast<float>(20 * kModuleMetresPerSecondPerKnot);
  p.psi = 10.0f;
  TrackFollower follower;
  EXPECT_EQ(follower.update(p).type, gdl90::TrackType::true_heading);
  // Steps of 2 m due east: the first bearing comes once 5 m are behind.
  for (int i = 1; i <= 2; ++i) {
    p = moved(p, 90.0, 2.0);
    EXPECT_EQ(follower.update(p).type, gdl90::TrackType::true_heading) << i;
  }
  p = moved(p, 90.0, 2.0);
  Track t = follower.update(p);
  EXPECT_EQ(t.type, gdl90::TrackType::true_track);
  EXPECT_NEAR(t.degrees, 90.0, 0.05);
  // Between baselines the last track holds, even with a jittering heading.
  p = moved(p, 90.0, 2.0);
  p.psi = 95.0f;
  t = follower.update(p);
  EXPECT_EQ(t.type, gdl90::TrackType::true_track);
  EXPECT_NEAR(t.degrees, 90.0, 0.05);
  // Stopping gives the heading back.
  p.gs = 0.0f;
  t = follower.update(p);
  EXPECT_EQ(t.type, gdl90::TrackType::true_heading);
  EXPECT_FLOAT_EQ(t.degrees, 95.0);
}

TEST(OwnshipIntegrity, CategoriesFollowTheDistanceFlownSinceTheSample) {
  struct Case {
    double age_s;
    double speed_mps;
    std::uint8_t nic, nacp;
  };
  const Case cases[] = {
      {0.0, 82.0, 11, 11},   // 1.2 m: the encoding step alone
      {0.05, 82.0, 10, 10},  // 5.3 m; containment 10.6 m
      {0.2, 82.0, 9, 9},     // 17.6 m; containment 35 m
      {1.0, 82.0, 8, 8},     // 83 m: one packet of the multicast group late
      {1.0, 250.0, 6, 6},    // 251 m
      {3.0, 0.0, 11, 11},    // standing still, however old
  };
  for (const auto& c : cases) {
    const Integrity i = integrity_for(c.age_s, c.speed_mps);
    EXPECT_EQ(i.nic, c.nic) << c.age_s << " s at " << c.speed_mps;
    EXPECT_EQ(i.nacp, c.nacp) << c.age_s << " s at " << c.speed_mps;
  }
}

TEST(OwnshipMessages, ReportFromAPacketWithTheWorkedValues) {
  PositionPacket p = packet_at(47.449, -122.309);
  p.elev = 3000 * kMetresPerFoot;
  p.alti = 29.92126f;  // standard: pressure altitude 3000 ft
  p.agl = 2000.0f;
  p.gs = static_cast<float>(160 * kModuleMetresPerSecondPerKnot);
  p.vvifpm = -500.0f;
  set_text_field(p.Tailno, "N172SP");
  const Track track{355.0, gdl90::TrackType::true_track};
  OwnshipIdentity identity;
  identity.participant_address = 0x123456;
  const auto message = gdl90::encode(ownship_report_for(p, track, identity, Integrity{8, 9}));
  const auto o = ref::ownship(*ref::unframe(gdl90::frame(message)));
  ASSERT_TRUE(o);
  EXPECT_EQ(o->address_type, 1u);
  EXPECT_EQ(o->address, 0x123456u);
  EXPECT_EQ(o->latitude, 0x21BDD4u);
  EXPECT_EQ(o->longitude, 0xA90653u);
  EXPECT_EQ(o->altitude, 0x0A0u);
  EXPECT_EQ(o->misc, 0b1001u);  // airborne, true track
  EXPECT_EQ(o->nic, 8u);
  EXPECT_EQ(o->nacp, 9u);
  EXPECT_EQ(o->horizontal_velocity, 160u);
  EXPECT_EQ(o->vertical_velocity, 0xFF8u);
  EXPECT_EQ(o->track, 0xFCu);
  EXPECT_EQ(o->emitter, 1u);
  EXPECT_EQ(o->call_sign, "N172SP  ");
}

TEST(OwnshipMessages, AltitudeAttitudeAndIdentityFromAPacket) {
  PositionPacket p = packet_at(47.449, -122.309);
  p.elev = 3000 * kMetresPerFoot;
  p.phi = -12.3f;
  p.theta = 4.5f;
  p.psi = 271.5f;
  p.mvar = 15.5f;  // east
  p.ias = 150.0f;
  p.tas = static_cast<float>(175 * kModuleMetresPerSecondPerKnot);
  set_text_field(p.Tailno, "N172SP");

  const auto g = ref::geometric_altitude(
      *ref::unframe(gdl90::frame(gdl90::encode(geometric_altitude_for(p)))));
  ASSERT_TRUE(g);
  EXPECT_EQ(g->altitude, 600);

  auto a = ref::foreflight_ahrs(*ref::unframe(gdl90::frame(gdl90::encode(ahrs_for(p)))));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->roll, 0xFF85);  // -123: left wing down
  EXPECT_EQ(a->pitch, 45);
  EXPECT_EQ(a->heading, 2715);
  EXPECT_EQ(a->indicated, 150);
  EXPECT_EQ(a->true_airspeed, 175);
  a = ref::foreflight_ahrs(*ref::unframe(gdl90::frame(gdl90::encode(ahrs_for(p, true)))));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->heading, 0x8000 | 2560);  // 271.5 - 15.5 = 256.0 magnetic

  const auto id = ref::foreflight_id(*ref::unframe(gdl90::frame(gdl90::encode(device_id_for(&p)))));
  ASSERT_TRUE(id);
  EXPECT_EQ(id->name, "OrbiTune");
  EXPECT_EQ(id->long_name, "OrbiTune N172SP");
  EXPECT_EQ(id->capabilities & 1u, 1u);
  set_text_field(p.Tailno, "ABCDEFGH");  // no room for the space
  EXPECT_EQ(device_id_for(&p).long_name, "OrbiTuneABCDEFGH");
  EXPECT_EQ(device_id_for(nullptr).long_name, "OrbiTune");
}

TEST(OwnshipMessages, HeartbeatValidOnlyWhileFresh) {
  PositionPacket p = packet_at(47.449, -122.309);
  p.zulusecs = 86399.0f;
  gdl90::Heartbeat h = heartbeat_for(&p, true);
  EXPECT_TRUE(h.position_valid);
  EXPECT_TRUE(h.utc_ok);
  EXPECT_EQ(h.seconds_since_midnight, 86399u);
  h = heartbeat_for(&p, false);
  EXPECT_FALSE(h.position_valid);
  EXPECT_FALSE(h.utc_ok);
  EXPECT_TRUE(h.uat_initialized);
  h = heartbeat_for(nullptr, true);
  EXPECT_FALSE(h.position_valid);
  p.zulusecs = 90000.0f;  // not a time of day
  h = heartbeat_for(&p, true);
  EXPECT_TRUE(h.position_valid);
  EXPECT_FALSE(h.utc_ok);
}

}  // namespace
}  // namespace orbitune::peer
