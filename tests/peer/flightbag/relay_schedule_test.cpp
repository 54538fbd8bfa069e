// What the outputs send and when, driven by a clock the test moves: rates over
// a simulated window, staleness after three seconds without a packet.
#include "tools/peer/flightbag/relay_schedule.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tests/peer/support/gdl90_reference.h"
#include "tools/peer/system/steady_time.h"

namespace orbitune::peer {
namespace {

namespace ref = orbitune::testing::gdl90_reference;
using namespace std::chrono_literals;

constexpr SteadyClock::time_point kStart{};

PositionPacket flying() {
  PositionPacket p;
  p.message_id = 1;
  p.lat = 47.449;
  p.lon = -122.309;
  p.elev = 914.4;
  p.alti = 29.92f;
  p.agl = 600.0f;
  p.gs = 82.24f;
  p.psi = 355.0f;
  p.zulusecs = 43200.0f;
  set_text_field(p.Tailno, "N172SP");
  return p;
}

// Kind of each GDL 90 datagram: "heartbeat", "heartbeat-invalid", "ownship",
// "geo-alt", "id", "ahrs"; "unreadable" for anything the reference rejects.
std::string kind_of(const std::vector<std::uint8_t>& datagram) {
  const auto m = ref::unframe(datagram);
  if (!m) return "unreadable";
  if (const auto h = ref::heartbeat(*m))
    return h->gps_pos_valid ? "heartbeat" : "heartbeat-invalid";
  if (ref::ownship(*m)) return "ownship";
  if (const auto t = ref::traffic(*m)) return (t->misc & 0x4) != 0 ? "traffic-coasted" : "traffic";
  if (ref::geometric_altitude(*m)) return "geo-alt";
  if (ref::foreflight_id(*m)) return "id";
  if (ref::foreflight_ahrs(*m)) return "ahrs";
  return "unknown";
}

struct Window {
  SteadyClock::duration from, to;
  // Packets arrive every `packet_period` while `from_packets <= t < to_packets`.
  SteadyClock::duration from_packets, to_packets;
  SteadyClock::duration packet_period = 55ms;  // about 18 updates a second
  SteadyClock::duration tick_period = 10ms;
};

// Runs the schedule over the window; counts datagrams by kind and remembers
// when each kind was last sent.
template <typename Schedule, typename Kind>
std::map<std::string, std::vector<SteadyClock::duration>> run(Schedule& schedule, const Window& w,
                                                              Kind kind) {
  std::map<std::string, std::vector<SteadyClock::duration>> sent;
  SteadyClock::duration next_packet = w.from_packets;
  for (SteadyClock::duration t = w.from; t < w.to; t += w.tick_period) {
    while (next_packet <= t && next_packet < w.to_packets) {
      schedule.on_position(flying(), kStart + next_packet);
      next_packet += w.packet_period;
    }
    for (const auto& datagram : schedule.tick(kStart + t)) sent[kind(datagram)].push_back(t);
  }
  return sent;
}

TEST(Gdl90Schedule, BeforeAnyPacketOnlyAnInvalidHeartbeatOnceASecond) {
  Gdl90Schedule schedule;
  const auto sent = run(schedule, {0s, 10s, 0s, 0s}, kind_of);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent.at("heartbeat-invalid").size(), 10u);
}

TEST(Gdl90Schedule, LiveRatesOverTenSeconds) {
  Gdl90Schedule schedule;
  const auto sent = run(schedule, {0s, 10s, 0s, 10s}, kind_of);
  EXPECT_EQ(sent.at("heartbeat").size(), 10u);
  EXPECT_EQ(sent.at("id").size(), 10u);
  EXPECT_EQ(sent.at("ownship").size(), 50u);
  EXPECT_EQ(sent.at("geo-alt").size(), 50u);
  EXPECT_EQ(sent.at("ahrs").size(), 50u);
  EXPECT_EQ(sent.count("unreadable"), 0u);
  EXPECT_EQ(sent.count("unknown"), 0u);
  EXPECT_EQ(sent.count("heartbeat-invalid"), 0u);
  // Evenly spaced: consecutive ownship reports a fifth of a second apart.
  const auto& times = sent.at("ownship");
  for (std::size_t i = 1; i < times.size(); ++i) EXPECT_EQ(times[i] - times[i - 1], 200ms) << i;
}

TEST(Gdl90Schedule, StopsOwnshipThreeSecondsAfterTheLastPacketAndResumes) {
  Gdl90Schedule schedule;
  // Packets for 5 s, a gap, then packets again from 12 s.
  auto sent = run(schedule, {0s, 12s, 0s, 5s}, kind_of);
  const SteadyClock::duration last_packet = 4950ms;  // 90 * 55 ms
  for (const char* kind : {"ownship", "geo-alt", "ahrs", "id", "heartbeat"}) {
    ASSERT_FALSE(sent[kind].empty()) << kind;
    EXPECT_LT(sent[kind].back(), last_packet + kStaleAfter) << kind;
    EXPECT_GE(sent[kind].back(), last_packet + kStaleAfter - 1s) << kind;
  }
  // From then on the heartbeat keeps its rate but says "not valid".
  ASSERT_EQ(sent["heartbeat-invalid"].size(), 4u);  // 8, 9, 10, 11 s
  EXPECT_GE(sent["heartbeat-invalid"].front(), last_packet + kStaleAfter);
  EXPECT_TRUE(schedule.live(kStart + last_packet + kStaleAfter - 1ms));
  EXPECT_FALSE(schedule.live(kStart + last_packet + kStaleAfter));

  sent = run(schedule, {12s, 14s, 12s, 14s}, kind_of);
  EXPECT_EQ(sent["ownship"].size(), 10u);
  EXPECT_EQ(sent["heartbeat"].size(), 2u);
  EXPECT_TRUE(sent["heartbeat-invalid"].empty());
}

TEST(Gdl90Schedule, OwnshipCarriesThePacketAndTheTrackFromTheSequence) {
  Gdl90Schedule schedule;
  PositionPacket p = flying();
  schedule.on_position(p, kStart);
  p.lat += 0.001;  // 111 m due north
  schedule.on_position(p, kStart + 1s);
  const auto datagrams = schedule.tick(kStart + 1s);
  bool seen = false;
  for (const auto& d : datagrams) {
    const auto m = ref::unframe(d);
    ASSERT_TRUE(m);
    if (const auto o = ref::ownship(*m)) {
      seen = true;
      EXPECT_EQ(o->misc & 0x3u, 1u);  // true track, not the heading of 355
      EXPECT_EQ(o->track, 0u);
      EXPECT_EQ(o->call_sign, "N172SP  ");
      EXPECT_EQ(o->nacp, 11u);  // sampled this very instant
    }
  }
  EXPECT_TRUE(seen);
}

TEST(Cadence, IrregularTicksKeepTheRateAndALateCallerGetsNoBurst) {
  Cadence cadence(200ms);
  int fired = 0;
  for (SteadyClock::duration t = 0ms; t < 10s; t += 37ms) fired += cadence.due(kStart + t) ? 1 : 0;
  EXPECT_EQ(fired, 50);

  Cadence late(200ms);
  EXPECT_TRUE(late.due(kStart));
  EXPECT_TRUE(late.due(kStart + 5s));  // 25 periods late: one firing
  EXPECT_FALSE(late.due(kStart + 5s + 1ms));
  EXPECT_FALSE(late.due(kStart + 5s + 199ms));
  EXPECT_TRUE(late.due(kStart + 5s + 200ms));
}

// Ownship from 0 s to 20 s; traffic A reports all along, traffic B only for
// the first 5 s. A datagram is kept by kind and, for traffic, by address.
TEST(Gdl90Schedule, TrafficOnceASecondEachExtrapolatedThenDropped) {
  Gdl90Schedule schedule;
  const Endpoint a{0x7F000002, 2424}, b{0x7F000003, 2424};
  PositionPacket other = flying();
  set_text_field(other.Tailno, "N2");
  std::map<std::string, std::vector<SteadyClock::duration>> sent;
  std::map<std::uint32_t, std::vector<SteadyClock::duration>> by_address;
  std::map<std::uint32_t, std::vector<SteadyClock::duration>> coasted;
  SteadyClock::duration next_packet = 0ms;
  for (SteadyClock::duration t = 0ms; t < 20s; t += 10ms) {
    while (next_packet <= t) {
      schedule.on_position(flying(), kStart + next_packet);
      schedule.on_traffic(a, other, kStart + next_packet);
      if (next_packet < 5s) schedule.on_traffic(b, other, kStart + next_packet);
      next_packet += 55ms;
    }
    for (const auto& datagram : schedule.tick(kStart + t)) {
      const std::string kind = kind_of(datagram);
      sent[kind].push_back(t);
      if (kind.starts_with("traffic")) {
        const auto report = ref::traffic(*ref::unframe(datagram));
        by_address[report->address].push_back(t);
        if (kind == "traffic-coasted") coasted[report->address].push_back(t);
      }
    }
  }
  const std::uint32_t address_a = traffic_address(a, kDefaultParticipantAddress);
  const std::uint32_t address_b = traffic_address(b, kDefaultParticipantAddress);
  ASSERT_EQ(by_address.size(), 2u);
  // A: every second with the heartbeat, never extrapolated.
  EXPECT_EQ(by_address[address_a].size(), 20u);
  EXPECT_TRUE(coasted[address_a].empty());
  EXPECT_EQ(by_address[address_a], sent["heartbeat"]);
  // B's last packet came at 4.95 s: updated reports up to 6 s (younger than
  // 2 s), extrapolated at 7 s to 12 s (younger than 8 s), then none.
  EXPECT_EQ(by_address[address_b], (std::vector<SteadyClock::duration>{0s, 1s, 2s, 3s, 4s, 5s, 6s,
                                                                       7s, 8s, 9s, 10s, 11s, 12s}));
  EXPECT_EQ(coasted[address_b], (std::vector<SteadyClock::duration>{7s, 8s, 9s, 10s, 11s, 12s}));
  EXPECT_EQ(schedule.traffic(), 1u);
  EXPECT_EQ(sent["ownship"].size(), 100u);

  // A forgotten target goes at once.
  schedule.forget_traffic(a);
  std::size_t traffic_after_forget = 0;
  for (SteadyClock::duration t = 20s; t < 22s; t += 10ms) {
    for (const auto& d : schedule.tick(kStart + t))
      traffic_after_forget += ref::traffic(*ref::unframe(d)) ? 1 : 0;
  }
  EXPECT_EQ(traffic_after_forget, 0u);
}

// Traffic goes out nearest to the ownship first, whatever order the senders
// sort in.
TEST(Gdl90Schedule, TrafficNearestFirst) {
  Gdl90Schedule schedule;
  schedule.on_position(flying(), kStart);
  const Endpoint far_sender{0x7F000002, 2424}, near_sender{0x7F000003, 2424};
  PositionPacket far = flying(), near = flying();
  far.lat += 0.1;
  near.lat += 0.01;
  set_text_field(far.Tailno, "FAR");
  set_text_field(near.Tailno, "NEAR");
  schedule.on_traffic(far_sender, far, kStart);
  schedule.on_traffic(near_sender, near, kStart);
  std::vector<std::string> order;
  for (const auto& d : schedule.tick(kStart)) {
    if (const auto t = ref::traffic(*ref::unframe(d))) order.push_back(t->call_sign);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"NEAR    ", "FAR     "}));
}

// The extrapolated report of a target that stopped flies on along its track.
TEST(Gdl90Schedule, CoastedTargetMovesOnAlongItsTrack) {
  Gdl90Schedule schedule;
  const Endpoint a{0x7F000002, 2424};
  PositionPacket p = flying();
  schedule.on_traffic(a, p, kStart);
  p.lat += 0.001;  // due north, the track
  schedule.on_traffic(a, p, kStart + 1s);
  schedule.tick(kStart + 1s);
  std::optional<ref::Traffic> report;
  for (const auto& d : schedule.tick(kStart + 5s)) {
    if (const auto t = ref::traffic(*ref::unframe(d))) report = t;
  }
  ASSERT_TRUE(report);
  EXPECT_EQ(report->misc & 0x4u, 0x4u);
  // 160 kt for 4 s: 329 m north of the last packet.
  const double lat = ref::signed_field(report->latitude, 24) * 180.0 / 8388608.0;
  EXPECT_NEAR((lat - p.lat) * 111195.0, 329.2, 3.0);
  EXPECT_TRUE(ref::within_one_step(report->longitude, p.lon));
}

std::string sentence_kind(const std::string& sentence) {
  return sentence.substr(0, 4);
}

TEST(XgpsSchedule, OncePerSecondPositionFiveTimesAttitudeNothingWhenStale) {
  XgpsSchedule schedule("Orbi,Tune");
  auto sent = run(schedule, {0s, 2s, 0s, 0s}, sentence_kind);
  EXPECT_TRUE(sent.empty());  // no packet yet

  sent = run(schedule, {2s, 12s, 2s, 7s}, sentence_kind);
  // Packets from 2 s to 6.95 s; live until 9.95 s.
  EXPECT_EQ(sent["XGPS"].size(), 8u);   // 2, 3, ... 9 s
  EXPECT_EQ(sent["XATT"].size(), 40u);  // 2.0 to 9.8 s
  EXPECT_LT(sent["XATT"].back(), 9950ms);
  EXPECT_EQ(sent.size(), 2u);

  const auto sentences = schedule.tick(kStart + 20s);
  EXPECT_TRUE(sentences.empty());
  schedule.on_position(flying(), kStart + 30s);
  const auto resumed = schedule.tick(kStart + 30s);
  ASSERT_EQ(resumed.size(), 2u);
  EXPECT_EQ(resumed[0].rfind("XGPSOrbiTune,-122.309,47.449,914.4,", 0), 0u) << resumed[0];
  EXPECT_EQ(resumed[1], "XATTOrbiTune,355.00,0.0,0.0");
}

// XTRAFFIC once a second per other aircraft, while its packets are younger
// than 2 s, whether or not the ownship is live.
TEST(XgpsSchedule, TrafficOnceASecondWhileFresh) {
  XgpsSchedule schedule("OrbiTune");
  const Endpoint a{0x7F000002, 2424};
  std::vector<SteadyClock::duration> traffic;
  for (SteadyClock::duration t = 0ms; t < 10s; t += 10ms) {
    if (t < 4s && t % 50ms == 0ms) schedule.on_traffic(a, flying(), kStart + t);
    for (const std::string& s : schedule.tick(kStart + t)) {
      ASSERT_EQ(s.rfind("XTRAFFICOrbiTune," + std::to_string(traffic_address(a, 0)) + ",", 0), 0u)
          << s;
      traffic.push_back(t);
    }
  }
  // The last packet at 3.95 s: fresh until 5.95 s.
  EXPECT_EQ(traffic, (std::vector<SteadyClock::duration>{0s, 1s, 2s, 3s, 4s, 5s}));
  EXPECT_EQ(schedule.traffic(), 0u);
}

}  // namespace
}  // namespace orbitune::peer
