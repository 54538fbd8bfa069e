/*
 * Finds UDP-over-IPv4 payloads inside captured frames and builds IPv4 and UDP headers for writing
 * them. link_type_of maps a file's link-type number, plus the raw values 12 and 14, onto a few
 * framings. read_udp_frame strips that framing and hands the packet to read_ipv4. read_ipv4
 * returns either the endpoints and a payload span into the frame, or a FrameSkip reason for the
 * caller to count. ipv4_udp_header goes the other way, using ipv4_header_checksum.
 */
#include "tools/peer/capture/pcap_packets.h"

#include <algorithm>

#include "tools/peer/capture/pcap_file.h"

namespace orbitune::peer {

namespace {

constexpr std::uint8_t kProtocolUdp = 17;
constexpr std::uint16_t kEtherTypeIpv4 = 0x0800;
constexpr std::uint16_t kEtherTypeVlan = 0x8100;
constexpr std::uint32_t kBsdFamilyInet = 2;  // AF_INET on every system that writes DLT_NULL

// Writes in network byte order: 0x1234 becomes 12 34. Bits of v above 16 are dropped.
void put16(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}

void put32(std::uint8_t* p, std::uint32_t v) {
  put16(p, v >> 16);
  put16(p + 2, v);
}

std::uint16_t get16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}

std::uint32_t get32(const std::uint8_t* p) {
  return std::uint32_t{get16(p)} << 16 | get16(p + 2);
}

FrameReading skipped(FrameSkip why) {
  FrameReading r;
  r.skip = why;
  return r;
}

FrameReading read_ipv4(std::span<const std::uint8_t> packet) {
  if (packet.empty()) return skipped(FrameSkip::incomplete);
  if (packet[0] >> 4 != 4) return skipped(FrameSkip::not_ipv4);
  // The header length is given in 32-bit words: 0x45 gives 20 bytes and 0x46 gives 24.
  const std::size_t header = std::size_t{packet[0] & 0x0Fu} * 4;
  if (header < 20 || packet.size() < header) return skipped(FrameSkip::incomplete);
  if (packet[9] != kProtocolUdp) return skipped(FrameSkip::not_udp);
  // More fragments, or a fragment offset: only a whole datagram is a payload.
  if ((get16(&packet[6]) & 0x3FFFu) != 0) return skipped(FrameSkip::fragment);
  const std::size_t total = get16(&packet[2]);
  // Both the header's total length and the bytes actually captured must reach past the 8-byte UDP
  // header.
  if (total < header + 8 || packet.size() < header + 8) return skipped(FrameSkip::incomplete);
  const std::uint8_t* udp = &packet[header];
  const std::size_t udp_length = get16(udp + 4);
  // The UDP length must fit inside the IP total. Bytes after the total, such as link padding, fall
  // outside the payload because the payload is cut by udp_length.
  if (udp_length < 8 || header + udp_length > total) return skipped(FrameSkip::incomplete);
  // A frame cut short by the snapshot length lands here and is counted as incomplete.
  if (packet.size() < header + udp_length) return skipped(FrameSkip::incomplete);
  UdpPayload p;
  p.from = Endpoint{get32(&packet[12]), get16(udp)};
  p.to = Endpoint{get32(&packet[16]), get16(udp + 2)};
  // The span points into the caller's frame, so it is valid only as long as that frame.
  p.bytes = packet.subspan(header + 8, udp_length - 8);
  FrameReading r;
  r.payload = p;
  return r;
}

}  // namespace

// The one's complement sum of 16-bit words, with an odd last byte padded on the right and the
// carries folded back in, then inverted. The caller passes the header with its checksum field
// still zero.
std::uint16_t ipv4_header_checksum(std::span<const std::uint8_t> header) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < header.size(); i += 2) sum += get16(&header[i]);
  if (header.size() % 2 != 0) sum += std::uint32_t{header.back()} << 8;
  while (sum > 0xFFFFu) sum = (sum & 0xFFFFu) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

std::array<std::uint8_t, kIpv4UdpHeaderBytes> ipv4_udp_header(const Endpoint& from,
                                                              const Endpoint& to,
                                                              std::size_t payload_length) {
  // The payload is clamped so that the IPv4 total length fits in 16 bits.
  const std::size_t payload = std::min<std::size_t>(payload_length, 0xFFFF - kIpv4UdpHeaderBytes);
  std::array<std::uint8_t, kIpv4UdpHeaderBytes> h{};
  h[0] = 0x45;  // version 4, 5 words of header
  put16(&h[2], static_cast<std::uint32_t>(kIpv4UdpHeaderBytes + payload));
  put16(&h[6], 0x4000);  // don't fragment
  h[8] = 64;
  h[9] = kProtocolUdp;
  put32(&h[12], from.address);
  put32(&h[16], to.address);
  // This is computed after the addresses are written and while its own field is still zero from
  // h{}.
  put16(&h[10], ipv4_header_checksum(std::span(h).first(20)));
  put16(&h[20], from.port);
  put16(&h[22], to.port);
  // The UDP checksum field is left zero.
  put16(&h[24], static_cast<std::uint32_t>(8 + payload));
  return h;
}

// Null and loop share one framing because read_udp_frame accepts the family in either byte order.
LinkType link_type_of(std::uint32_t link_type) {
  switch (link_type) {
    case kLinkTypeRaw:
    case kLinkTypeIpv4:
    case 12:
    case 14:
      return LinkType::raw_ipv4;
    case kLinkTypeEthernet:
      return LinkType::ethernet;
    case kLinkTypeLinuxSll:
      return LinkType::linux_cooked;
    case kLinkTypeLinuxSll2:
      return LinkType::linux_cooked_v2;
    case kLinkTypeNull:
    case kLinkTypeLoop:
      return LinkType::bsd_loopback;
    default:
      return LinkType::unsupported;
  }
}

FrameReading read_udp_frame(LinkType link, std::span<const std::uint8_t> frame) {
  switch (link) {
    case LinkType::raw_ipv4:
      return read_ipv4(frame);
    case LinkType::ethernet: {
      // The type field follows the two 6-byte addresses. Each 802.1Q tag pushes it 4 bytes
      // further.
      std::size_t at = 12;
      if (frame.size() < at + 2) return skipped(FrameSkip::incomplete);
      std::uint16_t type = get16(&frame[at]);
      while (type == kEtherTypeVlan) {  // 802.1Q tags, possibly stacked
        at += 4;
        if (frame.size() < at + 2) return skipped(FrameSkip::incomplete);
        type = get16(&frame[at]);
      }
      if (type != kEtherTypeIpv4) return skipped(FrameSkip::not_ipv4);
      return read_ipv4(frame.subspan(at + 2));
    }
    case LinkType::linux_cooked:
      if (frame.size() < 16) return skipped(FrameSkip::incomplete);
      if (get16(&frame[14]) != kEtherTypeIpv4) return skipped(FrameSkip::not_ipv4);
      return read_ipv4(frame.subspan(16));
    case LinkType::linux_cooked_v2:  // what `tcpdump -i any` writes: the protocol first
      if (frame.size() < 20) return skipped(FrameSkip::incomplete);
      if (get16(&frame[0]) != kEtherTypeIpv4) return skipped(FrameSkip::not_ipv4);
      return read_ipv4(frame.subspan(20));
    case LinkType::bsd_loopback: {
      if (frame.size() < 4) return skipped(FrameSkip::incomplete);
      // The family is in the byte order of the machine that wrote the file
      // (DLT_NULL) or big-endian (DLT_LOOP): accept either reading.
      const std::uint32_t big = get32(&frame[0]);
      // Example: family 2 written little-endian is 02 00 00 00, which reads as 0x02000000
      // big-endian and as 2 here.
      const std::uint32_t little = std::uint32_t{frame[3]} << 24 | std::uint32_t{frame[2]} << 16 |
                                   std::uint32_t{frame[1]} << 8 | frame[0];
      if (big != kBsdFamilyInet && little != kBsdFamilyInet) return skipped(FrameSkip::not_ipv4);
      return read_ipv4(frame.subspan(4));
    }
    case LinkType::unsupported:
      break;
  }
  // Unsupported links end up here and are counted as not IPv4.
  return skipped(FrameSkip::not_ipv4);
}

}  // namespace orbitune::peer
