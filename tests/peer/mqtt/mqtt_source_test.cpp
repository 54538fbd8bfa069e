// The broker as a source, without a broker: what relays publish turned back
// into the datagrams the stream decodes, what is not theirs ignored and
// counted, and a status "offline" making its aircraft stale at once.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <deque>
#include <limits>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "protocol/position_packet.h"
#include "tools/peer/mqtt/mqtt_fleet.h"
#include "tools/peer/mqtt/mqtt_source.h"
#include "tools/peer/stream/position_json.h"
#include "tools/peer/stream/stream.h"
#include "tools/peer/stream/stream_source.h"

namespace orbitune::peer {
namespace {

using Json = nlohmann::json;

PositionImage image_of(const char* tail, double lat, double lon, float psi) {
  PositionPacket p;
  p.message_id = kPositionMessageId;
  p.version = kPositionVersion;
  set_text_field(p.Tailno, tail);
  set_text_field(p.Source, "FS9");
  p.lat = lat;
  p.lon = lon;
  p.elev = 1524.25;
  p.psi = psi;
  p.gs = 51.4f;
  p.alti = 29.92f;
  p.xpderc = 7700;
  p.acf_set = 0x80000001u;
  // A host may leave a field not a number; JSON carries it as null.
  p.free = std::numeric_limits<float>::quiet_NaN();
  PositionImage image;
  encode_position_packet(p, image.data());
  return image;
}

// A position message as the relay publishes it.
std::string published_position(const PositionImage& image, const char* from = "127.0.0.2:2424") {
  Json j = position_image_to_json(image.data());
  add_receipt(j, from, 1.8e9);
  return json_line(j);
}

FlightPlan plan_of(int points, int cleg) {
  FlightPlan plan{points, cleg, {}};
  for (int i = 0; i < points; ++i) {
    RoutePoint p;
    p.TYPE = i % 5;
    // Names that fill all 8 bytes, with no terminator, come back whole.
    const std::string name = "WAYPNT" + std::to_string(10 + i % 90);
    std::memcpy(p.NAME, name.data(), sizeof p.NAME);
    p.LAT = 47.0f + i * 0.01f;
    p.LON = -122.0f - i * 0.01f;
    p.ELEV = static_cast<float>(i * 100);
    p.reserved = i;
    plan.points.push_back(p);
  }
  return plan;
}

std::string topic(const std::string& aircraft, const std::string& leaf) {
  return "orbitune/" + aircraft + "/" + leaf;
}

const std::string kA = mqtt_aircraft_id("N172OT", "127.0.0.1:2424");
const std::string kB = mqtt_aircraft_id("N99PLAY", "127.0.0.2:2424");

// Keeps what the stream reports, by the sender's address.
class Recorder final : public StreamOutput {
 public:
  std::vector<std::string> calls;
  std::vector<PositionImage> images;
  std::vector<FlightPlan> plans;

  void on_position(const SourceState& s, const PositionPacket&, const PositionImage& image,
                   double) override {
    calls.push_back("position " + describe(s.from));
    images.push_back(image);
  }
  void on_route(const SourceState& s, const RoutePacket&, const FlightPlan* plan, double) override {
    if (plan != nullptr) {
      calls.push_back("plan " + describe(s.from));
      plans.push_back(*plan);
    }
  }
  void on_stale(const SourceState& s, double now) override {
    calls.push_back("stale " + describe(s.from));
    stale_age.push_back(s.age(now));
  }
  void tick(const Stream&, double) override {}
  void finish(const Stream&, double) override {}
  std::string status() const override { return {}; }
  Json counters() const override { return Json::object(); }
  std::vector<double> stale_age;
};

void feed(Stream& stream, const std::vector<MqttSourceItem>& items, double now) {
  for (const MqttSourceItem& item : items) {
    if (item.gone) {
      stream.gone(item.from, now);
    } else {
      stream.feed(item.bytes.data(), item.bytes.size(), false, item.from, now, 0.0);
    }
  }
}

TEST(MqttSource, APublishedPositionIsTheRecordItWasMadeFromByteForByte) {
  MqttSourceDecoder decoder("orbitune/", 16);
  const PositionImage original = image_of("N99PLAY", 45.5887, -122.5975, 88.5f);
  const auto items = decoder.on_message(topic(kB, "position"), published_position(original));
  ASSERT_EQ(items.size(), 1u);
  ASSERT_EQ(items[0].bytes.size(), kPositionPacketBytes);
  EXPECT_FALSE(items[0].gone);
  EXPECT_EQ(std::memcmp(items[0].bytes.data(), original.data(), original.size()), 0);
  // The address is in 240.0.0.0/4, which no host sends from, and the same
  // for every message of that aircraft.
  EXPECT_EQ(items[0].from.address >> 28, 0xFu);
  EXPECT_EQ(decoder.endpoint_of(kB), items[0].from);
  const auto again = decoder.on_message(topic(kB, "position"), published_position(original));
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].from, items[0].from);
  const auto other = decoder.on_message(topic(kA, "position"),
                                        published_position(image_of("N172OT", 47.4, -122.3, 10)));
  ASSERT_EQ(other.size(), 1u);
  EXPECT_NE(other[0].from, items[0].from);
  EXPECT_EQ(decoder.counters().positions, 3u);
  EXPECT_EQ(decoder.counters().ignored, 0u);
}

TEST(MqttSource, APublishedPlanReachesTheStreamWholeOnceItsAircraftFlies) {
  MqttSourceDecoder decoder("orbitune/", 16);
  Stream stream;
  Recorder recorder;
  stream.attach(recorder);
  // Two route messages' worth, the second one short.
  const FlightPlan plan = plan_of(75, 3);
  const std::string route = json_line(flight_plan_to_json(plan));

  // A plan retained from before (the aircraft not flying) waits.
  EXPECT_TRUE(decoder.on_message(topic(kA, "route"), route).empty());
  feed(stream,
       decoder.on_message(topic(kA, "position"),
                          published_position(image_of("N172OT", 47.4, -122.3, 10))),
       0.0);
  ASSERT_EQ(recorder.plans.size(), 1u);
  EXPECT_EQ(recorder.plans[0], plan);
  const std::string from = describe(*decoder.endpoint_of(kA));
  EXPECT_EQ(recorder.calls, (std::vector<std::string>{"position " + from, "plan " + from}));
  EXPECT_EQ(stream.counters().routes, 2);

  // A new plan for an aircraft flying goes at once; an empty one clears it.
  const FlightPlan shorter = plan_of(2, 1);
  feed(stream, decoder.on_message(topic(kA, "route"), json_line(flight_plan_to_json(shorter))),
       0.5);
  feed(stream,
       decoder.on_message(topic(kA, "route"), json_line(flight_plan_to_json(plan_of(0, 0)))), 0.6);
  ASSERT_EQ(recorder.plans.size(), 3u);
  EXPECT_EQ(recorder.plans[1], shorter);
  EXPECT_EQ(recorder.plans[2].nopoints, 0);
  EXPECT_EQ(decoder.counters().routes, 3u);
}

struct Rejected {
  const char* what;
  std::string leaf;
  std::string payload;
};

Json position_json() {
  return position_image_to_json(image_of("N99PLAY", 45.5, -122.5, 88).data());
}

std::string with(const char* field, Json value) {
  Json j = position_json();
  j[field] = std::move(value);
  return json_line(j);
}

std::string without(const char* field) {
  Json j = position_json();
  j.erase(field);
  return json_line(j);
}

std::string plan_with(const char* field, Json value) {
  Json j = flight_plan_to_json(plan_of(3, 0));
  j[field] = std::move(value);
  return json_line(j);
}

std::string point_with(const char* field, Json value) {
  Json j = flight_plan_to_json(plan_of(3, 0));
  j["points"][1][field] = std::move(value);
  return json_line(j);
}

TEST(MqttSource, WhatNoRelayPublishesIsIgnoredAndCountedEachOnce) {
  const std::vector<Rejected> kCases = {
      {"not JSON", "position", "{\"lat\": 47.5,"},
      {"empty", "position", ""},
      {"an array", "position", "[1, 2, 3]"},
      {"a number", "position", "42"},
      {"nested past reason", "position", std::string(10000, '[') + std::string(10000, ']')},
      {"longer than any record", "position",
       with("Source", std::string(kMqttSourceMaxPayload, 'x'))},
      {"no lat", "position", without("lat")},
      {"no message_id", "position", without("message_id")},
      {"lat a text", "position", with("lat", "47.5")},
      {"Tailno a number", "position", with("Tailno", 7)},
      {"Tailno too long", "position", with("Tailno", "N123456789")},
      {"xpderc a fraction", "position", with("xpderc", 77.5)},
      {"xpderc past 32 bits", "position", with("xpderc", 1LL << 40)},
      {"a command's message_id", "position", with("message_id", 4)},
      {"route not JSON", "route", "nopoints=3"},
      {"route an array", "route", "[]"},
      {"more points than 100", "route", plan_with("nopoints", 101)},
      {"negative count", "route", plan_with("nopoints", -1)},
      {"fewer points than said", "route", plan_with("nopoints", 4)},
      {"points not an array", "route", plan_with("points", Json::object())},
      {"no cleg", "route",
       [] {
         Json j = flight_plan_to_json(plan_of(3, 0));
         j.erase("cleg");
         return json_line(j);
       }()},
      {"NAME a number", "route", point_with("NAME", 12)},
      {"NAME past 8 bytes", "route", point_with("NAME", "WAYPOINT1")},
      {"LAT a text", "route", point_with("LAT", "47")},
      {"LAT past a float", "route", point_with("LAT", 1e300)},
      {"TYPE a fraction", "route", point_with("TYPE", 1.5)},
      {"a point not an object", "route",
       [] {
         Json j = flight_plan_to_json(plan_of(3, 0));
         j["points"][2] = "KSEA";
         return json_line(j);
       }()},
      {"status neither", "status", "landed"},
  };
  MqttSourceDecoder decoder("orbitune/", 16);
  // The aircraft flies, so that a route for it would be passed on.
  ASSERT_EQ(decoder.on_message(topic(kB, "position"), json_line(position_json())).size(), 1u);
  std::uint64_t ignored = 0;
  for (const Rejected& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_TRUE(decoder.on_message(topic(kB, c.leaf), c.payload).empty());
    EXPECT_EQ(decoder.counters().ignored, ++ignored);
    EXPECT_NE(decoder.counters().last_ignored.find(c.leaf), std::string::npos)
        << decoder.counters().last_ignored;
  }
  EXPECT_EQ(decoder.counters().positions, 1u);
  EXPECT_EQ(decoder.counters().routes, 0u);

  // Topics that are no aircraft's position, route or status are not ours
  // (commands, another prefix, the prefix alone): nothing, and not counted.
  for (const std::string& t :
       {topic(kB, "command"), topic(kB, "command/error"), std::string("other/") + kB + "/position",
        std::string("orbitune/position"), std::string("orbitune//position")}) {
    EXPECT_TRUE(decoder.on_message(t, json_line(position_json())).empty()) << t;
  }
  EXPECT_EQ(decoder.counters().ignored, ignored);
  EXPECT_EQ(decoder.counters().positions, 1u);
}

// A feed that plays broker messages through a decoder, as MqttSource does
// with a broker's, one a receive.
class PlayedFeed final : public DatagramFeed {
 public:
  explicit PlayedFeed(MqttSourceDecoder& decoder) : decoder_(decoder) {}
  struct Message {
    double at;  // seconds after open
    std::string topic, payload;
  };
  std::deque<Message> messages;

  void open(std::ostream& notes) override {
    notes << "played\n";
    opened_ = std::chrono::steady_clock::now();
  }
  std::optional<FeedItem> receive(std::uint8_t* buffer, std::size_t size, int timeout_ms) override {
    while (pending_.empty() && !messages.empty() && messages.front().at <= elapsed()) {
      for (auto& item : decoder_.on_message(messages.front().topic, messages.front().payload))
        pending_.push_back(std::move(item));
      messages.pop_front();
    }
    if (pending_.empty()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min(timeout_ms, 5)));
      return std::nullopt;
    }
    MqttSourceItem item = std::move(pending_.front());
    pending_.pop_front();
    FeedItem out;
    out.gone = item.gone;
    out.datagram.from = item.from;
    out.datagram.length = std::min(size, item.bytes.size());
    std::copy_n(item.bytes.begin(), out.datagram.length, buffer);
    return out;
  }
  std::string silence_hint() const override { return "nothing played"; }

 private:
  MqttSourceDecoder& decoder_;
  std::deque<MqttSourceItem> pending_;
  std::chrono::steady_clock::time_point opened_;
  double elapsed() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - opened_).count();
  }
};

TEST(MqttSource, AnAircraftTheRelaySaysIsOfflineIsStaleAtOnceAndLiveWhenItIsBack) {
  MqttSourceDecoder decoder("orbitune/", 16);
  PlayedFeed feed(decoder);
  const std::string a = published_position(image_of("N172OT", 47.4, -122.3, 10));
  const std::string b = published_position(image_of("N99PLAY", 45.5, -122.5, 88));
  // Positions each 0.2 s for a second; then B's relay says it has gone, A
  // goes on; B comes back at 1.6 s.
  for (int i = 0; i <= 10; ++i) {
    feed.messages.push_back({i * 0.2, topic(kA, "position"), a});
    if (i <= 5) feed.messages.push_back({i * 0.2, topic(kB, "position"), b});
    if (i == 6) feed.messages.push_back({i * 0.2, topic(kB, "status"), "offline"});
    if (i == 8) feed.messages.push_back({i * 0.2, topic(kB, "position"), b});
  }
  StreamSourceOptions options;
  options.seconds = 2.3;
  std::ostringstream notes, err;
  StreamSource source(options, notes, err);
  source.use(feed);
  Stream stream;
  Recorder recorder;
  stream.attach(recorder);
  source.run(stream, [] { return false; });

  const std::string from_a = describe(*decoder.endpoint_of(kA));
  const std::string from_b = describe(*decoder.endpoint_of(kB));
  // B stale once, well before the 2 s of silence that would make it so,
  // and live again with its next position; A never stale.
  const auto stale = std::find(recorder.calls.begin(), recorder.calls.end(), "stale " + from_b);
  ASSERT_NE(stale, recorder.calls.end());
  EXPECT_EQ(std::count(recorder.calls.begin(), recorder.calls.end(), "stale " + from_b), 1);
  ASSERT_EQ(recorder.stale_age.size(), 1u);
  EXPECT_LT(recorder.stale_age[0], 0.6);
  EXPECT_EQ(std::count(recorder.calls.begin(), recorder.calls.end(), "stale " + from_a), 0);
  EXPECT_NE(std::find(stale, recorder.calls.end(), "position " + from_b), recorder.calls.end());
  EXPECT_EQ(decoder.counters().offline, 1u);
  EXPECT_EQ(notes.str(), "played\n");
  EXPECT_EQ(stream.counters().positions, 11 + 6 + 1);
}

TEST(MqttSource, TheStreamsBoundOnSendersHoldsForTheBrokersAircraft) {
  // More aircraft than the stream keeps, each with an address of its own:
  // the stream refuses the newcomers while the ones it has are live, as it
  // does for the network's senders, and the decoder's table stays bounded.
  MqttSourceDecoder decoder("orbitune/", 4);
  Stream stream;
  stream.limit({2, {}});
  Recorder recorder;
  stream.attach(recorder);
  for (int i = 0; i < 6; ++i) {
    const std::string name = mqtt_aircraft_id("N" + std::to_string(i), "192.0.2.10:2424");
    feed(stream,
         decoder.on_message(topic(name, "position"),
                            published_position(image_of("N1", 47.0 + i, -122.0, 0))),
         0.1 * i);
  }
  EXPECT_EQ(stream.sources().size(), 2u);
  EXPECT_EQ(stream.counters().refused, 4);
  EXPECT_EQ(decoder.counters().positions, 6u);
  EXPECT_EQ(decoder.counters().forgotten, 2u);
  // The first two, kept by the stream, were heard from longest ago and are
  // the ones the decoder forgot: heard again, they come as new senders.
  EXPECT_FALSE(decoder.endpoint_of(mqtt_aircraft_id("N0", "192.0.2.10:2424")));
  EXPECT_TRUE(decoder.endpoint_of(mqtt_aircraft_id("N5", "192.0.2.10:2424")));
}

}  // namespace
}  // namespace orbitune::peer
