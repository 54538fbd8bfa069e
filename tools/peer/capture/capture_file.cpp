#include "tools/peer/capture/capture_file.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "tools/peer/capture/pcap_file.h"

namespace orbitune::peer {

struct CaptureReader::Handle {
  std::ifstream file;
  std::optional<PcapFileReader> reader;
};

CaptureReader::CaptureReader(const std::string& path)
    : handle_(std::make_unique<Handle>()), path_(path) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) {
    throw std::invalid_argument("\"" + path + "\": cannot read it as a pcap capture (a folder)");
  }
  errno = 0;
  handle_->file.open(path, std::ios::binary);
  if (!handle_->file) {
    const int error = errno;
    throw std::invalid_argument("\"" + path + "\": cannot open it (" +
                                (error != 0 ? std::strerror(error) : "no reason given") + ")");
  }
  handle_->reader.emplace(handle_->file, path);
  // A file with no interface yet (a pcapng of no frames) is read as empty.
  const auto types = handle_->reader->link_types();
  if (types.empty()) return;
  link_name_ = link_type_name(types.front());
  for (const std::uint32_t type : types) {
    if (link_type_of(type) != LinkType::unsupported) return;
  }
  throw std::invalid_argument("\"" + path + "\": link type " + link_name_ +
                              " is not one replay reads (raw IPv4, Ethernet, Linux cooked, "
                              "BSD loopback)");
}

CaptureReader::~CaptureReader() = default;

std::optional<CapturedDatagram> CaptureReader::next() {
  for (;;) {
    const std::optional<PcapFrame> frame = handle_->reader->next();
    if (!frame) return std::nullopt;
    ++counts_.frames;
    // A pcapng file may hold frames of several interfaces, some of a link
    // this reader does not know: their frames are another protocol to it.
    const LinkType link = link_type_of(frame->link_type);
    const FrameReading r = link == LinkType::unsupported
                               ? FrameReading{std::nullopt, FrameSkip::not_ipv4}
                               : read_udp_frame(link, frame->bytes);
    if (!r.payload) {
      switch (r.skip) {
        case FrameSkip::not_ipv4:
          ++counts_.not_ipv4;
          break;
        case FrameSkip::not_udp:
          ++counts_.not_udp;
          break;
        case FrameSkip::fragment:
          ++counts_.fragments;
          break;
        case FrameSkip::incomplete:
          ++counts_.incomplete;
          break;
      }
      continue;
    }
    // The frame is the reader's until the next call: the payload is copied out.
    CapturedDatagram d;
    d.time_s = frame->time_s();
    d.from = r.payload->from;
    d.to = r.payload->to;
    d.payload.assign(r.payload->bytes.begin(), r.payload->bytes.end());
    return d;
  }
}

CaptureFile read_capture_file(const std::string& path) {
  CaptureReader reader(path);
  CaptureFile file;
  file.link_name = reader.link_name();
  while (auto d = reader.next()) file.datagrams.push_back(std::move(*d));
  static_cast<CaptureCounts&>(file) = reader.counts();
  return file;
}

}  // namespace orbitune::peer
