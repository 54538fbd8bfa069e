// Recording and replay on real sockets, inside the private network namespace:
// `watch --record` writes what reaches it (datagrams of the real module,
// loaded by orbitune-host, and datagrams no decoder knows) with the addresses
// and times they travelled with; `replay` sends a capture to a loopback
// listener in order, with its spacing, scaled by --speed, and again with
// --loop.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/peer/support/pcap_fixture.h"
#include "tests/peer/support/run_program.h"
#include "tests/support/isolated_network.h"
#include "tests/support/temp_dir.h"
#include "tools/peer/capture/capture_file.h"
#include "tools/peer/capture/pcap_packets.h"
#include "tools/peer/stream/datagram.h"
#include "tools/peer/system/peer_socket.h"
#include "tools/peer/system/steady_time.h"

namespace orbitune::peer {
namespace {

using orbitune::testing::PcapRecord;
using orbitune::testing::ProgramRun;
using orbitune::testing::run_peer_binary;
using orbitune::testing::run_program;
using orbitune::testing::RunningProgram;
using orbitune::testing::TempDir;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kLoopback = 0x7F000001;
constexpr std::uint32_t kGroup = 0xEFE0E001;  // 239.224.224.1

std::uint16_t free_port() {
  UdpSocket probe;
  probe.bind_port(0);
  return probe.local_port();
}

// One record of a recording, its headers read independently of the code
// that wrote them.
struct Recorded {
  Endpoint from, to;
  Bytes payload;
  std::size_t wire_payload = 0;  // the UDP length less its header
  double time_s = 0;
};

std::uint16_t be16(const Bytes& b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}

std::uint32_t be32(const Bytes& b, std::size_t at) {
  return std::uint32_t{be16(b, at)} << 16 | be16(b, at + 2);
}

std::vector<Recorded> read_recording(const std::string& path) {
  int dlt = -1;
  const auto records = orbitune::testing::read_pcap(path, &dlt);
  EXPECT_EQ(dlt, DLT_RAW);
  std::vector<Recorded> out;
  double previous = 0;
  for (const PcapRecord& r : records) {
    const Bytes& b = r.bytes;
    if (b.size() < 28) {
      ADD_FAILURE() << "record of " << b.size() << " bytes";
      continue;
    }
    EXPECT_EQ(b[0], 0x45);
    EXPECT_EQ(b[9], 17);
    const std::size_t total = be16(b, 2);
    EXPECT_EQ(total, r.wire_length) << "IPv4 total length against the record's length";
    EXPECT_EQ(be16(b, 24), total - 20) << "UDP length";
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < 20; i += 2) sum += be16(b, i);
    while (sum > 0xFFFF) sum = (sum & 0xFFFF) + (sum >> 16);
    EXPECT_EQ(sum, 0xFFFFu) << "IPv4 header checksum";
    EXPECT_GE(r.time_s, previous) << "times go back";
    previous = r.time_s;
    out.push_back({{be32(b, 12), be16(b, 20)},
                   {be32(b, 16), be16(b, 22)},
                   Bytes(b.begin() + 28, b.end()),
                   total - 28,
                   r.time_s});
  }
  return out;
}

TEST(Record, KeepsEveryDatagramWithItsAddressesAndTime) {
  ORBITUNE_REQUIRE_ISOLATED_NETWORK();
  TempDir dir;
  const std::string file = dir.path() + "/any.pcap";
  const std::uint16_t port = free_port();
  Bytes position(460, 0);
  position[0] = 1;
  const std::vector<Bytes> sent = {{}, {'h', 'e', 'l', 'l', 'o'}, Bytes(3000, 0x5A), position};

  const double before = unix_time_now();
  // The position report comes last, and --count 1 ends the watch with it.
  RunningProgram watcher({ORBITUNE_PEER_BINARY, "watch", "--port", std::to_string(port), "--json",
                          "--count", "1", "--record", file});
  ASSERT_TRUE(watcher.wait_for_err("listening on UDP port")) << watcher.err_so_far();
  UdpSocket sender;
  sender.bind_port(0);
  for (const Bytes& b : sent) sender.send_to({kLoopback, port}, b.data(), b.size());
  const ProgramRun watch = watcher.wait(30);
  const double after = unix_time_now();
  ASSERT_EQ(watch.exit_code, 0) << watch.err;
  EXPECT_NE(watch.err.find("Recorded 4 datagrams to " + file), std::string::npos) << watch.err;

  const auto got = read_recording(file);
  ASSERT_EQ(got.size(), sent.size());
  for (std::size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE("datagram " + std::to_string(i));
    EXPECT_EQ(got[i].from, (Endpoint{kLoopback, sender.local_port()}));
    EXPECT_EQ(got[i].to, (Endpoint{kLoopback, port}));
    EXPECT_EQ(got[i].wire_payload, sent[i].size());
    // The oversize one is kept as far as the receive buffer holds it.
    const std::size_t kept = std::min<std::size_t>(sent[i].size(), 2048);
    EXPECT_EQ(got[i].payload, Bytes(sent[i].begin(), sent[i].begin() + static_cast<long>(kept)));
    EXPECT_GE(got[i].time_s, before);
    EXPECT_LE(got[i].time_s, after);
  }
}

// A capture already on disk is somebody's flight: watch refuses to write over
// it, leaving every byte, unless told --force.
TEST(Record, AnExistingFileIsKeptUnlessForced) {
  ORBITUNE_REQUIRE_ISOLATED_NETWORK();
  TempDir dir;
  const std::string file = dir.path() + "/flight.pcap";
  const std::string kept = "not a real capture, but somebody's bytes\n";
  std::ofstream(file, std::ios::binary) << kept;
  const auto contents = [&] {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  const std::uint16_t port = free_port();

  const ProgramRun refused = run_peer_binary(
      {"watch", "--port", std::to_string(port), "--seconds", "1", "--record", file});
  EXPECT_EQ(refused.exit_code, 2) << refused.err;
  EXPECT_NE(refused.err.find("\"" + file + "\": the file exists"), std::string::npos)
      << refused.err;
  EXPECT_NE(refused.err.find("--force"), std::string::npos) << refused.err;
  EXPECT_EQ(contents(), kept);

  const ProgramRun force_alone =
      run_peer_binary({"watch", "--port", std::to_string(port), "--seconds", "1", "--force"});
  EXPECT_EQ(force_alone.exit_code, 2) << force_alone.err;
  EXPECT_EQ(contents(), kept);

  RunningProgram forced({ORBITUNE_PEER_BINARY, "watch", "--port", std::to_string(port), "--json",
                         "--count", "1", "--record", file, "--force"});
  ASSERT_TRUE(forced.wait_for_err("listening on UDP port")) << forced.err_so_far();
  Bytes position(460, 0);
  position[0] = 1;
  UdpSocket sender;
  sender.bind_port(0);
  sender.send_to({kLoopback, port}, position.data(), position.size());
  const ProgramRun run = forced.wait(30);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const auto got = read_recording(file);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].payload, position);
}

// A full disk ends the watch with exit 1 and no claim of a recording,
// whether it is found at a datagram or at the end, when the file's header is
// written out.
TEST(Record, AWriteErrorFailsTheWatch) {
  ORBITUNE_REQUIRE_ISOLATED_NETWORK();
  for (const bool send : {true, false}) {
    SCOPED_TRACE(send ? "a datagram received" : "nothing received");
    const std::uint16_t port = free_port();
    RunningProgram watcher({ORBITUNE_PEER_BINARY, "watch", "--port", std::to_string(port), "--json",
                            "--seconds", "2", "--record", "/dev/full", "--force"});
    ASSERT_TRUE(watcher.wait_for_err("listening on UDP port")) << watcher.err_so_far();
    if (send) {
      UdpSocket sender;
      sender.bind_port(0);
      const Bytes hello = {'h', 'i'};
      sender.send_to({kLoopback, port}, hello.data(), hello.size());
    }
    const ProgramRun run = watcher.wait(30);
    EXPECT_EQ(run.exit_code, 1) << run.err;
    EXPECT_NE(run.err.find("orbitune-peer: --record \"/dev/full\": cannot write the file (No "
                           "space left on device) after 0 datagrams"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(run.err.find("Recorded"), std::string::npos) << run.err;
  }
}

// Asked for one module's reports, watch records only what that module sends,
// not what strangers send to the same port.
TEST(Record, WithRequestOnlyTheRequestedModule) {
  ORBITUNE_REQUIRE_ISOLATED_NETWORK();
  TempDir dir;
  const std::string file = dir.path() + "/module.pcap";
  UdpSocket module;
  module.bind_port(0);
  const std::uint16_t port = free_port();
  RunningProgram watcher({ORBITUNE_PEER_BINARY, "watch", "--port", std::to_string(port),
                          "--request", "127.0.0.1:" + std::to_string(module.local_port()), "--json",
                          "--count", "5", "--record", file});
  ASSERT_TRUE(watcher.wait_for_err("listening on UDP port")) << watcher.err_so_far();
  Bytes position(460, 0);
  position[0] = 1;
  UdpSocket stranger;
  stranger.bind_port(0);
  for (int i = 0; i < 3; ++i) stranger.send_to({kLoopback, port}, position.data(), position.size());
  // The stranger's three are queued before the module's two: --count 5 ends
  // the watch with the module's last.
  for (int i = 0; i < 2; ++i) module.send_to({kLoopback, port}, position.data(), position.size());
  const ProgramRun run = watcher.wait(30);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_NE(run.err.find("Recorded 2 datagrams to " + file), std::string::npos) << run.err;
  const auto got = read_recording(file);
  ASSERT_EQ(got.size(), 2u);
  for (const auto& r : got) EXPECT_EQ(r.from, (Endpoint{kLoopback, module.local_port()}));
}

// Runs the host on the demo flight for `updates` updates (18 a second) while
// `peer` runs; returns the host's run.
ProgramRun with_host(const TempDir& dir, int updates, const std::function<void()>& peer) {
  ProgramRun host;
  std::thread host_thread([&] {
    host = run_program({ORBITUNE_HOST_PROGRAM, "--module", ORBITUNE_MODULE_FILE, "--scenario",
                        ORBITUNE_DEMO_SCENARIO, "--updates", std::to_string(updates), "--workdir",
                        dir.path(), "--quiet"});
  });
  peer();
  host_thread.join();
  return host;
}

TEST(Record, TheModulesGroupReportsAsAnotherGroupMemberReceivesThem) {
  ORBITUNE_REQUIRE_ISOLATED_NETWORK();
  TempDir dir;
  const std::string file = dir.path() + "/group.pcap";
  std::vector<Bytes> heard;
  ProgramRun watch;
  UdpSocket member;
  member.bind_port(kProtocolPort);
  member.join_group("lo");
  // About 3.3 s of updates; the group gets every 20th, with the route.
  const ProgramRun host = with_host(dir, 60, [&] {
    std::thread watcher([&] {
      watch = run_peer_binary(
          {"watch", "--interface", "lo", "--json", "--seconds", "5", "--record", file});
    });
    std::array<std::uint8_t, 4096> buffer{};
    const auto end = SteadyClock::now() + std::chrono::milliseconds(5000);
    while (SteadyClock::now() < end) {
      if (const auto d = member.receive(buffer.data(), buffer.size(), 100)) {
        heard.emplace_back(buffer.begin(), buffer.begin() + static_cast<long>(d->length));
      }
    }
    watcher.join();
  });
  ASSERT_EQ(host.exit_code, 0) << host.err;
  ASSERT_EQ(watch.exit_code, 0) << watch.err;
  const auto got = read_recording(file);
  ASSERT_GE(heard.size(), 2u);
  ASSERT_EQ(got.size(), heard.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE("datagram " + std::to_string(i));
    EXPECT_EQ(got[i].payload, heard[i]);
    EXPECT_EQ(got[i].from, (Endpoint{kLoopback, kProtocolPort}));
    EXPECT_EQ(got[i].to, (Endpoint{kGroup, kProtocolPort}));
  }
}

TEST(Record, TheModulesUnicastReportsToTheWatchsOwnPort) {
  ORBITUNE_REQUIRE_ISOLATED_NETWORK();
  TempDir dir;
  const std::string file = dir.path() + "/unicast.pcap";
  ProgramRun watch;
  const ProgramRun host = with_host(dir, 60, [&] {
    watch = run_peer_binary(
        {"watch", "--request", "127.0.0.1", "--json", "--seconds", "4", "--record", file});
  });
  ASSERT_EQ(host.exit_code, 0) << host.err;
  ASSERT_EQ(watch.exit_code, 0) << watch.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(watch.err, m, std::regex("listening on UDP port (\\d+)")))
      << watch.err;
  const auto port = static_cast<std::uint16_t>(std::stoi(m[1]));
  ASSERT_TRUE(std::regex_search(watch.err, m,
                                std::regex("Summary: (\\d+) position packets .* and (\\d+) route")))
      << watch.err;
  const long positions = std::stol(m[1]), routes = std::stol(m[2]);
  EXPECT_GE(positions, 20);

  const auto got = read_recording(file);
  ASSERT_EQ(static_cast<long>(got.size()), positions + routes);
  long recorded_positions = 0;
  for (const Recorded& r : got) {
    EXPECT_EQ(r.from, (Endpoint{kLoopback, kProtocolPort}));
    EXPECT_EQ(r.to, (Endpoint{kLoopback, port}));
    EXPECT_EQ(r.payload.size(), r.wire_payload);
    if (r.payload.size() == 460 && r.payload[0] == 1) ++recorded_positions;
  }
  EXPECT_EQ(recorded_positions, positions);
  // Reports every update: 18 a second, so about 56 ms apart on average.
  const double mean =
      (got.back().time_s - got.front().time_s) / static_cast<double>(got.size() - 1);
  EXPECT_GT(mean, 0.02);
  EXPECT_LT(mean, 0.2);
}

// ---- replay ---------------------------------------------------------------

struct Arrival {
  Bytes payload;
  double at_s;  // when the kernel took it in, seconds on the system clock
};

// A loopback listener that reads each datagram with the kernel's time of
// arrival. On loopback that is when the replay sent it, whatever this
// thread was doing then: stamping it when the test got round to reading it
// made a busy machine's late first read look like a replay that ran early.
class StampedListener {
 public:
  StampedListener() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    const int on = 1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0 ||
        ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "no stamped loopback listener: " << std::strerror(errno);
      return;
    }
    port_ = ntohs(address.sin_port);
  }
  ~StampedListener() {
    if (fd_ >= 0) ::close(fd_);
  }
  StampedListener(const StampedListener&) = delete;
  StampedListener& operator=(const StampedListener&) = delete;
  std::uint16_t port() const { return port_; }

  // The next datagram within `wait_ms`, with its time of arrival.
  std::optional<Arrival> receive(int wait_ms) const {
    pollfd ready{fd_, POLLIN, 0};
    if (::poll(&ready, 1, wait_ms) <= 0) return std::nullopt;
    std::array<std::uint8_t, 4096> buffer{};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
    iovec part{buffer.data(), buffer.size()};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(fd_, &message, 0);
    if (n < 0) return std::nullopt;
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
      timespec at{};
      std::memcpy(&at, CMSG_DATA(c), sizeof at);
      return Arrival{Bytes(buffer.begin(), buffer.begin() + n),
                     static_cast<double>(at.tv_sec) + static_cast<double>(at.tv_nsec) * 1e-9};
    }
    ADD_FAILURE() << "a datagram without the kernel's time stamp";
    return std::nullopt;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// Runs `replay` with `args` to a loopback listener; what arrived until a
// little after the replay ended, in order.
std::vector<Arrival> replay_to_listener(const std::string& file, std::vector<std::string> args,
                                        ProgramRun* run) {
  const StampedListener listener;
  args.insert(args.begin(),
              {"replay", file, "--to", "127.0.0.1:" + std::to_string(listener.port())});
  const auto start = SteadyClock::now();
  std::atomic<bool> done{false};
  std::thread replayer([&] {
    *run = run_peer_binary(args);
    done = true;
  });
  std::vector<Arrival> got;
  std::optional<SteadyClock::time_point> ended;
  const auto deadline = start + std::chrono::seconds(20);
  while (SteadyClock::now() < deadline) {
    if (!ended && done) ended = SteadyClock::now();
    if (ended && SteadyClock::now() - *ended > std::chrono::milliseconds(300)) break;
    if (auto arrival = listener.receive(50)) got.push_back(std::move(*arrival));
  }
  replayer.join();
  return got;
}

TEST(Replay, SendsThePayloadsInOrderWithTheirSpacing) {
  ORBITUNE_REQUIRE_ISOLATED_NETWORK();
  TempDir dir;
  // Five datagrams 0.3 s apart, framed as an Ethernet capture would hold them.
  std::vector<PcapRecord> records;
  std::vector<Bytes> payloads;
  for (int i = 0; i < 5; ++i) {
    Bytes payload(20 + i, static_cast<std::uint8_t>(i + 1));
    const auto h = ipv4_udp_header({0x0A000001, 2424}, {0x0A000002, 2424}, payload.size());
    // An Ethernet frame: addresses, the IPv4 type, then the packet. Sized
    // once and filled, since growing it trips a GCC 12 -O2 -Warray-bounds
    // false positive.
    Bytes frame(14 + h.size() + payload.size(), 0xEE);
    frame[12] = 0x08;
    frame[13] = 0x00;
    std::copy(h.begin(), h.end(), frame.begin() + 14);
    std::copy(payload.begin(), payload.end(),
              frame.begin() + 14 + static_cast<std::ptrdiff_t>(h.size()));
    records.push_back({5000.0 + 0.3 * i, frame, 0});
    payloads.push_back(payload);
  }
  const std::string file = dir.path() + "/spaced.pcap";
  orbitune::testing::write_pcap(file, DLT_EN10MB, records);

  auto check_order = [&](const std::vector<Arrival>& got, std::size_t n) {
    ASSERT_EQ(got.size(), n);
    for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(got[i].payload, payloads[i % 5]) << i;
  };

  ProgramRun run;
  const auto real_time = replay_to_listener(file, {}, &run);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  check_order(real_time, 5);
  if (real_time.size() == 5) {
    // 1.2 s as recorded: never early, and late by no more than a loaded
    // machine explains.
    const double span = real_time[4].at_s - real_time[0].at_s;
    EXPECT_GE(span, 1.1);
    EXPECT_LT(span, 4.0);
    for (std::size_t i = 1; i < 5; ++i) {
      EXPECT_GE(real_time[i].at_s - real_time[i - 1].at_s, 0.2) << i;
    }
  }
  EXPECT_NE(run.err.find("5 datagrams over 1.2 s"), std::string::npos) << run.err;

  const auto fast = replay_to_listener(file, {"--speed", "10"}, &run);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  check_order(fast, 5);
  if (fast.size() == 5) {
    const double span = fast[4].at_s - fast[0].at_s;
    EXPECT_GE(span, 0.1);  // 0.12 s
    EXPECT_LT(span, 0.9);
  }

  const auto looped = replay_to_listener(file, {"--speed", "10", "--loop", "--count", "12"}, &run);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  check_order(looped, 12);
  EXPECT_NE(run.err.find("sent 12 datagrams"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("3 passes"), std::string::npos) << run.err;
}

TEST(Replay, CtrlCStopsALoopCleanly) {
  ORBITUNE_REQUIRE_ISOLATED_NETWORK();
  TempDir dir;
  const std::string err_file = dir.path() + "/err.txt";
  UdpSocket listener;
  listener.bind_port(0);
  const std::string to = "127.0.0.1:" + std::to_string(listener.local_port());
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (std::freopen(err_file.c_str(), "w", stderr) == nullptr) ::_exit(127);
    ::execl(ORBITUNE_PEER_BINARY, ORBITUNE_PEER_BINARY, "replay", ORBITUNE_DEMO_CAPTURE, "--to",
            to.c_str(), "--loop", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Wait for its first datagram, then interrupt it as Ctrl-C does.
  std::array<std::uint8_t, 2048> buffer{};
  bool heard = false;
  for (int i = 0; i < 100 && !heard; ++i)
    heard = listener.receive(buffer.data(), 2048, 100).has_value();
  ::kill(pid, SIGINT);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(heard);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::ifstream in(err_file);
  const std::string err((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(err.find("1 pass (interrupted)"), std::string::npos) << err;
}

TEST(ShippedCapture, ReplaysToWatchAsTheFlightItRecorded) {
  ORBITUNE_REQUIRE_ISOLATED_NETWORK();
  const CaptureFile capture = read_capture_file(ORBITUNE_DEMO_CAPTURE);
  EXPECT_EQ(capture.skipped(), 0);
  long positions = 0, routes = 0;
  for (const CapturedDatagram& d : capture.datagrams) {
    EXPECT_EQ(d.from, (Endpoint{kLoopback, kProtocolPort}));
    const auto kind = decode_datagram(d.payload.data(), d.payload.size(), false).kind;
    positions += kind == DatagramKind::position ? 1 : 0;
    routes += kind == DatagramKind::route ? 1 : 0;
  }
  EXPECT_GE(positions, 200);  // 15 s of unicast reports
  EXPECT_GE(routes, 10);
  EXPECT_EQ(positions + routes, static_cast<long>(capture.datagrams.size()));

  const std::uint16_t port = free_port();
  ProgramRun watch, replay;
  std::thread watcher([&] {
    watch = run_peer_binary({"watch", "--port", std::to_string(port), "--json", "--count",
                             std::to_string(positions), "--seconds", "20"});
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(700));  // time to bind
  replay = run_peer_binary({"replay", ORBITUNE_DEMO_CAPTURE, "--to",
                            "127.0.0.1:" + std::to_string(port), "--speed", "5"});
  watcher.join();
  EXPECT_EQ(replay.exit_code, 0) << replay.err;
  ASSERT_EQ(watch.exit_code, 0) << watch.err;
  long position_lines = 0, route_lines = 0;
  std::istringstream lines(watch.out);
  for (std::string line; std::getline(lines, line);) {
    const auto j = nlohmann::json::parse(line);
    position_lines += j["message_id"] == 1 ? 1 : 0;
    route_lines += j["message_id"] == 2 ? 1 : 0;
    if (j["message_id"] == 1) {
      EXPECT_EQ(j["Tailno"], "N172OT") << line;
    }
  }
  EXPECT_EQ(position_lines, positions);
  // The watch stops at its last position report; a route after it is not seen.
  EXPECT_GE(route_lines, routes - 1);
  EXPECT_LE(route_lines, routes);
}

}  // namespace
}  // namespace orbitune::peer
