// Whole update cycles over the system's sockets, on loopback inside the
// private test namespace: a port held by another program (while the module
// sends, too), datagrams sent while the link is off, and requesters of one
// address that come and go. The clock is the fake one, so the set-up pauses
// are counted, never waited for.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "gauge/update_cycle.h"
#include "module/module.h"
#include "net/network.h"
#include "protocol/little_endian.h"
#include "tests/route/gps_record.h"
#include "tests/support/fake_host.h"
#include "tests/support/fake_platform.h"
#include "tests/support/isolated_network.h"
#include "tests/support/loopback_socket.h"

namespace orbitune {
namespace {

using testing::AddressReuse;
using testing::LoopbackSocket;

std::vector<std::uint8_t> message(std::int32_t id, std::size_t length) {
  std::vector<std::uint8_t> bytes(length, 0);
  store_le_i32(bytes.data(), id);
  return bytes;
}

class BusyPortSocketTest : public ::testing::Test {
 protected:
  BusyPortSocketTest() {
    gps.set_plan_size(1);
    gps.set_waypoint(0, "KSEA", 47.45, -122.31, 131.0);
    host.set_named_record("FS2002 GPS DATA", gps.data());
  }
  ~BusyPortSocketTest() override { close_udp_socket(m); }

  double update() { return link_icon_update(m, &icon); }

  testing::FakeHost host;
  testing::FakeClock clock;
  testing::GpsRecord gps;
  Module m{host, system_socket_layer(), clock};
  ElementHeader icon{};
};

TEST_F(BusyPortSocketTest, PortHeldByAnotherProgramCostsOneBurstAndIsTakenOnceFreed) {
  ORBITUNE_REQUIRE_ISOLATED_NETWORK();
  // Another program on the port, without sharing it.
  auto holder = std::make_unique<LoopbackSocket>(INADDR_ANY, kProtocolPort, AddressReuse::off);
  ASSERT_TRUE(holder->bound());
  for (int i = 0; i < 10; ++i) {
    clock.now += 1;
    EXPECT_EQ(update(), 0.0);
    EXPECT_EQ(m.link.link_start_time, clock.now);
  }
  EXPECT_EQ(m.network.reciever_to_be_binded, 1);
  EXPECT_EQ(clock.pauses, 11);  // the first update's burst, then none

  // The program exits: the next update binds and serves a peer.
  holder.reset();
  const LoopbackSocket peer = LoopbackSocket::peer();
  EXPECT_EQ(update(), 0.0);
  ASSERT_EQ(m.network.reciever_to_be_binded, 0);
  EXPECT_EQ(clock.pauses, 11);
  peer.send_to_module(message(kMessageUnicastRequest, 4));
  ASSERT_TRUE(testing::readable(m.network.udp_socket, testing::kLoopbackWaitMs));
  update();
  const std::vector<std::uint8_t> got = peer.receive();
  ASSERT_EQ(got.size(), 460u);
  EXPECT_EQ(load_le_i32(got.data()), kMessagePosition);
}

TEST_F(BusyPortSocketTest, PortHeldWhileTheModuleSendsIsBoundWithinAnUpdateOfItsRelease) {
  ORBITUNE_REQUIRE_ISOLATED_NETWORK();
  // A seed peer, written into the table as the seed file would have it but
  // at a port of its own, so that the holder below can take the protocol
  // port on every address.
  const LoopbackSocket seed = LoopbackSocket::peer();
  update();
  ASSERT_EQ(m.network.reciever_to_be_binded, 0);
  m.network.seed_peers[0] = make_ipv4_address(127, 0, 0, 1, seed.port());
  m.network.seed_peer_count = 1;
  update();
  ASSERT_EQ(seed.receive().size(), 460u);

  // The gauge is torn down; before its next update another program takes
  // the port and holds it for two seconds of updates at the simulator's
  // pace. The module keeps sending all the while: to the seed peer in every
  // update, and to the group in the 20th enabled one (the 18th held update).
  gauge_service(m, kServiceKillGauge);
  auto holder = std::make_unique<LoopbackSocket>(INADDR_ANY, kProtocolPort, AddressReuse::off);
  ASSERT_TRUE(holder->bound());
  constexpr int kHeldUpdates = 36;
  int seed_reports = 0;
  for (int i = 0; i < kHeldUpdates; ++i) {
    clock.now += 1;
    EXPECT_EQ(update(), 0.0);
    while (seed.has_datagram()) seed_reports += seed.receive(0).size() == 460u ? 1 : 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(55));
  }
  EXPECT_EQ(m.network.reciever_to_be_binded, 1);
  EXPECT_EQ(seed_reports, kHeldUpdates);
  // The sends gave the module's socket a port of the system's choosing.
  EXPECT_NE(m.sockets.local_port(m.network.udp_socket), 0);
  EXPECT_EQ(clock.pauses, 11);  // one burst, in the first update after the teardown

  // Released: the next update binds the port and serves a requester.
  holder.reset();
  update();
  ASSERT_EQ(m.network.reciever_to_be_binded, 0);
  EXPECT_EQ(m.sockets.local_port(m.network.udp_socket), kProtocolPort);
  EXPECT_EQ(clock.pauses, 11);
  const LoopbackSocket requester = LoopbackSocket::peer();
  requester.send_to_module(message(kMessageUnicastRequest, 4));
  ASSERT_TRUE(testing::readable(m.network.udp_socket, testing::kLoopbackWaitMs));
  update();
  EXPECT_EQ(requester.receive().size(), 460u);
}

TEST_F(BusyPortSocketTest, CommandAndRequestSentWhileTheLinkIsOffAreHandledOnceItIsOn) {
  ORBITUNE_REQUIRE_ISOLATED_NETWORK();
  update();
  ASSERT_EQ(m.network.reciever_to_be_binded, 0);
  link_toggle_click(m);
  EXPECT_EQ(update(), 2.0);
  const LoopbackSocket early = LoopbackSocket::peer();
  early.send_to_module(message(kMessageUnicastRequest, 4));
  std::vector<std::uint8_t> command = message(kMessageRemotePosition, 460);
  store_le_u32(&command[364], 0x00000010);  // ap_set: hdgdial
  store_le_f32(&command[168], 270.0f);
  early.send_to_module(command);
  ASSERT_TRUE(testing::readable(m.network.udp_socket, testing::kLoopbackWaitMs));
  EXPECT_EQ(update(), 2.0);  // still off: nothing is read
  EXPECT_TRUE(host.key_events().empty());
  EXPECT_FALSE(early.has_datagram());

  link_toggle_click(m);
  EXPECT_EQ(update(), 1.0);  // the first enabled update applies the command
  EXPECT_EQ(host.key_events().size(), 1u);
  EXPECT_FALSE(testing::readable(m.network.udp_socket, 0));
  // and registered the requester, which got that update's report.
  EXPECT_EQ(early.receive().size(), 460u);
}

TEST_F(BusyPortSocketTest, EachOfSixShortLivedRequestersOfOneAddressIsServedAtOnce) {
  ORBITUNE_REQUIRE_ISOLATED_NETWORK();
  update();
  ASSERT_EQ(m.network.reciever_to_be_binded, 0);
  // A companion tool run six times in a row from one machine: each run asks
  // from a new port, takes one report and ends, long before its place would
  // expire.
  for (int run = 0; run < 6; ++run) {
    SCOPED_TRACE(run);
    const LoopbackSocket requester = LoopbackSocket::peer();
    requester.send_to_module(message(kMessageUnicastRequest, 4));
    ASSERT_TRUE(testing::readable(m.network.udp_socket, testing::kLoopbackWaitMs));
    update();
    EXPECT_EQ(requester.receive().size(), 460u);
    update();
  }
  // Four places at most for the address: the last four runs.
  EXPECT_EQ(m.network.peer_count, kMaxRequestedPeersPerAddress);
}

}  // namespace
}  // namespace orbitune
