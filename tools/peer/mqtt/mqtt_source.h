// A broker as the stream's source: what relays publish (each aircraft's
// position, route and status under the topic prefix) turned back into the
// datagrams its module sent, so that every output reads them as it reads the
// network's.
//
// A published position is every field of the 460-byte record by its wire
// name, so it is laid back into a record by the same table that made it;
// a published route is the whole flight plan, cut again into the route
// messages a module sends. Each aircraft (the topic level after the prefix)
// is given an address of its own in 240.0.0.0/4, a block no host sends from,
// so that the stream keeps one state per aircraft and its bound on senders
// holds for the broker's aircraft as for the network's. A status "offline"
// (the relay's own word, or its last will) makes the aircraft stale at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "tools/peer/mqtt/broker_connection.h"
#include "tools/peer/stream/flight_plan.h"
#include "tools/peer/stream/stream.h"
#include "tools/peer/stream/stream_source.h"

namespace orbitune::peer {

// Larger than any position or flight plan a relay publishes (a plan of 100
// points is about 10 kB); a longer message is not parsed at all.
inline constexpr std::size_t kMqttSourceMaxPayload = 32 * 1024;

// The first address given to the broker's aircraft: 240.0.0.1.
inline constexpr std::uint32_t kMqttSourceFirstAddress = 0xF0000001;

struct MqttSourceCounters {
  std::uint64_t positions = 0;  // position messages turned into records
  std::uint64_t routes = 0;     // flight plans turned into route messages
  std::uint64_t offline = 0;    // aircraft made stale by their status
  // Messages on the aircraft's topics that were not what a relay publishes
  // (not JSON, too long, a field missing or of the wrong type): ignored.
  std::uint64_t ignored = 0;
  std::string last_ignored;     // why the last one was, in a few words
  std::uint64_t forgotten = 0;  // aircraft no longer remembered, at the bound
};

// One thing for the stream: a datagram from `from`, or (gone) word that
// `from` has gone.
struct MqttSourceItem {
  std::vector<std::uint8_t> bytes;
  Endpoint from;
  bool gone = false;
};

// The broker's messages to stream input, without a broker.
class MqttSourceDecoder {
 public:
  // Remembers at most `max_aircraft` aircraft (their address and flight
  // plan); past it, the one heard from longest ago is forgotten.
  MqttSourceDecoder(std::string prefix, std::size_t max_aircraft);

  // One message; what it gives the stream, in order. A topic that is none of
  // an aircraft's position, route or status gives nothing and counts nothing.
  std::vector<MqttSourceItem> on_message(std::string_view topic, std::string_view payload);

  // The address the stream knows `aircraft` by, once it has sent a position.
  std::optional<Endpoint> endpoint_of(const std::string& aircraft) const;
  const MqttSourceCounters& counters() const { return counters_; }
  // Called with each aircraft given an address, as it is.
  std::function<void(const std::string& aircraft, const Endpoint& as)> on_new_aircraft;

 private:
  struct Aircraft {
    std::optional<Endpoint> endpoint;  // from its first position on
    bool active = false;               // a position since the last "offline"
    std::optional<FlightPlan> plan;    // the latest one published
    std::uint64_t heard = 0;           // when, in messages counted
  };

  Aircraft& aircraft(const std::string& name);
  Endpoint new_endpoint();
  void ignore(const std::string& aircraft, const std::string& why);
  void add_plan(const Aircraft& a, std::vector<MqttSourceItem>& out) const;

  std::string prefix_;
  std::size_t max_aircraft_;
  std::map<std::string, Aircraft> aircraft_;
  std::map<Endpoint, std::string> by_endpoint_;
  std::uint32_t next_address_ = kMqttSourceFirstAddress;
  std::uint64_t messages_ = 0;
  MqttSourceCounters counters_;
};

// What `--mqtt-source` reads with: the broker and the connection's options
// as the publisher takes them (url, user, password, CA file, client id,
// prefix; the rest is not used).
struct MqttSourceOptions {
  BrokerConnectionOptions connection;
  std::size_t max_aircraft = 2 * kDefaultMaxSenders;
};

// The broker as a feed of the stream source, and (attached to the stream) an
// output that has only its counters to show.
class MqttSource final : public DatagramFeed, public StreamOutput {
 public:
  // `log` gets the connection's news (connected, lost, refused) and the
  // address each aircraft is given.
  MqttSource(MqttSourceOptions options, std::ostream& log);
  ~MqttSource() override;

  // Starts connecting; throws std::invalid_argument for a bad URL or prefix.
  void open(std::ostream& notes) override;
  // Throws PeerNetworkError when the broker refused the login or the TLS
  // handshake, which retrying will not mend; a lost connection is retried.
  std::optional<FeedItem> receive(std::uint8_t* buffer, std::size_t size, int timeout_ms) override;
  std::string silence_hint() const override;

  void on_position(const SourceState&, const PositionPacket&, const PositionImage&,
                   double) override {}
  void on_route(const SourceState&, const RoutePacket&, const FlightPlan*, double) override {}
  void on_stale(const SourceState&, double) override {}
  void tick(const Stream&, double) override {}
  void finish(const Stream&, double) override;
  std::string status() const override;
  nlohmann::json counters() const override;

  const MqttSourceDecoder& decoder() const { return decoder_; }

 private:
  static constexpr int kAircraftNamed = 32;  // then the log stops naming new ones

  MqttSourceOptions options_;
  std::ostream& log_;
  MqttSourceDecoder decoder_;
  std::unique_ptr<BrokerConnection> broker_;
  std::deque<MqttSourceItem> pending_;
  int named_ = 0;
  bool closed_ = false;

  void handle_events();
};

}  // namespace orbitune::peer
