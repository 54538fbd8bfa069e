// The IPv4/UDP framing of recorded datagrams, both ways: the headers a
// recording wraps each received payload in (the socket hands over only the
// payload), and the reading of captured frames back into UDP payloads for
// replay. Pure functions over bytes; pcap_file.h does the file formats.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "tools/peer/system/peer_socket.h"

namespace orbitune::peer {

inline constexpr std::size_t kIpv4UdpHeaderBytes = 28;  // 20 of IPv4 without options, 8 of UDP

// IPv4 and UDP headers for a payload of `payload_length` bytes (its length on
// the wire, also when fewer bytes were kept) from `from` to `to`: time to live
// 64, no fragmenting, a correct header checksum, and UDP checksum 0 ("none",
// which IPv4 allows). A payload too long for one datagram is recorded as the
// longest one.
std::array<std::uint8_t, kIpv4UdpHeaderBytes> ipv4_udp_header(const Endpoint& from,
                                                              const Endpoint& to,
                                                              std::size_t payload_length);

// The ones'-complement sum IPv4 uses for its header checksum; a header whose
// checksum field is filled in sums to 0.
std::uint16_t ipv4_header_checksum(std::span<const std::uint8_t> header);

// The link types a replay reads, from the number a capture file gives
// (pcap_file.h): also 12 and 14, the values of raw IP in memory that some
// writers put in files.
enum class LinkType {
  raw_ipv4,
  ethernet,
  linux_cooked,
  linux_cooked_v2,
  bsd_loopback,
  unsupported
};
LinkType link_type_of(std::uint32_t link_type);

struct UdpPayload {
  Endpoint from, to;
  std::span<const std::uint8_t> bytes;  // inside the frame
};

enum class FrameSkip {
  not_ipv4,    // another network protocol (ARP, IPv6, ...)
  not_udp,     // IPv4 but TCP, ICMP, ...
  fragment,    // one piece of a fragmented datagram
  incomplete,  // the capture kept fewer bytes than the headers or the payload
};

struct FrameReading {
  std::optional<UdpPayload> payload;
  FrameSkip skip = FrameSkip::not_ipv4;  // why not, when no payload
};

// One captured frame of `link` type, `frame` being the bytes the capture
// kept. Never reads outside `frame`.
FrameReading read_udp_frame(LinkType link, std::span<const std::uint8_t> frame);

}  // namespace orbitune::peer
