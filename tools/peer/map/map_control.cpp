#include "tools/peer/map/map_control.h"

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <ostream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "protocol/little_endian.h"
#include "tools/common/ascii_lower.h"
#include "tools/common/counted.h"
#include "tools/peer/command/command.h"
#include "tools/peer/stream/position_json.h"
#include "tools/peer/system/secure_random.h"
#include "tools/peer/system/steady_time.h"

namespace orbitune::peer {

namespace {

constexpr std::size_t kKeyBytes = 16;  // 128 bits
constexpr std::size_t kMaxBody = 8 * 1024;
// Commands awaiting their report, over every aircraft: with the per-aircraft
// rate and the wait this is a few aircraft's worth; the rest are refused
// rather than kept without bound.
constexpr std::size_t kMaxPending = 256;
// Rate windows of this many addresses or aircraft are kept at most; older
// ones go first, and one past its second holds nothing anyway.
constexpr std::size_t kMaxWindows = 1024;

// Both strings are read to the end of the secret's length whatever they
// hold, so the time taken says nothing of how much of a guess was right.
bool same_secret(std::string_view secret, std::string_view given) {
  unsigned difference = given.size() == secret.size() ? 0u : 1u;
  for (std::size_t i = 0; i < secret.size(); ++i) {
    const char g = i < given.size() ? given[i] : '\0';
    difference |= static_cast<unsigned char>(secret[i] ^ g);
  }
  return difference == 0;
}

ControlReply refuse(int status, std::string why) {
  return {status, {{"error", std::move(why)}}};
}

}  // namespace

struct MapControl::Impl {
  // The commands accepted in the last second from one browser or to one
  // aircraft.
  struct Window {
    std::deque<SteadyClock::time_point> times;

    void drop_before(SteadyClock::time_point at) {
      while (!times.empty() && times.front() <= at - std::chrono::seconds(1)) times.pop_front();
    }
  };

  struct Pending {
    std::uint64_t id = 0;
    std::string aircraft;
    std::vector<Echo> echoes;
    SteadyClock::time_point sent_at;
  };

  explicit Impl(MapControlOptions o) : options(std::move(o)) {}

  MapControlOptions options;
  std::string key;
  std::function<void(const nlohmann::json&)> publish;

  mutable std::mutex mutex;
  std::set<std::string, std::less<>> heard;  // aircraft commands may go to
  std::map<std::string, Window, std::less<>> by_client, by_aircraft;
  std::deque<Pending> pending;  // oldest first
  std::uint64_t next_id = 1;
  MapControlCounters counters;

  SteadyClock::time_point now() const {
    return options.clock ? options.clock() : SteadyClock::now();
  }

  // True, and the command counted in both windows, when neither is full.
  bool within_rate(const std::string& client, const std::string& aircraft,
                   SteadyClock::time_point at) {
    for (auto* windows : {&by_client, &by_aircraft}) {
      if (windows->size() >= kMaxWindows) {
        for (auto it = windows->begin(); it != windows->end();) {
          it->second.drop_before(at);
          it = it->second.times.empty() ? windows->erase(it) : std::next(it);
        }
      }
    }
    Window& c = by_client[client];
    Window& a = by_aircraft[aircraft];
    c.drop_before(at);
    a.drop_before(at);
    const auto limit = static_cast<std::size_t>(std::max(options.commands_per_second, 0));
    if (c.times.size() >= limit || a.times.size() >= limit) return false;
    c.times.push_back(at);
    a.times.push_back(at);
    return true;
  }

  void log_command(const ControlRequest& request, const std::string& aircraft,
                   const nlohmann::json& settings, std::uint64_t id) const {
    if (options.log == nullptr) return;
    const std::string time = utc_timestamp(unix_time_now());
    std::string line;
    if (options.json_log) {
      line = json_line({{"time", time},
                        {"control",
                         {{"id", id},
                          {"client", request.client},
                          {"aircraft", aircraft},
                          {"settings", settings}}}});
    } else {
      line = time + " control: " + request.client + " commands " + aircraft + ": " +
             json_line(settings);
    }
    line += '\n';
    options.log->write(line.data(), static_cast<std::streamsize>(line.size()));
    options.log->flush();
  }

  ControlReply command(const ControlRequest& request) {
    if (request.body.size() > kMaxBody) return refuse(413, "the request is too long");
    nlohmann::json body;
    try {
      std::istringstream text(request.body);
      body = parse_json_text(text);
    } catch (const std::invalid_argument& e) {
      return refuse(400, e.what());
    }
    if (!body.is_object() || !body.contains("aircraft") || !body["aircraft"].is_string() ||
        !body.contains("settings")) {
      return refuse(400, "expected {\"aircraft\": \"a.b.c.d:port\", \"settings\": {...}}");
    }
    const std::string aircraft = body["aircraft"].get<std::string>();
    {
      std::lock_guard lock(mutex);
      if (heard.find(aircraft) == heard.end())
        return refuse(404, "no aircraft " + aircraft.substr(0, 40) + " reports to this map");
    }
    PositionImage image = new_command_image();
    std::vector<std::string> notes;
    std::vector<Echo> echoes;
    try {
      apply_command_options(read_settings_json(body["settings"], notes), image);
      std::vector<std::string> unconfirmable;
      echoes = echoes_of(image, unconfirmable);
      if (!unconfirmable.empty()) {
        throw std::invalid_argument("no report carries " + unconfirmable.front() +
                                    " back, so the command could not be confirmed");
      }
    } catch (const std::invalid_argument& e) {
      return refuse(400, e.what());
    }
    const Endpoint module = parse_endpoint(aircraft, kProtocolPort);

    std::uint64_t id = 0;
    {
      std::lock_guard lock(mutex);
      const SteadyClock::time_point at = now();
      if (pending.size() >= kMaxPending)
        return refuse(429, "too many commands await their report; try again in a few seconds");
      if (!within_rate(request.client, aircraft, at)) {
        ++counters.refused_rate;
        return refuse(429, "more than " + std::to_string(options.commands_per_second) +
                               " commands a second from this browser or to this aircraft");
      }
      id = next_id++;
      // Kept before it is sent, so that a report arriving at once finds it.
      pending.push_back({id, aircraft, echoes, at});
    }
    try {
      if (options.send) options.send(module, image);
    } catch (const PeerNetworkError& e) {
      std::lock_guard lock(mutex);
      std::erase_if(pending, [id](const Pending& p) { return p.id == id; });
      ++counters.not_sent;
      return refuse(502, e.what());
    }
    std::lock_guard lock(mutex);
    // Under the lock, so that lines of two serving threads never mix.
    log_command(request, aircraft, body["settings"], id);
    ++counters.accepted;
    nlohmann::json fields = nlohmann::json::object();
    for (const auto& [name, value] : marked_fields(image)) fields[name] = value;
    nlohmann::json waiting = nlohmann::json::array();
    for (const Echo& e : echoes) waiting.push_back(e.what);
    return {202, {{"id", id}, {"fields", fields}, {"waiting_for", waiting}, {"notes", notes}}};
  }
};

MapControl::MapControl(MapControlOptions options)
    : impl_(std::make_unique<Impl>(std::move(options))) {
  impl_->key = impl_->options.key.empty() ? secure_random_hex(kKeyBytes) : impl_->options.key;
}

MapControl::~MapControl() = default;

const std::string& MapControl::key() const {
  return impl_->key;
}

void MapControl::on_outcome(std::function<void(const nlohmann::json&)> publish) {
  impl_->publish = std::move(publish);
}

ControlReply MapControl::handle(const ControlRequest& request) {
  Impl& d = *impl_;
  // A page elsewhere may post to this address; its browser names that page's
  // origin, which is not the one the map's page was loaded from.
  if (request.origin_count > 1 ||
      (request.origin && ascii_lower(*request.origin) != "http://" + ascii_lower(request.host))) {
    std::lock_guard lock(d.mutex);
    ++d.counters.refused_origin;
    return refuse(403, "this request comes from another page than the map's");
  }
  if (request.key_count != 1 || !request.key || !same_secret(d.key, *request.key)) {
    std::lock_guard lock(d.mutex);
    ++d.counters.refused_key;
    return refuse(403, std::string("no valid secret in ") + kControlKeyHeader +
                           ": open the address with #key=... that the map printed");
  }
  ControlReply reply = d.command(request);
  if (reply.status == 400 || reply.status == 404 || reply.status == 413) {
    std::lock_guard lock(d.mutex);
    ++d.counters.refused_invalid;
  }
  return reply;
}

void MapControl::on_position(std::string_view aircraft, const PositionPacket& packet) {
  Impl& d = *impl_;
  std::vector<nlohmann::json> outcomes;
  {
    std::lock_guard lock(d.mutex);
    if (d.heard.find(aircraft) == d.heard.end()) d.heard.emplace(aircraft);
    const SteadyClock::time_point at = d.now();
    for (auto it = d.pending.begin(); it != d.pending.end();) {
      // Every setting in one report, as `send --confirm` asks.
      if (it->aircraft != aircraft || !std::all_of(it->echoes.begin(), it->echoes.end(),
                                                   [&](const Echo& e) { return e.seen(packet); })) {
        ++it;
        continue;
      }
      nlohmann::json seen = nlohmann::json::array();
      for (const Echo& e : it->echoes) seen.push_back(e.what);
      outcomes.push_back({{"id", it->id},
                          {"aircraft", it->aircraft},
                          {"state", "done"},
                          {"seen", seen},
                          {"seconds", std::chrono::duration<double>(at - it->sent_at).count()}});
      ++d.counters.confirmed;
      it = d.pending.erase(it);
    }
  }
  if (d.publish) {
    for (const auto& o : outcomes) d.publish(o);
  }
}

void MapControl::forget(std::string_view aircraft) {
  std::lock_guard lock(impl_->mutex);
  if (const auto it = impl_->heard.find(aircraft); it != impl_->heard.end()) impl_->heard.erase(it);
}

void MapControl::expire() {
  Impl& d = *impl_;
  std::vector<nlohmann::json> outcomes;
  {
    std::lock_guard lock(d.mutex);
    const SteadyClock::time_point at = d.now();
    while (!d.pending.empty() && at - d.pending.front().sent_at >= d.options.confirm_within) {
      const Impl::Pending& p = d.pending.front();
      nlohmann::json waited = nlohmann::json::array();
      for (const Echo& e : p.echoes) waited.push_back(e.what);
      outcomes.push_back(
          {{"id", p.id}, {"aircraft", p.aircraft}, {"state", "not_reported"}, {"waited", waited}});
      ++d.counters.not_reported;
      d.pending.pop_front();
    }
  }
  if (d.publish) {
    for (const auto& o : outcomes) d.publish(o);
  }
}

MapControlCounters MapControl::counters() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->counters;
}

nlohmann::json control_settings_json() {
  nlohmann::json out = nlohmann::json::array();
  for (const Setting& s : command_settings()) {
    nlohmann::json choices = nlohmann::json::array();
    for (const Choice& c : s.choices) choices.push_back(c.word);
    out.push_back({{"name", s.name},
                   {"value_name", s.value_name},
                   {"help", s.help},
                   {"choices", std::move(choices)}});
  }
  return out;
}

namespace {

class ControlOutput final : public StreamOutput {
 public:
  explicit ControlOutput(MapControl& control) : control_(control) {}
  void on_position(const SourceState& source, const PositionPacket& packet, const PositionImage&,
                   double) override {
    control_.on_position(source.name, packet);
  }
  void on_route(const SourceState&, const RoutePacket&, const FlightPlan*, double) override {}
  void on_stale(const SourceState&, double) override {}
  void on_forget(const SourceState& source) override { control_.forget(source.name); }
  void tick(const Stream&, double) override { control_.expire(); }
  void finish(const Stream&, double) override {}
  std::string status() const override {
    const MapControlCounters c = control_.counters();
    return "control: " + count_of(c.accepted, "command", "commands") + " sent, " +
           std::to_string(c.confirmed) + " reported back, " + std::to_string(c.not_reported) +
           " not; refused: " + std::to_string(c.refused_key) + " without the secret, " +
           std::to_string(c.refused_origin) + " from other pages, " +
           std::to_string(c.refused_rate) + " over the rate, " + std::to_string(c.refused_invalid) +
           " invalid";
  }
  nlohmann::json counters() const override {
    const MapControlCounters c = control_.counters();
    return {{"commands", c.accepted},
            {"confirmed", c.confirmed},
            {"not_reported", c.not_reported},
            {"refused_key", c.refused_key},
            {"refused_origin", c.refused_origin},
            {"refused_rate", c.refused_rate},
            {"refused_invalid", c.refused_invalid},
            {"not_sent", c.not_sent}};
  }

 private:
  MapControl& control_;
};

}  // namespace

std::unique_ptr<StreamOutput> make_control_output(MapControl& control) {
  return std::make_unique<ControlOutput>(control);
}

}  // namespace orbitune::peer
