// The stream under every listening subcommand, fed in-process: one decode,
// one state per sender, staleness after two seconds without a message, and
// the calls each output sees.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <sstream>
#include <string>
#include <vector>

#include "protocol/position_packet.h"
#include "protocol/route_packet.h"
#include "tests/peer/support/terminal_columns.h"
#include "tools/peer/cli/json_log.h"
#include "tools/peer/stream/datagram.h"
#include "tools/peer/stream/outputs.h"
#include "tools/peer/stream/stream.h"

namespace orbitune::peer {
namespace {

// Writes down every call, as "position A 1", "stale A", ...
class Recorder final : public StreamOutput {
 public:
  std::vector<std::string> calls;

  void on_position(const SourceState& s, const PositionPacket& p, const PositionImage& image,
                   double) override {
    calls.push_back("position " + name(s) + " " + std::to_string(s.positions) +
                    (s.stale ? " stale" : "") + " psi " + std::to_string(int(p.psi)) + " byte " +
                    std::to_string(image[0]));
  }
  void on_route(const SourceState& s, const RoutePacket& r, const FlightPlan* plan,
                double) override {
    calls.push_back("route " + name(s) + " segment " + std::to_string(r.header.segment) +
                    (plan != nullptr ? " plan " + std::to_string(plan->nopoints) : ""));
  }
  void on_stale(const SourceState& s, double now) override {
    calls.push_back("stale " + name(s) + " age " + std::to_string(int(s.age(now) * 10)));
  }
  void tick(const Stream&, double) override { ++ticks; }
  void on_forget(const SourceState& s) override { calls.push_back("forget " + name(s)); }
  void finish(const Stream&, double) override { calls.push_back("finish"); }
  std::string status() const override { return std::to_string(ticks) + " ticks"; }
  nlohmann::json counters() const override { return {{"ticks", ticks}}; }

  long ticks = 0;

 private:
  // A, B, C, ... by port.
  static std::string name(const SourceState& s) {
    return std::string(1, static_cast<char>('A' + s.from.port - 1));
  }
};

const Endpoint kA{0x7F000001, 1};
const Endpoint kB{0x7F000001, 2};

std::array<std::uint8_t, kPositionPacketBytes> position(float psi) {
  PositionPacket p;
  p.message_id = 1;
  p.version = kPositionVersion;
  p.psi = psi;
  std::array<std::uint8_t, kPositionPacketBytes> bytes;
  encode_position_packet(p, bytes.data());
  return bytes;
}

struct Route {
  std::uint8_t bytes[kRoutePacketMaxBytes];
  std::size_t length;
};

Route route(std::int32_t nopoints, std::int32_t segment, std::int32_t segpoints) {
  RoutePacketHeader h{2, kRouteVersion, nopoints, 0, segment, segpoints};
  RoutePoint points[kPointsPerRoutePacket] = {};
  Route r;
  r.length = encode_route_packet(h, points, r.bytes);
  return r;
}

TEST(PeerStream, EachSenderHasItsOwnStateAndGoesStaleOnItsOwn) {
  Recorder out;
  Stream stream;
  stream.attach(out);
  const auto a = position(90), b = position(180);
  stream.feed(a.data(), a.size(), false, kA, 0.0);
  stream.feed(b.data(), b.size(), false, kB, 0.5);
  stream.tick(1.9);                                 // neither silent for 2 s yet
  stream.feed(b.data(), b.size(), false, kB, 1.9);  // B keeps talking
  stream.tick(2.0);                                 // A: 2.0 s since its last
  stream.tick(2.5);                                 // nothing new: no second call
  stream.tick(3.95);                                // B: 2.05 s
  stream.feed(a.data(), a.size(), false, kA, 5.0);  // A is back
  stream.finish(5.0);
  EXPECT_EQ(out.calls, (std::vector<std::string>{
                           "position A 1 psi 90 byte 1",
                           "position B 1 psi 180 byte 1",
                           "position B 2 psi 180 byte 1",
                           "stale A age 20",
                           "stale B age 20",
                           "position A 2 psi 90 byte 1",
                           "finish",
                       }));
  EXPECT_EQ(out.ticks, 4);
  ASSERT_EQ(stream.sources().size(), 2u);
  EXPECT_FALSE(stream.sources().at(kA).stale);
  EXPECT_TRUE(stream.sources().at(kB).stale);
  EXPECT_EQ(stream.latest(), &stream.sources().at(kA));
  EXPECT_EQ(stream.counters().positions, 4);
}

TEST(PeerStream, RoutesAssembleAPlanPerSenderAndReportItOnceUntilItChanges) {
  Recorder out;
  Stream stream;
  stream.attach(out);
  const Route first = route(60, 0, 50), second = route(60, 1, 10);
  // A's two segments interleaved with B's first: the plans never mix.
  stream.feed(first.bytes, first.length, false, kA, 0);
  stream.feed(first.bytes, first.length, false, kB, 0);
  stream.feed(second.bytes, second.length, false, kA, 0);
  stream.feed(first.bytes, first.length, false, kA, 1);
  stream.feed(second.bytes, second.length, false, kA, 1);  // the same plan again
  EXPECT_EQ(out.calls, (std::vector<std::string>{
                           "route A segment 0",
                           "route B segment 0",
                           "route A segment 1 plan 60",
                           "route A segment 0",
                           "route A segment 1",
                       }));
  EXPECT_TRUE(stream.sources().at(kA).plan);
  EXPECT_FALSE(stream.sources().at(kB).plan);
}

TEST(PeerStream, OtherAndOversizeDatagramsAreCountedAndMakeNoSender) {
  Recorder out;
  Stream stream;
  stream.attach(out);
  const std::uint8_t request[4] = {16, 0, 0, 0};
  const std::uint8_t command_id[1] = {4};  // too short for anything
  std::vector<std::uint8_t> huge(kReceiveBuffer, 1);
  stream.feed(request, sizeof request, false, kA, 0);
  stream.feed(command_id, 0, false, kA, 0);  // empty
  stream.feed(huge.data(), huge.size(), true, kA, 0);
  EXPECT_TRUE(out.calls.empty());
  EXPECT_TRUE(stream.sources().empty());
  EXPECT_EQ(stream.counters().others, 2);
  EXPECT_EQ(stream.counters().oversize, 1);
}

// The sender table at a small bound, step by step: a newcomer takes the place
// of the sender that went quiet longest ago, is refused while every sender is
// live, and never takes a requested module's place, even a stale one.
TEST(PeerStreamTable, NewcomersReplaceTheLongestStaleAndWaitWhileAllAreLive) {
  const auto p = position(90);
  const Endpoint a{0x7F000001, 1}, b{0x7F000001, 2}, c{0x7F000001, 3}, d{0x7F000001, 4},
      e{0x7F000001, 5}, r{0x7F000001, 18};
  struct Step {
    const char* what;
    std::vector<Endpoint> from;  // each sends one position at `at`
    double at;
    std::vector<std::string> table;  // names in the table afterwards
    long refused, replaced;
  };
  const std::vector<Step> steps = {
      {"the requested module and two others fill the table", {r, a, b}, 0.0, {"A", "B", "R"}, 0, 0},
      {"B speaks again, later than A", {b}, 1.0, {"A", "B", "R"}, 0, 0},
      {"all live: C is refused", {c}, 1.5, {"A", "B", "R"}, 1, 0},
      // Ticked at 3.5 below: A, B and the requested module are stale.
      {"C takes A's place, D takes B's", {c, d}, 4.0, {"C", "D", "R"}, 1, 2},
      {"nobody stale but R: E is refused", {e}, 4.5, {"C", "D", "R"}, 2, 2},
  };
  Recorder out;
  Stream stream;
  stream.limit({2, {r}});
  stream.attach(out);
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    if (step.at == 4.0) stream.tick(3.5);
    for (const Endpoint& from : step.from) stream.feed(p.data(), p.size(), false, from, step.at);
    std::vector<std::string> table;
    for (const auto& [from, s] : stream.sources())
      table.push_back(from == r ? "R" : std::string(1, static_cast<char>('A' + from.port - 1)));
    std::sort(table.begin(), table.end());
    EXPECT_EQ(table, step.table);
    EXPECT_EQ(stream.counters().refused, step.refused);
    EXPECT_EQ(stream.counters().replaced, step.replaced);
  }
  // The outputs heard of the forgotten ones, A first, and never of a refused one.
  std::vector<std::string> forgets, positions_from_e;
  for (const std::string& call : out.calls) {
    if (call.rfind("forget", 0) == 0) forgets.push_back(call);
    if (call.rfind("position E", 0) == 0) positions_from_e.push_back(call);
  }
  EXPECT_EQ(forgets, (std::vector<std::string>{"forget A", "forget B"}));
  EXPECT_TRUE(positions_from_e.empty());
  EXPECT_EQ(stream.counters().positions, 6);  // R, A, B, B, C, D: not C's or E's refused ones
  ASSERT_NE(stream.latest(), nullptr);
  EXPECT_EQ(stream.latest()->from, d);
  EXPECT_EQ(stream.live_senders(), 2u);  // C and D
}

// Ten thousand strangers, twice: once while the table has room, and once
// after they all went quiet. The table never holds more than its bound and
// the requested module, which keeps its state throughout.
TEST(PeerStreamTable, TenThousandSendersHoldTheBoundAndKeepTheRequestedModule) {
  const auto p = position(90);
  const Endpoint module{0x0A000001, 2424};
  const auto stranger = [](int i) {
    return Endpoint{0xC0A80000u + static_cast<std::uint32_t>(i / 60000),
                    static_cast<std::uint16_t>(1024 + i % 60000)};
  };
  Recorder out;
  Stream stream;
  stream.limit({kDefaultMaxSenders, {module}});
  stream.attach(out);
  stream.feed(p.data(), p.size(), false, module, 0.0);
  for (int i = 0; i < 10000; ++i) {
    stream.feed(p.data(), p.size(), false, stranger(i), 0.5);
    stream.feed(p.data(), p.size(), false, module, 0.5);
    ASSERT_LE(stream.sources().size(), kDefaultMaxSenders + 1) << i;
  }
  EXPECT_EQ(stream.sources().size(), kDefaultMaxSenders + 1);
  EXPECT_EQ(stream.counters().refused, 10000 - static_cast<long>(kDefaultMaxSenders));
  EXPECT_EQ(stream.counters().positions, 10001 + static_cast<long>(kDefaultMaxSenders));

  stream.tick(3.0);  // the strangers are stale; the module spoke at 0.5 too
  for (int i = 10000; i < 20000; ++i) {
    stream.feed(p.data(), p.size(), false, stranger(i), 3.0);
    stream.feed(p.data(), p.size(), false, module, 3.0);
    ASSERT_LE(stream.sources().size(), kDefaultMaxSenders + 1) << i;
  }
  EXPECT_EQ(stream.counters().replaced, static_cast<long>(kDefaultMaxSenders));
  EXPECT_EQ(stream.counters().refused, 20000 - 2 * static_cast<long>(kDefaultMaxSenders));
  ASSERT_EQ(stream.sources().count(module), 1u);
  EXPECT_EQ(stream.sources().at(module).positions, 20001);
  EXPECT_EQ(stream.sources().at(module).first_packet_s, 0.0);
  // The newest strangers are those of the second wave that found room.
  EXPECT_EQ(stream.sources().count(stranger(10000)), 1u);
  EXPECT_EQ(stream.sources().count(stranger(0)), 0u);
}

TEST(PeerStreamTable, TicksComeOnATimerWhateverTheDatagramRate) {
  Recorder out;
  Stream stream;
  stream.attach(out);
  // Ticks due at 0 and every kTickEverySeconds after the last; a clock that
  // goes back ticks at once.
  for (const double k : {0.0, 0.1, 0.5, 0.99, 1.25, 2.0, 2.5, 3.0, 1.0})
    stream.tick_if_due(k * kTickEverySeconds);
  EXPECT_EQ(out.ticks, 4);  // at 0, 1.25, 2.5 and 1 times the period
}

// Beyond its bound, watch --plain says once an interval how many messages it
// ignored, instead of a line for every new sender.
TEST(PeerStreamTable, PlainLinesBeyondTheBoundAreOneAnInterval) {
  std::ostringstream text;
  const auto plain = make_plain_output(text, 1.0);
  Stream stream;
  stream.limit({4, {}});
  stream.attach(*plain);
  const auto p = position(90);
  const auto count = [&](const std::string& words) {
    const std::string got = text.str();
    std::size_t n = 0;
    for (auto at = got.find(words); at != std::string::npos; at = got.find(words, at + 1)) ++n;
    return n;
  };
  for (std::uint16_t port = 1; port <= 10000; ++port)
    stream.feed(p.data(), p.size(), false, {0x7F000001, port}, 0.5);
  stream.tick(0.6);
  for (std::uint16_t port = 20001; port <= 20010; ++port)
    stream.feed(p.data(), p.size(), false, {0x7F000001, port}, 1.0);
  stream.tick(1.7);
  stream.tick(2.8);  // nothing new ignored: no line of it
  EXPECT_EQ(count("first position packet"), 4u) << text.str();
  EXPECT_EQ(count("9996 messages from new senders ignored: the 4 senders kept are all live"), 1u)
      << text.str();
  EXPECT_EQ(count("10 messages from new senders ignored"), 1u) << text.str();
  EXPECT_EQ(count("ignored"), 2u) << text.str();
}

TEST(PeerDatagram, AShortPositionReadsWithZerosWhereItEnds) {
  const auto full = position(270);
  // Like the module, even a datagram shorter than its ID reads zero-padded.
  for (const std::size_t length :
       {std::size_t{1}, std::size_t{4}, std::size_t{100}, kPositionPacketBytes - 1}) {
    const DecodedDatagram d = decode_datagram(full.data(), length, false);
    ASSERT_EQ(d.kind, DatagramKind::position) << length;
    EXPECT_EQ(d.image[length - 1], full[length - 1]) << length;
    for (std::size_t i = length; i < kPositionPacketBytes; ++i) ASSERT_EQ(d.image[i], 0) << i;
  }
  const DecodedDatagram whole = decode_datagram(full.data(), full.size(), false);
  EXPECT_EQ(whole.position.psi, 270.0f);
  EXPECT_EQ(whole.image, full);
}

using orbitune::testing::columns;

TEST(PeerOutputs, PanelHeaderSaysLiveOrStaleWithTheAgeAndFitsSixtyColumns) {
  std::ostringstream screen;
  const auto panel = make_panel_output(screen);
  Stream stream;
  stream.attach(*panel);
  const auto a = position(90);
  stream.feed(a.data(), a.size(), false, kA, 10.0);
  stream.tick(10.3);
  const std::string live = screen.str();
  screen.str("");
  stream.tick(12.6);
  const std::string stale = screen.str();
  EXPECT_NE(live.find("127.0.0.1:1           live  last packet 0.3 s ago\n"), std::string::npos)
      << live;
  EXPECT_NE(stale.find("127.0.0.1:1           STALE last packet 2.6 s ago\n"), std::string::npos)
      << stale;
  // The header is the first line after clearing the screen, whatever follows.
  EXPECT_EQ(stale.find("\033[H\033[J127.0.0.1:1 "), 0u) << stale;
  std::istringstream lines(stale.substr(6));
  std::string line;
  while (std::getline(lines, line)) EXPECT_LE(columns(line), 60u) << line;
}

TEST(PeerOutputs, PlainLinesCarryTheAgeAndMarkAStaleSender) {
  std::ostringstream out;
  const auto plain = make_plain_output(out, 1.0);
  Stream stream;
  stream.attach(*plain);
  const auto a = position(90);
  stream.feed(a.data(), a.size(), false, kA, 0.0);
  stream.tick(0.25);
  stream.tick(2.5);
  stream.feed(a.data(), a.size(), false, kA, 3.0);
  stream.tick(3.5);
  const std::string text = out.str();
  EXPECT_NE(text.find("first position packet from 127.0.0.1:1 after 0.0 s\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("hdg 090\u00B0  IAS 0 kt  VS +0 fpm"), std::string::npos) << text;
  EXPECT_NE(text.find("  age 0.2 s\n"), std::string::npos) << text;
  EXPECT_NE(text.find("[   2.5 s] 127.0.0.1:1 STALE: no packet for 2.5 s"), std::string::npos)
      << text;
  EXPECT_NE(text.find("  age 2.5 s STALE\n"), std::string::npos) << text;
  EXPECT_NE(text.find("[   3.0 s] 127.0.0.1:1 live again\n"), std::string::npos) << text;
  EXPECT_EQ(plain->status(), "6 lines");  // three of position, one each of the rest
}

// Lines of two modules, fed as a recording would be (each datagram with its
// capture time), each say which module and when: a capture's time, not the
// time of reading it.
TEST(PeerOutputs, JsonLinesCarryTheSenderAndTheTimeEachMessageCame) {
  std::ostringstream out;
  const auto json = make_json_output(out);
  Stream stream;
  stream.attach(*json);
  const auto a = position(90);
  const Route r = route(1, 0, 1);
  stream.feed(a.data(), a.size(), false, kA, 0.0, 1797114600.125);
  stream.feed(r.bytes, r.length, false, kB, 0.5, 1797114600.625);
  stream.feed(a.data(), a.size(), false, kB, 0.75, 1797114601.0);
  std::istringstream lines(out.str());
  std::vector<std::string> got;
  for (std::string line; std::getline(lines, line);) {
    const auto j = nlohmann::json::parse(line);
    got.push_back(j["message_id"].dump() + " " + j["from"].get<std::string>() + " " +
                  j["received"].get<std::string>());
  }
  EXPECT_EQ(got, (std::vector<std::string>{
                     "1 127.0.0.1:1 2026-12-12T22:30:00.125Z",
                     "2 127.0.0.1:2 2026-12-12T22:30:00.625Z",
                     "1 127.0.0.1:2 2026-12-12T22:30:01.000Z",
                 }));
  EXPECT_EQ(stream.sources().at(kB).received_unix_s, 1797114601.0);
  EXPECT_EQ(json->counters(), (nlohmann::json{{"lines", 3}}));
}

// What is said in words becomes one JSON object a line, however it was
// written: in pieces, flushed halfway, with blank lines, or left unfinished.
TEST(PeerJsonLog, EachLineSaidInWordsIsOneObject) {
  std::ostringstream out;
  {
    JsonLog log(out);
    log << "listening on UDP port " << 40000 << std::flush << "; asking 127.0.0.1:2424\n";
    log << "\n";
    log << "orbitune-peer: MQTT: say \"hi\"\n";
    log.error("orbitune-peer: cannot");
    log << "unfinished";
  }
  std::istringstream lines(out.str());
  std::vector<nlohmann::json> got;
  for (std::string line; std::getline(lines, line);) got.push_back(nlohmann::json::parse(line));
  ASSERT_EQ(got.size(), 4u) << out.str();
  EXPECT_EQ(got[0]["message"], "listening on UDP port 40000; asking 127.0.0.1:2424");
  EXPECT_EQ(got[1]["message"], "orbitune-peer: MQTT: say \"hi\"");
  EXPECT_EQ(got[2]["error"], "orbitune-peer: cannot");
  EXPECT_EQ(got[3]["message"], "unfinished");
  for (const auto& j : got) {
    EXPECT_EQ(j.size(), 2u) << j;
    EXPECT_EQ(j["time"].get<std::string>().size(), 24u) << j;
  }
}

}  // namespace
}  // namespace orbitune::peer
