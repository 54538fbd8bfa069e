// The NMEA 0183 and FLARM encoders read back by nmea_reference.h, the
// packet-to-fix and packet-to-target conversions, and NmeaSchedule driven by
// a clock the test moves.
#include "tools/peer/flightbag/nmea.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "tests/peer/support/nmea_reference.h"
#include "tools/common/geo.h"
#include "tools/peer/flightbag/relay_schedule.h"
#include "tools/peer/flightbag/traffic.h"
#include "tools/peer/system/steady_time.h"

namespace orbitune::peer {
namespace {

namespace nref = orbitune::testing::nmea_reference;
using namespace std::chrono_literals;

// Every encoded line in these tests goes through read_sentence, which records a failure when the
// reference reader finds a fault and otherwise hands back the parsed Sentence, or an empty one if
// parsing fails. The typed readers in nmea_reference then pull each sentence apart field by field,
// so a test compares numbers rather than text. Packets are built by nmea_packet with fixed motion
// at a chosen place. For the schedule tests, run_nmea advances a fake steady clock in 10 ms steps,
// feeds own and traffic packets every 55 ms, and keeps each parsed line with the time it was
// produced. count_of then counts the lines of one kind within a time window.
nref::Sentence read_sentence(const std::string& line) {
  EXPECT_EQ(nref::fault(line), "") << line;
  return nref::parse(line).value_or(nref::Sentence{});
}

// nmea::sentence takes the body without delimiters and adds the leading '$', the '*' with two hex
// checksum digits, and CR LF.
TEST(NmeaSentence, ChecksumsOfPublishedExamples) {
  // The examples every NMEA 0183 primer quotes, with their checksums.
  EXPECT_EQ(nmea::sentence("GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,"),
            "$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47\r\n");
  EXPECT_EQ(nmea::sentence("GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W"),
            "$GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W*6A\r\n");
  // The reader catches what a listener would reject.
  EXPECT_EQ(nref::fault("$GPGGA,1*00\r\n"), "wrong checksum");
  // A line ended by LF alone is refused on its terminator, which the reader checks apart from the
  // checksum.
  EXPECT_EQ(nref::fault("$GPRMC,,V,,,,,,,,,,N*53\n"), "not ended by CR LF");
}

// The cases cover a time before the epoch, the last second of 29 February 2000 and the first of 1
// March (2000 is leap by the 400-year rule), a fractional second, and 1 March in the century year
// 2100.
TEST(NmeaDate, UtcDatesAcrossLeapYearsAndCenturies) {
  const struct {
    double unix_s;
    int year, month, day;
  } cases[] = {
      {0, 1970, 1, 1},
      {-86400, 1969, 12, 31},
      {946598400, 1999, 12, 31},
      {951782400, 2000, 2, 29},
      {951868800 - 1, 2000, 2, 29},
      {951868800, 2000, 3, 1},
      {1797206400.5, 2026, 12, 14},
      {4107542400, 2100, 3, 1},
  };
  for (const auto& c : cases) {
    // Each field is checked on its own, and the unix time is streamed so a failure names its case.
    const nmea::Date d = nmea::utc_date(c.unix_s);
    EXPECT_EQ(d.year, c.year) << c.unix_s;
    EXPECT_EQ(d.month, c.month) << c.unix_s;
    EXPECT_EQ(d.day, c.day) << c.unix_s;
  }
}

// Fixes at the edges of each field: hemispheres, a minute that rounds up to
// the next degree, the antimeridian, the last centisecond of the day, a
// westerly variation.
TEST(NmeaPosition, FixesReadBackWithinTheirFieldsResolution) {
  struct Case {
    double lat, lon, seconds, alt, knots, track;
    std::optional<double> variation;
  };
  // Each row aims at one field edge from the comment above, and the later rows mostly hit several
  // at once.
  const Case cases[] = {
      {47.449, -122.309, 43200.0, 914.4, 160.0, 355.0, 15.7},
      {-33.9461, 151.1772, 86399.994, -12.3, 0.0, 0.0, -12.4},
      {59.99999999, 179.99999, 0.0, 8848.9, 999.9, 359.96, std::nullopt},
      {0.0, -0.00001, 3599.5, 0.04, 5.55, 90.0, 0.0},
      {-89.9999, -179.99999, 12345.67, 20000.0, 3.25, 180.04, -0.04},
  };
  for (const Case& c : cases) {
    nmea::Fix fix;
    fix.latitude = c.lat;
    fix.longitude = c.lon;
    fix.seconds_of_day = c.seconds;
    fix.date = nmea::Date{2026, 12, 14};
    fix.altitude_msl_m = c.alt;
    fix.ground_speed_knots = c.knots;
    fix.track_true = c.track;
    fix.magnetic_variation = c.variation;
    SCOPED_TRACE(std::to_string(c.lat) + " " + std::to_string(c.lon));
    // For example, 1/60/10000/2 is about 8.3e-7 degrees, which is the largest rounding error if
    // minutes are written to four decimals; the 1e-12 absorbs floating error.
    const double step = 1.0 / 60.0 / 10000.0 / 2.0 + 1e-12;  // half a ten-thousandth of a minute
    // The time is rounded to centiseconds the way the field is, and fmod folds a value that rounds
    // up to 86400 back to 0; 86399.994 gives 8639999.4, which rounds to 86399.99 and so stays on
    // the same day.
    const double expected_time = std::fmod(std::round(c.seconds * 100) / 100, 86400.0);

    const auto rmc = nref::rmc(read_sentence(nmea::rmc(&fix)));
    ASSERT_TRUE(rmc);
    EXPECT_EQ(rmc->status, 'A');
    EXPECT_EQ(rmc->mode, "A");
    EXPECT_NEAR(rmc->latitude.value_or(1e9), c.lat, step);
    EXPECT_NEAR(rmc->longitude.value_or(1e9), c.lon, step);
    EXPECT_NEAR(rmc->time.value_or(-1), expected_time, 0.001);
    // One decimal in the field allows an error of half a tenth, and the 1e-9 keeps a value of
    // exactly .05 from failing on floating error.
    EXPECT_NEAR(rmc->knots.value_or(-1), c.knots, 0.05 + 1e-9);
    // The difference is wrapped, so 359.96 written as 0.0 counts as within 0.05 of the input; the
    // next line then requires that 360 itself never appears.
    EXPECT_NEAR(geo::wrap_180(rmc->track.value_or(-1) - c.track), 0.0, 0.05 + 1e-9);
    EXPECT_LT(rmc->track.value_or(-1), 360.0);
    EXPECT_EQ(rmc->day, 14);
    EXPECT_EQ(rmc->month, 12);
    // The RMC date carries the year in two digits, so 2026 reads back as 26.
    EXPECT_EQ(rmc->year, 26);
    // An absent variation leaves the field empty, while a zero variation in the fourth case must
    // still be written.
    EXPECT_EQ(rmc->variation.has_value(), c.variation.has_value());
    if (c.variation) {
      EXPECT_NEAR(*rmc->variation, *c.variation, 0.05 + 1e-9);
    }

    const auto gga = nref::gga(read_sentence(nmea::gga(&fix)));
    ASSERT_TRUE(gga);
    EXPECT_EQ(gga->quality, 1);
    EXPECT_EQ(gga->satellites, nmea::kSatellites);
    EXPECT_NEAR(gga->latitude.value_or(1e9), c.lat, step);
    EXPECT_NEAR(gga->longitude.value_or(1e9), c.lon, step);
    EXPECT_NEAR(gga->altitude.value_or(-1e9), c.alt, 0.05 + 1e-9);
    EXPECT_EQ(gga->altitude_unit, "M");
    // The fixes here never set geoid_separation_m, and the separation field reads back as 0 in
    // metres.
    EXPECT_EQ(gga->separation, 0.0);
    EXPECT_EQ(gga->separation_unit, "M");

    const auto gsa = nref::gsa(read_sentence(nmea::gsa(&fix)));
    ASSERT_TRUE(gsa);
    EXPECT_EQ(gsa->mode, 3);
    EXPECT_EQ(gsa->satellites, nmea::kSatellites);
    // Only the presence of the three dilution values is required, not their size.
    EXPECT_TRUE(gsa->pdop && gsa->hdop && gsa->vdop);

    const auto vtg = nref::vtg(read_sentence(nmea::vtg(&fix)));
    ASSERT_TRUE(vtg);
    EXPECT_NEAR(geo::wrap_180(vtg->track_true.value_or(-1) - c.track), 0.0, 0.05 + 1e-9);
    EXPECT_NEAR(vtg->knots.value_or(-1), c.knots, 0.05 + 1e-9);
    // Kilometres per hour are knots times 1.852, so 160 knots should read back as 296.32.
    EXPECT_NEAR(vtg->kmh.value_or(-1), c.knots * 1.852, 0.05 + 1e-9);
    EXPECT_EQ(vtg->track_magnetic.has_value(), c.variation.has_value());
    if (c.variation) {
      // The magnetic track is the true track minus the variation, wrapped. For 355 true with 15.7
      // the result is 339.3. The tolerance is 0.1 because both inputs are rounded to a tenth.
      EXPECT_NEAR(geo::wrap_180(*vtg->track_magnetic - (c.track - *c.variation)), 0.0, 0.1);
    }
    EXPECT_EQ(vtg->mode, "A");
  }
}

// A null fix sets the no-fix marker of each sentence kind: RMC status V, GGA quality 0, GSA mode
// 1, VTG mode N.
TEST(NmeaPosition, WithoutAFixEverySentenceSaysSoAndCarriesNoPosition) {
  const auto rmc = nref::rmc(read_sentence(nmea::rmc(nullptr)));
  ASSERT_TRUE(rmc);
  EXPECT_EQ(rmc->status, 'V');
  EXPECT_FALSE(rmc->latitude || rmc->longitude || rmc->time || rmc->knots);
  const auto gga = nref::gga(read_sentence(nmea::gga(nullptr)));
  ASSERT_TRUE(gga);
  EXPECT_EQ(gga->quality, 0);
  EXPECT_FALSE(gga->latitude || gga->altitude);
  const auto gsa = nref::gsa(read_sentence(nmea::gsa(nullptr)));
  ASSERT_TRUE(gsa);
  EXPECT_EQ(gsa->mode, 1);
  EXPECT_EQ(gsa->satellites, 0);
  const auto vtg = nref::vtg(read_sentence(nmea::vtg(nullptr)));
  ASSERT_TRUE(vtg);
  EXPECT_EQ(vtg->mode, "N");
  EXPECT_FALSE(vtg->knots);
}

TEST(NmeaPosition, PressureAltitudeInFeetWithA3DFix) {
  for (const double feet : {-1200.4, 0.0, 4999.6, 45000.0}) {
    const auto z = nref::pgrmz(read_sentence(nmea::pgrmz(feet)));
    ASSERT_TRUE(z) << feet;
    // Feet are rounded to whole numbers, so -1200.4 gives -1200 and 4999.6 gives 5000.
    EXPECT_EQ(z->feet, std::round(feet));
    EXPECT_EQ(z->fix, 3);
  }
}

TEST(Flarm, TargetsReadBackClampedToTheirFieldsRanges) {
  struct Case {
    nmea::FlarmTarget in;
    double north, east, vertical, track, speed, climb;
  };
  // The second and third rows go past every range. North and east stop at ±2e7 and vertical and
  // speed at ±32767. A negative speed becomes 0 and climb stops at ±32.7. A track of 359.7 or -0.2
  // rounds to 0. The identifier is expected back unchanged.
  const Case cases[] = {
      {{-1234.4, 1234.6, 220.2, 0xDD8F12, 180.0, 30.2, -1.44}, -1234, 1235, 220, 180, 30, -1.4},
      {{3e7, -3e7, 40000, 0x000001, 359.7, -4.0, 50.0}, 2e7, -2e7, 32767, 0, 0, 32.7},
      {{0, 0, -40000, 0xFFFFFF, -0.2, 40000, -33.3}, 0, 0, -32767, 0, 32767, -32.7},
  };
  for (const Case& c : cases) {
    const auto a = nref::pflaa(read_sentence(nmea::pflaa(c.in)));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->alarm_level, 0);
    EXPECT_EQ(a->north, c.north);
    EXPECT_EQ(a->east, c.east);
    EXPECT_EQ(a->vertical, c.vertical);
    EXPECT_EQ(a->id_type, nmea::kFlarmIdFixed);
    EXPECT_EQ(a->id, c.in.address);
    EXPECT_EQ(a->track, c.track);
    EXPECT_FALSE(a->turn_rate);
    EXPECT_EQ(a->ground_speed, c.speed);
    EXPECT_NEAR(a->climb.value_or(1e9), c.climb, 1e-9);
    EXPECT_EQ(a->aircraft_type, nmea::kFlarmTypePowered);
  }
}

// The bearing is the target's true bearing minus the own track, wrapped and rounded to whole
// degrees. For example, 0 minus 350 gives 10. Straight behind comes out as -180, not 180.
TEST(Flarm, StatusGivesTheNearestBearingRelativeToTheOwnTrack) {
  struct Case {
    double north, east, own_track, bearing;
  };
  const Case cases[] = {
      {1000, 0, 0, 0},      {0, 1000, 0, 90},  {1000, 0, 350, 10},    {-1000, 0, 0, -180},
      {0, -1000, 10, -100}, {-1, 1000, 90, 0}, {-1, 1000, 270, -180},
  };
  for (const Case& c : cases) {
    nmea::FlarmStatus s;
    s.received = 3;
    s.gps = nmea::FlarmGps::airborne;
    s.own_track_true = c.own_track;
    s.nearest = nmea::FlarmTarget{c.north, c.east, -55.4, 0x123456, 0, 0, 0};
    const auto u = nref::pflau(read_sentence(nmea::pflau(s)));
    ASSERT_TRUE(u);
    EXPECT_EQ(u->rx, 3);
    // nmea::FlarmGps::airborne is written as 2 in the GPS field.
    EXPECT_EQ(u->gps, 2);
    EXPECT_EQ(u->alarm_level, 0);
    EXPECT_EQ(u->alarm_type, 0);
    EXPECT_EQ(u->bearing, c.bearing) << c.north << " " << c.east << " track " << c.own_track;
    EXPECT_EQ(u->vertical, -55);
    // Distance is the horizontal range rounded to metres, and vertical is rounded the same way, so
    // -55.4 becomes -55.
    EXPECT_EQ(u->distance, std::round(std::hypot(c.north, c.east)));
  }
  nmea::FlarmStatus none;
  none.received = 250;
  const auto u = nref::pflau(read_sentence(nmea::pflau(none)));
  ASSERT_TRUE(u);
  // A received count of 250 is reported as 99. With no nearest target the GPS field is 0 and
  // bearing, distance and vertical stay empty.
  EXPECT_EQ(u->rx, 99);
  EXPECT_EQ(u->gps, 0);
  EXPECT_FALSE(u->bearing || u->distance || u->vertical);
}

// Packets come from the network: whatever numbers they hold, every sentence
// stays a valid one of at most 82 characters, a position that is no place
// on Earth is no fix, and a value that is not a number leaves its field
// empty rather than making one up.
TEST(NmeaSentence, HostileNumbersStayWithinTheFormat) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Every value here is also assigned to the date-free fields below, and the date year is out of
  // range as well, so all fields are hostile at once.
  const double values[] = {nan, inf, -inf, 1e300, -1e300, 4e9, -4e9};
  for (const double v : values) {
    SCOPED_TRACE(v);
    nmea::Fix wild;
    wild.seconds_of_day = v;
    wild.altitude_msl_m = v;
    wild.geoid_separation_m = v;
    wild.ground_speed_knots = v;
    wild.track_true = v;
    wild.magnetic_variation = v;
    wild.date = nmea::Date{-12345, 12, 31};
    for (const std::string& line :
         {nmea::rmc(&wild), nmea::gga(&wild), nmea::gsa(&wild), nmea::vtg(&wild)}) {
      EXPECT_EQ(nref::fault(line), "") << line;
    }
    const auto rmc = nref::rmc(read_sentence(nmea::rmc(&wild)));
    ASSERT_TRUE(rmc);
    // This fix never sets latitude or longitude, so its position is whatever the defaults give,
    // and status stays 'A'.
    EXPECT_EQ(rmc->status, 'A') << "the position itself is fine";
    if (!std::isfinite(v)) {
      // Non-finite inputs must leave their fields empty. The huge finite ones only have to keep
      // the line valid.
      EXPECT_FALSE(rmc->knots || rmc->track || rmc->time);
    }

    nmea::Fix nowhere;
    nowhere.latitude = v;
    nowhere.longitude = 10.0;
    // A non-finite or huge latitude or longitude must give exactly the no-fix sentence, byte for
    // byte.
    EXPECT_EQ(nmea::rmc(&nowhere), nmea::rmc(nullptr));
    nowhere.latitude = 10.0;
    nowhere.longitude = v;
    EXPECT_EQ(nmea::gga(&nowhere), nmea::gga(nullptr));

    // pgrmz returns an empty string for a non-finite altitude, and a valid sentence for any finite
    // one, even 1e300.
    const std::string z = nmea::pgrmz(v);
    if (std::isfinite(v)) {
      EXPECT_EQ(nref::fault(z), "") << z;
    } else {
      EXPECT_EQ(z, "");
    }

    // The address has bits set beyond 24, and every numeric field is hostile.
    const nmea::FlarmTarget target{10.0, 10.0, v, 0xFFFFFFFF, v, v, v};
    const std::string a = nmea::pflaa(target);
    EXPECT_EQ(nref::fault(a), "") << a;
    // Only a non-finite north offset drops the whole PFLAA line. An offset such as 1e300 is
    // clamped like the second Flarm case.
    EXPECT_EQ(nmea::pflaa(nmea::FlarmTarget{v, 10.0, 0, 1, 0, 0, 0}) == "", !std::isfinite(v));
    nmea::FlarmStatus status;
    // The largest size_t must still fit the receive-count field.
    status.received = static_cast<std::size_t>(-1);
    status.own_track_true = v;
    status.nearest = nmea::FlarmTarget{v, v, v, 1, 0, 0, 0};
    const std::string u = nmea::pflau(status);
    EXPECT_EQ(nref::fault(u), "") << u;
  }
}

// The same motion is used for own and traffic packets, and only the place and elevation change.
// vvifpm is -500 feet per minute, which the target test expects as -2.54 m/s.
PositionPacket nmea_packet(double lat, double lon, double elev) {
  PositionPacket p;
  p.message_id = 1;
  p.lat = lat;
  p.lon = lon;
  p.elev = elev;
  p.alti = 29.92f;
  p.agl = 600.0f;
  p.gs = 82.24f;  // 160 knots
  p.psi = 90.0f;
  p.mvar = -15.5f;
  p.zulusecs = 45296.0f;  // 12:34:56
  p.vvifpm = -500.0f;
  set_text_field(p.Tailno, "N172SP");
  return p;
}

TEST(NmeaSchedule, APacketWithNoPlaceOnEarthIsNoFix) {
  NmeaSchedule schedule(NmeaSchedule::Options{1.0, true, kDefaultParticipantAddress});
  PositionPacket p = nmea_packet(47.449, -122.309, 914.4);
  p.lat = std::numeric_limits<double>::quiet_NaN();
  const SteadyClock::time_point start{};
  schedule.on_position(p, start);
  // A target with no usable position either: left out, not sorted.
  PositionPacket other = nmea_packet(47.45, -122.3, 900);
  other.lon = std::numeric_limits<double>::infinity();
  schedule.on_traffic(Endpoint{0x7F000002, 2424}, other, start);
  // The unix time given to tick falls in the same day as the 1797206400.5 date case.
  const auto groups = schedule.tick(start, 1797206400.0);
  // Both groups are still produced: the first begins with a no-fix RMC, and the second may omit
  // the unusable target but must hold only valid lines.
  ASSERT_EQ(groups.size(), 2u);
  const auto rmc = nref::rmc(read_sentence(nref::lines(groups[0]).front()));
  ASSERT_TRUE(rmc);
  EXPECT_EQ(rmc->status, 'V');
  for (const std::string& line : nref::lines(groups[1])) EXPECT_EQ(nref::fault(line), "") << line;
}

// Each target is placed with geo::travel along a great circle, and its north and east offsets must
// match the flat projection within one part per million plus 1 cm.
TEST(Flarm, TargetIsTheGreatCircleStepFromTheOwnPosition) {
  const PositionPacket own = nmea_packet(47.449, -122.309, 900.0);
  for (const double bearing : {0.0, 30.0, 135.0, 250.0}) {
    for (const double metres : {50.0, 5000.0, 200000.0}) {
      const geo::LatLon there = geo::travel({own.lat, own.lon}, bearing, metres);
      const PositionPacket other = nmea_packet(there.lat, there.lon, 1000.0);
      const nmea::FlarmTarget t = flarm_target_for(own, other, Track{42.0}, 0xABCDEF);
      EXPECT_NEAR(t.north_m, metres * std::cos(geo::radians(bearing)), 1e-6 * metres + 0.01);
      EXPECT_NEAR(t.east_m, metres * std::sin(geo::radians(bearing)), 1e-6 * metres + 0.01);
      // The vertical offset is the elevation difference, 1000 minus 900. Track comes from the
      // Track argument and not from the packet.
      EXPECT_NEAR(t.vertical_m, 100.0, 1e-9);
      EXPECT_EQ(t.track_true, 42.0);
      EXPECT_NEAR(t.ground_speed_mps, 160.0 * 1852 / 3600, 0.01);
      // Climb is -500 feet per minute times 0.3048 over 60, which is -2.54 m/s.
      EXPECT_NEAR(t.climb_mps, -500 * 0.3048 / 60, 1e-6);
    }
  }
}

TEST(NmeaFix, FromThePacketWithTheRelaysDate) {
  const PositionPacket p = nmea_packet(47.449, -122.309, 914.4);
  // The date comes from the argument and the time of day from zulusecs. The track comes from the
  // Track argument, 12.5, rather than the packet's psi of 90.
  const nmea::Fix f = nmea_fix_for(p, Track{12.5}, nmea::Date{2026, 12, 14});
  EXPECT_EQ(f.seconds_of_day, 45296.0);
  EXPECT_EQ(f.date.day, 14);
  EXPECT_EQ(f.latitude, p.lat);
  EXPECT_EQ(f.altitude_msl_m, 914.4);
  EXPECT_NEAR(f.ground_speed_knots, 160.0, 0.01);
  EXPECT_EQ(f.track_true, 12.5);
  EXPECT_EQ(f.magnetic_variation, -15.5);
}

// Every sentence of a run, split into lines and read; the test fails on any
// line the reader rejects.
struct NmeaHeard {
  // t is the offset from the run's start at the tick that produced the line.
  SteadyClock::duration t;
  nref::Sentence s;
};

std::vector<NmeaHeard> run_nmea(
    NmeaSchedule& schedule, SteadyClock::duration to, SteadyClock::duration packets_until,
    const std::vector<std::pair<Endpoint, PositionPacket>>& traffic = {},
    SteadyClock::duration traffic_until = 0s) {
  std::vector<NmeaHeard> out;
  const SteadyClock::time_point start{};
  SteadyClock::duration next_packet = 0s;
  for (SteadyClock::duration t = 0s; t < to; t += 10ms) {
    // The loop stops once both periods have ended, so no packet times past both limits are walked
    // through.
    while (next_packet <= t && next_packet < std::max(packets_until, traffic_until)) {
      if (next_packet < packets_until) {
        schedule.on_position(nmea_packet(47.449, -122.309, 914.4), start + next_packet);
      }
      if (next_packet < traffic_until) {
        for (const auto& [from, p] : traffic) schedule.on_traffic(from, p, start + next_packet);
      }
      next_packet += 55ms;
    }
    // Each tick returns groups of sentences, and each group can hold several CR LF lines.
    for (const std::string& group : schedule.tick(start + t, 1797206400.0)) {
      for (const std::string& line : nref::lines(group)) out.push_back({t, read_sentence(line)});
    }
  }
  return out;
}

std::size_t count_of(const std::vector<NmeaHeard>& heard, const std::string& address,
                     SteadyClock::duration from = 0s, SteadyClock::duration to = 1h) {
  std::size_t n = 0;
  // The comparison counts as 0 or 1, and the default window of one hour covers every run here.
  for (const NmeaHeard& h : heard) n += h.s.address == address && h.t >= from && h.t < to;
  return n;
}

TEST(NmeaSchedule, PositionAtItsRateAndNoFixThreeSecondsAfterTheLastPacket) {
  for (const double hz : {1.0, 5.0}) {
    NmeaSchedule schedule(NmeaSchedule::Options{hz, true, kDefaultParticipantAddress});
    const auto heard = run_nmea(schedule, 20s, 10s);
    SCOPED_TRACE(hz);
    for (const char* type : {"GPRMC", "GPGGA", "GPGSA", "GPVTG"}) {
      // Over the first 10 s, each of these kinds should come about hz times a second. The ±1
      // allows for where the first and last ticks fall.
      EXPECT_NEAR(count_of(heard, type, 0s, 10s), 10 * hz, 1) << type;
    }
    EXPECT_NEAR(count_of(heard, "PGRMZ", 0s, 10s), 10 * hz, 1);
    EXPECT_NEAR(count_of(heard, "PFLAU"), 20, 1) << "PFLAU once a second throughout";
    EXPECT_EQ(count_of(heard, "PFLAA"), 0u) << "no other aircraft";
    for (const NmeaHeard& h : heard) {
      // Live until 3 s after the packet at 9.955 s; then no fix.
      const bool live = h.t < 12950ms;
      const bool stale = h.t >= 12960ms;
      if (const auto r = nref::rmc(h.s)) {
        if (live) {
          EXPECT_EQ(r->status, 'A') << h.t.count();
        }
        if (stale) {
          EXPECT_EQ(r->status, 'V') << h.t.count();
        }
      }
      if (const auto g = nref::gga(h.s); g && stale) {
        EXPECT_EQ(g->quality, 0);
      }
      if (const auto g = nref::gsa(h.s); g && stale) {
        EXPECT_EQ(g->mode, 1);
      }
      if (const auto u = nref::pflau(h.s)) {
        // Between the two windows the GPS field is compared with itself, so no value is required
        // there.
        EXPECT_EQ(u->gps, stale ? 0 : live ? 2 : u->gps);
      }
      if (stale) {
        EXPECT_NE(h.s.address, "PGRMZ") << "no altitude without a fix";
      }
    }
  }
}

TEST(NmeaSchedule, TrafficNearestFirstUnderTheGdl90AddressCoastedThenDropped) {
  NmeaSchedule schedule(NmeaSchedule::Options{1.0, true, 0xF0A1B2});
  const Endpoint near{0x7F000002, 2424}, far{0x7F000003, 2424};
  const geo::LatLon near_at = geo::travel({47.449, -122.309}, 90.0, 2000.0);
  // The far aircraft is 9000 m north and 300 m higher than own (1214.4 against 914.4), and the
  // near one is 2000 m east at the same elevation.
  const geo::LatLon far_at = geo::travel({47.449, -122.309}, 0.0, 9000.0);
  // The far one is fed first, so that only sorting puts the near one first.
  const auto heard = run_nmea(schedule, 20s, 20s,
                              {{far, nmea_packet(far_at.lat, far_at.lon, 1214.4)},
                               {near, nmea_packet(near_at.lat, near_at.lon, 914.4)}},
                              5s);
  // Each PFLAU opens a new one-second bucket, and the PFLAA lines that follow it belong to that
  // bucket.
  std::vector<std::vector<nref::Pflaa>> seconds;
  for (const NmeaHeard& h : heard) {
    if (h.s.address == "PFLAU") seconds.emplace_back();
    if (const auto a = nref::pflaa(h.s)) {
      ASSERT_FALSE(seconds.empty()) << "PFLAA before its PFLAU";
      seconds.back().push_back(*a);
    }
    // From 1 s to 5 s both targets are known, so the count is 2, and the near one 2000 m away is
    // reported.
    if (const auto u = nref::pflau(h.s); u && h.t >= 1s && h.t < 5s) {
      EXPECT_EQ(u->rx, 2);
      EXPECT_NEAR(u->distance.value_or(0), 2000, 2);
      EXPECT_EQ(u->bearing, 0) << "east of an aircraft heading east";
      EXPECT_EQ(u->vertical, 0);
    }
  }
  ASSERT_GE(seconds.size(), 19u);
  // Bucket 0 is left out, and buckets 1 to 4 fall while traffic packets still arrive.
  for (std::size_t s = 1; s < 5; ++s) {
    ASSERT_EQ(seconds[s].size(), 2u) << s;
    EXPECT_EQ(seconds[s][0].id, traffic_address(near, 0xF0A1B2));
    EXPECT_EQ(seconds[s][1].id, traffic_address(far, 0xF0A1B2));
    EXPECT_NEAR(seconds[s][0].east, 2000, 2);
    EXPECT_NEAR(seconds[s][0].north, 0, 2);
    EXPECT_NEAR(seconds[s][1].north, 9000, 2);
    EXPECT_EQ(seconds[s][1].vertical, 300);
  }
  // After the last packet (4.95 s) the targets fly on along their track
  // (heading east at 160 knots: 82 m a second) until 8 s have passed.
  bool coasted = false;
  // Both targets stay listed through bucket 11. At least one of these buckets must show the near
  // target more than two seconds of flight (164 m) east of where it was.
  for (std::size_t s = 8; s < 12; ++s) {
    ASSERT_EQ(seconds[s].size(), 2u) << s;
    coasted = coasted || seconds[s][0].east > 2000 + 82 * 2;
  }
  EXPECT_TRUE(coasted);
  // Bucket 12 is left unchecked because the drop at 4.95 s plus 8 s falls within it.
  for (std::size_t s = 13; s < seconds.size(); ++s) EXPECT_TRUE(seconds[s].empty()) << s;
}

TEST(NmeaSchedule, WithoutFlarmNoFlarmSentences) {
  NmeaSchedule schedule(NmeaSchedule::Options{1.0, false, kDefaultParticipantAddress});
  const auto heard = run_nmea(schedule, 5s, 5s,
                              {{Endpoint{0x7F000002, 2424}, nmea_packet(47.45, -122.3, 900)}}, 5s);
  EXPECT_GT(count_of(heard, "GPRMC"), 3u);
  // With the second option false, neither Flarm kind appears, even while traffic packets arrive.
  EXPECT_EQ(count_of(heard, "PFLAU") + count_of(heard, "PFLAA"), 0u);
}

}  // namespace
}  // namespace orbitune::peer
