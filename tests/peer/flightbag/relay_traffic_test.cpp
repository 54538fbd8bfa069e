// The relay's flight-bag outputs attached to a Stream fed with three
// aircraft, sending to a socket on loopback inside the private network
// namespace: which aircraft is ownship, which are traffic, when traffic stops,
// and what the status says when the stream's table leaves some out. The
// stream's clock is the test's, so every second is exact.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/peer/support/gdl90_reference.h"
#include "tests/peer/support/nmea_reference.h"
#include "tests/support/isolated_network.h"
#include "tests/support/loopback_socket.h"
#include "tools/peer/flightbag/outputs.h"
#include "tools/peer/flightbag/traffic.h"

namespace orbitune::peer {
namespace {

namespace ref = orbitune::testing::gdl90_reference;
using orbitune::testing::LoopbackSocket;

constexpr Endpoint kOwnship{0x7F000001, 2424}, kA{0x7F000002, 2424}, kB{0x7F000003, 2424};
constexpr Endpoint kD{0x7F000004, 2424}, kE{0x7F000005, 2424};

PositionPacket aircraft(const char* tail, double lat) {
  PositionPacket p;
  p.message_id = 1;
  p.lat = lat;
  p.lon = -122.309;
  p.elev = 914.4;
  p.alti = 29.92f;
  p.agl = 600.0f;
  p.gs = 100.0f * 0.514f;
  p.psi = 10.0f;
  set_text_field(p.Tailno, tail);
  return p;
}

// Feeds the stream, ticks it every 50 ms, and keeps every datagram the output
// sends with the second of the stream's clock it went out in.
class Flight {
 public:
  Flight(StreamOutput& output, std::size_t max_senders) : output_(output) {
    stream_.limit({max_senders, {}});
    stream_.attach(output);
  }
  void feed(const Endpoint& from, const PositionPacket& p, double t) {
    std::uint8_t bytes[kPositionPacketBytes];
    encode_position_packet(p, bytes);
    stream_.feed(bytes, sizeof bytes, false, from, t, 0.0);
  }
  // The datagrams the output counted as sent in this tick, received before
  // going on: a count to wait for rather than a time.
  void tick(double t, const LoopbackSocket& tablet) {
    stream_.tick(t);
    const long sent = output_.counters()["sent"].get<long>();
    for (; received_ < sent; ++received_) {
      auto bytes = tablet.receive();
      ASSERT_FALSE(bytes.empty()) << "datagram " << received_ << " of " << sent << " at " << t;
      heard.push_back({t, std::move(bytes)});
    }
  }
  struct Datagram {
    double t;
    std::vector<std::uint8_t> bytes;
  };
  std::vector<Datagram> heard;

 private:
  StreamOutput& output_;
  Stream stream_;
  long received_ = 0;
};

TEST(RelayTraffic, OthersAreTrafficUntilStaleThenForgottenAndATableLeftFullIsSaid) {
  ORBITUNE_REQUIRE_ISOLATED_NETWORK();
  const LoopbackSocket tablet = LoopbackSocket::peer();
  Gdl90OutputOptions options;
  options.destinations = {{0x7F000001, tablet.port()}};
  options.ownship.tail = "n1own";  // chosen by tail number, whatever comes first
  std::ostringstream log;
  const auto output = make_gdl90_output(options, log);
  Flight flight(*output, 3);

  // A and B report first, then the ownship; B stops at 3 s and goes stale
  // (2 s) at 5 s; D arrives at 7 s and takes B's place in the full table; E
  // arrives at 8 s and finds no room, every sender in it being live.
  for (int step = 0; step < 12 * 20; ++step) {
    const double t = step / 20.0;  // whole seconds exact
    flight.feed(kA, aircraft("N2A", 47.50), t);
    if (t < 3.0) flight.feed(kB, aircraft("N3B", 47.60), t);
    flight.feed(kOwnship, aircraft("N1OWN", 47.449), t);
    if (t >= 7.0) flight.feed(kD, aircraft("N4D", 47.70), t);
    if (t >= 8.0) flight.feed(kE, aircraft("N5E", 47.80), t);
    flight.tick(t, tablet);
    if (::testing::Test::HasFatalFailure()) return;
  }

  const std::uint32_t a = traffic_address(kA, kDefaultParticipantAddress);
  const std::uint32_t b = traffic_address(kB, kDefaultParticipantAddress);
  const std::uint32_t d = traffic_address(kD, kDefaultParticipantAddress);
  const std::uint32_t e = traffic_address(kE, kDefaultParticipantAddress);
  std::map<std::uint32_t, std::vector<double>> traffic, coasted;
  std::vector<double> heartbeats;
  int ownship = 0;
  for (const auto& datagram : flight.heard) {
    const auto message = ref::unframe(datagram.bytes);
    ASSERT_TRUE(message) << "unreadable frame at " << datagram.t;
    const Flight::Datagram m{datagram.t, *message};
    if (ref::heartbeat(m.bytes)) heartbeats.push_back(m.t);
    if (const auto o = ref::ownship(m.bytes)) {
      ++ownship;
      EXPECT_EQ(o->call_sign, "N1OWN   ");
      EXPECT_EQ(o->address, kDefaultParticipantAddress);
    }
    if (const auto r = ref::traffic(m.bytes)) {
      traffic[r->address].push_back(m.t);
      if ((r->misc & 0x4) != 0) coasted[r->address].push_back(m.t);
      EXPECT_EQ(r->address_type, 1u);
      EXPECT_NE(r->address, kDefaultParticipantAddress);
      EXPECT_NE(r->call_sign, "N1OWN   ") << "the ownship as its own traffic";
    }
  }
  // Heartbeats at 0, 1, ... 11 s, every traffic report right behind one.
  ASSERT_EQ(heartbeats.size(), 12u);
  EXPECT_EQ(traffic.size(), 3u) << "A, B and D; never E";
  EXPECT_EQ(traffic.count(e), 0u);
  EXPECT_EQ(traffic[a], heartbeats);
  EXPECT_TRUE(coasted[a].empty());
  // B: its last packet at 2.95 s, extrapolated from 5 s, forgotten at 7 s
  // when D took its place, before its 8 s would have run out (10.95 s).
  EXPECT_EQ(traffic[b], (std::vector<double>{0, 1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(coasted[b], (std::vector<double>{5, 6}));
  EXPECT_EQ(traffic[d], (std::vector<double>{7, 8, 9, 10, 11}));
  EXPECT_GT(ownship, 50);

  const nlohmann::json counters = output->counters();
  EXPECT_EQ(counters["traffic"], 2) << counters;   // A and D
  EXPECT_EQ(counters["refused"], 80) << counters;  // E's 4 s of 20 packets a second
  EXPECT_NE(output->status().find("2 traffic (80 reports of aircraft left out: the table is full)"),
            std::string::npos)
      << output->status();
}

// With no choice given, the first aircraft heard is ownship until it goes
// stale; the next one heard then becomes ownship and stops being traffic, and
// the first one, back again, is traffic.
TEST(RelayTraffic, OwnshipHandedOnWhenStaleLeavesTheTrafficWithoutIt) {
  ORBITUNE_REQUIRE_ISOLATED_NETWORK();
  const LoopbackSocket tablet = LoopbackSocket::peer();
  Gdl90OutputOptions options;
  options.destinations = {{0x7F000001, tablet.port()}};
  std::ostringstream log;
  const auto output = make_gdl90_output(options, log);
  Flight flight(*output, 8);
  // A reports from 0 to 3 s and from 7 s on, B all along.
  for (int step = 0; step < 10 * 20; ++step) {
    const double t = step / 20.0;
    if (t < 3.0 || t >= 7.0) flight.feed(kA, aircraft("N2A", 47.5), t);
    flight.feed(kB, aircraft("N3B", 47.6), t);
    flight.tick(t, tablet);
    if (::testing::Test::HasFatalFailure()) return;
  }
  std::map<std::string, std::vector<double>> traffic;
  std::map<std::string, double> ownship_from, ownship_to;
  for (const auto& datagram : flight.heard) {
    const auto m = ref::unframe(datagram.bytes);
    ASSERT_TRUE(m);
    if (const auto o = ref::ownship(*m)) {
      if (!ownship_from.contains(o->call_sign)) ownship_from[o->call_sign] = datagram.t;
      ownship_to[o->call_sign] = datagram.t;
    }
    if (const auto r = ref::traffic(*m)) traffic[r->call_sign].push_back(datagram.t);
  }
  // A goes stale at 4.95 s, 2 s after its last packet; B's packet at 5 s, the
  // first after that, makes B the ownship. Ownship reports come every 0.2 s.
  EXPECT_EQ(ownship_from["N2A     "], 0.0);
  EXPECT_NEAR(ownship_to["N2A     "], 4.8, 1e-9);
  EXPECT_NEAR(ownship_from["N3B     "], 5.0, 1e-9);
  EXPECT_NEAR(ownship_to["N3B     "], 9.8, 1e-9);
  EXPECT_EQ(traffic["N3B     "], (std::vector<double>{0, 1, 2, 3, 4}));
  EXPECT_EQ(traffic["N2A     "], (std::vector<double>{7, 8, 9}));
  EXPECT_EQ(traffic.size(), 2u);
}

// XGPS: the ownship chosen by address and port is XGPS/XATT; the aircraft
// at the same address but another port is XTRAFFIC, once a second.
TEST(RelayTraffic, XgpsOwnshipChosenByAddressAndPortTheOtherIsXtraffic) {
  ORBITUNE_REQUIRE_ISOLATED_NETWORK();
  const LoopbackSocket tablet = LoopbackSocket::peer();
  FlightBagOutputOptions options;
  options.destinations = {{0x7F000001, tablet.port()}};
  options.ownship.address = 0x7F000002;
  options.ownship.port = 2425;
  std::ostringstream log;
  const auto output = make_xgps_output(options, log);
  Flight flight(*output, 8);
  const Endpoint other{0x7F000002, 2424}, chosen{0x7F000002, 2425};
  for (int step = 0; step < 3 * 20; ++step) {
    const double t = step / 20.0;
    flight.feed(other, aircraft("N7OTHER", 47.5), t);
    flight.feed(chosen, aircraft("N8MINE", 47.6), t);
    flight.tick(t, tablet);
    if (::testing::Test::HasFatalFailure()) return;
  }
  std::map<std::string, std::vector<double>> by_kind;
  const std::string xtraffic = "XTRAFFICOrbiTune," + std::to_string(traffic_address(other, 0)) +
                               ",47.50000,-122.30900,3000.0,0.0,1,";
  for (const auto& d : flight.heard) {
    const std::string line(d.bytes.begin(), d.bytes.end());
    const std::string kind = line.substr(0, line.starts_with("XTRAFFIC") ? 8 : 4);
    by_kind[kind].push_back(d.t);
    if (kind == "XGPS") {
      EXPECT_TRUE(line.starts_with("XGPSOrbiTune,-122.309,47.600,")) << line;
    }
    if (kind == "XTRAFFIC") {
      EXPECT_TRUE(line.starts_with(xtraffic)) << line;
      EXPECT_TRUE(line.ends_with(",100.0,N7OTHER")) << line;
    }
  }
  EXPECT_EQ(by_kind["XGPS"], (std::vector<double>{0, 1, 2}));
  EXPECT_EQ(by_kind["XTRAFFIC"], (std::vector<double>{0, 1, 2}));
  EXPECT_EQ(by_kind["XATT"].size(), 15u);
  EXPECT_EQ(by_kind.size(), 3u);
  EXPECT_EQ(output->counters()["traffic"], 1);
}

// NMEA to a UDP destination and a TCP client at once: a datagram holds one
// group of sentences (the position's, or FLARM's), the TCP client reads the
// same sentences one after the other, and the status counts both. When the
// ownship goes stale the groups say there is no fix.
TEST(RelayTraffic, NmeaGroupsADatagramAndTheSameSentencesToTcpClients) {
  ORBITUNE_REQUIRE_ISOLATED_NETWORK();
  namespace nref = orbitune::testing::nmea_reference;
  const LoopbackSocket app = LoopbackSocket::peer();
  NmeaOutputOptions options;
  options.destinations = {{0x7F000001, app.port()}};
  options.listen = Endpoint{0x7F000001, 0};
  options.ownship.address = kOwnship.address;
  options.ownship.port = kOwnship.port;
  std::ostringstream log;
  const auto output = make_nmea_output(options, log);
  const std::string said = log.str();
  const std::size_t colon = said.rfind(':');
  ASSERT_NE(colon, std::string::npos) << said;
  const int client = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(std::stoi(said.substr(colon + 1))));
  to.sin_addr.s_addr = htonl(0x7F000001);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to), 0) << said;

  Flight flight(*output, 8);
  // The ownship reports for 6 s, A (1.7 km north) for 10 s.
  std::string status_while_live;
  for (int step = 0; step < 10 * 20; ++step) {
    const double t = step / 20.0;
    if (t < 6.0) flight.feed(kOwnship, aircraft("N1OWN", 47.449), t);
    flight.feed(kA, aircraft("N2A", 47.464), t);
    flight.tick(t, app);
    if (::testing::Test::HasFatalFailure()) return;
    if (step == 100) status_while_live = output->status();
  }
  std::string streamed;
  char buffer[8192];
  pollfd p{client, POLLIN, 0};
  while (::poll(&p, 1, 200) == 1) {
    const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    streamed.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(client);

  std::string datagrams;
  std::map<std::string, std::vector<double>> groups;
  int fixes = 0, no_fixes = 0;
  for (const auto& d : flight.heard) {
    const std::string text(d.bytes.begin(), d.bytes.end());
    datagrams += text;
    const auto lines = nref::lines(text);
    ASSERT_FALSE(lines.empty());
    for (const std::string& line : lines) ASSERT_EQ(nref::fault(line), "") << line;
    const std::string first = nref::parse(lines.front())->address;
    groups[first].push_back(d.t);
    if (first == "GPRMC") {
      ASSERT_GE(lines.size(), 4u) << text;
      EXPECT_EQ(nref::parse(lines[1])->address, "GPGGA");
      EXPECT_EQ(nref::parse(lines[2])->address, "GPGSA");
      EXPECT_EQ(nref::parse(lines[3])->address, "GPVTG");
      const bool fix = nref::rmc(*nref::parse(lines.front()))->status == 'A';
      // The last packet at 5.95 s: no fix from 3 s after it.
      EXPECT_EQ(fix, d.t < 8.95) << d.t;
      fixes += fix;
      no_fixes += !fix;
      EXPECT_EQ(lines.size(), fix ? 5u : 4u) << "PGRMZ only with a fix: " << text;
    } else {
      ASSERT_EQ(first, "PFLAU") << text;
      const auto u = nref::pflau(*nref::parse(lines.front()));
      EXPECT_EQ(u->rx, 1);
      EXPECT_EQ(lines.size(), d.t < 8.95 ? 2u : 1u) << "a PFLAA only with an own position";
      if (lines.size() == 2) {
        const auto a = nref::pflaa(*nref::parse(lines[1]));
        ASSERT_TRUE(a);
        EXPECT_EQ(a->id, traffic_address(kA, kDefaultParticipantAddress));
        EXPECT_NEAR(a->north, 0.015 * 111195, 5);
        EXPECT_EQ(a->east, 0);
      }
    }
  }
  EXPECT_EQ(groups["GPRMC"].size(), 10u);
  EXPECT_EQ(groups["PFLAU"].size(), 10u);
  EXPECT_EQ(fixes, 9);
  EXPECT_EQ(no_fixes, 1);
  EXPECT_EQ(streamed, datagrams) << "the TCP client reads what the datagrams carry";

  const nlohmann::json counters = output->counters();
  EXPECT_EQ(counters["sent"], 20) << counters;
  EXPECT_EQ(counters["clients"], 1) << counters;
  EXPECT_EQ(counters["clients_dropped"], 0) << counters;
  EXPECT_EQ(counters["client_sentences"], counters["sentences"]) << counters;
  EXPECT_NE(status_while_live.find("datagrams to 1 destination, TCP 1 client ("), std::string::npos)
      << status_while_live;
  EXPECT_NE(status_while_live.find(", live, 1 traffic"), std::string::npos) << status_while_live;
  EXPECT_NE(output->status().find(", no position, 0 traffic"), std::string::npos)
      << output->status();
}

}  // namespace
}  // namespace orbitune::peer
