// `orbitune-peer relay --mqtt` as a process against a real broker (Debian's
// mosquitto, started by the test on loopback inside the private namespace).
// Two aircraft: the real module in the emulated host flying the demo plan at
// 127.0.0.1, and a second module played by the test at 127.0.0.2 (two hosts
// on one machine would both report from 127.0.0.1:2424, one aircraft to any
// peer). A libmosquitto client is the dashboard and the operator.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "protocol/little_endian.h"
#include "tests/peer/support/http_probe.h"
#include "tests/peer/support/mqtt_test_broker.h"
#include "tests/peer/support/played_module.h"
#include "tests/peer/support/run_program.h"
#include "tests/support/isolated_network.h"
#include "tools/peer/mqtt/mqtt_fleet.h"
#include "tools/peer/stream/datagram.h"
#include "tools/peer/stream/position_json.h"
#include "tools/peer/system/peer_socket.h"

namespace orbitune::peer {
namespace {

using namespace std::chrono_literals;
using namespace orbitune::testing::mqtt;
using orbitune::testing::PlayedModule;
using orbitune::testing::ProgramRun;
using orbitune::testing::RunningProgram;
using Json = nlohmann::json;

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Key events [id, parameter] the host's trace shows the module sending.
std::vector<Json> key_events(const std::string& trace) {
  std::vector<Json> keys;
  std::istringstream in(read_file(trace));
  std::string line;
  while (std::getline(in, line)) {
    const Json j = Json::parse(line, nullptr, false);
    if (j.is_object() && j.contains("keys"))
      for (const Json& k : j["keys"]) keys.push_back(k);
  }
  return keys;
}

TEST(RelayMqtt, TwoAircraftPublishedCommandedTakenOfflineAndRepublishedAfterARestart) {
  ORBITUNE_REQUIRE_ISOLATED_NETWORK();
  const double started = unix_time_now();
  Broker broker;
  ASSERT_TRUE(broker.start()) << broker.log();
  Client dashboard(broker.port());
  ASSERT_TRUE(dashboard.subscribe("orbitune/#"));

  PlayedModule played;
  ASSERT_TRUE(played.bound());
  const std::string trace = ::testing::TempDir() + "/relay_mqtt_trace.jsonl";
  RunningProgram host({ORBITUNE_HOST_PROGRAM, "--module", ORBITUNE_MODULE_FILE, "--scenario",
                       ORBITUNE_SOURCE_DIR "/tools/demo/ksea_flight.json", "--workdir",
                       ::testing::TempDir(), "--trace", trace});
  RunningProgram relay({ORBITUNE_PEER_BINARY, "relay", "--request", "127.0.0.1", "--request",
                        "127.0.0.2", "--mqtt", broker.url(), "--mqtt-commands", "--mqtt-client-id",
                        "relay-e2e", "--status-interval", "1"});

  const std::string a = mqtt_aircraft_id("N172OT", "127.0.0.1:2424");
  const std::string b = mqtt_aircraft_id("N99PLAY", "127.0.0.2:2424");
  const auto topic = [](const std::string& aircraft, const char* leaf) {
    return "orbitune/" + aircraft + "/" + leaf;
  };
  const auto any = [](const Received&) { return true; };

  // Both aircraft online, each with its own positions, in the JSON of watch.
  ASSERT_TRUE(dashboard.wait_for(topic(a, "status"), "online")) << relay.err_so_far();
  ASSERT_TRUE(dashboard.wait_for(topic(b, "status"), "online")) << relay.err_so_far();
  const auto pa = dashboard.wait_for(topic(a, "position"), any);
  const auto pb = dashboard.wait_for(topic(b, "position"), any);
  ASSERT_TRUE(pa && pb);
  const Json ja = Json::parse(pa->payload), jb = Json::parse(pb->payload);
  EXPECT_EQ(ja["message_id"], 1);
  EXPECT_EQ(ja["Tailno"], "N172OT");
  EXPECT_EQ(ja["ICAO"], "C172");
  EXPECT_EQ(ja["Source"], "FS9");
  // The demo starts near Seattle and flies north.
  EXPECT_NEAR(ja["lat"].get<double>(), 47.6, 0.3);
  EXPECT_NEAR(ja["lon"].get<double>(), -122.3, 0.3);
  EXPECT_EQ(jb["Tailno"], "N99PLAY");
  EXPECT_EQ(jb["lat"], PlayedModule::kLat);
  EXPECT_EQ(jb["lon"], PlayedModule::kLon);
  EXPECT_EQ(jb["elev"], PlayedModule::kElev);
  EXPECT_EQ(jb["psi"], PlayedModule::kPsi);
  EXPECT_EQ(jb["gs"], 60.0);

  // Each position says which module sent it and when it came: here, while
  // this test ran.
  EXPECT_EQ(jb["from"], "127.0.0.2:2424");
  EXPECT_EQ(ja["from"], "127.0.0.1:2424");
  // Times of one shape sort as text (the shape itself: peer_decode_test).
  EXPECT_GE(jb["received"].get<std::string>(), utc_timestamp(started));
  EXPECT_LE(jb["received"].get<std::string>(), utc_timestamp(unix_time_now()));

  // The rate limit (one position a second by default, measured exactly
  // against a clock of its own in mqtt_fleet_test) is at work here too: the
  // played module's 18 packets a second become far fewer messages. Counted
  // as packets against messages over one stretch, so however slowly this
  // test is scheduled the comparison holds.
  const std::size_t messages_before = dashboard.on(topic(b, "position")).size();
  const long packets_before = played.sent();
  std::size_t messages = 0;
  for (int i = 0; i < 300 && messages < 3; ++i) {
    std::this_thread::sleep_for(100ms);
    messages = dashboard.on(topic(b, "position")).size() - messages_before;
  }
  const long packets = played.sent() - packets_before;
  ASSERT_GE(messages, 3u) << relay.err_so_far();
  EXPECT_LT(static_cast<long>(messages) * 4, packets) << messages << " messages";

  // The route is retained: a dashboard that comes later is told it at once.
  {
    Client late(broker.port());
    ASSERT_TRUE(late.subscribe(topic(a, "route")));
    const auto route = late.wait_for(topic(a, "route"), any);
    ASSERT_TRUE(route);
    EXPECT_TRUE(route->retained);
    const Json plan = Json::parse(route->payload);
    EXPECT_EQ(plan["nopoints"], 4);
    ASSERT_EQ(plan["points"].size(), 4u);
    EXPECT_EQ(plan["points"][0]["NAME"], "KSEA");
    EXPECT_EQ(plan["points"][3]["NAME"], "KBLI");
  }

  // Commands: a valid one to each aircraft reaches that module only; an
  // invalid one is answered on the error topic and never sent.
  dashboard.publish(topic(b, "command"), R"({"heading": "north"})");
  const auto error = dashboard.wait_for(topic(b, "command/error"), any);
  ASSERT_TRUE(error);
  EXPECT_NE(error->payload.find("heading"), std::string::npos) << error->payload;
  // A setting named twice is refused, not carried out with the last value.
  dashboard.publish(topic(b, "command"), R"({"com1": "118.00", "com1": "121.90"})");
  const auto twice = dashboard.wait_for(topic(b, "command/error"), [](const Received& r) {
    return r.payload.find("named twice") != std::string::npos;
  });
  ASSERT_TRUE(twice) << relay.err_so_far();
  EXPECT_NE(twice->payload.find("\\\"com1\\\" is named twice"), std::string::npos)
      << twice->payload;
  dashboard.publish(topic(a, "command"), R"({"heading": 270})");
  dashboard.publish(topic(b, "command"), R"({"com1": "121.90"})");
  std::vector<PositionImage> received;
  for (int i = 0; i < 100 && received.empty(); ++i) {
    std::this_thread::sleep_for(50ms);
    received = played.commands();
  }
  ASSERT_EQ(received.size(), 1u) << "the refused command was sent, or the valid one was not";
  const Json command = position_image_to_json(received[0].data());
  EXPECT_EQ(command["message_id"], 4);
  EXPECT_EQ(command["com1freq"], 12190);
  EXPECT_EQ(command["hdgdial"], 0.0) << "the heading command went to the wrong module";

  // Aircraft B goes silent: offline after 10 s, retained; A stays online.
  played.stop();
  ASSERT_TRUE(dashboard.wait_for(topic(b, "status"), "offline", 15s)) << relay.err_so_far();
  {
    Client late(broker.port());
    ASSERT_TRUE(late.subscribe("orbitune/+/status"));
    const auto status = late.wait_for(topic(b, "status"), any);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->payload, "offline");
    EXPECT_TRUE(dashboard.wait_for(topic(a, "status"), "online", 0s));
  }

  // The broker restarts with nothing retained; the relay reconnects and
  // tells it again.
  broker.stop();
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(broker.start()) << broker.log();
  {
    Client after(broker.port());
    ASSERT_TRUE(after.subscribe("orbitune/#"));
    const auto status = after.wait_for(topic(a, "status"), "online", 40s);
    ASSERT_TRUE(status) << relay.err_so_far();
    Client later(broker.port());
    ASSERT_TRUE(later.subscribe(topic(a, "status")));
    const auto retained = later.wait_for(topic(a, "status"), any);
    ASSERT_TRUE(retained);
    EXPECT_EQ(retained->payload, "online");
    EXPECT_TRUE(retained->retained);
    EXPECT_TRUE(after.wait_for(topic(a, "route"), any, 10s));
    EXPECT_TRUE(after.wait_for(topic(a, "position"), any, 10s));

    // Ctrl-C: the relay ends cleanly, saying its aircraft are offline.
    const ProgramRun ended = relay.interrupt();
    EXPECT_EQ(ended.exit_code, 0) << ended.err;
    EXPECT_TRUE(after.wait_for(topic(a, "status"), "offline", 10s)) << ended.err;
    EXPECT_NE(ended.err.find("MQTT: "), std::string::npos) << ended.err;
    EXPECT_NE(ended.err.find("relay ended after"), std::string::npos) << ended.err;
  }
  const ProgramRun hosted = host.interrupt();
  EXPECT_EQ(hosted.exit_code, 0) << hosted.err;

  // The heading command reached the host as the module's heading event.
  const std::vector<Json> keys = key_events(trace);
  EXPECT_NE(std::find(keys.begin(), keys.end(), Json::parse("[66042, 270]")), keys.end())
      << read_file(trace).substr(0, 2000);
}

// The address a `--mqtt-source` run gave `aircraft`, from what it said on
// standard error ("aircraft NAME is 240.0.0.1:2424").
std::optional<std::string> address_of(RunningProgram& program, const std::string& aircraft) {
  const std::string said = "aircraft " + aircraft + " is ";
  if (!program.wait_for_err(said, 30)) return std::nullopt;
  const std::string err = program.err_so_far();
  const std::size_t at = err.find(said) + said.size();
  const std::size_t end = err.find('\n', at);
  if (end == std::string::npos) return std::nullopt;
  return err.substr(at, end - at);
}

// The JSON lines a `watch --json` has printed so far, by their "from".
std::map<std::string, std::vector<Json>> lines_by_sender(const std::string& out) {
  std::map<std::string, std::vector<Json>> by;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    const Json j = Json::parse(line, nullptr, false);
    if (j.is_object() && j.contains("from")) by[j["from"].get<std::string>()].push_back(j);
  }
  return by;
}

// Two sites: each module has its own relay publishing to the broker, and
// `watch --mqtt-source` elsewhere reads both aircraft from it, position and
// plan as their modules sent them. One relay stops; its aircraft goes stale
// at once, long before two seconds without a message would make it so. The
// broker restarts, and the watch reads on.
TEST(RelayMqtt, AWatchReadingTheBrokerSeesBothRelaysAircraftAndTheStoppedOneStaleAtOnce) {
  ORBITUNE_REQUIRE_ISOLATED_NETWORK();
  Broker broker;
  ASSERT_TRUE(broker.start()) << broker.log();
  PlayedModule played;
  ASSERT_TRUE(played.bound());
  const std::string trace = ::testing::TempDir() + "/relay_mqtt_source_trace.jsonl";
  RunningProgram host({ORBITUNE_HOST_PROGRAM, "--module", ORBITUNE_MODULE_FILE, "--scenario",
                       ORBITUNE_SOURCE_DIR "/tools/demo/ksea_flight.json", "--workdir",
                       ::testing::TempDir(), "--trace", trace});
  // Five positions a second, so that the last one before the relay stops
  // is a fraction of a second old.
  RunningProgram relay_a({ORBITUNE_PEER_BINARY, "relay", "--request", "127.0.0.1", "--mqtt",
                          broker.url(), "--mqtt-client-id", "site-a", "--mqtt-rate", "5"});
  RunningProgram relay_b({ORBITUNE_PEER_BINARY, "relay", "--request", "127.0.0.2", "--mqtt",
                          broker.url(), "--mqtt-client-id", "site-b", "--mqtt-rate", "5"});
  RunningProgram json({ORBITUNE_PEER_BINARY, "watch", "--json", "--mqtt-source", broker.url()});
  RunningProgram plain({ORBITUNE_PEER_BINARY, "watch", "--plain", "--interval", "0.5",
                        "--mqtt-source", broker.url()});

  const std::string a = mqtt_aircraft_id("N172OT", "127.0.0.1:2424");
  const std::string b = mqtt_aircraft_id("N99PLAY", "127.0.0.2:2424");
  const auto json_a = address_of(json, a);
  const auto json_b = address_of(json, b);
  ASSERT_TRUE(json_a && json_b) << json.err_so_far() << relay_a.err_so_far()
                                << relay_b.err_so_far();
  EXPECT_NE(*json_a, *json_b);

  // Both aircraft's positions, and A's plan, in the JSON of watch.
  std::map<std::string, std::vector<Json>> lines;
  const auto has = [&](const std::string& from, int message_id) {
    const auto it = lines.find(from);
    return it != lines.end() &&
           std::any_of(it->second.begin(), it->second.end(),
                       [&](const Json& j) { return j["message_id"] == message_id; });
  };
  for (int i = 0; i < 300 && !(has(*json_a, 1) && has(*json_b, 1) && has(*json_a, 2)); ++i) {
    std::this_thread::sleep_for(100ms);
    lines = lines_by_sender(json.out_so_far());
  }
  ASSERT_TRUE(has(*json_a, 1) && has(*json_b, 1) && has(*json_a, 2)) << json.out_so_far();
  const auto first = [&](const std::string& from, int message_id) {
    return *std::find_if(lines[from].begin(), lines[from].end(),
                         [&](const Json& j) { return j["message_id"] == message_id; });
  };
  const Json pa = first(*json_a, 1), pb = first(*json_b, 1), ra = first(*json_a, 2);
  EXPECT_EQ(pa["Tailno"], "N172OT");
  EXPECT_EQ(pa["ICAO"], "C172");
  EXPECT_NEAR(pa["lat"].get<double>(), 47.6, 0.3);
  EXPECT_NEAR(pa["lon"].get<double>(), -122.3, 0.3);
  EXPECT_EQ(pb["Tailno"], "N99PLAY");
  EXPECT_EQ(pb["ICAO"], "PA28");
  EXPECT_EQ(pb["lat"], PlayedModule::kLat);
  EXPECT_EQ(pb["lon"], PlayedModule::kLon);
  EXPECT_EQ(pb["elev"], PlayedModule::kElev);
  EXPECT_EQ(pb["psi"], PlayedModule::kPsi);
  EXPECT_EQ(pb["alti"], 29.92f);
  EXPECT_EQ(ra["nopoints"], 4);
  ASSERT_EQ(ra["points"].size(), 4u);
  EXPECT_EQ(ra["points"][0]["NAME"], "KSEA");
  EXPECT_EQ(ra["points"][3]["NAME"], "KBLI");

  // Site B's relay stops (Ctrl-C: it says its aircraft is offline).
  const auto plain_a = address_of(plain, a);
  const auto plain_b = address_of(plain, b);
  ASSERT_TRUE(plain_a && plain_b) << plain.err_so_far();
  const ProgramRun stopped = relay_b.interrupt();
  EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
  const std::regex stale(std::regex_replace(*plain_b, std::regex("\\."), "\\.") +
                         R"( STALE: no packet for ([0-9.]+) s)");
  std::smatch m;
  std::string said;
  for (int i = 0; i < 100 && !std::regex_search(said, m, stale); ++i) {
    std::this_thread::sleep_for(100ms);
    said = plain.out_so_far();
  }
  ASSERT_FALSE(m.empty()) << said;
  EXPECT_LT(std::stod(m[1].str()), 2.0) << said;
  // A flies on, live.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(plain.out_so_far().find(*plain_a + " STALE"), std::string::npos) << plain.out_so_far();

  // The broker restarts: the watch reconnects by itself (as does relay A)
  // and A's positions come again.
  broker.stop();
  ASSERT_TRUE(json.wait_for_err("reconnecting", 20)) << json.err_so_far();
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(broker.start()) << broker.log();
  const std::size_t before = lines_by_sender(json.out_so_far())[*json_a].size();
  std::size_t after = before;
  for (int i = 0; i < 600 && after <= before + 2; ++i) {
    std::this_thread::sleep_for(100ms);
    after = lines_by_sender(json.out_so_far())[*json_a].size();
  }
  EXPECT_GT(after, before + 2) << json.err_so_far() << relay_a.err_so_far();

  const ProgramRun ended = json.interrupt();
  EXPECT_EQ(ended.exit_code, 0) << ended.err;
  EXPECT_NE(ended.err.find("MQTT source: "), std::string::npos) << ended.err;
  EXPECT_NE(ended.err.find(" 0 ignored"), std::string::npos) << ended.err;
}

// The map reading the broker shows both sites' aircraft on one event stream,
// and the one whose relay stops (and says so) goes stale while the other
// reports on.
TEST(RelayMqtt, AMapReadingTheBrokerShowsBothSitesAndGreysTheOneThatGoesOffline) {
  ORBITUNE_REQUIRE_ISOLATED_NETWORK();
  Broker broker;
  ASSERT_TRUE(broker.start()) << broker.log();
  PlayedModule played;
  ASSERT_TRUE(played.bound());
  RunningProgram map(
      {ORBITUNE_PEER_BINARY, "map", "--mqtt-source", broker.url(), "--listen", "127.0.0.1:0"});
  std::smatch at;
  std::string said;
  for (int i = 0;
       i < 200 && !std::regex_search(said, at, std::regex(R"(map at http://127\.0\.0\.1:(\d+)/)"));
       ++i) {
    std::this_thread::sleep_for(100ms);
    said = map.out_so_far();
  }
  ASSERT_FALSE(at.empty()) << said << map.err_so_far();
  orbitune::testing::HttpConnection events(static_cast<std::uint16_t>(std::stoi(at[1].str())));
  ASSERT_TRUE(events.connected());
  events.send("GET /events HTTP/1.1\r\nHost: 127.0.0.1:" + at[1].str() + "\r\n\r\n");

  RunningProgram relay_b({ORBITUNE_PEER_BINARY, "relay", "--request", "127.0.0.2", "--mqtt",
                          broker.url(), "--mqtt-client-id", "site-b"});
  ASSERT_NE(events.read_until(R"("Tailno":"N99PLAY")", 30000).find(R"("Tailno":"N99PLAY")"),
            std::string::npos)
      << events.received() << map.err_so_far() << relay_b.err_so_far();

  const std::string trace = ::testing::TempDir() + "/relay_mqtt_map_trace.jsonl";
  RunningProgram host({ORBITUNE_HOST_PROGRAM, "--module", ORBITUNE_MODULE_FILE, "--scenario",
                       ORBITUNE_SOURCE_DIR "/tools/demo/ksea_flight.json", "--workdir",
                       ::testing::TempDir(), "--trace", trace});
  RunningProgram relay_a({ORBITUNE_PEER_BINARY, "relay", "--request", "127.0.0.1", "--mqtt",
                          broker.url(), "--mqtt-client-id", "site-a"});
  const std::optional<std::string> from_a =
      address_of(map, mqtt_aircraft_id("N172OT", "127.0.0.1:2424"));
  const std::optional<std::string> from_b =
      address_of(map, mqtt_aircraft_id("N99PLAY", "127.0.0.2:2424"));
  ASSERT_TRUE(from_a && from_b) << map.err_so_far() << relay_a.err_so_far();
  // Reads the event stream until `done` holds for what arrived, or 30 s pass.
  const auto read_until_true = [&events](const auto& done) {
    for (int i = 0; i < 150 && !done(events.received()); ++i) events.read_until("\x01", 200);
    return done(events.received());
  };
  const auto positions_from = [](const std::string& raw, const std::string& from) {
    std::size_t n = 0;
    for (const Json& p : orbitune::testing::sse_events(raw, "position")) n += p["from"] == from;
    return n;
  };
  // Both on the map at once, each under its own sender.
  EXPECT_TRUE(read_until_true([&](const std::string& raw) {
    return positions_from(raw, *from_a) > 0 && positions_from(raw, *from_b) > 0;
  })) << events.received()
      << map.err_so_far();

  const ProgramRun stopped = relay_b.interrupt();
  EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
  const auto stale = [](const std::string& raw, const std::string& from) {
    for (const Json& e : orbitune::testing::sse_events(raw, "stale"))
      if (e["from"] == from) return true;
    return false;
  };
  ASSERT_TRUE(read_until_true([&](const std::string& raw) { return stale(raw, *from_b); }))
      << events.received() << map.err_so_far();
  // Site A's aircraft reports on, live, after B went stale.
  const std::size_t a_before = positions_from(events.received(), *from_a);
  EXPECT_TRUE(read_until_true([&](const std::string& raw) {
    return positions_from(raw, *from_a) > a_before;
  })) << events.received();
  EXPECT_FALSE(stale(events.received(), *from_a)) << events.received();

  const ProgramRun ended = map.interrupt();
  EXPECT_EQ(ended.exit_code, 0) << ended.err;
  EXPECT_NE(ended.out.find("MQTT source: "), std::string::npos) << ended.out;
  EXPECT_NE(ended.out.find("1 gone offline"), std::string::npos) << ended.out;
}

// A relay started before its broker (both started at boot, the broker the
// slower) keeps trying with its back-off, and once it gets through publishes
// what a dashboard needs: the retained status, then positions.
TEST(RelayMqtt, ABrokerThatStartsLaterIsReachedAndToldEverything) {
  ORBITUNE_REQUIRE_ISOLATED_NETWORK();
  Broker broker;  // its port chosen, nothing listening there yet
  PlayedModule played;
  ASSERT_TRUE(played.bound());
  RunningProgram relay({ORBITUNE_PEER_BINARY, "relay", "--request", "127.0.0.2", "--mqtt",
                        broker.url(), "--mqtt-client-id", "relay-late", "--status-interval", "1"});
  // The relay has tried and failed when the broker comes, 5 s on.
  ASSERT_TRUE(relay.wait_for_err("does not answer; trying again")) << relay.err_so_far();
  std::this_thread::sleep_for(5s);
  ASSERT_TRUE(broker.start()) << broker.log();

  const std::string b = mqtt_aircraft_id("N99PLAY", "127.0.0.2:2424");
  // Within the back-off (attempts 1, 2, 4, 8 s apart) and a generous margin.
  Client dashboard(broker.port());
  ASSERT_TRUE(dashboard.subscribe("orbitune/#"));
  ASSERT_TRUE(dashboard.wait_for("orbitune/" + b + "/status", "online", 40s))
      << relay.err_so_far() << broker.log();
  const auto position =
      dashboard.wait_for("orbitune/" + b + "/position", [](const Received&) { return true; });
  ASSERT_TRUE(position) << relay.err_so_far();
  EXPECT_EQ(Json::parse(position->payload)["lat"], PlayedModule::kLat);
  // A dashboard that comes after is told the status at once: it was retained.
  Client late(broker.port());
  ASSERT_TRUE(late.subscribe("orbitune/" + b + "/status"));
  const auto status = late.wait_for("orbitune/" + b + "/status", "online", 5s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->retained);

  // The relay's own connection keeps a back-off of its own, apart from the
  // aircraft's, and may come up after the aircraft's status has been seen.
  EXPECT_TRUE(relay.wait_for_err("connected to the MQTT broker", 40)) << relay.err_so_far();

  const ProgramRun ended = relay.interrupt();
  EXPECT_EQ(ended.exit_code, 0) << ended.err;
}

// Retrying cannot mend a refused login: the publisher and the source both end
// with a network failure saying why.
TEST(RelayMqtt, RefusedLoginEndsThePublisherAndTheSourceWithANetworkFailure) {
  ORBITUNE_REQUIRE_ISOLATED_NETWORK();
  Broker broker("allow_anonymous false\n");
  const std::string passwords = broker.dir() + "/passwords";
  std::ofstream(passwords).close();
  ASSERT_EQ(run({ORBITUNE_MOSQUITTO_PASSWD, "-b", passwords, "relay", "s3cret"}), 0);
  std::ofstream(broker.dir() + "/mosquitto.conf", std::ios::app)
      << "password_file " << passwords << "\n";
  ASSERT_TRUE(broker.start()) << broker.log();
  const std::string password_file = broker.dir() + "/relay-password";
  std::ofstream(password_file) << "guess\n";

  for (const std::vector<std::string>& command :
       {std::vector<std::string>{"relay", "--mqtt", broker.url()},
        std::vector<std::string>{"watch", "--json", "--mqtt-source", broker.url()},
        std::vector<std::string>{"map", "--listen", "127.0.0.1:0", "--mqtt-source",
                                 broker.url()}}) {
    std::vector<std::string> argv{ORBITUNE_PEER_BINARY};
    argv.insert(argv.end(), command.begin(), command.end());
    argv.insert(argv.end(), {"--mqtt-user", "relay", "--mqtt-password-file", password_file});
    RunningProgram program(argv);
    const ProgramRun run = program.wait(20);
    EXPECT_EQ(run.exit_code, 1) << command.front() << ": " << run.err;
    EXPECT_NE(run.err.find("refused the connection"), std::string::npos) << run.err;
  }
}

}  // namespace
}  // namespace orbitune::peer
