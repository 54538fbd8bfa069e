// orbitune-peer on real sockets, inside the private network namespace: the
// program runs beside the test, which plays the module on loopback (or sends
// to the group routed to loopback) and checks the exact datagrams both ways.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "protocol/little_endian.h"
#include "protocol/position_packet.h"
#include "protocol/route_packet.h"
#include "tests/peer/support/run_program.h"
#include "tests/support/isolated_network.h"
#include "tests/support/loopback_socket.h"
#include "tools/peer/command/command.h"
#include "tools/peer/stream/position_json.h"
#include "tools/peer/system/peer_socket.h"

namespace orbitune::peer {
namespace {

using orbitune::testing::AddressReuse;
using orbitune::testing::LoopbackSocket;
using orbitune::testing::ProgramRun;
using orbitune::testing::run_peer_binary;
using namespace std::chrono_literals;

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// A datagram the test socket received, and where it came from.
struct Received {
  std::vector<std::uint8_t> bytes;
  // Filled by `socket.receive` through the pointer; the tests that play the module answer to this
  // address, so replies reach the program's own socket.
  sockaddr_in from;
};

// The next datagram at `socket` within `timeout_ms`; none when nothing came.
std::optional<Received> receive(const LoopbackSocket& socket, int timeout_ms) {
  Received r{};
  r.bytes = socket.receive(timeout_ms, &r.from);
  // An empty datagram reads the same as a timeout here, so a test can never observe a zero-length
  // message through this helper.
  if (r.bytes.empty()) return std::nullopt;
  return r;
}

// A port nothing is bound to right now.

std::uint16_t free_port() {
  // The peer socket is a temporary that lives only until the end of this statement; its port is
  // handed to the program to bind.
  return LoopbackSocket::peer().port();
}

// Runs the program on a thread; the test works the network meanwhile.
class Background {
 public:
  // The thread starts inside the initializer list, so `thread_` must stay declared after `run_`
  // and `done_`; otherwise the thread could write members that are not yet constructed. `args` is
  // captured by copy, so the caller's vector may go away.
  explicit Background(std::vector<std::string> args)
      : thread_([this, args] {
          run_ = run_peer_binary(args);
          // Set only after `run_` is assigned, and atomic, so the test's send loops can poll
          // `done()` from the main thread while the program runs.
          done_ = true;
        }) {}
  ~Background() {
    // Joining here keeps an early return from an ASSERT from destroying a joinable thread, which
    // would call std::terminate.
    if (thread_.joinable()) thread_.join();
  }
  bool done() const { return done_; }
  // Call at most once: a second join on a thread that is no longer joinable throws. The join makes
  // `run_` safe to read, and the reference stays valid only while this object lives.
  const ProgramRun& finish() {
    thread_.join();
    return run_;
  }

 private:
  ProgramRun run_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// A fixed report in which only the two dials vary. Its values reappear in expected text:
// `com1freq` 11850 prints as "COM1 118.50/", `psi` 181.5 as "hdg 182", and `xpderc` 7700 as "XPDR
// 7700".
PositionPacket report(float hdgdial, float altdial) {
  PositionPacket p;
  p.message_id = 1;
  p.version = kPositionVersion;
  set_text_field(p.Tailno, "N77TG");
  set_text_field(p.Source, "FS9");
  p.lat = 47.4489;
  p.lon = -122.3094;
  p.elev = 914.4;
  p.psi = 181.5f;
  p.ias = 140.25f;
  p.hdgdial = hdgdial;
  p.altdial = altdial;
  p.com1freq = 11850;
  p.adf1freq = 353;
  p.xpderc = 7700;
  // Marks every field of all four groups as set, so the program treats each value as present.
  p.acf_set = p.pos_set = p.ap_set = p.rad_set = kAllFieldsSet;
  return p;
}

std::array<std::uint8_t, kPositionPacketBytes> encoded(const PositionPacket& p) {
  std::array<std::uint8_t, kPositionPacketBytes> bytes;
  encode_position_packet(p, bytes.data());
  return bytes;
}

TEST(PeerSocket, WatchSaysWhenItsPortIsTakenByAProgramThatDoesNotShareIt) {
  ORBITUNE_REQUIRE_ISOLATED_NETWORK();
  // Bound to any address on an ephemeral port with reuse off, so the program's own bind of the
  // same port must fail.
  const LoopbackSocket owner(INADDR_ANY, 0, AddressReuse::off);  // no address reuse
  ASSERT_TRUE(owner.bound());
  const std::string port = std::to_string(owner.port());
  // Runs synchronously; `--seconds 1` bounds the run in case the bind were to succeed.
  const ProgramRun run = run_peer_binary({"watch", "--port", port, "--seconds", "1"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.err.find("UDP port " + port + " is already in use"), std::string::npos) << run.err;
}

TEST(PeerSocket, WatchJsonPrintsEveryFieldOfEachPositionAndRouteMessage) {
  ORBITUNE_REQUIRE_ISOLATED_NETWORK();
  const std::uint16_t port = free_port();
  // `before` and `after` bracket every receive time the program can stamp, and each line's
  // `received` must fall between them.
  const std::string before = utc_timestamp(unix_time_now());
  Background watch(
      {"watch", "--port", std::to_string(port), "--json", "--count", "3", "--seconds", "10"});
  const LoopbackSocket module = LoopbackSocket::peer();
  const PositionPacket sent = report(270.0f, 5000.0f);
  const auto position = encoded(sent);
  RoutePacket route;
  route.header = {2, kRouteVersion, 1, 0, 0, 1};
  set_text_field(route.points[0].NAME, "KSEA");
  route.points[0].LAT = 47.449f;
  std::uint8_t route_bytes[kRoutePacketMaxBytes];
  const std::size_t route_length = encode_route_packet(route.header, route.points, route_bytes);
  // Until the program has bound its port, what is sent is lost: keep sending
  // (bounded) until it has its three packets.
  for (int i = 0; i < 200 && !watch.done(); ++i) {
    // In each round the route goes first, so every position the program counts came after some
    // route message.
    module.send_to(loopback(port), route_bytes, route_length);
    module.send_to(loopback(port), position.data(), position.size());
    std::this_thread::sleep_for(50ms);
  }
  const ProgramRun& run = watch.finish();
  const std::string after = utc_timestamp(unix_time_now());
  ASSERT_EQ(run.exit_code, 0) << run.err;
  std::istringstream lines(run.out);
  std::string line;
  int positions = 0, routes = 0;
  while (std::getline(lines, line)) {
    // A line that is not JSON makes `parse` throw, which fails the test, so stdout must contain
    // JSON lines only.
    const auto j = nlohmann::json::parse(line);
    // Every message says who sent it and when it came (times of one shape
    // sort as text; the shape itself: peer_decode_test).
    EXPECT_EQ(j["from"], "127.0.0.1:" + std::to_string(module.port())) << line;
    EXPECT_GE(j["received"].get<std::string>(), before) << line;
    EXPECT_LE(j["received"].get<std::string>(), after) << line;
    if (j["message_id"] == 1) {
      ++positions;
      std::array<std::uint8_t, kPositionPacketBytes> image{};
      // Rebuilds the packet bytes from the printed fields alone; equality with the sent bytes
      // shows that no field was left out of the JSON or altered in it.
      apply_json_to_position_image(j, image.data());
      EXPECT_EQ(image, position);
    } else {
      ++routes;
      EXPECT_EQ(j["segpoints"], 1);
      EXPECT_EQ(j["points"][0]["NAME"], "KSEA");
    }
  }
  EXPECT_EQ(positions, 3);
  EXPECT_GE(routes, 2);  // each position packet went out after a route message
  EXPECT_NE(run.err.find("Summary: 3 position packets"), std::string::npos) << run.err;
}

TEST(PeerSocket, WatchJoinsTheGroupOnANamedInterface) {
  ORBITUNE_REQUIRE_ISOLATED_NETWORK();
  const std::uint16_t port = free_port();
  // `--interface lo` makes the program join the group on loopback; `--count 2` ends the run after
  // two position packets.
  Background watch({"watch", "--port", std::to_string(port), "--interface", "lo", "--plain",
                    "--count", "2", "--seconds", "10"});
  // Bound to any address, as the module's socket is: the group's copy leaves
  // with loopback's address as its source.
  const LoopbackSocket module(INADDR_ANY, 0, AddressReuse::off);
  sockaddr_in group = loopback(port);
  ::inet_pton(AF_INET, "239.224.224.1", &group.sin_addr);
  const auto position = encoded(report(90.0f, 3000.0f));
  for (int i = 0; i < 200 && !watch.done(); ++i) {
    module.send_to(group, position.data(), position.size());
    std::this_thread::sleep_for(50ms);
  }
  const ProgramRun& run = watch.finish();
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_NE(run.out.find("group 239.224.224.1 on lo"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("first position packet from 127.0.0.1:" + std::to_string(module.port())),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("COM1 118.50/"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("ADF1 353 kHz"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("XPDR 7700"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("Summary: 2 position packets"), std::string::npos) << run.out;
}

TEST(PeerSocket, WatchRequestsFromItsOwnPortAndShowsWhatComesBack) {
  ORBITUNE_REQUIRE_ISOLATED_NETWORK();
  const LoopbackSocket module = LoopbackSocket::peer();
  const std::string target = "127.0.0.1:" + std::to_string(module.port());
  Background watch({"watch", "--request", target, "--plain", "--count", "2", "--seconds", "10"});
  // The first datagram the module sees is the program's request, four bytes starting with 0x10.
  const auto request = receive(module, 5000);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->bytes, (std::vector<std::uint8_t>{0x10, 0, 0, 0}));
  // The module answers at the request's source port, as the peer registry does.
  const auto position = encoded(report(270.0f, 5000.0f));
  // Two reports answer `--count 2`. Each goes to the request's source port, so the program must
  // listen on the port it asked from.
  module.send_to(request->from, position.data(), position.size());
  module.send_to(request->from, position.data(), position.size());
  const ProgramRun& run = watch.finish();
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_NE(run.out.find("first position packet from " + target), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("hdg 182"), std::string::npos) << run.out;
  // From dials 270 and 5000 in `report`; "AP off" is expected even though every field is marked
  // set.
  EXPECT_NE(run.out.find("AP off hdg 270\u00B0 alt 5000 ft"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("1 request sent to " + target), std::string::npos) << run.out;
}

TEST(PeerSocket, SendPutsTheDryRunBytesOnTheWireAndConfirmsTheEcho) {
  ORBITUNE_REQUIRE_ISOLATED_NETWORK();
  const LoopbackSocket module = LoopbackSocket::peer();
  const std::string target = "127.0.0.1:" + std::to_string(module.port());
  const std::vector<std::string> settings = {"--heading", "270", "--altitude", "5000"};
  std::vector<std::string> dry = {"send", target, "--dry-run"};
  dry.insert(dry.end(), settings.begin(), settings.end());
  // The dry run prints a hex dump of the command without sending anything; that text is then
  // compared with the bytes actually sent.
  const ProgramRun printed = run_peer_binary(dry);
  ASSERT_EQ(printed.exit_code, 0);

  std::vector<std::string> args = {"send", target, "--confirm", "5"};
  args.insert(args.end(), settings.begin(), settings.end());
  // `--confirm 5` makes the program wait for a report that carries the command.
  Background send(args);
  const auto command = receive(module, 5000);
  ASSERT_TRUE(command);
  ASSERT_EQ(command->bytes.size(), kPositionPacketBytes);
  EXPECT_EQ(hex_dump(command->bytes.data(), command->bytes.size()), printed.out);
  const auto request = receive(module, 5000);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->bytes, (std::vector<std::uint8_t>{0x10, 0, 0, 0}));
  // Command and request leave from one port, so the module's reports return to the socket that is
  // waiting for the echo.
  EXPECT_EQ(request->from.sin_port, command->from.sin_port);
  // A report from before the command, then one that carries it.
  const auto stale = encoded(report(90.0f, 3000.0f));
  module.send_to(request->from, stale.data(), stale.size());
  const auto applied = encoded(report(270.0f, 5000.0f));
  module.send_to(request->from, applied.data(), applied.size());
  const ProgramRun& run = send.finish();
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_NE(run.out.find("sent to " + target + ": heading bug 270\u00B0, altitude 5000 ft"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("command round trip: "), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("reported altdial 5000, hdgdial 270\n"), std::string::npos) << run.out;
}

TEST(PeerSocket, ConfirmFailsWhenNoReportCarriesTheCommand) {
  ORBITUNE_REQUIRE_ISOLATED_NETWORK();
  const LoopbackSocket module = LoopbackSocket::peer();
  const std::string target = "127.0.0.1:" + std::to_string(module.port());
  // `--com1 121.90` asks for `com1freq` 12190, but `report` always carries 11850, so no report can
  // confirm the command and the run must exit with 4.
  Background send({"send", target, "--heading", "270", "--com1", "121.90", "--confirm", "1"});
  // This first datagram is the command; only the request that follows is needed, for its source
  // address.
  ASSERT_TRUE(receive(module, 5000));
  const auto request = receive(module, 5000);
  ASSERT_TRUE(request);
  const auto report_bytes = encoded(report(270.0f, 5000.0f));  // COM1 still 118.50
  module.send_to(request->from, report_bytes.data(), report_bytes.size());
  const ProgramRun& run = send.finish();
  EXPECT_EQ(run.exit_code, 4);
  EXPECT_NE(run.err.find("still waiting for: com1freq 12190"), std::string::npos) << run.err;
}

TEST(PeerSocket, RequestComesFromTheChosenPort) {
  ORBITUNE_REQUIRE_ISOLATED_NETWORK();
  const LoopbackSocket module = LoopbackSocket::peer();
  const std::uint16_t from = free_port();
  const ProgramRun run = run_peer_binary(
      {"request", "127.0.0.1:" + std::to_string(module.port()), "--port", std::to_string(from)});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const auto request = receive(module, 2000);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->bytes, (std::vector<std::uint8_t>{0x10, 0, 0, 0}));
  EXPECT_EQ(ntohs(request->from.sin_port), from);
  // A source port other than 2424 gets no warning, so stderr stays empty.
  EXPECT_EQ(run.err, "");
}

TEST(PeerSocket, RequestThatTheModuleWouldAnswerToItselfIsWarnedAbout) {
  ORBITUNE_REQUIRE_ISOLATED_NETWORK();
  // The module answers a request's source address and port. On its own
  // machine the source is one of its own addresses, so a request from 2424
  // (the default) to it there brings its reports back to itself.
  const std::string other = std::to_string(free_port());
  struct Case {
    std::vector<std::string> args;
    bool warned;
  };
  const Case cases[] = {
      {{"127.0.0.1"}, true},
      {{"127.0.0.1:2424", "--port", "2424"}, true},
      {{"127.9.9.9"}, true},  // all of 127/8 is this machine
      {{"0.0.0.0"}, true},    // sent to this machine as well
      {{"127.0.0.1", "--port", other}, false},
      {{"127.0.0.1", "--port", "0"}, false},
      // Not the module's port: whatever listens there got the request.
      {{"127.0.0.1:" + other}, false},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"request"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // Every case with more than one argument has exactly three, so `args[3]` exists whenever
    // `args.size() > 2`.
    SCOPED_TRACE(args[1] + (args.size() > 2 ? " " + args[2] + " " + args[3] : ""));
    const ProgramRun run = run_peer_binary(args);
    // A request is sent even when a warning is given; the warning never changes the exit code.
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_NE(run.out.find("sent a unicast request"), std::string::npos) << run.out;
    if (c.warned) {
      EXPECT_NE(run.err.find("warning: "), std::string::npos) << run.err;
      EXPECT_NE(run.err.find("the module will send its reports to itself for about 67 s"),
                std::string::npos)
          << run.err;
    } else {
      EXPECT_EQ(run.err, "");
    }
  }
}

TEST(PeerSocket, SilenceAtFirstIsExplainedOnceWithTheLikelyCause) {
  ORBITUNE_REQUIRE_ISOLATED_NETWORK();
  const LoopbackSocket silent = LoopbackSocket::peer();
  const std::string target = "127.0.0.1:" + std::to_string(silent.port());
  // Both runs last 4.5 s, past the 3 s after which the note is due, and they run side by side to
  // halve the wait.
  Background unicast({"watch", "--request", target, "--plain", "--seconds", "4.5"});
  // Neither `--request` nor `--interface`, so the note names both options as likely causes.
  Background neither(
      {"watch", "--port", std::to_string(free_port()), "--plain", "--seconds", "4.5"});
  const ProgramRun& asked = unicast.finish();
  const ProgramRun& plain = neither.finish();
  ASSERT_EQ(asked.exit_code, 0) << asked.err;
  ASSERT_EQ(plain.exit_code, 0) << plain.err;
  const std::string hint = "note: nothing has arrived after 3 s.";
  EXPECT_NE(asked.err.find(hint + " Is the module running at " + target), std::string::npos)
      << asked.err;
  EXPECT_NE(asked.err.find("firewall"), std::string::npos) << asked.err;
  // Given the note was found, the first and last matches coincide only when it was printed exactly
  // once.
  EXPECT_EQ(asked.err.find(hint), asked.err.rfind(hint)) << "said more than once";
  EXPECT_NE(plain.err.find("Without --interface"), std::string::npos) << plain.err;
  EXPECT_NE(plain.err.find("without --request"), std::string::npos) << plain.err;
  // The note goes to stderr only; stdout stays free of it.
  EXPECT_EQ(asked.out.find("nothing has arrived"), std::string::npos) << asked.out;
}

}  // namespace
}  // namespace orbitune::peer
