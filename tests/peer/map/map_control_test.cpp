// The map's control endpoint on loopback, inside the private network
// namespace: which requests may command an aircraft, how fast, what a refused
// value says, and how a command is confirmed by the reports after it.
#include "tools/peer/map/map_control.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "protocol/little_endian.h"
#include "protocol/set_word_bits.h"
#include "tests/peer/map/map_flight.h"
#include "tests/peer/support/http_probe.h"
#include "tests/peer/support/manual_clock.h"
#include "tests/support/isolated_network.h"
#include "tools/peer/map/map_server.h"

namespace orbitune::peer {
namespace {

using orbitune::testing::HttpConnection;
using orbitune::testing::HttpReply;
using orbitune::testing::sse_events;

using orbitune::testing::kA;
using orbitune::testing::kB;
using orbitune::testing::kWaitMs;

using FakeClock = orbitune::testing::ManualClock;

// One packet the control handed to its send callback, kept with the endpoint it was meant for so a
// test can check both where it went and the bytes of the position image.
struct Sent {
  Endpoint to;
  PositionImage image;
};

// A POST to /control as `from` (an address of 127/8), with the map's own Host
// unless `host` is given, and `headers` (each ending in CRLF) besides.
HttpReply post_control(std::uint16_t port, const std::string& body, const std::string& headers,
                       std::uint32_t from = 0x7F000001, std::string host = {}) {
  // An empty `host` means the map's own name; giving another one is how a test reaches the
  // wrong-Host refusal, which answers 421.
  if (host.empty()) host = "127.0.0.1:" + std::to_string(port);
  return testing::http_exchange(
      port,
      "POST /control HTTP/1.1\r\nHost: " + host +
          "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
          std::to_string(body.size()) + "\r\n" + headers + "\r\n" + body,
      from);
}

// A JSON object cannot hold a key twice, so the duplicate-setting case is written out as a raw
// string instead of going through this.
std::string command_to(const std::string& aircraft, const nlohmann::json& settings) {
  return nlohmann::json{{"aircraft", aircraft}, {"settings", settings}}.dump();
}

// Wires a MapControl to a MapServer as the map does, but with a manual clock, a string log and a
// send callback that only records. Each command outcome is published on the server's event stream.
class MapControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ORBITUNE_REQUIRE_ISOLATED_NETWORK();
    start(false);
  }
  // The serving threads end before what they write to goes.
  void TearDown() override { server.reset(); }

  // Can be called again to switch the log format. The old server goes first because it keeps a raw
  // pointer to the old control, which is replaced a few lines below.
  void start(bool json_log) {
    server.reset();
    MapControlOptions c;
    c.log = &log;
    c.json_log = json_log;
    // The control reads time only through this callback. Rate windows and confirmation waits
    // therefore move only when a test calls advance_ms, which makes the times in these tests
    // exact.
    c.clock = [this] { return clock.now(); };
    c.send = [this](const Endpoint& to, const PositionImage& image) {
      std::lock_guard lock(mutex);
      sent.push_back({to, image});
    };
    control = std::make_unique<MapControl>(c);
    MapServerOptions options;
    options.address = "127.0.0.1";
    options.port = 0;
    options.control = control.get();
    server = std::make_unique<MapServer>(options);
    // Registered before start, so an outcome can never find no listener.
    control->on_outcome([this](const nlohmann::json& o) { server->publish_command_outcome(o); });
    std::string error;
    ASSERT_TRUE(server->start(error)) << error;
    // Port 0 lets the system choose, and the port actually bound is read back here.
    port = static_cast<std::uint16_t>(server->port());
    // The aircraft are heard before anything may be sent to them.
    control->on_position(kA, testing::sample_report(47.5, -122.3, 90.0f));
    // kA and kB are now known to the control. A command to any other address is answered with 404
    // and is never sent.
    control->on_position(kB, testing::sample_report(47.6, -122.3, 90.0f));
  }

  std::string key_header() const {
    return std::string(kControlKeyHeader) + ": " + control->key() + "\r\n";
  }
  std::string own_origin() const {
    return "Origin: http://127.0.0.1:" + std::to_string(port) + "\r\n";
  }

  std::size_t sent_count() {
    std::lock_guard lock(mutex);
    return sent.size();
  }

  FakeClock clock;
  std::ostringstream log;
  std::unique_ptr<MapControl> control;
  std::unique_ptr<MapServer> server;
  std::uint16_t port = 0;
  std::mutex mutex;
  std::vector<Sent> sent;
};

// 32 hex digits of 4 bits each make 128 bits. A second control built with default options has to
// draw a different key.
TEST_F(MapControlTest, TheSecretIs128RandomBitsInHex) {
  const std::string key = control->key();
  ASSERT_EQ(key.size(), 32u);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos) << key;
  MapControl other({});
  EXPECT_NE(other.key(), key) << "two maps drew the same secret";
}

TEST_F(MapControlTest, OnlyTheMapsOwnPageWithTheSecretCommands) {
  const std::string body = command_to(kA, {{"heading", 270}});
  // Changing only the first character keeps the length, so the key check fails on content alone.
  // For example, a key that starts with 'a' gets 'b' there instead.
  const std::string wrong =
      std::string(control->key()).replace(0, 1, control->key()[0] == 'a' ? "b" : "a");
  const std::string key_name = kControlKeyHeader;
  struct Case {
    const char* what;
    std::string headers;
    std::string host;  // empty: the map's own
    int status;
  };
  // Four cases are meant to fail on the key (missing, wrong, too short, sent twice) and two on the
  // origin. The wrong-Host case is counted in none of the three counters checked below.
  const std::vector<Case> cases{
      {"no secret", own_origin(), {}, 403},
      {"a wrong secret", own_origin() + key_name + ": " + wrong + "\r\n", {}, 403},
      {"the secret cut short",
       own_origin() + key_name + ": " + control->key().substr(0, 31) + "\r\n",
       {},
       403},
      {"the secret twice", own_origin() + key_header() + key_header(), {}, 403},
      {"another page's origin", key_header() + "Origin: http://127.0.0.1:9999\r\n", {}, 403},
      {"an opaque origin", key_header() + "Origin: null\r\n", {}, 403},
      {"a name the map is not known by", key_header(), "attacker.example:" + std::to_string(port),
       421},
      {"the secret and the page's origin", own_origin() + key_header(), {}, 202},
      // A program, not a browser: it sends no Origin.
      {"the secret alone", key_header(), {}, 202},
  };
  std::size_t accepted = 0;
  for (const Case& c : cases) {
    clock.advance_ms(1000);  // no rate in the way
    const HttpReply r = post_control(port, body, c.headers, 0x7F000001, c.host);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    if (r.status == 202) ++accepted;
    // After each case, the number of sends equals the number of acceptances, so a refused request
    // has sent nothing.
    EXPECT_EQ(sent_count(), accepted) << c.what;
  }
  // Of the nine cases, 4 + 2 + 2 = 8 land in these counters; the 421 case adds to none of them.
  const MapControlCounters counted = control->counters();
  EXPECT_EQ(counted.refused_key, 4u);
  EXPECT_EQ(counted.refused_origin, 2u);
  EXPECT_EQ(counted.accepted, 2u);

  std::lock_guard lock(mutex);
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(describe(sent.back().to), kA);
  // The image is a command rather than a report, its set word names only the heading dial, and
  // that dial holds 270.
  EXPECT_EQ(load_le_i32(&sent.back().image[position_offset::message_id]), kCommandMessageId);
  EXPECT_EQ(load_le_u32(&sent.back().image[position_offset::ap_set]), ap_bit::hdgdial);
  EXPECT_EQ(load_le_f32(&sent.back().image[position_offset::hdgdial]), 270.0f);
}

// A server started without a control serves no /control at all and tells its page so in
// config.json. The fixture's server, on `port`, says the opposite.
TEST_F(MapControlTest, WithoutControlThereIsNoEndpoint) {
  MapServerOptions options;
  options.address = "127.0.0.1";
  options.port = 0;
  MapServer plain(options);
  std::string error;
  ASSERT_TRUE(plain.start(error)) << error;
  const auto p = static_cast<std::uint16_t>(plain.port());
  const HttpReply r = post_control(p, command_to(kA, {{"heading", 270}}), key_header());
  EXPECT_EQ(r.status, 404) << r.body;
  const HttpReply config = testing::http_get(p, "/config.json");
  EXPECT_EQ(nlohmann::json::parse(config.body)["control"], false);
  EXPECT_EQ(nlohmann::json::parse(testing::http_get(port, "/config.json").body)["control"], true);
  EXPECT_EQ(sent_count(), 0u);
}

// The clock moves before each case so that no case can be refused for rate instead of for its
// value.
TEST_F(MapControlTest, ARefusedValueSaysWhyAndNothingIsSent) {
  struct Case {
    std::string body;
    int status;
    std::string said;  // a part of the reason
  };
  const std::vector<Case> cases{
      {command_to(kA, {{"heading", 400}}), 400, "heading"},
      {command_to(kA, {{"com1", "200.00"}}), 400, "com1"},
      {command_to(kA, {{"squawk", "7800"}}), 400, "squawk"},
      {command_to(kA, {{"hdg-hold", "maybe"}}), 400, "hdg-hold"},
      {command_to(kA, {{"pos_set", 1}}), 400, "set words"},
      {command_to(kA, nlohmann::json::object()), 400, "names no setting"},
      {command_to(kA, {{"lat", 47.0}}), 400, "lat"},
      {R"({"aircraft": "127.0.0.1:2424", "settings": {"heading": 90, "heading": 270}})", 400,
       "named twice"},
      {"not json", 400, "not JSON"},
      {R"({"settings": {"heading": 90}})", 400, "aircraft"},
      // An address the map never heard from: the endpoint sends nowhere else.
      {command_to("10.1.2.3:2424", {{"heading", 90}}), 404, "no aircraft"},
  };
  for (const Case& c : cases) {
    clock.advance_ms(1000);
    const HttpReply r = post_control(port, c.body, own_origin() + key_header());
    EXPECT_EQ(r.status, c.status) << c.body << ": " << r.body;
    EXPECT_NE(r.body.find(c.said), std::string::npos) << c.body << ": " << r.body;
  }
  EXPECT_EQ(sent_count(), 0u);
  // All eleven cases count as invalid, including the 404 for an aircraft the map never heard.
  EXPECT_EQ(control->counters().refused_invalid, cases.size());
  // The server's threads are stopped before the log is read.
  server.reset();  // nothing is left to write the log
  EXPECT_EQ(log.str(), "") << "a refused command is not logged as sent";
}

TEST_F(MapControlTest, ABurstBeyondTheRateIsRefusedNotQueued) {
  const std::string headers = own_origin() + key_header();
  const auto send_as = [&](std::uint32_t from, const std::string& aircraft) {
    return post_control(port, command_to(aircraft, {{"altitude", 5000}}), headers, from).status;
  };
  // One browser: five in a second, the sixth refused, whichever aircraft.
  for (int i = 0; i < kControlCommandsPerSecond; ++i) EXPECT_EQ(send_as(0x7F000001, kA), 202) << i;
  EXPECT_EQ(send_as(0x7F000001, kB), 429);
  EXPECT_EQ(sent_count(), 5u);
  clock.advance_ms(999);
  EXPECT_EQ(send_as(0x7F000001, kB), 429) << "the second is not over yet";
  clock.advance_ms(1);
  EXPECT_EQ(send_as(0x7F000001, kB), 202);

  // One aircraft: five in a second from any number of browsers.
  clock.advance_ms(1000);
  EXPECT_EQ(send_as(0x7F000002, kA), 202);
  EXPECT_EQ(send_as(0x7F000002, kA), 202);
  EXPECT_EQ(send_as(0x7F000003, kA), 202);
  EXPECT_EQ(send_as(0x7F000003, kA), 202);
  EXPECT_EQ(send_as(0x7F000004, kA), 202);
  EXPECT_EQ(send_as(0x7F000005, kA), 429);
  EXPECT_EQ(send_as(0x7F000005, kB), 202) << "another aircraft has its own count";
  EXPECT_EQ(sent_count(), 12u);
  EXPECT_EQ(control->counters().refused_rate, 3u);
}

TEST_F(MapControlTest, ACommandIsDoneWhenAReportCarriesItBackAndOtherwiseNotReported) {
  // The stream is open before any command is posted, so no outcome event can come before the
  // subscription.
  HttpConnection events(port);
  events.send("GET /events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n");
  ASSERT_NE(events.read_until(": open", kWaitMs).find(": open"), std::string::npos);

  const std::string headers = own_origin() + key_header();
  const HttpReply first =
      post_control(port, command_to(kA, {{"heading", 270.7}, {"com1", "121.90"}}), headers);
  ASSERT_EQ(first.status, 202) << first.body;
  const nlohmann::json accepted = nlohmann::json::parse(first.body);
  // As `send --confirm` waits: the dial the module truncates, the radio exact.
  EXPECT_EQ(accepted["waiting_for"], nlohmann::json({"hdgdial 270", "com1freq 12190"}));
  const HttpReply second = post_control(port, command_to(kB, {{"altitude", 7000}}), headers);
  ASSERT_EQ(second.status, 202) << second.body;

  // A report with only one of the two values does not confirm the first.
  PositionPacket report = testing::sample_report(47.5, -122.3, 90.0f);
  // This report carries only the heading, so the first command, which also waits for com1, stays
  // pending.
  report.hdgdial = 270.0f;
  control->on_position(kA, report);
  report.com1freq = 12190;
  // kB's report does match kA's values, but kB's own command waits for an altitude dial of 7000,
  // so nothing is confirmed by it.
  control->on_position(kB, report);  // the other aircraft: not this command's
  // The kA report that carries both values arrives 1.5 s after acceptance, which is the `seconds`
  // the done event reports.
  clock.advance_ms(1500);
  control->on_position(kA, report);

  const auto outcomes = [&] { return sse_events(events.received(), "command"); };
  events.read_until("\"done\"", kWaitMs);
  auto seen = outcomes();
  ASSERT_EQ(seen.size(), 1u) << events.received();
  EXPECT_EQ(seen[0]["id"], accepted["id"]);
  EXPECT_EQ(seen[0]["state"], "done");
  EXPECT_EQ(seen[0]["aircraft"], kA);
  EXPECT_DOUBLE_EQ(seen[0]["seconds"].get<double>(), 1.5);

  // The second never comes back: after the wait it is given up, once.
  clock.advance_ms(kControlConfirmSeconds * 1000 - 1500 - 1);
  control->expire();
  clock.advance_ms(1);
  control->expire();
  control->expire();
  events.read_until("not_reported", kWaitMs);
  seen = outcomes();
  ASSERT_EQ(seen.size(), 2u) << events.received();
  EXPECT_EQ(seen[1]["id"], nlohmann::json::parse(second.body)["id"]);
  EXPECT_EQ(seen[1]["state"], "not_reported");
  EXPECT_EQ(seen[1]["waited"], nlohmann::json({"altdial 7000"}));
  EXPECT_EQ(control->counters().confirmed, 1u);
  EXPECT_EQ(control->counters().not_reported, 1u);
}

TEST_F(MapControlTest, EachCommandIsOneLineOfTimeBrowserAircraftAndSettings) {
  ASSERT_EQ(
      post_control(port, command_to(kA, {{"squawk", "7000"}}), key_header(), 0x7F000009).status,
      202);
  // The counter is raised after the log line is written, so once it reads 1 the line is already
  // there to read.
  ASSERT_EQ(control->counters().accepted, 1u);  // the line is written before this count
  const std::string plain = log.str();
  EXPECT_EQ(std::count(plain.begin(), plain.end(), '\n'), 1) << plain;
  EXPECT_NE(plain.find(" control: 127.0.0.9 commands 127.0.0.1:2424: {\"squawk\":\"7000\"}"),
            std::string::npos)
      << plain;
  // The line starts with its time stamp, checked only by its first two characters.
  EXPECT_EQ(plain.find("20"), 0u) << "led by the time: " << plain;

  server.reset();  // nothing is left to write the log
  log.str("");
  // The restart makes a new control whose counters start again at zero, now writing JSON.
  start(true);
  ASSERT_EQ(
      post_control(port, command_to(kB, {{"xpdr-mode", "alt"}}), key_header(), 0x7F000009).status,
      202);
  ASSERT_EQ(control->counters().accepted, 1u);
  // The whole log parses as one JSON value, so a single command wrote a single object.
  const nlohmann::json line = nlohmann::json::parse(log.str());
  EXPECT_TRUE(line["time"].is_string());
  // 0x7F000009 is the source the request came from, and it is logged as the client 127.0.0.9.
  EXPECT_EQ(line["control"]["client"], "127.0.0.9");
  EXPECT_EQ(line["control"]["aircraft"], kB);
  EXPECT_EQ(line["control"]["settings"], nlohmann::json({{"xpdr-mode", "alt"}}));
}

}  // namespace
}  // namespace orbitune::peer
