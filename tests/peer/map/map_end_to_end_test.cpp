// The whole chain of the live map: the emulated host flies the demo's plan
// with the real module, `orbitune-peer map` asks it for reports, and headless
// Chromium shows the page, all on loopback inside the private network
// namespace. A listener of the test's own asks the module for the same
// reports, so the page is checked against what the module sent rather than
// against anything the map computed.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "protocol/little_endian.h"
#include "tests/peer/support/child_process.h"
#include "tests/peer/support/headless_browser.h"
#include "tests/peer/support/played_module.h"
#include "tests/support/isolated_network.h"
#include "tests/support/loopback_socket.h"
#include "tools/peer/map/map_server.h"
#include "tools/peer/stream/datagram.h"
#include "tools/peer/stream/position_json.h"
#include "tools/peer/system/steady_time.h"

namespace orbitune::peer {
namespace {

using orbitune::testing::ChildProcess;
using orbitune::testing::HeadlessBrowser;
using orbitune::testing::LoopbackSocket;
using namespace std::chrono_literals;

// Slower than the simulator's 18 a second so that "within one update" leaves
// a loaded machine's browser time to draw; a route report still comes every
// 20 updates, about every 3 s.
constexpr int kHostRate = 6;

struct Seen {
  double lat, lon, psi;
};

// Asks the module for reports as any companion would and keeps every one.
class ReportListener {
 public:
  ReportListener() : thread_([this] { run(); }) {}
  ~ReportListener() {
    done_ = true;
    thread_.join();
  }

  std::size_t positions() const {
    std::lock_guard lock(mutex_);
    return positions_.size();
  }
  std::vector<Seen> positions_copy() const {
    std::lock_guard lock(mutex_);
    return positions_;
  }
  // The latest route message, as `watch --json` would print it.
  nlohmann::json route() const {
    std::lock_guard lock(mutex_);
    return route_;
  }

 private:
  void run() {
    const LoopbackSocket socket = LoopbackSocket::peer();
    std::vector<std::uint8_t> request(4);
    store_le_i32(request.data(), kUnicastRequestMessageId);
    auto last_request = SteadyClock::now() - 1h;
    while (!done_) {
      // Every second until the module answers (it may still be starting),
      // then well inside its 1200 updates of memory.
      const auto every = positions() == 0 ? 1s : 20s;
      if (SteadyClock::now() - last_request >= every) {
        socket.send_to(kProtocolPort, request);
        last_request = SteadyClock::now();
      }
      const auto bytes = socket.receive(100);
      if (bytes.empty()) continue;
      const DecodedDatagram d = decode_datagram(bytes.data(), bytes.size(), false);
      std::lock_guard lock(mutex_);
      if (d.kind == DatagramKind::position) {
        positions_.push_back({d.position.lat, d.position.lon, double{d.position.psi}});
      } else if (d.kind == DatagramKind::route) {
        route_ = route_packet_to_json(d.route);
      }
    }
  }

  std::atomic<bool> done_{false};
  mutable std::mutex mutex_;
  std::vector<Seen> positions_;
  nlohmann::json route_;
  std::thread thread_;
};

nlohmann::json page_state(HeadlessBrowser& browser) {
  return browser.evaluate("window.orbituneState || null");
}

// The page's state once `ok` holds of it, or null after `limit`.
template <class Predicate>
nlohmann::json wait_for_page(HeadlessBrowser& browser, Predicate ok, std::chrono::seconds limit) {
  const auto deadline = SteadyClock::now() + limit;
  while (SteadyClock::now() < deadline) {
    const nlohmann::json s = page_state(browser);
    if (s.is_object() && ok(s)) return s;
    std::this_thread::sleep_for(100ms);
  }
  return nullptr;
}

// The page's address, once `map` says it serves it; empty if it never does.
std::string map_url(ChildProcess& map) {
  if (!map.wait_for("(open it in a browser", 20000)) return {};
  std::smatch url;
  const std::string said = map.output();
  if (!std::regex_search(said, url, std::regex(R"(map at (http://127\.0\.0\.1:\d+/))"))) return {};
  return url[1];
}

TEST(MapEndToEnd, ThePageFollowsTheHostsFlightAndItsPlanAndShowsNoDataWhenItStops) {
  ORBITUNE_REQUIRE_ISOLATED_NETWORK();
  const std::string dir = ::testing::TempDir();
  ChildProcess host({ORBITUNE_HOST_PROGRAM, "--module", ORBITUNE_MODULE_FILE, "--scenario",
                     ORBITUNE_DEMO_SCENARIO, "--rate", std::to_string(kHostRate), "--updates", "0",
                     "--workdir", dir});
  ASSERT_TRUE(host.started());
  ReportListener listener;
  // The listener is served before the map starts, so every report the page
  // can show is one the listener holds too (the module serves a request only
  // once its port is bound, so the first ones may be lost).
  const auto served_by = SteadyClock::now() + 20s;
  while (listener.positions() == 0 && SteadyClock::now() < served_by)
    std::this_thread::sleep_for(50ms);
  ASSERT_GT(listener.positions(), 0u) << "the module never served the test's own request";
  ChildProcess map(
      {ORBITUNE_PEER_BINARY, "map", "--request", "127.0.0.1", "--listen", "127.0.0.1:0"});
  const std::string url = map_url(map);
  ASSERT_FALSE(url.empty()) << map.output();

  HeadlessBrowser browser(url);
  ASSERT_TRUE(browser.ready());
  // Shown, and followed: the page's stream has reopened for its whole
  // reports, and the looks below see it steady.
  ASSERT_FALSE(wait_for_page(
                   browser,
                   [](const auto& s) {
                     return s["aircraft"].is_object() && s["panel"].value("from", "") != "";
                   },
                   30s)
                   .is_null())
      << "the aircraft never showed; the map said:\n"
      << map.output() << "\nthe host said:\n"
      << host.output();

  // The symbol is where the module last said, or behind it by no more than
  // the reports of one of the map's update periods (it sends each page the
  // newest a few times a second) and the one in flight, every time it is
  // looked at: the reports the listener had before the look are the latest
  // the page can be expected to show.
  constexpr std::size_t kMostBehind =
      1 + (kHostRate + kMapUpdatesPerSecond - 1) / kMapUpdatesPerSecond;
  for (int look = 0; look < 12; ++look) {
    const std::size_t sent_before = listener.positions();
    const nlohmann::json s = page_state(browser);
    ASSERT_TRUE(s.is_object() && s["aircraft"].is_object()) << s.dump();
    const double lat = s["aircraft"]["lat"].get<double>(), lon = s["aircraft"]["lon"].get<double>();
    // The listener's copy of a report may land a moment after the map's, and
    // on a loaded machine (the whole suite running two at a time) a good
    // while after it.
    std::vector<Seen> seen;
    std::size_t k = 0;
    for (int attempt = 0; attempt < 25 && k == 0; ++attempt) {
      if (attempt > 0) std::this_thread::sleep_for(200ms);
      seen = listener.positions_copy();
      k = seen.size();
      while (k > 0 && !(seen[k - 1].lat == lat && seen[k - 1].lon == lon)) --k;
    }
    ASSERT_GT(k, 0u) << "the page shows a position the module never sent: " << s.dump();
    EXPECT_GE(k + kMostBehind, sent_before)
        << "the page is " << sent_before - k << " reports behind the module";
    EXPECT_NEAR(s["aircraft"]["heading"].get<double>(), seen[k - 1].psi, 1e-3);
    EXPECT_EQ(s["no_data"], false);
    std::this_thread::sleep_for(250ms);
  }
  const auto flown = listener.positions_copy();
  ASSERT_GE(flown.size(), 2u);
  EXPECT_NE(flown.front().lat, flown.back().lat) << "the aircraft should be flying";

  // The plan: the page's legs and names are the route messages' waypoints.
  nlohmann::json route;
  const nlohmann::json planned = wait_for_page(
      browser,
      [&](const auto& s) {
        route = listener.route();
        if (!s["plan"].is_object() || route.is_null()) return false;
        std::vector<std::string> names;
        for (const auto& p : route["points"]) names.push_back(p["NAME"].get<std::string>());
        return s["plan"]["names"] == names && s["plan"]["cleg"] == route["cleg"];
      },
      20s);
  ASSERT_FALSE(planned.is_null()) << "the plan never matched the route messages; last route: "
                                  << route.dump() << "\npage: " << page_state(browser).dump();
  ASSERT_EQ(route["segment"], 0);
  ASSERT_EQ(route["points"].size(), route["nopoints"].get<std::size_t>());
  const std::vector<std::string> demo_plan{"KSEA", "KPAE", "KBVS", "KBLI"};
  EXPECT_EQ(planned["plan"]["names"], demo_plan);
  nlohmann::json legs = nlohmann::json::array(), types = nlohmann::json::array();
  for (std::size_t i = 0; i < route["points"].size(); ++i) {
    types.push_back(route["points"][i]["TYPE"]);
    if (i > 0) legs.push_back({route["points"][i - 1]["NAME"], route["points"][i]["NAME"]});
  }
  EXPECT_EQ(planned["plan"]["legs"], legs);
  EXPECT_EQ(planned["plan"]["types"], types);
  EXPECT_EQ(planned["plan"]["drawn_points"], demo_plan.size());
  EXPECT_EQ(planned["panel"]["next"]["name"], demo_plan.at(route["cleg"].get<std::size_t>()));

  // The host stops: the page says so, first by its own clock and then on the
  // map's word that the module has gone quiet.
  host.signal(SIGINT);
  EXPECT_EQ(host.finish(10000), 0) << host.ending() << "\n" << host.output();
  const nlohmann::json quiet = wait_for_page(
      browser, [](const auto& s) { return s["no_data"] == true && s["stale_from_server"] == true; },
      15s);
  ASSERT_FALSE(quiet.is_null()) << page_state(browser).dump();
  EXPECT_TRUE(quiet["aircraft"].is_object()) << "the last position stays drawn";

  map.signal(SIGINT);
  EXPECT_EQ(map.finish(10000), 0) << map.ending() << "\n" << map.output();
  EXPECT_NE(map.output().find("1 map pages opened"), std::string::npos) << map.output();
  EXPECT_NE(map.output().find("the map follows 127.0.0.1:2424"), std::string::npos) << map.output();
}

// The page's entry for the aircraft of `from`, or null.
nlohmann::json fleet_entry(const nlohmann::json& state, const std::string& from) {
  if (!state.is_object() || !state["fleet"].is_array()) return nullptr;
  for (const auto& f : state["fleet"])
    if (f["from"] == from) return f;
  return nullptr;
}

// Clicks what `selector` finds, as a user would; whether it was there.
bool click(HeadlessBrowser& browser, const std::string& selector) {
  return browser.evaluate("(() => { const e = document.querySelector(" +
                          nlohmann::json(selector).dump() +
                          "); if (!e) return false; e.dispatchEvent(new MouseEvent('click', "
                          "{bubbles: true})); return true; })()") == true;
}

// Two aircraft on the group: the host's, flying the demo plan, and a second
// module played from 127.0.0.2. The map, joined to the group, shows both
// with their tags; following either shows its panel and plan; a reload
// shows the trails the map kept.
TEST(MapEndToEnd, TwoModulesOnTheGroupAreBothShownAndEitherCanBeFollowed) {
  ORBITUNE_REQUIRE_ISOLATED_NETWORK();
  const std::string host_id = "127.0.0.1:2424", played_id = "127.0.0.2:2424";
  const std::string dir = ::testing::TempDir();
  ChildProcess host({ORBITUNE_HOST_PROGRAM, "--module", ORBITUNE_MODULE_FILE, "--scenario",
                     ORBITUNE_DEMO_SCENARIO, "--updates", "0", "--workdir", dir});
  ASSERT_TRUE(host.started());
  orbitune::testing::PlayedModule played(orbitune::testing::PlayedModule::Group::reports);
  ASSERT_TRUE(played.bound());
  ChildProcess map({ORBITUNE_PEER_BINARY, "map", "--interface", "lo", "--listen", "127.0.0.1:0"});
  const std::string url = map_url(map);
  ASSERT_FALSE(url.empty()) << map.output();
  HeadlessBrowser browser(url);
  ASSERT_TRUE(browser.ready());

  // Both drawn, each with its tag: the host's call sign at the demo's 160 kt,
  // the played module's tail number at 5000 ft, 117 kt (its 60 m/s), level.
  const nlohmann::json both = wait_for_page(
      browser,
      [&](const auto& s) {
        const auto h = fleet_entry(s, host_id), p = fleet_entry(s, played_id);
        return h.is_object() && h["drawn"].is_object() && p.is_object() && p["drawn"].is_object() &&
               h["no_data"] == false && p["no_data"] == false;
      },
      40s);
  ASSERT_FALSE(both.is_null()) << "the page never showed both; it shows "
                               << page_state(browser).dump() << "\nthe map said:\n"
                               << map.output() << "\nthe host said:\n"
                               << host.output();
  const auto played_entry = fleet_entry(both, played_id);
  EXPECT_EQ(played_entry["drawn"]["tag"], "N99PLAY\n5000 ft 117 kt 0 fpm");
  EXPECT_NEAR(played_entry["drawn"]["lat"].get<double>(), orbitune::testing::PlayedModule::kLat,
              1e-9);
  EXPECT_NEAR(played_entry["drawn"]["heading"].get<double>(),
              double{orbitune::testing::PlayedModule::kPsi}, 1e-3);
  std::smatch tag;
  const std::string host_tag = fleet_entry(both, host_id)["drawn"]["tag"];
  ASSERT_TRUE(
      std::regex_match(host_tag, tag, std::regex(R"(OT42\n(\d+) ft (\d+) kt [+-]?\d+ fpm)")))
      << host_tag;
  EXPECT_NEAR(std::stoi(tag[2]), 160, 3) << host_tag;
  EXPECT_GT(std::stoi(tag[1]), 2500) << host_tag;
  // The list names both with their senders.
  for (const std::string& id : {host_id, played_id}) {
    EXPECT_NE(fleet_entry(both, id)["listed"].get<std::string>().find(id), std::string::npos)
        << fleet_entry(both, id);
  }

  // Following the played module: its panel, and no plan (it sends none).
  ASSERT_TRUE(click(browser, "#fleet li[data-id='" + played_id + "']"));
  nlohmann::json s = wait_for_page(
      browser,
      [&](const auto& s) {
        return s["followed"] == played_id && s["panel"].value("from", "") == played_id;
      },
      10s);
  ASSERT_FALSE(s.is_null()) << page_state(browser).dump();
  EXPECT_EQ(s["panel"]["from"], played_id);
  EXPECT_NE(s["panel"]["ident"].get<std::string>().find("N99PLAY"), std::string::npos);
  EXPECT_NEAR(s["panel"]["alt_ft"].get<double>(), 5000.0, 0.5);
  EXPECT_NEAR(s["panel"]["gs_kt"].get<double>(), 60.0 / 0.514444, 0.5);
  EXPECT_TRUE(s["plan"].is_null());

  // Following the host's aircraft, by its symbol: the demo's plan.
  ASSERT_TRUE(click(browser, ".leaflet-marker-icon[title='" + host_id + "']"));
  const std::vector<std::string> demo_plan{"KSEA", "KPAE", "KBVS", "KBLI"};
  s = wait_for_page(
      browser,
      [&](const auto& s) {
        return s["followed"] == host_id && s["plan"].is_object() &&
               s["plan"]["names"] == demo_plan && s["panel"].value("from", "") == host_id;
      },
      20s);
  ASSERT_FALSE(s.is_null()) << page_state(browser).dump();
  EXPECT_EQ(s["panel"]["from"], host_id);
  EXPECT_NE(s["panel"]["ident"].get<std::string>().find("N172OT"), std::string::npos);

  // A few seconds of flight, then a reload: the new page gets the trails the
  // server kept, as long as they were. What the page was sent is read rather
  // than what it drew, which on a slow machine may already hold many new
  // reports and so would pass without the server's trails.
  std::this_thread::sleep_for(6s);
  const nlohmann::json before = page_state(browser);
  const int host_trail = fleet_entry(before, host_id)["trail_points"];
  const int played_trail = fleet_entry(before, played_id)["trail_points"];
  ASSERT_GE(host_trail, 6) << before.dump();
  ASSERT_GE(played_trail, 6) << before.dump();
  browser.evaluate("location.reload(); true");
  s = wait_for_page(
      browser,
      [&](const auto& s) {
        const auto h = fleet_entry(s, host_id), p = fleet_entry(s, played_id);
        return h.is_object() && p.is_object() && h["trail_from_server"] >= host_trail - 1 &&
               p["trail_from_server"] >= played_trail - 1 &&
               h["trail_points"] >= h["trail_from_server"] &&
               p["trail_points"] >= p["trail_from_server"];
      },
      20s);
  EXPECT_FALSE(s.is_null()) << "trails before the reload: " << host_trail << " and " << played_trail
                            << "; after: " << page_state(browser).dump();

  map.signal(SIGINT);
  EXPECT_EQ(map.finish(10000), 0) << map.ending() << "\n" << map.output();
  EXPECT_NE(map.output().find("; 2 aircraft, at most 2 at once"), std::string::npos)
      << map.output();
}

}  // namespace
}  // namespace orbitune::peer
