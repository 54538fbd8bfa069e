// The tool's own capture files against readers and writers that are not its
// own: tshark reads what the recorder writes, record by record while the
// recording is still open; the reader reads what libpcap, editcap and mergecap
// write (classic pcap in microseconds and nanoseconds, pcapng of one
// interface and of several), and images made here by hand from the formats
// in the byte order no tool on this machine writes, each compared frame by
// frame with tshark's reading of the same file; and damaged files end in an
// error that names the file and the damage.
#include <pcap/pcap.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/peer/support/pcap_fixture.h"
#include "tests/peer/support/run_program.h"
#include "tests/support/temp_dir.h"
#include "tools/peer/capture/capture_file.h"
#include "tools/peer/capture/pcap_file.h"
#include "tools/peer/capture/pcap_packets.h"
#include "tools/peer/capture/pcap_recorder.h"

namespace orbitune::peer {
namespace {

using orbitune::testing::PcapRecord;
using orbitune::testing::run_program;
using orbitune::testing::TempDir;
using Bytes = std::vector<std::uint8_t>;

std::string dotted(std::uint32_t a) {
  return std::to_string(a >> 24) + "." + std::to_string(a >> 16 & 0xFF) + "." +
         std::to_string(a >> 8 & 0xFF) + "." + std::to_string(a & 0xFF);
}

std::string hex_of(std::span<const std::uint8_t> bytes) {
  std::string text;
  char two[3];
  for (const std::uint8_t b : bytes) {
    std::snprintf(two, sizeof two, "%02x", b);
    text += two;
  }
  return text;
}

std::string save(const TempDir& dir, const std::string& name, const Bytes& bytes) {
  const std::string path = dir.path() + "/" + name;
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
  return path;
}

// tshark's lines for the file, one per frame, the fields tab-separated.
std::vector<std::string> tshark_lines(const std::string& path, const std::string& filter,
                                      const std::vector<std::string>& fields) {
  std::vector<std::string> args = {"/usr/bin/tshark", "-n", "-r", path, "-Y", filter, "-T",
                                   "fields"};
  for (const std::string& f : fields) args.insert(args.end(), {"-e", f});
  const auto run = run_program(args);
  EXPECT_EQ(run.exit_code, 0) << path << ": " << run.err;
  std::vector<std::string> lines;
  std::istringstream in(run.out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A UDP datagram over IPv4 as one line: capture time to the nanosecond,
// addresses, ports and payload.
std::string udp_line(const std::string& time, const std::string& from, const std::string& to,
                     const std::string& from_port, const std::string& to_port,
                     const std::string& payload) {
  return time + " " + from + ":" + from_port + " > " + to + ":" + to_port + " " + payload;
}

// The whole UDP datagrams over IPv4 as tshark reads the file.
std::vector<std::string> udp_as_tshark_reads(const std::string& path) {
  std::vector<std::string> lines;
  for (const std::string& line : tshark_lines(
           path, "udp && ip.flags.mf == 0 && ip.frag_offset == 0",
           {"frame.time_epoch", "ip.src", "ip.dst", "udp.srcport", "udp.dstport", "udp.payload"})) {
    std::vector<std::string> f;
    std::istringstream split(line);
    for (std::string field; std::getline(split, field, '\t');) f.push_back(field);
    f.resize(6);
    // pcapng's simple packets carry no time: tshark shows none, the reader 0.
    if (f[0].empty()) f[0] = "0.000000000";
    lines.push_back(udp_line(f[0], f[1], f[2], f[3], f[4], f[5]));
  }
  return lines;
}

// The same, as our reader reads it.
std::vector<std::string> udp_as_we_read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  PcapFileReader reader(in, path);
  std::vector<std::string> lines;
  while (const auto frame = reader.next()) {
    const LinkType link = link_type_of(frame->link_type);
    if (link == LinkType::unsupported) continue;
    const FrameReading r = read_udp_frame(link, frame->bytes);
    if (!r.payload) continue;
    char time[40];
    std::snprintf(time, sizeof time, "%lld.%09u", static_cast<long long>(frame->seconds),
                  frame->nanoseconds);
    lines.push_back(udp_line(time, dotted(r.payload->from.address), dotted(r.payload->to.address),
                             std::to_string(r.payload->from.port),
                             std::to_string(r.payload->to.port), hex_of(r.payload->bytes)));
  }
  return lines;
}

// ---- what we write, tshark reads ----------------------------------------------

TEST(PcapWriting, TsharkReadsEveryRecordWhileTheRecordingIsOpen) {
  TempDir dir;
  const std::string path = dir.path() + "/recorded.pcap";
  struct Sent {
    Endpoint from, to;
    double time_s;
    std::size_t kept, wire;  // payload bytes kept, and on the wire
    std::string time_shown;  // what tshark must show: microseconds, rounded
  };
  const std::vector<Sent> sent = {
      {{0x7F000001, 2424}, {0x7F000001, 5000}, 1797114600.25, 460, 460, "1797114600.250000000"},
      {{0x0A000002, 2424}, {0xEFE0E001, 2424}, 1797114600.123456, 6, 6, "1797114600.123456000"},
      // Within half a microsecond of the next second: carried into it.
      {{0x7F000001, 2424}, {0x7F000001, 5000}, 1797114600.9999996, 1, 1, "1797114601.000000000"},
      // Longer than the receive buffer: kept cut, its length on the wire
      // in the record.
      {{0xC0A80114, 40000}, {0x7F000001, 5000}, 1797114602.5, 100, 1200, "1797114602.500000000"},
  };
  PcapRecorder recorder(path, false);
  Bytes payload;
  for (std::size_t i = 0; i < sent.size(); ++i) {
    const Sent& s = sent[i];
    payload.assign(s.kept, static_cast<std::uint8_t>(i + 1));
    Datagram d;
    d.from = s.from;
    d.to = s.to;
    d.length = s.kept;
    d.wire_length = s.wire;
    d.received_unix_s = s.time_s;
    recorder.on_datagram(payload.data(), d);
  }
  ASSERT_EQ(recorder.written(), static_cast<long>(sent.size()));

  // Read while the recorder still holds the file, as after a killed watch.
  const auto lines = tshark_lines(path, "frame",
                                  {"frame.time_epoch", "ip.src", "ip.dst", "udp.srcport",
                                   "udp.dstport", "udp.length", "frame.len", "frame.cap_len"});
  ASSERT_EQ(lines.size(), sent.size());
  for (std::size_t i = 0; i < sent.size(); ++i) {
    const Sent& s = sent[i];
    const std::string expected = s.time_shown + "\t" + dotted(s.from.address) + "\t" +
                                 dotted(s.to.address) + "\t" + std::to_string(s.from.port) + "\t" +
                                 std::to_string(s.to.port) + "\t" + std::to_string(8 + s.wire) +
                                 "\t" + std::to_string(28 + s.wire) + "\t" +
                                 std::to_string(28 + s.kept);
    EXPECT_EQ(lines[i], expected) << "record " << i;
  }
  // The file says raw IP, in microseconds, to a reader that is not ours.
  const auto info = run_program({"/usr/bin/capinfos", "-E", "-t", "-i", path});
  EXPECT_NE(info.out.find("Raw IP"), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("Wireshark/tcpdump/... - pcap"), std::string::npos) << info.out;
}

// ---- what others write, we read -------------------------------------------------

// Bytes in either byte order, for images of the formats made by hand.
class Image {
 public:
  explicit Image(bool big_endian) : big_(big_endian) {}
  Image& u16(std::uint32_t v) {
    const std::uint8_t b[2] = {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
    return put(b, 2);
  }
  Image& u32(std::uint32_t v) {
    const std::uint8_t b[4] = {static_cast<std::uint8_t>(v >> 24),
                               static_cast<std::uint8_t>(v >> 16),
                               static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
    return put(b, 4);
  }
  Image& u64(std::uint64_t v) {
    return big_ ? u32(static_cast<std::uint32_t>(v >> 32)).u32(static_cast<std::uint32_t>(v))
                : u32(static_cast<std::uint32_t>(v)).u32(static_cast<std::uint32_t>(v >> 32));
  }
  Image& raw(const Bytes& b) {
    bytes.insert(bytes.end(), b.begin(), b.end());
    return *this;
  }
  Image& pad() {
    while (bytes.size() % 4 != 0) bytes.push_back(0);
    return *this;
  }
  // A pcapng block of this type around `body`, padded, both lengths set.
  Image& block(std::uint32_t type, const Bytes& body) {
    Image b(big_);
    b.raw(body).pad();
    const auto length = static_cast<std::uint32_t>(b.bytes.size() + 12);
    return u32(type).u32(length).raw(b.bytes).u32(length);
  }
  // A pcapng option: code, length, the value padded.
  Image& option(std::uint16_t code, const Bytes& value) {
    return u16(code).u16(static_cast<std::uint32_t>(value.size())).raw(value).pad();
  }
  Image body() const { return Image(big_); }
  Bytes bytes;

 private:
  bool big_;
  Image& put(const std::uint8_t* b, int n) {
    for (int i = 0; i < n; ++i) bytes.push_back(big_ ? b[i] : b[n - 1 - i]);
    return *this;
  }
};

Bytes udp_packet(const Endpoint& from, const Endpoint& to, const Bytes& payload) {
  const auto header = ipv4_udp_header(from, to, payload.size());
  Bytes p(header.begin(), header.end());
  p.insert(p.end(), payload.begin(), payload.end());
  return p;
}

Bytes on_ethernet(const Bytes& packet, std::uint16_t ether_type = 0x0800) {
  Bytes frame = {0x02, 0, 0, 0, 0, 1, 0x02, 0, 0, 0, 0, 2};
  frame.push_back(static_cast<std::uint8_t>(ether_type >> 8));
  frame.push_back(static_cast<std::uint8_t>(ether_type));
  frame.insert(frame.end(), packet.begin(), packet.end());
  return frame;
}

const Endpoint kModule{0x0A000002, 2424}, kApp{0x0A000003, 5000}, kOther{0x0A000009, 2424};

// A classic file, microseconds, of raw IPv4 frames at the given times.
Bytes classic_image(bool big_endian, const std::vector<std::pair<double, Bytes>>& frames) {
  Image i(big_endian);
  i.u32(0xA1B2C3D4).u16(2).u16(4).u32(0).u32(0).u32(65535).u32(kLinkTypeRaw);
  for (const auto& [time, packet] : frames) {
    const auto whole = static_cast<std::uint32_t>(time);
    i.u32(whole).u32(static_cast<std::uint32_t>((time - whole) * 1e6 + 0.5));
    i.u32(static_cast<std::uint32_t>(packet.size())).u32(static_cast<std::uint32_t>(packet.size()));
    i.raw(packet);
  }
  return i.bytes;
}

// A pcapng section as Wireshark writes none: an Ethernet interface in
// milliseconds with a time offset, a raw IPv4 one in 2^-20 seconds, a USB
// one, a block of a type no reader knows, frames of each interface and a
// simple packet (no time) of the first.
Bytes pcapng_image(bool big_endian) {
  Image i(big_endian);
  // Byte-order magic, version 1.0, a section length left unknown, a comment.
  i.block(0x0A0D0D0A,
          i.body().u32(0x1A2B3C4D).u16(1).u16(0).u64(~0ULL).option(1, {'h', 'i'}).u32(0).bytes);
  // Interfaces 0 to 2: link type, reserved, snapshot length, options.
  i.block(1, i.body()
                 .u16(kLinkTypeEthernet)
                 .u16(0)
                 .u32(0)
                 .option(9, {3})                                       // if_tsresol: 10^-3 s
                 .option(14, Image(big_endian).u64(1797114000).bytes)  // if_tsoffset
                 .u32(0)
                 .bytes);
  i.block(1, i.body().u16(kLinkTypeRaw).u16(0).u32(0).option(9, {0x94}).u32(0).bytes);  // 2^-20 s
  i.block(1, i.body().u16(189).u16(0).u32(0).bytes);  // USB_LINUX, no options
  i.block(0x00000BAD, {'n', 'o', 'b', 'o', 'd', 'y', ' ', 'k', 'n', 'o', 'w', 's'});
  const auto enhanced = [&](std::uint32_t interface, std::uint64_t units, const Bytes& frame) {
    const auto length = static_cast<std::uint32_t>(frame.size());
    i.block(6, i.body()
                   .u32(interface)
                   .u32(static_cast<std::uint32_t>(units >> 32))
                   .u32(static_cast<std::uint32_t>(units))
                   .u32(length)  // kept
                   .u32(length)  // on the wire
                   .raw(frame)
                   .pad()
                   .option(1, {'a', 'b', 'c'})
                   .u32(0)
                   .bytes);
  };
  enhanced(1, (std::uint64_t{600} << 20) + (1u << 19), udp_packet(kModule, kApp, {1, 0, 0, 0, 7}));
  enhanced(0, 1234, on_ethernet(udp_packet(kOther, kApp, {2, 0, 0, 0})));
  enhanced(2, 99, Bytes(40, 0x11));
  const Bytes simple = on_ethernet(udp_packet(kModule, kApp, {3, 0, 0, 0}));
  i.block(3, i.body().u32(static_cast<std::uint32_t>(simple.size())).raw(simple).bytes);
  return i.bytes;
}

TEST(PcapReading, ReadsWhatLibpcapEditcapAndMergecapWriteAndBothByteOrders) {
  TempDir dir;
  // An Ethernet capture by libpcap, in nanoseconds, with frames the reader
  // skips between the datagrams: TCP, ARP, a fragment.
  Bytes tcp = udp_packet(kModule, kApp, {9, 9});
  tcp[9] = 6;
  Bytes fragment = udp_packet(kModule, kApp, {8, 8});
  fragment[6] = 0x20;
  const std::vector<PcapRecord> ethernet = {
      {1000000.123456789, on_ethernet(udp_packet(kModule, kApp, {1, 0, 0, 0, 42})), 0},
      {1000000.2, on_ethernet(tcp), 0},
      {1000000.3, on_ethernet(Bytes(28, 0), 0x0806), 0},
      {1000000.4, on_ethernet(fragment), 0},
      {1000001.000000001, on_ethernet(udp_packet(kOther, {0xEFE0E001, 2424}, Bytes(460, 5))), 0},
  };
  const std::string nano = dir.path() + "/libpcap-ns.pcap";
  orbitune::testing::write_pcap(nano, DLT_EN10MB, ethernet, true);
  const std::string micro = dir.path() + "/libpcap-us.pcap";
  orbitune::testing::write_pcap(micro, DLT_RAW,
                                {{1797114600.5, udp_packet(kModule, kApp, {1, 0, 0, 0})},
                                 {1797114600.75, udp_packet(kModule, kApp, {2, 0, 0, 0})}});
  const auto convert = [&](const std::vector<std::string>& args, const std::string& name) {
    std::vector<std::string> argv = args;
    argv.push_back(dir.path() + "/" + name);
    const auto run = run_program(argv);
    EXPECT_EQ(run.exit_code, 0) << argv[0] << ": " << run.err;
    return dir.path() + "/" + name;
  };
  const std::string merged = dir.path() + "/merged.pcapng";
  const auto merge = run_program({"/usr/bin/mergecap", "-F", "pcapng", "-w", merged, nano, micro});
  ASSERT_EQ(merge.exit_code, 0) << merge.err;

  struct Case {
    std::string what;
    std::string path;
    PcapFileReader::Format format;
    std::size_t datagrams;
  };
  const std::vector<Case> cases = {
      {"libpcap, nanoseconds", nano, PcapFileReader::Format::pcap, 2},
      {"libpcap, microseconds", micro, PcapFileReader::Format::pcap, 2},
      {"editcap to pcapng, with comments on the section and a frame",
       convert({"/usr/bin/editcap", "-F", "pcapng", "--capture-comment", "lesson 3", "-a",
                "2:the TCP one", nano},
               "editcap.pcapng"),
       PcapFileReader::Format::pcapng, 2},
      {"editcap to pcap in microseconds",
       convert({"/usr/bin/editcap", "-F", "pcap", nano}, "us.pcap"), PcapFileReader::Format::pcap,
       2},
      {"editcap to pcap in nanoseconds",
       convert({"/usr/bin/editcap", "-F", "nsecpcap", micro}, "ns.pcap"),
       PcapFileReader::Format::pcap, 2},
      {"mergecap: two interfaces, Ethernet in ns and raw IPv4 in us", merged,
       PcapFileReader::Format::pcapng, 4},
      {"classic, big-endian, by hand",
       save(dir, "big.pcap",
            classic_image(true, {{1797114600.000001, udp_packet(kModule, kApp, {1, 0, 0, 0})},
                                 {1797114601.5, udp_packet(kOther, kApp, {2, 0, 0, 0, 1})}})),
       PcapFileReader::Format::pcap, 2},
      {"pcapng, big-endian, by hand", save(dir, "big.pcapng", pcapng_image(true)),
       PcapFileReader::Format::pcapng, 3},
      {"pcapng, little-endian, by hand", save(dir, "little.pcapng", pcapng_image(false)),
       PcapFileReader::Format::pcapng, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::ifstream in(c.path, std::ios::binary);
    const PcapFileReader reader(in, c.path);
    EXPECT_EQ(reader.format(), c.format);
    const auto ours = udp_as_we_read(c.path);
    EXPECT_EQ(ours.size(), c.datagrams);
    EXPECT_EQ(ours, udp_as_tshark_reads(c.path));
  }

  // What the lines hold, for a file of each format: times to the
  // nanosecond, and the skipped frames counted.
  EXPECT_EQ(udp_as_we_read(nano).front(),
            udp_line("1000000.123456789", "10.0.0.2", "10.0.0.3", "2424", "5000", "010000002a"));
  const CaptureFile pcapng = read_capture_file(dir.path() + "/editcap.pcapng");
  EXPECT_EQ(pcapng.frames, 5);
  EXPECT_EQ(pcapng.not_udp, 1);
  EXPECT_EQ(pcapng.not_ipv4, 1);
  EXPECT_EQ(pcapng.fragments, 1);
  EXPECT_EQ(pcapng.link_name, "ETHERNET (1)");
  const auto by_hand = udp_as_we_read(dir.path() + "/big.pcapng");
  EXPECT_EQ(
      by_hand,
      (std::vector<std::string>{
          udp_line("600.500000000", "10.0.0.2", "10.0.0.3", "2424", "5000", "0100000007"),
          udp_line("1797114001.234000000", "10.0.0.9", "10.0.0.3", "2424", "5000", "02000000"),
          udp_line("0.000000000", "10.0.0.2", "10.0.0.3", "2424", "5000", "03000000")}));
  // The USB interface's frame is one the reader skips, not a reason to stop.
  const CaptureFile mixed = read_capture_file(dir.path() + "/big.pcapng");
  EXPECT_EQ(mixed.frames, 4);
  EXPECT_EQ(mixed.not_ipv4, 1);
}

// Two sections, one of each byte order, one after the other (as `cat` joins
// two captures): each names its interfaces anew.
TEST(PcapReading, ReadsSectionsOfEitherByteOrderInOneFile) {
  TempDir dir;
  Bytes both = pcapng_image(false);
  const Bytes big = pcapng_image(true);
  both.insert(both.end(), big.begin(), big.end());
  const std::string path = save(dir, "joined.pcapng", both);
  const auto ours = udp_as_we_read(path);
  EXPECT_EQ(ours.size(), 6u);
  EXPECT_EQ(ours, udp_as_tshark_reads(path));
}

// ---- damaged files -----------------------------------------------------------------

TEST(PcapReading, DamagedFilesEndInAnErrorNamingTheFileAndTheDamage) {
  TempDir dir;
  const Bytes classic = classic_image(false, {{1.0, udp_packet(kModule, kApp, {1, 0, 0, 0})},
                                              {2.0, udp_packet(kModule, kApp, {2, 0, 0, 0})}});
  const Bytes pcapng = pcapng_image(false);
  // Offsets in the images above.
  constexpr std::size_t kSecondRecord = 24 + 16 + 32;
  constexpr std::size_t kShbLength = 4, kShbMagic = 8, kShbVersion = 12;
  const std::size_t shb_size = pcapng[4];  // its length, little-endian and small
  const std::size_t idb = shb_size;        // the first interface
  const std::size_t idb_size = pcapng[idb + 4];
  // The enhanced packet after the three interfaces and the unknown block.
  std::size_t epb = idb;
  for (int block = 0; block < 4; ++block) epb += pcapng[epb + 4] | pcapng[epb + 5] << 8;

  const auto cut = [](Bytes b, std::size_t n) {
    b.resize(n);
    return b;
  };
  const auto set32 = [](Bytes b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
    return b;
  };
  const auto set8 = [](Bytes b, std::size_t at, std::uint8_t v) {
    b[at] = v;
    return b;
  };
  struct Case {
    std::string what;
    Bytes bytes;
    std::string message;  // after the file's name
  };
  const std::vector<Case> cases = {
      {"empty", {}, "cannot read it as a pcap capture (the file is empty)"},
      {"three bytes", cut(classic, 3), "cannot read it as a pcap capture (the file is shorter"},
      {"text",
       {'h', 'e', 'l', 'l', 'o', '\n'},
       "cannot read it as a pcap capture (its first bytes"},
      {"pcap header cut", cut(classic, 20),
       "cannot read it as a pcap capture (the file ends inside its 24-byte header)"},
      {"pcap version 3", set8(classic, 4, 3), "cannot read it as a pcap capture (pcap version 3.4"},
      {"record header cut", cut(classic, 24 + 10),
       "damaged after 0 frames (the file ends inside a record's header)"},
      {"second frame cut", cut(classic, kSecondRecord + 16 + 5),
       "damaged after 1 frames (the file ends inside a frame)"},
      {"a record of 4 GiB", set32(classic, kSecondRecord + 8, 0xFFFFFFF0),
       "damaged after 1 frames (a frame of 4294967280 bytes, more than any capture keeps "
       "(262144))"},
      {"a record just over the bound", set32(classic, 24 + 8, kMaxFrameBytes + 1),
       "damaged after 0 frames (a frame of 262145 bytes"},
      {"section header cut", cut(pcapng, 20),
       "cannot read it as a pcap capture (the file ends inside a section header)"},
      {"byte-order magic", set32(pcapng, kShbMagic, 0x12345678),
       "cannot read it as a pcap capture (a pcapng section header whose byte-order magic is "
       "0x12345678)"},
      {"pcapng version 2", set8(pcapng, kShbVersion, 2),
       "cannot read it as a pcap capture (pcapng version 2.0"},
      {"section header of 4 GiB", set32(pcapng, kShbLength, 0xFFFFFFFC),
       "cannot read it as a pcap capture (the file ends inside a section header)"},
      {"a block length not a multiple of 4", set32(pcapng, idb + 4, 0x55),
       "damaged after 0 frames (a block of 85 bytes, where blocks are a multiple of 4 bytes and at "
       "least 12)"},
      {"a block shorter than its framing", set32(pcapng, idb + 4, 8),
       "damaged after 0 frames (a block of 8 bytes"},
      {"lengths that differ", set32(pcapng, idb + idb_size - 4, idb_size + 4),
       "damaged after 0 frames (a block that gives its length as"},
      {"an absurd time unit", set8(pcapng, idb + 8 + 8 + 4, 0x7F),
       "damaged after 0 frames (an interface whose time unit is 10^-127 second)"},
      {"an option longer than its block", set8(pcapng, idb + 8 + 8 + 2, 200),
       "damaged after 0 frames (an interface option longer than its block)"},
      {"a frame of an interface never described", set32(pcapng, epb + 8, 7),
       "damaged after 0 frames (a frame of interface 7, which no description names)"},
      {"a frame longer than its block", set32(pcapng, epb + 8 + 12, 1000),
       "damaged after 0 frames (a frame of 1000 bytes in a block of"},
      {"a frame of 4 GiB", set32(pcapng, epb + 8 + 12, 0xFFFFFFF0),
       "damaged after 0 frames (a frame of 4294967280 bytes, more than any capture keeps"},
      {"cut inside the last frame", cut(pcapng, pcapng.size() - 10),
       "damaged after 3 frames (the file ends inside a frame"},
      {"cut between a block's two lengths", cut(pcapng, pcapng.size() - 2),
       "damaged after 3 frames (the file ends inside a block)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = save(dir, "damaged.cap", c.bytes);
    try {
      CaptureReader reader(path);
      while (reader.next()) {
      }
      ADD_FAILURE() << "read to the end";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()).rfind("\"" + path + "\": " + c.message, 0), 0u) << e.what();
    }
  }
  // The images undamaged, for contrast: read to the end.
  EXPECT_EQ(read_capture_file(save(dir, "classic.pcap", classic)).datagrams.size(), 2u);
  EXPECT_EQ(read_capture_file(save(dir, "whole.pcapng", pcapng)).datagrams.size(), 3u);
}

// A file of link types none of which replay reads is refused by name; a
// pcapng of no interface at all is an empty capture.
TEST(PcapReading, NamesALinkTypeItCannotReadAndTakesAnEmptyPcapng) {
  TempDir dir;
  Image usb(false);
  usb.u32(0xA1B2C3D4).u16(2).u16(4).u32(0).u32(0).u32(65535).u32(189);
  try {
    CaptureReader reader(save(dir, "usb.pcap", usb.bytes));
    ADD_FAILURE() << "a USB capture was opened";
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("link type USB_LINUX (189) is not one replay reads"),
              std::string::npos)
        << e.what();
  }
  Image empty(true);
  empty.block(0x0A0D0D0A, empty.body().u32(0x1A2B3C4D).u16(1).u16(0).u64(~0ULL).bytes);
  const CaptureFile file = read_capture_file(save(dir, "empty.pcapng", empty.bytes));
  EXPECT_EQ(file.frames, 0);
  EXPECT_EQ(file.link_name, "");
}

}  // namespace
}  // namespace orbitune::peer
