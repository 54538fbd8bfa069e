// `orbitune-peer map` as a program, inside the private network namespace: the
// test plays one or two modules on loopback and reads the map's event stream
// as a browser would.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/peer/support/child_process.h"
#include "tests/peer/support/http_probe.h"
#include "tests/peer/support/run_program.h"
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

// The latitudes of one sender's position events received so far, in order.
std::vector<double> latitudes(const std::string& events, const std::string& from) {
  std::vector<double> out;
  for (const auto& p : testing::sse_events(events, "position"))
    if (p["from"] == from) out.push_back(p["lat"].get<double>());
  return out;
}

// Reads the event stream until `from`'s newest position is at `lat`, for at
// most 5 s; whether it came.
bool read_until_at(HttpConnection& events, const std::string& from, double lat) {
  for (int i = 0; i < 50; ++i) {
    const auto seen = latitudes(events.received(), from);
    if (!seen.empty() && seen.back() == lat) return true;
    events.read_until(std::string_view("\0never", 6), 100);
  }
  return false;
}

std::string loopback(std::uint16_t port) {
  return "127.0.0.1:" + std::to_string(port);
}

TEST(MapCommand, ShowsEveryModuleByItsSenderAndEndsCleanlyOnCtrlC) {
  ORBITUNE_REQUIRE_ISOLATED_NETWORK();
  const std::uint16_t udp_port = LoopbackSocket::peer().port();
  ChildProcess map(
      {ORBITUNE_PEER_BINARY, "map", "--port", std::to_string(udp_port), "--listen", "127.0.0.1:0"});
  ASSERT_TRUE(map.wait_for("(open it in a browser", 20000)) << map.output();
  const std::uint16_t port = testing::printed_map_port(map.output());
  ASSERT_NE(port, 0) << map.output();
  const auto opened = testing::open_event_stream(port);
  HttpConnection& events = *opened;

  // Two modules report at once, one aircraft each: both are on the map, each
  // under its own sender.
  const LoopbackSocket first = LoopbackSocket::peer(), second = LoopbackSocket::peer();
  const std::string one = loopback(first.port()), two = loopback(second.port());
  for (int i = 0; i < 10; ++i) {
    first.send_to(udp_port, report_at(47.0 + i * 0.001));
    second.send_to(udp_port, report_at(10.0 + i * 0.001));
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(read_until_at(events, one, 47.009)) << events.received().substr(0, 2000);
  ASSERT_TRUE(read_until_at(events, two, 10.009)) << events.received().substr(0, 2000);
  for (const double lat : latitudes(events.received(), one)) EXPECT_NEAR(lat, 47.0, 0.01);
  for (const double lat : latitudes(events.received(), two)) EXPECT_NEAR(lat, 10.0, 0.01);

  // The first goes quiet: stale, and only it; the second goes on.
  const auto stale = [&] { return testing::sse_events(events.received(), "stale"); };
  for (int i = 0; i < 60 && stale().empty(); ++i) {
    second.send_to(udp_port, report_at(10.0));
    events.read_until("event: stale", 100);
  }
  ASSERT_EQ(stale().size(), 1u) << events.received().substr(0, 2000);
  EXPECT_EQ(stale()[0]["from"], one);
  second.send_to(udp_port, report_at(10.5));
  EXPECT_TRUE(read_until_at(events, two, 10.5));
  EXPECT_TRUE(map.wait_for("the map follows " + one, 5000)) << map.output();
  EXPECT_TRUE(map.wait_for("note: " + two + " also reports; the map shows it too", 5000))
      << map.output();

  // Ctrl-C with a page still open: the program ends at once and cleanly.
  map.signal(SIGINT);
  EXPECT_EQ(map.finish(10000), 0) << map.ending() << "\n" << map.output();
  EXPECT_NE(map.output().find("1 map pages opened"), std::string::npos) << map.output();
  EXPECT_NE(map.output().find("; 2 aircraft, at most 2 at once"), std::string::npos)
      << map.output();
}

TEST(MapCommand, WithRequestFollowsTheRequestedModuleEvenWhenAStrangerSpokeFirst) {
  ORBITUNE_REQUIRE_ISOLATED_NETWORK();
  const LoopbackSocket module = LoopbackSocket::peer(), stranger = LoopbackSocket::peer();
  ChildProcess map({ORBITUNE_PEER_BINARY, "map", "--request",
                    "127.0.0.1:" + std::to_string(module.port()), "--listen", "127.0.0.1:0"});
  ASSERT_TRUE(map.wait_for("(open it in a browser", 20000)) << map.output();
  const std::uint16_t port = testing::printed_map_port(map.output());
  ASSERT_NE(port, 0) << map.output();
  // The map's request tells the module (and so the test) which port it listens on.
  sockaddr_in asker{};
  ASSERT_FALSE(module.receive(5000, &asker).empty()) << map.output();
  const std::uint16_t udp_port = ntohs(asker.sin_port);

  const auto opened = testing::open_event_stream(port);
  HttpConnection& events = *opened;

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
  const std::string module_id = loopback(module.port());
  EXPECT_TRUE(read_until_at(events, module_id, 47.019));
  const std::vector<double> shown = latitudes(events.received(), module_id);
  ASSERT_FALSE(shown.empty()) << events.received();
  for (const double lat : shown)
    EXPECT_NEAR(lat, 47.0, 0.02) << "a stranger's report under the module's name";
  EXPECT_NEAR(shown.back(), 47.019, 1e-9);
  // The stranger is on the map under its own name, but the pages are told
  // to follow the module.
  for (const double lat : latitudes(events.received(), loopback(stranger.port())))
    EXPECT_NEAR(lat, 10.0, 0.02);
  const auto config = nlohmann::json::parse(testing::http_get(port, "/config.json").body);
  EXPECT_EQ(config["follow_first"], nlohmann::json::array({module_id}));
  EXPECT_TRUE(map.wait_for("the map follows 127.0.0.1:" + std::to_string(module.port()), 5000))
      << map.output();
  EXPECT_EQ(map.output().find("the map follows 127.0.0.1:" + std::to_string(stranger.port())),
            std::string::npos)
      << map.output();

  map.signal(SIGINT);
  EXPECT_EQ(map.finish(10000), 0) << map.ending() << "\n" << map.output();
}

// Thousands of forged senders, each from an address and port of loopback of
// its own, while one module reports: the map keeps no more aircraft than the
// stream's table, says that it left reports out, and the module stays on it.
TEST(MapCommand, AFloodOfForgedSendersLeavesTheMapBoundedAndTheModuleOnIt) {
  ORBITUNE_REQUIRE_ISOLATED_NETWORK();
  constexpr int kMaxSenders = 32;
  const LoopbackSocket module = LoopbackSocket::peer();
  const std::uint16_t udp_port = LoopbackSocket::peer().port();
  ChildProcess map({ORBITUNE_PEER_BINARY, "map", "--port", std::to_string(udp_port),
                    "--max-senders", std::to_string(kMaxSenders), "--listen", "127.0.0.1:0"});
  ASSERT_TRUE(map.wait_for("(open it in a browser", 20000)) << map.output();
  const std::uint16_t port = testing::printed_map_port(map.output());
  ASSERT_NE(port, 0) << map.output();
  const auto opened = testing::open_event_stream(port);
  HttpConnection& events = *opened;
  const std::string module_id = loopback(module.port());
  module.send_to(udp_port, report_at(47.0));
  ASSERT_TRUE(read_until_at(events, module_id, 47.0)) << map.output();

  // Five seconds of the module at 20 reports a second, and 40 forged senders
  // every 50 ms: 4000 of them, far more than the table holds, and each going
  // stale (and so replaceable) 2 s after its one report.
  int forged = 0;
  for (int step = 0; step < 100; ++step) {
    module.send_to(udp_port, report_at(47.0 + step * 1e-4));
    for (int k = 0; k < 40; ++k, ++forged) {
      // 127.1.0.1 to 127.1.19.200.
      const std::uint32_t address = 0x7F010000 + ((forged / 200) << 8) + forged % 200 + 1;
      const LoopbackSocket forger(address, 0, testing::AddressReuse::off);
      ASSERT_TRUE(forger.bound());
      forger.send_to(udp_port, report_at(10.0));
    }
    // Read as a browser does, so that the map never waits on this page.
    events.read_until(std::string_view("\0never", 6), 1);
    std::this_thread::sleep_for(50ms);
  }
  module.send_to(udp_port, report_at(47.5));
  ASSERT_TRUE(read_until_at(events, module_id, 47.5)) << "the module is gone from the map";

  for (const auto& stale : testing::sse_events(events.received(), "stale"))
    EXPECT_NE(stale["from"], module_id);
  for (const auto& roster : testing::sse_events(events.received(), "roster")) {
    EXPECT_LE(roster["aircraft"].size(), std::size_t{kMaxSenders});
    EXPECT_NE(std::find(roster["aircraft"].begin(), roster["aircraft"].end(), module_id),
              roster["aircraft"].end());
  }
  const auto statuses = testing::sse_events(events.received(), "status");
  ASSERT_FALSE(statuses.empty());
  for (const auto& status : statuses) EXPECT_LE(status["aircraft"], kMaxSenders) << status;
  EXPECT_GT(statuses.back()["left_out"], 1000) << "the page is told that reports were left out";
  std::set<std::string> shown;
  for (const auto& p : testing::sse_events(events.received(), "position")) shown.insert(p["from"]);
  EXPECT_GT(shown.size(), std::size_t{kMaxSenders}) << "forged senders replaced stale ones";

  map.signal(SIGINT);
  ASSERT_EQ(map.finish(10000), 0) << map.ending() << "\n" << map.output();
  std::smatch most;
  const std::string said = map.output();
  ASSERT_TRUE(std::regex_search(said, most, std::regex(R"(aircraft, at most (\d+) at once)")))
      << said;
  EXPECT_LE(std::stoi(most[1]), kMaxSenders) << said;
  EXPECT_NE(said.find("reports of aircraft left out: the table is full"), std::string::npos)
      << said;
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
