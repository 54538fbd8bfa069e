/*
 * Turns what relays publish on a broker back into stream input. MqttSourceDecoder parses each
 * topic into an aircraft name and a leaf, keeps one table entry per name with its invented
 * address, latest plan and whether it is active, and returns the datagrams or "gone" notices for
 * each message. MqttSource owns the broker connection: open() subscribes and routes every received
 * message through the decoder into the pending_ queue, and receive() hands that queue out one item
 * at a time, polling the broker only when it is empty. receive() gives nothing before open() or
 * after finish().
 */
#include "tools/peer/mqtt/mqtt_source.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>

#include "protocol/little_endian.h"
#include "tools/common/counted.h"
#include "tools/peer/stream/position_json.h"

namespace orbitune::peer {

namespace {

// A relay publishes what it received, record and plan; these are the
// shapes its JSON takes, and anything else on the topics is ignored.
PositionImage position_from_json(const nlohmann::json& message) {
  if (!message.is_object()) {
    throw std::invalid_argument("a position is " + describe_json(message));
  }
  // Every field, not only those a view needs: a record filled in with zeros
  // where a field was missing would put the aircraft at 0°N 0°E.
  nlohmann::json fields = nlohmann::json::object();
  // A missing field throws, so the record is rejected as a whole instead of half-filled.
  for (const PositionField& f : position_fields()) {
    const auto it = message.find(f.name);
    if (it == message.end()) throw std::invalid_argument("no \"" + std::string(f.name) + "\"");
    // JSON has no NaN or infinity: the publisher writes them as null.
    const bool real = f.kind == FieldKind::f32 || f.kind == FieldKind::f64;
    // Only real-valued fields turn null into NaN; a null anywhere else is passed on unchanged to
    // apply_json_to_position_image.
    fields[std::string(f.name)] =
        real && it->is_null() ? nlohmann::json(std::numeric_limits<double>::quiet_NaN()) : *it;
  }
  PositionImage image{};
  apply_json_to_position_image(fields, image.data());
  // The first four bytes of the rebuilt record, read little-endian, are its message id; any other
  // value rejects the message.
  if (load_le_i32(image.data()) != kPositionMessageId) {
    throw std::invalid_argument("message_id " + describe_json(fields["message_id"]));
  }
  return image;
}

nlohmann::json parse(std::string_view payload) {
  // The size is checked before parsing, so an oversized payload is never parsed at all.
  if (payload.size() > kMqttSourceMaxPayload) {
    throw std::invalid_argument(std::to_string(payload.size()) + " bytes; at most " +
                                std::to_string(kMqttSourceMaxPayload));
  }
  // With exceptions off, bad JSON yields a discarded value instead of throwing; it is turned into
  // invalid_argument so on_message counts it as ignored.
  nlohmann::json j = nlohmann::json::parse(payload, nullptr, false);
  if (j.is_discarded()) throw std::invalid_argument("not JSON");
  return j;
}

}  // namespace

// Clamping to 1 keeps aircraft() from running min_element and erase on an empty table, which a
// bound of 0 would otherwise cause.
MqttSourceDecoder::MqttSourceDecoder(std::string prefix, std::size_t max_aircraft)
    : prefix_(std::move(prefix)), max_aircraft_(std::max<std::size_t>(1, max_aircraft)) {}

std::optional<Endpoint> MqttSourceDecoder::endpoint_of(const std::string& aircraft) const {
  const auto it = aircraft_.find(aircraft);
  if (it == aircraft_.end()) return std::nullopt;
  return it->second.endpoint;
}

// Finds or creates the entry for `name`. At the bound the entry with the smallest `heard` goes:
// with a bound of 2, A heard at 1 and B at 2, a new C evicts A. The evicted address leaves
// by_endpoint_, so new_endpoint may hand it out again.
MqttSourceDecoder::Aircraft& MqttSourceDecoder::aircraft(const std::string& name) {
  auto it = aircraft_.find(name);
  if (it == aircraft_.end()) {
    // Anyone who may publish to the broker can invent aircraft: the table
    // keeps those heard from most recently.
    if (aircraft_.size() >= max_aircraft_) {
      const auto oldest = std::min_element(
          aircraft_.begin(), aircraft_.end(),
          [](const auto& a, const auto& b) { return a.second.heard < b.second.heard; });
      if (oldest->second.endpoint) by_endpoint_.erase(*oldest->second.endpoint);
      aircraft_.erase(oldest);
      ++counters_.forgotten;
    }
    it = aircraft_.try_emplace(name).first;
  }
  // Every message that reaches an aircraft stamps it, a plain "online" status included.
  it->second.heard = ++messages_;
  return it->second;
}

Endpoint MqttSourceDecoder::new_endpoint() {
  // Counted up through 240.0.0.0/4, skipping any still held after a wrap:
  // the table holds far fewer than the block's 2^28 addresses.
  for (;;) {
    Endpoint e{next_address_, kProtocolPort};
    next_address_ = next_address_ == 0xFFFFFFFE ? kMqttSourceFirstAddress : next_address_ + 1;
    if (!by_endpoint_.contains(e)) return e;
  }
}

void MqttSourceDecoder::ignore(const std::string& aircraft, const std::string& why) {
  ++counters_.ignored;
  // The name is cut to 40 characters so a long invented name cannot swell the counters.
  counters_.last_ignored = aircraft.substr(0, 40) + ": " + why;
}

// Only called when the aircraft has both a plan and an endpoint.
void MqttSourceDecoder::add_plan(const Aircraft& a, std::vector<MqttSourceItem>& out) const {
  for (auto& message : route_messages(*a.plan)) out.push_back({std::move(message), *a.endpoint});
}

std::vector<MqttSourceItem> MqttSourceDecoder::on_message(std::string_view topic,
                                                          std::string_view payload) {
  std::vector<MqttSourceItem> out;
  if (!topic.starts_with(prefix_)) return out;
  const std::string_view rest = topic.substr(prefix_.size());
  const std::size_t slash = rest.find('/');
  // A slash at 0 means an empty name; no slash means no leaf.
  if (slash == 0 || slash == std::string_view::npos) return out;
  const std::string name(rest.substr(0, slash));
  const std::string_view leaf = rest.substr(slash + 1);
  // The leaf must match exactly, so deeper topics such as "name/x/position" are dropped without
  // being counted.
  if (leaf != "position" && leaf != "route" && leaf != "status") return out;

  try {
    if (leaf == "status") {
      if (payload == "online") {
        aircraft(name);
        return out;  // its positions will say where it is
      }
      if (payload != "offline")
        throw std::invalid_argument("status " + std::string(payload.substr(0, 16)));
      // An "offline" for an unknown name still creates its entry; only an active aircraft gives a
      // gone item, so a repeated "offline" gives none.
      Aircraft& a = aircraft(name);
      if (a.active) {
        a.active = false;
        ++counters_.offline;
        out.push_back({{}, *a.endpoint, true});
      }
      return out;
    }
    // Payloads are parsed and converted before aircraft() is called, so a malformed message
    // neither creates nor refreshes an entry.
    const nlohmann::json message = parse(payload);
    if (leaf == "route") {
      FlightPlan plan = flight_plan_from_json(message);
      Aircraft& a = aircraft(name);
      // The plan is stored even while inactive; the next position sends it.
      a.plan = std::move(plan);
      ++counters_.routes;
      // A plan retained from an aircraft that is not flying now waits for
      // its position, rather than showing an aircraft that is not there.
      if (a.active) add_plan(a, out);
      return out;
    }
    const PositionImage image = position_from_json(message);
    Aircraft& a = aircraft(name);
    // The address is given on the first valid position only, and by_endpoint_ records it so
    // new_endpoint skips it.
    if (!a.endpoint) {
      a.endpoint = new_endpoint();
      by_endpoint_[*a.endpoint] = name;
      if (on_new_aircraft) on_new_aircraft(name, *a.endpoint);
    }
    ++counters_.positions;
    out.push_back({std::vector<std::uint8_t>(image.begin(), image.end()), *a.endpoint});
    // Back from offline (or new): the plan it flies comes with it.
    if (!a.active && a.plan) add_plan(a, out);
    a.active = true;
  } catch (const std::invalid_argument& e) {
    ignore(name, std::string(leaf) + " " + e.what());
  } catch (const nlohmann::json::exception& e) {
    ignore(name, std::string(leaf) + " " + e.what());
  }
  return out;
}

MqttSource::MqttSource(MqttSourceOptions options, std::ostream& log)
    : options_(std::move(options)),
      log_(log),
      decoder_(options_.connection.fleet.prefix, options_.max_aircraft) {
  decoder_.on_new_aircraft = [this](const std::string& aircraft, const Endpoint& as) {
    // Names the first 32 aircraft; the 33rd logs "more aircraft" once, and from then on named_
    // stays above the limit and nothing is logged.
    if (named_ > kAircraftNamed) return;
    log_ << "orbitune-peer: MQTT source: ";
    if (++named_ > kAircraftNamed) {
      log_ << "more aircraft; not named one by one\n" << std::flush;
    } else {
      log_ << "aircraft " << aircraft << " is " << describe(as) << "\n" << std::flush;
    }
  };
}

MqttSource::~MqttSource() = default;

void MqttSource::open(std::ostream& notes) {
  BrokerConnectionOptions o = options_.connection;
  if (o.client_id.empty()) o.client_id = default_mqtt_client_id("source");
  o.commands = false;
  // "+/+" matches exactly two levels under the prefix, the same shape on_message accepts.
  o.read_topics = o.fleet.prefix + "+/+";
  broker_ =
      std::make_unique<BrokerConnection>(o, MqttCommandHandler{}, [this](const std::string& line) {
        log_ << "orbitune-peer: MQTT source: " << line << "\n" << std::flush;
      });
  // The read callback appends every item the decoder returns to pending_, in order.
  broker_->read([this](const std::string& topic, const std::string& payload, bool) {
    for (MqttSourceItem& item : decoder_.on_message(topic, payload))
      pending_.push_back(std::move(item));
  });
  const MqttBrokerAddress where = parse_mqtt_url(o.url);
  notes << "reading aircraft from the MQTT broker at " << where.host << ":" << where.port << " ("
        << o.fleet.prefix << "+/position, route and status)\n"
        << std::flush;
}

void MqttSource::handle_events() {
  broker_->tick(SteadyClock::now());
  // Giving up is the only case that throws; lost connections stay inside the broker's retrying.
  if (broker_->gave_up()) throw PeerNetworkError(broker_->last_error());
}

std::optional<FeedItem> MqttSource::receive(std::uint8_t* buffer, std::size_t size,
                                            int timeout_ms) {
  if (!broker_ || closed_) return std::nullopt;
  // Queued items are handed out before the broker is polled again; an empty queue polls once, then
  // waits at most timeout_ms and polls a second time if the wait reports activity.
  if (pending_.empty()) {
    handle_events();
    if (pending_.empty() && broker_->wait(std::chrono::milliseconds(timeout_ms))) handle_events();
  }
  if (pending_.empty()) return std::nullopt;
  MqttSourceItem item = std::move(pending_.front());
  pending_.pop_front();
  FeedItem out;
  out.gone = item.gone;
  out.datagram.from = item.from;
  out.datagram.wire_length = item.bytes.size();
  // A record larger than the buffer is cut: 460 bytes into a 256-byte buffer gives length 256,
  // wire_length 460 and truncated true. Gone items have no bytes, so length is 0.
  out.datagram.length = std::min(size, item.bytes.size());
  out.datagram.truncated = out.datagram.length < item.bytes.size();
  out.datagram.received_unix_s = unix_time_now();
  std::copy_n(item.bytes.begin(), out.datagram.length, buffer);
  return out;
}

std::string MqttSource::silence_hint() const {
  const MqttSourceCounters& c = decoder_.counters();
  // Messages that arrived but were ignored explain the silence better than a question about the
  // relay.
  if (c.ignored > 0) {
    return std::to_string(c.ignored) +
           " messages came on the aircraft's topics, none of them what a relay publishes "
           "(the last: " +
           c.last_ignored + ").";
  }
  std::string hint = "Is a relay publishing to this broker under the prefix \"" +
                     options_.connection.fleet.prefix + "\" (relay --mqtt)";
  if (broker_ && !broker_->connected()) hint += ", and is the broker there";
  return hint + "?";
}

void MqttSource::finish(const Stream&, double) {
  // Disconnects cleanly; a reader has nothing to publish on the way out.
  if (broker_) broker_->close();
  // Once closed, receive() returns nothing even though broker_ still exists.
  closed_ = true;
}

std::string MqttSource::status() const {
  const MqttSourceCounters& c = decoder_.counters();
  std::string s = count_of(c.positions, "position", "positions") + ", " +
                  count_of(c.routes, "route", "routes") + ", " + std::to_string(c.offline) +
                  " gone offline, " + std::to_string(c.ignored) + " ignored";
  if (c.ignored > 0) s += " (last " + c.last_ignored + ")";
  if (broker_ && broker_->counters().messages_dropped > 0)
    s += ", " + std::to_string(broker_->counters().messages_dropped) + " dropped unread";
  // Closed takes precedence over the connection's own state.
  s += closed_ ? ", closed" : broker_ && broker_->connected() ? ", connected" : ", not connected";
  return s;
}

nlohmann::json MqttSource::counters() const {
  const MqttSourceCounters& c = decoder_.counters();
  return {{"positions", c.positions},
          {"routes", c.routes},
          {"offline", c.offline},
          {"ignored", c.ignored},
          {"last_ignored", c.last_ignored},
          {"forgotten", c.forgotten},
          {"dropped", broker_ ? broker_->counters().messages_dropped : 0},
          {"connected", !closed_ && broker_ && broker_->connected()},
          {"closed", closed_}};
}

}  // namespace orbitune::peer
