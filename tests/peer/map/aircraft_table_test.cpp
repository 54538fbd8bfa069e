// The map's table of aircraft without a server or a socket: how each trail is
// thinned and bounded, when an aircraft turns stale and when it is forgotten,
// and how many are kept. What a page would be sent is read from the events
// the table writes for a stream that has just opened.
#include "tools/peer/map/aircraft_table.h"
#include "tools/peer/system/steady_time.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace orbitune::peer {
namespace {

using namespace std::chrono_literals;

const std::string kA = "127.0.0.1:2424", kB = "127.0.0.2:2424";

struct Event {
  std::string name;
  nlohmann::json data;
};

// The events of one write, in order ("id:" lines left out).
std::vector<Event> parse_events(const std::string& text) {
  std::vector<Event> events;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find("\n\n", at);
    if (end == std::string::npos) break;
    Event e;
    std::size_t line = at;
    while (line < end) {
      const std::size_t next = std::min(text.find('\n', line), end);
      const std::string_view l(text.data() + line, next - line);
      if (l.substr(0, 7) == "event: ") e.name = l.substr(7);
      if (l.substr(0, 6) == "data: ") e.data = nlohmann::json::parse(l.substr(6));
      line = next + 1;
    }
    events.push_back(std::move(e));
    at = end + 2;
  }
  return events;
}

class AircraftTableTest : public ::testing::Test {
 protected:
  // What a page that opens now is sent.
  std::vector<Event> replay() {
    std::string out;
    table.write_events_after(0, true, StreamView{}, out);
    return parse_events(out);
  }
  // The trail's points of `id` as a page that opens now gets them:
  // [lat, lon, age in ms], oldest first; empty when none is sent.
  nlohmann::json trail_of(const std::string& id) {
    for (const Event& e : replay())
      if (e.name == "trail" && e.data["from"] == id) return e.data["points"];
    return nlohmann::json::array();
  }
  bool report(const std::string& id, double lat, double lon = -122.3) {
    return table.keep_position(id, PositionImage{}, 1797100200.0, lat, lon);
  }

  SteadyClock::time_point now{std::chrono::hours(1)};
  AircraftTable table{3, [this] { return now; }};
};

TEST_F(AircraftTableTest, TrailKeepsOnePointPerSpacingWhateverTheReportRate) {
  // Ten seconds at ten reports a second, the latitude counting them.
  for (int i = 0; i <= 100; ++i) {
    ASSERT_TRUE(report(kA, 47.0 + i * 1e-4));
    if (i < 100) now += 100ms;
  }
  EXPECT_EQ(table.counters().positions, 101u);
  EXPECT_EQ(table.counters().trail_points, 11u);
  const nlohmann::json points = trail_of(kA);
  ASSERT_EQ(points.size(), 11u) << points;
  for (std::size_t k = 0; k < points.size(); ++k) {
    SCOPED_TRACE(k);
    // The report of each whole second, and how long ago that was.
    EXPECT_NEAR(points[k][0].get<double>(), 47.0 + static_cast<double>(k) * 10 * 1e-4, 1e-9);
    EXPECT_EQ(points[k][2], static_cast<int>((10 - k) * kMapTrailSpacingMs));
  }
}

TEST_F(AircraftTableTest, TrailHoldsOnlyItsLastMinutesAndNeverMoreThanItsBound) {
  // Three times the trail's length at four reports a second.
  std::uint64_t most = 0;
  for (int ms = 0; ms <= 3 * kMapTrailSeconds * 1000; ms += 250) {
    now = SteadyClock::time_point(std::chrono::hours(1)) + std::chrono::milliseconds(ms);
    report(kA, 47.0 + ms * 1e-7);
    most = std::max(most, table.counters().trail_points);
  }
  EXPECT_EQ(most, kMapTrailPoints);
  EXPECT_EQ(table.counters().trail_points, kMapTrailPoints);
  const nlohmann::json points = trail_of(kA);
  ASSERT_EQ(points.size(), kMapTrailPoints);
  EXPECT_EQ(points.front()[2], kMapTrailSeconds * 1000) << "the oldest is the trail's length ago";
  EXPECT_EQ(points.back()[2], 0);
}

TEST_F(AircraftTableTest, APositionThatIsNotFiniteIsReportedButLeavesTheTrail) {
  ASSERT_TRUE(report(kA, 47.0));
  constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const std::pair<double, double> not_finite[] = {{kNan, -122.0}, {47.0, kNan}, {kInf, -122.0}};
  for (const auto& [lat, lon] : not_finite) {
    now += 2s;
    EXPECT_TRUE(report(kA, lat, lon));
  }
  EXPECT_EQ(table.counters().positions, 4u);
  EXPECT_EQ(table.counters().trail_points, 1u);
  EXPECT_EQ(trail_of(kA).size(), 1u);
}

TEST_F(AircraftTableTest, StaleOnlyAfterAPositionAndOnceUntilTheNext) {
  EXPECT_FALSE(table.mark_stale(kA)) << "never heard";
  table.keep_route(kA, R"({"from":"127.0.0.1:2424"})");
  EXPECT_FALSE(table.mark_stale(kA)) << "a route, but no position yet";
  report(kA, 47.0);
  EXPECT_TRUE(table.mark_stale(kA));
  EXPECT_FALSE(table.mark_stale(kA)) << "already stale";
  EXPECT_EQ(table.counters().stale, 1u);
  const auto stale_events = [&] {
    int n = 0;
    for (const Event& e : replay()) n += e.name == "stale";
    return n;
  };
  EXPECT_EQ(stale_events(), 1);
  report(kA, 47.1);
  EXPECT_EQ(stale_events(), 0) << "a new position ends the stale spell";
  EXPECT_TRUE(table.mark_stale(kA));
  EXPECT_EQ(table.counters().stale, 2u);
}

TEST_F(AircraftTableTest, ExpireForgetsOnlyWhatHasBeenStaleLongEnough) {
  struct Case {
    const char* what;
    bool stale;
    std::chrono::milliseconds after;  // since the position, or since it went stale
    bool forgotten;
  };
  const std::chrono::milliseconds forget_after = std::chrono::seconds(kMapForgetStaleAfterSeconds);
  const Case cases[] = {
      {"stale, a moment short", true, forget_after - 1ms, false},
      {"stale, just long enough", true, forget_after, true},
      {"stale, long past", true, 4 * forget_after, true},
      {"live, silent as long", false, 4 * forget_after, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AircraftTable t(3, [this] { return now; });
    now += 1s;
    t.keep_position(kA, PositionImage{}, 0, 47.0, -122.0);
    t.keep_position(kB, PositionImage{}, 0, 10.0, -122.0);
    if (c.stale) {
      ASSERT_TRUE(t.mark_stale(kA));
    }
    now += c.after;
    EXPECT_EQ(t.expire(), c.forgotten);
    EXPECT_EQ(t.counters().forgotten, c.forgotten ? 1u : 0u);
    EXPECT_EQ(t.counters().aircraft, c.forgotten ? 1u : 2u);
    EXPECT_EQ(t.counters().trail_points, c.forgotten ? 1u : 2u);
    EXPECT_FALSE(t.expire()) << "nothing left to forget";
  }
}

TEST_F(AircraftTableTest, ForgettingTakesTheTrailAndTellsThePages) {
  for (int i = 0; i < 5; ++i) {
    report(kA, 47.0 + i * 0.01);
    report(kB, 10.0 + i * 0.01);
    now += 1s;
  }
  ASSERT_EQ(table.counters().trail_points, 10u);
  const std::uint64_t seen = table.seq();

  EXPECT_TRUE(table.forget(kA));
  EXPECT_FALSE(table.forget(kA)) << "gone already";
  EXPECT_EQ(table.counters().trail_points, 5u);
  EXPECT_EQ(table.counters().aircraft, 1u);
  EXPECT_EQ(table.counters().forgotten, 1u);
  EXPECT_TRUE(trail_of(kA).empty());
  EXPECT_EQ(trail_of(kB).size(), 5u);

  // A stream that saw everything before is told the new roster.
  std::string news;
  table.write_events_after(seen, false, StreamView{}, news);
  const auto events = parse_events(news);
  ASSERT_FALSE(events.empty()) << news;
  EXPECT_EQ(events.front().name, "roster");
  EXPECT_EQ(events.front().data, (nlohmann::json{{"aircraft", {kB}}}));

  // Heard again, it comes back with a fresh trail.
  EXPECT_TRUE(report(kA, 48.0));
  EXPECT_EQ(trail_of(kA).size(), 1u);
}

TEST_F(AircraftTableTest, ANewAircraftBeyondTheBoundIsRefusedAndCountedOnThePage) {
  const std::string ids[] = {"10.0.0.1:2424", "10.0.0.2:2424", "10.0.0.3:2424", "10.0.0.4:2424"};
  for (const std::string& id : ids) report(id, 47.0);
  EXPECT_EQ(table.counters().aircraft, 3u);
  EXPECT_EQ(table.counters().aircraft_refused, 1u);
  EXPECT_FALSE(report(ids[3], 47.1)) << "still no room";
  EXPECT_FALSE(table.keep_route(ids[3], "{}"));
  EXPECT_TRUE(report(ids[0], 47.1)) << "one already kept is kept up to date";
  table.set_left_out(5);
  for (const Event& e : replay()) {
    if (e.name != "status") continue;
    EXPECT_EQ(e.data, (nlohmann::json{{"aircraft", 3}, {"max_aircraft", 3}, {"left_out", 8}}));
    return;
  }
  ADD_FAILURE() << "no status sent";
}

}  // namespace
}  // namespace orbitune::peer
