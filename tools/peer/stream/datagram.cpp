#include "tools/peer/stream/datagram.h"

#include <algorithm>

#include "protocol/little_endian.h"

namespace orbitune::peer {

DecodedDatagram decode_datagram(const std::uint8_t* bytes, std::size_t length, bool truncated) {
  DecodedDatagram d;
  if (truncated || length > kReceiveBuffer) {
    d.kind = DatagramKind::oversize;
    return d;
  }
  // The record decoders read whole records: give them a zero-filled copy.
  std::array<std::uint8_t, kReceiveBuffer> padded{};
  std::copy(bytes, bytes + length, padded.begin());
  d.message_id = length == 0 ? 0 : load_le_i32(padded.data());
  if (length > 0 && d.message_id == kPositionMessageId) {
    d.kind = DatagramKind::position;
    std::copy(padded.begin(), padded.begin() + kPositionPacketBytes, d.image.begin());
    d.position = decode_position_packet(d.image.data());
  } else if (length > 0 && d.message_id == kRouteMessageId) {
    d.kind = DatagramKind::route;
    d.route = decode_route_packet(padded.data(), length);
  }
  return d;
}

}  // namespace orbitune::peer
