// What the MQTT output publishes, decided without a broker: the aircraft seen
// so far, their topic names, the position rate limit, the offline timer, and
// which retained messages describe an aircraft after a reconnect. The broker
// connection (broker_connection.h) only carries the messages this class returns.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/peer/system/steady_time.h"

namespace orbitune::peer {

struct MqttMessage {
  std::string aircraft;  // whose connection carries it
  std::string topic;
  std::string payload;
  int qos = 0;
  bool retain = false;
  friend bool operator==(const MqttMessage&, const MqttMessage&) = default;
};

struct MqttFleetOptions {
  std::string prefix = "orbitune/";  // put before every topic as it is, no '/' added
  double position_rate_hz = 1.0;  // at most this many positions a second; 0 or less: every packet
  std::chrono::milliseconds offline_after{10'000};
  // Aircraft online at once. Each one online costs a broker connection and a
  // thread (its own last will needs its own connection), and anyone on the
  // network can invent aircraft, so a new one past this takes the place of
  // the online aircraft silent longest once that one has been silent for
  // `claimable_after`, and is refused while none has.
  std::size_t max_aircraft = 64;
  std::chrono::milliseconds claimable_after{2'000};
  // Commands an aircraft takes a second, and at once after a pause.
  double command_rate_hz = 10.0;
};

struct MqttFleetCounters {
  // Aircraft turned away because max_aircraft were online and none had been
  // silent long enough; each counts once until it is admitted or forgotten.
  std::uint64_t refused = 0;
  std::string last_refused;  // its name
  // Aircraft taken offline early to make room for a new one.
  std::uint64_t replaced = 0;
  // Offline aircraft no longer remembered (their route and their name for
  // commands), to make room for one heard later.
  std::uint64_t forgotten = 0;
};

// The topic-level name of the aircraft behind `source_address`: its Tailno,
// then '_', then the address, e.g. "N172SP_192.0.2.10". The address makes two
// simulators flying the same default aircraft distinct; the Tailno makes the
// topic readable. Anything but letters, digits and '-' in the Tailno, and
// anything but letters, digits and '.' in the address, becomes '-', so the
// name never holds a topic separator or wildcard ('/', '+', '#'), never
// starts with '$' (broker-reserved), and the address is always what follows
// the last '_'. An empty Tailno reads "unnamed".
std::string mqtt_aircraft_id(std::string_view tailno, std::string_view source_address);

class MqttFleet {
 public:
  // Throws std::invalid_argument when the prefix holds a wildcard or the
  // rate is below 0.001 Hz (other than 0 or less) or not a number.
  explicit MqttFleet(MqttFleetOptions options = {});

  // One decoded position packet from `source_address`. The first packet of an
  // aircraft (or the first after it went offline) also announces it online,
  // with its route when one is known.
  std::vector<MqttMessage> on_position(const std::string& source_address, std::string_view tailno,
                                       const nlohmann::json& position, SteadyClock::time_point now);
  // The complete flight plan of `source_address`, published (retained) when it
  // differs from the last one. A plan that comes before the aircraft's first
  // position waits for it, since only the position carries the Tailno.
  std::vector<MqttMessage> on_route(const std::string& source_address, const nlohmann::json& route,
                                    SteadyClock::time_point now);
  // Positions held back by the rate limit once they are due, and aircraft
  // that have sent nothing for `offline_after`.
  std::vector<MqttMessage> tick(SteadyClock::time_point now);

  // The retained messages that describe `aircraft` now (status, and route
  // when known), for a connection that was away and may have missed them.
  std::vector<MqttMessage> retained_state(const std::string& aircraft) const;
  // Status "offline" for every aircraft still online, marking them so: for a
  // relay that is shutting down cleanly.
  std::vector<MqttMessage> all_offline();

  // The aircraft a command topic ("<prefix><aircraft>/command") addresses.
  std::optional<std::string> command_target(std::string_view topic) const;
  // Whether `aircraft`, known here, may take another command now (at most
  // command_rate_hz a second); counts the command when it may.
  bool take_command(const std::string& aircraft, SteadyClock::time_point now);
  // Where an aircraft's packets come from, when it is known here.
  std::optional<std::string> source_of(const std::string& aircraft) const;
  // Every aircraft remembered, online or not: at most twice max_aircraft.
  std::vector<std::string> aircraft() const;
  bool online(const std::string& aircraft) const;
  std::size_t online_count() const;
  const MqttFleetCounters& counters() const { return counters_; }

  std::string topic(const std::string& aircraft, std::string_view leaf) const {
    return options_.prefix + aircraft + "/" + std::string(leaf);
  }
  const MqttFleetOptions& options() const { return options_; }

 private:
  struct Aircraft {
    std::string id;  // empty until the first position names it
    bool online = false;
    SteadyClock::time_point last_packet{};
    std::optional<SteadyClock::time_point> last_position_sent;
    nlohmann::json held_position;  // the newest, when the rate limit deferred it
    bool position_held = false;
    std::string route;     // serialised plan; empty when none has come
    bool refused = false;  // counted among the refused, not admitted since
    double command_tokens = 0;
    std::optional<SteadyClock::time_point> last_command;
  };

  Aircraft& entry(const std::string& source_address);
  // False when the aircraft is not online and there is no room for it.
  bool heard(Aircraft& a, SteadyClock::time_point now, std::vector<MqttMessage>& out);
  bool make_room(SteadyClock::time_point now, std::vector<MqttMessage>& out);
  void take_offline(Aircraft& a, std::vector<MqttMessage>& out);
  void send_position(Aircraft& a, const nlohmann::json& position, SteadyClock::time_point now,
                     std::vector<MqttMessage>& out);
  MqttMessage status(const Aircraft& a) const;
  MqttMessage route(const Aircraft& a) const;

  MqttFleetOptions options_;
  SteadyClock::duration position_interval_{};
  std::map<std::string, Aircraft> by_source_;
  std::map<std::string, std::string> source_by_id_;
  MqttFleetCounters counters_;
};

}  // namespace orbitune::peer
