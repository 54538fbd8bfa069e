// `orbitune-peer relay` as a GPS and a FLARM, fed by the real module in the
// emulated host flying the demo plan, inside the private network namespace.
// Debian's gpsd reads the NMEA (over UDP, from the TCP server, from the
// pseudo-terminal as a serial device) and its reports are compared with the
// module's own packets, which the test asks for as watch does; the FLARM
// sentences are read by nmea_reference.h, written from the FLARM data port
// description.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "protocol/units.h"
#include "tests/peer/support/gpsd_reader.h"
#include "tests/peer/support/nmea_reference.h"
#include "tests/peer/support/played_module.h"
#include "tests/peer/support/run_program.h"
#include "tests/peer/support/udp_receiver.h"
#include "tests/support/isolated_network.h"
#include "tests/support/temp_dir.h"
#include "tools/common/geo.h"
#include "tools/peer/flightbag/traffic.h"
#include "tools/peer/stream/datagram.h"
#include "tools/peer/stream/stream_source.h"
#include "tools/peer/system/peer_socket.h"
#include "tools/peer/system/steady_time.h"

namespace orbitune::peer {
namespace {

namespace nref = orbitune::testing::nmea_reference;
using orbitune::testing::Heard;
using orbitune::testing::PlayedModule;
using orbitune::testing::ProgramRun;
using orbitune::testing::Receiver;
using orbitune::testing::run_program;
using orbitune::testing::RunningProgram;
using orbitune::testing::TempDir;
using orbitune::testing::gpsd::Reader;

std::vector<PositionPacket> module_packets(const std::vector<Heard>& heard) {
  std::vector<PositionPacket> out;
  for (const Heard& h : heard) {
    const DecodedDatagram d = decode_datagram(h.bytes.data(), h.bytes.size(), false);
    if (d.kind == DatagramKind::position) out.push_back(d.position);
  }
  return out;
}

// The host flying the demo plan for `updates` updates (18 a second), with a
// pause of the simulator of `pause_s` at update `pause_at` when given.
std::string scenario(const TempDir& dir, int pause_at, double pause_s) {
  std::ifstream in(ORBITUNE_SOURCE_DIR "/tools/demo/ksea_flight.json");
  nlohmann::json demo = nlohmann::json::parse(in);
  if (pause_s > 0) demo["actions"].push_back({{"at", pause_at}, {"pause_s", pause_s}});
  return dir.file("demo.json", demo.dump(2));
}

ProgramRun fly(const std::string& plan, int updates, const TempDir& dir) {
  return run_program({ORBITUNE_HOST_PROGRAM, "--module", ORBITUNE_MODULE_FILE, "--scenario", plan,
                      "--updates", std::to_string(updates), "--workdir", dir.path()});
}

// gpsd's 3D fixes each match a packet the module sent: position within what
// a ten-thousandth of a minute and the motion between two packets allow,
// altitude within NMEA's decimetre, speed within its tenth of a knot, track
// within a few degrees of the heading, time of day as the simulator's UTC
// clock gave it, on the relay's date.
// The relay may hear the module before the test's own socket does (a module
// still binding its port loses a request): a fix behind the first packet the
// test heard, along the aircraft's heading, is not compared.
// Returns how many were compared.
int expect_fixes_match(const std::vector<nlohmann::json>& tpv,
                       const std::vector<PositionPacket>& packets, const std::string& what) {
  int fixes = 0;
  const std::time_t now = std::time(nullptr);
  std::tm today{};
  ::gmtime_r(&now, &today);
  char date[16];
  std::strftime(date, sizeof date, "%Y-%m-%d", &today);
  for (const nlohmann::json& r : tpv) {
    if (r.value("mode", 0) != 3) continue;
    const double lat = r["lat"], lon = r["lon"], alt = r["altHAE"], speed = r["speed"];
    const PositionPacket& first = packets.front();
    if (geo::distance_metres({first.lat, first.lon}, {lat, lon}) > 0.5 &&
        std::abs(geo::wrap_180(geo::bearing_degrees({first.lat, first.lon}, {lat, lon}) -
                               first.psi)) > 90.0)
      continue;
    ++fixes;
    const std::string time = r["time"];
    bool matched = false;
    double nearest = 1e9;
    const PositionPacket* closest = nullptr;
    for (const PositionPacket& p : packets) {
      const double metres = geo::distance_metres({lat, lon}, {p.lat, p.lon});
      if (metres < nearest) {
        nearest = metres;
        closest = &p;
      }
      if (metres > 0.5 || std::abs(alt - p.elev) > 0.06 ||
          std::abs(speed - p.gs / kModuleMetresPerSecondPerKnot * kMetresPerSecondPerKnot) > 0.03)
        continue;
      const int s = static_cast<int>(p.zulusecs);
      char expected[32];
      std::snprintf(expected, sizeof expected, "%sT%02d:%02d:%02d.000Z", date, s / 3600,
                    s / 60 % 60, s % 60);
      // The track the relay takes from the positions is the heading the
      // host flies, there being no wind in its sky.
      matched = time == expected &&
                std::abs(geo::wrap_180(r.value("track", -1000.0) - double{p.psi})) <= 3.0;
      if (matched) break;
    }
    EXPECT_TRUE(matched) << what << ": gpsd's fix " << r.dump()
                         << " matches no packet; the nearest, " << nearest << " m away, at "
                         << (closest ? closest->elev : 0) << " m, " << (closest ? closest->gs : 0)
                         << " (module m/s), " << (closest ? closest->zulusecs : 0) << " s";
  }
  return fixes;
}

// Fixes, then a report without one while the host is paused, then fixes
// again: a frozen aircraft is never shown as flying.
void expect_fix_lost_and_regained(const std::vector<nlohmann::json>& tpv, const std::string& what) {
  int stage = 0;  // 0 before a fix, 1 fixed, 2 lost, 3 fixed again
  for (const nlohmann::json& r : tpv) {
    const bool fixed = r.value("mode", 0) == 3;
    if (stage == 0 && fixed) stage = 1;
    if (stage == 1 && r.value("mode", 0) <= 1) {
      stage = 2;
      EXPECT_FALSE(r.contains("lat")) << r.dump();
    }
    if (stage == 2 && fixed) stage = 3;
  }
  EXPECT_EQ(stage, 3) << what << ": gpsd did not see the fix lost during the pause and regained";
}

nlohmann::json last_status(const std::string& err) {
  std::istringstream lines(err);
  std::string line;
  nlohmann::json status;
  while (std::getline(lines, line)) {
    const auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_object() && j.contains("final")) status = j;
  }
  return status;
}

TEST(RelayNmea, GpsdReadsTheHostsAircraftOverUdpAndTcpAndLosesTheFixWhilePaused) {
  ORBITUNE_REQUIRE_ISOLATED_NETWORK();
  TempDir dir;
  const std::uint16_t udp_port = orbitune::testing::gpsd::unused_tcp_port();
  const std::uint16_t tcp_port = orbitune::testing::gpsd::unused_tcp_port();
  Reader over_udp("udp://127.0.0.1:" + std::to_string(udp_port));
  ASSERT_TRUE(over_udp.started()) << over_udp.gpsd_log();
  RunningProgram relay({ORBITUNE_PEER_BINARY, "relay", "--request", "127.0.0.1", "--nmea",
                        "127.0.0.1:" + std::to_string(udp_port), "--nmea-listen",
                        "127.0.0.1:" + std::to_string(tcp_port), "--json", "--status-interval",
                        "1"});
  ASSERT_TRUE(relay.wait_for_err("NMEA server on TCP")) << relay.err_so_far();
  Reader over_tcp("tcp://127.0.0.1:" + std::to_string(tcp_port));
  ASSERT_TRUE(over_tcp.started()) << over_tcp.gpsd_log();

  Receiver module(SteadyClock::now(), Endpoint{0x7F000001, kProtocolPort});
  // About 9 s of flight, 6 s of pause, 2 s more.
  const ProgramRun host = fly(scenario(dir, 160, 6.0), 200, dir);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  over_udp.stop();
  over_tcp.stop();
  const ProgramRun relayed = relay.interrupt();
  module.stop();
  ASSERT_EQ(host.exit_code, 0) << host.err;
  ASSERT_EQ(relayed.exit_code, 0) << relayed.err;

  const std::vector<PositionPacket> packets = module_packets(module.heard());
  ASSERT_GT(packets.size(), 150u);
  for (const Reader* r : {&over_udp, &over_tcp}) {
    const std::string what = r == &over_udp ? "UDP" : "TCP";
    const auto tpv = r->tpv();
    EXPECT_GE(expect_fixes_match(tpv, packets, what), 8) << what << "\n" << r->gpsd_log();
    expect_fix_lost_and_regained(tpv, what);
  }

  // gpsd was the server's one client all along, and kept reading.
  const nlohmann::json status = last_status(relayed.err);
  const nlohmann::json& nmea = status["outputs"]["NMEA"];
  ASSERT_TRUE(nmea.is_object()) << status.dump();
  EXPECT_GT(nmea["sentences"].get<long>(), 50);
  EXPECT_GT(nmea["sent"].get<long>(), 15) << "datagrams";
  EXPECT_GT(nmea["client_sentences"].get<long>(), 50);
  EXPECT_EQ(nmea["clients_dropped"], 0);
}

// A client of the relay's TCP server: everything it reads, on a thread.
class TcpListener {
 public:
  explicit TcpListener(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    thread_ = std::thread([this] {
      char buffer[4096];
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) != 1) continue;
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        std::lock_guard lock(mutex_);
        text_.append(buffer, static_cast<std::size_t>(n));
      }
    });
  }
  ~TcpListener() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  bool connected() const { return connected_; }
  std::string text() {
    std::lock_guard lock(mutex_);
    return text_;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::atomic<bool> stop_ = false;
  std::thread thread_;
  std::mutex mutex_;
  std::string text_;
};

TEST(RelayNmea, FlarmShowsTheOtherModuleOnTheGroupWhereTheGeometryPutsIt) {
  ORBITUNE_REQUIRE_ISOLATED_NETWORK();
  TempDir dir;
  PlayedModule played(PlayedModule::Group::reports);
  ASSERT_TRUE(played.bound());
  const std::uint16_t port = orbitune::testing::gpsd::unused_tcp_port();
  // The played module, standing still, is the ownship; the host's aircraft,
  // flying, is its traffic. Both are heard only on the group.
  RunningProgram relay({ORBITUNE_PEER_BINARY, "relay", "--interface", "lo", "--ownship",
                        "127.0.0.2", "--nmea-listen", std::to_string(port), "--json",
                        "--status-interval", "1"});
  ASSERT_TRUE(relay.wait_for_err("NMEA server on TCP")) << relay.err_so_far();
  TcpListener app(port);
  ASSERT_TRUE(app.connected());
  Receiver module(SteadyClock::now(), Endpoint{0x7F000001, kProtocolPort});
  const ProgramRun host = fly(scenario(dir, 0, 0), 160, dir);
  const ProgramRun relayed = relay.interrupt();
  module.stop();
  ASSERT_EQ(host.exit_code, 0) << host.err;
  ASSERT_EQ(relayed.exit_code, 0) << relayed.err;

  const std::vector<PositionPacket> packets = module_packets(module.heard());
  ASSERT_GT(packets.size(), 100u);
  PositionPacket own{};
  own.lat = PlayedModule::kLat;
  own.lon = PlayedModule::kLon;
  own.elev = PlayedModule::kElev;
  const std::uint32_t address = traffic_address(Endpoint{0x7F000001, kProtocolPort}, 0xF0A1B2);

  int targets = 0, statuses = 0, fixes = 0;
  for (const std::string& line : nref::lines(app.text())) {
    ASSERT_EQ(nref::fault(line), "") << line;
    const nref::Sentence s = *nref::parse(line);
    if (const auto rmc = nref::rmc(s); rmc && rmc->status == 'A') {
      ++fixes;
      EXPECT_NEAR(*rmc->latitude, PlayedModule::kLat, 1e-5);
      EXPECT_NEAR(*rmc->longitude, PlayedModule::kLon, 1e-5);
    }
    if (const auto u = nref::pflau(s); u && u->gps != 0) {
      ++statuses;
      EXPECT_LE(u->rx, 1);
      if (u->rx == 1) {
        EXPECT_TRUE(u->distance && u->bearing && u->vertical) << line;
      }
      EXPECT_EQ(u->alarm_level, 0);
    }
    const auto a = nref::pflaa(s);
    if (!a) continue;
    ++targets;
    EXPECT_EQ(a->id, address) << line;
    EXPECT_EQ(a->id_type, 2) << "a fixed address that is not ICAO's";
    EXPECT_EQ(a->aircraft_type, 8) << "a powered aircraft";
    EXPECT_EQ(a->alarm_level, 0);
    bool matched = false;
    for (const PositionPacket& p : packets) {
      const double range = geo::distance_metres({own.lat, own.lon}, {p.lat, p.lon});
      const double bearing = geo::radians(geo::bearing_degrees({own.lat, own.lon}, {p.lat, p.lon}));
      if (std::abs(a->north - range * std::cos(bearing)) <= 3.0 &&
          std::abs(a->east - range * std::sin(bearing)) <= 3.0 &&
          std::abs(a->vertical.value_or(1e9) - (p.elev - own.elev)) <= 1.0 &&
          std::abs(a->ground_speed.value_or(-1) -
                   p.gs / kModuleMetresPerSecondPerKnot * kMetresPerSecondPerKnot) <= 0.6) {
        matched = true;
        break;
      }
    }
    EXPECT_TRUE(matched) << line << " is not where any packet of the host puts the aircraft";
  }
  EXPECT_GE(fixes, 4);
  EXPECT_GE(statuses, 4);
  EXPECT_GE(targets, 3);
}

TEST(RelayNmea, GpsdReadsThePseudoTerminalAsASerialGps) {
  ORBITUNE_REQUIRE_ISOLATED_NETWORK();
  TempDir dir;
  const std::string link = dir.path() + "/gps0";
  RunningProgram relay({ORBITUNE_PEER_BINARY, "relay", "--request", "127.0.0.1", "--nmea-serial",
                        "pty", "--nmea-link", link, "--no-flarm", "--nmea-rate", "2", "--json",
                        "--status-interval", "1"});
  ASSERT_TRUE(relay.wait_for_err("pseudo-terminal")) << relay.err_so_far();
  Reader serial(link);
  ASSERT_TRUE(serial.started()) << serial.gpsd_log();
  Receiver module(SteadyClock::now(), Endpoint{0x7F000001, kProtocolPort});
  const ProgramRun host = fly(scenario(dir, 0, 0), 140, dir);
  serial.stop();
  const ProgramRun relayed = relay.interrupt();
  module.stop();
  ASSERT_EQ(host.exit_code, 0) << host.err;
  ASSERT_EQ(relayed.exit_code, 0) << relayed.err;

  const auto tpv = serial.tpv();
  EXPECT_GE(expect_fixes_match(tpv, module_packets(module.heard()), "pty"), 6) << serial.gpsd_log();
  const nlohmann::json nmea = last_status(relayed.err)["outputs"]["NMEA"];
  EXPECT_GT(nmea["serial_written"].get<long>(), 40) << nmea.dump();
  EXPECT_FALSE(std::filesystem::exists(link)) << "the link goes with the relay";
}

}  // namespace
}  // namespace orbitune::peer
