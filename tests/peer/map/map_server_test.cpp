// The map's HTTP side on loopback, inside the private network namespace:
// what it serves and refuses, and its event stream to several browsers,
// including one that vanishes mid-stream.
#include "tools/peer/map/map_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/peer/map/map_flight.h"
#include "tests/peer/support/brief_position.h"
#include "tests/peer/support/http_probe.h"
#include "tests/peer/support/manual_clock.h"
#include "tests/support/isolated_network.h"
#include "tools/peer/stream/position_json.h"
#include "tools/peer/stream/units.h"

namespace orbitune::peer {
namespace {

using orbitune::testing::dechunk;
using orbitune::testing::http_exchange;
using orbitune::testing::http_get;
using orbitune::testing::HttpConnection;
using orbitune::testing::sse_events;
using namespace std::chrono_literals;

using orbitune::testing::kWaitMs;

std::string file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string sse(const std::string& name, const nlohmann::json& data) {
  return "event: " + name + "\ndata: " + data.dump() + "\n\n";
}

// Two aircraft, named by their senders.
using orbitune::testing::kA;
using orbitune::testing::kB;

nlohmann::json from(const std::string& aircraft, nlohmann::json message) {
  message["from"] = aircraft;
  return message;
}

// A report as its module sends it, and the JSON a page is sent of it.
struct Report {
  std::string aircraft;
  PositionPacket packet;
  nlohmann::json message;
};

Report report_of(const std::string& aircraft, double lat, float heading = 0.0f) {
  const PositionPacket packet = testing::sample_report(lat, -122.3, heading);
  return {aircraft, packet, testing::position_message(aircraft, packet)};
}

using FakeClock = orbitune::testing::ManualClock;

class MapServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ORBITUNE_REQUIRE_ISOLATED_NETWORK();
    start({});
  }

  void start(MapServerOptions options) {
    options.address = "127.0.0.1";
    options.port = 0;
    server = std::make_unique<MapServer>(options);
    std::string error;
    ASSERT_TRUE(server->start(error)) << error;
    port = static_cast<std::uint16_t>(server->port());
  }

  // A server whose ages, trails and forgetting go by `clock`.
  void start_on_clock() {
    server.reset();
    MapServerOptions o;
    o.clock = [this] { return clock.now(); };
    start(o);
  }

  // An event stream as a browser opens it, once the server has confirmed it.
  std::unique_ptr<HttpConnection> open_stream(const std::string& target = "/events",
                                              const std::string& more_headers = "") {
    auto c = std::make_unique<HttpConnection>(port);
    c->send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
            "\r\nAccept: text/event-stream\r\n" + more_headers + "\r\n");
    c->read_until("\r\n\r\n", kWaitMs);
    return c;
  }

  // Hands the server a report as the stream does.
  void publish(const Report& report) {
    testing::publish_report(*server, report.aircraft, report.packet);
  }

  // Before the server, which reads it until it is stopped.
  FakeClock clock;
  std::unique_ptr<MapServer> server;
  std::uint16_t port = 0;
  // The server names each message's aircraft in "from", as `watch --json` does.
  const Report position = report_of(kA, 47.5, 12.5f);
  const nlohmann::json route = from(kA, testing::route_json(testing::sample_plan(), 2));
};

TEST_F(MapServerTest, ServesItsOwnFilesAndRefusesEveryOtherPath) {
  struct Case {
    const char* target;
    int status;
    const char* content_type;  // expected prefix; null for a refusal
  };
  const Case cases[] = {
      {"/", 200, "text/html"},
      {"/index.html", 200, "text/html"},
      {"/map.js", 200, "text/javascript"},
      {"/map.css", 200, "text/css"},
      {"/geography.js", 200, "text/javascript"},
      {"/geography.json", 200, "application/json"},
      {"/config.json", 200, "application/json"},
      {"/leaflet/leaflet.js", 200, "text/javascript"},
      {"/leaflet/leaflet.css", 200, "text/css"},
      {"/leaflet/images/layers.png", 200, "image/png"},
      {"/nothing-here", 404, nullptr},
      {"/map.js/", 404, nullptr},
      {"/MAP.JS", 404, nullptr},
      // No directory listings, of the page's folders or of Leaflet's.
      {"/leaflet", 404, nullptr},
      {"/leaflet/", 404, nullptr},
      {"/leaflet/images/", 404, nullptr},
      // Traversal, plain and percent-encoded, towards the page's own files
      // and towards the rest of the disk.
      {"/../index.html", 404, nullptr},
      {"/leaflet/../map.js", 404, nullptr},
      {"/%2e%2e/index.html", 404, nullptr},
      {"/%2E%2E%2Fmap.js", 404, nullptr},
      {"/..%2f..%2f..%2fetc%2fpasswd", 404, nullptr},
      {"/../../../../etc/passwd", 404, nullptr},
      {"/etc/passwd", 404, nullptr},
      {"//etc/passwd", 404, nullptr},
      {"/usr/share/javascript/leaflet/leaflet.js", 404, nullptr},
      {"/map.js%00.png", 404, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const auto reply = http_get(port, c.target);
    EXPECT_EQ(reply.status, c.status);
    if (c.content_type != nullptr) {
      EXPECT_NE(reply.headers.find(std::string("Content-Type: ") + c.content_type),
                std::string::npos)
          << reply.headers;
    } else {
      EXPECT_EQ(reply.body.find("root:"), std::string::npos);
      EXPECT_EQ(reply.body.find("<html"), std::string::npos);
    }
  }
  // Still serving after all that.
  EXPECT_EQ(http_get(port, "/").status, 200);
}

// Byte for byte also to a browser that accepts compression: the files are
// sent as they are, never compressed anew for each page.
TEST_F(MapServerTest, ServesThePageAndLeafletByteForByte) {
  const struct {
    const char* target;
    std::string file;
  } files[] = {
      {"/", ORBITUNE_SOURCE_DIR "/tools/peer/map/index.html"},
      {"/map.js", ORBITUNE_SOURCE_DIR "/tools/peer/map/map.js"},
      {"/geography.json", ORBITUNE_SOURCE_DIR "/third_party/geography/geography.json"},
      {"/control.js", ORBITUNE_SOURCE_DIR "/tools/peer/map/control.js"},
      {"/leaflet/leaflet.js", ORBITUNE_LEAFLET_DIR "/leaflet.min.js"},
      {"/leaflet/images/layers-2x.png", ORBITUNE_LEAFLET_DIR "/images/layers-2x.png"},
  };
  for (const auto& f : files) {
    SCOPED_TRACE(f.target);
    const std::string expected = file_text(f.file);
    ASSERT_FALSE(expected.empty());
    EXPECT_TRUE(http_get(port, f.target).body == expected);
    const std::string as_a_browser_asks = std::string("GET ") + f.target +
                                          " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                          "\r\nAccept-Encoding: gzip, deflate, br\r\n"
                                          "Connection: close\r\n\r\n";
    const auto reply = http_exchange(port, as_a_browser_asks);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.headers.find("Content-Encoding"), std::string::npos) << reply.headers;
    EXPECT_TRUE(reply.body == expected);
  }
}

// The geography the page draws with no tile server: JSON in the shape
// scripts/make_geography.py writes, with every layer there and an airport
// where it is.
TEST_F(MapServerTest, ServesTheGeographyAsJsonOfEveryLayer) {
  const auto reply = http_get(port, "/geography.json");
  ASSERT_EQ(reply.status, 200);
  EXPECT_GT(reply.body.size(), 100'000u);
  const auto g = nlohmann::json::parse(reply.body, nullptr, false);
  ASSERT_FALSE(g.is_discarded()) << "not JSON";
  EXPECT_EQ(g["format"], 1);
  const double step = g["step"].get<double>();
  EXPECT_GT(step, 0.0);
  // Areas are rings of at least four points; lines have two or more.
  for (const auto& [layer, min_points] :
       {std::pair{"land", 4}, {"lakes", 4}, {"borders", 2}, {"states", 2}}) {
    SCOPED_TRACE(layer);
    ASSERT_TRUE(g[layer].is_array());
    EXPECT_GT(g[layer].size(), 100u);
    for (const auto& line : g[layer]) {
      ASSERT_EQ(line.size() % 2, 0u);
      ASSERT_GE(line.size(), 2u * min_points);
      // The first point is absolute and on the globe.
      EXPECT_LE(std::abs(line[0].get<double>() * step), 180.0 + step);
      EXPECT_LE(std::abs(line[1].get<double>() * step), 90.0 + step);
    }
  }
  bool seattle = false;
  for (const auto& a : g["airports"]) {
    if (a[0] != "KSEA") continue;
    seattle = true;
    EXPECT_NEAR(a[1].get<double>(), 47.449, 0.01);
    EXPECT_NEAR(a[2].get<double>(), -122.309, 0.01);
    EXPECT_EQ(a[3], 1) << "a large airport";
  }
  EXPECT_TRUE(seattle);
}

TEST_F(MapServerTest, ConfigCarriesTheTilesAndTheToolsUnitFactors) {
  server.reset();
  MapServerOptions o;
  o.tiles = "http://127.0.0.1:9/{z}/{x}/{y}.png";
  o.tiles_attribution = "Test tiles";
  ASSERT_NO_FATAL_FAILURE(start(o));
  const auto config = nlohmann::json::parse(http_get(port, "/config.json").body);
  EXPECT_EQ(config["tiles"], o.tiles);
  EXPECT_EQ(config["tiles_attribution"], o.tiles_attribution);
  EXPECT_EQ(config["feet_per_metre"].get<double>(), kFeetPerMetre);
  EXPECT_EQ(config["knots_per_metre_per_second"].get<double>(), kKnotsPerMetrePerSecond);
  EXPECT_EQ(config["no_data_after_ms"], 2000);
  EXPECT_EQ(config["follow_first"], nlohmann::json::array());
  EXPECT_EQ(config["trail_seconds"], kMapTrailSeconds);
  EXPECT_NEAR(1000.0 * kFeetPerMetre, 3280.84, 0.005);
  EXPECT_NEAR(100.0 * kKnotsPerMetrePerSecond, 194.384, 0.0005);
}

TEST_F(MapServerTest, OnePublishReachesEveryOpenStreamInOrder) {
  std::vector<std::unique_ptr<HttpConnection>> streams;
  for (int i = 0; i < 3; ++i) streams.push_back(open_stream());
  for (auto& s : streams)
    ASSERT_NE(s->read_until(": open", kWaitMs).find(": open"), std::string::npos);

  server->publish_route(kA, route);
  publish(position);
  const std::string expected = sse("route", route) + sse("position", position.message);
  for (auto& s : streams) {
    const std::string got = dechunk(s->read_until(sse("position", position.message), kWaitMs));
    EXPECT_NE(got.find(expected), std::string::npos) << got.substr(0, 400);
    EXPECT_EQ(got.find("event: age"), std::string::npos) << "only a replay says how old it is";
  }
  EXPECT_EQ(server->counters().streams_open, 3u);
  EXPECT_EQ(server->counters().positions, 1u);
  EXPECT_EQ(server->counters().routes, 1u);
}

TEST_F(MapServerTest, ABrowserThatConnectsGetsTheCurrentPlanAndPositionAtOnce) {
  // Six route messages, of which the last four are kept, in order: enough
  // for the page to find a whole report of a two-message plan among them.
  std::vector<nlohmann::json> routes;
  for (int cleg = 0; cleg < 6; ++cleg) {
    routes.push_back(from(kA, testing::route_json(testing::sample_plan(), cleg)));
    server->publish_route(kA, routes.back());
  }
  publish(position);

  auto s = open_stream();
  const std::string got = dechunk(s->read_until("event: status", kWaitMs));
  const std::string expected =
      sse("roster", {{"aircraft", nlohmann::json::array({kA})}}) + sse("route", routes[2]) +
      sse("route", routes[3]) + sse("route", routes[4]) + sse("route", routes[5]) +
      "event: trail\ndata: {\"from\":\"" + kA + "\",\"points\":[[47.5,-122.3,";
  EXPECT_EQ(got.find(expected), 0u) << got.substr(0, 400);
  const auto age = got.find("]]}\n\nevent: age\ndata: {\"from\":\"" + kA + "\",\"ms\":");
  ASSERT_NE(age, std::string::npos) << got.substr(0, 400);
  EXPECT_EQ(got.find(sse("position", position.message)),
            got.find("\n\n", got.find("event: age", age)) + 2)
      << got.substr(0, 400);
  EXPECT_EQ(got.find(sse("route", routes[1])), std::string::npos);

  // Stale before the browser came: it learns that too, after the position.
  server->publish_stale(kA);
  auto late = open_stream();
  const std::string& later = late->read_until("event: stale", kWaitMs);
  const auto at_position = later.find("event: position");
  ASSERT_NE(at_position, std::string::npos);
  EXPECT_GT(later.find("event: stale"), at_position);
}

TEST_F(MapServerTest, StaleIsSentOnceAndOnlyAfterAPosition) {
  auto s = open_stream();
  server->publish_stale(kA);  // nothing to call stale yet
  EXPECT_EQ(server->counters().stale, 0u);

  publish(position);
  // Apart by more than a stream's pause, so that each is written.
  const auto wait_for = [&](const std::string& text) {
    EXPECT_NE(dechunk(s->read_until(text, kWaitMs)).find(text), std::string::npos) << text;
  };
  wait_for(sse("position", position.message));
  server->publish_stale(kA);
  server->publish_stale(kA);
  EXPECT_EQ(server->counters().stale, 1u);
  wait_for(sse("stale", {{"from", kA}}));
  const auto second = report_of(kA, 47.6, 90.0f);
  publish(second);
  wait_for(sse("position", second.message));
  const std::string got = dechunk(s->received());
  const auto first_stale = got.find("event: stale");
  ASSERT_NE(first_stale, std::string::npos) << got.substr(0, 400);
  EXPECT_EQ(got.find("event: stale", first_stale + 1), std::string::npos);

  // A new position ended the stale spell, so the next one counts again.
  server->publish_stale(kA);
  EXPECT_EQ(server->counters().stale, 2u);
}

TEST_F(MapServerTest, ABrowserVanishingMidStreamLeavesTheOthersServed) {
  server.reset();
  MapServerOptions o;
  o.max_event_streams = 2;
  o.keep_alive = 50ms;  // so the vanished one is found out quickly
  ASSERT_NO_FATAL_FAILURE(start(o));

  auto leaving = open_stream();
  auto staying = open_stream();
  publish(position);
  ASSERT_NE(leaving->read_until("event: position", kWaitMs).find("event: position"),
            std::string::npos);
  leaving->abort();

  Report last;
  for (int i = 0; i < 40; ++i) {
    last = report_of(kA, 47.5 + i * 0.001, float(i));
    publish(last);
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_NE(staying->read_until(sse("position", last.message), kWaitMs)
                .find(sse("position", last.message)),
            std::string::npos);
  EXPECT_EQ(http_get(port, "/").status, 200);

  // The vanished browser's slot comes free, and a new browser is served.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (server->counters().streams_open > 1 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(server->counters().streams_open, 1u);
  auto arriving = open_stream();
  EXPECT_NE(arriving->read_until(sse("position", last.message), kWaitMs)
                .find(sse("position", last.message)),
            std::string::npos)
      << arriving->received().substr(0, 200);

  // Beyond the limit: refused, and the page's files still come.
  const auto refused = http_get(port, "/events");
  EXPECT_EQ(refused.status, 503);
  // Refused without "Connection: close" asked for: closed all the same.
  HttpConnection kept(port);
  kept.send("GET /events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n");
  EXPECT_EQ(kept.read_until(std::string_view("\0never", 6), kWaitMs).substr(0, 12), "HTTP/1.1 503");
  EXPECT_TRUE(kept.closed_by_server());
  EXPECT_NE(kept.received().find("Connection: close"), std::string::npos) << kept.received();
  EXPECT_EQ(server->counters().streams_refused, 2u);
  EXPECT_EQ(http_get(port, "/map.js").status, 200);

  // Stopping ends the open streams rather than waiting on them.
  server->stop();
  staying->read_until(std::string_view("\0never", 6), kWaitMs);
  EXPECT_EQ(server->counters().streams_open, 0u);
}

// A GET of `target` with `more` header lines, closing after the reply.
std::string request(std::string_view target, std::uint16_t port, std::string_view more = {}) {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\n" + std::string(more) + "Connection: close\r\n\r\n";
}

TEST_F(MapServerTest, OneRangeIsServedAndSeveralGetTheWholeFile) {
  const std::string leaflet = file_text(ORBITUNE_LEAFLET_DIR "/leaflet.min.js");
  const std::string size = std::to_string(leaflet.size());
  // The probe that took the program to hundreds of megabytes: the whole
  // file asked for again and again in one 8 KB header.
  std::string many = "bytes=0-";
  while (many.size() + 3 < 8000) many += ",0-";
  struct Case {
    const char* what;
    std::string range;  // empty: no Range header
    int status;
    std::string body;
    const char* content_range;  // expected header; null for none
  };
  const Case cases[] = {
      {"no range", "", 200, leaflet, nullptr},
      {"one range", "bytes=0-99", 206, leaflet.substr(0, 100), "bytes 0-99/"},
      {"one open range", "bytes=100-", 206, leaflet.substr(100), "bytes 100-"},
      {"two ranges", "bytes=0-0,5-5", 200, leaflet, nullptr},
      {"the same range twice", "bytes=0-,0-", 200, leaflet, nullptr},
      {"thousands of ranges", many, 200, leaflet, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto reply = testing::http_exchange(
        port,
        request("/leaflet/leaflet.js", port, c.range.empty() ? "" : "Range: " + c.range + "\r\n"));
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body.size(), c.body.size());
    EXPECT_TRUE(reply.body == c.body);
    EXPECT_EQ(reply.headers.find("multipart/byteranges"), std::string::npos);
    if (c.content_range != nullptr) {
      EXPECT_NE(reply.headers.find(std::string("Content-Range: ") + c.content_range),
                std::string::npos)
          << reply.headers;
    } else {
      EXPECT_EQ(reply.headers.find("Content-Range"), std::string::npos) << reply.headers;
    }
  }
}

TEST_F(MapServerTest, AnswersOnlyTheNamesItIsKnownBy) {
  server.reset();
  MapServerOptions o;
  o.allowed_hosts = {"FlightSim.local"};
  ASSERT_NO_FATAL_FAILURE(start(o));
  const std::string p = ":" + std::to_string(port);
  struct Case {
    std::string host_lines;  // the Host header lines of the request, as sent
    int status;
  };
  const Case cases[] = {
      {"Host: 127.0.0.1" + p + "\r\n", 200},
      {"Host: localhost" + p + "\r\n", 200},
      {"Host: LocalHost" + p + "\r\n", 200},
      {"Host: flightsim.local" + p + "\r\n", 200},  // given with --allow-host
      {"Host: FLIGHTSIM.LOCAL" + p + "\r\n", 200},
      // A page that rebinds its own name to 127.0.0.1 sends that name.
      {"Host: attacker.example" + p + "\r\n", 421},
      {"Host: attacker.example\r\n", 421},
      {"Host: 127.0.0.1" + p + ".attacker.example\r\n", 421},
      {"Host: localhost.attacker.example" + p + "\r\n", 421},
      // The right name on another port is another server.
      {"Host: 127.0.0.1\r\n", 421},
      {"Host: localhost:1" + p + "\r\n", 421},
      {"Host: flightsim.local\r\n", 421},
      {"Host: 127.0.0.2" + p + "\r\n", 421},  // not the address listened on
      {"", 421},                              // no Host at all
      {"Host: 127.0.0.1" + p + "\r\nHost: attacker.example" + p + "\r\n", 421},
  };
  for (const char* target : {"/", "/events", "/config.json"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(target) + " with " + c.host_lines);
      // Without "Connection: close": a refusal must close the connection itself.
      HttpConnection connection(port);
      connection.send("GET " + std::string(target) + " HTTP/1.1\r\n" + c.host_lines + "\r\n");
      const std::string& got = connection.read_until(
          c.status == 200 ? std::string_view("\r\n\r\n") : std::string_view("\0never", 6), kWaitMs);
      EXPECT_EQ(got.substr(0, 12), "HTTP/1.1 " + std::to_string(c.status)) << got.substr(0, 200);
      if (c.status != 200) {
        EXPECT_TRUE(connection.closed_by_server());
        EXPECT_NE(got.find("Connection: close"), std::string::npos) << got;
        EXPECT_EQ(got.find("event:"), std::string::npos);
        EXPECT_EQ(got.find("\"tiles\""), std::string::npos);
      }
    }
  }
}

TEST_F(MapServerTest, ThePolicyAllowsOnlyThePageItselfAndTheTileServer) {
  struct Case {
    const char* tiles;
    const char* policy;
  };
  const Case cases[] = {
      {"", "default-src 'self'; img-src 'self' data:; frame-ancestors 'none'"},
      {"https://tiles.example.org/{z}/{x}/{y}.png",
       "default-src 'self' https://tiles.example.org; img-src 'self' https://tiles.example.org "
       "data:; frame-ancestors 'none'"},
      {"http://127.0.0.1:9/t/{z}/{x}/{y}.png",
       "default-src 'self' http://127.0.0.1:9; img-src 'self' http://127.0.0.1:9 data:; "
       "frame-ancestors 'none'"},
      {"https://{s}.tiles.example.org/{z}/{x}/{y}.png",
       "default-src 'self' https://*.tiles.example.org; img-src 'self' https://*.tiles.example.org "
       "data:; frame-ancestors 'none'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tiles);
    server.reset();
    MapServerOptions o;
    o.tiles = c.tiles;
    ASSERT_NO_FATAL_FAILURE(start(o));
    for (const char* target : {"/", "/map.js", "/config.json", "/nothing-here"}) {
      const auto reply = http_get(port, target);
      EXPECT_NE(reply.headers.find(std::string("\r\nContent-Security-Policy: ") + c.policy + "\r"),
                std::string::npos)
          << target << "\n"
          << reply.headers;
    }
  }
}

TEST_F(MapServerTest, HeadsBeyondTheirBoundsAreRefusedAndTheConnectionClosed) {
  const auto lines = [](int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out += "X-" + std::to_string(i) + ": y\r\n";
    return out;
  };
  struct Case {
    const char* what;
    std::string more;
    int status;
  };
  const Case cases[] = {
      {"ninety header lines", lines(90), 200},
      {"two hundred header lines", lines(200), 431},
      {"one header of 40 KB, in lines of 8 KB",
       [] {
         std::string out;
         for (int i = 0; i < 5; ++i)
           out += "X-" + std::to_string(i) + ": " + std::string(8000, 'a') + "\r\n";
         return out;
       }(),
       400},
      // Enough to take a server that keeps them to hundreds of megabytes.
      {"a million header lines", lines(1000000), 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HttpConnection connection(port);
    // The server stops reading at its bound, so the rest may not be taken.
    connection.try_send(request("/map.js", port, c.more));
    const std::string& got = connection.read_until(std::string_view("\0never", 6), 10000);
    EXPECT_EQ(got.substr(0, 12), "HTTP/1.1 " + std::to_string(c.status)) << got.substr(0, 200);
    EXPECT_TRUE(connection.closed_by_server());
  }
  EXPECT_EQ(http_get(port, "/").status, 200);
}

TEST_F(MapServerTest, SlowClientsOfOneAddressCannotKeepThePageFromOthers) {
  // Forty connections from another machine's address, each sending a header
  // line a second and never ending its head: every one would hold a thread
  // for as long as it kept that up.
  constexpr std::uint32_t kOtherMachine = 0x7F000002;  // 127.0.0.2
  std::vector<std::unique_ptr<HttpConnection>> slow;
  for (int i = 0; i < 40; ++i) {
    slow.push_back(std::make_unique<HttpConnection>(port, kOtherMachine));
    slow.back()->try_send("GET / HTTP/1.1\r\n");
  }
  const auto started = std::chrono::steady_clock::now();
  int loads = 0;
  for (int second = 0; second < 6; ++second) {
    for (auto& s : slow) s->try_send("X-Slow: " + std::to_string(second) + "\r\n");
    // A browser on this machine loads the page meanwhile.
    for (const char* target : {"/", "/map.js", "/leaflet/leaflet.js", "/config.json"}) {
      SCOPED_TRACE(std::to_string(second) + " " + target);
      EXPECT_EQ(http_get(port, target).status, 200);
      ++loads;
    }
    std::this_thread::sleep_until(started + std::chrono::seconds(second + 1));
  }
  EXPECT_EQ(loads, 24);
  // Sixteen at a time were served until their head ran out of time, and
  // were then closed; the others were refused at once with 503. (How many
  // in all depends on when the system let each connection in: a burst of
  // forty overflows the listening queue, and some connect a second or more
  // later, when the first sixteen may have been closed.)
  int refused = 0, timed_out = 0;
  for (auto& s : slow) {
    const std::string& got = s->read_until(std::string_view("\0never", 6), 2 * kWaitMs);
    EXPECT_TRUE(s->closed_by_server()) << got;
    if (got.rfind("HTTP/1.1 503", 0) == 0) ++refused;
    if (got.rfind("HTTP/1.1 400", 0) == 0) ++timed_out;
  }
  EXPECT_EQ(refused + timed_out, 40) << refused << " refused";
  EXPECT_GE(refused, 40 - 2 * 16) << "no more than two rounds of sixteen fit in the test's time";
  EXPECT_EQ(server->counters().connections_refused, static_cast<std::uint64_t>(refused));
}

TEST_F(MapServerTest, EachAircraftKeepsItsOwnPositionRoutesAndStaleness) {
  publish(report_of(kA, 47.1));
  publish(report_of(kB, 10.1));
  server->publish_route(kB, route);
  publish(report_of(kA, 47.2));
  server->publish_stale(kB);

  // A page that connects gets both, in the order first heard, each with its
  // own newest position and its own routes; only B is stale.
  auto s = open_stream();
  s->read_until("event: status", kWaitMs);
  const auto positions = sse_events(s->received(), "position");
  ASSERT_EQ(positions.size(), 2u) << s->received();
  EXPECT_EQ(positions[0]["from"], kA);
  EXPECT_EQ(positions[0]["lat"], 47.2);
  EXPECT_EQ(positions[1]["from"], kB);
  EXPECT_EQ(positions[1]["lat"], 10.1);
  const auto routes = sse_events(s->received(), "route");
  ASSERT_EQ(routes.size(), 1u);
  EXPECT_EQ(routes[0]["from"], kB) << "a route is its sender's, whoever published it";
  const auto stale = sse_events(s->received(), "stale");
  ASSERT_EQ(stale.size(), 1u);
  EXPECT_EQ(stale[0], (nlohmann::json{{"from", kB}}));
  const auto ages = sse_events(s->received(), "age");
  ASSERT_EQ(ages.size(), 2u);
  EXPECT_EQ(ages[0]["from"], kA);
  EXPECT_EQ(ages[1]["from"], kB);
  EXPECT_EQ(
      sse_events(s->received(), "status").back(),
      (nlohmann::json{{"aircraft", 2}, {"max_aircraft", kDefaultMaxSenders}, {"left_out", 0}}));

  // B reports again: live, and A untouched.
  publish(report_of(kB, 10.2));
  s->read_until("\"lat\":10.2,", kWaitMs);
  const auto later = sse_events(s->received(), "position");
  ASSERT_EQ(later.size(), 3u) << s->received();
  EXPECT_EQ(later[2]["from"], kB);
  EXPECT_EQ(server->counters().aircraft, 2u);
  EXPECT_EQ(server->counters().stale, 1u);
  server->publish_stale(kB);
  EXPECT_EQ(server->counters().stale, 2u);
  server->publish_stale("127.0.0.9:2424");  // never heard: nothing to call stale
  EXPECT_EQ(server->counters().aircraft, 2u);
}

TEST_F(MapServerTest, AircraftAreForgottenWhenToldAndMinutesAfterGoingStale) {
  ASSERT_NO_FATAL_FAILURE(start_on_clock());
  const std::string kC = "127.0.0.3:2424";
  clock.set_seconds(0);
  for (const std::string& id : {kA, kB, kC}) publish(report_of(id, 47.0));
  auto s = open_stream();
  s->read_until("event: status", kWaitMs);

  server->forget(kB);
  s->read_until(nlohmann::json{{"aircraft", nlohmann::json::array({kA, kC})}}.dump(), kWaitMs);
  const auto rosters = sse_events(s->received(), "roster");
  ASSERT_EQ(rosters.size(), 2u) << "one on opening, one on forgetting";
  EXPECT_EQ(rosters[0]["aircraft"], (std::vector<std::string>{kA, kB, kC}));
  EXPECT_EQ(rosters[1]["aircraft"], (std::vector<std::string>{kA, kC}));
  EXPECT_EQ(server->counters().aircraft, 2u);
  EXPECT_EQ(server->counters().forgotten, 1u);

  // A goes stale at 10 s; C keeps reporting and is never forgotten however
  // long it flies.
  clock.set_seconds(10);
  server->publish_stale(kA);
  struct Step {
    double seconds;
    std::uint64_t kept;
  };
  const Step steps[] = {
      {10 + kMapForgetStaleAfterSeconds - 1, 2}, {10 + kMapForgetStaleAfterSeconds, 1}, {3600, 1}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.seconds);
    clock.set_seconds(step.seconds);
    publish(report_of(kC, 47.0));
    server->expire();
    EXPECT_EQ(server->counters().aircraft, step.kept);
  }
  s->read_until(nlohmann::json{{"aircraft", nlohmann::json::array({kC})}}.dump(), kWaitMs);
  EXPECT_EQ(sse_events(s->received(), "roster").back()["aircraft"], (std::vector<std::string>{kC}));
  // Back after being forgotten: a new aircraft, with no trail of before.
  publish(report_of(kA, 48.0));
  auto late = open_stream();
  late->read_until("event: status", kWaitMs);
  const auto trails = sse_events(late->received(), "trail");
  ASSERT_EQ(trails.size(), 2u);
  EXPECT_EQ(trails[1]["from"], kA);
  EXPECT_EQ(trails[1]["points"].size(), 1u);
  EXPECT_EQ(server->counters().forgotten, 2u);
}

TEST_F(MapServerTest, TheTrailKeepsFiveMinutesAtOnePointASecondAndAPageGetsItWhole) {
  ASSERT_NO_FATAL_FAILURE(start_on_clock());
  // Six minutes at 20 reports a second, the latitude counting the reports,
  // and B's few reports beside them.
  constexpr int kRate = 20, kSeconds = 360;
  for (int i = 0; i <= kRate * kSeconds; ++i) {
    clock.set_seconds(double(i) / kRate);
    publish(report_of(kA, 40.0 + i * 1e-4));
    if (i % (kRate * 100) == 0) publish(report_of(kB, 10.0));
  }
  // B: a point at 0, 100, 200 and 300 s; A: one a second, the last five minutes.
  EXPECT_EQ(server->counters().trail_points, kMapTrailPoints + 4);
  EXPECT_EQ(kMapTrailPoints, 301u);

  auto s = open_stream();
  s->read_until("event: status", kWaitMs);
  const auto trails = sse_events(s->received(), "trail");
  ASSERT_EQ(trails.size(), 2u);
  EXPECT_EQ(trails[0]["from"], kA);
  const auto& points = trails[0]["points"];
  ASSERT_EQ(points.size(), kMapTrailPoints);
  for (std::size_t k = 0; k < points.size(); ++k) {
    // Oldest first: the report of second 60 + k, and how long ago that was.
    const int report = (60 + static_cast<int>(k)) * kRate;
    SCOPED_TRACE(k);
    EXPECT_NEAR(points[k][0].get<double>(), 40.0 + report * 1e-4, 1e-9);
    EXPECT_EQ(points[k][1], -122.3);
    EXPECT_EQ(points[k][2], (kSeconds - 60 - static_cast<int>(k)) * 1000);
  }
  EXPECT_EQ(trails[1]["from"], kB);
  EXPECT_EQ(trails[1]["points"].size(), 4u);

  // Forgetting A gives its points back.
  server->forget(kA);
  EXPECT_EQ(server->counters().trail_points, 4u);
}

TEST_F(MapServerTest, EachStreamGetsAFewUpdatesASecondOfEachAircraftTheNewestLast) {
  auto s = open_stream();
  // Two aircraft at 200 reports a second each for about a second and a half.
  const auto started = std::chrono::steady_clock::now();
  Report last_a, last_b;
  for (int i = 0; i < 300; ++i) {
    last_a = report_of(kA, 47.0 + i * 1e-4);
    last_b = report_of(kB, 10.0 + i * 1e-4);
    publish(last_a);
    publish(last_b);
    std::this_thread::sleep_for(5ms);
  }
  s->read_until(sse("position", last_b.message), kWaitMs);
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const auto got = sse_events(s->received(), "position");
  ASSERT_FALSE(got.empty());
  int of_a = 0, of_b = 0;
  for (const auto& p : got) (p["from"] == kA ? of_a : of_b) += 1;
  // Every write after the first waits its turn: at most one a quarter
  // second, and the first at once.
  const int most = static_cast<int>(elapsed * kMapUpdatesPerSecond) + 1;
  EXPECT_LE(of_a, most) << elapsed << " s";
  EXPECT_LE(of_b, most) << elapsed << " s";
  EXPECT_GE(of_a, 2);
  // The newest of each arrives, and comes last of its aircraft.
  const auto last_of = [&](const std::string& id) {
    for (auto it = got.rbegin(); it != got.rend(); ++it)
      if ((*it)["from"] == id) return *it;
    return nlohmann::json();
  };
  EXPECT_EQ(last_of(kA), last_a.message);
  EXPECT_EQ(last_of(kB), last_b.message);
  EXPECT_EQ(server->counters().positions, 600u);
}

// Reads a stream until a write has arrived whole with the id its last event
// carries, and returns the id (empty when none came in time).
std::string read_to_id(HttpConnection& c) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
  for (;;) {
    const std::string text = dechunk(c.received());
    constexpr std::string_view kHead = "\nid: ";
    if (const auto at = text.rfind(kHead); at != std::string::npos) {
      const auto begin = at + kHead.size();
      const auto end = text.find('\n', begin);
      if (end != std::string::npos && text.find("\n\n", end) != std::string::npos)
        return text.substr(begin, end - begin);
    }
    if (std::chrono::steady_clock::now() > deadline || c.closed_by_server()) return {};
    c.read_until(std::string_view("\0never", 6), 50);
  }
}

TEST_F(MapServerTest, APageGetsWholeReportsOfTheAircraftItFollowsAndBriefOnesOfTheRest) {
  publish(report_of(kA, 47.1));
  publish(report_of(kB, 10.1));

  auto s = open_stream("/events?follow=" + kA);
  s->read_until("event: status", kWaitMs);
  const auto whole = sse_events(s->received(), "position");
  ASSERT_EQ(whole.size(), 1u) << s->received();
  EXPECT_EQ(whole[0], report_of(kA, 47.1).message);
  const auto brief = sse_events(s->received(), "track");
  ASSERT_EQ(brief.size(), 1u);
  EXPECT_EQ(brief[0], testing::brief_position_json(report_of(kB, 10.1).message));
  EXPECT_EQ(sse_events(s->received(), "trail").size(), 2u) << "a page that opens gets the trails";

  // A page that follows none yet gets every report brief; a script that
  // names none, every report whole.
  auto none = open_stream("/events?follow=");
  none->read_until("event: status", kWaitMs);
  EXPECT_EQ(sse_events(none->received(), "track").size(), 2u);
  EXPECT_TRUE(sse_events(none->received(), "position").empty());
  auto script = open_stream();
  script->read_until("event: status", kWaitMs);
  EXPECT_EQ(sse_events(script->received(), "position").size(), 2u);
  EXPECT_TRUE(sse_events(script->received(), "track").empty());
}

TEST_F(MapServerTest, AStreamReopenedFromItsLastIdGetsOnlyWhatChangedAfterIt) {
  publish(report_of(kA, 47.1));
  publish(report_of(kB, 10.1));
  auto first = open_stream("/events?follow=" + kA);
  const std::string id = read_to_id(*first);
  ASSERT_FALSE(id.empty()) << first->received();
  publish(report_of(kA, 47.2));  // news after that id
  // Taken only when the id is this server's and no later than its present.
  const std::string other_run = (id[0] == '0' ? "1" : "0") + id.substr(1);
  const std::string future = id.substr(0, id.find('-')) + "-999999";
  const struct {
    const char* what;
    std::string target, headers;
    bool resumed;
  } cases[] = {
      {"since", "/events?follow=" + kB + "&since=" + id, "", true},
      {"the browser's own retry", "/events?follow=" + kB, "Last-Event-ID: " + id + "\r\n", true},
      {"another run's id", "/events?follow=" + kB + "&since=" + other_run, "", false},
      {"an id not reached yet", "/events?follow=" + kB + "&since=" + future, "", false},
      {"not an id", "/events?follow=" + kB + "&since=" + id + "x", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto s = open_stream(c.target, c.headers);
    ASSERT_FALSE(read_to_id(*s).empty()) << s->received();
    const std::string got = s->received();
    // B, followed now, comes whole even when it is no news; A brief.
    const auto whole = sse_events(got, "position");
    ASSERT_EQ(whole.size(), 1u) << got;
    EXPECT_EQ(whole[0], report_of(kB, 10.1).message);
    const auto brief = sse_events(got, "track");
    ASSERT_EQ(brief.size(), 1u) << got;
    EXPECT_EQ(brief[0], testing::brief_position_json(report_of(kA, 47.2).message));
    // Only a stream that starts afresh is sent the trails, the roster and
    // the positions' ages again; a resumed one, the age of B's report alone,
    // which is no news.
    EXPECT_EQ(sse_events(got, "trail").empty(), c.resumed) << got;
    EXPECT_EQ(dechunk(got).find("event: roster") == std::string::npos, c.resumed);
    const auto ages = sse_events(got, "age");
    ASSERT_EQ(ages.size(), c.resumed ? 1u : 2u) << got;
    EXPECT_EQ(ages.back()["from"], kB);
  }
}

TEST_F(MapServerTest, NewAircraftBeyondTheBoundAreRefusedAndTheCountShown) {
  server.reset();
  MapServerOptions o;
  o.max_aircraft = 2;
  ASSERT_NO_FATAL_FAILURE(start(o));
  const std::string kC = "127.0.0.3:2424";
  publish(report_of(kA, 47.0));
  publish(report_of(kB, 48.0));
  publish(report_of(kC, 49.0));
  server->publish_route(kC, route);
  server->set_left_out(40);  // the stream's own count
  auto s = open_stream();
  s->read_until("event: status", kWaitMs);
  EXPECT_EQ(s->received().find(kC), std::string::npos) << s->received();
  EXPECT_EQ(sse_events(s->received(), "status").back(),
            (nlohmann::json{{"aircraft", 2}, {"max_aircraft", 2}, {"left_out", 42}}));
  MapServerCounters c = server->counters();
  EXPECT_EQ(c.aircraft, 2u);
  EXPECT_EQ(c.aircraft_refused, 2u);

  // Room again once one is forgotten.
  server->forget(kA);
  publish(report_of(kC, 49.1));
  s->read_until("\"lat\":49.1,", kWaitMs);
  c = server->counters();
  EXPECT_EQ(c.aircraft, 2u);
  EXPECT_EQ(c.aircraft_peak, 2u);
  EXPECT_EQ(sse_events(s->received(), "position").back()["from"], kC);
}

TEST_F(MapServerTest, AnAddressInUseIsReportedNotServed) {
  MapServerOptions o;
  o.address = "127.0.0.1";
  o.port = port;
  MapServer second(o);
  std::string error;
  EXPECT_FALSE(second.start(error));
  EXPECT_NE(error.find("127.0.0.1:" + std::to_string(port)), std::string::npos) << error;
}

}  // namespace
}  // namespace orbitune::peer
