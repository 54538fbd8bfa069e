// The network transport's state: the one UDP socket, where it sends, and the
// list of unicast peers with the index that finds them.
#pragma once

#include <cstdint>

#include "platform/platform.h"
#include "protocol/messages.h"

namespace orbitune {

inline constexpr int kMaxSeedPeers = 100;
// Requested peers allowed beyond the seed peers: bounds what strangers on the
// network can make the module allocate and send to.
inline constexpr int kMaxRequestedPeers = 64;
// Requested peers allowed per IPv4 address: one address must not take every
// requested place. A request from a further port of the address replaces the
// address's stalest requested peer. Seed peers are exempt.
inline constexpr int kMaxRequestedPeersPerAddress = 4;
// Datagrams handled per poll: a flood must not hold the host's update thread.
inline constexpr int kMaxDatagramsPerPoll = 256;
inline constexpr int kMaxDatagramBytes = 1500;
inline constexpr int kReceiveBufferBytes = 2048;
inline constexpr float kPeerTimeToLive = 1200.0f;
inline constexpr int kSetupAttempts = 11;
inline constexpr const char* kSeedFileName = "orbitune.ini";

struct UnicastPeer {
  Ipv4SocketAddress address;  // where datagrams for this peer go
  float ttl;                  // remaining lifetime in enabled update cycles
  UnicastPeer* next;
  // The register_seed_peers round that last named this peer, 0 for a peer
  // that only ever requested: a seed peer never counts against the
  // per-address bound on requested peers.
  std::uint32_t seed_round = 0;
  bool indexed = false;  // found through NetworkState::peer_index
};

// The peer index: an open-addressed hash table (linear probing, keyed by the
// address alone so that the ports of one address lie in one run) over the
// nodes of the list, so that registering a peer finds it without walking the
// list. Fixed in size inside the state: the steady cycle never allocates.
inline constexpr int kPeerIndexSlots = 512;
// Filled at most to three quarters; a node beyond that (only a seed peer can
// get there: requested peers are bounded far below) stays unindexed and is
// found by walking the list.
inline constexpr int kPeerIndexMaxEntries = kPeerIndexSlots / 4 * 3;
static_assert((kPeerIndexSlots & (kPeerIndexSlots - 1)) == 0);
static_assert(kPeerIndexMaxEntries > 2 * kMaxSeedPeers + kMaxRequestedPeers);
struct PeerIndexSlot {
  std::uint32_t address_be;  // as in the node
  std::uint16_t port_be;     // as in the node
  UnicastPeer* node;         // null: the slot is free
};

struct NetworkState {
  SocketHandle udp_socket = kNoSocket;
  std::int32_t reciever_to_be_binded = 1;  // 1: the receiver still has to be bound
  Ipv4SocketAddress multicast_destination{};
  Ipv4SocketAddress receive_address{};
  UnicastPeer* unicast_peers = nullptr;  // in join order
  std::int32_t peer_count = 0;           // nodes in unicast_peers
  Ipv4SocketAddress seed_peers[kMaxSeedPeers]{};
  std::int32_t seed_peer_count = 0;
  // Distinct addresses among the seed peers, as register_seed_peers last
  // found them: the places the bound on the list keeps for seed peers.
  std::int32_t seed_address_count = 0;
  std::uint32_t seed_round = 0;  // register_seed_peers calls so far
  PeerIndexSlot peer_index[kPeerIndexSlots]{};
  std::int32_t indexed_peers = 0;    // slots in use
  std::int32_t unindexed_peers = 0;  // listed nodes that the index could not take
  // 1 once bind_receiver has spent its retry burst on this socket: while the
  // port stays busy, later calls make one attempt without a pause.
  std::int32_t bind_burst_spent = 0;

  NetworkState() = default;
  NetworkState(const NetworkState&) = delete;
  NetworkState& operator=(const NetworkState&) = delete;
  ~NetworkState() {
    while (unicast_peers != nullptr) {
      UnicastPeer* next = unicast_peers->next;
      delete unicast_peers;
      unicast_peers = next;
    }
  }
};

}  // namespace orbitune
