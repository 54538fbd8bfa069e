// One decoder for every datagram the tool receives: each subcommand, output
// and fuzz target goes through decode_datagram, so a message is read the same
// way wherever it is shown.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "protocol/messages.h"
#include "protocol/position_packet.h"
#include "protocol/route_packet.h"

namespace orbitune::peer {

// The tool's names for the message IDs it sends and shows.
inline constexpr std::int32_t kPositionMessageId = kMessagePosition;
inline constexpr std::int32_t kCommandMessageId = kMessageRemotePosition;
inline constexpr std::int32_t kUnicastRequestMessageId = kMessageUnicastRequest;
using orbitune::kProtocolPort;

// Larger than any datagram of the protocol; like the module, a short message
// reads with zeros where it ends.
inline constexpr std::size_t kReceiveBuffer = 2048;

using PositionImage = std::array<std::uint8_t, kPositionPacketBytes>;

enum class DatagramKind {
  position,  // message ID 1
  route,     // message ID 2
  oversize,  // longer than any message of the protocol
  other,     // empty, or an ID this tool does not show
};

struct DecodedDatagram {
  DatagramKind kind = DatagramKind::other;
  std::int32_t message_id = 0;  // 0 for an empty datagram
  // position: the record as received, zero-filled past a short datagram's end.
  PositionImage image{};
  PositionPacket position;
  RoutePacket route;  // route: the header and the points it carries
};

// Any bytes, any length: never reads past `length`.
DecodedDatagram decode_datagram(const std::uint8_t* bytes, std::size_t length, bool truncated);

}  // namespace orbitune::peer
