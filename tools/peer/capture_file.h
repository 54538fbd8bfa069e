// A pcap capture read whole, as `replay` sends it: the UDP payloads over IPv4
// in file order with their capture times, and a count of every frame that is
// not one and why.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/peer/pcap_packets.h"

namespace orbitune::peer {

struct CapturedDatagram {
  double time_s = 0;  // capture time, seconds since 1970
  Endpoint from, to;
  std::vector<std::uint8_t> payload;
};

struct CaptureFile {
  std::string link_name;  // libpcap's name of the link type ("RAW", "EN10MB")
  std::vector<CapturedDatagram> datagrams;
  long frames = 0;  // every frame in the file
  long not_ipv4 = 0, not_udp = 0, fragments = 0, incomplete = 0;
  long skipped() const { return not_ipv4 + not_udp + fragments + incomplete; }
};

// Throws std::invalid_argument with a sentence naming the file when it cannot
// be opened, is not a capture libpcap reads, has a link type other than raw
// IPv4, Ethernet, Linux cooked or BSD loopback, or is damaged part way.
CaptureFile read_capture_file(const std::string& path);

}  // namespace orbitune::peer
