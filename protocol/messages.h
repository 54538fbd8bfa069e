// What every datagram of the link shares: where it is sent, how it starts, and
// the message IDs and version that tell a receiver what follows.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/socket_address.h"

namespace orbitune {

// Every datagram in both directions goes to or from this UDP port.
inline constexpr std::uint16_t kProtocolPort = 2424;
// The group gets every 20th position report and every route report, whether
// or not peers have asked for unicast: a listener that never asks still sees
// the aircraft and its plan.
inline constexpr Ipv4SocketAddress kMulticastGroup =
    make_ipv4_address(239, 224, 224, 1, kProtocolPort);

// The message ID is the first field of every datagram, an int32, little-endian.
// A receiver reads the bytes a short datagram lacks as zeros, so the unicast
// request can be a single byte of 16.
inline constexpr std::size_t kMessageIdOffset = 0;

// Message IDs.
inline constexpr std::int32_t kMessagePosition = 1;         // module -> peers, position record
inline constexpr std::int32_t kMessageRoute = 2;            // module -> peers, route record
inline constexpr std::int32_t kMessageRemotePosition = 4;   // peer -> module, a command
inline constexpr std::int32_t kMessageRemoteRoute = 8;      // peer -> module, ignored
inline constexpr std::int32_t kMessageUnicastRequest = 16;  // peer -> module, "send to me"
// The route record's own name for its ID, kept for its users.
inline constexpr std::int32_t kRouteMessageId = kMessageRoute;

// Second word of every position and route message the module sends; a
// receiver ignores it.
inline constexpr std::int32_t kPositionVersion = 0x10020310;
// The route record carries the same version under its own name.
inline constexpr std::int32_t kRouteVersion = kPositionVersion;

}  // namespace orbitune
