// `watch --record FILE.pcap`: every datagram the receiving loop takes from its
// socket, decodable or not (or, when modules were asked for reports, every
// one of theirs), written to a standard capture file that tshark
// and Wireshark (with tools/wireshark/orbitune.lua) open, and that `replay`
// sends again.
//
// It taps the socket loop rather than the stream: the stream sees only what
// it can decode, and never the addresses a datagram travelled between.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tools/peer/stream/stream_source.h"

namespace orbitune::peer {

class PcapRecorder final : public DatagramTap {
 public:
  // Creates `path`, or with `replace` also replaces it; throws
  // std::invalid_argument naming the file when it exists (and `replace` is
  // false) or cannot be created. With `only_from`, only datagrams from those
  // senders are written: strangers sending to the port would otherwise fill
  // the disk at whatever rate they like.
  PcapRecorder(const std::string& path, bool replace, std::vector<Endpoint> only_from = {});
  ~PcapRecorder() override;
  PcapRecorder(const PcapRecorder&) = delete;
  PcapRecorder& operator=(const PcapRecorder&) = delete;

  // Each record is flushed at once, so a watch that is killed leaves a file
  // that holds every datagram it received, and a full disk is known at the
  // datagram it cut short: DatagramTapError names the file and the reason.
  void on_datagram(const std::uint8_t* bytes, const Datagram& datagram) override;
  // Writes out the file's header when no datagram came; throws as above.
  void finish() override;

  std::string closing_note() const override;

  long written() const { return written_; }
  const std::string& path() const { return path_; }

 private:
  struct Handles;
  std::unique_ptr<Handles> handles_;
  std::string path_;
  std::vector<Endpoint> only_from_;
  long written_ = 0;

  void flush();
};

// A recorder as the socket loop sees it.
std::unique_ptr<DatagramTap> start_pcap_recording(const std::string& path, bool replace,
                                                  std::vector<Endpoint> only_from = {});

}  // namespace orbitune::peer
