// The map page in headless Chromium, against the map server on loopback inside
// the private network namespace. The test publishes reports and plans as the
// peer will and reads back what the page drew (window.orbituneState).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/peer/map/map_flight.h"
#include "tests/peer/support/headless_browser.h"
#include "tests/support/isolated_network.h"
#include "tools/peer/map/map_server.h"
#include "tools/peer/stream/position_json.h"
#include "tools/peer/stream/units.h"
#include "tools/peer/system/steady_time.h"

namespace orbitune::peer {
namespace {

using orbitune::testing::HeadlessBrowser;
using namespace std::chrono_literals;

// Generous: a loaded machine may take seconds to start a browser.
constexpr auto kPageWait = 30s;
// The discard port on loopback: nothing answers, and nothing leaves.
constexpr const char* kNoTileServer = "http://127.0.0.1:9/tiles/{z}/{x}/{y}.png";

// Aircraft, named by their senders.
using orbitune::testing::kA;
using orbitune::testing::kB;

std::string name_of(const RoutePoint& p) {
  return text_field(reinterpret_cast<const std::uint8_t*>(p.NAME), sizeof p.NAME);
}

class MapBrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ORBITUNE_REQUIRE_ISOLATED_NETWORK();
    start_server({});
  }

  // Every test but the geography's own names a tile server that is not
  // there, so the page draws no geography of its own. Drawing it anew for
  // the zoom of an aircraft just followed takes the page's thread for
  // seconds on a machine busy with other tests, and a test that publishes a
  // single report would find it past the no-data limit by the time the page
  // had followed it.
  void start_server(MapServerOptions o, bool own_geography = false) {
    o.address = "127.0.0.1";
    o.port = 0;
    if (o.tiles.empty() && !own_geography) o.tiles = kNoTileServer;
    server = std::make_unique<MapServer>(o);
    std::string error;
    ASSERT_TRUE(server->start(error)) << error;
  }

  void open_browser() {
    browser = std::make_unique<HeadlessBrowser>(server->url());
    ASSERT_TRUE(browser->ready());
  }

  nlohmann::json state() { return browser->evaluate("window.orbituneState || null"); }

  // The page's state once `ok` holds of it; the last state seen otherwise,
  // after a failure naming `what`.
  template <class Predicate>
  nlohmann::json wait_for(const char* what, Predicate ok, std::chrono::seconds limit = kPageWait) {
    const auto deadline = SteadyClock::now() + limit;
    nlohmann::json s;
    for (;;) {
      s = state();
      if (s.is_object() && ok(s)) return s;
      if (SteadyClock::now() > deadline) break;
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "the page never showed " << what << "; its state: " << s.dump();
    return s;
  }

  static bool shows_aircraft_at(const nlohmann::json& s, const PositionPacket& p) {
    return s["aircraft"].is_object() && s["aircraft"]["lat"] == p.lat &&
           s["aircraft"]["lon"] == p.lon;
  }

  void expect_plan(const nlohmann::json& s, const std::vector<RoutePoint>& plan, int cleg) {
    ASSERT_TRUE(s["plan"].is_object()) << s.dump();
    std::vector<std::string> names;
    std::vector<int> types;
    nlohmann::json legs = nlohmann::json::array();
    for (const RoutePoint& p : plan) {
      if (!names.empty()) legs.push_back({names.back(), name_of(p)});
      names.push_back(name_of(p));
      types.push_back(p.TYPE);
    }
    EXPECT_EQ(s["plan"]["names"], names);
    EXPECT_EQ(s["plan"]["types"], types);
    EXPECT_EQ(s["plan"]["legs"], legs);
    EXPECT_EQ(s["plan"]["cleg"], cleg);
    EXPECT_EQ(s["plan"]["drawn_points"], plan.size());
    EXPECT_EQ(s["plan"]["waypoint_symbols"], plan.size());
  }

  // The page's entry for `id` in its fleet, or null.
  static nlohmann::json entry(const nlohmann::json& s, const std::string& id) {
    if (!s.contains("fleet")) return nullptr;
    for (const auto& f : s["fleet"])
      if (f["from"] == id) return f;
    return nullptr;
  }
  static bool draws(const nlohmann::json& s, const std::string& id, const PositionPacket& p) {
    const nlohmann::json f = entry(s, id);
    return f.is_object() && f["drawn"].is_object() && f["drawn"]["lat"] == p.lat &&
           f["drawn"]["lon"] == p.lon;
  }
  // Clicks what `selector` finds, as a user would.
  void click(const std::string& selector) {
    const auto clicked = browser->evaluate(
        "(() => { const e = document.querySelector(" + nlohmann::json(selector).dump() +
        "); if (!e) return false; e.dispatchEvent(new MouseEvent('click', {bubbles: true}));"
        " return true; })()");
    ASSERT_EQ(clicked, true) << selector;
  }

  // A clock a test may give the server: before it, which reads it until it
  // is stopped.
  std::atomic<std::int64_t> fake_ms{0};
  std::unique_ptr<MapServer> server;
  std::unique_ptr<HeadlessBrowser> browser;
  const std::vector<RoutePoint> plan = testing::sample_plan();
};

TEST_F(MapBrowserTest, PageDrawsWhatIsPublishedAsItArrives) {
  ASSERT_NO_FATAL_FAILURE(open_browser());
  auto s = wait_for("its first state", [](const auto& s) { return s.contains("no_data"); });
  EXPECT_EQ(s["no_data"], true);
  EXPECT_EQ(s["aircraft"], nullptr);
  EXPECT_EQ(s["plan"], nullptr);

  server->publish_route(kA, testing::route_json(plan, 2));
  const PositionPacket first = testing::sample_report(47.55, -122.35, 337.5f);
  testing::publish_report(*server, kA, first);
  // The panel fills once the page follows it and its stream sends it whole.
  s = wait_for("the first report and the plan", [&](const auto& s) {
    return shows_aircraft_at(s, first) && s["plan"].is_object() && s["panel"].contains("alt_ft");
  });
  EXPECT_NEAR(s["aircraft"]["heading"].get<double>(), 337.5, 1e-3);
  EXPECT_EQ(s["no_data"], false);
  EXPECT_GE(s["graticule_lines"].get<int>(), 4) << "the latitude and longitude lines";
  expect_plan(s, plan, 2);

  // The panel's units, through the factors the server hands the page.
  const auto& panel = s["panel"];
  EXPECT_NEAR(panel["alt_ft"].get<double>(), first.elev * kFeetPerMetre, 1e-9);
  EXPECT_NEAR(panel["gs_kt"].get<double>(), double{first.gs} * kKnotsPerMetrePerSecond, 1e-9);
  EXPECT_EQ(panel["ias_kt"].get<double>(), double{first.ias});
  EXPECT_EQ(panel["vs_fpm"].get<double>(), double{first.vvifpm});
  // To the active waypoint, PAE at 47.9198 N 122.2781 W: 22.39 nm on 007.4
  // degrees true (great circle, worked out independently).
  EXPECT_EQ(panel["next"]["name"], "PAE");
  EXPECT_NEAR(panel["next"]["nm"].get<double>(), 22.39, 0.02);
  EXPECT_NEAR(panel["next"]["bearing"].get<double>(), 7.42, 0.05);

  // A flight north-east, one report at a time: the symbol follows each.
  for (int i = 1; i <= 8; ++i) {
    const PositionPacket p =
        testing::sample_report(47.55 + 0.01 * i, -122.35 + 0.005 * i, float(20 * i) + 0.25f);
    testing::publish_report(*server, kA, p);
    s = wait_for("a report of the flight", [&](const auto& s) { return shows_aircraft_at(s, p); });
    EXPECT_NEAR(s["aircraft"]["heading"].get<double>(), double{p.psi}, 1e-3) << i;
  }
  EXPECT_EQ(s["positions_received"], 9);
  EXPECT_GE(s["trail_points"].get<int>(), 2);

  // A new plan replaces the old one, active leg and all.
  std::vector<RoutePoint> shorter(plan.begin() + 1, plan.end());
  server->publish_route(kA, testing::route_json(shorter, 3));
  s = wait_for("the new plan", [](const auto& s) { return s["plan"]["cleg"] == 3; });
  expect_plan(s, shorter, 3);
  EXPECT_EQ(s["panel"]["next"]["name"], "KBLI");

  // A plan longer than one route message: the page puts its segments
  // together, and ignores a segment that does not follow on.
  std::vector<RoutePoint> long_plan;
  for (int i = 0; i < 63; ++i) {
    RoutePoint p = plan[i % plan.size()];
    set_text_field(p.NAME, ("WP" + std::to_string(i)).c_str());
    p.LAT += 0.01f * i;
    long_plan.push_back(p);
  }
  const auto messages = testing::route_messages(long_plan, 55);
  ASSERT_EQ(messages.size(), 2u);
  server->publish_route(kA, messages[1]);  // no segment 0 before it
  server->publish_route(kA, messages[0]);
  server->publish_route(kA, messages[1]);
  s = wait_for("the long plan", [](const auto& s) { return s["plan"]["cleg"] == 55; });
  expect_plan(s, long_plan, 55);
}

TEST_F(MapBrowserTest, ALatePageGetsThePresentAtOnceAndShowsNoDataWhenReportsStop) {
  server->publish_route(kA, testing::route_json(plan, 1));
  const PositionPacket now = testing::sample_report(47.5, -122.33, 12.0f);
  testing::publish_report(*server, kA, now);
  ASSERT_NO_FATAL_FAILURE(open_browser());
  auto s =
      wait_for("the replayed report", [&](const auto& s) { return shows_aircraft_at(s, now); });
  expect_plan(s, plan, 1);
  EXPECT_EQ(s["positions_received"], 1);

  // Reports resume, then stop: "no data" comes, and not before two seconds.
  const PositionPacket last = testing::sample_report(47.51, -122.33, 14.0f);
  testing::publish_report(*server, kA, last);
  const auto last_sent = SteadyClock::now();
  s = wait_for("the resumed report", [&](const auto& s) { return shows_aircraft_at(s, last); });
  s = wait_for("no data", [](const auto& s) { return s["no_data"] == true; });
  EXPECT_GE(SteadyClock::now() - last_sent, 2s);
  EXPECT_EQ(s["stale_from_server"], false);
  EXPECT_TRUE(shows_aircraft_at(s, last)) << "the last position stays drawn";

  // Fresh again, until the source says the stream went stale.
  testing::publish_report(*server, kA, now);
  wait_for("data again", [&](const auto& s) { return s["no_data"] == false; });
  server->publish_stale(kA);
  s = wait_for("no data on the source's word",
               [](const auto& s) { return s["stale_from_server"] == true; });
  EXPECT_EQ(s["no_data"], true);
}

TEST_F(MapBrowserTest, TransponderCodeShowsAndTheAlertingCodesStandOut) {
  ASSERT_NO_FATAL_FAILURE(open_browser());
  wait_for("its first state", [](const auto& s) { return s.contains("no_data"); });
  // What the reader sees: the panel's text and colour, the symbol's fill and
  // the label beside it, as the browser computes them.
  const std::string drawn =
      "(() => { const x = document.getElementById('xpdr');"
      "  const a = document.querySelector('.aircraft');"
      "  const label = a.querySelector('.squawk-label');"
      "  return {text: x.textContent, background: getComputedStyle(x).backgroundColor,"
      "          fill: getComputedStyle(a.querySelector('path')).fill,"
      "          label: label.textContent, label_shown: getComputedStyle(label).display !== "
      "'none'};"
      "})()";
  struct Case {
    std::int32_t xpderc;  // as the report carries it
    const char* code;     // as the panel shows it
    const char* alert;    // nullptr for an ordinary code
  };
  const Case cases[] = {
      {1200, "1200", nullptr},         {7700, "7700", "EMERGENCY"},
      {21, "0021", nullptr},           {7500, "7500", "HIJACK"},
      {7600, "7600", "RADIO FAILURE"}, {7701, "7701", nullptr},  // one digit off is ordinary
  };
  nlohmann::json ordinary;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    PositionPacket p = testing::sample_report(47.5, -122.3, 90.0f);
    p.xpderc = c.xpderc;
    testing::publish_report(*server, kA, p);
    const auto s = wait_for("the code", [&](const auto& s) {
      return s.contains("panel") && s["panel"].value("squawk", "") == c.code;
    });
    EXPECT_EQ(s["panel"]["squawk_alert"], c.alert ? nlohmann::json(c.alert) : nlohmann::json());
    EXPECT_EQ(s["aircraft"]["squawk_alert"], c.alert != nullptr);
    const auto d = browser->evaluate(drawn);
    ASSERT_TRUE(d.is_object());
    const std::string text = d["text"];
    const std::string mode = " mode " + std::to_string(p.xpdermode);
    EXPECT_EQ(text, std::string(c.code) + (c.alert ? std::string(" ") + c.alert : "") + mode);
    EXPECT_EQ(text.find("4721"), std::string::npos) << "the unused field is shown";
    if (!ordinary.is_object() && !c.alert) ordinary = d;
    ASSERT_TRUE(ordinary.is_object());
    if (c.alert) {
      EXPECT_NE(d["background"], ordinary["background"]) << "the panel's code does not stand out";
      EXPECT_NE(d["fill"], ordinary["fill"]) << "the symbol does not stand out";
      EXPECT_EQ(d["label"], c.code);
      EXPECT_EQ(d["label_shown"], true);
    } else {
      EXPECT_EQ(d["background"], ordinary["background"]);
      EXPECT_EQ(d["fill"], ordinary["fill"]);
      EXPECT_EQ(d["label_shown"], false);
    }
  }
}

// Two aircraft with their own plans: a symbol and a tag each, a list naming
// both with their senders, and the one chosen (in the list or on the map) is
// the one the panel and the plan show.
TEST_F(MapBrowserTest, EveryAircraftIsDrawnAndTheOneChosenIsFollowed) {
  PositionPacket a = testing::sample_report(47.55, -122.35, 30.0f);
  PositionPacket b = testing::sample_report(47.70, -122.10, 200.0f);
  set_text_field(b.CallSign, "");
  set_text_field(b.Tailno, "N99PLAY");
  b.elev = 1524.0;  // 5000 ft
  b.gs = 30.87f;    // 60 kt
  b.xpderc = 7700;
  const std::vector<RoutePoint> plan_b(plan.begin() + 2, plan.end());
  // The page first, so that both are fresh when it draws them.
  ASSERT_NO_FATAL_FAILURE(open_browser());
  wait_for("its first state", [](const auto& s) { return s.contains("no_data"); });
  server->publish_route(kA, testing::route_json(plan, 2));
  testing::publish_report(*server, kA, a);
  server->publish_route(kB, testing::route_json(plan_b, 1));
  testing::publish_report(*server, kB, b);

  auto s =
      wait_for("both aircraft", [&](const auto& s) { return draws(s, kA, a) && draws(s, kB, b); });
  EXPECT_EQ(s["followed"], kA) << "the first heard is followed by itself";
  expect_plan(s, plan, 2);
  EXPECT_EQ(s["list"], (nlohmann::json{kA, kB}));
  const auto fa = entry(s, kA), fb = entry(s, kB);
  EXPECT_NEAR(fa["drawn"]["heading"].get<double>(), 30.0, 1e-3);
  EXPECT_NEAR(fb["drawn"]["heading"].get<double>(), 200.0, 1e-3);
  // Tags: call sign (else tail number), altitude in ft, ground speed in kt,
  // vertical speed in fpm.
  const long alt_a = std::lround(a.elev * kFeetPerMetre);
  const long gs_a = std::lround(double{a.gs} * kKnotsPerMetrePerSecond);
  EXPECT_EQ(fa["drawn"]["tag"], "OTN12\n" + std::to_string(alt_a) + " ft " + std::to_string(gs_a) +
                                    " kt " + std::to_string(std::lround(a.vvifpm)) + " fpm");
  EXPECT_EQ(fb["drawn"]["tag"], "N99PLAY\n5000 ft 60 kt -640 fpm");
  // The list names each with its sender; the emergency stands out there
  // and on the symbol.
  EXPECT_NE(fa["listed"].get<std::string>().find(kA), std::string::npos) << fa;
  EXPECT_NE(fb["listed"].get<std::string>().find("N99PLAY"), std::string::npos) << fb;
  EXPECT_NE(fb["listed"].get<std::string>().find(kB), std::string::npos) << fb;
  EXPECT_NE(fb["listed"].get<std::string>().find("7700 EMERGENCY"), std::string::npos) << fb;
  EXPECT_EQ(fb["list_alert"], true);
  EXPECT_EQ(fa["list_alert"], false);
  EXPECT_EQ(fb["drawn"]["squawk_alert"], true);
  EXPECT_EQ(fa["drawn"]["squawk_alert"], false);

  // Chosen in the list: B's panel and plan.
  ASSERT_NO_FATAL_FAILURE(click("#fleet li[data-id='" + kB + "']"));
  // Its whole report comes once the page's stream reopens for it.
  s = wait_for("B followed", [&](const auto& s) {
    return s["followed"] == kB && s["panel"].value("from", "") == kB;
  });
  expect_plan(s, plan_b, 1);
  EXPECT_EQ(s["panel"]["from"], kB);
  EXPECT_EQ(s["panel"]["squawk"], "7700");
  EXPECT_NEAR(s["panel"]["alt_ft"].get<double>(), 1524.0 * kFeetPerMetre, 1e-9);
  EXPECT_TRUE(shows_aircraft_at(s, b));
  // A's reports go on without taking the panel back.
  a.lat += 0.01;
  testing::publish_report(*server, kA, a);
  s = wait_for("A's next report", [&](const auto& s) { return draws(s, kA, a); });
  EXPECT_EQ(s["followed"], kB);
  EXPECT_EQ(s["panel"]["from"], kB);

  // Chosen on the map: A's symbol.
  ASSERT_NO_FATAL_FAILURE(click(".leaflet-marker-icon[title='" + kA + "']"));
  s = wait_for("A followed", [&](const auto& s) {
    return s["followed"] == kA && s["panel"].value("from", "") == kA;
  });
  expect_plan(s, plan, 2);
  EXPECT_EQ(s["panel"]["from"], kA);

  // B goes stale: greyed with its age, and still listed.
  server->publish_stale(kB);
  s = wait_for("B stale", [&](const auto& s) {
    const auto f = entry(s, kB);
    return f.is_object() && f["no_data"] == true && f["drawn"]["stale"] == true;
  });
  EXPECT_NE(entry(s, kB)["drawn"]["tag"].get<std::string>().find("stale"), std::string::npos)
      << entry(s, kB);
  EXPECT_EQ(entry(s, kA)["drawn"]["stale"], false);
  // Forgotten: gone from the map and the list.
  server->forget(kB);
  s = wait_for("B gone", [&](const auto& s) { return s["fleet"].size() == 1; });
  EXPECT_EQ(s["list"], (nlohmann::json{kA}));
  EXPECT_EQ(browser->evaluate("document.querySelectorAll('.aircraft').length"), 1);
}

// With modules asked for reports, the page follows the first of them that
// reports, never a stranger by itself; with none, the first heard, and the
// next one when that one goes quiet.
TEST_F(MapBrowserTest, ThePageFollowsTheRequestedModuleAndOtherwiseTheFirstLiveOne) {
  struct Case {
    std::vector<std::string> follow_first;
    nlohmann::json followed;       // A and B reporting; null: none
    nlohmann::json after_a_stale;  // A stale, B still reporting
  };
  const Case cases[] = {
      {{}, "127.0.0.1:2424", "127.0.0.2:2424"},
      {{kB}, "127.0.0.2:2424", "127.0.0.2:2424"},
      // Strangers are never taken, even with the module asked for silent.
      {{"127.0.0.9:2424", kA}, "127.0.0.1:2424", "127.0.0.1:2424"},
      {{"127.0.0.9:2424"}, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.followed.dump());
    browser.reset();
    MapServerOptions o;
    o.follow_first = c.follow_first;
    ASSERT_NO_FATAL_FAILURE(start_server(o));
    const PositionPacket a = testing::sample_report(47.5, -122.3, 0.0f);
    const PositionPacket b = testing::sample_report(47.6, -122.3, 0.0f);
    ASSERT_NO_FATAL_FAILURE(open_browser());
    wait_for("its first state", [](const auto& s) { return s.contains("no_data"); });
    testing::publish_report(*server, kA, a);
    testing::publish_report(*server, kB, b);
    auto s = wait_for("both", [&](const auto& s) { return draws(s, kA, a) && draws(s, kB, b); });
    EXPECT_EQ(s["followed"], c.followed);
    server->publish_stale(kA);
    testing::publish_report(*server, kB, b);
    s = wait_for("A stale", [&](const auto& s) { return entry(s, kA)["no_data"] == true; });
    s = wait_for("the aircraft followed after",
                 [&](const auto& s) { return s["followed"] == c.after_a_stale; });
    EXPECT_EQ(s["chosen"], false);
  }
}

// The trail a page draws when it opens is the one the server kept: a page
// opened late, or reloaded, has it whole at once.
TEST_F(MapBrowserTest, APageOpenedLateOrReloadedShowsTheTrailTheServerKept) {
  MapServerOptions o;
  o.clock = [this] { return SteadyClock::time_point(std::chrono::milliseconds(fake_ms.load())); };
  ASSERT_NO_FATAL_FAILURE(start_server(o));
  // Two minutes of flight north, a report every half second; and A's
  // neighbour, B, for a minute.
  PositionPacket last;
  for (int i = 0; i <= 240; ++i) {
    fake_ms = 1000000 + i * 500;
    last = testing::sample_report(47.0 + i * 0.001, -122.3, 0.0f);
    testing::publish_report(*server, kA, last);
    if (i <= 120)
      testing::publish_report(*server, kB, testing::sample_report(46.0, -122.0 + i * 0.001, 90.0f));
  }
  server->set_left_out(7);
  ASSERT_NO_FATAL_FAILURE(open_browser());
  // One point a second for 120 s, then the aircraft itself.
  const auto whole = [&](const nlohmann::json& s) {
    return shows_aircraft_at(s, last) && s["trail_points"] == 122 &&
           entry(s, kB)["trail_points"] >= 61;
  };
  auto s = wait_for("the whole trail", whole);
  EXPECT_EQ(s["status"]["left_out"], 7);
  EXPECT_NE(browser->evaluate("document.getElementById('fleet-status').textContent")
                .get<std::string>()
                .find("7 reports of other aircraft left out"),
            std::string::npos);
  browser->evaluate("location.reload(); true");
  std::this_thread::sleep_for(500ms);
  s = wait_for("the whole trail after a reload", whole);
  EXPECT_EQ(s["positions_received"], 1) << "a fresh page, not the old one";
}

TEST_F(MapBrowserTest, TilesNamedByTheServerAreRequestedWithTheirAttribution) {
  MapServerOptions o;
  o.tiles = kNoTileServer;
  o.tiles_attribution = "Tiles of the test";
  ASSERT_NO_FATAL_FAILURE(start_server(o));
  testing::publish_report(*server, kA, testing::sample_report(47.5, -122.3, 0.0f));
  ASSERT_NO_FATAL_FAILURE(open_browser());
  wait_for("the aircraft", [](const auto& s) { return s["aircraft"].is_object(); });
  const auto tiles = browser->evaluate(
      "({attribution: document.querySelector('.leaflet-control-attribution').textContent,"
      "  sources: [...document.querySelectorAll('img.leaflet-tile')].map((t) => t.src)})");
  ASSERT_TRUE(tiles.is_object());
  EXPECT_NE(tiles["attribution"].get<std::string>().find("Tiles of the test"), std::string::npos);
  bool at_aircraft_zoom = false;
  for (const auto& src : tiles["sources"]) {
    const auto url = src.get<std::string>();
    EXPECT_EQ(url.rfind("http://127.0.0.1:9/tiles/", 0), 0u) << url;
    at_aircraft_zoom = at_aircraft_zoom || url.rfind("http://127.0.0.1:9/tiles/10/", 0) == 0;
  }
  EXPECT_TRUE(at_aircraft_zoom) << tiles.dump();
  // The tiles replace the map's own geography, which is not even fetched.
  EXPECT_EQ(state()["geography"], nullptr);
  EXPECT_EQ(browser->evaluate("performance.getEntriesByType('resource')"
                              ".filter((e) => e.name.endsWith('/geography.json')).length"),
            0);
}

// A recorded flight: the page says so, with the capture's clock and the
// speed, and when it has ended.
TEST_F(MapBrowserTest, AReplayShowsTheCapturesClockAndSpeedThenThatItEnded) {
  ASSERT_NO_FATAL_FAILURE(open_browser());
  wait_for("its first state", [](const auto& s) { return s.contains("no_data"); });
  const auto line = [&] {
    return browser->evaluate(
        "(() => { const e = document.getElementById('replay');"
        " return e.hidden ? null : e.textContent; })()");
  };
  EXPECT_EQ(line(), nullptr) << "a live map has no replay line";
  server->set_replay_status({{"file", "lesson.pcap"},
                             {"speed", 10},
                             {"time", "2026-12-12T14:58:37.378Z"},
                             {"ended", false}});
  testing::publish_report(*server, kA, testing::sample_report(47.5, -122.3, 0.0f));
  wait_for("the replay", [](const auto& s) { return s["status"].contains("replay"); });
  EXPECT_EQ(line(), "lesson.pcap: replay ×10, 2026-12-12 14:58:37 UTC");
  // A recorded flight is not live: the header says so while reports come.
  std::string header;
  for (int i = 0; i < 100 && header != "replay"; ++i) {
    testing::publish_report(*server, kA, testing::sample_report(47.5, -122.3, 0.0f));
    std::this_thread::sleep_for(100ms);
    header = browser->evaluate("document.getElementById('status').textContent");
  }
  EXPECT_EQ(header, "replay");
  server->set_replay_status({{"file", "lesson.pcap"},
                             {"speed", 10},
                             {"time", "2026-12-12T14:58:51.295Z"},
                             {"ended", true}});
  wait_for("the end", [](const auto& s) { return s["status"]["replay"]["ended"] == true; });
  EXPECT_EQ(line(), "lesson.pcap: replay ended at 2026-12-12 14:58:51 UTC");
}

// With no tile server (and, in this namespace, no network at all) the page
// draws its own geography: the whole world first, then the airports around
// the aircraft with their codes, under a scale in nautical miles and km.
TEST_F(MapBrowserTest, WithoutTilesThePageDrawsItsOwnGeographyAndANauticalScale) {
  ASSERT_NO_FATAL_FAILURE(start_server({}, true));
  ASSERT_NO_FATAL_FAILURE(open_browser());
  auto s = wait_for("the geography", [](const auto& s) { return s["geography"].is_object(); });
  const auto& world = s["geography"];
  // Each layer's drawn path (its SVG "d", in characters): the world view
  // from 20 N 0 E at zoom 2 takes in the Americas' states and lakes too.
  for (const char* layer : {"land", "coast", "lakes", "borders", "states"}) {
    EXPECT_GT(world["paths"][layer].get<int>(), 1000) << layer << ": " << world.dump();
  }
  EXPECT_EQ(world["airport_labels"], nlohmann::json::array()) << "no codes over the whole world";
  EXPECT_GT(world["airports_known"].get<int>(), 1000);
  EXPECT_GE(s["graticule_lines"].get<int>(), 4) << "the grid is kept";

  const PositionPacket at_seattle = testing::sample_report(47.5, -122.3, 0.0f);
  testing::publish_report(*server, kA, at_seattle);
  const auto has = [](const nlohmann::json& labels, const char* code) {
    for (const auto& l : labels)
      if (l == code) return true;
    return false;
  };
  s = wait_for("Seattle's airports with their codes", [&](const auto& s) {
    return shows_aircraft_at(s, at_seattle) && has(s["geography"]["airport_labels"], "KSEA");
  });
  EXPECT_TRUE(has(s["geography"]["airport_labels"], "KBFI")) << s["geography"].dump();
  EXPECT_FALSE(has(s["geography"]["airport_labels"], "EGLL")) << "only those in view";
  EXPECT_GT(s["geography"]["paths"]["land"].get<int>(), 100) << "Puget Sound's shores";

  // Two bars, one in nautical miles, one in km or m; both measure the same
  // map, so their pixels per nautical mile agree (within a pixel of rounding).
  ASSERT_EQ(s["scale"].size(), 2u) << s["scale"].dump();
  const auto& nm_bar = s["scale"][0];
  const auto& metric_bar = s["scale"][1];
  const std::string nm_text = nm_bar["text"], metric_text = metric_bar["text"];
  ASSERT_EQ(nm_text.substr(nm_text.size() - 3), " NM") << nm_text;
  const double nm = std::stod(nm_text);
  const bool km = metric_text.ends_with(" km");
  ASSERT_TRUE(km || metric_text.ends_with(" m")) << metric_text;
  const double metric_nm = std::stod(metric_text) * (km ? 1000.0 : 1.0) / 1852.0;
  const double nm_px = nm_bar["width_px"].get<double>(),
               metric_px = metric_bar["width_px"].get<double>();
  EXPECT_GT(nm_px, 20.0);
  EXPECT_NEAR(nm_px / nm, metric_px / metric_nm, 1.0 / nm + 1.0 / metric_nm) << s["scale"].dump();
}

}  // namespace
}  // namespace orbitune::peer
