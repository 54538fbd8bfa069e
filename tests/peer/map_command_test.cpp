// `orbitune-peer map` as a program, inside the private network namespace: the
// test plays one or two modules on loopback and reads the map's event stream
// as a browser would.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/peer/child_process.h"
#include "tests/peer/http_probe.h"
#include "tests/peer/run_program.h"
#include "tests/support/isolated_network.h"
#include "tests/support/loopback_socket.h"
#include "tools/peer/stream/datagram.h"

namespace orbitune::peer {
namespace {

using orbitune::testing::ChildProcess;
using orbitune::testing::HttpConnection;
using orbitune::testing::LoopbackSocket;
using namespace std::chrono_literals;

std::vector<std::uint8_t> report_at(double lat) {
  PositionPacket p;
  p.message_id = kPositionMessageId;
  p.version = kPositionVersion;
  p.lat = lat;
  p.lon = -122.3;
  std::vector<std::uint8_t> bytes(kPositionPacketBytes);
  encode_position_packet(p, bytes.data());
  return bytes;
}

// The latitudes of the position events received so far, in order.
std::vector<double> latitudes(const std::string& events) {
  std::vector<double> out;
  static const std::regex kPosition(R"(event: position\ndata: \{[^\n]*?"lat":([-0-9.e]+))");
  for (auto it = std::sregex_iterator(events.begin(), events.end(), kPosition);
       it != std::sregex_iterator(); ++it) {
    out.push_back(std::stod((*it)[1]));
  }
  return out;
}

std::uint16_t map_port(const ChildProcess& map) {
  std::smatch m;
  const std::string& said = map.output();
  if (!std::regex_search(said, m, std::regex(R"(map at http://127\.0\.0\.1:(\d+)/)"))) return 0;
  return static_cast<std::uint16_t>(std::stoi(m[1]));
}

TEST(MapCommand, FollowsOneModuleUntilItGoesQuietAndEndsCleanlyOnCtrlC) {
  ORBITUNE_REQUIRE_ISOLATED_NETWORK();
  const std::uint16_t udp_port = LoopbackSocket::peer().port();
  ChildProcess map(
      {ORBITUNE_PEER_BINARY, "map", "--port", std::to_string(udp_port), "--listen", "127.0.0.1:0"});
  ASSERT_TRUE(map.wait_for("(open it in a browser", 20000)) << map.output();
  const std::uint16_t port = map_port(map);
  ASSERT_NE(port, 0) << map.output();
  HttpConnection events(port);
  ASSERT_TRUE(events.connected());
  events.send("GET /events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n");
  ASSERT_NE(events.read_until(": open", 5000).find(": open"), std::string::npos);

  // Two modules report at once, one aircraft each: the map shows the first.
  const LoopbackSocket first = LoopbackSocket::peer(), second = LoopbackSocket::peer();
  for (int i = 0; i < 10; ++i) {
    first.send_to(udp_port, report_at(47.0 + i * 0.001));
    second.send_to(udp_port, report_at(10.0 + i * 0.001));
    std::this_thread::sleep_for(50ms);
  }
  events.read_until("47.009", 5000);
  std::vector<double> shown = latitudes(testing::dechunk(events.received()));
  ASSERT_FALSE(shown.empty()) << events.received();
  for (const double lat : shown) EXPECT_NEAR(lat, 47.0, 0.01) << "a second aircraft was mixed in";
  EXPECT_NEAR(shown.back(), 47.009, 1e-9);

  // The first goes quiet: after the stale mark, the map moves to the other.
  for (int i = 0;
       i < 60 && testing::dechunk(events.received()).find("event: stale") == std::string::npos;
       ++i) {
    second.send_to(udp_port, report_at(10.0));
    events.read_until("event: stale", 100);
  }
  second.send_to(udp_port, report_at(10.5));
  events.read_until("10.5", 5000);
  const std::string all = testing::dechunk(events.received());
  const auto stale_at = all.find("event: stale");
  ASSERT_NE(stale_at, std::string::npos) << all;
  shown = latitudes(all.substr(stale_at));
  ASSERT_FALSE(shown.empty()) << all;
  EXPECT_EQ(shown.back(), 10.5);
  EXPECT_TRUE(map.wait_for("the map now follows 127.0.0.1:" + std::to_string(second.port()), 5000))
      << map.output();

  // Ctrl-C with a page still open: the program ends at once and cleanly.
  map.signal(SIGINT);
  EXPECT_EQ(map.finish(10000), 0) << map.output();
  EXPECT_NE(map.output().find("1 map pages opened"), std::string::npos) << map.output();
}

TEST(MapCommand, WithRequestFollowsTheRequestedModuleEvenWhenAStrangerSpokeFirst) {
  ORBITUNE_REQUIRE_ISOLATED_NETWORK();
  const LoopbackSocket module = LoopbackSocket::peer(), stranger = LoopbackSocket::peer();
  ChildProcess map({ORBITUNE_PEER_BINARY, "map", "--request",
                    "127.0.0.1:" + std::to_string(module.port()), "--listen", "127.0.0.1:0"});
  ASSERT_TRUE(map.wait_for("(open it in a browser", 20000)) << map.output();
  const std::uint16_t port = map_port(map);
  ASSERT_NE(port, 0) << map.output();
  // The map's request tells the module (and so the test) which port it listens on.
  sockaddr_in asker{};
  ASSERT_FALSE(module.receive(5000, &asker).empty()) << map.output();
  const std::uint16_t udp_port = ntohs(asker.sin_port);

  HttpConnection events(port);
  ASSERT_TRUE(events.connected());
  events.send("GET /events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n");
  ASSERT_NE(events.read_until(": open", 5000).find(": open"), std::string::npos);

  // The stranger speaks first and keeps speaking, once a second as a forger
  // would to stay just short of going stale; the module then reports at its
  // full rate.
  stranger.send_to(udp_port, report_at(10.0));
  ASSERT_TRUE(map.wait_for("also sends to this port", 5000)) << map.output();
  for (int i = 0; i < 20; ++i) {
    if (i % 18 == 0) stranger.send_to(udp_port, report_at(10.0 + i * 0.001));
    module.send_to(udp_port, report_at(47.0 + i * 0.001));
    std::this_thread::sleep_for(56ms);
  }
  events.read_until("47.019", 5000);
  const std::vector<double> shown = latitudes(testing::dechunk(events.received()));
  ASSERT_FALSE(shown.empty()) << events.received();
  for (const double lat : shown) EXPECT_NEAR(lat, 47.0, 0.02) << "the stranger was shown";
  EXPECT_NEAR(shown.back(), 47.019, 1e-9);
  EXPECT_TRUE(map.wait_for("the map follows 127.0.0.1:" + std::to_string(module.port()), 5000))
      << map.output();
  EXPECT_EQ(map.output().find("the map follows 127.0.0.1:" + std::to_string(stranger.port())),
            std::string::npos)
      << map.output();

  map.signal(SIGINT);
  EXPECT_EQ(map.finish(10000), 0) << map.output();
}

TEST(MapCommand, AListenPortInUseIsAClearErrorWithExitCodeOne) {
  ORBITUNE_REQUIRE_ISOLATED_NETWORK();
  const int owner = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(owner, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof a;
  ASSERT_EQ(::bind(owner, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(owner, 1), 0);
  ASSERT_EQ(::getsockname(owner, reinterpret_cast<sockaddr*>(&a), &length), 0);
  const std::string port = std::to_string(ntohs(a.sin_port));

  const auto run = testing::run_peer_binary(
      {"map", "--request", "127.0.0.1", "--listen", "127.0.0.1:" + port, "--seconds", "5"});
  ::close(owner);
  EXPECT_EQ(run.exit_code, 1) << run.err;
  EXPECT_NE(run.err.find("cannot listen on 127.0.0.1:" + port + ": Address already in use"),
            std::string::npos)
      << run.err;
  EXPECT_EQ(run.out, "") << "nothing may claim to be served";
}

}  // namespace
}  // namespace orbitune::peer
