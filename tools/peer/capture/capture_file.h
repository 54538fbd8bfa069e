// A capture (pcap or pcapng) as `replay` sends it: the UDP payloads over IPv4
// in file order with their capture times, and a count of every frame that is
// not one and why. Read a record at a time, so that a capture of any size
// costs the memory of one frame.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tools/peer/capture/pcap_packets.h"

namespace orbitune::peer {

struct CapturedDatagram {
  double time_s = 0;  // capture time, seconds since 1970
  Endpoint from, to;
  std::vector<std::uint8_t> payload;
};

struct CaptureCounts {
  long frames = 0;  // every frame read so far
  long not_ipv4 = 0, not_udp = 0, fragments = 0, incomplete = 0;
  long skipped() const { return not_ipv4 + not_udp + fragments + incomplete; }
};

class CaptureReader {
 public:
  // Throws std::invalid_argument with a sentence naming the file when it
  // cannot be opened, is not a pcap or pcapng capture, or none of its
  // interfaces has a link type this reader knows (raw IPv4, Ethernet, Linux
  // cooked, BSD loopback).
  explicit CaptureReader(const std::string& path);
  ~CaptureReader();
  CaptureReader(const CaptureReader&) = delete;
  CaptureReader& operator=(const CaptureReader&) = delete;

  // The next UDP datagram over IPv4, skipping (and counting) other frames;
  // nothing at the end of the file. Throws std::invalid_argument when the
  // file is damaged there.
  std::optional<CapturedDatagram> next();

  const CaptureCounts& counts() const { return counts_; }
  // The first interface's link type, as link_type_name() gives it
  // ("RAW (101)", "ETHERNET (1)"); empty for a capture of no interface.
  const std::string& link_name() const { return link_name_; }

 private:
  struct Handle;
  std::unique_ptr<Handle> handle_;
  std::string path_;
  std::string link_name_;
  CaptureCounts counts_;
};

struct CaptureFile : CaptureCounts {
  std::string link_name;
  std::vector<CapturedDatagram> datagrams;
};

// The whole capture at once, for files known to be small; errors as
// CaptureReader's.
CaptureFile read_capture_file(const std::string& path);

}  // namespace orbitune::peer
