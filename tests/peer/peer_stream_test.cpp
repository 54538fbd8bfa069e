// The stream under every listening subcommand, fed in-process: one decode,
// one state per sender, staleness after two seconds without a message, and
// the calls each output sees.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "position/position_packet.h"
#include "route/route_packet.h"
#include "tools/peer/datagram.h"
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

}  // namespace
}  // namespace orbitune::peer
