// Any bytes read as a capture file, as `replay`, `export` and `map --replay`
// read one: the reader either gives frames or ends in std::invalid_argument,
// never reads outside what it holds, never keeps a frame longer than any
// capture keeps, and gives times within their second; every frame then goes
// through the link-type readers, whose payload must lie inside the frame.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <string>

#include "tools/peer/capture/pcap_file.h"
#include "tools/peer/capture/pcap_packets.h"

namespace orbitune::fuzz {
namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "capture_file_fuzz: %s\n", what);
  std::abort();
}

void read_all(const std::uint8_t* data, std::size_t size) {
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  try {
    peer::PcapFileReader reader(in, "input");
    long frames = 0;
    while (const auto frame = reader.next()) {
      ++frames;
      if (frame->bytes.size() > peer::kMaxFrameBytes) fail("a frame over the bound");
      if (frame->nanoseconds >= 1000000000u) fail("nanoseconds past the second");
      if (peer::link_type_name(frame->link_type).empty()) fail("a link type without a name");
      const peer::LinkType link = peer::link_type_of(frame->link_type);
      if (link == peer::LinkType::unsupported) continue;
      const peer::FrameReading r = peer::read_udp_frame(link, frame->bytes);
      if (r.payload) {
        const auto* begin = frame->bytes.data();
        const auto* end = begin + frame->bytes.size();
        if (r.payload->bytes.data() < begin ||
            r.payload->bytes.data() + r.payload->bytes.size() > end)
          fail("a payload outside its frame");
      }
    }
    if (frames != reader.frames()) fail("the frames counted differ");
  } catch (const std::invalid_argument& e) {
    // The message names the file, as every message of the reader does.
    if (std::string(e.what()).rfind("\"input\": ", 0) != 0) fail("a message without the file");
  }
}

}  // namespace
}  // namespace orbitune::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  orbitune::fuzz::read_all(data, size);
  return 0;
}
