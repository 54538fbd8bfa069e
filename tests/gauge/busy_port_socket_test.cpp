// Whole update cycles over the system's sockets, on loopback inside the
// private test namespace: a port held by another program, and datagrams sent
// while the link is off (issue 12, items 1 and 3). The clock is the fake one,
// so the set-up pauses are counted, never waited for.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "gauge/module.h"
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

TEST_F(BusyPortSocketTest, RequestSentWhileTheLinkIsOffIsDiscardedAndALaterOneServed) {
  ORBITUNE_REQUIRE_ISOLATED_NETWORK();
  update();
  ASSERT_EQ(m.network.reciever_to_be_binded, 0);
  link_toggle_click(m);
  update();  // disabled
  const LoopbackSocket early = LoopbackSocket::peer();
  early.send_to_module(message(kMessageUnicastRequest, 4));
  ASSERT_TRUE(testing::readable(m.network.udp_socket, testing::kLoopbackWaitMs));
  link_toggle_click(m);
  update();  // the first enabled update: the queue is dropped before the poll
  EXPECT_EQ(m.network.unicast_peers, nullptr);
  EXPECT_FALSE(early.has_datagram());

  const LoopbackSocket later = LoopbackSocket::peer();
  later.send_to_module(message(kMessageUnicastRequest, 4));
  ASSERT_TRUE(testing::readable(m.network.udp_socket, testing::kLoopbackWaitMs));
  update();
  EXPECT_EQ(later.receive().size(), 460u);
  EXPECT_FALSE(early.has_datagram());
}

}  // namespace
}  // namespace orbitune
