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
#include "tools/peer/datagram.h"
#include "tools/peer/json_log.h"
#include "tools/peer/outputs.h"
#include "tools/peer/stream.h"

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
  void finish(const Stream&, double) override { calls.push_back("finish"); }
  std::string status() const override { return std::to_string(ticks) + " ticks"; }
  nlohmann::json counters() const override { return {{"ticks", ticks}}; }

  long ticks = 0;

 private:
  static std::string name(const SourceState& s) { return s.from.port == 1 ? "A" : "B"; }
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

// Columns as a terminal counts them: one per UTF-8 character.
std::size_t columns(const std::string& line) {
  return static_cast<std::size_t>(
      std::count_if(line.begin(), line.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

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
