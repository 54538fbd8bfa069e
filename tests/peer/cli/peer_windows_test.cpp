// orbitune-peer.exe from the 64-bit Windows build of this tree, under Wine,
// against the real module driven by the native emulated host inside the
// private network namespace: what its `watch --json` prints equals what the
// native tool prints in the same run, the command its `send` builds reaches
// the host as the expected key events, it hears the group on a shared port,
// its relay and map serve a flight bag and a browser (and an NMEA app), the
// capture it records replays to the native tool and exports to a GPX file,
// and it publishes to and reads from a real MQTT broker. Each Wine start
// costs a second or more, so each host run serves several checks.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pcap/pcap.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/peer/support/child_process.h"
#include "tests/peer/support/gdl90_reference.h"
#include "tests/peer/support/http_probe.h"
#include "tests/peer/support/mqtt_test_broker.h"
#include "tests/peer/support/nmea_reference.h"
#include "tests/peer/support/parked_aircraft.h"
#include "tests/peer/support/pcap_fixture.h"
#include "tests/peer/support/run_program.h"
#include "tests/peer/support/udp_receiver.h"
#include "tests/support/isolated_network.h"
#include "tests/support/temp_dir.h"
#include "tools/peer/capture/pcap_packets.h"
#include "tools/peer/mqtt/mqtt_fleet.h"
#include "tools/peer/stream/position_json.h"
#include "tools/peer/system/peer_socket.h"

namespace orbitune::peer {
namespace {

namespace ref = orbitune::testing::gdl90_reference;
using orbitune::testing::ChildProcess;
using orbitune::testing::ProgramRun;
using orbitune::testing::run_peer_binary;
using orbitune::testing::run_program;
using orbitune::testing::RunningProgram;
using Json = nlohmann::json;
namespace mqtt = orbitune::testing::mqtt;

const std::string kWine = std::string(ORBITUNE_SOURCE_DIR) + "/scripts/wine.sh";
const std::string kWindowsPeer =
    std::string(ORBITUNE_WINDOWS64_BUILD_DIR) + "/tools/peer/orbitune-peer.exe";

// Empty when the Windows build and Wine are there; else what is missing.
std::string windows_build_missing() {
  for (const std::string& needed : {kWine, kWindowsPeer}) {
    if (::access(needed.c_str(), F_OK) != 0)
      return "the Windows runs need " + needed +
             " (build the windows64 preset; scripts/wine.sh runs it)";
  }
  return {};
}

ProgramRun run_windows_peer(std::vector<std::string> args) {
  args.insert(args.begin(), {kWine, kWindowsPeer});
  ProgramRun run = run_program(args);
  // A Windows program ends its lines with CR LF.
  for (std::string* text : {&run.out, &run.err}) std::erase(*text, '\r');
  return run;
}

struct Messages {
  std::vector<Json> positions;
  Json route;  // the last one
};

// The time a line says it was received differs between two tools in one run:
// it must be there, as UTC to the millisecond, and is then left out so that
// the rest compares field by field.
Json without_receive_time(Json j) {
  const std::string received = j.value(std::string(kReceiptReceived), std::string());
  EXPECT_TRUE(std::regex_match(received, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")))
      << j.dump();
  j.erase(std::string(kReceiptReceived));
  return j;
}

Messages parse_json_lines(const std::string& text) {
  Messages m;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    const Json j = without_receive_time(Json::parse(line));
    if (j.at("message_id") == 2) {
      m.route = j;
    } else {
      EXPECT_EQ(j.at("message_id"), 1) << line;
      m.positions.push_back(j);
    }
  }
  return m;
}

TEST(PeerUnderWine, WatchDecodesWhatTheNativeToolDecodesAndSendSteersTheHost) {
  ORBITUNE_REQUIRE_ISOLATED_NETWORK();
  if (const std::string missing = windows_build_missing(); !missing.empty())
    GTEST_SKIP() << missing;
  // A directory of this run's own: the host's trace is read back.
  const orbitune::testing::TempDir temp;
  const std::string dir = temp.path();
  const std::string scenario = temp.file("scenario.json", kParkedAircraftScenario);
  const std::string trace = dir + "/trace.jsonl";

  // The host flies until the last tool is done, however long Wine's
  // start-ups take on a loaded machine, and then gets its Ctrl-C.
  ChildProcess host({ORBITUNE_HOST_PROGRAM, "--module", ORBITUNE_MODULE_FILE, "--scenario",
                     scenario, "--updates", "0", "--workdir", dir, "--trace", trace});
  ProgramRun native_watch;
  const std::vector<std::string> watch = {"watch",   "--request", "127.0.0.1", "--json",
                                          "--count", "25",        "--seconds", "12"};
  // Both tools at once, each with its own unicast request: the same run.
  std::thread native_thread([&] { native_watch = run_peer_binary(watch); });
  const ProgramRun windows_watch = run_windows_peer(watch);
  native_thread.join();
  const ProgramRun send =
      run_windows_peer({"send", "127.0.0.1", "--heading", "270", "--altitude", "5000", "--alt-hold",
                        "on", "--hdg-hold", "on", "--com1", "121.90", "--confirm", "5"});
  // Last, with no command left to send: a listener on the protocol port
  // beside the module's socket could be handed a command meant for it. The
  // group's reports (every 20th update) on loopback, joined by address as
  // Windows lets one name an adapter, with the port shared.
  const ProgramRun group = run_windows_peer(
      {"watch", "--interface", "127.0.0.1", "--json", "--count", "2", "--seconds", "8"});
  host.signal(SIGINT);
  ASSERT_EQ(host.finish(10000), 0) << host.ending() << "\n" << host.output();
  ASSERT_EQ(native_watch.exit_code, 0) << native_watch.err;
  ASSERT_EQ(windows_watch.exit_code, 0) << windows_watch.err;

  const Messages native = parse_json_lines(native_watch.out);
  const Messages windows = parse_json_lines(windows_watch.out);
  ASSERT_EQ(windows.positions.size(), 25u) << windows_watch.out;
  ASSERT_FALSE(native.positions.empty());
  // Every field of every report, by name, as the native tool decoded the
  // aircraft's (unchanging) reports; the aircraft's identity shows that
  // both decoded this scenario's reports at all.
  EXPECT_EQ(native.positions.front().at("Tailno"), "N42PEER");
  for (const Json& p : windows.positions) {
    ASSERT_EQ(p.size(), native.positions.front().size());
    for (const auto& [key, value] : native.positions.front().items()) {
      EXPECT_EQ(p.at(key), value) << key;
    }
  }
  // 25 reports span at least one route report (every 20th update).
  ASSERT_FALSE(windows.route.is_null()) << windows_watch.out;
  ASSERT_FALSE(native.route.is_null()) << native_watch.out;
  EXPECT_EQ(windows.route, native.route);
  EXPECT_EQ(windows.route.at("points").size(), 2u);
  // The summary goes to standard error with --json, as natively.
  EXPECT_NE(windows_watch.err.find("Summary: 25 position packets"), std::string::npos)
      << windows_watch.err;

  ASSERT_EQ(group.exit_code, 0) << group.err;
  EXPECT_NE(group.err.find("group 239.224.224.1 on 127.0.0.1"), std::string::npos) << group.err;
  const Messages from_group = parse_json_lines(group.out);
  ASSERT_EQ(from_group.positions.size(), 2u) << group.out;
  // Reports of the same aircraft, made after the command was applied.
  const Json& after = from_group.positions.back();
  EXPECT_EQ(after.at("Tailno"), "N42PEER");
  EXPECT_EQ(after.at("lat"), native.positions.front().at("lat"));
  EXPECT_EQ(after.at("lon"), native.positions.front().at("lon"));
  EXPECT_EQ(after.at("altdial"), 5000.0);
  EXPECT_EQ(after.at("hdgdial"), 270.0);
  EXPECT_EQ(after.at("com1freq"), 12190);

  ASSERT_EQ(send.exit_code, 0) << send.err;
  EXPECT_NE(send.out.find("reported altdial 5000, hdgdial 270, hdgst 2, altst 2, com1freq 12190"),
            std::string::npos)
      << send.out;
  expect_keys_in_one_update(trace, kSteerCommandKeys);
}

// A file of this machine as the Windows program names it (Wine's Z: drive).
std::string on_wine_drive(const std::string& path) {
  std::string windows = "Z:" + path;
  std::replace(windows.begin(), windows.end(), '/', '\\');
  return windows;
}

// A report as both tools decode it, less who sent it and when it came: a
// replay sends from a socket of its own.
Json report_fields(Json j) {
  j.erase(std::string(kReceiptFrom));
  return j;
}

// The Windows program records the module's datagrams with `watch --record`;
// libpcap reads the file; the Windows program replays it to the native
// `watch --json`, which decodes every report the Windows watch decoded while
// recording; and the Windows program exports it to a GPX file whose track
// gpsbabel reads with one point per report, at the aircraft's place.
TEST(PeerUnderWine, RecordsACaptureThatReplaysAndExports) {
  ORBITUNE_REQUIRE_ISOLATED_NETWORK();
  if (const std::string missing = windows_build_missing(); !missing.empty())
    GTEST_SKIP() << missing;
  const orbitune::testing::TempDir temp;
  const std::string scenario = temp.file("scenario.json", kParkedAircraftScenario);
  const std::string capture = temp.path() + "/lesson.pcap";
  const std::string gpx = temp.path() + "/lesson.gpx";
  // 25 reports span a route report (every 20th update).
  constexpr int kReports = 25;

  ProgramRun recording;
  {
    ChildProcess host({ORBITUNE_HOST_PROGRAM, "--module", ORBITUNE_MODULE_FILE, "--scenario",
                       scenario, "--updates", "0", "--workdir", temp.path()});
    recording = run_windows_peer({"watch", "--request", "127.0.0.1", "--json", "--count",
                                  std::to_string(kReports), "--seconds", "20", "--record",
                                  on_wine_drive(capture)});
    host.signal(SIGINT);
    ASSERT_EQ(host.finish(10000), 0) << host.ending() << "\n" << host.output();
  }
  ASSERT_EQ(recording.exit_code, 0) << recording.err;
  const Messages recorded = parse_json_lines(recording.out);
  ASSERT_EQ(recorded.positions.size(), static_cast<std::size_t>(kReports)) << recording.out;
  std::smatch count;
  ASSERT_TRUE(
      std::regex_search(recording.err, count, std::regex(R"(Recorded (\d+) datagrams to )")))
      << recording.err;

  // libpcap's reading: raw IPv4, every datagram the module sent.
  int dlt = -1;
  const auto records = orbitune::testing::read_pcap(capture, &dlt);
  EXPECT_EQ(dlt, DLT_RAW);
  EXPECT_EQ(records.size(), std::stoul(count[1])) << recording.err;
  for (const auto& r : records) {
    const auto frame = read_udp_frame(LinkType::raw_ipv4, r.bytes);
    ASSERT_TRUE(frame.payload);
    EXPECT_EQ(frame.payload->from, (Endpoint{0x7F000001, 2424}));
  }

  // Replayed ten times as fast to the native tool, on a port of its own.
  std::uint16_t port = 0;
  {
    UdpSocket probe;
    probe.bind_port(0);
    port = probe.local_port();
  }
  RunningProgram native({ORBITUNE_PEER_BINARY, "watch", "--port", std::to_string(port), "--json",
                         "--count", std::to_string(kReports), "--seconds", "60"});
  ASSERT_TRUE(native.wait_for_err("listening on UDP port")) << native.err_so_far();
  const ProgramRun replay =
      run_windows_peer({"replay", on_wine_drive(capture), "--to",
                        "127.0.0.1:" + std::to_string(port), "--speed", "10"});
  const ProgramRun heard = native.wait(60);
  ASSERT_EQ(replay.exit_code, 0) << replay.err;
  EXPECT_NE(replay.err.find("replay: sent " + count[1].str() + " datagrams"), std::string::npos)
      << replay.err;
  ASSERT_EQ(heard.exit_code, 0) << heard.err;
  const Messages replayed = parse_json_lines(heard.out);
  ASSERT_EQ(replayed.positions.size(), recorded.positions.size()) << heard.out;
  for (std::size_t i = 0; i < replayed.positions.size(); ++i) {
    EXPECT_EQ(report_fields(replayed.positions[i]), report_fields(recorded.positions[i])) << i;
  }
  ASSERT_FALSE(recorded.route.is_null()) << recording.out;
  ASSERT_FALSE(replayed.route.is_null()) << heard.out;
  EXPECT_EQ(report_fields(replayed.route), report_fields(recorded.route));

  const ProgramRun exported =
      run_windows_peer({"export", on_wine_drive(capture), on_wine_drive(gpx)});
  ASSERT_EQ(exported.exit_code, 0) << exported.err;
  const ProgramRun points =
      run_program({"/usr/bin/gpsbabel", "-t", "-i", "gpx", "-f", gpx, "-o", "unicsv", "-F", "-"});
  ASSERT_EQ(points.exit_code, 0) << points.err;
  std::istringstream lines(points.out);
  std::string header;
  std::getline(lines, header);
  std::vector<std::string> columns;
  {
    std::istringstream split(header);
    for (std::string c; std::getline(split, c, ',');) columns.push_back(c);
  }
  const auto column = [&](const std::string& name) {
    return static_cast<std::size_t>(std::find(columns.begin(), columns.end(), name) -
                                    columns.begin());
  };
  const std::size_t lat = column("Latitude"), lon = column("Longitude");
  ASSERT_LT(std::max(lat, lon), columns.size()) << points.out;
  int rows = 0;
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> cells;
    std::istringstream split(line);
    for (std::string c; std::getline(split, c, ',');) cells.push_back(c);
    ASSERT_EQ(cells.size(), columns.size()) << line;
    EXPECT_NEAR(std::stod(cells[lat]), recorded.positions.front().at("lat").get<double>(), 1e-6);
    EXPECT_NEAR(std::stod(cells[lon]), recorded.positions.front().at("lon").get<double>(), 1e-6);
    ++rows;
  }
  EXPECT_EQ(rows, kReports) << points.out;
}

// The position and route events of the map's event stream, as JSON.
Messages map_events(const std::string& stream) {
  Messages m;
  static const std::regex kEvent(R"(event: (position|route)\ndata: ([^\n]*)\n)");
  for (auto it = std::sregex_iterator(stream.begin(), stream.end(), kEvent);
       it != std::sregex_iterator(); ++it) {
    const Json data = Json::parse((*it)[2].str());
    if ((*it)[1] == "position") {
      m.positions.push_back(data);
    } else {
      m.route = data;
    }
  }
  return m;
}

// The flight-bag relay and the live map of the Windows program, both at once
// against one host run: the relay's GDL 90 frames decode with the same
// independent reader as the native relay's, and a browser's requests to the
// map get the page and an event stream carrying the fields the native tool
// decodes.
TEST(PeerUnderWine, RelayFeedsAFlightBagAndTheMapServesTheAircraft) {
  ORBITUNE_REQUIRE_ISOLATED_NETWORK();
  if (const std::string missing = windows_build_missing(); !missing.empty())
    GTEST_SKIP() << missing;
  const orbitune::testing::TempDir temp;
  const std::string scenario = temp.file("scenario.json", kParkedAircraftScenario);
  orbitune::testing::Receiver flight_bag(std::chrono::steady_clock::now());

  // As above, the host flies until every tool is done.
  ChildProcess host({ORBITUNE_HOST_PROGRAM, "--module", ORBITUNE_MODULE_FILE, "--scenario",
                     scenario, "--updates", "0", "--workdir", temp.path()});
  ProgramRun native_watch, relay;
  // Three requesters from one address: within the module's bound of four.
  std::thread native_thread([&] {
    native_watch = run_peer_binary(
        {"watch", "--request", "127.0.0.1", "--json", "--count", "25", "--seconds", "12"});
  });
  ChildProcess map({kWine, kWindowsPeer, "map", "--request", "127.0.0.1", "--listen", "127.0.0.1:0",
                    "--seconds", "14"});
  std::thread relay_thread([&] {
    relay = run_windows_peer({"relay", "--request", "127.0.0.1", "--gdl90",
                              "127.0.0.1:" + std::to_string(flight_bag.port()), "--seconds", "10"});
  });

  std::smatch at;
  const bool map_started =
      map.wait_for("(open it in a browser", 60000) &&
      std::regex_search(map.output(), at, std::regex(R"(map at http://127\.0\.0\.1:(\d+)/)"));
  std::string events;
  orbitune::testing::HttpReply page, leaflet;
  if (map_started) {
    const auto port = static_cast<std::uint16_t>(std::stoi(at[1]));
    page = orbitune::testing::http_get(port, "/");
    leaflet = orbitune::testing::http_get(port, "/leaflet/leaflet.js");
    orbitune::testing::HttpConnection stream(port);
    stream.send("GET /events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n");
    // A route report comes every 20th update, a position every update.
    events = orbitune::testing::dechunk(stream.read_until("event: route", 12000));
  }
  relay_thread.join();
  native_thread.join();
  const int map_exit = map.finish(30000);
  host.signal(SIGINT);
  const int host_exit = host.finish(10000);
  flight_bag.stop();
  ASSERT_EQ(host_exit, 0) << host.output();
  ASSERT_EQ(native_watch.exit_code, 0) << native_watch.err;
  const Messages native = parse_json_lines(native_watch.out);
  ASSERT_FALSE(native.positions.empty()) << native_watch.out;

  ASSERT_EQ(relay.exit_code, 0) << relay.err;
  int heartbeats = 0, ownships = 0, bad_frames = 0;
  for (const orbitune::testing::Heard& frame : flight_bag.heard()) {
    const auto message = ref::unframe(frame.bytes);
    if (!message) {
      ++bad_frames;
    } else if (const auto hb = ref::heartbeat(*message)) {
      heartbeats += hb->gps_pos_valid && hb->uat_initialized;
    } else if (const auto o = ref::ownship(*message)) {
      ++ownships;
      EXPECT_EQ(o->call_sign, "N42PEER ");
      EXPECT_TRUE(ref::within_one_step(o->latitude, native.positions.front().at("lat")))
          << o->latitude;
      EXPECT_TRUE(ref::within_one_step(o->longitude, native.positions.front().at("lon")))
          << o->longitude;
    }
  }
  EXPECT_EQ(bad_frames, 0);
  // A heartbeat a second and five ownship reports, over the seconds of the
  // relay's run that Wine's start-up leaves.
  EXPECT_GE(heartbeats, 3) << relay.err;
  EXPECT_GE(ownships, 15) << relay.err;

  ASSERT_TRUE(map_started) << map.output();
  EXPECT_EQ(map_exit, 0) << map.output();
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<html"), std::string::npos) << page.body;
  EXPECT_EQ(leaflet.status, 200);
  EXPECT_GT(leaflet.body.size(), 100000u) << "Leaflet is compiled into the program";
  const Messages shown = map_events(events);
  ASSERT_FALSE(shown.positions.empty()) << events;
  // The map's events carry the report's fields; who sent it is the map's own
  // business.
  for (const auto& [key, value] : native.positions.front().items()) {
    if (key == kReceiptFrom) continue;
    EXPECT_EQ(shown.positions.front().at(key), value) << key;
  }
  ASSERT_FALSE(shown.route.is_null()) << events;
  ASSERT_FALSE(native.route.is_null()) << native_watch.out;
  EXPECT_EQ(shown.route.at("points"), native.route.at("points"));
}

// The same decoded report as `reference`, field by field, but for who sent it
// and when it came: the broker's readers name each aircraft by an address of
// their own in 240.0.0.0/4.
void expect_same_report(const Json& seen, const Json& reference) {
  ASSERT_EQ(seen.size(), reference.size()) << seen.dump();
  for (const auto& [key, value] : reference.items()) {
    if (key == kReceiptFrom) continue;
    EXPECT_EQ(seen.at(key), value) << key;
  }
  EXPECT_TRUE(seen.at(std::string(kReceiptFrom)).get<std::string>().starts_with("240."))
      << seen.dump();
}

// libmosquitto built into the Windows program, both ways through a real
// broker (Debian's mosquitto on loopback in the namespace, stopped when the
// test ends however it ends): the exe's relay publishes the host's aircraft,
// which the native tool reads back from the broker, and the exe reads from
// the broker what the native relay publishes. The two relays publish under
// prefixes of their own, so each reader hears only the other system's tool.
// Under Wine this runs libmosquitto's own WSAStartup, its network thread on
// winpthreads and the socket pair that wakes it, and its select() loop.
TEST(PeerUnderWine, RelayPublishesToABrokerAndWatchReadsFromOne) {
  ORBITUNE_REQUIRE_ISOLATED_NETWORK();
  if (const std::string missing = windows_build_missing(); !missing.empty())
    GTEST_SKIP() << missing;
  if (::access(ORBITUNE_MOSQUITTO_BROKER, X_OK) != 0)
    GTEST_SKIP() << "the broker runs need mosquitto (scripts/install-deps.sh installs it)";
  const orbitune::testing::TempDir temp;
  const std::string scenario = temp.file("scenario.json", kParkedAircraftScenario);
  mqtt::Broker broker;
  ASSERT_TRUE(broker.start()) << broker.log();
  const std::string url = broker.url();
  // Sees the exe's retained status turn online and, when its relay ends,
  // offline: its clean close, with no last will.
  mqtt::Client dashboard(broker.port());
  ASSERT_TRUE(dashboard.subscribe("windows/#"));

  ChildProcess host({ORBITUNE_HOST_PROGRAM, "--module", ORBITUNE_MODULE_FILE, "--scenario",
                     scenario, "--updates", "0", "--workdir", temp.path()});
  // Three requesters from one address, within the module's bound of four.
  // The relays publish five positions a second for as long as the readers
  // may need, however slowly Wine starts.
  ProgramRun reference, native_relay, native_reader, windows_relay;
  std::vector<std::thread> runs;
  runs.emplace_back([&] {
    reference = run_peer_binary(
        {"watch", "--request", "127.0.0.1", "--json", "--count", "5", "--seconds", "12"});
  });
  runs.emplace_back([&] {
    native_relay = run_peer_binary({"relay", "--request", "127.0.0.1", "--mqtt", url, "--mqtt-rate",
                                    "5", "--mqtt-client-id", "native-relay", "--seconds", "20"});
  });
  runs.emplace_back([&] {
    native_reader = run_peer_binary({"watch", "--mqtt-source", url, "--mqtt-prefix", "windows/",
                                     "--json", "--count", "3", "--seconds", "25"});
  });
  runs.emplace_back([&] {
    windows_relay = run_windows_peer({"relay", "--request", "127.0.0.1", "--mqtt", url,
                                      "--mqtt-prefix", "windows/", "--mqtt-rate", "5",
                                      "--mqtt-client-id", "windows-relay", "--seconds", "20"});
  });
  const ProgramRun windows_reader = run_windows_peer(
      {"watch", "--mqtt-source", url, "--json", "--count", "3", "--seconds", "25"});
  for (std::thread& run : runs) run.join();
  host.signal(SIGINT);
  ASSERT_EQ(host.finish(10000), 0) << host.ending() << "\n" << host.output();
  ASSERT_EQ(reference.exit_code, 0) << reference.err;
  const Messages expected = parse_json_lines(reference.out);
  ASSERT_FALSE(expected.positions.empty()) << reference.out;
  EXPECT_EQ(expected.positions.front().at("Tailno"), "N42PEER");

  // What the exe published, as the native tool read it from the broker.
  EXPECT_EQ(windows_relay.exit_code, 0) << windows_relay.err;
  ASSERT_EQ(native_reader.exit_code, 0) << native_reader.err << windows_relay.err;
  const Messages from_windows = parse_json_lines(native_reader.out);
  ASSERT_EQ(from_windows.positions.size(), 3u) << native_reader.out;
  for (const Json& p : from_windows.positions) expect_same_report(p, expected.positions.front());
  const std::string status = "windows/" + mqtt_aircraft_id("N42PEER", "127.0.0.1:2424") + "/status";
  EXPECT_TRUE(dashboard.wait_for(status, "online", std::chrono::seconds(0)));
  EXPECT_TRUE(dashboard.wait_for(status, "offline")) << windows_relay.err;

  // What the native relay published, as the exe read it.
  EXPECT_EQ(native_relay.exit_code, 0) << native_relay.err;
  ASSERT_EQ(windows_reader.exit_code, 0) << windows_reader.err << native_relay.err;
  const Messages from_native = parse_json_lines(windows_reader.out);
  ASSERT_EQ(from_native.positions.size(), 3u) << windows_reader.out;
  for (const Json& p : from_native.positions) expect_same_report(p, expected.positions.front());
  EXPECT_NE(windows_reader.err.find(mqtt_aircraft_id("N42PEER", "127.0.0.1:2424")),
            std::string::npos)
      << windows_reader.err;
}

// Connects to the NMEA server of orbitune-peer.exe once Wine has started it
// (within `limit_s`), then reads what it sends for `read_s`.
std::string read_nmea_server(std::uint16_t port, double limit_s, double read_s) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(limit_s);
  int fd = -1;
  while (std::chrono::steady_clock::now() < deadline) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) break;
    ::close(fd);
    fd = -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::string text;
  if (fd < 0) return text;
  const timeval wait{0, 200000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(read_s);
  char buffer[4096];
  while (std::chrono::steady_clock::now() < until) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n == 0) break;
    if (n > 0) text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

// A pseudo-terminal the test holds open and reads, as a serial cable's far
// end: its path, and the master side, closed with the object.
class PseudoTerminal {
 public:
  PseudoTerminal() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
    path_ = ::ptsname(master_);
    // The terminal passes bytes as they are, CR LF included.
    termios raw{};
    const int follower = ::open(path_.c_str(), O_RDWR | O_NOCTTY);
    if (follower >= 0 && ::tcgetattr(follower, &raw) == 0) {
      ::cfmakeraw(&raw);
      ::tcsetattr(follower, TCSANOW, &raw);
    }
    if (follower >= 0) ::close(follower);
  }
  ~PseudoTerminal() {
    if (master_ >= 0) ::close(master_);
  }
  PseudoTerminal(const PseudoTerminal&) = delete;
  PseudoTerminal& operator=(const PseudoTerminal&) = delete;
  const std::string& path() const { return path_; }
  // What arrives for `seconds`.
  std::string read_for(double seconds) const {
    std::string text;
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(master_, buffer, sizeof buffer);
      if (n > 0) text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
  }

 private:
  int master_ = -1;
  std::string path_;
};

// The parked aircraft's fixes in NMEA text as a reader from the published
// sentence formats finds them; each sentence must be sound.
int parked_fixes(const std::string& text) {
  namespace nref = orbitune::testing::nmea_reference;
  int fixes = 0;
  for (const std::string& line : nref::lines(text)) {
    EXPECT_EQ(nref::fault(line), "") << line;
    const auto rmc = nref::rmc(*nref::parse(line));
    if (!rmc || rmc->status != 'A') continue;
    ++fixes;
    EXPECT_NEAR(rmc->latitude.value_or(0), 47.5, 1e-5) << line;
    EXPECT_NEAR(rmc->longitude.value_or(0), -122.25, 1e-5) << line;
  }
  return fixes;
}

// The NMEA server on Winsock's non-blocking calls serves an app the parked
// aircraft, so does COM5 (here a pseudo-terminal Wine maps it to), and a COM
// port that is not there is an error naming it.
TEST(PeerUnderWine, RelayServesNmeaOverTcpAndAComPort) {
  ORBITUNE_REQUIRE_ISOLATED_NETWORK();
  if (const std::string missing = windows_build_missing(); !missing.empty())
    GTEST_SKIP() << missing;
  const PseudoTerminal serial;
  ASSERT_FALSE(serial.path().empty()) << "no pseudo-terminal: " << std::strerror(errno);
  const orbitune::testing::TempDir temp;
  const std::string scenario = temp.file("scenario.json", kParkedAircraftScenario);
  ChildProcess host({ORBITUNE_HOST_PROGRAM, "--module", ORBITUNE_MODULE_FILE, "--scenario",
                     scenario, "--updates", "0", "--workdir", temp.path()});
  constexpr std::uint16_t kPort = 10110;
  ProgramRun relay;
  std::thread relay_thread([&] {
    relay = run_program({"env", "ORBITUNE_WINE_SERIAL=com5=" + serial.path(), kWine, kWindowsPeer,
                         "relay", "--request", "127.0.0.1", "--nmea-listen",
                         "127.0.0.1:" + std::to_string(kPort), "--nmea-serial", "COM5", "--seconds",
                         "15"});
    std::erase(relay.err, '\r');
  });
  std::string from_port;
  std::thread serial_thread([&] { from_port = serial.read_for(25); });
  const std::string text = read_nmea_server(kPort, 60, 5);
  relay_thread.join();
  serial_thread.join();
  const ProgramRun com =
      run_windows_peer({"relay", "--request", "127.0.0.1", "--nmea-serial", "COM9"});
  host.signal(SIGINT);
  const int host_exit = host.finish(10000);
  ASSERT_EQ(host_exit, 0) << host.output();
  ASSERT_EQ(relay.exit_code, 0) << relay.err;

  EXPECT_GE(parked_fixes(text), 3) << text << relay.err;
  EXPECT_GE(parked_fixes(from_port), 3) << from_port << relay.err;

  EXPECT_EQ(com.exit_code, 1) << com.err;
  EXPECT_NE(com.err.find("cannot open serial port COM9"), std::string::npos) << com.err;
}

}  // namespace
}  // namespace orbitune::peer
