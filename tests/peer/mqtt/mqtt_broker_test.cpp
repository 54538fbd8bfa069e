// The MQTT output against a real broker: Debian's mosquitto, started by each
// test inside the private namespace on a loopback port with a configuration
// of its own (nothing persisted), and stopped at the end. A libmosquitto
// client plays the dashboard that subscribes and the operator who sends
// commands. The relay's clock is handed in, so the offline timer runs on
// demand; only connecting and delivery take real time.
#include <arpa/inet.h>
#include <fcntl.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "tests/peer/support/mqtt_test_broker.h"
#include "tests/support/isolated_network.h"
#include "tools/peer/mqtt/broker_connection.h"
#include "tools/peer/system/steady_time.h"

namespace orbitune::peer {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using namespace orbitune::testing::mqtt;

const SteadyClock::time_point t0 = SteadyClock::time_point{} + 1000h;
// Only a name here: nothing is ever sent to a simulator in these tests.
const std::string sim = "127.0.0.1";
const std::string id = "N172SP_127.0.0.1";
const json plan = {
    {"nopoints", 2}, {"cleg", 1}, {"points", {{{"ident", "KSEA"}}, {{"ident", "KPDX"}}}}};

json position(int n) {
  return {{"message_id", 1}, {"Tailno", "N172SP"}, {"psi", 270.5 + n}, {"sequence", n}};
}

BrokerConnectionOptions options_for(const Broker& broker) {
  BrokerConnectionOptions o;
  o.url = broker.url();
  o.client_id = "relay-under-test";
  return o;
}

// Ticks the relay at its own time `now` until `done`, for at most `limit` of
// real time.
bool pump_until(BrokerConnection& out, SteadyClock::time_point now,
                const std::function<bool()>& done, std::chrono::seconds limit = 30s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    out.tick(now);
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

std::string topic(const std::string& leaf) {
  return "orbitune/" + id + "/" + leaf;
}

// What a dashboard that subscribes now finds on `topic`.
void expect_retained(const Broker& broker, const std::string& topic, const std::string& payload) {
  Client later(broker.port());
  ASSERT_TRUE(later.subscribe(topic));
  auto retained = later.wait_for(topic, [](const Received&) { return true; });
  ASSERT_TRUE(retained) << "nothing retained on " << topic;
  EXPECT_EQ(retained->payload, payload);
  EXPECT_TRUE(retained->retained);
}

TEST(MqttBroker, TopicsJsonRetainedStateAndTheOfflineTransition) {
  ORBITUNE_REQUIRE_ISOLATED_NETWORK();
  Broker broker;
  ASSERT_TRUE(broker.start()) << broker.log();
  BrokerConnection out(options_for(broker));
  ASSERT_TRUE(pump_until(out, t0, [&] { return out.connected(); })) << out.last_error();

  Client early(broker.port());
  ASSERT_TRUE(early.subscribe("orbitune/#"));
  out.on_route(sim, plan, t0);
  out.on_position(sim, "N172SP", position(1), t0);
  // The aircraft's own connection comes up and publishes what is retained;
  // once a subscriber has it, so has the broker.
  ASSERT_TRUE(pump_until(out, t0, [&] {
    return early.wait_for(topic("route"), plan.dump(), 0s).has_value() &&
           early.wait_for(topic("status"), "online", 0s).has_value();
  }));

  // A dashboard that subscribes later still learns status and route.
  Client late(broker.port());
  ASSERT_TRUE(late.connected());
  ASSERT_TRUE(late.subscribe("orbitune/#"));
  auto status = late.wait_for(topic("status"), "online");
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->retained);
  auto route = late.wait_for(topic("route"), [](const Received&) { return true; });
  ASSERT_TRUE(route);
  EXPECT_TRUE(route->retained);
  EXPECT_EQ(json::parse(route->payload), plan);

  out.on_position(sim, "N172SP", position(2), t0 + 1s);
  auto pos = late.wait_for(topic("position"), [](const Received&) { return true; });
  ASSERT_TRUE(pos);
  EXPECT_FALSE(pos->retained);
  EXPECT_EQ(json::parse(pos->payload), position(2));

  // Ten silent seconds of the relay's time.
  ASSERT_TRUE(pump_until(
      out, t0 + 11s, [&] { return late.wait_for(topic("status"), "offline", 0s).has_value(); }));
  expect_retained(broker, topic("status"), "offline");
  // Its connection closed once that was said (and the broker had it first).
  EXPECT_EQ(out.aircraft_links(), 0u);
  EXPECT_EQ(late.on(topic("position")).size(), 1u) << "position 1 came before the connection";
}

TEST(MqttBroker, LastWillMarksTheAircraftOfflineWhenTheRelayDies) {
  ORBITUNE_REQUIRE_ISOLATED_NETWORK();
  Broker broker;
  ASSERT_TRUE(broker.start()) << broker.log();

  // The relay runs in a child process, so that it can die without a word to
  // the broker. It says when its aircraft is published, then keeps going.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t relay = ::fork();
  ASSERT_GE(relay, 0);
  if (relay == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::close(ready[0]);
    BrokerConnection out(options_for(broker));
    out.on_position(sim, "N172SP", position(1), t0);
    if (!pump_until(out, t0, [&] { return out.counters().connects >= 2; })) ::_exit(1);
    if (::write(ready[1], "r", 1) != 1) ::_exit(1);
    pump_until(
        out, t0, [] { return false; }, 60s);  // until killed; bounded all the same
    ::_exit(0);
  }
  ::close(ready[1]);
  pollfd p{ready[0], POLLIN, 0};
  char c = 0;
  bool published = ::poll(&p, 1, 30'000) == 1 && ::read(ready[0], &c, 1) == 1;
  ::close(ready[0]);
  if (!published) {
    ::kill(relay, SIGKILL);
    ::waitpid(relay, nullptr, 0);
    FAIL() << "the relay never published its aircraft\n" << broker.log();
  }

  Client watcher(broker.port());
  ASSERT_TRUE(watcher.subscribe(topic("status")));
  ASSERT_TRUE(watcher.wait_for(topic("status"), "online"));
  ::kill(relay, SIGKILL);
  ::waitpid(relay, nullptr, 0);
  ASSERT_TRUE(watcher.wait_for(topic("status"), "offline")) << broker.log();

  expect_retained(broker, topic("status"), "offline");
}

TEST(MqttBroker, ReconnectsAfterABrokerRestartAndRepublishesWhatIsRetained) {
  ORBITUNE_REQUIRE_ISOLATED_NETWORK();
  Broker broker;
  ASSERT_TRUE(broker.start()) << broker.log();
  BrokerConnectionOptions o = options_for(broker);
  o.fleet.position_rate_hz = 0;  // every packet, so each one shows
  std::vector<std::string> said;
  BrokerConnection out(o, {}, [&](const std::string& line) { said.push_back(line); });
  out.on_route(sim, plan, t0);
  out.on_position(sim, "N172SP", position(1), t0);
  ASSERT_TRUE(pump_until(out, t0, [&] { return out.counters().connects >= 2; }));

  // Every connection sees the broker go, the aircraft's as well as the
  // relay's own: until the aircraft's has, a report could still go out on it.
  const auto disconnects = out.counters().disconnects;
  broker.stop();
  ASSERT_TRUE(pump_until(out, t0 + 1s, [&] {
    return !out.connected() && out.counters().disconnects >= disconnects + 2;
  }));
  EXPECT_NE(out.last_error().find("lost the broker"), std::string::npos) << out.last_error();
  // The aircraft goes on flying while the broker is away; none of it queues.
  auto dropped = out.counters().dropped;
  out.on_position(sim, "N172SP", position(2), t0 + 2s);
  EXPECT_EQ(out.counters().dropped, dropped + 1);

  // The restarted broker has forgotten everything (no persistence): what a
  // dashboard finds retained there was republished.
  ASSERT_TRUE(broker.start()) << broker.log();
  Client watcher(broker.port());
  ASSERT_TRUE(watcher.subscribe("orbitune/#"));
  ASSERT_TRUE(pump_until(
      out, t0 + 2s, [&] { return out.counters().connects >= 4; }, 90s))
      << out.last_error();
  EXPECT_TRUE(out.connected());
  EXPECT_TRUE(watcher.wait_for(topic("status"), "online"));
  auto route = watcher.wait_for(topic("route"), [](const Received&) { return true; });
  ASSERT_TRUE(route);
  EXPECT_EQ(json::parse(route->payload), plan);

  out.on_position(sim, "N172SP", position(3), t0 + 3s);
  ASSERT_TRUE(watcher.wait_for(topic("position"), position(3).dump()));
  auto positions = watcher.on(topic("position"));
  ASSERT_EQ(positions.size(), 1u) << "an old position was sent after the reconnect: "
                                  << positions.front().payload;
  ASSERT_GE(said.size(), 3u);
  EXPECT_NE(said.back().find("connected"), std::string::npos) << said.back();
}

TEST(MqttBroker, RejectedLoginIsReportedAndTheRightOneIsAccepted) {
  ORBITUNE_REQUIRE_ISOLATED_NETWORK();
  Broker broker("allow_anonymous false\n");
  std::string passwords = broker.dir() + "/passwords", acl = broker.dir() + "/acl";
  std::ofstream(passwords).close();  // mosquitto_passwd -b adds to a file that exists
  for (auto [user, password] : {std::pair{"relay", "s3cret"}, std::pair{"watcher", "w4tch"}}) {
    ASSERT_EQ(run({ORBITUNE_MOSQUITTO_PASSWD, "-b", passwords, user, password}), 0);
  }
  std::ofstream(acl) << "user relay\ntopic readwrite orbitune/#\n"
                     << "user watcher\ntopic read orbitune/#\n";
  std::ofstream(broker.dir() + "/mosquitto.conf", std::ios::app)
      << "password_file " << passwords << "\nacl_file " << acl << "\n";
  ASSERT_TRUE(broker.start()) << broker.log();

  BrokerConnectionOptions wrong = options_for(broker);
  wrong.user = "relay";
  wrong.password = "guess";
  std::vector<std::string> said;
  BrokerConnection refused(wrong, {}, [&](const std::string& line) { said.push_back(line); });
  ASSERT_TRUE(pump_until(refused, t0, [&] { return refused.counters().refused_logins >= 1; }));
  EXPECT_FALSE(refused.connected());
  EXPECT_NE(refused.last_error().find("refused the connection"), std::string::npos);
  EXPECT_NE(refused.last_error().find("not authorised"), std::string::npos) << refused.last_error();
  ASSERT_FALSE(said.empty());
  EXPECT_EQ(said.front(), refused.last_error());

  std::string password_file = broker.dir() + "/relay-password";
  std::ofstream(password_file) << "s3cret\n";
  BrokerConnectionOptions right = options_for(broker);
  right.client_id = "relay-with-password";
  right.user = "relay";
  right.password = read_mqtt_password_file(password_file);
  BrokerConnection accepted(right);
  accepted.on_position(sim, "N172SP", position(1), t0);
  ASSERT_TRUE(pump_until(accepted, t0, [&] { return accepted.counters().connects >= 2; }))
      << accepted.last_error();
  EXPECT_EQ(accepted.counters().refused_logins, 0u);

  Client watcher(broker.port(), "watcher", "w4tch");
  ASSERT_TRUE(watcher.subscribe(topic("status")));
  EXPECT_TRUE(watcher.wait_for(topic("status"), "online"));
}

TEST(MqttBroker, CommandsReachTheHandlerAndRefusalsAreAnswered) {
  ORBITUNE_REQUIRE_ISOLATED_NETWORK();
  Broker broker;
  ASSERT_TRUE(broker.start()) << broker.log();
  Client operator_(broker.port());
  ASSERT_TRUE(operator_.connected());
  ASSERT_TRUE(operator_.subscribe("orbitune/#"));
  // Left on the broker by someone earlier: never to be carried out again.
  // (Its echo says the broker holds it before the relay subscribes.)
  operator_.publish(topic("command"), R"({"heading":90})", true);
  ASSERT_TRUE(operator_.wait_for(topic("command"), R"({"heading":90})"));

  BrokerConnectionOptions o = options_for(broker);
  o.commands = true;
  std::vector<std::tuple<std::string, std::string, std::string>> calls;
  auto handler = [&](const std::string& aircraft, const std::string& source,
                     const std::string& payload) -> std::optional<std::string> {
    calls.emplace_back(aircraft, source, payload);
    if (payload.find("bad") != std::string::npos) return "unknown field \"bad\"";
    return std::nullopt;
  };
  BrokerConnection out(o, handler);
  out.on_position(sim, "N172SP", position(1), t0);
  ASSERT_TRUE(pump_until(out, t0, [&] { return out.counters().connects >= 2; }));

  const std::string good = R"({"heading":270,"hdg-hold":"on"})";
  operator_.publish(topic("command"), good);
  ASSERT_TRUE(pump_until(out, t0, [&] { return calls.size() >= 1; }));
  EXPECT_EQ(calls[0], std::make_tuple(id, sim, good));

  const std::string bad = R"({"bad":1})";
  operator_.publish(topic("command"), bad);
  ASSERT_TRUE(pump_until(out, t0, [&] { return calls.size() >= 2; }));
  EXPECT_EQ(calls[1], std::make_tuple(id, sim, bad));
  ASSERT_TRUE(pump_until(out, t0, [&] {
    return operator_
        .wait_for(
            topic("command/error"), [](const Received&) { return true; }, 0s)
        .has_value();
  }));
  auto error = operator_.on(topic("command/error"));
  ASSERT_EQ(error.size(), 1u) << "only the refused command is answered";
  EXPECT_EQ(json::parse(error[0].payload),
            (json{{"error", "unknown field \"bad\""}, {"command", bad}}));

  const std::string ghost = "orbitune/N1_127.0.0.9/";
  operator_.publish(ghost + "command", good);
  ASSERT_TRUE(pump_until(out, t0, [&] { return !operator_.on(ghost + "command/error").empty(); }));
  EXPECT_NE(operator_.on(ghost + "command/error")[0].payload.find("no aircraft N1_127.0.0.9"),
            std::string::npos);

  EXPECT_EQ(calls.size(), 2u);
  EXPECT_EQ(out.counters().commands, 3u) << "the retained command was taken";
  EXPECT_EQ(out.counters().commands_refused, 2u);

  // A clean shutdown says offline itself.
  out.close();
  EXPECT_TRUE(operator_.wait_for(topic("status"), "offline"));
}

// A certificate authority of the test's own and a broker certificate it
// signed for 127.0.0.1; false when openssl failed.
bool make_certificates(const std::string& dir, const std::string& ca_name) {
  const std::string openssl = ORBITUNE_OPENSSL;
  std::ofstream(dir + "/san.ext") << "subjectAltName=IP:127.0.0.1\n";
  return run({openssl, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
              "/CN=" + ca_name, "-keyout", dir + "/" + ca_name + ".key", "-out",
              dir + "/" + ca_name + ".crt"}) == 0 &&
         run({openssl, "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-keyout",
              dir + "/server.key", "-out", dir + "/server.csr"}) == 0 &&
         run({openssl, "x509", "-req", "-days", "2", "-in", dir + "/server.csr", "-CA",
              dir + "/" + ca_name + ".crt", "-CAkey", dir + "/" + ca_name + ".key",
              "-CAcreateserial", "-extfile", dir + "/san.ext", "-out", dir + "/server.crt"}) == 0;
}

// A reader (the broker as a source): what it subscribed to wakes wait() and
// reaches the handler on the thread that ticks; a flood it has not read yet
// stops queueing at the bound and is counted.
TEST(MqttBroker, AReaderIsWokenAndHandedItsTopicsOnItsOwnThreadAndAFloodIsBounded) {
  ORBITUNE_REQUIRE_ISOLATED_NETWORK();
  // The broker keeps every message for a subscriber that falls behind (its
  // own bound, 1000 by default, would drop some of the flood before the
  // reader's bound is reached).
  Broker broker("allow_anonymous true\nmax_queued_messages 0\n");
  ASSERT_TRUE(broker.start()) << broker.log();
  BrokerConnectionOptions o = options_for(broker);
  o.client_id = "reader-under-test";
  o.read_topics = "orbitune/+/+";
  BrokerConnection reader(o);
  std::vector<std::pair<std::string, std::string>> got;
  bool on_caller = true;
  const auto caller = std::this_thread::get_id();
  reader.read([&](const std::string& topic, const std::string& payload, bool) {
    got.emplace_back(topic, payload);
    on_caller = on_caller && std::this_thread::get_id() == caller;
  });
  ASSERT_TRUE(pump_until(reader, t0, [&] { return reader.connected(); })) << reader.last_error();

  Client relay(broker.port());
  relay.publish("other/" + id + "/position", "not subscribed");
  relay.publish(topic("position"), "p1");
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (got.empty() && std::chrono::steady_clock::now() < deadline) {
    if (reader.wait(1000ms)) reader.tick(t0);
  }
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], std::make_pair(topic("position"), std::string("p1")));
  EXPECT_TRUE(on_caller);
  EXPECT_FALSE(reader.wait(50ms)) << "woken with nothing to handle";

  // A flood while the caller is busy: a watcher of the same topic sees all
  // of it arrive, then the reader is ticked.
  Client watcher(broker.port());
  ASSERT_TRUE(watcher.subscribe(topic("route")));
  const std::size_t flood = kMqttMaxQueuedMessages + 500;
  for (std::size_t i = 0; i < flood; ++i) relay.publish(topic("route"), std::to_string(i));
  const auto last = std::to_string(flood - 1);
  ASSERT_TRUE(watcher.wait_for(topic("route"), last, 60s));
  std::this_thread::sleep_for(2s);
  got.clear();
  reader.tick(t0);
  EXPECT_EQ(got.size(), kMqttMaxQueuedMessages);
  EXPECT_EQ(reader.counters().messages_dropped, flood - kMqttMaxQueuedMessages);
  EXPECT_EQ(got.front().second, "0") << "the first ones are kept, the latest dropped";
}

TEST(MqttBroker, TlsWithTheBrokersCertificateAuthority) {
  ORBITUNE_REQUIRE_ISOLATED_NETWORK();
  Broker broker("allow_anonymous true\n");
  const std::string& dir = broker.dir();
  ASSERT_TRUE(make_certificates(dir, "test-ca"));
  // Another authority, which did not sign the broker's certificate.
  ASSERT_EQ(
      run({ORBITUNE_OPENSSL, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
           "/CN=stranger", "-keyout", dir + "/stranger.key", "-out", dir + "/stranger.crt"}),
      0);
  std::ofstream(dir + "/mosquitto.conf", std::ios::app)
      << "certfile " << dir << "/server.crt\nkeyfile " << dir << "/server.key\n";
  ASSERT_TRUE(broker.start()) << broker.log();

  BrokerConnectionOptions o = options_for(broker);
  o.url = "mqtts://127.0.0.1:" + std::to_string(broker.port());
  o.ca_file = dir + "/test-ca.crt";
  BrokerConnection out(o);
  out.on_position(sim, "N172SP", position(1), t0);
  ASSERT_TRUE(pump_until(out, t0, [&] { return out.counters().connects >= 2; }))
      << out.last_error() << "\n"
      << broker.log();
  Client watcher(broker.port(), "", "", dir + "/test-ca.crt");
  ASSERT_TRUE(watcher.subscribe(topic("status")));
  EXPECT_TRUE(watcher.wait_for(topic("status"), "online"));

  o.client_id = "relay-trusting-a-stranger";
  o.ca_file = dir + "/stranger.crt";
  BrokerConnection distrustful(o);
  ASSERT_TRUE(pump_until(distrustful, t0, [&] { return !distrustful.last_error().empty(); }))
      << broker.log();
  EXPECT_FALSE(distrustful.connected());
  EXPECT_NE(distrustful.last_error().find("certificate verify failed"), std::string::npos)
      << distrustful.last_error();

  o.ca_file = dir + "/missing.crt";
  EXPECT_THROW(BrokerConnection{o}, std::runtime_error);
}

}  // namespace
}  // namespace orbitune::peer
