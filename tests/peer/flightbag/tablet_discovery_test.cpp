// Flight-bag announcements: what counts as one, and how long a tablet stays
// on the list.
#include "tools/peer/flightbag/tablet_discovery.h"
#include "tools/peer/system/steady_time.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace orbitune::peer {
namespace {

using namespace std::chrono_literals;

TEST(TabletDiscovery, AcceptsAnnouncements) {
  struct Case {
    std::string text;
    std::string app;
    std::uint16_t port;
  };
  const Case cases[] = {
      {R"({"App":"ForeFlight","GDL90":{"port":4000}})", "ForeFlight", 4000},
      {R"( {"GDL90": {"port": 1}, "App": "Other", "Version": 2, "extra": [1, 2]} )", "Other", 1},
      {R"({"App":"","GDL90":{"port":65535,"more":true}})", "", 65535},
      {"{\"App\":\"Pad\\u00e9\",\"GDL90\":{\"port\":4001}}\n", "Pad\xC3\xA9", 4001},
  };
  for (const auto& c : cases) {
    const auto a = parse_announcement(c.text);
    ASSERT_TRUE(a.has_value()) << c.text;
    EXPECT_EQ(a->app, c.app) << c.text;
    EXPECT_EQ(a->gdl90_port, c.port) << c.text;
  }
}

TEST(TabletDiscovery, RejectsMalformedAnnouncements) {
  const std::string cases[] = {
      "",
      "not json",
      "[]",
      "null",
      "4000",
      "{}",
      R"({"App":"ForeFlight"})",                 // no GDL90
      R"({"GDL90":{"port":4000}})",              // no App
      R"({"App":7,"GDL90":{"port":4000}})",      // App not a string
      R"({"App":"F","GDL90":4000})",             // GDL90 not an object
      R"({"App":"F","GDL90":{}})",               // no port
      R"({"App":"F","GDL90":{"port":"4000"}})",  // port as text
      R"({"App":"F","GDL90":{"port":4000.0}})",  // port not an integer
      R"({"App":"F","GDL90":{"port":4000.5}})",
      R"({"App":"F","GDL90":{"port":0}})",  // out of range
      R"({"App":"F","GDL90":{"port":65536}})",
      R"({"App":"F","GDL90":{"port":-1}})",
      R"({"App":"F","GDL90":{"port":18446744073709551617}})",  // beyond 64 bits
      R"({"App":"F","GDL90":{"port":true}})",
      R"({"App":"F","GDL90":{"port":null}})",
      R"({"App":"F","GDL90":{"port":4000})",  // cut short
      R"({"App":"F","GDL90":{"port":4000}} trailing)",
      "{\"App\":\"\xFF\xFE\",\"GDL90\":{\"port\":4000}}",  // not UTF-8
      [] {                                                 // a zero byte between the members
        std::string s = R"({"App":"F","GDL90":{"port":4000}})";
        s.insert(11, 1, '\0');
        return s;
      }(),
      std::string(5000, '[') + std::string(5000, ']'),  // deep nesting
      // Valid JSON, but longer than any announcement.
      R"({"App":"F","GDL90":{"port":4000},"pad":")" + std::string(3000, 'x') + "\"}",
  };
  for (const auto& text : cases) {
    EXPECT_FALSE(parse_announcement(text).has_value()) << text.substr(0, 80);
  }
}

Endpoint from(const char* address, std::uint16_t port = 50000) {
  return parse_endpoint(address, port);
}

std::string announcement(int port) {
  return R"({"App":"ForeFlight","GDL90":{"port":)" + std::to_string(port) + "}}";
}

TEST(TabletDiscovery, ListsTabletsUntilTheyGoQuietForAMinute) {
  DiscoveredTablets tablets;
  const SteadyClock::time_point t0{};
  EXPECT_TRUE(tablets.on_datagram(announcement(4000), from("192.0.2.7"), t0));
  EXPECT_TRUE(tablets.on_datagram(announcement(4002), from("192.0.2.9"), t0 + 30s));
  EXPECT_FALSE(tablets.on_datagram("{oops", from("192.0.2.8"), t0 + 31s));

  auto& list = tablets.destinations(t0 + 60s);
  ASSERT_EQ(list.size(), 2u);
  // Sent to the announced port, not the port the announcement came from.
  EXPECT_EQ(list[0].address.address, from("192.0.2.7").address);
  EXPECT_EQ(list[0].address.port, 4000);
  EXPECT_EQ(list[1].address.port, 4002);
  EXPECT_EQ(list[0].app, "ForeFlight");

  // Just over a minute after it was last heard, the first one is forgotten.
  ASSERT_EQ(tablets.destinations(t0 + 60s + 1ms).size(), 1u);
  EXPECT_EQ(tablets.destinations(t0 + 60s + 1ms)[0].address.port, 4002);

  // Hearing the second again keeps it; a new port replaces the old one.
  EXPECT_TRUE(tablets.on_datagram(announcement(4005), from("192.0.2.9", 50001), t0 + 80s));
  ASSERT_EQ(tablets.destinations(t0 + 139s).size(), 1u);
  EXPECT_EQ(tablets.destinations(t0 + 139s)[0].address.port, 4005);
  EXPECT_TRUE(tablets.destinations(t0 + 141s).empty());

  EXPECT_EQ(tablets.announcements(), 3u);
  EXPECT_EQ(tablets.malformed(), 1u);
}

std::string address_of(int i) {
  return "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
}

bool listed(DiscoveredTablets& tablets, const char* address, SteadyClock::time_point now) {
  const auto& list = tablets.destinations(now);
  return std::any_of(list.begin(), list.end(),
                     [&](const auto& d) { return d.address.address == from(address).address; });
}

TEST(TabletDiscovery, AtItsBoundANewcomerReplacesTheTabletHeardLongestAgo) {
  DiscoveredTablets tablets;
  const SteadyClock::time_point t0{};
  const auto n = static_cast<int>(DiscoveredTablets::kCapacity);
  for (int i = 0; i < n; ++i)
    ASSERT_TRUE(tablets.on_datagram(announcement(4000), from(address_of(i).c_str()), t0 + i * 1ms));
  // The first one heard is heard again, so the longest quiet is now the second.
  EXPECT_TRUE(tablets.on_datagram(announcement(4000), from(address_of(0).c_str()), t0 + 1s));
  EXPECT_EQ(tablets.replaced(), 0u) << "a known address only refreshes";

  EXPECT_TRUE(tablets.on_datagram(announcement(4009), from("10.9.9.9"), t0 + 2s));
  const auto& list = tablets.destinations(t0 + 2s);
  ASSERT_EQ(list.size(), DiscoveredTablets::kCapacity);
  EXPECT_EQ(list.back().address, from("10.9.9.9", 4009)) << "a newcomer is listed last";
  EXPECT_TRUE(listed(tablets, address_of(0).c_str(), t0 + 2s));
  EXPECT_FALSE(listed(tablets, address_of(1).c_str(), t0 + 2s));
  EXPECT_EQ(tablets.replaced(), 1u);

  // Once the others expire, nobody needs replacing.
  EXPECT_TRUE(tablets.on_datagram(announcement(4000), from("10.9.9.8"), t0 + 61s));
  EXPECT_EQ(tablets.destinations(t0 + 61s).size(), 3u);
  EXPECT_EQ(tablets.replaced(), 1u);
}

TEST(TabletDiscovery, ForgersRepeatingAFullTableCannotKeepATabletOut) {
  DiscoveredTablets tablets;
  const SteadyClock::time_point t0{};
  const auto n = static_cast<int>(DiscoveredTablets::kCapacity);
  for (int second = 0; second < 8; ++second) {
    const SteadyClock::time_point t = t0 + std::chrono::seconds(second);
    for (int i = 0; i < n; ++i)
      tablets.on_datagram(announcement(4000), from(address_of(i).c_str()), t);
    ASSERT_TRUE(tablets.on_datagram(announcement(4000), from("192.0.2.30"), t + 500ms));
    EXPECT_TRUE(listed(tablets, "192.0.2.30", t + 500ms)) << "second " << second;
    EXPECT_LE(tablets.destinations(t + 500ms).size(), DiscoveredTablets::kCapacity);
  }
  EXPECT_GE(tablets.replaced(), 8u);
}

TEST(TabletDiscovery, RefusesAnnouncementsNamingThisProgramsOwnPorts) {
  constexpr std::uint16_t kListening = 40123;
  struct Case {
    const char* address;
    std::uint16_t port;
    bool accepted;
  };
  const Case cases[] = {
      {"127.0.0.1", 63093, false},       // the discovery port
      {"127.0.0.1", 2424, false},        // the module's port on this machine
      {"127.0.0.1", kListening, false},  // where the relay's reports arrive
      {"127.0.0.5", kListening, false},  // all of loopback is this machine
      {"127.0.0.1", 4000, true},         // a flight bag on this machine
      {"192.0.2.7", 63093, true},        // another machine's port, whatever its number
      {"192.0.2.7", kListening, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.address) + ":" + std::to_string(c.port));
    DiscoveredTablets tablets({63093, 2424, kListening});
    EXPECT_EQ(tablets.on_datagram(announcement(c.port), from(c.address), SteadyClock::time_point{}),
              c.accepted);
    EXPECT_EQ(tablets.refused(), c.accepted ? 0u : 1u);
    EXPECT_EQ(tablets.destinations(SteadyClock::time_point{}).size(), c.accepted ? 1u : 0u);
  }
}

}  // namespace
}  // namespace orbitune::peer
