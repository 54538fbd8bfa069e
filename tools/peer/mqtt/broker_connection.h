// The tool's connections to an MQTT broker, through libmosquitto: the relay
// publishes every aircraft it hears through them, and `--mqtt-source` reads
// the relays' messages through the same control connection. What to publish
// is MqttFleet's decision; this class keeps the connections up and carries
// the messages both ways.
//
// Each aircraft online has its own connection to the broker, because a
// connection has exactly one last will and every aircraft needs its own status
// to turn "offline" when the relay dies. Anyone on the network can invent
// aircraft, so the fleet keeps at most max_aircraft online; an aircraft's
// connection closes as it goes offline (silent, replaced by a new one at the
// bound, or its Tailno changed), after its status says so. One more
// connection, opened at once, reports a refused login before any aircraft is
// heard and carries the commands.
//
// Connections run on libmosquitto's own threads so that a broker that is slow
// or away never stalls the caller's receive loop; they reconnect by
// themselves with back-off (1 s doubling to 30 s). A TLS failure (a broker
// certificate the CA file does not vouch for) is the exception: libmosquitto
// gives that connection up, and last_error() says why. Everything they report
// (connected, lost, refused, a command) is queued and handled in tick(), on
// the caller's thread: the command handler never runs concurrently with the
// caller's own code.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/peer/mqtt/mqtt_fleet.h"

struct mosquitto;
struct mosquitto_message;

namespace orbitune::peer {

struct MqttBrokerAddress {
  std::string host;
  int port = 1883;
  bool tls = false;
};

// "mqtt://HOST[:PORT]" (port 1883 by default) or "mqtts://HOST[:PORT]" (TLS,
// 8883). Throws std::invalid_argument saying what is wrong.
MqttBrokerAddress parse_mqtt_url(std::string_view url);

// The first line of a password file, without its line ending. Throws
// std::runtime_error when the file cannot be read.
std::string read_mqtt_password_file(const std::string& path);

struct BrokerConnectionOptions {
  std::string url;  // as parse_mqtt_url takes it
  std::string user;
  std::string password;   // used only with a user
  std::string ca_file;    // PEM; with mqtts:// and none given, the system's CAs
  std::string client_id;  // empty: "orbitune-relay-<host>-<pid>"; aircraft add "-<aircraft>"
  MqttFleetOptions fleet;
  bool commands = false;  // subscribe to "<prefix>+/command"
  // A reader's topic filter: the control connection subscribes to it instead
  // of the commands, and hands its messages to the handler given to read().
  std::string read_topics;
  int keepalive_seconds = 30;
};

// The MQTT library's release as it reports itself: "libmosquitto 2.0.11".
std::string mqtt_library_version();

// "orbitune-<role>-<host>-<pid>": a client id that differs between machines,
// between processes on one, and between a process's publisher and reader
// (two clients with one id push each other off the broker in turn).
std::string default_mqtt_client_id(std::string_view role);

// A message on the topics a reader subscribed to, on the caller's thread.
using MqttMessageHandler =
    std::function<void(const std::string& topic, const std::string& payload, bool retained)>;

// Messages the connections have received but tick() has not handled yet are
// at most this many; past it they are dropped (and counted), so that a
// flood on the broker grows no queue while the caller is busy.
constexpr std::size_t kMqttMaxQueuedMessages = 4096;

// A command published to "<prefix><aircraft>/command", for an aircraft this
// relay publishes. Returns an error text when the command is refused (it is
// then published on "<prefix><aircraft>/command/error"), nothing when it was
// sent.
using MqttCommandHandler = std::function<std::optional<std::string>(
    const std::string& aircraft, const std::string& source_address, const std::string& payload)>;

// One line for a person: connected, lost, refused.
using MqttLog = std::function<void(const std::string& line)>;

// A command from the broker is refused past this size, and an error echoes
// at most the first kMqttCommandEchoBytes of it.
constexpr std::size_t kMqttMaxCommandBytes = 4096;
constexpr std::size_t kMqttCommandEchoBytes = 64;

// What a broker connection reports, from its own thread.
struct MqttLinkEvent {
  enum class Kind { connected, refused, lost, unreachable, message, failed } kind;
  std::string aircraft;  // empty for the control connection
  int code = 0;
  std::string topic, payload;
  bool retained = false;
};

// What a broker connection is opened with.
struct MqttLinkSetup {
  std::string aircraft;  // empty for the control connection
  std::string client_id;
  std::string will_topic;    // empty: no will; else "offline", retained, QoS 1
  std::string subscription;  // empty: subscribes to nothing
};

// One broker connection. Destroying it disconnects cleanly: what was queued
// goes first, and no will fires.
class MqttLink {
 public:
  virtual ~MqttLink() = default;
  virtual bool up() const = 0;
  // False when the message was not taken (the connection is down).
  virtual bool publish(const MqttMessage& message) = 0;
};

// Opens a connection that reports through `post` (from any thread). The
// default opens one with libmosquitto; tests hand in their own.
using MqttLinkFactory = std::function<std::unique_ptr<MqttLink>(
    const MqttLinkSetup& setup, std::function<void(MqttLinkEvent)> post)>;

struct MqttCounters {
  std::uint64_t published = 0;
  // Not published because that connection was down; an aircraft's first
  // messages, sent before its own connection is up, count here too (what is
  // retained of them follows once it is).
  std::uint64_t dropped = 0;
  std::uint64_t connects = 0;
  std::uint64_t disconnects = 0;
  std::uint64_t refused_logins = 0;
  std::uint64_t commands = 0;
  std::uint64_t commands_refused = 0;
  std::uint64_t messages_dropped = 0;  // past kMqttMaxQueuedMessages
};

class BrokerConnection {
 public:
  // Starts connecting (without waiting). Throws std::invalid_argument for a
  // bad URL or prefix, std::runtime_error when libmosquitto refuses an option
  // (a CA file it cannot read, for one).
  explicit BrokerConnection(BrokerConnectionOptions options, MqttCommandHandler on_command = {},
                            MqttLog log = {}, MqttLinkFactory open_link = {});
  // close(), if not done yet.
  ~BrokerConnection();
  BrokerConnection(const BrokerConnection&) = delete;
  BrokerConnection& operator=(const BrokerConnection&) = delete;

  void on_position(const std::string& source_address, std::string_view tailno,
                   const nlohmann::json& position, SteadyClock::time_point now);
  void on_route(const std::string& source_address, const nlohmann::json& plan,
                SteadyClock::time_point now);
  // Call often (ten times a second or more): handles what the connections
  // reported, publishes positions the rate limit held, and turns silent
  // aircraft offline.
  void tick(SteadyClock::time_point now);
  // Where the messages on options.read_topics go, from the next tick() on.
  void read(MqttMessageHandler handler) { on_message_ = std::move(handler); }
  // Waits until a connection has reported something for tick() to handle,
  // at most `timeout`; true when it has.
  bool wait(std::chrono::milliseconds timeout);
  // Publishes every online aircraft as offline and disconnects cleanly (no
  // last will fires). Nothing is published after it.
  void close();

  // The control connection's state: whether it is up, and why it last was not.
  bool connected() const;
  std::string last_error() const;
  // The broker refused the login, or the TLS handshake failed before any
  // connection: retrying will not mend either.
  bool gave_up() const;
  const MqttCounters& counters() const { return counters_; }
  const MqttFleet& fleet() const { return fleet_; }
  // Aircraft connections open now (the control connection not counted).
  std::size_t aircraft_links() const { return aircraft_links_.size(); }

 private:
  class Link;
  using Event = MqttLinkEvent;

  std::unique_ptr<MqttLink> open(const MqttLinkSetup& setup);
  void publish(const std::vector<MqttMessage>& messages);
  void handle(const Event& e, SteadyClock::time_point now);
  void handle_command(const Event& e, SteadyClock::time_point now);
  void post(Event e);
  void say(const std::string& line);
  void report(const std::string& text);  // a new last_error, said once

  BrokerConnectionOptions options_;
  MqttBrokerAddress broker_;
  MqttFleet fleet_;
  MqttCommandHandler on_command_;
  MqttMessageHandler on_message_;
  MqttLog log_;
  MqttLinkFactory open_link_;
  MqttCounters counters_;
  std::unique_ptr<MqttLink> control_;
  std::map<std::string, std::unique_ptr<MqttLink>> aircraft_links_;
  bool closed_ = false;

  mutable std::mutex mutex_;  // guards events_ and messages_dropped_
  std::condition_variable posted_;
  std::deque<Event> events_;
  std::size_t queued_messages_ = 0;
  std::uint64_t messages_dropped_ = 0;
  std::string last_error_;
  std::string detail_;  // the control connection's last logged error, for the next report
};

}  // namespace orbitune::peer
