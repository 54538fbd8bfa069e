/*
 * Reads classic pcap and pcapng captures from an istream one frame at a time, and writes classic
 * pcap through a C stdio file. The reader's constructor reads the first four bytes to choose the
 * format and byte order. For pcapng it also reads ahead to the first frame and parks it in
 * pending_, so the interfaces are known before any frame is asked for; next() hands that frame out
 * first and then dispatches to next_pcap or next_pcapng. Every multi-byte field goes through
 * u16/u32/u64, which follow big_endian_, and a later pcapng section header may change it. Each
 * frame's bytes land in the reused frame_ buffer, and while in_header_ is set any damage is
 * reported as "not a capture".
 */
#include "tools/peer/capture/pcap_file.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <utility>

#include "protocol/little_endian.h"

namespace orbitune::peer {

namespace {

// The first four bytes of a classic file, read little-endian: each variant
// seen from a machine of the same byte order and of the other.
constexpr std::uint32_t kPcapMicroseconds = 0xA1B2C3D4;
constexpr std::uint32_t kPcapMicrosecondsSwapped = 0xD4C3B2A1;
constexpr std::uint32_t kPcapNanoseconds = 0xA1B23C4D;
constexpr std::uint32_t kPcapNanosecondsSwapped = 0x4D3CB2A1;
constexpr std::size_t kPcapFileHeaderBytes = 24;
constexpr std::size_t kPcapRecordHeaderBytes = 16;

// pcapng: a section header's type reads the same in both byte orders, so
// that a reader finds it before it knows the order from the magic after it.
constexpr std::uint32_t kPcapngSectionHeader = 0x0A0D0D0A;
// Both are read with load_le_u32 before the order is known: the first value means the section is
// little-endian, the swapped one that it is big-endian.
constexpr std::uint32_t kPcapngByteOrderMagic = 0x1A2B3C4D;
constexpr std::uint32_t kPcapngByteOrderMagicSwapped = 0x4D3C2B1A;
constexpr std::uint32_t kPcapngInterface = 1;
constexpr std::uint32_t kPcapngSimplePacket = 3;
constexpr std::uint32_t kPcapngEnhancedPacket = 6;
// Type and length before a block's body, the length again after it.
constexpr std::uint32_t kPcapngBlockFraming = 12;
constexpr std::uint16_t kOptionEnd = 0;
constexpr std::uint16_t kOptionTimeResolution = 9;  // if_tsresol
constexpr std::uint16_t kOptionTimeOffset = 14;     // if_tsoffset
// An interface description is a few options long; far more is damage.
constexpr std::uint32_t kMaxInterfaceDescriptionBytes = 65536;
// read_interface refuses a description beyond this many in one section, so interfaces_ cannot grow
// without bound on a damaged file.
constexpr std::size_t kMaxInterfaces = 65536;

// Rounds up to the next multiple of 4, as pcapng pads its fields: 5 gives 8, 8 stays 8.
std::uint32_t padded_to_4(std::uint32_t n) {
  return (n + 3u) & ~3u;
}

// "0x" and eight hex digits are 10 characters, so 16 bytes hold them with the terminator.
std::string hex32(std::uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08x", v);
  return text;
}

// Callers keep the exponent at 19 or below, and 10^19 still fits in 64 bits.
std::uint64_t power_of_ten(unsigned exponent) {
  std::uint64_t p = 1;
  for (unsigned i = 0; i < exponent; ++i) p *= 10;
  return p;
}

struct LinkTypeName {
  std::uint32_t number;
  const char* name;
};

// The link types one meets in captures of a network, by the registry's names.
constexpr LinkTypeName kLinkTypeNames[] = {
    {0, "NULL"},
    {1, "ETHERNET"},
    {6, "IEEE802_5"},
    {9, "PPP"},
    {10, "FDDI"},
    {12, "RAW"},
    {14, "RAW"},
    {50, "PPP_HDLC"},
    {51, "PPP_ETHER"},
    {101, "RAW"},
    {104, "C_HDLC"},
    {105, "IEEE802_11"},
    {108, "LOOP"},
    {113, "LINUX_SLL"},
    {119, "IEEE802_11_PRISM"},
    {127, "IEEE802_11_RADIOTAP"},
    {187, "BLUETOOTH_HCI_H4"},
    {189, "USB_LINUX"},
    {195, "IEEE802_15_4_WITHFCS"},
    {201, "BLUETOOTH_HCI_H4_WITH_PHDR"},
    {220, "USB_LINUX_MMAPPED"},
    {228, "IPV4"},
    {229, "IPV6"},
    {249, "USBPCAP"},
    {253, "NETLINK"},
    {276, "LINUX_SLL2"},
};

}  // namespace

// A linear search where the first match wins; 12, 14 and 101 all carry the name RAW and are told
// apart by their number, for example "RAW (12)".
std::string link_type_name(std::uint32_t link_type) {
  for (const LinkTypeName& n : kLinkTypeNames) {
    if (n.number == link_type) return std::string(n.name) + " (" + std::to_string(link_type) + ")";
  }
  return std::to_string(link_type);
}

// ---- reading -----------------------------------------------------------------

PcapFileReader::PcapFileReader(std::istream& in, std::string name)
    : in_(in), name_(std::move(name)) {
  // The buffer is sized for the whole classic header, so that the rest is read into head + 4 and
  // each field sits at its file offset.
  std::uint8_t head[kPcapFileHeaderBytes] = {};
  in_.read(reinterpret_cast<char*>(head), 4);
  // A read of 0 bytes and a short read give different messages: an empty file versus a truncated
  // one.
  if (in_.gcount() == 0) not_a_capture("the file is empty");
  if (in_.gcount() < 4) not_a_capture("the file is shorter than any capture's header");
  const std::uint32_t magic = load_le_u32(head);
  if (magic == kPcapngSectionHeader) {
    format_ = Format::pcapng;
    // This puts the block length after the type in head, which is the layout read_section_header
    // expects.
    read_exactly(head + 4, 4, "the file ends inside its first block's header");
    read_section_header(head);
    // The interfaces are described before the frames that name them: reading
    // up to the first frame lets the caller know the link types at once.
    in_header_ = false;
    // This reads blocks up to and including the first packet block, so interface blocks before it
    // fill interfaces_. A file with headers and no frames leaves pending_ empty, and damage found
    // here is reported as "damaged", because in_header_ is already false.
    pending_ = next_pcapng();
    return;
  }
  switch (magic) {
    case kPcapMicroseconds:
      break;
    case kPcapMicrosecondsSwapped:
      big_endian_ = true;
      break;
    case kPcapNanoseconds:
      nanoseconds_ = true;
      break;
    case kPcapNanosecondsSwapped:
      big_endian_ = nanoseconds_ = true;
      break;
    default:
      // not_a_capture never returns, so an unknown magic never reaches the header read below.
      not_a_capture("its first bytes, " + hex32(magic) + ", begin neither pcap nor pcapng");
  }
  read_exactly(head + 4, kPcapFileHeaderBytes - 4, "the file ends inside its 24-byte header");
  // Read through u16, so a swapped file's version comes out right. Only the major number is
  // checked; any minor is accepted.
  const std::uint16_t major = u16(head + 4), minor = u16(head + 6);
  if (major != 2) {
    not_a_capture("pcap version " + std::to_string(major) + "." + std::to_string(minor) +
                  ", where 2.4 is the one in use");
  }
  // Classic pcap has a single interface; next_pcap and link_types() both take it from
  // interfaces_.front().
  Interface only;
  only.snapshot_length = u32(head + 16);
  // The upper bits carry the frame check sequence's length, not the type.
  only.link_type = u32(head + 20) & 0xFFFFu;
  only.exponent = nanoseconds_ ? 9 : 6;
  interfaces_.push_back(only);
  // From here on, a short read is reported as damage after N frames rather than as a file that is
  // no capture.
  in_header_ = false;
}

// frames_ counts frames handed to the caller, not frames read. A frame read ahead is counted only
// when it is returned, and that count numbers the frames in damage messages.
std::optional<PcapFrame> PcapFileReader::next() {
  std::optional<PcapFrame> frame;
  if (pending_) {
    // std::exchange empties pending_, so the frame read ahead is returned exactly once.
    frame = std::exchange(pending_, std::nullopt);
  } else {
    frame = format_ == Format::pcap ? next_pcap() : next_pcapng();
  }
  if (frame) ++frames_;
  return frame;
}

// The vector's order is the description order, which is the index an enhanced packet uses to name
// its interface.
std::vector<std::uint32_t> PcapFileReader::link_types() const {
  std::vector<std::uint32_t> types;
  for (const Interface& i : interfaces_) types.push_back(i.link_type);
  return types;
}

// The load is little-endian and then swapped when the file is big-endian: bytes 12 34 load as
// 0x3412 and swap to 0x1234.
std::uint16_t PcapFileReader::u16(const std::uint8_t* p) const {
  const std::uint16_t v = load_le_u16(p);
  return big_endian_ ? static_cast<std::uint16_t>(v >> 8 | v << 8) : v;
}

std::uint32_t PcapFileReader::u32(const std::uint8_t* p) const {
  if (!big_endian_) return load_le_u32(p);
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// A 64-bit field is two 32-bit words. In a big-endian file the first word is the high half; in a
// little-endian file it is the second.
std::uint64_t PcapFileReader::u64(const std::uint8_t* p) const {
  const std::uint64_t first = u32(p), second = u32(p + 4);
  return big_endian_ ? first << 32 | second : second << 32 | first;
}

void PcapFileReader::not_a_capture(const std::string& why) const {
  throw std::invalid_argument("\"" + name_ + "\": cannot read it as a pcap capture (" + why + ")");
}

// While in_header_ is set this becomes not_a_capture, so a header cut short reads as "cannot read
// it as a pcap capture".
void PcapFileReader::damaged(const std::string& why) const {
  if (in_header_) not_a_capture(why);
  throw std::invalid_argument("\"" + name_ + "\": damaged after " + std::to_string(frames_) +
                              " frames (" + why + ")");
}

void PcapFileReader::read_exactly(std::uint8_t* out, std::size_t n, const char* where) {
  in_.read(reinterpret_cast<char*>(out), static_cast<std::streamsize>(n));
  if (static_cast<std::size_t>(in_.gcount()) != n) damaged(where);
}

// A zero-length skip is a no-op. Any other length must be fully consumed, or the file ended early.
void PcapFileReader::skip(std::uint64_t n, const char* where) {
  if (n == 0) return;
  in_.ignore(static_cast<std::streamsize>(n));
  if (static_cast<std::uint64_t>(in_.gcount()) != n) damaged(where);
}

// The bound is checked before the resize, so a claimed length never sizes frame_ beyond
// kMaxFrameBytes. frame_ is reused, and each returned PcapFrame's span points into it.
void PcapFileReader::read_frame_bytes(std::uint32_t captured, const char* where) {
  if (captured > kMaxFrameBytes) {
    damaged("a frame of " + std::to_string(captured) + " bytes, more than any capture keeps (" +
            std::to_string(kMaxFrameBytes) + ")");
  }
  frame_.resize(captured);
  read_exactly(frame_.data(), captured, where);
}

// The record header holds seconds, the fraction, the captured length and the original length, each
// 32 bits. A read of 0 bytes is the clean end of the file.
std::optional<PcapFrame> PcapFileReader::next_pcap() {
  std::uint8_t head[kPcapRecordHeaderBytes];
  in_.read(reinterpret_cast<char*>(head), sizeof head);
  if (in_.gcount() == 0) return std::nullopt;
  if (in_.gcount() != sizeof head) damaged("the file ends inside a record's header");
  const std::uint32_t captured = u32(head + 8);
  read_frame_bytes(captured, "the file ends inside a frame");
  // A fraction of a second or more is carried into the seconds, as readers
  // of the format do.
  const std::uint32_t per_second = nanoseconds_ ? 1000000000u : 1000000u;
  const std::uint32_t fraction = u32(head + 4);
  PcapFrame f;
  f.seconds = std::int64_t{u32(head)} + fraction / per_second;
  f.nanoseconds = (fraction % per_second) * (nanoseconds_ ? 1u : 1000u);
  f.original_length = u32(head + 12);
  f.link_type = interfaces_.front().link_type;
  f.bytes = frame_;
  return f;
}

// Walks blocks until one yields a frame or the file ends. Each block's type and length are read, a
// section header is handled apart, and the block's body is dispatched. check_trailer then consumes
// the repeated length, so the stream is left at the start of the next block.
std::optional<PcapFrame> PcapFileReader::next_pcapng() {
  for (;;) {
    std::uint8_t head[8];
    in_.read(reinterpret_cast<char*>(head), sizeof head);
    if (in_.gcount() == 0) return std::nullopt;
    if (in_.gcount() != sizeof head) damaged("the file ends inside a block's header");
    const std::uint32_t type = u32(head);
    // A section header is recognised before its length is read, because that length's byte order
    // is only set by the magic inside the block.
    if (type == kPcapngSectionHeader) {
      read_section_header(head);
      continue;
    }
    const std::uint32_t length = u32(head + 4);
    if (length < kPcapngBlockFraming || length % 4 != 0) {
      damaged("a block of " + std::to_string(length) +
              " bytes, where blocks are a multiple of 4 bytes and at least 12");
    }
    // For example, a block of length 32 has a body of 20 bytes.
    const std::uint32_t body = length - kPcapngBlockFraming;
    std::optional<PcapFrame> frame;
    switch (type) {
      case kPcapngInterface:
        read_interface(body);
        break;
      case kPcapngEnhancedPacket:
        frame = read_enhanced_packet(body);
        break;
      case kPcapngSimplePacket:
        frame = read_simple_packet(body);
        break;
      default:  // name resolution, statistics, comments, custom blocks ...
        skip(body, "the file ends inside a block");
        break;
    }
    // This runs for every kind of block, frames included, so each loop pass starts exactly on a
    // block boundary.
    check_trailer(length);
    if (frame) return frame;
  }
}

// `head` holds the block's type and its length, in an order not yet known.
void PcapFileReader::read_section_header(const std::uint8_t* head) {
  std::uint8_t fixed[16];  // byte-order magic, version, section length
  read_exactly(fixed, sizeof fixed, "the file ends inside a section header");
  // The magic sets big_endian_ for this section and for every later block until the next section
  // header.
  const std::uint32_t magic = load_le_u32(fixed);
  if (magic == kPcapngByteOrderMagic) {
    big_endian_ = false;
  } else if (magic == kPcapngByteOrderMagicSwapped) {
    big_endian_ = true;
  } else {
    damaged("a pcapng section header whose byte-order magic is " + hex32(magic));
  }
  // The length can only be read now, after big_endian_ was set from the magic just above.
  const std::uint32_t length = u32(head + 4);
  // 12 bytes of framing plus 16 fixed bytes make 28. Anything beyond them is options, which are
  // skipped.
  const std::uint32_t least = kPcapngBlockFraming + sizeof fixed;
  if (length < least || length % 4 != 0) {
    damaged("a section header of " + std::to_string(length) + " bytes");
  }
  const std::uint16_t major = u16(fixed + 4), minor = u16(fixed + 6);
  if (major != 1) {
    damaged("pcapng version " + std::to_string(major) + "." + std::to_string(minor) +
            ", where 1.0 is the one in use");
  }
  // For a section header of exactly 28 bytes this skips nothing.
  skip(length - least, "the file ends inside a section header");
  check_trailer(length);
  // Each section numbers its interfaces anew.
  interfaces_.clear();
}

// The body holds a 16-bit link type, 2 bytes passed over and a 32-bit snapshot length, then
// options. Times default to 10^-6 second when no resolution option is present.
void PcapFileReader::read_interface(std::uint32_t body) {
  if (body < 8 || body > kMaxInterfaceDescriptionBytes) {
    damaged("an interface description of " + std::to_string(body) + " bytes");
  }
  if (interfaces_.size() >= kMaxInterfaces) {
    damaged("more than " + std::to_string(kMaxInterfaces) + " interfaces");
  }
  block_.resize(body);
  read_exactly(block_.data(), body, "the file ends inside an interface description");
  Interface i;
  i.link_type = u16(block_.data());
  i.snapshot_length = u32(block_.data() + 4);
  // Each option needs 4 bytes of code and length. A body that ends without an end option simply
  // ends the walk.
  for (std::uint32_t at = 8; at + 4 <= body;) {
    const std::uint16_t code = u16(&block_[at]);
    // The 16-bit length is widened, and with body at most 65536 the sum at + 4 + length cannot
    // wrap.
    const std::uint32_t length = u16(&block_[at + 2]);
    const std::uint8_t* value = &block_[at + 4];
    if (code == kOptionEnd) break;
    if (at + 4 + length > body) damaged("an interface option longer than its block");
    // The high bit chooses base 2 and the low seven bits give the exponent: 0x06 means 10^-6
    // second, and 0x89 means 2^-9 second.
    if (code == kOptionTimeResolution && length >= 1) {
      i.binary_resolution = (value[0] & 0x80u) != 0;
      i.exponent = value[0] & 0x7Fu;
      // Units finer than 2^-63 or 10^-19 second do not fit the 64-bit times.
      if (i.exponent > (i.binary_resolution ? 63u : 19u)) {
        damaged("an interface whose time unit is " +
                std::string(i.binary_resolution ? "2^-" : "10^-") + std::to_string(i.exponent) +
                " second");
      }
    } else if (code == kOptionTimeOffset && length == 8) {
      i.offset_s = static_cast<std::int64_t>(u64(value));
    }
    // The value is padded to 4 bytes: a 1-byte resolution option advances 4 + 4 = 8.
    at += 4 + padded_to_4(length);
  }
  // An interface's position here is its number for enhanced packets in this section;
  // read_section_header clears the list.
  interfaces_.push_back(i);
}

PcapFrame PcapFileReader::read_enhanced_packet(std::uint32_t body) {
  std::uint8_t fixed[20];  // interface, time (high, low), captured and original lengths
  if (body < sizeof fixed)
    damaged("an enhanced packet block of " + std::to_string(body) + " bytes");
  read_exactly(fixed, sizeof fixed, "the file ends inside a frame's block");
  const std::uint32_t interface = u32(fixed);
  // The number must name a description already read in the current section.
  if (interface >= interfaces_.size()) {
    damaged("a frame of interface " + std::to_string(interface) + ", which no description names");
  }
  const std::uint32_t captured = u32(fixed + 12);
  // Example: with body 80 the frame area is 60 bytes, so captured 60 passes and captured 61
  // (padded to 64) does not. Lengths above kMaxFrameBytes are left for read_frame_bytes to reject.
  if (captured <= kMaxFrameBytes && padded_to_4(captured) > body - sizeof fixed) {
    damaged("a frame of " + std::to_string(captured) + " bytes in a block of " +
            std::to_string(body + kPcapngBlockFraming));
  }
  read_frame_bytes(captured, "the file ends inside a frame");
  // This passes over the frame's padding and any options after it.
  skip(body - sizeof fixed - captured, "the file ends inside a frame's block");

  const Interface& i = interfaces_[interface];
  // The time is stored as a high word then a low word, each in the section's byte order.
  const std::uint64_t units = std::uint64_t{u32(fixed + 4)} << 32 | u32(fixed + 8);
  std::uint64_t whole = 0;
  std::uint32_t nanoseconds = 0;
  // Example: exponent 10 and units 3 × 1024 + 512 give whole 3 and fraction 0.5, so 500000000
  // nanoseconds.
  if (i.binary_resolution) {
    whole = units >> i.exponent;
    const std::uint64_t rest = units & ((std::uint64_t{1} << i.exponent) - 1);
    const double fraction = std::ldexp(static_cast<double>(rest), -static_cast<int>(i.exponent));
    // Converting a large remainder to double can round the fraction up to 1.0, so nanoseconds are
    // clamped inside the second.
    nanoseconds = std::min(999999999u, static_cast<std::uint32_t>(fraction * 1e9));
  } else {
    // Example: exponent 6 and units 5000123456 give whole 5000, rest 123456 and 123456000
    // nanoseconds. Exponents above 9 drop the digits finer than a nanosecond.
    const std::uint64_t per_second = power_of_ten(i.exponent);
    whole = units / per_second;
    const std::uint64_t rest = units % per_second;
    nanoseconds = static_cast<std::uint32_t>(i.exponent <= 9 ? rest * power_of_ten(9 - i.exponent)
                                                             : rest / power_of_ten(i.exponent - 9));
  }
  PcapFrame f;
  // Unsigned, so that an absurd offset wraps rather than overflows.
  f.seconds = static_cast<std::int64_t>(whole + static_cast<std::uint64_t>(i.offset_s));
  f.nanoseconds = nanoseconds;
  f.original_length = u32(fixed + 16);
  f.link_type = i.link_type;
  f.bytes = frame_;
  return f;
}

// A frame with neither time nor interface: the first interface's, kept up to
// its snapshot length.
PcapFrame PcapFileReader::read_simple_packet(std::uint32_t body) {
  // Captured is the smaller of the original length and the body after its 4 bytes, then of the
  // snapshot length when one is set. Example: original 1514, body 1520 and snapshot 96 give 96
  // bytes kept and 1420 skipped.
  std::uint8_t fixed[4];  // original length
  if (body < sizeof fixed) damaged("a simple packet block of " + std::to_string(body) + " bytes");
  if (interfaces_.empty()) damaged("a frame before any interface is described");
  read_exactly(fixed, sizeof fixed, "the file ends inside a frame's block");
  const Interface& i = interfaces_.front();
  const std::uint32_t original = u32(fixed);
  std::uint32_t captured = std::min(original, body - static_cast<std::uint32_t>(sizeof fixed));
  if (i.snapshot_length != 0) captured = std::min(captured, i.snapshot_length);
  read_frame_bytes(captured, "the file ends inside a frame");
  skip(body - sizeof fixed - captured, "the file ends inside a frame's block");
  PcapFrame f;
  f.original_length = original;
  f.link_type = i.link_type;
  f.bytes = frame_;
  // A simple packet carries no time, so seconds and nanoseconds stay 0.
  return f;
}

// Every pcapng block repeats its length after its body; a mismatch means the walk has lost its
// place.
void PcapFileReader::check_trailer(std::uint32_t length) {
  std::uint8_t trailer[4];
  read_exactly(trailer, sizeof trailer, "the file ends inside a block");
  const std::uint32_t again = u32(trailer);
  if (again != length) {
    damaged("a block that gives its length as " + std::to_string(length) + " and then as " +
            std::to_string(again));
  }
}

// ---- writing -----------------------------------------------------------------

PcapFileWriter::PcapFileWriter(std::FILE* file, std::uint32_t link_type,
                               std::uint32_t snapshot_length)
    : file_(file) {
  // Writes the microsecond magic and version 2.4, both little-endian. Bytes 8 to 15 stay zero, and
  // the snapshot length and link type follow.
  std::uint8_t header[kPcapFileHeaderBytes] = {};
  store_le_u32(header, kPcapMicroseconds);
  store_le_u16(header + 4, 2);
  store_le_u16(header + 6, 4);
  // Time zone and accuracy stay 0: times are UTC, as every writer now sets.
  store_le_u32(header + 16, snapshot_length);
  store_le_u32(header + 20, link_type);
  put(header, sizeof header);
}

// The result of fclose is not looked at, so call flush() first to learn whether the writes reached
// the system.
PcapFileWriter::~PcapFileWriter() {
  std::fclose(file_);
}

void PcapFileWriter::write(double time_s, std::span<const std::uint8_t> bytes,
                           std::uint32_t original_length) {
  // The format's seconds are 32 bits without sign: 1970 to 2106.
  const double t = time_s >= 0 ? std::min(time_s, 4294967295.0) : 0.0;
  double whole = 0;
  // Rounding can reach a whole second: 2.9999996 gives 1000000 microseconds, which is carried into
  // whole = 3 with 0 microseconds.
  std::uint32_t microseconds = static_cast<std::uint32_t>(std::lround(std::modf(t, &whole) * 1e6));
  if (microseconds >= 1000000u && whole < 4294967295.0) {
    whole += 1;
    microseconds -= 1000000u;
  }
  // At the last representable second no carry is possible, so the microseconds are clamped there
  // instead.
  microseconds = std::min(microseconds, 999999u);
  std::uint8_t header[kPcapRecordHeaderBytes];
  store_le_u32(header, static_cast<std::uint32_t>(whole));
  store_le_u32(header + 4, microseconds);
  // The captured length is the span's size; original_length is written as given.
  store_le_u32(header + 8, static_cast<std::uint32_t>(bytes.size()));
  store_le_u32(header + 12, original_length);
  put(header, sizeof header);
  put(bytes.data(), bytes.size());
}

// The first error is kept in error_, and every later call returns it even if that flush succeeds.
int PcapFileWriter::flush() {
  errno = 0;
  // errno is cleared before the calls, so that a value left over from earlier is not reported as
  // this failure.
  if ((std::fflush(file_) != 0 || std::ferror(file_) != 0) && error_ == 0) {
    error_ = errno != 0 ? errno : -1;
  }
  return error_;
}

// Only the first failed write's errno is kept; later failures leave error_ as it is.
void PcapFileWriter::put(const void* bytes, std::size_t n) {
  if (n == 0) return;
  errno = 0;
  if (std::fwrite(bytes, 1, n, file_) != n && error_ == 0) error_ = errno != 0 ? errno : -1;
}

}  // namespace orbitune::peer
