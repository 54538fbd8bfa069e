// What the MQTT output publishes, decided without a broker: names, rate limit,
// offline timer, route changes and what a reconnect republishes. Time is
// handed in, so nothing here sleeps.
#include "tools/peer/mqtt/mqtt_fleet.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tools/peer/mqtt/broker_connection.h"
#include "tools/peer/system/steady_time.h"

namespace orbitune::peer {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Each test counts its times from this fixed steady-clock point and hands them in, so no result
// depends on the real clock.
const SteadyClock::time_point t0 = SteadyClock::time_point{} + 1000h;
const std::string sim = "192.0.2.10";
// The id `mqtt_aircraft_id` gives for Tailno N172SP at `sim`: the Tailno, '_', then the address,
// as the first case of the id test checks.
const std::string id = "N172SP_192.0.2.10";

// A position payload with only Tailno and psi, where psi carries `n` so a test can tell which
// packet a published position came from.
json position(int n) {
  return {{"Tailno", "N172SP"}, {"psi", n}};
}

// Expected status and route messages carry 1 and true in their last two fields, positions carry 0
// and false, and every topic is the default prefix, the id and a leaf.
MqttMessage status(const std::string& aircraft, const char* state) {
  return {aircraft, "orbitune/" + aircraft + "/status", state, 1, true};
}
MqttMessage position_message(const std::string& aircraft, int n) {
  return {aircraft, "orbitune/" + aircraft + "/position", position(n).dump(), 0, false};
}
MqttMessage route_message(const std::string& aircraft, const json& plan) {
  return {aircraft, "orbitune/" + aircraft + "/route", plan.dump(), 1, true};
}

// Two plans that differ, so the route tests can see a change published and a repeat skipped.
const json plan_a = {
    {"nopoints", 2}, {"cleg", 1}, {"points", {{{"ident", "KSEA"}}, {{"ident", "KPDX"}}}}};
const json plan_b = {{"nopoints", 1}, {"cleg", 0}, {"points", {{{"ident", "KBFI"}}}}};

// Worked cases: '/', '+' and '#' each become '-', so "A/B+C#D" gives "A-B-C-D". The 6-byte "AB
// \0\0" loses its trailing spaces and NULs. The port's ':' becomes '-'. The 5 bytes of
// "\xc3\xa9t\xc3\xa9" give five characters, "--t--".
TEST(MqttAircraftId, TopicSafeAndUniquePerAddress) {
  struct Case {
    std::string tailno, address, id;
  };
  const Case cases[] = {
      {"N172SP", "192.0.2.10", "N172SP_192.0.2.10"},
      {"N172SP", "192.0.2.11", "N172SP_192.0.2.11"},  // same aircraft, another simulator
      {"D-EABC", "10.0.0.1", "D-EABC_10.0.0.1"},
      {"A/B+C#D", "10.0.0.1", "A-B-C-D_10.0.0.1"},  // separators and wildcards
      {"$SYS", "10.0.0.1", "-SYS_10.0.0.1"},        // '$' topics are the broker's
      {"A_B", "10.0.0.1", "A-B_10.0.0.1"},          // the last '_' is always the address's
      {std::string("AB  \0\0", 6), "10.0.0.1", "AB_10.0.0.1"},  // field padding
      {"  ", "10.0.0.1", "unnamed_10.0.0.1"},
      {"", "10.0.0.1", "unnamed_10.0.0.1"},
      {"N1", "192.0.2.10:2424", "N1_192.0.2.10-2424"},
      {"\xc3\xa9t\xc3\xa9", "10.0.0.1", "--t--_10.0.0.1"},  // not ASCII: one '-' per byte
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mqtt_aircraft_id(c.tailno, c.address), c.id) << c.tailno << " at " << c.address;
  }
}

// The first packet from a simulator yields "online" before the position, and from then on the id
// maps back to the sending address.
TEST(MqttFleet, FirstPositionAnnouncesTheAircraftThenPublishesIt) {
  MqttFleet fleet;
  EXPECT_EQ(fleet.on_position(sim, "N172SP", position(1), t0),
            (std::vector{status(id, "online"), position_message(id, 1)}));
  EXPECT_EQ(fleet.source_of(id), sim);
  EXPECT_EQ(fleet.aircraft(), std::vector<std::string>{id});

  MqttFleet custom({.prefix = "hangar/fleet-", .position_rate_hz = 1.0});
  auto out = custom.on_position(sim, "N172SP", position(1), t0);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].topic, "hangar/fleet-N172SP_192.0.2.10/status");
  EXPECT_EQ(out[1].topic, "hangar/fleet-N172SP_192.0.2.10/position");
}

// Text fields come from the network: a Tailno or waypoint name that is not
// UTF-8 is published with U+FFFD in place of the bad bytes, not thrown on
// (which ended the relay).
TEST(MqttFleet, TextThatIsNotUtf8IsPublishedWithReplacements) {
  // The route comes first and returns nothing, since there is no Tailno yet. The position then
  // brings it out together with the status.
  MqttFleet fleet;
  const json bad_position = {{"Tailno", "N1\xff"}, {"psi", 1}};
  const json bad_plan = {{"nopoints", 1}, {"cleg", 0}, {"points", {{{"NAME", "K\xfe\xc3"}}}}};
  std::vector<MqttMessage> out;
  ASSERT_NO_THROW(out = fleet.on_route(sim, bad_plan, t0));
  ASSERT_NO_THROW(out = fleet.on_position(sim, "N1", bad_position, t0));
  ASSERT_EQ(out.size(), 3u);  // status, the route that waited, the position
  // '\xfe' is not a valid lead byte and '\xc3' ends the string mid-sequence, so each becomes one
  // U+FFFD (EF BF BD). Keys come out in nlohmann's sorted order.
  EXPECT_EQ(out[1].payload,
            "{\"cleg\":0,\"nopoints\":1,\"points\":[{\"NAME\":\"K\xef\xbf\xbd\xef\xbf\xbd\"}]}");
  EXPECT_EQ(out[2].payload, "{\"Tailno\":\"N1\xef\xbf\xbd\",\"psi\":1}");
}

// MQTT wildcards '#' and '+' are refused in the prefix. A position rate below 0.001 Hz, or NaN, is
// refused, while 0 and negatives are accepted by the rate test. A command rate must be positive
// and finite.
TEST(MqttFleet, BadOptionsAreRefused) {
  EXPECT_THROW(MqttFleet({.prefix = "orbitune/#/"}), std::invalid_argument);
  EXPECT_THROW(MqttFleet({.prefix = "+/"}), std::invalid_argument);
  for (double rate : {1e-12, 0.0009, std::nan("")}) {
    EXPECT_THROW(MqttFleet({.prefix = "orbitune/", .position_rate_hz = rate}),
                 std::invalid_argument)
        << rate;
  }
  EXPECT_NO_THROW(MqttFleet({.prefix = "orbitune/", .position_rate_hz = 0.001}));
  EXPECT_THROW(MqttFleet({.max_aircraft = 0}), std::invalid_argument);
  for (double rate : {0.0, -1.0, std::nan(""), HUGE_VAL}) {
    EXPECT_THROW(MqttFleet({.command_rate_hz = rate}), std::invalid_argument) << rate;
  }
}

// 18 packets a second for 3 s: each rate lets through its count of positions,
// each one the newest at the time, and the held one follows on the tick.
TEST(MqttFleet, PositionRateLimitPublishesTheNewestAtTheConfiguredRate) {
  struct Case {
    double rate_hz;
    std::size_t expected;  // positions published over the 3 s
  };
  const Case cases[] = {
      {1.0, 3},  {5.0, 14},  // every 4th packet: the 3rd comes 167 ms after a publish, too soon
      {0.0, 54}, {-1.0, 54}, {0.5, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rate_hz);
    MqttFleet fleet({.prefix = "orbitune/", .position_rate_hz = c.rate_hz});
    std::vector<int> published;  // which packet each published position was
    std::vector<SteadyClock::time_point> when;
    int newest = -1;
    // `newest` is updated only after the tick, so a tick must publish the packet held from before
    // it, never an older one.
    auto collect = [&](const std::vector<MqttMessage>& out, SteadyClock::time_point now) {
      for (const MqttMessage& m : out) {
        if (m.topic != "orbitune/" + id + "/position") continue;
        int n = json::parse(m.payload)["psi"];
        EXPECT_EQ(n, newest) << "a position that was not the newest";
        published.push_back(n);
        when.push_back(now);
      }
    };
    for (int n = 0; n < 54; ++n) {
      // Ticks between packets, as the relay's loop gives them.
      SteadyClock::time_point now = t0 + n * 1000ms / 18;
      collect(fleet.tick(now), now);
      newest = n;
      collect(fleet.on_position(sim, "N172SP", position(n), now), now);
    }
    EXPECT_EQ(published.size(), c.expected);
    if (c.rate_hz > 0) {
      for (std::size_t i = 1; i < when.size(); ++i) {
        // 1 ns of slack absorbs rounding when the double period is compared with integer-tick
        // durations.
        EXPECT_GE(when[i] - when[i - 1], std::chrono::duration<double>(1.0 / c.rate_hz) - 1ns);
      }
    }
  }
}

// The 400 ms packet is due at 1000 ms, one period after the first publish. A later tick with
// nothing held sends nothing.
TEST(MqttFleet, HeldPositionGoesOutOnTheTickOnceDueAndOnlyOnce) {
  MqttFleet fleet;
  fleet.on_position(sim, "N172SP", position(1), t0);
  EXPECT_TRUE(fleet.on_position(sim, "N172SP", position(2), t0 + 400ms).empty());
  EXPECT_TRUE(fleet.tick(t0 + 999ms).empty());
  EXPECT_EQ(fleet.tick(t0 + 1000ms), std::vector{position_message(id, 2)});
  EXPECT_TRUE(fleet.tick(t0 + 2500ms).empty()) << "nothing new came";
}

// Offline fires at exactly 10 s of silence and not at 9999 ms. While offline, the retained state
// is the offline status and the last plan, and the next packet republishes both before the
// position.
TEST(MqttFleet, OfflineAfterTenSilentSecondsAndBackOnTheNextPacket) {
  MqttFleet fleet;
  fleet.on_route(sim, plan_a, t0);
  fleet.on_position(sim, "N172SP", position(1), t0);
  EXPECT_TRUE(fleet.tick(t0 + 9999ms).empty());
  EXPECT_EQ(fleet.tick(t0 + 10s), std::vector{status(id, "offline")});
  EXPECT_TRUE(fleet.tick(t0 + 20s).empty()) << "offline is said once";
  EXPECT_EQ(fleet.retained_state(id),
            (std::vector{status(id, "offline"), route_message(id, plan_a)}));

  EXPECT_EQ(
      fleet.on_position(sim, "N172SP", position(2), t0 + 30s),
      (std::vector{status(id, "online"), route_message(id, plan_a), position_message(id, 2)}));
}

// The route packet at 8 s restarts the silence timer, so offline comes at 18 s, not 10 s.
TEST(MqttFleet, RoutePacketsKeepTheAircraftOnline) {
  MqttFleet fleet;
  fleet.on_position(sim, "N172SP", position(1), t0);
  fleet.on_route(sim, plan_a, t0 + 8s);
  EXPECT_TRUE(fleet.tick(t0 + 17s).empty());
  EXPECT_EQ(fleet.tick(t0 + 18s), std::vector{status(id, "offline")});
  // A plan from a simulator gone offline brings it back, plan included.
  EXPECT_EQ(fleet.on_route(sim, plan_b, t0 + 19s),
            (std::vector{status(id, "online"), route_message(id, plan_b)}));
}

// A route is compared with the one last published, so switching back to plan_a counts as a change.
TEST(MqttFleet, RouteIsPublishedWhenItChangesAndWaitsForTheFirstPosition) {
  MqttFleet fleet;
  EXPECT_TRUE(fleet.on_route(sim, plan_a, t0).empty()) << "no Tailno yet to name it by";
  EXPECT_EQ(
      fleet.on_position(sim, "N172SP", position(1), t0 + 100ms),
      (std::vector{status(id, "online"), route_message(id, plan_a), position_message(id, 1)}));
  EXPECT_TRUE(fleet.on_route(sim, plan_a, t0 + 1s).empty()) << "same plan again";
  EXPECT_EQ(fleet.on_route(sim, plan_b, t0 + 2s), std::vector{route_message(id, plan_b)});
  EXPECT_EQ(fleet.on_route(sim, plan_a, t0 + 3s), std::vector{route_message(id, plan_a)});
}

// A new Tailno from the same address retires the old id (offline first, then forgotten) and gives
// the new id the simulator's plan.
TEST(MqttFleet, AnotherTailnoOnTheSameSimulatorIsAnotherAircraft) {
  MqttFleet fleet;
  fleet.on_route(sim, plan_a, t0);
  fleet.on_position(sim, "N172SP", position(1), t0);
  const std::string other = "D-EABC_192.0.2.10";
  auto out = fleet.on_position(sim, "D-EABC", position(2), t0 + 100ms);
  EXPECT_EQ(out, (std::vector{status(id, "offline"), status(other, "online"),
                              route_message(other, plan_a),
                              MqttMessage{other, "orbitune/" + other + "/position",
                                          position(2).dump(), 0, false}}));
  EXPECT_EQ(fleet.source_of(other), sim);
  EXPECT_EQ(fleet.source_of(id), std::nullopt);
  EXPECT_TRUE(fleet.retained_state(id).empty());
}

// Rate limits and silence timers are per aircraft. id2 was heard at 6 s, so only id is offline at
// 10 s, and all_offline reports each still-online aircraft once.
TEST(MqttFleet, AircraftAreIndependent) {
  MqttFleet fleet;
  const std::string id2 = "N172SP_192.0.2.11";
  fleet.on_position(sim, "N172SP", position(1), t0);
  // The second simulator is not held back by the first one's rate limit.
  EXPECT_EQ(fleet.on_position("192.0.2.11", "N172SP", position(1), t0 + 100ms),
            (std::vector{status(id2, "online"), position_message(id2, 1)}));
  fleet.on_position("192.0.2.11", "N172SP", position(2), t0 + 6s);
  EXPECT_EQ(fleet.tick(t0 + 10s), std::vector{status(id, "offline")});
  EXPECT_EQ(fleet.all_offline(), std::vector{status(id2, "offline")});
  EXPECT_TRUE(fleet.all_offline().empty());
  EXPECT_TRUE(fleet.retained_state("nobody_10.0.0.1").empty());
}

// A target is exactly the prefix, one non-empty level, then "/command". Deeper topics and
// "/command/error" yield nothing.
TEST(MqttFleet, CommandTopics) {
  MqttFleet fleet;
  struct Case {
    std::string topic;
    std::optional<std::string> aircraft;
  };
  const Case cases[] = {
      {"orbitune/" + id + "/command", id},        {"orbitune/x/command", "x"},
      {"orbitune//command", std::nullopt},         // no aircraft
      {"orbitune/a/b/command", std::nullopt},      // deeper than one level
      {"orbitune/x/command/error", std::nullopt},  // our own answers
      {"other/x/command", std::nullopt},          {"orbitune/x/position", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(fleet.command_target(c.topic), c.aircraft) << c.topic;
}

// Default ports are 1883 for mqtt and 8883 for mqtts. IPv6 brackets are stripped, and a lone
// trailing '/' is accepted. Refused: no or other scheme, empty host or port, port 0 or above
// 65535, non-digits, user info, or a path.
TEST(MqttUrl, HostPortAndScheme) {
  struct Case {
    std::string url, host;
    int port;
    bool tls;
  };
  const Case cases[] = {
      {"mqtt://broker.example", "broker.example", 1883, false},
      {"mqtt://127.0.0.1:18830", "127.0.0.1", 18830, false},
      {"mqtt://broker.example:1884/", "broker.example", 1884, false},
      {"mqtts://broker.example", "broker.example", 8883, true},
      {"mqtts://broker.example:443", "broker.example", 443, true},
      {"mqtt://[::1]:1883", "::1", 1883, false},
      {"mqtt://[::1]", "::1", 1883, false},
  };
  for (const Case& c : cases) {
    MqttBrokerAddress a = parse_mqtt_url(c.url);
    EXPECT_EQ(a.host, c.host) << c.url;
    EXPECT_EQ(a.port, c.port) << c.url;
    EXPECT_EQ(a.tls, c.tls) << c.url;
  }
  for (const char* bad : {"broker.example", "http://broker.example", "mqtt://", "mqtt://:1883",
                          "mqtt://host:", "mqtt://host:0", "mqtt://host:65536", "mqtt://host:12x",
                          "mqtt://user@host", "mqtt://host/path"}) {
    EXPECT_THROW(parse_mqtt_url(bad), std::invalid_argument) << bad;
  }
}

// mkstemp makes a unique file, and its descriptor is closed because only the path is used.
TEST(MqttPasswordFile, FirstLineWithoutItsEnding) {
  char path[] = "/tmp/orbitune-mqtt-password-XXXXXX";
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::close(fd);
  for (const std::string& text :
       {std::string("s3cret pass\n"), std::string("s3cret pass\r\nsecond\n"),
        std::string("s3cret pass")}) {
    // Truncating makes each text replace the last. The expected value shows "\n", "\r\n" and a
    // missing ending are all handled the same.
    std::ofstream(path, std::ios::trunc) << text;
    EXPECT_EQ(read_mqtt_password_file(path), "s3cret pass");
  }
  std::remove(path);
  // Once the file is removed, reading it throws rather than returning an empty password.
  EXPECT_THROW(read_mqtt_password_file(path), std::runtime_error);
}

}  // namespace
}  // namespace orbitune::peer
