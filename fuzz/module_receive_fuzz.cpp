// The module's whole update cycle over the tests' fake host, sockets and
// clock, driven by a sequence of operations: datagrams from a handful of
// loopback senders, failed receives, host values of any bit pattern, clicks,
// the kill service and the passing of time. After every update it checks
// what a host and the peers rely on:
//   * every key event the module sent is one the emulated aircraft knows,
//     that is, one of the events the commands map to;
//   * the peer list is a well-formed list within its bounds: no address
//     twice, a lifetime in (0, 1200], seed peers at its head, at most 64
//     requested peers beyond the distinct seed peers and at most 4 of them
//     per IPv4 address (seed peers not counted), none at port 0;
//   * an update with the link off reads nothing, and an enabled update that
//     polls drains the queue, up to one poll's worth: what waited while the
//     link was off is handled then, not later and not lost;
//   * every datagram went to the group or to a listed peer, with the length
//     of a position or a route message;
//   * no socket call was made on a handle the module had closed.
// Sanitizers catch the rest (float-to-int conversions of host values out of
// range included).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>

#include "fuzz/fuzz_input.h"
#include "fuzz/scratch_directory.h"
#include "gauge/update_cycle.h"
#include "module/module.h"
#include "net/network.h"
#include "position/position_sampler.h"
#include "protocol/position_packet.h"
#include "protocol/route_packet.h"
#include "tests/support/fake_host.h"
#include "tests/support/fake_platform.h"
#include "tools/host/aircraft.h"

namespace orbitune::fuzz {
namespace {

using testing::describe;
using testing::FakeClock;
using testing::FakeHost;
using testing::FakeSockets;

constexpr const char* kExpressions[] = {
    "(A:ADF ACTIVE FREQUENCY:1, KHz)", "(A:AIRSPEED INDICATED,knots)", "(A:AIRSPEED TRUE,knots)",
    "(A:BAROMETER PRESSURE,Milibars)", "(A:GPS DRIVES NAV1,Bool)",     "(A:GROUND VELOCITY,knots)",
    "(A:KOHLSMAN SETTING HG, inHg)",   "(A:PLANE ALTITUDE,Feet)",      "(A:TOTAL WEIGHT,Pounds)",
    "(E:ZULU TIME,Seconds)",
};

// Seed peers at 127.0.0.1, twice, and 127.0.0.2.
void write_seed_file() {
  std::FILE* f = std::fopen(kSeedFileName, "wb");
  if (f == nullptr) std::abort();
  std::fputs("# seeds\n127.0.0.1\n127.0.0.1\n127.0.0.2\n", f);
  std::fclose(f);
}

void fail(const char* what, const std::string& detail = "") {
  std::fprintf(stderr, "module_receive_fuzz: %s %s\n", what, detail.c_str());
  std::abort();
}

// An address and port as one number, as the module compares them.
std::uint64_t key(const Ipv4SocketAddress& a) {
  return (std::uint64_t{a.address_be} << 16) | a.port_be;
}

void check_after_update(Module& m, FakeHost& host, FakeSockets& sockets) {
  static host::Aircraft judge;  // only asked whether it knows an event
  for (const auto& [id, value] : host.key_events()) {
    if (!judge.trigger_key_event(id, value)) fail("unknown key event", std::to_string(id));
  }

  const NetworkState& net = m.network;
  // The seed file names an address twice: the list holds it once.
  std::vector<std::uint64_t> seeds;
  for (int i = 0; i < net.seed_peer_count; ++i) {
    const std::uint64_t a = key(net.seed_peers[i]);
    if (std::find(seeds.begin(), seeds.end(), a) == seeds.end()) seeds.push_back(a);
  }
  std::set<std::uint64_t> listed;
  std::size_t count = 0;
  for (const UnicastPeer* p = net.unicast_peers; p != nullptr; p = p->next) {
    // Seeds are registered at the first poll: from then on they lead the list.
    if (count < seeds.size() && key(p->address) != seeds[count])
      fail("seed peer not at its place", describe(p->address));
    if (!listed.insert(key(p->address)).second) fail("peer twice", describe(p->address));
    if (!(p->ttl > 0.0f && p->ttl <= kPeerTimeToLive)) fail("peer lifetime", describe(p->address));
    // No reply can reach port 0.
    if (p->address.port_be == 0) fail("peer at port 0", describe(p->address));
    ++count;
  }
  if (count != static_cast<std::size_t>(net.peer_count)) fail("peer_count differs from the list");
  // The places beyond the seeds are kept per distinct seed peer.
  if (count > seeds.size() + kMaxRequestedPeers) fail("peer list over its bound");
  std::map<std::uint32_t, int> requested_per_address;
  for (const UnicastPeer* p = net.unicast_peers; p != nullptr; p = p->next) {
    if (std::find(seeds.begin(), seeds.end(), key(p->address)) != seeds.end()) continue;
    if (++requested_per_address[p->address.address_be] > kMaxRequestedPeersPerAddress)
      fail("requested peers of one address over their bound", describe(p->address));
  }

  for (const FakeSockets::Sent& s : sockets.sent) {
    const bool to_group = key(s.to) == key(kMulticastGroup);
    if (!to_group && listed.count(key(s.to)) == 0) fail("sent to a stranger", describe(s.to));
    const std::size_t n = s.bytes.size();
    const bool route = n >= kRoutePacketHeaderBytes &&
                       (n - kRoutePacketHeaderBytes) % kRoutePointStride == 0 &&
                       n <= kRoutePacketMaxBytes;
    if (n != kPositionPacketBytes && !route) fail("datagram length", std::to_string(n));
  }
  if (!sockets.misuse.empty()) fail("socket misuse", sockets.misuse.front());
}

}  // namespace
}  // namespace orbitune::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orbitune;
  using namespace orbitune::fuzz;
  const InScratchDirectory scratch;
  write_seed_file();
  FuzzInput in(data, size);
  FakeHost host;
  FakeSockets sockets;
  FakeClock clock;
  Module m{host, sockets, clock};
  ElementHeader icon{};
  int updates = 0;
  // Bounded so that one input stays quick. A peer's 1200-update lifetime is
  // beyond it: its expiry is left to the unit tests.
  while (!in.empty() && updates < 300) {
    const std::uint8_t op = in.byte();
    switch (op % 8) {
      case 0:
      case 1: {  // a datagram from one of 8 addresses and a chosen port
        const std::uint8_t host_byte = 1 + (op >> 3) % 8;
        const std::uint16_t port = in.u16();
        const std::size_t length = in.u16() % 1600;
        std::vector<std::uint8_t> bytes = in.bytes(length);
        // Often a known message ID, so the fuzzer reaches the handlers soon.
        if (op & 0x80 && bytes.size() >= 4) {
          bytes[0] = (op >> 3) & 1 ? kMessageRemotePosition : kMessageUnicastRequest;
          bytes[1] = bytes[2] = bytes[3] = 0;
        }
        sockets.queue(std::move(bytes), make_ipv4_address(127, 0, 0, host_byte, port));
        break;
      }
      case 2:
        sockets.queue_failure((op >> 3) & 1 ? ReceiveStatus::dropped : ReceiveStatus::error);
        break;
      case 3:
        host.set_var(kSampledVarTokens[in.byte() % kSampledVarCount], in.f64());
        break;
      case 4: {
        const char* text = kExpressions[in.byte() % std::size(kExpressions)];
        if ((op >> 3) & 1) {
          host.set_expression(text, in.f64());
        } else {
          host.set_expression_i32(text, static_cast<std::int32_t>(in.u16() | (in.u16() << 16)));
        }
        break;
      }
      case 5:
        (op >> 3) & 1 ? (void)link_toggle_click(m) : gauge_service(m, kServiceKillGauge);
        break;
      case 6:
        clock.now += in.byte();
        break;
      default: {  // one or more updates
        const int n = 1 + (op >> 3) % 8;
        for (int i = 0; i < n; ++i) {
          const bool off = m.link.orbitunestatus == kLinkDisabled;
          // Bound before the update: this update polls, whatever the link's
          // state in the updates before it.
          const bool polls =
              !off && m.network.udp_socket >= 0 && m.network.reciever_to_be_binded == 0;
          const std::size_t queued_before = sockets.queued();
          const double shown = link_icon_update(m, &icon);
          if (!(shown == 0.0 || shown == 1.0 || shown == 2.0 || shown == 3.0))
            fail("icon number", std::to_string(shown));
          ++updates;
          if (polls && queued_before <= static_cast<std::size_t>(kMaxDatagramsPerPoll) &&
              sockets.queued() != 0)
            fail("datagrams left queued after a poll", std::to_string(sockets.queued()));
          if (off && sockets.queued() != queued_before)
            fail("a datagram was read while the link was off");
          check_after_update(m, host, sockets);
          host.clear_calls();
          sockets.sent.clear();
        }
        break;
      }
    }
  }
  return 0;
}
