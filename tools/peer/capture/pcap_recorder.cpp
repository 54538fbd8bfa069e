#include "tools/peer/capture/pcap_recorder.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <vector>

#include "tools/common/counted.h"
#include "tools/peer/capture/pcap_file.h"
#include "tools/peer/capture/pcap_packets.h"

namespace orbitune::peer {

// Room for the longest datagram the socket loop keeps, headers included.
constexpr std::uint32_t kRecordSnapshotLength = 65535;

struct PcapRecorder::Handles {
  std::optional<PcapFileWriter> writer;
  std::vector<std::uint8_t> frame;
};

namespace {

std::invalid_argument record_file_exists(const std::string& path) {
  return std::invalid_argument("--record \"" + path +
                               "\": the file exists; give another name, or add --force to "
                               "replace it");
}

// Creates the capture. Without `replace` the file is created exclusively
// ("x"), so that a capture that appears after a check is not overwritten
// either; a C library that takes no "x" (Windows' older one) gets the check
// alone.
std::FILE* create_capture(const std::string& path, bool replace) {
  std::FILE* file = std::fopen(path.c_str(), replace ? "wb" : "wbx");
  if (file == nullptr && !replace && errno == EINVAL) {
    std::error_code ec;
    if (std::filesystem::exists(path, ec)) throw record_file_exists(path);
    file = std::fopen(path.c_str(), "wb");
  }
  if (file == nullptr) {
    const int error = errno;
    if (error == EEXIST) throw record_file_exists(path);
    throw std::invalid_argument("--record \"" + path + "\": cannot write the file (" +
                                std::strerror(error) + ")");
  }
  return file;
}

}  // namespace

PcapRecorder::PcapRecorder(const std::string& path, bool replace, std::vector<Endpoint> only_from)
    : handles_(std::make_unique<Handles>()), path_(path), only_from_(std::move(only_from)) {
  // Raw IPv4 frames: no link header to invent, and every reader of the
  // format knows them (LINKTYPE_RAW). From here the writer owns the file.
  handles_->writer.emplace(create_capture(path, replace), kLinkTypeRaw, kRecordSnapshotLength);
}

PcapRecorder::~PcapRecorder() = default;

void PcapRecorder::on_datagram(const std::uint8_t* bytes, const Datagram& d) {
  if (!only_from_.empty() &&
      std::find(only_from_.begin(), only_from_.end(), d.from) == only_from_.end())
    return;
  const auto header = ipv4_udp_header(d.from, d.to, d.wire_length);
  auto& frame = handles_->frame;
  frame.assign(header.begin(), header.end());
  frame.insert(frame.end(), bytes, bytes + d.length);
  // A datagram longer than the receive buffer is kept cut, as a capture with
  // a short snapshot length keeps it: its real length stays in the record.
  const auto original = static_cast<std::uint32_t>(
      kIpv4UdpHeaderBytes + std::min<std::size_t>(d.wire_length, 0xFFFF - kIpv4UdpHeaderBytes));
  handles_->writer->write(d.received_unix_s, frame, original);
  flush();
  ++written_;
}

void PcapRecorder::finish() {
  flush();
}

// Every record is pushed to the system as it is written, and checked: the
// file's close, whose result no one sees, has nothing left to lose.
void PcapRecorder::flush() {
  const int error = handles_->writer->flush();
  if (error == 0) return;
  throw DatagramTapError("--record \"" + path_ + "\": cannot write the file (" +
                         (error > 0 ? std::strerror(error) : "a write failed") + ") after " +
                         count_of(written_, "datagram", "datagrams"));
}
std::string PcapRecorder::closing_note() const {
  return "Recorded " + count_of(written_, "datagram", "datagrams") + " to " + path_;
}

std::unique_ptr<DatagramTap> start_pcap_recording(const std::string& path, bool replace,
                                                  std::vector<Endpoint> only_from) {
  return std::make_unique<PcapRecorder>(path, replace, std::move(only_from));
}

}  // namespace orbitune::peer
