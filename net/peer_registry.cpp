// The list of unicast peers: seed peers from the configuration file and peers
// that asked for datagrams, each living 1200 enabled updates after its last
// registration. The list keeps join order; an index beside it finds a peer
// without walking the list, so that the seed peers re-registered at every
// poll cost a lookup each, not a walk each.
#include "net/peer_registry.h"

#include <cstdio>
#include <new>

#include "module/module.h"
#include "net/network.h"
#include "net/seed_file.h"

namespace orbitune {
namespace {

inline constexpr std::uint32_t kIndexMask = kPeerIndexSlots - 1;
inline constexpr int kIndexBits = 9;
static_assert((1 << kIndexBits) == kPeerIndexSlots);

bool same_peer(const Ipv4SocketAddress& a, const Ipv4SocketAddress& b) {
  // Compared as stored, in network byte order; the family and the padding
  // bytes play no part.
  return a.address_be == b.address_be && a.port_be == b.port_be;
}

// Where the run of an address begins: multiplicative hashing of the stored
// address, so that neighbouring addresses spread over the table.
std::uint32_t home_slot(std::uint32_t address_be) {
  return (address_be * 0x9E3779B9u) >> (32 - kIndexBits);
}

// Index of the slot holding `address`, or -1.
int find_slot(const NetworkState& net, const Ipv4SocketAddress& address) {
  // Ends at a free slot: the table is never more than three quarters full.
  for (std::uint32_t i = home_slot(address.address_be);; i = (i + 1) & kIndexMask) {
    const PeerIndexSlot& slot = net.peer_index[i];
    if (slot.node == nullptr) return -1;
    if (slot.address_be == address.address_be && slot.port_be == address.port_be) {
      return static_cast<int>(i);
    }
  }
}

UnicastPeer* find_peer(const NetworkState& net, const Ipv4SocketAddress& address) {
  const int slot = find_slot(net, address);
  if (slot >= 0) return net.peer_index[slot].node;
  if (net.unindexed_peers == 0) return nullptr;
  for (UnicastPeer* peer = net.unicast_peers; peer != nullptr; peer = peer->next) {
    if (!peer->indexed && same_peer(peer->address, address)) return peer;
  }
  return nullptr;
}

void index_peer(NetworkState& net, UnicastPeer* node) {
  if (net.indexed_peers >= kPeerIndexMaxEntries) {
    node->indexed = false;
    ++net.unindexed_peers;
    return;
  }
  std::uint32_t i = home_slot(node->address.address_be);
  while (net.peer_index[i].node != nullptr) i = (i + 1) & kIndexMask;
  net.peer_index[i] = PeerIndexSlot{node->address.address_be, node->address.port_be, node};
  node->indexed = true;
  ++net.indexed_peers;
}

void unindex_peer(NetworkState& net, const UnicastPeer* node) {
  if (!node->indexed) {
    --net.unindexed_peers;
    return;
  }
  int found = find_slot(net, node->address);
  if (found < 0) return;  // cannot happen: an indexed node has its slot
  // Backward-shift deletion: later entries of the run move up into the hole
  // unless their own run begins after it, so every lookup still ends at the
  // first free slot without tombstones.
  std::uint32_t hole = static_cast<std::uint32_t>(found);
  for (std::uint32_t j = (hole + 1) & kIndexMask; net.peer_index[j].node != nullptr;
       j = (j + 1) & kIndexMask) {
    const std::uint32_t home = home_slot(net.peer_index[j].address_be);
    const bool stays = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
    if (!stays) {
      net.peer_index[hole] = net.peer_index[j];
      hole = j;
    }
  }
  net.peer_index[hole].node = nullptr;
  --net.indexed_peers;
}

// Requested (non-seed) peers listed at `address_be`, whatever their ports.
// Every requested peer is indexed, and all of one address lie in one run.
int requested_at_address(const NetworkState& net, std::uint32_t address_be) {
  int count = 0;
  for (std::uint32_t i = home_slot(address_be); net.peer_index[i].node != nullptr;
       i = (i + 1) & kIndexMask) {
    const PeerIndexSlot& slot = net.peer_index[i];
    if (slot.address_be == address_be && slot.node->seed_round == 0) ++count;
  }
  return count;
}

// Links `node` in at the tail and indexes it.
void link_at_tail(NetworkState& net, UnicastPeer* node) {
  UnicastPeer** tail = &net.unicast_peers;
  while (*tail != nullptr) tail = &(*tail)->next;
  *tail = node;
  index_peer(net, node);
}

// Appends a new node at the tail; null when memory is short (dropped quietly:
// the peer's next request, or the next poll for a seed, tries again).
UnicastPeer* append_peer(NetworkState& net, const Ipv4SocketAddress& address) {
  UnicastPeer* node = new (std::nothrow) UnicastPeer{address, kPeerTimeToLive, nullptr};
  if (node == nullptr) return nullptr;
  ++net.peer_count;
  link_at_tail(net, node);
  return node;
}

// Gives the place of the address's requested peer with the least lifetime
// left (the first in join order among equals) to `address`, which joins at
// the tail as a new peer. The node is reused, so no allocation can fail here.
void replace_stalest_at_address(NetworkState& net, const Ipv4SocketAddress& address) {
  UnicastPeer** stalest = nullptr;
  for (UnicastPeer** link = &net.unicast_peers; *link != nullptr; link = &(*link)->next) {
    const UnicastPeer* peer = *link;
    if (peer->seed_round != 0 || peer->address.address_be != address.address_be) continue;
    if (stalest == nullptr || peer->ttl < (*stalest)->ttl) stalest = link;
  }
  if (stalest == nullptr) return;  // cannot happen: the caller counted them
  UnicastPeer* node = *stalest;
  *stalest = node->next;
  unindex_peer(net, node);
  *node = UnicastPeer{address, kPeerTimeToLive, nullptr};
  link_at_tail(net, node);
}

}  // namespace

void register_peer(Module& m, Ipv4SocketAddress address) {
  NetworkState& net = m.network;
  // Nothing sent to port 0 can arrive, and such a peer would only take a
  // place from one that can be reached.
  if (address.port_be == 0) return;
  if (UnicastPeer* peer = find_peer(net, address)) {
    // A refresh keeps the node's place, so peers stay in join order.
    peer->ttl = kPeerTimeToLive;
    return;
  }
  // One address may not take the requested places from everyone else. Its
  // newest port is the live one, though: a tool run again from the same
  // machine asks from a new port while its earlier runs' places have not yet
  // expired. So the newcomer takes the place of the stalest of them, which
  // keeps the address's count (and the list's length) as it is.
  if (requested_at_address(net, address.address_be) >= kMaxRequestedPeersPerAddress) {
    replace_stalest_at_address(net, address);
    return;
  }
  // Refuse a new node once the list holds every seed peer's place plus
  // kMaxRequestedPeers. Anyone on the network can send requests from ever
  // new addresses; each node costs memory, a datagram per update and a step
  // in every walk, so strangers must not be able to grow the list without
  // limit. The places are kept per distinct seed peer: a seed file naming
  // one address many times keeps one place for it.
  if (net.peer_count >= net.seed_address_count + kMaxRequestedPeers) return;
  // Never reached while the bound above holds; a requested peer is always
  // indexed, so that the count per address sees it.
  if (net.indexed_peers >= kPeerIndexMaxEntries) return;
  append_peer(net, address);
}

void register_seed_peers(Module& m) {
  NetworkState& net = m.network;
  // A fresh round number marks the nodes that this table names, so that a
  // repeated entry is seen as the same peer and counted once.
  if (++net.seed_round == 0) net.seed_round = 1;
  std::int32_t distinct = 0;
  for (int i = 0; i < net.seed_peer_count; ++i) {
    const Ipv4SocketAddress& seed = net.seed_peers[i];
    UnicastPeer* peer = find_peer(net, seed);
    if (peer != nullptr) {
      peer->ttl = kPeerTimeToLive;
      if (peer->seed_round == net.seed_round) continue;  // named before in this table
    } else {
      // Unlike a stranger's request, a seed peer is never refused for lack
      // of room.
      peer = append_peer(net, seed);
    }
    ++distinct;
    if (peer != nullptr) peer->seed_round = net.seed_round;
  }
  net.seed_address_count = distinct;
}

void age_peers(Module& m) {
  NetworkState& net = m.network;
  // One pass: every node loses one update, and those that reach zero are
  // unlinked, the rest keeping their order.
  UnicastPeer** link = &net.unicast_peers;
  while (*link != nullptr) {
    UnicastPeer* peer = *link;
    peer->ttl = peer->ttl - 1.0f;
    if (peer->ttl <= 0.0f) {
      *link = peer->next;
      unindex_peer(net, peer);
      delete peer;
      --net.peer_count;
    } else {
      link = &peer->next;
    }
  }
}

std::int32_t load_seed_peers(Module& m) {
  NetworkState& net = m.network;
  // Only a regular file, opened without waiting for anyone (platform layer).
  std::FILE* file = open_text_file_for_reading(kSeedFileName);
  if (file == nullptr) return 0;
  // The reader numbers the addresses 0..99 in file order: their places in
  // the table.
  const SeedLineHandler store = [](void* context, const SeedLine& line) {
    if (line.outcome != SeedLineOutcome::address) return;
    Ipv4SocketAddress& seed = static_cast<NetworkState*>(context)->seed_peers[line.seed_index];
    seed = make_ipv4_address(0, 0, 0, 0, kProtocolPort);
    seed.address_be = line.address_be;
  };
  const SeedTextReader reader = read_seed_file(file, store, &net);
  std::fclose(file);
  return reader.addresses;
}

}  // namespace orbitune
