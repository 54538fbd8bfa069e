// `orbitune-peer relay` as a process, fed by the real module in the emulated
// host flying the demo plan, inside the private network namespace. Test
// receivers on loopback read what the relay sends with readers of their own:
// GDL 90 through gdl90_reference.h (written from the public GDL 90 document,
// not from the encoder), XGPS/XATT by splitting the text. The module's own
// packets, asked for by the test itself, are the reference for every value.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/peer/support/gdl90_reference.h"
#include "tests/peer/support/played_module.h"
#include "tests/peer/support/run_program.h"
#include "tests/peer/support/udp_receiver.h"
#include "tests/support/isolated_network.h"
#include "tools/peer/flightbag/ownship.h"
#include "tools/peer/flightbag/traffic.h"
#include "tools/peer/stream/datagram.h"
#include "tools/peer/stream/stream_source.h"
#include "tools/peer/system/peer_socket.h"
#include "tools/peer/system/steady_time.h"

namespace orbitune::peer {
namespace {

namespace ref = orbitune::testing::gdl90_reference;
using orbitune::testing::Heard;
using orbitune::testing::PlayedModule;
using orbitune::testing::ProgramRun;
using orbitune::testing::Receiver;
using orbitune::testing::run_program;
using orbitune::testing::RunningProgram;

struct HostPacket {
  double t;
  PositionPacket p;
};

std::vector<HostPacket> positions_in(const std::vector<Heard>& heard) {
  std::vector<HostPacket> out;
  for (const Heard& h : heard) {
    const DecodedDatagram d = decode_datagram(h.bytes.data(), h.bytes.size(), false);
    if (d.kind == DatagramKind::position) out.push_back({h.t, d.position});
  }
  return out;
}

// The demo plan with a pause of the simulator in the middle: the module
// sends nothing while the host does not update it.
std::string demo_with_pause(int pause_at_update, double pause_s) {
  std::ifstream in(ORBITUNE_SOURCE_DIR "/tools/demo/ksea_flight.json");
  nlohmann::json demo = nlohmann::json::parse(in);
  demo["actions"].push_back({{"at", pause_at_update}, {"pause_s", pause_s}});
  const std::string path = ::testing::TempDir() + "/relay_demo_with_pause.json";
  std::ofstream(path) << demo.dump(2);
  return path;
}

// Expected count of a `hz` message in a window of `seconds`: within 20%,
// and one either way for where the window's edges fall.
void expect_rate(const char* what, int count, double hz, double seconds) {
  const double expected = hz * seconds;
  EXPECT_NEAR(count, expected, 0.2 * expected + 1) << what << " over " << seconds << " s";
}

std::vector<std::string> split(const std::string& text, char by) {
  std::vector<std::string> out;
  std::stringstream s(text);
  std::string item;
  while (std::getline(s, item, by)) out.push_back(item);
  return out;
}

// Looks at what the receivers have heard until `ready` says enough has come,
// 40 s at most: the test goes on as soon as the relay has sent it.
template <typename Ready>
void wait_until(Ready ready) {
  const SteadyClock::time_point deadline = SteadyClock::now() + std::chrono::seconds(40);
  while (SteadyClock::now() < deadline && !ready()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

TEST(RelayEndToEnd, FlightBagsSeeTheHostsAircraftAtTheRatesAndNothingValidWhilePaused) {
  ORBITUNE_REQUIRE_ISOLATED_NETWORK();
  const SteadyClock::time_point start = SteadyClock::now();
  Receiver module(start, Endpoint{0x7F000001, kProtocolPort});
  Receiver gdl90(start);
  Receiver xgps(start);
  // 160 updates (about 9 s) of flight, 6 s of pause, 40 more updates.
  const std::string scenario = demo_with_pause(160, 6.0);
  ProgramRun host;
  std::thread host_thread([&] {
    host = run_program({ORBITUNE_HOST_PROGRAM, "--module", ORBITUNE_MODULE_FILE, "--scenario",
                        scenario, "--updates", "200", "--workdir", ::testing::TempDir()});
  });
  RunningProgram relay({ORBITUNE_PEER_BINARY, "relay", "--request", "127.0.0.1", "--gdl90",
                        "127.0.0.1:" + std::to_string(gdl90.port()), "--xgps",
                        "127.0.0.1:" + std::to_string(xgps.port()), "--json", "--status-interval",
                        "1"});
  host_thread.join();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const ProgramRun relayed = relay.interrupt();
  module.stop();
  gdl90.stop();
  xgps.stop();
  ASSERT_EQ(host.exit_code, 0) << host.err;
  ASSERT_EQ(relayed.exit_code, 0) << relayed.err;

  const std::vector<HostPacket> packets = positions_in(module.heard());
  ASSERT_GT(packets.size(), 150u);
  // The pause is the one long gap between the module's packets.
  std::size_t gap = 0;
  for (std::size_t i = 1; i < packets.size(); ++i) {
    if (packets[i].t - packets[i - 1].t > 3.0) gap = i;
  }
  ASSERT_GT(gap, 0u) << "no pause seen in the module's packets";
  const double flying_from = packets.front().t + 1.0, paused_at = packets[gap - 1].t;
  const double resumed_at = packets[gap].t;
  const std::string tail = "N172OT";
  // The relay may hear the module before the test's own socket does (a
  // module that is still binding its port loses a request): values are
  // compared from when both hear it.
  const double comparable_from = packets.front().t + 0.5;

  int heartbeats = 0, ownships = 0, bad_frames = 0, paused_heartbeats = 0, after_resume = 0;
  for (const Heard& h : gdl90.heard()) {
    const auto message = ref::unframe(h.bytes);
    if (!message) {
      ++bad_frames;
      continue;
    }
    const bool flying = h.t >= flying_from && h.t <= paused_at;
    // The relay stops calling the position valid 3 s after the last packet.
    const bool stale = h.t >= paused_at + 3.3 && h.t <= resumed_at - 0.1;
    if (const auto hb = ref::heartbeat(*message)) {
      heartbeats += flying;
      if (flying) {
        EXPECT_TRUE(hb->gps_pos_valid) << h.t;
      }
      EXPECT_TRUE(hb->uat_initialized);
      if (stale) {
        ++paused_heartbeats;
        EXPECT_FALSE(hb->gps_pos_valid) << "at " << h.t << " s, paused since " << paused_at;
      }
      continue;
    }
    EXPECT_FALSE(stale) << "message " << int((*message)[0]) << " at " << h.t
                        << " s while the host is paused since " << paused_at << " s";
    if (const auto o = ref::ownship(*message)) {
      ownships += flying;
      after_resume += h.t > resumed_at;
      EXPECT_EQ(o->address, 0xF0A1B2u);
      EXPECT_EQ(o->call_sign, tail + "  ");
      // The position of a packet the module sent before this frame, within
      // one step of the 24-bit encoding; and that packet's pressure
      // altitude (the demo flies at standard pressure) within one 25 ft step.
      bool matched = h.t < comparable_from;
      for (const HostPacket& p : packets) {
        if (matched || p.t > h.t + 0.05) break;
        if (!ref::within_one_step(o->latitude, p.p.lat) ||
            !ref::within_one_step(o->longitude, p.p.lon))
          continue;
        matched = true;
        EXPECT_NEAR(o->altitude * 25.0 - 1000.0, p.p.elev / 0.3048, 25.0);
        EXPECT_NEAR(o->horizontal_velocity, p.p.gs * 3600 / 1852, 1.0);
        break;
      }
      EXPECT_TRUE(matched) << "ownship at " << h.t << " s, raw latitude " << o->latitude
                           << ", longitude " << o->longitude << " matches no packet of the host";
    }
  }
  EXPECT_EQ(bad_frames, 0);
  expect_rate("heartbeats", heartbeats, 1.0, paused_at - flying_from);
  expect_rate("ownship reports", ownships, 5.0, paused_at - flying_from);
  EXPECT_GE(paused_heartbeats, 2) << "the heartbeat goes on while the host is paused";
  EXPECT_GT(after_resume, 0) << "ownship reports resume with the host";

  // The course the host flies, from its first and last packet before the
  // pause (a straight line on this scale): XGPS reports it as the track.
  const PositionPacket& a = packets.front().p;
  const PositionPacket& b = packets[gap - 1].p;
  const double pi = std::acos(-1.0);
  double course =
      std::atan2((b.lon - a.lon) * std::cos(a.lat * pi / 180), b.lat - a.lat) * 180 / pi;
  if (course < 0) course += 360;
  int xgps_lines = 0, xatt_lines = 0;
  for (const Heard& h : xgps.heard()) {
    const std::string line(h.bytes.begin(), h.bytes.end());
    const auto f = split(line, ',');
    EXPECT_FALSE(h.t >= paused_at + 3.3 && h.t <= resumed_at - 0.1) << line << " while paused";
    const bool flying = h.t >= flying_from && h.t <= paused_at;
    if (line.rfind("XGPSOrbiTune,", 0) == 0) {
      ASSERT_EQ(f.size(), 6u) << line;
      xgps_lines += flying;
      bool matched = h.t < comparable_from;
      for (const HostPacket& p : packets) {
        if (p.t > h.t + 0.05) break;
        // Ground speed is converted back from the module's own knot factor
        // (0.514 m/s) to true metres a second: 0.1% apart.
        matched = matched || (std::abs(std::stod(f[1]) - p.p.lon) <= 0.0005 &&
                              std::abs(std::stod(f[2]) - p.p.lat) <= 0.0005 &&
                              std::abs(std::stod(f[3]) - p.p.elev) <= 0.05 &&
                              std::abs(std::stod(f[5]) - p.p.gs) <= 0.002 * p.p.gs + 0.05);
      }
      EXPECT_TRUE(matched) << line << " matches no packet of the host";
      // The track of the fixes so far, which settles as the aircraft turns
      // onto its course.
      if (flying) {
        EXPECT_NEAR(std::remainder(std::stod(f[4]) - course, 360.0), 0.0, 5.0) << line;
      }
    } else if (line.rfind("XATTOrbiTune,", 0) == 0) {
      ASSERT_EQ(f.size(), 4u) << line;
      xatt_lines += flying;
      bool matched = h.t < comparable_from;
      for (const HostPacket& p : packets) {
        if (p.t > h.t + 0.05) break;
        matched = matched || (std::abs(std::stod(f[1]) - p.p.psi) <= 0.005 &&
                              std::abs(std::stod(f[2]) - p.p.theta) <= 0.05 &&
                              std::abs(std::stod(f[3]) - p.p.phi) <= 0.05);
      }
      EXPECT_TRUE(matched) << line << " matches no packet of the host";
    } else {
      ADD_FAILURE() << "not a sentence: " << line;
    }
  }
  expect_rate("XGPS sentences", xgps_lines, 1.0, paused_at - flying_from);
  expect_rate("XATT sentences", xatt_lines, 5.0, paused_at - flying_from);

  // With --json every line on standard error is one JSON object: status
  // lines made of each output's counters as numbers (the last one after the
  // interrupt), and what the relay says in words as messages.
  std::istringstream err(relayed.err);
  std::string line;
  nlohmann::json status;
  int status_lines = 0;
  bool said_listening = false;
  while (std::getline(err, line)) {
    const auto j = nlohmann::json::parse(line, nullptr, false);
    ASSERT_TRUE(j.is_object()) << "not a JSON object: " << line;
    if (j.contains("final")) {
      ++status_lines;
      status = j;
    } else {
      ASSERT_TRUE(j["message"].is_string()) << line;
      ASSERT_TRUE(j["time"].is_string()) << line;
      said_listening =
          said_listening || j["message"].get<std::string>().starts_with("listening on UDP port");
    }
  }
  EXPECT_TRUE(said_listening) << relayed.err;
  EXPECT_GE(status_lines, 10);
  EXPECT_TRUE(status["final"].get<bool>());
  EXPECT_EQ(status["senders"], 1);
  EXPECT_GE(status["positions_in"].get<long>(), static_cast<long>(packets.size()) - 20);
  const nlohmann::json& to_gdl90 = status["outputs"]["GDL 90"];
  const nlohmann::json& to_xgps = status["outputs"]["XGPS"];
  EXPECT_EQ(to_gdl90["sent"].get<long>(), static_cast<long>(gdl90.heard().size())) << status;
  EXPECT_EQ(to_gdl90["destinations"], 1) << status;
  EXPECT_EQ(to_gdl90["not_sent"], 0) << status;
  EXPECT_EQ(to_xgps["sent"].get<long>(), static_cast<long>(xgps.heard().size())) << status;
  EXPECT_EQ(to_xgps["destinations"], 1) << status;
  EXPECT_TRUE(to_gdl90["live"].is_boolean()) << status;
}

// A flight bag announces itself on the discovery port; the relay sends it
// GDL 90 (the heartbeat goes out with or without a module) to the announced
// port, and counts what was not an announcement.
TEST(RelayEndToEnd, DiscoveredFlightBagGetsGdl90OnTheAnnouncedPort) {
  ORBITUNE_REQUIRE_ISOLATED_NETWORK();
  const SteadyClock::time_point start = SteadyClock::now();
  Receiver tablet(start);
  RunningProgram relay({ORBITUNE_PEER_BINARY, "relay", "--discover", "--status-interval", "0.5"});
  UdpSocket announcer;
  announcer.bind_port(0);
  const Endpoint discovery{0x7F000001, 63093};
  const std::string announcement =
      R"({"App": "TestBag", "GDL90": {"port": )" + std::to_string(tablet.port()) + "}}";
  const std::string malformed = R"({"App": "TestBag", "GDL90": {"port": 0}})";
  for (int i = 0; i < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    announcer.send_to(discovery, reinterpret_cast<const std::uint8_t*>(announcement.data()),
                      announcement.size());
    announcer.send_to(discovery, reinterpret_cast<const std::uint8_t*>(malformed.data()),
                      malformed.size());
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const ProgramRun relayed = relay.interrupt();
  tablet.stop();
  ASSERT_EQ(relayed.exit_code, 0) << relayed.err;

  int heartbeats = 0;
  for (const Heard& h : tablet.heard()) {
    const auto message = ref::unframe(h.bytes);
    ASSERT_TRUE(message) << "a frame that does not check";
    const auto hb = ref::heartbeat(*message);
    ASSERT_TRUE(hb) << "message " << int((*message)[0]) << " without any module";
    EXPECT_FALSE(hb->gps_pos_valid);
    ++heartbeats;
  }
  // About 2.6 s from the first announcement: two or three heartbeats.
  EXPECT_GE(heartbeats, 2);
  EXPECT_LE(heartbeats, 4);
  EXPECT_NE(
      relayed.err.find("GDL 90 to a flight bag at 127.0.0.1:" + std::to_string(tablet.port())),
      std::string::npos)
      << relayed.err;
  EXPECT_NE(relayed.err.find("(3 announcements, 3 malformed, 0 refused, 0 replaced)"),
            std::string::npos)
      << relayed.err;
}

// The host's aircraft and a second module at 127.0.0.2, both asked for
// reports: the flight bag gets the first --request's as ownship and the
// other as traffic, at the position and pressure altitude it reports, and
// the XGPS output names it in XTRAFFIC.
TEST(RelayEndToEnd, SecondModuleIsTrafficAtItsPositionAndAltitude) {
  ORBITUNE_REQUIRE_ISOLATED_NETWORK();
  const SteadyClock::time_point start = SteadyClock::now();
  PlayedModule played;
  ASSERT_TRUE(played.bound());
  Receiver gdl90(start);
  Receiver xgps(start);
  RunningProgram host({ORBITUNE_HOST_PROGRAM, "--module", ORBITUNE_MODULE_FILE, "--scenario",
                       ORBITUNE_SOURCE_DIR "/tools/demo/ksea_flight.json", "--workdir",
                       ::testing::TempDir()});
  RunningProgram relay({ORBITUNE_PEER_BINARY, "relay", "--request", "127.0.0.1", "--request",
                        "127.0.0.2", "--gdl90", "127.0.0.1:" + std::to_string(gdl90.port()),
                        "--xgps", "127.0.0.1:" + std::to_string(xgps.port())});

  const std::uint32_t played_address =
      traffic_address({0x7F000002, 2424}, kDefaultParticipantAddress);
  // Ready once five traffic reports of the played module and the host's
  // ownship have arrived.
  const auto counts = [&] {
    int traffic = 0, ownship = 0;
    for (const Heard& h : gdl90.heard()) {
      const auto m = ref::unframe(h.bytes);
      if (!m) continue;
      if (const auto t = ref::traffic(*m)) traffic += t->address == played_address;
      if (const auto o = ref::ownship(*m)) ownship += o->call_sign == "N172OT  ";
    }
    return std::pair{traffic, ownship};
  };
  wait_until([&] { return counts().first >= 5 && counts().second > 0; });
  const ProgramRun relayed = relay.interrupt();
  host.interrupt();
  played.stop();
  gdl90.stop();
  xgps.stop();
  ASSERT_EQ(relayed.exit_code, 0) << relayed.err;
  ASSERT_GE(counts().first, 5) << "traffic reports of 127.0.0.2\n" << relayed.err;

  int traffic = 0, heartbeats = 0, bad_frames = 0;
  double first_traffic = -1, last_traffic = -1;
  for (const Heard& h : gdl90.heard()) {
    const auto message = ref::unframe(h.bytes);
    if (!message) {
      ++bad_frames;
      continue;
    }
    heartbeats += ref::heartbeat(*message).has_value();
    if (const auto o = ref::ownship(*message)) {
      EXPECT_EQ(o->call_sign, "N172OT  ") << "the first --request's aircraft is ownship";
    }
    const auto t = ref::traffic(*message);
    if (!t) continue;
    ++traffic;
    if (first_traffic < 0) first_traffic = h.t;
    last_traffic = h.t;
    EXPECT_EQ(t->address, played_address);
    EXPECT_EQ(t->address_type, 1u);  // self-assigned
    EXPECT_EQ(t->call_sign, "N99PLAY ");
    EXPECT_TRUE(ref::within_one_step(t->latitude, PlayedModule::kLat)) << t->latitude;
    EXPECT_TRUE(ref::within_one_step(t->longitude, PlayedModule::kLon)) << t->longitude;
    // 1524 m at 29.92 inHg: 5000 ft pressure altitude, (5000 + 1000) / 25.
    EXPECT_EQ(t->altitude, 240u);
    EXPECT_EQ(t->misc & 0x8u, 0x8u) << "airborne at 117 kt";
    EXPECT_EQ(t->misc & 0x4u, 0u) << "reports keep coming: never extrapolated";
    EXPECT_EQ(t->horizontal_velocity, 117u);  // the module's 60 / 0.514
    EXPECT_EQ(t->emitter, 1u);
  }
  EXPECT_EQ(bad_frames, 0);
  // One traffic report a second, each after that second's heartbeat.
  EXPECT_LE(traffic, heartbeats);
  expect_rate("traffic reports", traffic - 1, 1.0, last_traffic - first_traffic);

  int xtraffic = 0;
  const std::string expected =
      "XTRAFFICOrbiTune," + std::to_string(played_address) + ",45.58870,-122.59750,5000.0,0.0,1,";
  for (const Heard& h : xgps.heard()) {
    const std::string line(h.bytes.begin(), h.bytes.end());
    if (!line.starts_with("XTRAFFIC")) continue;
    ++xtraffic;
    EXPECT_TRUE(line.starts_with(expected)) << line;
    EXPECT_TRUE(line.ends_with(",N99PLAY")) << line;
  }
  EXPECT_GE(xtraffic, 3);
}

// --ownship by tail number turns the roles round: the played module is the
// ownship and the host's aircraft, flying, is traffic at the positions and
// altitudes its module sends.
TEST(RelayEndToEnd, OwnshipByTailNumberMakesTheHostsAircraftTraffic) {
  ORBITUNE_REQUIRE_ISOLATED_NETWORK();
  const SteadyClock::time_point start = SteadyClock::now();
  PlayedModule played;
  ASSERT_TRUE(played.bound());
  Receiver module(start, Endpoint{0x7F000001, kProtocolPort});
  Receiver gdl90(start);
  RunningProgram host({ORBITUNE_HOST_PROGRAM, "--module", ORBITUNE_MODULE_FILE, "--scenario",
                       ORBITUNE_SOURCE_DIR "/tools/demo/ksea_flight.json", "--workdir",
                       ::testing::TempDir()});
  RunningProgram relay({ORBITUNE_PEER_BINARY, "relay", "--request", "127.0.0.1", "--request",
                        "127.0.0.2", "--ownship", "n99play", "--gdl90",
                        "127.0.0.1:" + std::to_string(gdl90.port())});

  const std::uint32_t host_address =
      traffic_address({0x7F000001, kProtocolPort}, kDefaultParticipantAddress);
  const auto traffic_reports = [&] {
    int n = 0;
    for (const Heard& h : gdl90.heard()) {
      const auto m = ref::unframe(h.bytes);
      if (const auto t = m ? ref::traffic(*m) : std::nullopt) n += t->address == host_address;
    }
    return n;
  };
  wait_until([&] { return traffic_reports() >= 5; });
  const ProgramRun relayed = relay.interrupt();
  host.interrupt();
  played.stop();
  module.stop();
  gdl90.stop();
  ASSERT_EQ(relayed.exit_code, 0) << relayed.err;
  ASSERT_GE(traffic_reports(), 5) << relayed.err;

  const std::vector<HostPacket> packets = positions_in(module.heard());
  ASSERT_FALSE(packets.empty());
  const double comparable_from = packets.front().t + 0.5;
  int ownship = 0, matched = 0;
  for (const Heard& h : gdl90.heard()) {
    const auto message = ref::unframe(h.bytes);
    ASSERT_TRUE(message);
    if (const auto o = ref::ownship(*message)) {
      ++ownship;
      EXPECT_EQ(o->call_sign, "N99PLAY ");
      EXPECT_TRUE(ref::within_one_step(o->latitude, PlayedModule::kLat));
    }
    const auto t = ref::traffic(*message);
    if (!t) continue;
    EXPECT_EQ(t->address, host_address);
    EXPECT_EQ(t->call_sign, "N172OT  ");
    if (h.t < comparable_from) continue;
    // A packet the module sent before this report: its position within one
    // step, its pressure altitude (the demo flies at standard pressure)
    // within one 25 ft step.
    bool found = false;
    for (const HostPacket& p : packets) {
      if (p.t > h.t + 0.05) break;
      if (ref::within_one_step(t->latitude, p.p.lat) &&
          ref::within_one_step(t->longitude, p.p.lon) &&
          std::abs(t->altitude * 25.0 - 1000.0 - p.p.elev / 0.3048) <= 25.0) {
        found = true;
      }
    }
    matched += found;
    EXPECT_TRUE(found) << "traffic at " << h.t << " s matches no packet of the host";
  }
  EXPECT_GT(ownship, 10);
  EXPECT_GT(matched, 0);
}

}  // namespace
}  // namespace orbitune::peer
