#include "tools/peer/mqtt_fleet.h"

#include <cmath>
#include <stdexcept>

namespace orbitune::peer {
namespace {

bool is_alnum(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// Tailno is a fixed 8-byte field padded with spaces or zeros by whatever
// wrote it; the padding is not part of the name.
std::string_view trim_padding(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.remove_suffix(1);
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  return s;
}

}  // namespace

std::string mqtt_aircraft_id(std::string_view tailno, std::string_view source_address) {
  std::string id;
  tailno = trim_padding(tailno);
  if (tailno.empty()) tailno = "unnamed";
  for (char c : tailno) id += is_alnum(c) || c == '-' ? c : '-';
  id += '_';
  for (char c : source_address) id += is_alnum(c) || c == '.' ? c : '-';
  return id;
}

MqttFleet::MqttFleet(MqttFleetOptions options) : options_(std::move(options)) {
  if (options_.prefix.find_first_of("+#") != std::string::npos) {
    throw std::invalid_argument("the topic prefix may not hold '+' or '#': " + options_.prefix);
  }
  double rate = options_.position_rate_hz;
  // Below this the interval would overflow the clock's nanoseconds; nobody
  // wants a position less than once in 1000 s anyway.
  if (std::isnan(rate) || (rate > 0 && rate < 0.001)) {
    throw std::invalid_argument("a position rate is 0.001 Hz or more, or 0 for every packet");
  }
  if (rate > 0) {
    position_interval_ = std::chrono::duration_cast<MqttClock::duration>(
        std::chrono::duration<double>(1.0 / options_.position_rate_hz));
  }
}

MqttMessage MqttFleet::status(const Aircraft& a) const {
  return {a.id, topic(a.id, "status"), a.online ? "online" : "offline", 1, true};
}

MqttMessage MqttFleet::route(const Aircraft& a) const {
  return {a.id, topic(a.id, "route"), a.route, 1, true};
}

void MqttFleet::heard(Aircraft& a, MqttClock::time_point now, std::vector<MqttMessage>& out) {
  a.last_packet = now;
  if (a.online || a.id.empty()) return;
  a.online = true;
  out.push_back(status(a));
  if (!a.route.empty()) out.push_back(route(a));
}

void MqttFleet::send_position(Aircraft& a, const nlohmann::json& position,
                              MqttClock::time_point now, std::vector<MqttMessage>& out) {
  out.push_back({a.id, topic(a.id, "position"),
                 position.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), 0,
                 false});
  a.last_position_sent = now;
  a.position_held = false;
  a.held_position = nullptr;
}

std::vector<MqttMessage> MqttFleet::on_position(const std::string& source_address,
                                                std::string_view tailno,
                                                const nlohmann::json& position,
                                                MqttClock::time_point now) {
  std::vector<MqttMessage> out;
  Aircraft& a = by_source_[source_address];
  std::string id = mqtt_aircraft_id(tailno, source_address);
  if (id != a.id) {
    // A new Tailno on the same simulator is another aircraft loaded: the old
    // name's topics say it has gone, and the new one starts afresh (the plan
    // stays, since it belongs to the simulator's GPS, not to the aircraft).
    if (!a.id.empty()) {
      if (a.online) {
        a.online = false;
        out.push_back(status(a));
      }
      source_by_id_.erase(a.id);
    }
    a.id = id;
    a.online = false;
    a.last_position_sent.reset();
    source_by_id_[id] = source_address;
  }
  heard(a, now, out);
  if (!a.last_position_sent || now - *a.last_position_sent >= position_interval_) {
    send_position(a, position, now, out);
  } else {
    // Most packets at full rate end here, replaced by the next one before
    // they are due: a copy costs about half of what serialising would.
    a.held_position = position;
    a.position_held = true;
  }
  return out;
}

std::vector<MqttMessage> MqttFleet::on_route(const std::string& source_address,
                                             const nlohmann::json& plan,
                                             MqttClock::time_point now) {
  std::vector<MqttMessage> out;
  Aircraft& a = by_source_[source_address];
  // Names come from the network: bytes that are not UTF-8 are replaced
  // rather than throw.
  std::string text = plan.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  bool changed = text != a.route;
  a.route = std::move(text);
  bool was_online = a.online;
  heard(a, now, out);
  // Coming back online already republished the plan.
  if (changed && was_online) out.push_back(route(a));
  return out;
}

std::vector<MqttMessage> MqttFleet::tick(MqttClock::time_point now) {
  std::vector<MqttMessage> out;
  for (auto& [source, a] : by_source_) {
    if (!a.online) continue;
    if (now - a.last_packet >= options_.offline_after) {
      a.online = false;
      a.position_held = false;
      a.held_position = nullptr;
      out.push_back(status(a));
      continue;
    }
    if (a.position_held && now - *a.last_position_sent >= position_interval_) {
      send_position(a, a.held_position, now, out);
    }
  }
  return out;
}

std::vector<MqttMessage> MqttFleet::retained_state(const std::string& aircraft) const {
  std::vector<MqttMessage> out;
  auto source = source_by_id_.find(aircraft);
  if (source == source_by_id_.end()) return out;
  const Aircraft& a = by_source_.at(source->second);
  out.push_back(status(a));
  if (!a.route.empty()) out.push_back(route(a));
  return out;
}

std::vector<MqttMessage> MqttFleet::all_offline() {
  std::vector<MqttMessage> out;
  for (auto& [source, a] : by_source_) {
    if (!a.online) continue;
    a.online = false;
    out.push_back(status(a));
  }
  return out;
}

std::optional<std::string> MqttFleet::command_target(std::string_view topic) const {
  constexpr std::string_view leaf = "/command";
  const std::string& prefix = options_.prefix;
  if (topic.size() <= prefix.size() + leaf.size() || !topic.starts_with(prefix) ||
      !topic.ends_with(leaf)) {
    return std::nullopt;
  }
  std::string_view id = topic.substr(prefix.size(), topic.size() - prefix.size() - leaf.size());
  if (id.find('/') != std::string_view::npos) return std::nullopt;
  return std::string(id);
}

std::optional<std::string> MqttFleet::source_of(const std::string& aircraft) const {
  auto it = source_by_id_.find(aircraft);
  if (it == source_by_id_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> MqttFleet::aircraft() const {
  std::vector<std::string> ids;
  for (const auto& [id, source] : source_by_id_) ids.push_back(id);
  return ids;
}

}  // namespace orbitune::peer
