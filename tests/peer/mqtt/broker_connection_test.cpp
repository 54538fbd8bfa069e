// The MQTT output's connections and commands over fake links: which aircraft
// get a connection of their own, when it closes, and how commands from the
// broker are bounded. Time is handed in and no socket is opened; the real
// broker is mqtt_broker_test's.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tools/peer/mqtt/broker_connection.h"
#include "tools/peer/system/steady_time.h"

namespace orbitune::peer {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

const SteadyClock::time_point kEpoch = SteadyClock::time_point{} + 1000h;

// Every link the output opens, as a broker would see it: always up, and
// each publication written down with the link that carried it.
struct FakeBroker {
  struct Published {
    std::string link;  // the aircraft whose connection carried it; empty: control
    MqttMessage message;
  };
  std::size_t open = 0;
  std::size_t most_open = 0;
  std::vector<std::string> opened, closed;  // aircraft links, in order
  std::vector<Published> published;
  std::function<void(MqttLinkEvent)> control;  // reports for the control link

  // What each aircraft's topics carried so far.
  std::map<std::string, std::size_t> position_count;
  std::map<std::string, std::vector<std::string>> status_said;

  std::size_t positions(const std::string& aircraft) const {
    auto it = position_count.find(aircraft);
    return it == position_count.end() ? 0 : it->second;
  }
  std::vector<std::string> statuses(const std::string& aircraft) const {
    auto it = status_said.find(aircraft);
    return it == status_said.end() ? std::vector<std::string>{} : it->second;
  }

  MqttLinkFactory factory();
};

class FakeLink final : public MqttLink {
 public:
  FakeLink(FakeBroker& broker, const MqttLinkSetup& setup) : broker_(broker), setup_(setup) {
    if (setup_.aircraft.empty()) return;
    // Each aircraft's own status is its will: the relay dying says offline.
    EXPECT_EQ(setup_.will_topic, "orbitune/" + setup_.aircraft + "/status");
    broker_.most_open = std::max(broker_.most_open, ++broker_.open);
    broker_.opened.push_back(setup_.aircraft);
  }
  ~FakeLink() override {
    if (setup_.aircraft.empty()) return;
    --broker_.open;
    broker_.closed.push_back(setup_.aircraft);
  }
  bool up() const override { return true; }
  bool publish(const MqttMessage& m) override {
    EXPECT_EQ(m.aircraft, setup_.aircraft) << m.topic << " travelled on another's connection";
    broker_.published.push_back({setup_.aircraft, m});
    if (m.topic == "orbitune/" + m.aircraft + "/position") ++broker_.position_count[m.aircraft];
    if (m.topic == "orbitune/" + m.aircraft + "/status")
      broker_.status_said[m.aircraft].push_back(m.payload);
    return true;
  }

 private:
  FakeBroker& broker_;
  MqttLinkSetup setup_;
};

MqttLinkFactory FakeBroker::factory() {
  return [this](const MqttLinkSetup& setup, std::function<void(MqttLinkEvent)> post) {
    if (setup.aircraft.empty()) control = std::move(post);
    return std::make_unique<FakeLink>(*this, setup);
  };
}

BrokerConnectionOptions options(std::size_t max_aircraft) {
  BrokerConnectionOptions o;
  o.url = "mqtt://127.0.0.1";
  o.client_id = "relay-under-test";
  o.commands = true;
  o.fleet.max_aircraft = max_aircraft;
  return o;
}

json heading_report(int n) {
  return {{"psi", n}};
}

// A thousand one-packet senders fill the bound, and the rest are refused
// without a connection. A real aircraft that keeps sending gets a place as
// soon as one stranger has been silent for the claim time, and a second
// thousand strangers cannot take it back.
TEST(MqttOutputLinks, AThousandSendersNeverOpenMoreThanTheBoundAndARealAircraftIsPublished) {
  FakeBroker broker;
  constexpr std::size_t kBound = 8;
  BrokerConnection out(options(kBound), {}, {}, broker.factory());
  const std::string real = mqtt_aircraft_id("N172SP", "192.0.2.200:2424");

  auto stranger = [](int i) {
    return "10.0." + std::to_string(i / 250) + "." + std::to_string(1 + i % 250) + ":2424";
  };
  for (int i = 0; i < 1000; ++i) {
    SteadyClock::time_point now = kEpoch + i * 1ms;
    out.on_position(stranger(i), "FORGED", heading_report(i), now);
    if (i % 10 == 0) out.tick(now);
  }
  EXPECT_EQ(broker.most_open, kBound);
  EXPECT_EQ(out.fleet().counters().refused, 1000 - kBound);
  EXPECT_EQ(out.fleet().counters().last_refused, mqtt_aircraft_id("FORGED", stranger(999)));
  EXPECT_LE(out.fleet().aircraft().size(), 2 * kBound) << "the table keeps every stranger";

  // 18 packets a second for 20 s, from 1 s on; a second thousand strangers
  // speak once each during its 10th second.
  std::optional<SteadyClock::time_point> first_published;
  int next_stranger = 1000;
  for (int n = 0; n < 18 * 20; ++n) {
    SteadyClock::time_point now = kEpoch + 1s + n * 1000ms / 18;
    out.tick(now);
    if (n >= 18 * 9 && n < 18 * 10) {
      for (int k = 0; k < 56; ++k) out.on_position(stranger(next_stranger++), "FORGED", {}, now);
    }
    out.on_position("192.0.2.200:2424", "N172SP", heading_report(n), now);
    if (!first_published && broker.positions(real) > 0) first_published = now;
    ASSERT_LE(broker.open, kBound) << "at packet " << n;
  }
  EXPECT_EQ(broker.most_open, kBound);
  ASSERT_TRUE(first_published);
  // The strangers of the first burst spoke at most 1 s before the aircraft's
  // first packet, and give way 2 s after they spoke.
  EXPECT_LE(*first_published - kEpoch, 2100ms);
  EXPECT_TRUE(out.fleet().online(real));
  // One a second (the default rate) from about 2 s to 21 s: never held off
  // while the second burst came.
  EXPECT_GE(broker.positions(real), 18u);
  EXPECT_EQ(broker.statuses(real), std::vector<std::string>{"online"});
  EXPECT_GE(out.fleet().counters().replaced, 1u);
  // Each stranger given way said offline on its own link before it closed.
  for (const std::string& gone : broker.closed) {
    ASSERT_FALSE(broker.statuses(gone).empty()) << gone;
    EXPECT_EQ(broker.statuses(gone).back(), "offline") << gone;
  }

  out.close();
  EXPECT_EQ(broker.open, 0u);
  EXPECT_EQ(broker.statuses(real), (std::vector<std::string>{"online", "offline"}));
}

// One address and port naming a new Tailno in every packet: each name is
// another aircraft, and the one it replaces is told offline and its link
// closed, so there is never more than one.
TEST(MqttOutputLinks, AThousandTailNumbersFromOneSenderKeepOneLink) {
  FakeBroker broker;
  BrokerConnection out(options(64), {}, {}, broker.factory());
  const std::string from = "192.0.2.10:2424";
  std::vector<std::string> ids;
  for (int i = 0; i < 1000; ++i) {
    const std::string tail = "T" + std::to_string(i);
    ids.push_back(mqtt_aircraft_id(tail, from));
    SteadyClock::time_point now = kEpoch + i * 1000ms / 18;
    out.tick(now);
    out.on_position(from, tail, heading_report(i), now);
    ASSERT_EQ(broker.open, 1u) << "after " << tail;
  }
  EXPECT_EQ(broker.opened, ids);
  EXPECT_EQ(broker.closed, std::vector<std::string>(ids.begin(), ids.end() - 1));
  for (std::size_t i = 0; i + 1 < ids.size(); ++i) {
    ASSERT_EQ(broker.statuses(ids[i]), (std::vector<std::string>{"online", "offline"})) << ids[i];
  }
  EXPECT_EQ(out.fleet().aircraft(), std::vector<std::string>{ids.back()});
  EXPECT_EQ(out.fleet().counters().refused, 0u);
}

// Silence closes an aircraft's link after its offline status; its next
// packet opens a new one.
TEST(MqttOutputLinks, SilenceClosesTheLinkAndTheNextPacketOpensAnother) {
  FakeBroker broker;
  BrokerConnection out(options(64), {}, {}, broker.factory());
  const std::string id = mqtt_aircraft_id("N172SP", "192.0.2.10");
  out.on_position("192.0.2.10", "N172SP", heading_report(1), kEpoch);
  EXPECT_EQ(broker.open, 1u);
  out.tick(kEpoch + 9s);
  EXPECT_EQ(broker.open, 1u);
  out.tick(kEpoch + 10s);
  EXPECT_EQ(broker.open, 0u);
  EXPECT_EQ(broker.closed, std::vector<std::string>{id});
  out.on_position("192.0.2.10", "N172SP", heading_report(2), kEpoch + 20s);
  EXPECT_EQ(broker.open, 1u);
  EXPECT_EQ(broker.opened, (std::vector<std::string>{id, id}));
  EXPECT_EQ(broker.statuses(id), (std::vector<std::string>{"online", "offline", "online"}));
}

// ---- commands ------------------------------------------------------------------

struct CommandStep {
  const char* what;
  int at_ms;  // after kEpoch
  int repeat;
  std::string aircraft;  // the Tailno: "A" or "B"
  std::string payload;
  int sent;           // how many of the repeats reach the handler
  const char* error;  // in each refusal; null when all are sent
};

const std::string kPadded = "{\"heading\":270" + std::string(4096 - 15, ' ') + "}";
const std::string kHuge = "{\"heading\":270" + std::string(4096 - 14, ' ') + "}";

const CommandStep kCommandSteps[] = {
    {"a burst of a second's worth goes through", 0, 10, "A", R"({"heading":270})", 10, nullptr},
    {"the eleventh in that second does not", 0, 5, "A", R"({"heading":270})", 0,
     "more than 10 commands a second"},
    {"another aircraft has its own allowance", 0, 10, "B", R"({"heading":90})", 10, nullptr},
    {"a tenth of a second later, one more", 100, 2, "A", R"({"heading":270})", 1,
     "more than 10 commands a second"},
    {"exactly the size limit is taken", 5000, 1, "A", kPadded, 1, nullptr},
    {"a byte more is refused unread", 5000, 1, "A", kHuge, 0,
     "a command of 4097 bytes; at most 4096"},
    {"refused for its size, it spent no turn", 5000, 9, "A", R"({"heading":270})", 9, nullptr},
};

TEST(MqttOutputCommands, RateAndSizeAreBoundedAndErrorsEchoAShortPrefix) {
  FakeBroker broker;
  std::vector<std::string> handled;
  BrokerConnection out(
      options(64),
      [&](const std::string& aircraft, const std::string&, const std::string&) {
        handled.push_back(aircraft);
        return std::optional<std::string>();
      },
      {}, broker.factory());
  const std::map<std::string, std::string> from = {{"A", "192.0.2.1"}, {"B", "192.0.2.2"}};
  out.on_position("192.0.2.1", "A", heading_report(1), kEpoch);
  out.on_position("192.0.2.2", "B", heading_report(1), kEpoch);
  ASSERT_TRUE(broker.control);

  for (const CommandStep& step : kCommandSteps) {
    SCOPED_TRACE(step.what);
    const std::string id = mqtt_aircraft_id(step.aircraft, from.at(step.aircraft));
    const std::size_t handled_before = handled.size();
    const std::size_t published_before = broker.published.size();
    for (int i = 0; i < step.repeat; ++i) {
      broker.control({MqttLinkEvent::Kind::message, "", 0, "orbitune/" + id + "/command",
                      step.payload, false});
    }
    // Keep the aircraft online across the steps' five seconds.
    out.on_position(from.at(step.aircraft), step.aircraft, heading_report(2),
                    kEpoch + step.at_ms * 1ms);
    out.tick(kEpoch + step.at_ms * 1ms);
    EXPECT_EQ(handled.size() - handled_before, static_cast<std::size_t>(step.sent));
    std::size_t errors = 0;
    for (std::size_t p = published_before; p < broker.published.size(); ++p) {
      const MqttMessage& m = broker.published[p].message;
      if (m.topic != "orbitune/" + id + "/command/error") continue;
      ++errors;
      ASSERT_NE(step.error, nullptr) << m.payload;
      const json answer = json::parse(m.payload);
      EXPECT_NE(answer["error"].get<std::string>().find(step.error), std::string::npos)
          << m.payload;
      // The echo is the start of the command, cut short when it is long.
      const std::string echo = answer["command"];
      EXPECT_LE(echo.size(), kMqttCommandEchoBytes + 3);
      EXPECT_EQ(step.payload.compare(0, std::min(echo.size(), kMqttCommandEchoBytes),
                                     echo.substr(0, kMqttCommandEchoBytes)),
                0)
          << echo;
      EXPECT_LT(m.payload.size(), 300u);
    }
    EXPECT_EQ(errors, static_cast<std::size_t>(step.repeat - step.sent));
  }
  EXPECT_EQ(out.counters().commands_refused, 5u + 1u + 1u);
}

}  // namespace
}  // namespace orbitune::peer
