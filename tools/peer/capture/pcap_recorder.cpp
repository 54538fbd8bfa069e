#include "tools/peer/capture/pcap_recorder.h"

#include <pcap/pcap.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "tools/peer/capture/pcap_packets.h"

namespace orbitune::peer {

// Room for the longest datagram the socket loop keeps, headers included.
constexpr int kSnapshotLength = 65535;

struct PcapRecorder::Handles {
  pcap_t* pcap = nullptr;
  pcap_dumper_t* dumper = nullptr;
  std::vector<std::uint8_t> frame;
};

PcapRecorder::PcapRecorder(const std::string& path, bool replace, std::vector<Endpoint> only_from)
    : handles_(std::make_unique<Handles>()), path_(path), only_from_(std::move(only_from)) {
  // The file is created exclusively ("x") rather than checked first, so that
  // a capture that appears in between is not overwritten either.
  std::FILE* file = std::fopen(path.c_str(), replace ? "wb" : "wbx");
  if (file == nullptr) {
    const int error = errno;
    if (error == EEXIST) {
      throw std::invalid_argument("--record \"" + path +
                                  "\": the file exists; give another name, or add --force to "
                                  "replace it");
    }
    throw std::invalid_argument("--record \"" + path + "\": cannot write the file (" +
                                std::strerror(error) + ")");
  }
  // Raw IPv4 frames: no link header to invent, and every reader of the
  // format knows them (LINKTYPE_RAW).
  handles_->pcap = pcap_open_dead(DLT_RAW, kSnapshotLength);
  if (handles_->pcap == nullptr) {
    std::fclose(file);
    throw std::invalid_argument("--record: libpcap cannot start");
  }
  // From here the dumper owns the file and closes it.
  handles_->dumper = pcap_dump_fopen(handles_->pcap, file);
  if (handles_->dumper == nullptr) {
    const std::string why = pcap_geterr(handles_->pcap);
    std::fclose(file);
    pcap_close(handles_->pcap);
    throw std::invalid_argument("--record \"" + path + "\": cannot write the file (" + why + ")");
  }
}

PcapRecorder::~PcapRecorder() {
  pcap_dump_close(handles_->dumper);
  pcap_close(handles_->pcap);
}

void PcapRecorder::on_datagram(const std::uint8_t* bytes, const Datagram& d) {
  if (!only_from_.empty() &&
      std::find(only_from_.begin(), only_from_.end(), d.from) == only_from_.end())
    return;
  const auto header = ipv4_udp_header(d.from, d.to, d.wire_length);
  auto& frame = handles_->frame;
  frame.assign(header.begin(), header.end());
  frame.insert(frame.end(), bytes, bytes + d.length);

  pcap_pkthdr record{};
  double whole = 0;
  const double fraction = std::modf(d.received_unix_s, &whole);
  record.ts.tv_sec = static_cast<time_t>(whole);
  record.ts.tv_usec = static_cast<suseconds_t>(fraction * 1e6);
  record.caplen = static_cast<bpf_u_int32>(frame.size());
  // A datagram longer than the receive buffer is kept cut, as a capture with
  // a short snapshot length keeps it: its real length stays in the record.
  record.len = static_cast<bpf_u_int32>(
      kIpv4UdpHeaderBytes + std::min<std::size_t>(d.wire_length, 0xFFFF - kIpv4UdpHeaderBytes));
  pcap_dump(reinterpret_cast<u_char*>(handles_->dumper), &record, frame.data());
  flush();
  ++written_;
}

void PcapRecorder::finish() {
  flush();
}

// pcap_dump reports nothing: a record that did not fit is seen only in the
// stream's error flag, or when the flush fails. The file is closed by
// pcap_dump_close, whose result no one sees, so every byte is flushed and
// checked before: nothing is left for the close to lose.
void PcapRecorder::flush() {
  errno = 0;
  std::FILE* file = pcap_dump_file(handles_->dumper);
  if (pcap_dump_flush(handles_->dumper) == 0 && std::ferror(file) == 0) return;
  const int error = errno;
  throw DatagramTapError("--record \"" + path_ + "\": cannot write the file (" +
                         (error != 0 ? std::strerror(error) : "a write failed") + ") after " +
                         std::to_string(written_) + " datagrams");
}

std::string PcapRecorder::closing_note() const {
  return "Recorded " + std::to_string(written_) + " datagrams to " + path_;
}

std::unique_ptr<DatagramTap> start_pcap_recording(const std::string& path, bool replace,
                                                  std::vector<Endpoint> only_from) {
  return std::make_unique<PcapRecorder>(path, replace, std::move(only_from));
}

}  // namespace orbitune::peer
