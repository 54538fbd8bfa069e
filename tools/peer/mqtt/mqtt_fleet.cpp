#include "tools/peer/mqtt/mqtt_fleet.h"

#include <algorithm>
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
  if (options_.max_aircraft < 1) throw std::invalid_argument("at least one aircraft is published");
  if (!(options_.command_rate_hz > 0) || std::isinf(options_.command_rate_hz)) {
    throw std::invalid_argument("a command rate is a number of commands a second above 0");
  }
  if (rate > 0) {
    position_interval_ = std::chrono::duration_cast<SteadyClock::duration>(
        std::chrono::duration<double>(1.0 / options_.position_rate_hz));
  }
}

MqttMessage MqttFleet::status(const Aircraft& a) const {
  return {a.id, topic(a.id, "status"), a.online ? "online" : "offline", 1, true};
}

MqttMessage MqttFleet::route(const Aircraft& a) const {
  return {a.id, topic(a.id, "route"), a.route, 1, true};
}

MqttFleet::Aircraft& MqttFleet::entry(const std::string& source_address) {
  if (auto it = by_source_.find(source_address); it != by_source_.end()) return it->second;
  // Offline aircraft are remembered for their route and for commands, but a
  // stranger inventing senders must not grow the table: past twice the
  // online bound, the one heard longest ago goes. Online ones are at most
  // max_aircraft, so there always is an offline one to forget.
  if (by_source_.size() >= 2 * options_.max_aircraft) {
    auto oldest = by_source_.end();
    for (auto it = by_source_.begin(); it != by_source_.end(); ++it) {
      if (!it->second.online &&
          (oldest == by_source_.end() || it->second.last_packet < oldest->second.last_packet)) {
        oldest = it;
      }
    }
    if (oldest != by_source_.end()) {
      if (!oldest->second.id.empty()) source_by_id_.erase(oldest->second.id);
      by_source_.erase(oldest);
      ++counters_.forgotten;
    }
  }
  return by_source_[source_address];
}

void MqttFleet::take_offline(Aircraft& a, std::vector<MqttMessage>& out) {
  a.online = false;
  a.position_held = false;
  a.held_position = nullptr;
  out.push_back(status(a));
}

bool MqttFleet::make_room(SteadyClock::time_point now, std::vector<MqttMessage>& out) {
  Aircraft* quietest = nullptr;
  std::size_t online = 0;
  for (auto& [source, a] : by_source_) {
    if (!a.online) continue;
    ++online;
    if (quietest == nullptr || a.last_packet < quietest->last_packet) quietest = &a;
  }
  if (online < options_.max_aircraft) return true;
  // An aircraft that keeps sending is never pushed out: only one that has
  // been silent a while, which a one-packet stranger soon is.
  if (quietest == nullptr || now - quietest->last_packet < options_.claimable_after) return false;
  take_offline(*quietest, out);
  ++counters_.replaced;
  return true;
}

bool MqttFleet::heard(Aircraft& a, SteadyClock::time_point now, std::vector<MqttMessage>& out) {
  a.last_packet = now;
  if (a.online) return true;
  if (a.id.empty()) return false;
  if (!make_room(now, out)) {
    if (!a.refused) ++counters_.refused;
    a.refused = true;
    counters_.last_refused = a.id;
    return false;
  }
  a.refused = false;
  a.online = true;
  out.push_back(status(a));
  if (!a.route.empty()) out.push_back(route(a));
  return true;
}

void MqttFleet::send_position(Aircraft& a, const nlohmann::json& position,
                              SteadyClock::time_point now, std::vector<MqttMessage>& out) {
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
                                                SteadyClock::time_point now) {
  std::vector<MqttMessage> out;
  Aircraft& a = entry(source_address);
  std::string id = mqtt_aircraft_id(tailno, source_address);
  if (id != a.id) {
    // A new Tailno on the same simulator is another aircraft loaded: the old
    // name's topics say it has gone, and the new one starts afresh (the plan
    // stays, since it belongs to the simulator's GPS, not to the aircraft).
    if (!a.id.empty()) {
      if (a.online) take_offline(a, out);
      source_by_id_.erase(a.id);
    }
    a.id = id;
    a.refused = false;
    a.last_position_sent.reset();
    a.last_command.reset();
    source_by_id_[id] = source_address;
  }
  if (!heard(a, now, out)) return out;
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
                                             SteadyClock::time_point now) {
  std::vector<MqttMessage> out;
  Aircraft& a = entry(source_address);
  // Names come from the network: bytes that are not UTF-8 are replaced
  // rather than throw.
  std::string text = plan.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  bool changed = text != a.route;
  a.route = std::move(text);
  bool was_online = a.online;
  // Coming back online already republished the plan; refused, it waits.
  if (heard(a, now, out) && changed && was_online) out.push_back(route(a));
  return out;
}

std::vector<MqttMessage> MqttFleet::tick(SteadyClock::time_point now) {
  std::vector<MqttMessage> out;
  for (auto& [source, a] : by_source_) {
    if (!a.online) continue;
    if (now - a.last_packet >= options_.offline_after) {
      take_offline(a, out);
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

bool MqttFleet::take_command(const std::string& aircraft, SteadyClock::time_point now) {
  auto source = source_by_id_.find(aircraft);
  if (source == source_by_id_.end()) return false;
  Aircraft& a = by_source_.at(source->second);
  // A bucket of one second's worth of commands, refilled as time passes: a
  // pilot's burst of settings goes through, a flood does not reach the module.
  const double burst = std::max(1.0, options_.command_rate_hz);
  if (!a.last_command) {
    a.command_tokens = burst;
  } else {
    const double elapsed = std::chrono::duration<double>(now - *a.last_command).count();
    a.command_tokens =
        std::min(burst, a.command_tokens + std::max(0.0, elapsed) * options_.command_rate_hz);
  }
  a.last_command = now;
  if (a.command_tokens < 1.0) return false;
  a.command_tokens -= 1.0;
  return true;
}

bool MqttFleet::online(const std::string& aircraft) const {
  auto source = source_by_id_.find(aircraft);
  return source != source_by_id_.end() && by_source_.at(source->second).online;
}

std::size_t MqttFleet::online_count() const {
  std::size_t n = 0;
  for (const auto& [source, a] : by_source_) n += a.online ? 1 : 0;
  return n;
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
