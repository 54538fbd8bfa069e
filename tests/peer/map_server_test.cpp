// The map's HTTP side on loopback, inside the private network namespace:
// what it serves and refuses, and its event stream to several browsers,
// including one that vanishes mid-stream.
#include "tools/peer/map/map_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/peer/http_probe.h"
#include "tests/peer/map_flight.h"
#include "tests/support/isolated_network.h"
#include "tools/peer/stream/units.h"

namespace orbitune::peer {
namespace {

using orbitune::testing::dechunk;
using orbitune::testing::http_get;
using orbitune::testing::HttpConnection;
using namespace std::chrono_literals;

constexpr int kWaitMs = 5000;

std::string file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string sse(const std::string& name, const nlohmann::json& data) {
  return "event: " + name + "\ndata: " + data.dump() + "\n\n";
}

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

  // An event stream as a browser opens it, once the server has confirmed it.
  std::unique_ptr<HttpConnection> open_stream() {
    auto c = std::make_unique<HttpConnection>(port);
    c->send("GET /events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
            "\r\nAccept: text/event-stream\r\n\r\n");
    c->read_until("\r\n\r\n", kWaitMs);
    return c;
  }

  std::unique_ptr<MapServer> server;
  std::uint16_t port = 0;
  const nlohmann::json position =
      testing::position_json(testing::sample_report(47.5, -122.3, 12.5f));
  const nlohmann::json route = testing::route_json(testing::sample_plan(), 2);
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

TEST_F(MapServerTest, ServesThePageAndLeafletByteForByte) {
  const struct {
    const char* target;
    std::string file;
  } files[] = {
      {"/", ORBITUNE_SOURCE_DIR "/tools/peer/map/index.html"},
      {"/map.js", ORBITUNE_SOURCE_DIR "/tools/peer/map/map.js"},
      {"/leaflet/leaflet.js", ORBITUNE_LEAFLET_DIR "/leaflet.min.js"},
      {"/leaflet/images/layers-2x.png", ORBITUNE_LEAFLET_DIR "/images/layers-2x.png"},
  };
  for (const auto& f : files) {
    SCOPED_TRACE(f.target);
    const std::string expected = file_text(f.file);
    ASSERT_FALSE(expected.empty());
    EXPECT_TRUE(http_get(port, f.target).body == expected);
  }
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
  EXPECT_NEAR(1000.0 * kFeetPerMetre, 3280.84, 0.005);
  EXPECT_NEAR(100.0 * kKnotsPerMetrePerSecond, 194.384, 0.0005);
}

TEST_F(MapServerTest, OnePublishReachesEveryOpenStreamInOrder) {
  std::vector<std::unique_ptr<HttpConnection>> streams;
  for (int i = 0; i < 3; ++i) streams.push_back(open_stream());
  for (auto& s : streams)
    ASSERT_NE(s->read_until(": open", kWaitMs).find(": open"), std::string::npos);

  server->publish_route(route);
  server->publish_position(position);
  const std::string expected = sse("route", route) + sse("position", position);
  for (auto& s : streams) {
    const std::string got = dechunk(s->read_until(sse("position", position), kWaitMs));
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
    routes.push_back(testing::route_json(testing::sample_plan(), cleg));
    server->publish_route(routes.back());
  }
  server->publish_position(position);

  auto s = open_stream();
  const std::string got = dechunk(s->read_until("event: age\ndata: ", kWaitMs));
  const std::string expected = sse("route", routes[2]) + sse("route", routes[3]) +
                               sse("route", routes[4]) + sse("route", routes[5]) +
                               sse("position", position) + "event: age\ndata: ";
  EXPECT_EQ(got.find(expected), 0u) << got.substr(0, 400);
  EXPECT_EQ(got.find(sse("route", routes[1])), std::string::npos);

  // Stale before the browser came: it learns that too, after the position.
  server->publish_stale();
  auto late = open_stream();
  const std::string& later = late->read_until("event: stale", kWaitMs);
  const auto at_position = later.find("event: position");
  ASSERT_NE(at_position, std::string::npos);
  EXPECT_GT(later.find("event: stale"), at_position);
}

TEST_F(MapServerTest, StaleIsSentOnceAndOnlyAfterAPosition) {
  auto s = open_stream();
  server->publish_stale();  // nothing to call stale yet
  EXPECT_EQ(server->counters().stale, 0u);

  server->publish_position(position);
  server->publish_stale();
  server->publish_stale();
  EXPECT_EQ(server->counters().stale, 1u);
  auto second = testing::position_json(testing::sample_report(47.6, -122.2, 90.0f));
  server->publish_position(second);
  const std::string& got = s->read_until(sse("position", second), kWaitMs);
  const auto first_stale = got.find("event: stale");
  ASSERT_NE(first_stale, std::string::npos) << got.substr(0, 400);
  EXPECT_EQ(got.find("event: stale", first_stale + 1), std::string::npos);
  EXPECT_NE(got.find(sse("position", second)), std::string::npos);

  // A new position ended the stale spell, so the next one counts again.
  server->publish_stale();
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
  server->publish_position(position);
  ASSERT_NE(leaving->read_until("event: position", kWaitMs).find("event: position"),
            std::string::npos);
  leaving->abort();

  nlohmann::json last;
  for (int i = 0; i < 40; ++i) {
    last = testing::position_json(testing::sample_report(47.5 + i * 0.001, -122.3, float(i)));
    server->publish_position(last);
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_NE(staying->read_until(sse("position", last), kWaitMs).find(sse("position", last)),
            std::string::npos);
  EXPECT_EQ(http_get(port, "/").status, 200);

  // The vanished browser's slot comes free, and a new browser is served.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (server->counters().streams_open > 1 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(server->counters().streams_open, 1u);
  auto arriving = open_stream();
  EXPECT_NE(arriving->read_until(sse("position", last), kWaitMs).find(sse("position", last)),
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
