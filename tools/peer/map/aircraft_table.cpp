#include "tools/peer/map/aircraft_table.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <utility>

#include "tools/peer/stream/position_json.h"
#include "tools/peer/system/secure_random.h"

namespace orbitune::peer {

namespace {

// Route messages kept for streams that fall behind and for replays. A plan of
// at most 100 waypoints takes two messages a report, and the page needs a
// report's messages in order from its segment 0; four keep the last whole
// report even while the next one is half sent.
constexpr std::size_t kRouteMessagesKept = 4;

// Outcomes of commands kept for streams that fall behind: a page that misses
// one shows its command as not reported back.
constexpr std::size_t kCommandOutcomesKept = 32;

constexpr std::size_t kPositionEventReserve = 2048;
constexpr std::size_t kBriefEventReserve = 320;

// One Server-Sent Event.
void append_event(std::string& out, std::string_view name, std::string_view data) {
  out.append("event: ").append(name).append("\ndata: ").append(data).append("\n\n");
}

std::string aircraft_json(std::string_view id) {
  return json_line({{"from", id}});
}

}  // namespace

AircraftTable::AircraftTable(std::size_t max_aircraft,
                             std::function<SteadyClock::time_point()> clock)
    : max_aircraft_(max_aircraft), clock_(std::move(clock)), instance_(secure_random_hex(4)) {}

AircraftTable::Aircraft* AircraftTable::find_or_add(std::string_view id) {
  if (const auto it = aircraft_.find(id); it != aircraft_.end()) return &it->second;
  if (aircraft_.size() >= max_aircraft_) {
    ++counters_.aircraft_refused;
    status_seq_ = ++seq_;
    return nullptr;
  }
  Aircraft& a = aircraft_[std::string(id)];
  in_order_.push_back(&a);
  a.id = id;
  counters_.aircraft = aircraft_.size();
  counters_.aircraft_peak = std::max(counters_.aircraft_peak, counters_.aircraft);
  status_seq_ = ++seq_;
  return &a;
}

void AircraftTable::erase(Table::iterator it) {
  counters_.trail_points -= it->second.trail.size();
  in_order_.erase(std::find(in_order_.begin(), in_order_.end(), &it->second));
  aircraft_.erase(it);
  counters_.aircraft = aircraft_.size();
  ++counters_.forgotten;
  roster_seq_ = status_seq_ = ++seq_;
}

bool AircraftTable::keep_position(std::string_view id, const PositionImage& image,
                                  double received_unix_s, double lat, double lon) {
  Aircraft* a = find_or_add(id);
  if (a == nullptr) return false;
  a->position_seq = ++seq_;
  a->position_at = now();
  extend_trail(*a, lat, lon, a->position_at);
  // Copied into the same place each time: the event's text is made from it
  // only when a page is sent it (position_event).
  a->position.seq = a->position_seq;
  a->position.image = image;
  a->position.received_unix_s = received_unix_s;
  ++counters_.positions;
  return true;
}

void AircraftTable::extend_trail(Aircraft& a, double lat, double lon, SteadyClock::time_point at) {
  if (!std::isfinite(lat) || !std::isfinite(lon)) return;
  while (!a.trail.empty() && at - a.trail.front().at > std::chrono::seconds(kMapTrailSeconds)) {
    a.trail.pop_front();
    --counters_.trail_points;
  }
  if (!a.trail.empty() && at - a.trail.back().at < std::chrono::milliseconds(kMapTrailSpacingMs))
    return;
  a.trail.push_back({lat, lon, at});
  ++counters_.trail_points;
}

bool AircraftTable::keep_route(std::string_view id, std::string message) {
  Aircraft* a = find_or_add(id);
  if (a == nullptr) return false;
  if (a->routes.size() == kRouteMessagesKept) a->routes.pop_front();
  a->routes.push_back({++seq_, std::move(message)});
  ++counters_.routes;
  return true;
}

bool AircraftTable::mark_stale(std::string_view id) {
  const auto it = aircraft_.find(id);
  if (it == aircraft_.end() || it->second.position_seq == 0 || it->second.is_stale()) return false;
  it->second.stale_seq = ++seq_;
  it->second.stale_at = now();
  ++counters_.stale;
  return true;
}

bool AircraftTable::forget(std::string_view id) {
  const auto it = aircraft_.find(id);
  if (it == aircraft_.end()) return false;
  erase(it);
  return true;
}

bool AircraftTable::expire() {
  bool any = false;
  const SteadyClock::time_point at = now();
  for (auto it = aircraft_.begin(); it != aircraft_.end();) {
    const Aircraft& a = it->second;
    if (a.is_stale() && at - a.stale_at >= std::chrono::seconds(kMapForgetStaleAfterSeconds)) {
      erase(it++);
      any = true;
    } else {
      ++it;
    }
  }
  return any;
}

bool AircraftTable::set_left_out(std::uint64_t reports) {
  if (left_out_by_stream_ == reports) return false;
  left_out_by_stream_ = reports;
  status_seq_ = ++seq_;
  return true;
}

bool AircraftTable::set_replay_status(nlohmann::json status) {
  if (replay_status_ == status) return false;
  replay_status_ = std::move(status);
  status_seq_ = ++seq_;
  return true;
}

void AircraftTable::keep_command_outcome(std::string outcome) {
  if (command_outcomes_.size() == kCommandOutcomesKept) command_outcomes_.pop_front();
  command_outcomes_.push_back({++seq_, std::move(outcome)});
}

// A position report as the pages are sent it. Reports arrive at the modules'
// rate but a page is sent at most kMapUpdatesPerSecond of each aircraft's, so
// a report is kept as the record its module sent and turned into an event's
// text (straight from the record, with no JSON object between) only by the
// first write that sends it: most are overtaken before then and never are,
// and none is made twice. Each text keeps its buffer from report to report,
// so none of this allocates once an aircraft has been sent a few times.
const std::string& AircraftTable::position_event(Report& r, std::string_view from, bool brief) {
  Report::Text& t = brief ? r.brief : r.whole;
  if (t.seq == r.seq) return t.event;
  t.seq = r.seq;
  t.event.clear();
  t.event.reserve(brief ? kBriefEventReserve : kPositionEventReserve);
  t.event.append("event: ").append(brief ? "track" : "position").append("\ndata: ");
  if (brief) {
    append_brief_position_json(t.event, r.image.data(), from, r.received_unix_s);
  } else {
    append_position_json(t.event, r.image.data(), from, r.received_unix_s);
  }
  t.event.append("\n\n");
  return t.event;
}

std::string AircraftTable::status_json() const {
  nlohmann::json status = {{"aircraft", aircraft_.size()},
                           {"max_aircraft", max_aircraft_},
                           {"left_out", left_out_by_stream_ + counters_.aircraft_refused}};
  if (!replay_status_.is_null()) status["replay"] = replay_status_;
  return json_line(status);
}

std::string AircraftTable::roster_json() const {
  nlohmann::json ids = nlohmann::json::array();
  for (const auto& [id, a] : aircraft_) ids.push_back(id);
  return json_line({{"aircraft", std::move(ids)}});
}

std::string AircraftTable::trail_json(const Aircraft& a, SteadyClock::time_point at) const {
  nlohmann::json points = nlohmann::json::array();
  for (const TrailPoint& p : a.trail) {
    points.push_back(
        {p.lat, p.lon, std::chrono::duration_cast<std::chrono::milliseconds>(at - p.at).count()});
  }
  return json_line({{"from", a.id}, {"points", std::move(points)}});
}

// Which aircraft are gone, then each aircraft's news in the order they were
// first heard. Of a position only the newest is sent; of the route messages,
// those still kept. A replay to a stream just opened also carries each trail
// and says how old each position is, so a browser opened long after the last
// report does not show it as fresh.
//
// Written under the server's lock straight into a buffer each stream keeps:
// with hundreds of aircraft a write is hundreds of kilobytes, several times a
// second for every page, and copying it costs less than sharing the kept
// texts with the streams (every share a count that twenty threads would pass
// back and forth).
//
// The last event of the write carries its id (the line before its name): a
// page that reopens its stream (to follow another aircraft, or after the
// connection broke) names it and is sent only what changed after it.
void AircraftTable::write_events_after(std::uint64_t seen, bool replay, const StreamView& view,
                                       std::string& out) {
  const SteadyClock::time_point at = now();
  std::size_t last_event = out.size();
  const auto event = [&](std::string_view name, std::string_view data) {
    last_event = out.size();
    append_event(out, name, data);
  };
  if (roster_seq_ > seen || (replay && !aircraft_.empty())) event("roster", roster_json());
  for (Aircraft* a : in_order_) {
    for (const Message& r : a->routes) {
      if (r.seq > seen) event("route", r.data);
    }
    if (replay && !a->trail.empty()) event("trail", trail_json(*a, at));
    const bool followed = view.brief && a->id == view.follow;
    const bool news = a->position_seq > seen;
    // A page that now follows an aircraft is sent its report whole, though
    // it has it brief already.
    const bool again = !news && followed && view.resumed && a->position_seq != 0;
    if (news || again) {
      // Before the position, so a page never takes it for fresh.
      if (replay || again) {
        const auto age =
            std::chrono::duration_cast<std::chrono::milliseconds>(at - a->position_at).count();
        event("age", json_line({{"from", a->id}, {"ms", age}}));
      }
      last_event = out.size();
      out += position_event(a->position, a->id, view.brief && !followed);
    }
    if (a->is_stale() && a->stale_seq > seen) event("stale", aircraft_json(a->id));
  }
  if (status_seq_ > seen) event("status", status_json());
  // Only news: a page that opens has sent no command yet.
  for (const Message& c : command_outcomes_) {
    if (!replay && c.seq > seen) event("command", c.data);
  }
  if (last_event < out.size()) out.insert(last_event, "id: " + event_id(seq_) + "\n");
}

// "<instance>-<seq>": the instance tells a stream of this server from one of
// a server that ran before it on the same port, whose numbers mean nothing
// here.
std::string AircraftTable::event_id(std::uint64_t at) const {
  return instance_ + "-" + std::to_string(at);
}

std::optional<std::uint64_t> AircraftTable::resume_point(std::string_view id) const {
  if (id.size() <= instance_.size() + 1 || id.substr(0, instance_.size()) != instance_ ||
      id[instance_.size()] != '-')
    return std::nullopt;
  std::uint64_t at = 0;
  const std::string_view digits = id.substr(instance_.size() + 1);
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), at);
  if (error != std::errc() || end != digits.data() + digits.size() || at > seq_)
    return std::nullopt;
  return at;
}

}  // namespace orbitune::peer
