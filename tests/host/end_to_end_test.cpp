// orbitune-host running the real module end to end: the program is started
// with a scenario, its trace is followed line by line on a pipe, and this test
// plays a companion application on loopback (a unicast peer, a listener on the
// multicast group). Datagrams are timed against the trace with pause actions:
// the test acts after it has read update N's line while the host waits before
// update N+1, so what the module drains in that update is exact.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "protocol/little_endian.h"
#include "protocol/position_packet.h"
#include "tests/support/isolated_network.h"
#include "tests/support/loopback_socket.h"
#include "tests/support/temp_dir.h"

namespace orbitune {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Json = nlohmann::json;
using testing::LoopbackSocket;
using testing::TempDir;

constexpr std::uint16_t kPort = 2424;
constexpr const char* kGroup = "239.224.224.1";
constexpr int kLineWaitMs = 120000;  // a sanitizer build under load is slow, never this slow

// The companion's listener: on the group's address and the protocol port,
// beside the module's own socket (both reuse the address), joined on loopback.
LoopbackSocket group_listener() {
  return LoopbackSocket::group_listener(ntohl(::inet_addr(kGroup)));
}

// The message IDs a socket has collected, as letters: P position, R route, ? other.
std::string id_string(const LoopbackSocket& socket) {
  std::string s;
  for (const Bytes& d : socket.received) {
    const std::int32_t id = d.size() >= 4 ? load_le_i32(d.data()) : -1;
    s += id == 1 ? 'P' : id == 2 ? 'R' : '?';
  }
  return s;
}

Bytes unicast_request() {
  Bytes b(8);
  store_le_i32(b.data(), 16);
  store_le_i32(b.data() + 4, kPositionVersion);
  return b;
}

// A path as a Windows program under Wine sees it: the Unix root is drive Z.
std::string wine_path(const std::string& unix_path) {
  std::string p = "Z:" + unix_path;
  for (char& c : p)
    if (c == '/') c = '\\';
  return p;
}

// Which build of orbitune-host and the module a run uses: this one, or the
// 32-bit Windows build of the same tree under Wine.
enum class Build { native, windows };

const std::string kWine32 = std::string(ORBITUNE_SOURCE_DIR) + "/scripts/wine.sh";
const std::string kWindowsHost =
    std::string(ORBITUNE_WINDOWS_BUILD_DIR) + "/tools/host/orbitune-host.exe";
const std::string kWindowsModule =
    std::string(ORBITUNE_WINDOWS_BUILD_DIR) + "/gauge/orbituneFS2004.gau";

// Empty when the Windows build and Wine are there; else what is missing.
std::string windows_build_missing() {
  for (const std::string& needed : {kWine32, kWindowsHost, kWindowsModule}) {
    if (::access(needed.c_str(), F_OK) != 0)
      return "the Windows runs need " + needed +
             " (build the windows preset; scripts/wine.sh runs it)";
  }
  return {};
}

// orbitune-host with a scenario, its trace on a pipe.
class HostRun {
 public:
  // `prepare` may put files into the work directory before the host starts.
  HostRun(const std::string& scenario, std::vector<std::string> options,
          std::vector<LoopbackSocket*> sockets = {}, Build build = Build::native,
          const std::function<void(const std::string& dir)>& prepare = {})
      : sockets_(std::move(sockets)) {
    const std::string scenario_path = dir_ + "/scenario.json";
    std::ofstream(scenario_path) << scenario;
    if (prepare) prepare(dir_);
    std::vector<std::string> args =
        build == Build::native
            ? std::vector<std::string>{ORBITUNE_HOST_PROGRAM, "--module", ORBITUNE_MODULE_FILE,
                                       "--scenario", scenario_path, "--trace", "-",
                                       // A fresh directory: no seed file of anyone else.
                                       "--workdir", dir_}
            : std::vector<std::string>{kWine32,      kWindowsHost,
                                       "--module",   wine_path(kWindowsModule),
                                       "--scenario", wine_path(scenario_path),
                                       "--trace",    "-",
                                       "--workdir",  wine_path(dir_)};
    args.insert(args.end(), options.begin(), options.end());
    int pipe_fds[2];
    EXPECT_EQ(::pipe(pipe_fds), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(pipe_fds[1], 1);
      // The test's own sockets stay with the test: a port it holds must be
      // free once it closes it, not held on by the host (or a wineserver the
      // host starts).
      for (int fd = 3; fd < 1024; ++fd) ::close(fd);
      std::vector<char*> argv;
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(pipe_fds[1]);
    out_ = pipe_fds[0];
  }
  ~HostRun() {
    if (pid_ > 0 && status_ < 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }

  const std::string& dir() const { return dir_; }

  // The next trace line, draining the sockets while waiting; empty at the end.
  std::string next_line() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLineWaitMs);
    for (;;) {
      const std::size_t end = buffer_.find('\n');
      if (end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        lines_.push_back(line);
        return line;
      }
      if (eof_ || std::chrono::steady_clock::now() > deadline) return {};
      std::vector<pollfd> fds{{out_, POLLIN, 0}};
      for (LoopbackSocket* s : sockets_) fds.push_back({s->fd(), POLLIN, 0});
      ::poll(fds.data(), fds.size(), 100);
      for (LoopbackSocket* s : sockets_) s->drain();
      if (fds[0].revents & (POLLIN | POLLHUP)) {
        char chunk[4096];
        const ssize_t n = ::read(out_, chunk, sizeof chunk);
        if (n <= 0)
          eof_ = true;
        else
          buffer_.append(chunk, static_cast<std::size_t>(n));
      }
    }
  }

  // Reads up to and including the line of update `n`.
  Json update_line(std::int64_t n) {
    for (std::string line = next_line(); !line.empty(); line = next_line()) {
      const Json j = Json::parse(line);
      if (j.contains("update") && j["update"] == n) return j;
    }
    ADD_FAILURE() << "no trace line for update " << n;
    return Json::object();
  }

  // Reads to the end; the program's exit status.
  int finish() {
    while (!next_line().empty()) {
    }
    int status = 0;
    ::waitpid(pid_, &status, 0);
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    for (LoopbackSocket* s : sockets_) s->drain();
    return status_;
  }

  // Every update line read so far, parsed.
  std::vector<Json> updates() const {
    std::vector<Json> out;
    for (const std::string& l : lines_) {
      const Json j = Json::parse(l);
      if (j.contains("update")) out.push_back(j);
    }
    return out;
  }
  Json summary() const {
    for (const std::string& l : lines_) {
      const Json j = Json::parse(l);
      if (j.contains("summary")) return j["summary"];
    }
    return Json::object();
  }

 private:
  std::vector<LoopbackSocket*> sockets_;
  TempDir temp_;
  const std::string& dir_ = temp_.path();
  pid_t pid_ = -1;
  int out_ = -1;
  int status_ = -1;
  bool eof_ = false;
  std::string buffer_;
  std::vector<std::string> lines_;
};

std::vector<PositionPacket> positions(const LoopbackSocket& s) {
  std::vector<PositionPacket> out;
  for (const Bytes& d : s.received) {
    if (d.size() >= 4 && load_le_i32(d.data()) == 1) {
      EXPECT_EQ(d.size(), kPositionPacketBytes);
      out.push_back(decode_position_packet(d.data()));
    }
  }
  return out;
}

TEST(HostEndToEnd, PositionPacketCarriesTheScenarioAircraftConvertedFromHostUnits) {
  ORBITUNE_REQUIRE_ISOLATED_NETWORK();
  LoopbackSocket group = group_listener();
  HostRun run(R"j({
    "vars": {"0x41": 1300.0, "0x47": 4451000.0, "0x48": -96000000000000.0, "0x4A": 3280.8399,
             "0x4E": 2.5, "0x50": -4.0, "0x56": 271.0, "0x52": -3.0, "0x6B": 123.0,
             "0x6D": 9000.0, "0x78": -700.0, "0x148": 8000.0, "0x40": 15000.0, "0x67": 1.0,
             "0x6A": 1.0, "0x158": 725.0, "0x18": 4400, "0x17": 6224, "0x26": 18209},
    "expressions": {"(A:ATC ID,string)": "N123AB", "(A:GROUND VELOCITY,knots)": 120.0,
                    "(A:AIRSPEED INDICATED,knots)": 110.5,
                    "(A:KOHLSMAN SETTING HG, inHg)": 29.92,
                    "(A:GPS DRIVES NAV1,Bool)": 1,
                    "(A:ADF ACTIVE FREQUENCY:1, KHz)": 353.9,
                    "(E:ZULU TIME,Seconds)": 45296}})j",
              {"--updates", "20", "--fast"}, {&group});
  ASSERT_EQ(run.finish(), 0);
  // The twentieth update is the first that reaches the group.
  const std::vector<PositionPacket> p = positions(group);
  ASSERT_EQ(p.size(), 1u) << id_string(group);
  const PositionPacket& a = p[0];
  EXPECT_EQ(a.message_id, 1);
  EXPECT_EQ(a.version, 0x10020310);
  EXPECT_EQ(std::string(a.Tailno, 6), "N123AB");
  EXPECT_EQ(std::string(a.Source), "FS9");
  EXPECT_EQ(a.lat, 4451000.0 * 360.0 / 40007000.0);                 // 40007000ths of a circle
  EXPECT_EQ(a.lon, -96000000000000.0 * 360.0 / 281474976710656.0);  // 2^48ths
  EXPECT_EQ(a.elev, 3280.8399 / 3.2808399);                         // feet to metres
  EXPECT_EQ(a.theta, -2.5f);  // nose-down positive on the host
  EXPECT_EQ(a.phi, 4.0f);
  EXPECT_EQ(a.psi, 271.0f);
  EXPECT_EQ(a.mvar, 3.0f);
  EXPECT_EQ(a.wdir, 8.0f);  // 3 + 725, less two turns
  EXPECT_EQ(a.vvifpm, static_cast<float>(1300.0 / 1.3));
  EXPECT_EQ(a.Flaps, 0.5f);                                  // 16000ths
  EXPECT_EQ(a.mach, static_cast<float>(15000.0 * 0.00005));  // 20000ths
  EXPECT_EQ(a.gs, static_cast<float>(120.0 * 0.514));
  EXPECT_EQ(a.ias, 110.5f);
  EXPECT_EQ(a.alti, 29.92f);
  EXPECT_EQ(a.hdgdial, 123.0f);
  EXPECT_EQ(a.altdial, 9000.0f);
  EXPECT_EQ(a.vspeeddial, -700.0f);
  EXPECT_EQ(a.fdmode, 2);
  EXPECT_EQ(a.hdgst, 2);
  EXPECT_EQ(a.apsource, 2);
  EXPECT_EQ(a.nav1freq, 11130);  // BCD 0x1130
  EXPECT_EQ(a.com1freq, 11850);  // BCD 0x1850
  EXPECT_EQ(a.xpderc, 4721);     // BCD 0x4721
  EXPECT_EQ(a.adf1freq, 353);
  EXPECT_EQ(a.zulusecs, 45296.0f);
}

// The scenario that holds the host between two updates while the test acts.
std::string paused_before(std::initializer_list<int> updates, const std::string& more = "") {
  std::string actions;
  for (int n : updates) {
    if (!actions.empty()) actions += ", ";
    actions += "{\"at\": " + std::to_string(n) + ", \"pause_s\": 1.5}";
  }
  return "{\"actions\": [" + actions + "]" + (more.empty() ? "" : ", " + more) + "}";
}

TEST(HostEndToEnd, GroupAndPeersGetPositionsAndRoutesEveryTwentiethUpdate) {
  ORBITUNE_REQUIRE_ISOLATED_NETWORK();
  LoopbackSocket group = group_listener();
  LoopbackSocket peer = LoopbackSocket::peer();
  HostRun run(paused_before({2}, R"j("gps": {"active": 1, "waypoints": [
                  {"ident": "KSEA", "lat": 47.45, "lon": -122.31, "alt_m": 131.0},
                  {"ident": "OLM", "lat": 46.97, "lon": -122.9, "alt_m": 60.0},
                  {"ident": "KPDX", "lat": 45.59, "lon": -122.6, "alt_m": 9.0}]})j"),
              {"--updates", "60", "--fast"}, {&group, &peer});
  run.update_line(1);
  peer.send_to_module(unicast_request());
  ASSERT_EQ(run.finish(), 0);

  EXPECT_EQ(id_string(group), "PRPRPR");
  // The peer joined in update 2: a position in every update, and the route
  // after the position of updates 20, 40 and 60.
  std::string expected;
  for (int n = 2; n <= 60; ++n) expected += n % 20 == 0 ? "PR" : "P";
  EXPECT_EQ(id_string(peer), expected);
  const Bytes& route = group.received.at(1);
  ASSERT_EQ(route.size(), 24u + 3 * 28u);
  EXPECT_EQ(load_le_i32(route.data() + 8), 3);   // nopoints
  EXPECT_EQ(load_le_i32(route.data() + 12), 1);  // cleg
  EXPECT_EQ(load_le_i32(route.data() + 20), 3);  // segpoints
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(route.data() + 24 + 28 + 4)), "OLM");
}

TEST(HostEndToEnd, CommandBecomesKeyEventsAndShowsInLaterPackets) {
  ORBITUNE_REQUIRE_ISOLATED_NETWORK();
  LoopbackSocket peer = LoopbackSocket::peer();
  HostRun run(paused_before({2, 4}, R"j("vars": {"0x6B": 90.0, "0x17": 8816})j"),
              {"--updates", "6", "--fast"}, {&peer});
  run.update_line(1);
  peer.send_to_module(unicast_request());
  run.update_line(3);
  PositionPacket command;
  command.message_id = 4;
  command.ap_set = 0x10;  // hdgdial
  command.hdgdial = 270.0f;
  command.rad_set = 0x400;  // com1freq
  command.com1freq = 11850;
  Bytes bytes(kPositionPacketBytes);
  encode_position_packet(command, bytes.data());
  peer.send_to_module(bytes);
  ASSERT_EQ(run.finish(), 0);

  const std::vector<Json> trace = run.updates();
  ASSERT_EQ(trace.size(), 6u);
  EXPECT_EQ(trace[3]["keys"], Json::parse("[[66042, 270], [65707, 6224]]"));
  EXPECT_EQ(trace[3]["icon"], 1) << "the green ring in the update that applied it";
  EXPECT_EQ(trace[4]["icon"], 0);
  for (int i : {0, 1, 2, 4, 5}) EXPECT_EQ(trace[i]["keys"], Json::array()) << "update " << i + 1;

  const std::vector<PositionPacket> p = positions(peer);
  ASSERT_EQ(p.size(), 5u) << "updates 2 to 6";
  for (std::size_t i = 0; i < p.size(); ++i) {
    const bool applied = i >= 2;  // update 4 applies the command before it samples
    EXPECT_EQ(p[i].hdgdial, applied ? 270.0f : 90.0f) << "update " << i + 2;
    EXPECT_EQ(p[i].com1freq, applied ? 11850 : 12270) << "update " << i + 2;
  }
}

// The receive path of each build, the Windows one (its readiness check and
// its handling of WSAEMSGSIZE) under Wine. One host run serves every case:
// the host waits before each update, a case acts in that pause and checks the
// update that follows. A further receive behaviour is a further row; the run
// grows by one update per row.
//
// A companion whose port has closed makes every later send to it come back
// as an ICMP port-unreachable. Windows reports that as WSAECONNRESET on the
// next receive; Wine (8.0 here) does not pass it on for an unconnected socket,
// so under Wine those rows show that service goes on, not the error's path.
//
// Before the rows, the run starts with the protocol port held by another
// program's socket that does not share it. Under Wine the module's socket is
// a Linux socket with SO_REUSEADDR, so the port is as busy for it as for the
// native build. (On Windows itself SO_REUSEADDR may take over a port whose
// holder did not ask for SO_EXCLUSIVEADDRUSE; there the busy port is a port
// held exclusively.) The seed file of the run names 127.0.0.3 and, at the
// tail of an over-long comment line, 127.0.0.7; both have a listener on the
// protocol port once the port is free.
//
// What the host cannot show is left to the module's unit tests: the text
// holder reset needs a host that stops evaluating a text expression it
// evaluated before, which the emulated host never does.
struct ReceiveWorld {
  HostRun& run;
  Build build;
  LoopbackSocket& a;                       // a companion that stays all along
  std::optional<LoopbackSocket>& b;        // one that asks, then goes away
  std::optional<LoopbackSocket>& blocker;  // holds the port at the start
  std::optional<LoopbackSocket>& seed;     // 127.0.0.3, the seed peer
  std::optional<LoopbackSocket>& retired;  // 127.0.0.7, only in a comment
  std::vector<LoopbackSocket>& ports;      // more companions at 127.0.0.3
};

struct ReceiveCase {
  const char* what;
  std::function<void(ReceiveWorld&)> act;
  // `update` is the trace line of the update after the act; every
  // companion's datagrams of that update are in its `received`.
  std::function<void(ReceiveWorld&, const Json& update)> check;
  // Scenario actions after the pause, before the update: "\"click\": true".
  std::vector<const char*> then = {};
};

// A command that sets the heading dial (and, given, COM1).
Bytes heading_command(float degrees, std::int32_t com1 = 0) {
  PositionPacket c;
  c.message_id = 4;
  c.ap_set = 0x10;  // hdgdial
  c.hdgdial = degrees;
  if (com1 != 0) {
    c.rad_set = 0x400;  // com1freq
    c.com1freq = com1;
  }
  Bytes bytes(kPositionPacketBytes);
  encode_position_packet(c, bytes.data());
  return bytes;
}

constexpr std::uint32_t kHeadingDialEvent = 66042;

Json heading_key(int degrees) {
  return Json::array({Json::array({kHeadingDialEvent, degrees})});
}

// A position (and nothing else) reached the companion in this update.
void expect_one_position(const LoopbackSocket& s, const char* who) {
  EXPECT_EQ(id_string(s), "P") << who;
  if (!s.received.empty()) {
    EXPECT_EQ(s.received[0].size(), kPositionPacketBytes) << who;
  }
}

constexpr std::uint32_t kSeedAddress = 0x7F000003;     // 127.0.0.3
constexpr std::uint32_t kRetiredAddress = 0x7F000007;  // 127.0.0.7

// A companion tool run once more from the seed's address: it asks from a
// new port, takes the report of that update and ends. Its address's four
// places are all taken by earlier runs that have not expired.
ReceiveCase short_lived_requester(int run) {
  return {"a short-lived requester at the seed's address is served at once",
          [run](ReceiveWorld& w) {
            SCOPED_TRACE(run);
            w.ports.clear();
            w.ports.emplace_back(kSeedAddress, 0, testing::AddressReuse::off);
            w.ports.back().send_to_module(unicast_request());
          },
          [run](ReceiveWorld& w, const Json&) {
            SCOPED_TRACE(run);
            expect_one_position(w.ports.back(), "the requester");
            expect_one_position(*w.seed, "the seed peer");
          }};
}

const ReceiveCase kReceiveCases[] = {
    {"the port is freed: the module binds in the next update and serves its seed peer",
     [](ReceiveWorld& w) {
       w.blocker.reset();
       w.seed.emplace(kSeedAddress, kPort, testing::AddressReuse::on);
       w.retired.emplace(kRetiredAddress, kPort, testing::AddressReuse::on);
     },
     [](ReceiveWorld& w, const Json& u) {
       EXPECT_EQ(u["icon"], 0);
       expect_one_position(*w.seed, "the seed peer");
     }},

    {"a request is served from the update that drains it",
     [](ReceiveWorld& w) { w.a.send_to_module(unicast_request()); },
     [](ReceiveWorld& w, const Json& u) {
       expect_one_position(w.a, "a");
       EXPECT_EQ(u["keys"], Json::array());
     }},
    {"a command becomes its key events in the update that drains it",
     [](ReceiveWorld& w) { w.a.send_to_module(heading_command(270.0f, 11850)); },
     [](ReceiveWorld& w, const Json& u) {
       EXPECT_EQ(u["keys"], Json::parse("[[66042, 270], [65707, 6224]]"));
       EXPECT_EQ(u["icon"], 1);
       expect_one_position(w.a, "a");
     }},
    {"a datagram of 1501 bytes is dropped whole and the next one handled",
     [](ReceiveWorld& w) {
       // A command in its first 460 bytes: applying a truncated copy would
       // show as a heading of 90.
       Bytes oversized = heading_command(90.0f);
       oversized.resize(1501, 0x5A);
       w.a.send_to_module(oversized);
       w.a.send_to_module(heading_command(180.0f));
     },
     [](ReceiveWorld&, const Json& u) { EXPECT_EQ(u["keys"], heading_key(180)); }},
    {"a datagram of exactly 1500 bytes is still a command",
     [](ReceiveWorld& w) {
       Bytes longest = heading_command(100.0f);
       longest.resize(1500, 0);
       w.a.send_to_module(longest);
     },
     [](ReceiveWorld&, const Json& u) { EXPECT_EQ(u["keys"], heading_key(100)); }},
    {"a second companion asks and is served",
     [](ReceiveWorld& w) { w.b->send_to_module(unicast_request()); },
     [](ReceiveWorld& w, const Json&) {
       expect_one_position(*w.b, "b");
       expect_one_position(w.a, "a");
     }},
    {"the second companion's port closes; the module's send to it is refused",
     [](ReceiveWorld& w) { w.b.reset(); },
     [](ReceiveWorld& w, const Json&) { expect_one_position(w.a, "a"); }},
    {"a refused peer stops no one: a's command is applied",
     [](ReceiveWorld& w) { w.a.send_to_module(heading_command(45.0f)); },
     [](ReceiveWorld& w, const Json& u) {
       EXPECT_EQ(u["keys"], heading_key(45));
       expect_one_position(w.a, "a");
     }},
    {"and a's request still refreshes it, update after update",
     [](ReceiveWorld& w) { w.a.send_to_module(unicast_request()); },
     [](ReceiveWorld& w, const Json& u) {
       EXPECT_EQ(u["keys"], Json::array());
       expect_one_position(w.a, "a");
     }},
    {"five ports of the seed's address ask at once: the four newest are served",
     [](ReceiveWorld& w) {
       for (int i = 0; i < 5; ++i) {
         w.ports.emplace_back(kSeedAddress, 0, testing::AddressReuse::off);
         w.ports.back().send_to_module(unicast_request());
       }
     },
     [](ReceiveWorld& w, const Json&) {
       // The fifth took the place of the first, which asked no later.
       EXPECT_EQ(id_string(w.ports[0]), "") << "the first port";
       for (int i = 1; i < 5; ++i) expect_one_position(w.ports[i], "one of the four newest ports");
       // The seed peer does not count against its address's requested peers.
       expect_one_position(*w.seed, "the seed peer");
     }},
    short_lived_requester(1),
    short_lived_requester(2),
    short_lived_requester(3),
    short_lived_requester(4),
    short_lived_requester(5),
    short_lived_requester(6),
    {"the link is switched off",
     [](ReceiveWorld&) {},
     [](ReceiveWorld& w, const Json& u) {
       EXPECT_EQ(u["enabled"], false);
       EXPECT_EQ(id_string(w.a), "");
     },
     {"\"click\": true"}},
    {"a command and a new companion's request sent while the link is off wait",
     [](ReceiveWorld& w) {
       // The request first: the icon shows whether the last of them was a command.
       w.b.emplace(LoopbackSocket::peer());
       w.b->send_to_module(unicast_request());
       w.a.send_to_module(heading_command(10.0f));
     },
     [](ReceiveWorld& w, const Json& u) {
       EXPECT_EQ(u["enabled"], false);
       EXPECT_EQ(u["keys"], Json::array());
       EXPECT_EQ(id_string(*w.b), "");
     }},
    {"and are handled in the first update with the link on again",
     [](ReceiveWorld&) {},
     [](ReceiveWorld& w, const Json& u) {
       EXPECT_EQ(u["enabled"], true);
       EXPECT_EQ(u["keys"], heading_key(10));
       EXPECT_EQ(u["icon"], 1);
       expect_one_position(w.a, "a");
       expect_one_position(*w.b, "the companion that asked while the link was off");
     },
     {"\"click\": true"}},
    {"as is a command sent after that",
     [](ReceiveWorld& w) { w.a.send_to_module(heading_command(20.0f)); },
     [](ReceiveWorld&, const Json& u) {
       EXPECT_EQ(u["keys"], heading_key(20));
       EXPECT_EQ(u["icon"], 1);
     }},
    // Service 12 closes the socket; the next bind reads the seed file again.
    // A FIFO without a writer would block its opening for good. Windows has
    // no FIFOs among files, so that build meets a directory of the name.
    {"a seed file that is no regular file does not hold the update that reads it",
     [](ReceiveWorld& w) {
       const std::string ini = w.run.dir() + "/orbitune.ini";
       std::filesystem::remove(ini);
       if (w.build == Build::native) {
         ASSERT_EQ(::mkfifo(ini.c_str(), 0600), 0);
       } else {
         std::filesystem::create_directory(ini);
       }
     },
     [](ReceiveWorld& w, const Json& u) {
       EXPECT_EQ(u["keys"], Json::array());
       expect_one_position(w.a, "a");
     },
     {"\"service\": 12"}},
};

// A comment longer than the module's line buffer, ending in what would read
// as an address if its tail were taken for a line of its own.
constexpr const char* kSeedFile =
    "; companions on this network\n"
    // 99 characters, then the tail: where a 100-byte line buffer cuts.
    "# the old tablet was at                                                     "
    "                       127.0.0.7 (retired)\n"
    "127.0.0.3\n";

// Updates before the rows, while the port is busy: the first spends the
// bind's retry burst (eleven pauses of 0.1 s), the others try once each.
constexpr int kBusyUpdates = 6;
constexpr double kPauseSeconds = 1.0;

class HostReceivePath : public ::testing::TestWithParam<Build> {};

TEST_P(HostReceivePath, DrainsCommandsRequestsAndFaultyDatagramsAsTheyCome) {
  ORBITUNE_REQUIRE_ISOLATED_NETWORK();
  if (GetParam() == Build::windows) {
    const std::string missing = windows_build_missing();
    if (!missing.empty()) GTEST_SKIP() << missing;
  }
  const int updates = kBusyUpdates + static_cast<int>(std::size(kReceiveCases));
  std::string actions;
  int at = kBusyUpdates;
  for (const ReceiveCase& c : kReceiveCases) {
    if (!actions.empty()) actions += ", ";
    ++at;
    actions +=
        "{\"at\": " + std::to_string(at) + ", \"pause_s\": " + std::to_string(kPauseSeconds) + "}";
    for (const char* then : c.then)
      actions += ", {\"at\": " + std::to_string(at) + ", " + then + "}";
  }
  LoopbackSocket a = LoopbackSocket::peer();
  std::optional<LoopbackSocket> b(LoopbackSocket::peer());
  std::optional<LoopbackSocket> blocker(std::in_place, INADDR_ANY, kPort,
                                        testing::AddressReuse::off);
  ASSERT_TRUE(blocker->bound()) << "the port must be free for the test to hold it";
  std::optional<LoopbackSocket> seed, retired;
  std::vector<LoopbackSocket> ports;
  ports.reserve(8);
  HostRun run("{\"actions\": [" + actions + "]}", {"--updates", std::to_string(updates), "--fast"},
              {}, GetParam(),
              [](const std::string& dir) { std::ofstream(dir + "/orbitune.ini") << kSeedFile; });
  ReceiveWorld world{run, GetParam(), a, b, blocker, seed, retired, ports};

  run.update_line(kBusyUpdates);
  // Timed by the host inside each update, so neither Wine's start nor the
  // host's own work is in it. The first update spent the bind's burst of
  // eleven 0.1 s pauses: the port was busy indeed. Each later one made a
  // single attempt; a burst again would take over a second.
  const std::vector<Json> busy = run.updates();
  ASSERT_EQ(busy.size(), static_cast<std::size_t>(kBusyUpdates));
  EXPECT_GE(busy[0]["update_ms"].get<double>(), 1000.0) << busy[0].dump();
  for (std::size_t i = 1; i < busy.size(); ++i)
    EXPECT_LT(busy[i]["update_ms"].get<double>(), 1000.0) << busy[i].dump();
  for (const Json& u : run.updates()) EXPECT_EQ(u["icon"], 0) << u.dump();

  int n = kBusyUpdates;
  for (const ReceiveCase& c : kReceiveCases) {
    SCOPED_TRACE(c.what);
    std::vector<LoopbackSocket*> companions{&a};
    if (b) companions.push_back(&*b);
    if (seed) companions.push_back(&*seed);
    for (LoopbackSocket& p : ports) companions.push_back(&p);
    for (LoopbackSocket* s : companions) {
      s->drain();
      s->received.clear();
    }
    c.act(world);
    const Json update = run.update_line(++n);
    // A module held in the update (by a seed file it must not wait on, say)
    // writes no more lines: leave, and the run is ended.
    ASSERT_TRUE(update.contains("update")) << "the host stopped before update " << n;
    // The update's sends are on loopback before its trace line is written.
    a.drain();
    if (b) b->drain();
    if (seed) seed->drain();
    for (LoopbackSocket& p : ports) p.drain();
    c.check(world, update);
  }
  ASSERT_EQ(run.finish(), 0);
  ASSERT_TRUE(retired);
  retired->drain();
  EXPECT_EQ(id_string(*retired), "") << "the address in the comment's tail became a peer";
}

// Another program's socket on the protocol port, without address reuse and
// joined to the group on loopback, so that it is handed what the module sends
// to the port while it holds it: the group's copies and those for a seed
// peer. Each datagram is kept with the address it was sent to.
class PortHolder {
 public:
  struct Arrival {
    std::int32_t message_id;
    std::uint32_t to_be;  // the destination address, network byte order
  };

  // Binds as soon as the port is free, trying every 10 ms for `wait_ms`:
  // the bind succeeding is the signal that the module has let go of it.
  bool take(int wait_ms) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kPort);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    for (int waited = 0; waited <= wait_ms; waited += 10) {
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        ip_mreq request{};
        request.imr_multiaddr.s_addr = ::inet_addr(kGroup);
        request.imr_interface.s_addr = htonl(INADDR_LOOPBACK);
        return ::setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request) == 0;
      }
      ::usleep(10000);
    }
    return false;
  }
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  ~PortHolder() { release(); }

  // Takes what is queued now, never waiting.
  void drain() {
    for (;;) {
      std::uint8_t bytes[2048];
      alignas(cmsghdr) char control[256];
      iovec io{bytes, sizeof bytes};
      msghdr message{};
      message.msg_iov = &io;
      message.msg_iovlen = 1;
      message.msg_control = control;
      message.msg_controllen = sizeof control;
      const ssize_t n = ::recvmsg(fd_, &message, MSG_DONTWAIT);
      if (n < 0) return;
      Arrival arrival{n >= 4 ? load_le_i32(bytes) : -1, 0};
      for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
          in_pktinfo info{};
          std::memcpy(&info, CMSG_DATA(c), sizeof info);
          arrival.to_be = info.ipi_addr.s_addr;
        }
      }
      arrivals.push_back(arrival);
    }
  }
  int count(std::int32_t message_id, const char* to) const {
    return static_cast<int>(std::count_if(arrivals.begin(), arrivals.end(), [&](const Arrival& a) {
      return a.message_id == message_id && a.to_be == ::inet_addr(to);
    }));
  }

  std::vector<Arrival> arrivals;

 private:
  int fd_ = -1;
};

// The gauge is torn down (service 12) and, before its next update, another
// program takes the port and holds it for about two seconds of updates at the
// simulator's rate. The module sends all the while, to its seed peer in every
// update and to the group in the 20th: a socket that sends before it is bound
// gets a port of the system's choosing and could never be bound again. Once
// the port is released the module must bind within a few updates and serve a
// requester.
TEST_P(HostReceivePath, PortHeldWhileTheModuleSendsIsBoundWithinAFewUpdatesOfItsRelease) {
  ORBITUNE_REQUIRE_ISOLATED_NETWORK();
  if (GetParam() == Build::windows) {
    const std::string missing = windows_build_missing();
    if (!missing.empty()) GTEST_SKIP() << missing;
  }
  constexpr int kTeardown = 3;      // service 12 before this update
  constexpr int kLastHeld = 39;     // 37 updates held: about 2 s at 18 a second
  constexpr int kServedWithin = 5;  // updates after the release
  constexpr int kUpdates = kLastHeld + kServedWithin + 2;
  const std::string at = std::to_string(kTeardown);
  HostRun run("{\"actions\": [{\"at\": " + at + ", \"pause_s\": 1}, {\"at\": " + at +
                  ", \"service\": 12}, {\"at\": " + at + ", \"pause_s\": 1}]}",
              {"--updates", std::to_string(kUpdates)}, {}, GetParam(), [](const std::string& dir) {
                std::ofstream(dir + "/orbitune.ini") << "127.0.0.3\n";
              });
  run.update_line(kTeardown - 1);
  PortHolder holder;
  ASSERT_TRUE(holder.take(20000)) << "service 12 never freed the port";
  for (int n = kTeardown; n <= kLastHeld; ++n) {
    const Json u = run.update_line(n);
    ASSERT_TRUE(u.contains("update")) << "the host stopped before update " << n;
    EXPECT_EQ(u["icon"], 0) << u.dump();
    holder.drain();
  }
  // One position for the seed peer in every held update, and the group's
  // copy in the 20th.
  EXPECT_EQ(holder.count(1, "127.0.0.3"), kLastHeld - kTeardown + 1);
  EXPECT_EQ(holder.count(1, kGroup), 1);

  holder.release();
  LoopbackSocket requester = LoopbackSocket::peer();
  int served_in = 0;
  for (int n = kLastHeld + 1; n <= kLastHeld + kServedWithin && served_in == 0; ++n) {
    // Asked again after every update: a request sent before the bind is lost.
    requester.send_to_module(unicast_request());
    run.update_line(n);
    requester.drain();
    if (!requester.received.empty()) served_in = n;
  }
  EXPECT_NE(served_in, 0) << "no report within " << kServedWithin << " updates of the release";
  ASSERT_EQ(run.finish(), 0);
}

INSTANTIATE_TEST_SUITE_P(Builds, HostReceivePath, ::testing::Values(Build::native, Build::windows),
                         [](const ::testing::TestParamInfo<Build>& info) {
                           return info.param == Build::native ? "Native" : "WindowsUnderWine";
                         });

TEST(HostEndToEnd, PeerGetsTwelveHundredUpdatesAfterItsRequest) {
  ORBITUNE_REQUIRE_ISOLATED_NETWORK();
  LoopbackSocket peer = LoopbackSocket::peer();
  HostRun run(paused_before({2, 1195}), {"--updates", "1300", "--fast"}, {&peer});
  run.update_line(1);
  peer.send_to_module(unicast_request());
  // Most of the run is back to back; what matters is where it stops. The
  // pause before update 1195 gives a clean cut.
  run.update_line(1194);
  peer.drain();
  EXPECT_FALSE(peer.received.empty());
  EXPECT_EQ(load_le_i32(peer.received.back().data()), 1);
  peer.received.clear();
  ASSERT_EQ(run.finish(), 0);
  // Updates 1195 to 1201: the 1200th update counted from the request's is
  // the last one that reaches the peer.
  EXPECT_EQ(id_string(peer), "PPPPPPP");
}

TEST(HostEndToEnd, ClicksInTheClickAreaSwitchTheLinkOffAndOn) {
  ORBITUNE_REQUIRE_ISOLATED_NETWORK();
  LoopbackSocket peer = LoopbackSocket::peer();
  const TempDir icon_dir;
  const std::string icon_path = icon_dir.path() + "/icon.bmp";
  HostRun run(R"j({"actions": [{"at": 2, "pause_s": 1.5},
                             {"at": 3, "click": true},
                             {"at": 5, "click": {"x": 90, "y": 5}},
                             {"at": 6, "click": {"x": 10, "y": 10, "flags": 268435456}},
                             {"at": 8, "click": {"x": 79, "y": 79, "flags": 536870912}},
                             {"at": 10, "click": {"x": 0, "y": 0, "flags": 536870913}}]})j",
              {"--updates", "10", "--fast", "--dump-icon", icon_path}, {&peer});
  run.update_line(1);
  peer.send_to_module(unicast_request());
  ASSERT_EQ(run.finish(), 0);

  std::string icons, enabled;
  for (const Json& j : run.updates()) {
    icons += std::to_string(j["icon"].get<int>());
    enabled += j["enabled"].get<bool>() ? 'y' : 'n';
  }
  // Off at 3; a click outside the box (5) or without the click bit (6)
  // changes nothing; on again at 8; off at 10 with extra bits set.
  EXPECT_EQ(icons, "0022222002");
  EXPECT_EQ(enabled, "yynnnnnyyn");
  EXPECT_EQ(run.summary()["clicks_delivered"], 3);
  // A disabled link sends nothing: updates 2, 8 and 9 only.
  EXPECT_EQ(id_string(peer), "PPP");
  // The icon shown at the end is the red ring's bitmap.
  std::ifstream dumped(icon_path, std::ios::binary),
      committed(std::string(ORBITUNE_SOURCE_DIR) + "/resources/icons/icon_2102.bmp",
                std::ios::binary);
  const Bytes a{std::istreambuf_iterator<char>(dumped), {}};
  const Bytes b{std::istreambuf_iterator<char>(committed), {}};
  EXPECT_FALSE(a.empty());
  EXPECT_EQ(a, b);
}

TEST(HostEndToEnd, ServiceTwelveClosesTheSocketUntilTheNextUpdate) {
  ORBITUNE_REQUIRE_ISOLATED_NETWORK();
  HostRun run(R"j({"actions": [{"at": 4, "pause_s": 1.5}, {"at": 4, "service": 12},
                             {"at": 4, "pause_s": 2}, {"at": 5, "pause_s": 2}]})j",
              {"--updates", "5", "--fast"});
  // Whether the protocol port is free: a socket without address reuse can
  // bind it only when no other socket holds it.
  auto port_free = [] {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kPort);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
  };
  run.update_line(3);
  EXPECT_FALSE(port_free()) << "the module holds the port after update 3";
  // The service comes 1.5 s after update 3's line.
  bool freed = false;
  for (int i = 0; i < 300 && !freed; ++i) {
    freed = port_free();
    if (!freed) ::usleep(10000);
  }
  EXPECT_TRUE(freed) << "service 12 closed the socket";
  run.update_line(4);
  EXPECT_FALSE(port_free()) << "the next update set the socket up again";
  ASSERT_EQ(run.finish(), 0);
  EXPECT_EQ(run.summary()["services"], 2) << "the scenario's and the one at shutdown";
}

TEST(HostEndToEnd, IconTurnsBlackSixtySecondsAfterTheBindAndClicksRestartTheCount) {
  ORBITUNE_REQUIRE_ISOLATED_NETWORK();
  HostRun run(R"j({"actions": [{"at": 3, "pause_s": 61}, {"at": 5, "click": true},
                             {"at": 6, "click": true}]})j",
              {"--updates", "6", "--fast"});
  ASSERT_EQ(run.finish(), 0);
  std::string icons, flags;
  for (const Json& j : run.updates()) {
    icons += std::to_string(j["icon"].get<int>());
    flags += j["flag30"].get<bool>() ? '1' : '0';
  }
  EXPECT_EQ(icons, "003320");
  // The module sets bit 30 with the first black icon and never clears it.
  EXPECT_EQ(flags, "001111");
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A trace without the "update_ms" of its lines.
std::string without_durations(const std::string& trace) {
  return std::regex_replace(trace, std::regex(R"(, "update_ms": [0-9.]+)"), "");
}

TEST(HostEndToEnd, WindowsBuildUnderWineSendsTheSameBytesAsTheNativeBuild) {
  ORBITUNE_REQUIRE_ISOLATED_NETWORK();
  const std::string missing = windows_build_missing();
  if (!missing.empty()) GTEST_SKIP() << missing;
  const std::string& wine = kWine32;
  const std::string& exe = kWindowsHost;
  const std::string& gau = kWindowsModule;
  const TempDir temp;
  const std::string& dir = temp.path();
  std::ofstream(dir + "/scenario.json") << R"j({
    "vars": {"0x41": -650.0, "0x47": -1234567.75, "0x48": 12345678901234.0, "0x4A": 12345.6,
             "0x4E": -1.25, "0x50": 7.5, "0x56": 359.5, "0x52": 12.0, "0x148": 12345.0,
             "0x40": 4321.0, "0x158": 181.0, "0x315": 0.07, "0x18": 4400, "0x26": 4660,
             "0x73": 1.0, "0x7B": 1.0, "0x74": 245.0},
    "expressions": {"(A:ATC ID,string)": "D-EWIN", "(A:GROUND VELOCITY,knots)": 151.3,
                    "(A:AIRSPEED TRUE,knots)": 163.7, "(A:TOTAL WEIGHT,Pounds)": 2400.5,
                    "(A:EMPTY WEIGHT,Pounds)": 1650.25, "(A:SIGMA SQRT,Number)": 0.93,
                    "(A:AMBIENT DENSITY,Slugs per cubic feet)": 0.00211,
                    "(A:AUTOPILOT FLIGHT DIRECTOR PITCH,Radians)": 0.031,
                    "(A:BAROMETER PRESSURE,Milibars)": 1009.4, "(E:LOCAL TIME,Seconds)": 3601},
    "gps": {"active": 0, "waypoints": [
      {"ident": "EDDF", "lat": 50.033, "lon": 8.57, "alt_m": 111.0},
      {"ident": "", "lat": -33.9, "lon": 151.2, "alt_m": 6.5}]}})j";
  LoopbackSocket group = group_listener();
  const std::string common = " --updates 20 --fast";
  const std::string native = std::string(ORBITUNE_HOST_PROGRAM) + " --module " +
                             ORBITUNE_MODULE_FILE + " --scenario " + dir + "/scenario.json" +
                             " --workdir " + dir + " --trace " + dir + "/native.trace" + common;
  ASSERT_EQ(std::system(native.c_str()), 0);
  group.drain();
  const std::vector<Bytes> native_datagrams = std::move(group.received);
  group.received.clear();

  const std::string windows = wine + " " + exe + " --module '" + wine_path(gau) + "' --scenario '" +
                              wine_path(dir + "/scenario.json") + "' --workdir '" + wine_path(dir) +
                              "' --trace '" + wine_path(dir + "/wine.trace") + "'" + common;
  ASSERT_EQ(std::system(windows.c_str()), 0);
  group.drain();

  ASSERT_EQ(native_datagrams.size(), 2u) << "a position and a route at update 20";
  EXPECT_EQ(id_string(group), "PR");
  EXPECT_EQ(group.received, native_datagrams) << "identical bytes for identical host values";
  // The same trace, but for the time each update took.
  EXPECT_EQ(without_durations(read_file(dir + "/wine.trace")),
            without_durations(read_file(dir + "/native.trace")));
}

// Failures the program reports with a message and its own exit status.
// The demo's aircraft defines every expression the module asks for, so a
// companion sees its own values, not what a holder kept from before; without
// them the host leaves the holders alone, as the simulator does, and says so.
TEST(HostEndToEnd, DemoScenarioDefinesEveryExpressionTheModuleEvaluates) {
  ORBITUNE_REQUIRE_ISOLATED_NETWORK();
  std::ifstream in(std::string(ORBITUNE_SOURCE_DIR) + "/tools/demo/ksea_flight.json");
  const std::string demo{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  ASSERT_FALSE(demo.empty());
  // Two multicast updates: the module samples the aircraft at least twice.
  HostRun run(demo, {"--updates", "41", "--fast"});
  ASSERT_EQ(run.finish(), 0);
  EXPECT_EQ(run.summary()["unevaluated_expressions"], Json::array());

  HostRun bare("{}", {"--updates", "41", "--fast"});
  ASSERT_EQ(bare.finish(), 0);
  const Json missing = bare.summary()["unevaluated_expressions"];
  for (const char* e : {"(E:ZULU TIME,Seconds)", "(A:DESIGN SPEED VS0, Knots)",
                        "(A:AUTOPILOT FLIGHT DIRECTOR PITCH,Radians)"})
    EXPECT_NE(std::find(missing.begin(), missing.end(), e), missing.end()) << e << missing;
}

struct FailureCase {
  const char* scenario;
  const char* module;  // null: the real module
  int status;
};

TEST(HostEndToEnd, BadInputsEndTheRunWithANonZeroStatus) {
  const FailureCase cases[] = {
      {R"j({"vars": {"0x18": 1.5}})j", nullptr, 2},               // a value of the wrong kind
      {R"j({"actions": [{"at": 1, "click": 1}]})j", nullptr, 2},  // a click is true or an object
      {"{}", "/nonexistent/module.so", 2},                        // no module file: a bad path
      {"{}", ORBITUNE_HOST_PROGRAM, 3},                           // a file that is no shared object
  };
  for (const FailureCase& c : cases) {
    const TempDir temp;
    const std::string& dir = temp.path();
    std::ofstream(dir + "/s.json") << c.scenario;
    const std::string command = std::string(ORBITUNE_HOST_PROGRAM) + " --module " +
                                (c.module ? c.module : ORBITUNE_MODULE_FILE) + " --scenario " +
                                dir + "/s.json --updates 1 --fast 2>/dev/null";
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.status) << c.scenario;
  }
}

}  // namespace
}  // namespace orbitune
