// Whole update cycles over the real subsystems, with the host and the socket
// layer faked: one call log shared by both shows the order in which the cycle
// reaches the network, the host and the peers.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "gauge/update_cycle.h"
#include "module/module.h"
#include "protocol/little_endian.h"
#include "tests/route/gps_record.h"
#include "tests/support/fake_host.h"
#include "tests/support/fake_platform.h"

namespace orbitune {
namespace {

using testing::CallLog;
using testing::FakeClock;
using testing::FakeHost;
using testing::FakeSockets;
using testing::GpsRecord;

const Ipv4SocketAddress kPeer = make_ipv4_address(127, 0, 0, 1, 40001);

std::vector<std::uint8_t> message(std::int32_t id, std::size_t length) {
  std::vector<std::uint8_t> bytes(length, 0);  // length >= 4
  store_le_i32(bytes.data(), id);
  return bytes;
}

class ModuleCycleTest : public ::testing::Test {
 protected:
  ModuleCycleTest() {
    clock.log = &log;
    gps.set_plan_size(1);
    gps.set_waypoint(0, "KSEA", 47.45, -122.31, 131.0);
    host.set_named_record("FS2002 GPS DATA", gps.data());
  }

  double update() { return link_icon_update(m, &icon); }

  // Index of the first entry equal to `entry` at or after `from`, or -1.
  int find(const std::string& entry, std::size_t from = 0) const {
    const auto it =
        std::find(log.entries.begin() + static_cast<long>(from), log.entries.end(), entry);
    return it == log.entries.end() ? -1 : static_cast<int>(it - log.entries.begin());
  }

  CallLog log;
  FakeHost host{&log};
  FakeSockets sockets{&log};
  FakeClock clock;
  GpsRecord gps;
  Module m{host, sockets, clock};
  ElementHeader icon{};
};

TEST_F(ModuleCycleTest, FirstUpdateSetsUpTheSocketThenPollsThenSamples) {
  EXPECT_EQ(update(), 0.0);
  const std::vector<std::string> setup(log.entries.begin(), log.entries.begin() + 6);
  EXPECT_EQ(setup, (std::vector<std::string>{"startup", "socket", "setsockopt", "startup",
                                             "bind 0.0.0.0:2424", "poll"}));
  // Every module variable is refreshed before the first expression.
  EXPECT_EQ(log.entries[6], "lookup 0x41");
  EXPECT_EQ(log.starting_with("lookup").size(), 46u);
  EXPECT_LT(find("lookup 0x26"), find("execute (A:ATC ID,string)"));
  // No peer and not the 20th update: nothing is sent, no route is reported.
  EXPECT_TRUE(sockets.sent.empty());
  EXPECT_TRUE(log.starting_with("initialize_var_by_name").empty());
  EXPECT_TRUE(sockets.misuse.empty());
}

TEST_F(ModuleCycleTest, CommandIsAppliedBeforeTheSamplerAndReportedInTheSameUpdate) {
  update();
  sockets.queue(message(16, 4), kPeer);
  auto command = message(4, 460);
  store_le_u32(&command[364], 0x00000010);  // ap_set: hdgdial
  store_le_f32(&command[168], 270.0f);
  sockets.queue(command, kPeer);
  log.clear();

  EXPECT_EQ(update(), 1.0);
  const int key = find("key 0x101FA 270");
  ASSERT_GE(key, 0);
  EXPECT_LT(key, find("lookup 0x41"));
  // The peer that asked in this update gets this update's report.
  ASSERT_EQ(sockets.sent.size(), 1u);
  EXPECT_EQ(sockets.sent[0].bytes.size(), 460u);
  EXPECT_EQ(testing::describe(sockets.sent[0].to), "127.0.0.1:40001");
}

TEST_F(ModuleCycleTest, TwentiethUpdateSendsPositionToTheGroupThenTheRoute) {
  sockets.queue({16}, kPeer);  // a one-byte request reads as ID 16
  for (int i = 1; i <= 19; ++i) update();
  EXPECT_TRUE(log.starting_with("sendto 460 239.224.224.1:2424").empty());
  log.clear();
  sockets.sent.clear();

  update();
  std::vector<std::string> sends = log.starting_with("sendto");
  EXPECT_EQ(sends, (std::vector<std::string>{
                       "sendto 460 127.0.0.1:40001",     // position, unicast first
                       "sendto 460 239.224.224.1:2424",  // then the group
                       "sendto 52 239.224.224.1:2424",   // one-waypoint route, group first
                       "sendto 52 127.0.0.1:40001"}));
  EXPECT_LT(find("sendto 460 239.224.224.1:2424"), find("initialize_var_by_name FS2002 GPS DATA"));
}

TEST_F(ModuleCycleTest, TeardownClosesTheSocketAndALaterUpdateStartsOver) {
  update();
  const SocketHandle first = m.network.udp_socket;
  gauge_service(m, 12);
  EXPECT_EQ(sockets.closed, (std::vector<SocketHandle>{first}));
  EXPECT_EQ(m.flight_plan.gps_data, nullptr);

  log.clear();
  update();
  EXPECT_NE(m.network.udp_socket, first);
  EXPECT_EQ(find("socket"), 1);
  EXPECT_GE(find("bind 0.0.0.0:2424"), 0);
  EXPECT_TRUE(sockets.misuse.empty()) << sockets.misuse.front();
}

TEST_F(ModuleCycleTest, RequestedPeerExpiresAfterTwelveHundredEnabledUpdates) {
  update();
  sockets.queue(message(16, 4), kPeer);
  int received = 0;
  for (int i = 0; i < 1300; ++i) {
    sockets.sent.clear();
    update();
    received += static_cast<int>(
        std::count_if(sockets.sent.begin(), sockets.sent.end(), [](const FakeSockets::Sent& s) {
          return s.to.port_be == kPeer.port_be && s.bytes.size() == 460;
        }));
    if (i == 600) {  // switched off for a while: peers do not age
      link_toggle_click(m);
      for (int j = 0; j < 50; ++j) update();
      link_toggle_click(m);
    }
  }
  EXPECT_EQ(received, 1200);
  EXPECT_EQ(m.network.unicast_peers, nullptr);
}

// --- A port held by another program -----------------------------------------

TEST_F(ModuleCycleTest, BusyPortCostsOneRetryBurstThenOneAttemptPerUpdateWithoutPause) {
  sockets.bind_failures = -1;  // another program holds the port
  EXPECT_EQ(update(), 0.0);
  EXPECT_EQ(sockets.bind_calls, 11);
  EXPECT_EQ(clock.pauses, 11);  // the first bind after the socket is made keeps its burst
  for (int i = 0; i < 29; ++i) {
    clock.now += 1;
    EXPECT_EQ(update(), 0.0);  // never stale while unbound
    EXPECT_EQ(m.link.link_start_time, clock.now);
  }
  EXPECT_EQ(sockets.bind_calls, 11 + 29);  // one attempt per later update
  EXPECT_EQ(clock.pauses, 11);             // and no pause at all
  EXPECT_EQ(m.network.reciever_to_be_binded, 1);
  EXPECT_EQ(find("poll"), -1);

  // Freed: the next update binds, polls and serves a peer in that update.
  sockets.bind_failures = 0;
  sockets.queue(message(16, 4), kPeer);
  log.clear();
  EXPECT_EQ(update(), 0.0);
  EXPECT_EQ(m.network.reciever_to_be_binded, 0);
  EXPECT_EQ(clock.pauses, 11);
  EXPECT_LT(find("bind 0.0.0.0:2424"), find("poll"));
  ASSERT_FALSE(sockets.sent.empty());
  EXPECT_EQ(testing::describe(sockets.sent.back().to), "127.0.0.1:40001");
}

TEST_F(ModuleCycleTest, SocketThatSentWhileUnboundIsReplacedBeforeEachBindAttempt) {
  sockets.queue(message(16, 4), kPeer);
  update();  // bound, the peer listed
  gauge_service(m, kServiceKillGauge);
  sockets.bind_failures = -1;  // another program takes the port meanwhile
  sockets.sent.clear();
  update();  // a new socket, its bind burst spent in vain; the peer is served all the same
  ASSERT_EQ(sockets.sent.size(), 1u);
  EXPECT_EQ(clock.pauses, 11);

  // That send gave the socket a port: the next attempt is made on a fresh
  // socket with address reuse, and the report goes out on it.
  const SocketHandle used = m.network.udp_socket;
  log.clear();
  sockets.sent.clear();
  update();
  EXPECT_EQ(
      std::vector<std::string>(log.entries.begin(), log.entries.begin() + 5),
      (std::vector<std::string>{"startup", "close", "socket", "setsockopt", "bind 0.0.0.0:2424"}));
  EXPECT_EQ(sockets.closed.back(), used);
  EXPECT_NE(m.network.udp_socket, used);
  ASSERT_EQ(sockets.sent.size(), 1u);
  EXPECT_EQ(clock.pauses, 11);  // no pause: the burst stays spent

  // Freed: the next update binds (on yet another fresh socket) and polls.
  sockets.bind_failures = 0;
  log.clear();
  update();
  EXPECT_EQ(m.network.reciever_to_be_binded, 0);
  EXPECT_LT(find("bind 0.0.0.0:2424"), find("poll"));
  EXPECT_EQ(clock.pauses, 11);
  EXPECT_TRUE(sockets.misuse.empty()) << sockets.misuse.front();
}

TEST_F(ModuleCycleTest, AfterTeardownTheNewSocketGetsItsBurstAgain) {
  sockets.bind_failures = -1;
  update();
  update();
  EXPECT_EQ(clock.pauses, 11);
  gauge_service(m, kServiceKillGauge);
  update();  // a new socket: its first bind keeps the burst
  EXPECT_EQ(clock.pauses, 22);
  update();
  EXPECT_EQ(clock.pauses, 22);
  EXPECT_EQ(sockets.bind_calls, 11 + 1 + 11 + 1);
}

TEST_F(ModuleCycleTest, BindThatSucceedsWithinTheBurstPausesOnlyForItsFailures) {
  sockets.bind_failures = 3;
  update();
  EXPECT_EQ(clock.pauses, 3);
  EXPECT_EQ(m.network.reciever_to_be_binded, 0);
}

// --- Datagrams sent while the link is off ------------------------------------

TEST_F(ModuleCycleTest, CommandAndRequestQueuedWhileTheLinkIsOffAreHandledInTheFirstEnabledUpdate) {
  update();
  link_toggle_click(m);
  update();  // disabled
  auto command = message(4, 460);
  store_le_u32(&command[364], 0x00000010);  // ap_set: hdgdial
  store_le_f32(&command[168], 270.0f);
  sockets.queue(message(16, 4), kPeer);
  sockets.queue(command, kPeer);
  log.clear();
  EXPECT_EQ(update(), 2.0);  // still disabled: nothing is read
  EXPECT_EQ(sockets.queued(), 2u);
  EXPECT_EQ(find("poll"), -1);
  EXPECT_TRUE(host.key_events().empty());

  link_toggle_click(m);
  log.clear();
  EXPECT_EQ(update(), 1.0);  // the command, applied in this very update
  EXPECT_EQ(sockets.queued(), 0u);
  const int key = find("key 0x101FA 270");
  ASSERT_GE(key, 0);
  EXPECT_LT(key, find("lookup 0x41"));
  // The requester is registered in the same poll and gets this update's report.
  ASSERT_EQ(sockets.sent.size(), 1u);
  EXPECT_EQ(testing::describe(sockets.sent[0].to), "127.0.0.1:40001");
  EXPECT_EQ(sockets.sent[0].bytes.size(), 460u);
}

TEST_F(ModuleCycleTest, QueueLeftWhileTheLinkIsOffIsDrainedAPollsWorthAtATime) {
  update();
  link_toggle_click(m);
  update();
  for (int i = 0; i < 300; ++i) {
    sockets.queue(message(16, 4), make_ipv4_address(10, 0, static_cast<std::uint8_t>(i / 200),
                                                    static_cast<std::uint8_t>(1 + i % 200), 2424));
  }
  link_toggle_click(m);
  update();
  // The first enabled update takes one poll's worth; the rest wait for the
  // next update, as any backlog does.
  EXPECT_EQ(sockets.receives, kMaxDatagramsPerPoll);
  EXPECT_EQ(sockets.queued(), 300u - kMaxDatagramsPerPoll);
  EXPECT_EQ(m.network.peer_count, kMaxRequestedPeers);
  update();
  EXPECT_EQ(sockets.queued(), 0u);
  EXPECT_EQ(sockets.receives, 300);
}

}  // namespace
}  // namespace orbitune
