// `watch --record FILE.pcap`: every datagram the receiving loop takes from its
// socket, decodable or not, written to a standard capture file that tshark
// and Wireshark (with tools/wireshark/orbitune.lua) open, and that `replay`
// sends again.
//
// It taps the socket loop rather than the stream: the stream sees only what
// it can decode, and never the addresses a datagram travelled between.
#pragma once

#include <memory>
#include <string>

#include "tools/peer/stream_source.h"

namespace orbitune::peer {

class PcapRecorder final : public DatagramTap {
 public:
  // Creates `path`, or with `replace` also replaces it; throws
  // std::invalid_argument naming the file when it exists (and `replace` is
  // false) or cannot be written.
  PcapRecorder(const std::string& path, bool replace);
  ~PcapRecorder() override;
  PcapRecorder(const PcapRecorder&) = delete;
  PcapRecorder& operator=(const PcapRecorder&) = delete;

  // Each record is flushed at once, so a watch that is killed leaves a file
  // that holds every datagram it received.
  void on_datagram(const std::uint8_t* bytes, const Datagram& datagram) override;

  std::string closing_note() const override;

  long written() const { return written_; }
  const std::string& path() const { return path_; }

 private:
  struct Handles;
  std::unique_ptr<Handles> handles_;
  std::string path_;
  long written_ = 0;
};

// A recorder as the socket loop sees it. Callers that the Windows build also
// compiles name only this, inside `if constexpr (kHasPcap)`, so that build
// needs no libpcap.
std::unique_ptr<DatagramTap> start_pcap_recording(const std::string& path, bool replace);

}  // namespace orbitune::peer
