#include "tools/peer/capture/capture_file.h"

#include <pcap/pcap.h>

#include <stdexcept>

namespace orbitune::peer {

struct CaptureReader::Handle {
  pcap_t* pcap = nullptr;
  ~Handle() {
    if (pcap != nullptr) pcap_close(pcap);
  }
};

CaptureReader::CaptureReader(const std::string& path)
    : handle_(std::make_unique<Handle>()), path_(path) {
  char error[PCAP_ERRBUF_SIZE] = {};
  handle_->pcap = pcap_open_offline(path.c_str(), error);
  if (handle_->pcap == nullptr) {
    throw std::invalid_argument("\"" + path + "\": cannot read it as a pcap capture (" + error +
                                ")");
  }
  const int dlt = pcap_datalink(handle_->pcap);
  link_ = link_type_of(dlt);
  const char* name = pcap_datalink_val_to_name(dlt);
  link_name_ = name != nullptr ? name : std::to_string(dlt);
  if (link_ == LinkType::unsupported) {
    throw std::invalid_argument("\"" + path + "\": link type " + link_name_ +
                                " is not one replay reads (raw IPv4, Ethernet, Linux cooked, "
                                "BSD loopback)");
  }
}

CaptureReader::~CaptureReader() = default;

std::optional<CapturedDatagram> CaptureReader::next() {
  for (;;) {
    pcap_pkthdr* header = nullptr;
    const u_char* data = nullptr;
    const int status = pcap_next_ex(handle_->pcap, &header, &data);
    if (status == PCAP_ERROR_BREAK) return std::nullopt;  // the end of the file
    if (status != 1) {
      throw std::invalid_argument("\"" + path_ + "\": damaged after " +
                                  std::to_string(counts_.frames) + " frames (" +
                                  pcap_geterr(handle_->pcap) + ")");
    }
    ++counts_.frames;
    const FrameReading r = read_udp_frame(link_, std::span(data, header->caplen));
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
    // The frame is libpcap's until the next call: the payload is copied out.
    CapturedDatagram d;
    d.time_s = static_cast<double>(header->ts.tv_sec) + header->ts.tv_usec / 1e6;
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
