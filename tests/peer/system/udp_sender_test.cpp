// The relay's send-only socket on loopback, inside the private network
// namespace: exact datagrams in order, and SO_BROADCAST as asked for.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/isolated_network.h"
#include "tests/support/loopback_socket.h"
#include "tools/peer/system/peer_socket.h"

namespace orbitune::peer {
namespace {

using orbitune::testing::LoopbackSocket;

constexpr std::uint32_t kLoopback = 0x7F000001;
constexpr std::uint32_t kBroadcast = 0xFFFFFFFF;

TEST(UdpSender, SendsExactDatagramsInOrder) {
  ORBITUNE_REQUIRE_ISOLATED_NETWORK();
  const LoopbackSocket tablet = LoopbackSocket::peer();
  UdpSender sender(false);
  const Endpoint to{kLoopback, tablet.port()};
  const std::vector<std::uint8_t> frame = {0x7E, 0x00, 0x81, 0x41, 0xDB, 0xD0,
                                           0x08, 0x02, 0xB3, 0x8B, 0x7E};
  ASSERT_TRUE(sender.send_to(to, frame).sent);
  ASSERT_TRUE(sender.send_to(to, std::string_view("XATTOrbiTune,271.50,2.5,-10.3")).sent);
  ASSERT_TRUE(sender.send_to(to, std::span<const std::uint8_t>()).sent);  // empty is a datagram

  EXPECT_EQ(tablet.receive(), frame);
  const auto text = tablet.receive();
  EXPECT_EQ(std::string(text.begin(), text.end()), "XATTOrbiTune,271.50,2.5,-10.3");
  EXPECT_TRUE(orbitune::testing::readable(tablet.fd(), orbitune::testing::kLoopbackWaitMs));
  EXPECT_TRUE(tablet.receive(0).empty());
  EXPECT_FALSE(tablet.has_datagram());
}

TEST(UdpSender, BroadcastOnlyWhenAskedFor) {
  ORBITUNE_REQUIRE_ISOLATED_NETWORK();
  EXPECT_FALSE(UdpSender(false).broadcast_allowed());
  EXPECT_TRUE(UdpSender(true).broadcast_allowed());
  // Recognised without sending anything.
  EXPECT_TRUE(is_broadcast_destination(Endpoint{kBroadcast, 4000}));
  EXPECT_FALSE(is_broadcast_destination(Endpoint{kLoopback, 4000}));
}

}  // namespace
}  // namespace orbitune::peer
