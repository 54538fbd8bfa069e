// Capture files without sockets: the IPv4/UDP headers a recording writes, the
// frames of every link type replay reads (and those it skips), replay's
// errors for files it cannot use, and `orbitune-peer ini` on seed files.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/peer/support/pcap_fixture.h"
#include "tests/peer/support/run_program.h"
#include "tests/support/temp_dir.h"
#include "tools/peer/capture/capture_file.h"
#include "tools/peer/capture/pcap_packets.h"
#include "tools/peer/capture/pcap_recorder.h"
#include "tools/peer/capture/replay_schedule.h"

namespace orbitune::peer {
namespace {

using orbitune::testing::PcapRecord;
using orbitune::testing::run_peer_binary;
using orbitune::testing::TempDir;
using Bytes = std::vector<std::uint8_t>;

// Matching the fixed value needs ipv4_header_checksum to take the 20 bytes as big-endian 16-bit
// words, fold every carry back into the low 16 bits and invert the result; the zeroed checksum
// field adds nothing to that sum.
TEST(PcapHeaders, ChecksumMatchesAKnownHeader) {
  // A header with its checksum field zeroed, and the checksum it carried.
  const Bytes header = {0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
                        0x00, 0x00, 0xc0, 0xa8, 0x00, 0x01, 0xc0, 0xa8, 0x00, 0xc7};
  EXPECT_EQ(ipv4_header_checksum(header), 0xb861);
}

// A 460-byte payload gives the lengths their worked values: 460 + 8 = 468 for UDP and 468 + 20 =
// 488 for IPv4; addresses and ports go in as host-order numbers and must come out most significant
// byte first.
TEST(PcapHeaders, CarryAddressesPortsAndLengths) {
  const Endpoint from{0x7F000001, 2424}, to{0xEFE0E001, 40000};
  const auto h = ipv4_udp_header(from, to, 460);
  EXPECT_EQ(h[0], 0x45);
  EXPECT_EQ(h[2] << 8 | h[3], 488);  // total length
  EXPECT_EQ(h[9], 17);               // UDP
  // Summing, with the same function, a header whose checksum field is already filled gives 0 only
  // if that field holds the right checksum.
  EXPECT_EQ(ipv4_header_checksum(std::span(h).first(20)), 0) << "checksum field wrong";
  EXPECT_EQ(Bytes(h.begin() + 12, h.begin() + 20), (Bytes{127, 0, 0, 1, 239, 224, 224, 1}));
  EXPECT_EQ(h[20] << 8 | h[21], 2424);
  EXPECT_EQ(h[22] << 8 | h[23], 40000);
  EXPECT_EQ(h[24] << 8 | h[25], 468);  // UDP length
  EXPECT_EQ(h[26] << 8 | h[27], 0);    // no UDP checksum
}

// An IPv4/UDP packet carrying `payload`, as a recording writes it.
Bytes ipv4_packet(const Bytes& payload, std::uint16_t dst_port = 2424) {
  // Source and destination addresses are fixed and only the destination port varies, so a test can
  // tell which datagram it read back (the second one below goes to 5000).
  const auto h = ipv4_udp_header({0x0A000002, 2424}, {0x0A000003, dst_port}, payload.size());
  // Sized once and filled: growing it by insert trips a GCC 12 -O2
  // -Warray-bounds false positive in the vector's move of its old bytes.
  Bytes p(h.size() + payload.size());
  // Header first, then the payload at offset h.size(), so the UDP length written in the header
  // matches exactly the bytes that follow it.
  std::copy(h.begin(), h.end(), p.begin());
  std::copy(payload.begin(), payload.end(), p.begin() + static_cast<std::ptrdiff_t>(h.size()));
  return p;
}

// Prepends the link-layer header that link type `dlt` puts before a packet, naming `ether_type`
// where that type carries one; any other dlt, DLT_RAW among them, adds nothing, so the frame is
// the packet alone.
Bytes with_link(int dlt, const Bytes& packet, std::uint16_t ether_type = 0x0800) {
  Bytes frame;
  switch (dlt) {
    case DLT_EN10MB:
      // Ethernet: 12 bytes of destination and source addresses, then the type most significant
      // byte first, 14 bytes in all.
      frame = Bytes(12, 0xAA);
      frame.push_back(static_cast<std::uint8_t>(ether_type >> 8));
      frame.push_back(static_cast<std::uint8_t>(ether_type));
      break;
    case DLT_LINUX_SLL:
      // Linux cooked capture: 14 bytes of packet type, address type, address length and address,
      // then the protocol, 16 bytes in all.
      frame = Bytes(14, 0);
      frame.push_back(static_cast<std::uint8_t>(ether_type >> 8));
      frame.push_back(static_cast<std::uint8_t>(ether_type));
      break;
    case DLT_LINUX_SLL2:  // the protocol first, then 18 bytes of interface and address
      frame = {static_cast<std::uint8_t>(ether_type >> 8), static_cast<std::uint8_t>(ether_type)};
      frame.resize(20, 0);
      break;
    case DLT_NULL:
      // A 4-byte family word stored low byte first: 2 for IPv4 and 30 for any other type, which
      // the reader must count as not IPv4.
      frame = {ether_type == 0x0800 ? std::uint8_t{2} : std::uint8_t{30}, 0, 0, 0};
      break;
    default:
      break;
  }
  // Appending after the header puts the packet at the offset each link type implies.
  frame.insert(frame.end(), packet.begin(), packet.end());
  return frame;
}

TEST(CaptureFile, ReadsEveryLinkTypeAndCountsWhatItSkips) {
  TempDir dir;
  // The two payloads differ in their first byte and their length, so a swapped or truncated read
  // shows.
  const Bytes first = {1, 0, 0, 0, 42}, second = {2, 0, 0, 0, 7, 7};
  Bytes tcp = ipv4_packet({9, 9});
  // Protocol byte set to TCP: a whole IPv4 packet that must count under not_udp rather than as a
  // datagram.
  tcp[9] = 6;
  Bytes fragment = ipv4_packet({8, 8});
  fragment[6] = 0x20;  // more fragments follow
  // Four payload bytes, the last two of which are cut from the frame below: the UDP length claims
  // 12 bytes, only 10 remain, and the record must count as incomplete.
  const Bytes cut = ipv4_packet({5, 5, 5, 5});

  for (const int dlt : {DLT_RAW, DLT_EN10MB, DLT_LINUX_SLL, DLT_LINUX_SLL2, DLT_NULL}) {
    SCOPED_TRACE("link type " + std::to_string(dlt));
    Bytes cut_frame = with_link(dlt, cut);
    cut_frame.resize(cut_frame.size() - 2);
    std::vector<PcapRecord> records = {
        {100.25, with_link(dlt, ipv4_packet(first)), 0},
        {100.50, with_link(dlt, tcp), 0},
        {100.75, with_link(dlt, fragment), 0},
        // Kept shorter than the UDP length says.
        {101.00, cut_frame, 0},
        {101.25, with_link(dlt, ipv4_packet(second, 5000)), 0},
    };
    // An IPv6-typed frame only for link types that carry a protocol field; DLT_RAW has none, hence
    // five records there against six elsewhere, and a not_ipv4 of 0 for it below.
    if (dlt != DLT_RAW) records.push_back({101.5, with_link(dlt, Bytes(40, 0x60), 0x86DD), 0});
    const std::string path = dir.path() + "/link" + std::to_string(dlt) + ".pcap";
    orbitune::testing::write_pcap(path, dlt, records);

    const CaptureFile file = read_capture_file(path);
    // Only the first record and the one to port 5000 are whole IPv4 UDP, and they come out in file
    // order; each other record must land in exactly one counter.
    ASSERT_EQ(file.datagrams.size(), 2u);
    EXPECT_EQ(file.datagrams[0].payload, first);
    EXPECT_EQ(file.datagrams[1].payload, second);
    // Record times come through unchanged; quarter seconds are exact in a double, so equality
    // holds.
    EXPECT_DOUBLE_EQ(file.datagrams[0].time_s, 100.25);
    EXPECT_DOUBLE_EQ(file.datagrams[1].time_s, 101.25);
    EXPECT_EQ(file.datagrams[1].from, (Endpoint{0x0A000002, 2424}));
    EXPECT_EQ(file.datagrams[1].to, (Endpoint{0x0A000003, 5000}));
    // frames counts every record read, whether it was kept or skipped.
    EXPECT_EQ(file.frames, static_cast<long>(records.size()));
    EXPECT_EQ(file.not_udp, 1);
    EXPECT_EQ(file.fragments, 1);
    EXPECT_EQ(file.incomplete, 1);
    EXPECT_EQ(file.not_ipv4, dlt == DLT_RAW ? 0 : 1);
  }
}

TEST(CaptureFile, NoFrameIsReadOutsideItsBytes) {
  // Every prefix of every kind of frame: a reading never overruns (the
  // sanitizer build would say so) and never invents a payload.
  const Bytes packet = ipv4_packet({1, 2, 3, 4, 5});
  for (const int dlt : {DLT_RAW, DLT_EN10MB, DLT_LINUX_SLL, DLT_LINUX_SLL2, DLT_NULL}) {
    const Bytes frame = with_link(dlt, packet);
    // Each strict prefix lacks at least the last payload byte the UDP length promises, so no
    // prefix may yield a payload, while the whole frame must.
    for (std::size_t n = 0; n < frame.size(); ++n) {
      const Bytes prefix(frame.begin(), frame.begin() + static_cast<long>(n));
      // link_type_of turns the pcap link-type number into the LinkType that read_udp_frame takes.
      EXPECT_FALSE(read_udp_frame(link_type_of(dlt), prefix).payload) << dlt << " " << n;
    }
    EXPECT_TRUE(read_udp_frame(link_type_of(dlt), frame).payload) << dlt;
  }
}

// Writes a raw capture of two datagrams at `good`; returns a copy of it, cut.pcap,
// whose second record is cut short.
std::string write_good_and_cut(TempDir& dir, const std::string& good) {
  // Two raw IPv4 records one second apart, each with a 4-byte payload, so each packet is 28 + 4 =
  // 32 bytes.
  orbitune::testing::write_pcap(
      good, DLT_RAW, {{1.0, ipv4_packet({1, 0, 0, 0})}, {2.0, ipv4_packet({2, 0, 0, 0})}});
  std::ifstream in(good, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), {});
  // Dropping the last 10 bytes shortens only the second record's 32 packet bytes and leaves the
  // first whole; the cut copy is written beside the original and its path returned.
  return dir.file("cut.pcap", bytes.substr(0, bytes.size() - 10));
}

// A capture is read a record at a time: what comes before damage is there to
// send before the damage is reached.
TEST(CaptureFile, IsReadARecordAtATime) {
  TempDir dir;
  // Built on the cut copy, the reader must hand over the whole first record before it meets the
  // damaged one.
  CaptureReader reader(write_good_and_cut(dir, dir.path() + "/whole.pcap"));
  const auto first = reader.next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->payload, (Bytes{1, 0, 0, 0}));
  // counts() reflects only the records read so far: one frame after one call to next().
  EXPECT_EQ(reader.counts().frames, 1);
  // Only the second call reaches the short record, and that is where std::invalid_argument comes
  // out.
  EXPECT_THROW(reader.next(), std::invalid_argument);
}

// When replay sends each datagram, pass after pass, without waiting for it.
TEST(ReplaySchedule, EveryPassLastsItsSpanAndAtLeastASecond) {
  struct Case {
    const char* what;
    double speed;
    std::vector<double> captured;  // the capture times of one pass
    int passes;
    std::vector<double> due;  // seconds after the start, every pass in turn
  };
  // First case worked: the span 101 - 100 = 1 s and the mean spacing 0.5 s make a 1.5 s pass, so
  // pass two starts at 1.5. In the second, speed 10 shrinks span and spacing to 0.12 and 0.03,
  // whose 0.15 s is raised to the one-second floor; a speed above 1 never shortens that floor,
  // while 0.5 stretches it to 2 s.
  const std::vector<Case> cases = {
      {"spaced: a pass is its span and one spacing",
       1,
       {100.0, 100.5, 101.0},
       2,
       {0, 0.5, 1.0, 1.5, 2.0, 2.5}},
      {"spaced and faster, but never shorter than a second",
       10,
       {0, 0.3, 0.6, 0.9, 1.2},
       2,
       {0, 0.03, 0.06, 0.09, 0.12, 1.0, 1.03, 1.06, 1.09, 1.12}},
      {"one time for every record", 1, {5, 5, 5}, 3, {0, 0, 0, 1, 1, 1, 2, 2, 2}},
      {"one time, at the highest speed", 1000, {5, 5, 5}, 2, {0, 0, 0, 1, 1, 1}},
      {"every record earlier than the one before", 1, {10, 9, 8}, 2, {0, 0, 0, 1, 1, 1}},
      // The spacing after a step back is kept; the pass lasts 2 s and one
      // average spacing of them (2/3 s).
      {"a clock that stepped back an hour",
       1,
       {3700, 3701, 100, 101},
       2,
       {0, 1, 1, 2, 8.0 / 3, 11.0 / 3, 11.0 / 3, 14.0 / 3}},
      {"one datagram: a second between passes", 1, {42}, 3, {0, 1, 2}},
      {"one datagram, slower: the second is slowed too", 0.5, {42}, 3, {0, 2, 4}},
  };
  // In the stepped-back case the hour step counts as no time, so the forward steps sum to 2 s over
  // 3 spacings, a mean of 2/3 s, and pass two begins at 2 + 2/3 = 8/3 s.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh schedule for each case, so nothing from one case's passes carries into the next.
    ReplaySchedule schedule(c.speed);
    std::vector<double> due;
    for (int pass = 0; pass < c.passes; ++pass) {
      // next_pass comes between passes only: the first pass starts at 0 without it, and each call
      // moves the later due times on by one pass length.
      if (pass > 0) schedule.next_pass();
      for (const double t : c.captured) due.push_back(schedule.due(t));
    }
    ASSERT_EQ(due.size(), c.due.size());
    for (std::size_t i = 0; i < due.size(); ++i) EXPECT_NEAR(due[i], c.due[i], 1e-9) << i;
  }
}

// A recording that cannot be written says so, whether a datagram came or
// not (the file's header is written then); and with requested modules only
// their datagrams are kept.
TEST(Recorder, FailsOnAFullDiskAndKeepsOnlyTheRequestedModules) {
  TempDir dir;
  // All three endpoints share one address and differ only in port, so keeping only the module's
  // datagrams needs the port compared too.
  const Endpoint module{0x7F000001, 2424}, stranger{0x7F000001, 40000}, local{0x7F000001, 5000};
  const Bytes payload = {1, 0, 0, 0, 9, 9};
  const auto datagram = [&](const Endpoint& from) {
    Datagram d;
    // Equal lengths: the whole payload arrived, none of it cut off by the receive buffer.
    d.length = d.wire_length = payload.size();
    d.from = from;
    d.to = local;
    d.received_unix_s = 1797114600.5;
    return d;
  };
  struct Case {
    const char* what;
    std::string path;
    std::vector<Endpoint> only_from;
    std::vector<Endpoint> from;  // the datagrams received
    long written;                // -1: the recording fails
  };
  const std::vector<Case> cases = {
      {"a full disk at the first datagram", "/dev/full", {}, {module}, -1},
      {"a full disk and nothing received", "/dev/full", {}, {}, -1},
      {"only the requested module",
       dir.path() + "/requested.pcap",
       {module},
       {stranger, module, stranger, module},
       2},
      {"everyone", dir.path() + "/all.pcap", {}, {stranger, module}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PcapRecorder recorder(c.path, true, c.only_from);
    // finish comes after the datagrams, so a case with none received still reaches the point where
    // the file's header is written and can fail there.
    const auto record = [&] {
      for (const Endpoint& from : c.from) recorder.on_datagram(payload.data(), datagram(from));
      recorder.finish();
    };
    if (c.written < 0) {
      try {
        record();
        // Reached only when neither on_datagram nor finish threw DatagramTapError for /dev/full.
        ADD_FAILURE() << "recorded " << recorder.written() << " datagrams to " << c.path;
      } catch (const DatagramTapError& e) {
        EXPECT_NE(std::string(e.what()).find("\"/dev/full\": cannot write the file (No space "
                                             "left on device) after 0 datagrams"),
                  std::string::npos)
            << e.what();
      }
      // A failed recording leaves no file to read back.
      continue;
    }
    record();
    EXPECT_EQ(recorder.written(), c.written);
    int dlt = 0;
    const auto records = orbitune::testing::read_pcap(c.path, &dlt);
    ASSERT_EQ(static_cast<long>(records.size()), c.written);
    for (const PcapRecord& r : records) {
      // Each kept record must parse as a raw IPv4 UDP packet; with only_from set it must also come
      // from the module, which shows the strangers between the module's datagrams were dropped.
      const auto read = read_udp_frame(LinkType::raw_ipv4, r.bytes);
      ASSERT_TRUE(read.payload);
      if (!c.only_from.empty()) {
        EXPECT_EQ(read.payload->from, module);
      }
    }
  }
}

TEST(CaptureErrors, FilesAndOptionsReplayAndRecordCannotUse) {
  TempDir dir;
  const std::string good = dir.path() + "/good.pcap";
  const std::string cut = write_good_and_cut(dir, good);
  const std::string usb = dir.path() + "/usb.pcap";
  // One 48-byte record under a link type replay does not read: it must be refused by the type's
  // name and number.
  orbitune::testing::write_pcap(usb, DLT_USB_LINUX, {{1.0, Bytes(48, 0)}});
  const std::string tcp_only = dir.path() + "/tcp.pcap";
  Bytes tcp = ipv4_packet({9});
  tcp[9] = 6;
  // A capture whose one frame is IPv4 but not UDP: refused for holding no datagram, with the count
  // of frames it looked at.
  orbitune::testing::write_pcap(tcp_only, DLT_RAW, {{1.0, tcp}});

  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> words;
  };
  const std::vector<Case> cases = {
      {{"replay", dir.path() + "/none.pcap", "--to", "127.0.0.1"}, {"none.pcap", "No such file"}},
      {{"replay", dir.file("text.pcap", "192.168.1.20\n"), "--to", "127.0.0.1"},
       {"text.pcap", "cannot read it as a pcap capture"}},
      {{"replay", cut, "--to", "127.0.0.1"}, {"cut.pcap", "damaged after 1 frames"}},
      {{"replay", usb, "--to", "127.0.0.1"},
       {"usb.pcap", "link type USB_LINUX (189)", "not one replay reads"}},
      {{"replay", tcp_only, "--to", "127.0.0.1"},
       {"no UDP datagram over IPv4", "in its 1 frame\n"}},
      {{"replay", good}, {"--to is required"}},
      {{"replay", good, "--to", "127.0.0.1:0"}, {"--to", "the port must be 1 to 65535"}},
      {{"replay", good, "--to", "127.0.0.1", "--speed", "0"}, {"--speed"}},
      {{"replay", good, "--to", "127.0.0.1", "--count", "0"}, {"--count"}},
      {{"watch", "--record", ""}, {"--record needs a file name"}},
      // Refused before any socket is opened.
      {{"watch", "--record", dir.path() + "/no/such/dir/x.pcap"},
       {"--record", "x.pcap", "cannot write the file"}},
  };
  // Each case must exit 2 with nothing on standard output; the words are fragments searched for in
  // standard error, not whole messages.
  for (const Case& c : cases) {
    const auto run = run_peer_binary(c.args);
    // Names a case by its second argument and, when there are more, its last one.
    SCOPED_TRACE(c.args[1] + " " + (c.args.size() > 2 ? c.args.back() : ""));
    EXPECT_EQ(run.exit_code, 2) << run.err;
    EXPECT_EQ(run.out, "");
    for (const auto& w : c.words)
      EXPECT_NE(run.err.find(w), std::string::npos) << w << "\n" << run.err;
  }
}

TEST(ReplayHelp, ListsItsExitCodes) {
  const auto run = run_peer_binary({"replay", "--help"});
  EXPECT_EQ(run.exit_code, 0);
  // Help goes to standard output and exits 0, unlike the refused runs above.
  EXPECT_NE(run.out.find("Exit codes: 0 done; 1 network failure"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("--speed"), std::string::npos);
}

// ---- orbitune-peer ini ------------------------------------------------------

std::string numbered_addresses(int n) {
  std::string text;
  for (int i = 0; i < n; ++i)
    text += "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1) + "\n";
  return text;
}

// A seed file and what `ini` must say of it.
struct IniCase {
  const char* what;
  std::string text;
  // In the cases below, every exit code of 0 comes with "warning" listed as absent.
  int exit_code;
  std::vector<std::string> lines;   // each must appear in the report
  std::vector<std::string> absent;  // none may
};

void expect_reports(const std::vector<IniCase>& cases) {
  TempDir dir;
  for (const IniCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case is written under the same name in one directory; only standard output is searched,
    // and standard error is shown just when the exit code differs.
    const auto run = run_peer_binary({"ini", dir.file("seed.ini", c.text)});
    EXPECT_EQ(run.exit_code, c.exit_code) << run.out << run.err;
    for (const auto& l : c.lines)
      EXPECT_NE(run.out.find(l), std::string::npos) << l << "\n" << run.out;
    for (const auto& l : c.absent)
      EXPECT_EQ(run.out.find(l), std::string::npos) << l << "\n" << run.out;
  }
}

TEST(IniCheck, ReportsWhatTheModuleMakesOfEachLine) {
  const std::vector<IniCase> cases = {
      {"clean, with comments, a section and CRLF",
       "# tablets\r\n[peers]\r\n192.168.1.20\r\n\r\n10.0.0.7 ; laptop\r\n",
       0,
       {"line 1: skipped, a comment", "line 2: skipped, a section heading",
        "line 3: peer 1 192.168.1.20", "line 4: skipped, blank", "line 5: peer 2 10.0.0.7",
        "note: the text after the address is ignored",
        "2 addresses for the module's seed table; every line"},
       {"warning"}},
      {"octal parts",
       "127.0.0.010\n192.168.001.020\n",
       1,
       {"line 1: peer 1 127.0.0.8", "\"010\" begins with 0 and is read as octal: 8",
        "line 2: peer 2 192.168.1.16", "\"020\" begins with 0 and is read as octal: 16",
        "2 addresses", "3 warnings"},
       {}},
      {"hex and short forms",
       "0x7f.1\n",
       1,
       {"line 1: peer 1 127.0.0.1", "read as hexadecimal: 127", "only 2 parts"},
       {}},
      {"lines skipped that hold an address",
       "  10.0.0.1\n10.0.0.2:2424\n10.0.0.3x\n10.0.0.4\n",
       1,
       {"line 1: skipped", "begins with white space", "line 2: skipped", "a port cannot be given",
        "remove \":2424\"", "line 3: skipped", "\"x\" right after the address",
        "line 4: peer 1 10.0.0.4", "1 address for", "3 warnings"},
       {}},
      {"the failure value",
       "255.255.255.255\n",
       1,
       {"line 1: skipped", "255.255.255.255 is what", "never sends to this broadcast address"},
       {}},
      {"a duplicate",
       "10.0.0.1\n10.0.0.2\n10.0.0.1\n",
       1,
       {"line 3: peer 3 10.0.0.1", "the same address as line 1", "3 addresses"},
       {}},
      {"an over-long line",
       "10.0.0.1 " + std::string(120, 'x') + "\n10.0.0.2\n",
       1,
       {"line 1: peer 1 10.0.0.1", "longer than 99 characters", "line 2: peer 2 10.0.0.2"},
       {}},
      {"exactly 100 addresses",
       numbered_addresses(100),
       0,
       {"line 100: peer 100", "100 addresses"},
       {"warning"}},
      {"past the 100th address",
       numbered_addresses(101) + "# more\n",
       1,
       {"line 100: peer 100", "the 100th address (line 100) ends the reading", "100 addresses"},
       {"line 101"}},
      {"over 1 MiB",
       "10.0.0.1\n" + std::string(1 << 20, '#') + "\n10.0.0.2\n",
       1,
       {"line 1: peer 1 10.0.0.1", "reads only its first 1048576", "1 address for"},
       {"10.0.0.2"}},
      {"nothing in it", "", 0, {"0 addresses"}, {"warning"}},
  };
  expect_reports(cases);
}

// `ascii` as Notepad saves it in UTF-16, byte-order mark first.
std::string utf16(const std::string& ascii, bool little_endian) {
  // The byte-order mark: FF FE for little-endian, FE FF for big-endian.
  std::string bytes = little_endian ? "\xFF\xFE" : "\xFE\xFF";
  for (const char c : ascii) {
    // Each character becomes a 16-bit unit with a zero high byte, low byte first for
    // little-endian, which is right only for ASCII input.
    bytes += little_endian ? std::string{c, '\0'} : std::string{'\0', c};
  }
  return bytes;
}

TEST(IniCheck, NamesTheEncodingAnEditorSavedAndAddressesThatReachNoDevice) {
  // CRLF-ended lines; the mark and UTF-16 cases below wrap these same two addresses, so the report
  // can name both.
  const std::string two = "192.168.1.20\r\n192.168.1.31\r\n";
  // A UTF-8 mark glued to an address costs that line, while before a comment it changes nothing
  // and exits 0; UTF-16 hides every address, so the report gives 0 addresses yet lists what the
  // text would give.
  const std::vector<IniCase> cases = {
      {"UTF-8 with a byte-order mark before an address",
       "\xEF\xBB\xBF" + two,
       1,
       {"line 1: skipped   \"\\xef\\xbb\\xbf192.168.1.20\"", "UTF-8 byte-order mark",
        "Notepad's \"UTF-8 with BOM\"", "not with \"192.168.1.20\"", "line 2: peer 1 192.168.1.31",
        "1 address for", "1 warning above"},
       {"not an IPv4 address"}},
      {"UTF-8 with a byte-order mark before a comment",
       "\xEF\xBB\xBF# tablets\n192.168.1.20\n",
       0,
       {"line 1: skipped", "the line is skipped either way", "line 2: peer 1 192.168.1.20"},
       {"warning"}},
      {"UTF-8 with a byte-order mark before text that is no address either",
       "\xEF\xBB\xBFtablets\n",
       1,
       {"line 1: skipped", "skipped: not an IPv4 address"},
       {}},
      {"UTF-16, little-endian",
       utf16(two, true),
       1,
       {"the file is UTF-16, little-endian", "Notepad's \"UTF-16 LE\"", "finds no address at all",
        "it gives 2 addresses: 192.168.1.20, 192.168.1.31",
        "0 addresses for the module's seed table", "1 warning above"},
       {"not an IPv4 address", "line 1: peer"}},
      {"UTF-16, big-endian",
       utf16(two, false),
       1,
       {"the file is UTF-16, big-endian", "finds no address at all",
        "it gives 2 addresses: 192.168.1.20, 192.168.1.31", "0 addresses for"},
       {"not an IPv4 address"}},
      {"UTF-16 with no address in it",
       utf16("# none yet\r\n", true),
       1,
       {"finds no address at all", "it would still give no address"},
       {}},
      {"0.0.0.0",
       "0.0.0.0\n",
       1,
       {"line 1: peer 1 0.0.0.0", "0.0.0.0 is no device's address", "1 address for"},
       {}},
      {"multicast groups, at both ends of the range",
       "224.0.0.1\n239.255.255.250\n",
       1,
       {"line 1: peer 1 224.0.0.1", "224.0.0.1 is a multicast group",
        "239.255.255.250 is a multicast group", "2 addresses", "2 warnings"},
       {}},
      {"a subnet's broadcast address",
       "192.168.1.255\n",
       1,
       {"line 1: peer 1 192.168.1.255", "192.168.1.255 may be its network's broadcast address",
        "this file cannot say which network"},
       {}},
      {"just outside those: ordinary addresses",
       "223.255.255.254\n240.0.0.1\n0.0.0.1\n10.0.255.1\n",
       0,
       {"line 1: peer 1 223.255.255.254", "line 2: peer 2 240.0.0.1", "line 3: peer 3 0.0.0.1",
        "4 addresses"},
       {"warning"}},
  };
  expect_reports(cases);
}

TEST(IniCheck, FilesTheModuleCannotRead) {
  TempDir dir;
  // A directory is reported on standard output with exit 1, while a missing file or no argument at
  // all is an error, exit 2, on standard error.
  const auto directory = run_peer_binary({"ini", dir.path()});
  EXPECT_EQ(directory.exit_code, 1);
  EXPECT_NE(directory.out.find("is not a regular file: the module ignores it"), std::string::npos)
      << directory.out;
  const auto missing = run_peer_binary({"ini", dir.path() + "/orbitune.ini"});
  EXPECT_EQ(missing.exit_code, 2);
  EXPECT_NE(missing.err.find("cannot read"), std::string::npos) << missing.err;
  EXPECT_EQ(run_peer_binary({"ini"}).exit_code, 2);
}

}  // namespace
}  // namespace orbitune::peer
