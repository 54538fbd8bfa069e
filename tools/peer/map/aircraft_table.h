// What the live map keeps of every aircraft, and the events a page is sent of
// it. For each aircraft only the newest position and staleness, the last few
// route messages and a thinned trail of the last minutes are kept: a browser
// that falls behind skips to the present instead of queueing a backlog, and a
// browser that connects gets the present, trail included, at once.
//
// Every change is numbered (seq), and a stream remembers the number it has
// seen: what it is sent next is only what changed after it. The table does
// not lock; the server holds its lock around every call.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/peer/map/map_server.h"
#include "tools/peer/stream/datagram.h"
#include "tools/peer/system/steady_time.h"

namespace orbitune::peer {

// What one event stream is sent besides what every stream is.
struct StreamView {
  // A page says which aircraft it follows (`/events?follow=ID`, ID empty for
  // none): it is sent the whole reports of that one and brief ones of the
  // rest. A stream that names none (a script, curl) gets every report whole.
  bool brief = false;
  std::string follow;
  // A page that changed the aircraft it follows reopens its stream from
  // where the last one ended (`since`, or the browser's Last-Event-ID): the
  // aircraft now followed is sent whole at once, though its position is not
  // news.
  bool resumed = false;
};

class AircraftTable {
 public:
  // At most `max_aircraft` kept at once; `clock` times the positions' ages,
  // the trails and the forgetting (the steady clock when empty).
  AircraftTable(std::size_t max_aircraft, std::function<SteadyClock::time_point()> clock);

  // Each change returns whether the pages have news of it: false when it
  // changed nothing, or named a new aircraft beyond max_aircraft (refused
  // and counted).
  //
  // The newest report, as the record its module sent, and a trail thinned to
  // one point per kMapTrailSpacingMs and to the last kMapTrailSeconds, so
  // never more than kMapTrailPoints. A position that is not finite is
  // reported but leaves the trail as it is.
  bool keep_position(std::string_view id, const PositionImage& image, double received_unix_s,
                     double lat, double lon);
  // A route message's JSON text, "from" included.
  bool keep_route(std::string_view id, std::string message);
  // Once, after a position: pages keep the aircraft greyed until its next.
  bool mark_stale(std::string_view id);
  bool forget(std::string_view id);
  // Forgets the aircraft stale for kMapForgetStaleAfterSeconds.
  bool expire();
  bool set_left_out(std::uint64_t reports);
  bool set_replay_status(nlohmann::json status);
  // A command's outcome, as JSON text: sent to every stream open now.
  void keep_command_outcome(std::string outcome);

  // Everything a stream that has seen up to `seen` is missing, appended to
  // `out` as the text of one write (see the .cpp). `replay`: the stream has
  // just opened and is sent the present whole, trails and ages included.
  void write_events_after(std::uint64_t seen, bool replay, const StreamView& view,
                          std::string& out);
  // The number of the newest change; a stream that was sent a write has
  // seen up to it.
  std::uint64_t seq() const { return seq_; }
  // The change a reopened stream saw last, from the id its last event
  // carried; nullopt when the id is not one of this table's, or not yet
  // given.
  std::optional<std::uint64_t> resume_point(std::string_view event_id) const;

  // Besides the table's own figures, the server keeps those of its streams
  // here, under the same lock.
  MapServerCounters& counters() { return counters_; }
  const MapServerCounters& counters() const { return counters_; }

 private:
  struct TrailPoint {
    double lat, lon;
    SteadyClock::time_point at;
  };
  struct Message {
    std::uint64_t seq = 0;
    std::string data;
  };
  // A position report as the pages are sent it (see position_event).
  struct Report {
    std::uint64_t seq = 0;  // the position_seq of the report held; 0: none
    PositionImage image{};
    double received_unix_s = 0;
    struct Text {
      std::uint64_t seq = 0;  // of the report it was made of
      std::string event;
    };
    Text whole, brief;
  };
  struct Aircraft {
    std::string id;
    std::uint64_t position_seq = 0;  // 0: no position yet
    Report position;
    SteadyClock::time_point position_at{};
    std::uint64_t stale_seq = 0;  // newer than position_seq: stale
    SteadyClock::time_point stale_at{};
    std::deque<Message> routes;  // oldest first
    std::deque<TrailPoint> trail;

    bool is_stale() const { return stale_seq > position_seq; }
  };
  using Table = std::map<std::string, Aircraft, std::less<>>;

  SteadyClock::time_point now() const { return clock_ ? clock_() : SteadyClock::now(); }
  Aircraft* find_or_add(std::string_view id);
  void erase(Table::iterator it);
  void extend_trail(Aircraft& a, double lat, double lon, SteadyClock::time_point at);
  static const std::string& position_event(Report& r, std::string_view from, bool brief);
  std::string status_json() const;
  std::string roster_json() const;
  std::string trail_json(const Aircraft& a, SteadyClock::time_point at) const;
  std::string event_id(std::uint64_t at) const;

  std::size_t max_aircraft_;
  std::function<SteadyClock::time_point()> clock_;
  const std::string instance_;
  std::uint64_t seq_ = 0;  // of the newest change of any kind
  Table aircraft_;
  // The same in the order they were first heard, which is the order the
  // pages list them in and pick the one to follow by (a map's nodes stay
  // where they are).
  std::vector<Aircraft*> in_order_;
  std::uint64_t roster_seq_ = 0;  // of the last time an aircraft was forgotten
  std::uint64_t status_seq_ = 0;  // of the last change of the counts the pages show
  std::uint64_t left_out_by_stream_ = 0;
  nlohmann::json replay_status_;          // null for a live map
  std::deque<Message> command_outcomes_;  // oldest first
  MapServerCounters counters_;
};

}  // namespace orbitune::peer
