#include "tools/peer/capture_file.h"

#include <pcap/pcap.h>

#include <memory>
#include <stdexcept>

namespace orbitune::peer {

CaptureFile read_capture_file(const std::string& path) {
  char error[PCAP_ERRBUF_SIZE] = {};
  std::unique_ptr<pcap_t, decltype(&pcap_close)> pcap(pcap_open_offline(path.c_str(), error),
                                                      &pcap_close);
  if (!pcap) {
    throw std::invalid_argument("\"" + path + "\": cannot read it as a pcap capture (" + error +
                                ")");
  }
  const int dlt = pcap_datalink(pcap.get());
  const LinkType link = link_type_of(dlt);
  CaptureFile file;
  const char* name = pcap_datalink_val_to_name(dlt);
  file.link_name = name != nullptr ? name : std::to_string(dlt);
  if (link == LinkType::unsupported) {
    throw std::invalid_argument("\"" + path + "\": link type " + file.link_name +
                                " is not one replay reads (raw IPv4, Ethernet, Linux cooked, "
                                "BSD loopback)");
  }
  for (;;) {
    pcap_pkthdr* header = nullptr;
    const u_char* data = nullptr;
    const int status = pcap_next_ex(pcap.get(), &header, &data);
    if (status == PCAP_ERROR_BREAK) break;  // the end of the file
    if (status != 1) {
      throw std::invalid_argument("\"" + path + "\": damaged after " + std::to_string(file.frames) +
                                  " frames (" + pcap_geterr(pcap.get()) + ")");
    }
    ++file.frames;
    const FrameReading r = read_udp_frame(link, std::span(data, header->caplen));
    if (!r.payload) {
      switch (r.skip) {
        case FrameSkip::not_ipv4:
          ++file.not_ipv4;
          break;
        case FrameSkip::not_udp:
          ++file.not_udp;
          break;
        case FrameSkip::fragment:
          ++file.fragments;
          break;
        case FrameSkip::incomplete:
          ++file.incomplete;
          break;
      }
      continue;
    }
    CapturedDatagram d;
    d.time_s = static_cast<double>(header->ts.tv_sec) + header->ts.tv_usec / 1e6;
    d.from = r.payload->from;
    d.to = r.payload->to;
    d.payload.assign(r.payload->bytes.begin(), r.payload->bytes.end());
    file.datagrams.push_back(std::move(d));
  }
  return file;
}

}  // namespace orbitune::peer
