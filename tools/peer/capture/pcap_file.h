// Capture files, read and written without libpcap, so that the Linux and the
// Windows program share one reading of them.
//
// Reading takes the two formats tshark, Wireshark and tcpdump write: classic
// pcap (a 24-byte file header, then a 16-byte header before each frame) in
// either byte order, with microsecond or nanosecond times; and pcapng (blocks:
// section headers, interface descriptions, enhanced and simple packets; any
// other block is skipped), in either byte order, with each interface's link
// type and time resolution, over several interfaces and sections. A frame is
// read at a time into one buffer, never larger than the longest frame any
// capture keeps, whatever lengths a damaged file claims.
//
// Writing makes classic pcap, little-endian, microseconds: the format every
// reader of captures opens.
#pragma once

#include <cstdint>
#include <cstdio>
#include <istream>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace orbitune::peer {

// Link types as files number them (tcpdump.org's LINKTYPE_ registry). They
// are not all libpcap's DLT_ values in memory: raw IP is 101 in a file, 12 or
// 14 in memory depending on the system.
inline constexpr std::uint32_t kLinkTypeNull = 0;  // BSD loopback, host byte order
inline constexpr std::uint32_t kLinkTypeEthernet = 1;
inline constexpr std::uint32_t kLinkTypeRaw = 101;   // raw IPv4 or IPv6
inline constexpr std::uint32_t kLinkTypeLoop = 108;  // BSD loopback, big-endian
inline constexpr std::uint32_t kLinkTypeLinuxSll = 113;
inline constexpr std::uint32_t kLinkTypeIpv4 = 228;
inline constexpr std::uint32_t kLinkTypeLinuxSll2 = 276;

// The registry's name and the number, for messages: "USB_LINUX (189)"; the
// number alone for a type the table does not hold.
std::string link_type_name(std::uint32_t link_type);

// The longest frame a record may hold: libpcap's own bound, far above any
// link's frames. A longer one is a damaged file, not a reason to allocate.
inline constexpr std::uint32_t kMaxFrameBytes = 262144;

struct PcapFrame {
  std::int64_t seconds = 0;             // capture time since 1970, UTC
  std::uint32_t nanoseconds = 0;        // and within that second
  std::uint32_t original_length = 0;    // on the wire; bytes.size() were kept
  std::uint32_t link_type = 0;          // of the interface it was captured on
  std::span<const std::uint8_t> bytes;  // the reader's, until its next call
  double time_s() const { return static_cast<double>(seconds) + nanoseconds / 1e9; }
};

class PcapFileReader {
 public:
  enum class Format { pcap, pcapng };

  // Reads the file's header from `in` and, for pcapng, the interfaces
  // described before its first frame. `name` names the file in messages.
  // Throws std::invalid_argument "\"NAME\": cannot read it as a pcap capture
  // (WHY)" for a file that is neither format or whose header is cut short,
  // and as next() for damage after the header.
  PcapFileReader(std::istream& in, std::string name);
  PcapFileReader(const PcapFileReader&) = delete;
  PcapFileReader& operator=(const PcapFileReader&) = delete;

  // The next frame; nothing at the end of the file. Throws
  // std::invalid_argument "\"NAME\": damaged after N frames (WHY)" where the
  // file is cut short or a length cannot be right.
  std::optional<PcapFrame> next();

  Format format() const { return format_; }
  // The link type of each interface described so far: classic pcap has one;
  // pcapng those of the current section.
  std::vector<std::uint32_t> link_types() const;
  long frames() const { return frames_; }

 private:
  struct Interface {
    std::uint32_t link_type = 0;
    std::uint32_t snapshot_length = 0;  // 0: no limit
    bool binary_resolution = false;     // 2^-exponent seconds, else 10^-exponent
    unsigned exponent = 6;
    std::int64_t offset_s = 0;  // added to every time
  };

  std::istream& in_;
  std::string name_;
  Format format_ = Format::pcap;
  bool big_endian_ = false;
  bool nanoseconds_ = false;  // classic pcap's nanosecond variant
  std::vector<Interface> interfaces_;
  std::vector<std::uint8_t> frame_;   // the bytes of the current frame
  std::vector<std::uint8_t> block_;   // an interface description's body
  std::optional<PcapFrame> pending_;  // pcapng's first frame, read ahead
  long frames_ = 0;
  bool in_header_ = true;  // damage there means the file is no capture

  std::uint16_t u16(const std::uint8_t* p) const;
  std::uint32_t u32(const std::uint8_t* p) const;
  std::uint64_t u64(const std::uint8_t* p) const;
  [[noreturn]] void not_a_capture(const std::string& why) const;
  [[noreturn]] void damaged(const std::string& why) const;
  void read_exactly(std::uint8_t* out, std::size_t n, const char* where);
  void skip(std::uint64_t n, const char* where);
  std::optional<PcapFrame> next_pcap();
  std::optional<PcapFrame> next_pcapng();
  void read_section_header(const std::uint8_t* head);
  void read_interface(std::uint32_t body_length);
  PcapFrame read_enhanced_packet(std::uint32_t body_length);
  PcapFrame read_simple_packet(std::uint32_t body_length);
  void read_frame_bytes(std::uint32_t captured, const char* where);
  void check_trailer(std::uint32_t length);
};

// A classic pcap file being written: little-endian, microseconds. Writes go
// through the C library's buffer; flush() pushes them out and says whether
// every byte so far reached the system.
class PcapFileWriter {
 public:
  // Takes `file`, which it closes, and writes the file header (buffered).
  PcapFileWriter(std::FILE* file, std::uint32_t link_type, std::uint32_t snapshot_length);
  ~PcapFileWriter();
  PcapFileWriter(const PcapFileWriter&) = delete;
  PcapFileWriter& operator=(const PcapFileWriter&) = delete;

  // One record of `bytes`, `original_length` long on the wire, at `time_s`
  // (seconds since 1970, rounded to the microsecond).
  void write(double time_s, std::span<const std::uint8_t> bytes, std::uint32_t original_length);
  // 0 when everything written so far is with the system; else the errno of
  // the first failure, or -1 when the C library gave none.
  int flush();

 private:
  std::FILE* file_;
  int error_ = 0;
  void put(const void* bytes, std::size_t n);
};

}  // namespace orbitune::peer
