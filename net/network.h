// Network transport: the one UDP socket, the send paths, the receive poll and
// the registry of unicast peers.
#pragma once

#include <cstdint>

#include "module/network_state.h"
#include "platform/platform.h"

namespace orbitune {

struct Module;

// UDP endpoint.
std::int32_t open_udp_socket(Module& m);
std::int32_t bind_receiver(Module& m);
void close_udp_socket(Module& m);

// Send paths: `message` begins with its message ID; the length comes from it.
std::int32_t send_multicast(Module& m, const std::uint8_t* message);
std::int32_t send_unicast(Module& m, const std::uint8_t* message);

// Receive and dispatch; 1 when the last command-or-request datagram of this
// poll was a command.
std::int32_t poll_receive(Module& m);

// Unicast peer registry.
void register_peer(Module& m, Ipv4SocketAddress address);
void age_peers(Module& m);
std::int32_t load_seed_peers(Module& m);

}  // namespace orbitune
