// orbitune-peer.exe from the 64-bit Windows build of this tree, under Wine,
// against the real module driven by the native emulated host inside the
// private network namespace: what its `watch --json` prints equals what the
// native tool prints in the same run, the command its `send` builds reaches
// the host as the expected key events, it hears the group on a shared port,
// and its relay and map serve a flight bag and a browser. Each Wine start
// costs a second or more, so each host run serves several checks.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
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
#include "tests/peer/support/nmea_reference.h"
#include "tests/peer/support/parked_aircraft.h"
#include "tests/peer/support/run_program.h"
#include "tests/peer/support/udp_receiver.h"
#include "tests/support/isolated_network.h"
#include "tests/support/temp_dir.h"
#include "tools/peer/stream/position_json.h"

namespace orbitune::peer {
namespace {

namespace ref = orbitune::testing::gdl90_reference;
using orbitune::testing::ChildProcess;
using orbitune::testing::ProgramRun;
using orbitune::testing::run_peer_binary;
using orbitune::testing::run_program;
using Json = nlohmann::json;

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

// The NMEA server on Winsock's non-blocking calls serves an app the parked
// aircraft, and a COM port that is not there is an error naming it.
TEST(PeerUnderWine, RelayServesNmeaOverTcpAndNamesAMissingComPort) {
  ORBITUNE_REQUIRE_ISOLATED_NETWORK();
  if (const std::string missing = windows_build_missing(); !missing.empty())
    GTEST_SKIP() << missing;
  const orbitune::testing::TempDir temp;
  const std::string scenario = temp.file("scenario.json", kParkedAircraftScenario);
  ChildProcess host({ORBITUNE_HOST_PROGRAM, "--module", ORBITUNE_MODULE_FILE, "--scenario",
                     scenario, "--updates", "0", "--workdir", temp.path()});
  constexpr std::uint16_t kPort = 10110;
  ProgramRun relay;
  std::thread relay_thread([&] {
    relay = run_windows_peer({"relay", "--request", "127.0.0.1", "--nmea-listen",
                              "127.0.0.1:" + std::to_string(kPort), "--seconds", "15"});
  });
  const std::string text = read_nmea_server(kPort, 60, 5);
  relay_thread.join();
  const ProgramRun com =
      run_windows_peer({"relay", "--request", "127.0.0.1", "--nmea-serial", "COM5"});
  host.signal(SIGINT);
  const int host_exit = host.finish(10000);
  ASSERT_EQ(host_exit, 0) << host.output();
  ASSERT_EQ(relay.exit_code, 0) << relay.err;

  namespace nref = orbitune::testing::nmea_reference;
  int fixes = 0;
  for (const std::string& line : nref::lines(text)) {
    ASSERT_EQ(nref::fault(line), "") << line;
    const auto rmc = nref::rmc(*nref::parse(line));
    if (!rmc || rmc->status != 'A') continue;
    ++fixes;
    EXPECT_NEAR(rmc->latitude.value_or(0), 47.5, 1e-5) << line;
    EXPECT_NEAR(rmc->longitude.value_or(0), -122.25, 1e-5) << line;
  }
  EXPECT_GE(fixes, 3) << text << relay.err;

  EXPECT_EQ(com.exit_code, 1) << com.err;
  EXPECT_NE(com.err.find("cannot open serial port COM5"), std::string::npos) << com.err;
}

}  // namespace
}  // namespace orbitune::peer
