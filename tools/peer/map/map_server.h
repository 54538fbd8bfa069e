// The live map: a small HTTP server that hands browsers the map page and a
// Server-Sent Events stream of what the peer receives.
//
// It sends the pages JSON in the shapes `watch --json` prints, so the page and
// a script reading `watch --json` see the same fields. Every
// aircraft is kept apart by its sender ("from"). For each one only the newest
// position and staleness, the last few route messages and a thinned trail of
// the last minutes are kept: a browser that falls behind skips to the present
// instead of queueing a backlog, and a browser that connects gets the present,
// trail included, at once. A page is sent whole reports only of the aircraft
// it follows and brief ones of the rest: with hundreds of aircraft the whole
// reports would be most of the server's work.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "tools/peer/stream/stream.h"

namespace orbitune::peer {

// Each event stream is written at most this many times a second, each time
// with the newest state of every aircraft that changed since the last write:
// a browser draws a few updates a second of each aircraft however fast the
// modules report, and the server's work per browser does not grow with the
// rate of the reports.
inline constexpr int kMapUpdatesPerSecond = 4;

// Each aircraft's trail: its positions of the last five minutes, one a second
// at most, so at most kMapTrailPoints of them whatever the report rate.
inline constexpr int kMapTrailSeconds = 300;
inline constexpr int kMapTrailSpacingMs = 1000;
inline constexpr std::size_t kMapTrailPoints = kMapTrailSeconds * 1000 / kMapTrailSpacingMs + 1;

// An aircraft stale for this long is forgotten even when the stream still
// keeps it: by then its trail has run out too.
inline constexpr int kMapForgetStaleAfterSeconds = 300;

class MapControl;

struct MapServerOptions {
  std::string address = "127.0.0.1";  // 0.0.0.0 exposes the map to the network
  int port = 8080;                    // 0: a port of the system's choosing
  std::string tiles;                  // raster tile URL template ({z}/{x}/{y}); empty: none
  std::string tiles_attribution;      // shown with the tiles, as their licence asks
  // Names besides localhost and the addresses listened on that browsers may
  // use for the map (a request naming any other host is refused, 421).
  std::vector<std::string> allowed_hosts;
  // Event streams served at once; one more is refused with 503 so the
  // threads left can still serve the page to everyone else.
  int max_event_streams = 32;
  // A comment is sent on an idle stream this often, so a browser that went
  // away is noticed and its thread freed even when nothing is published.
  std::chrono::milliseconds keep_alive = std::chrono::seconds(1);
  // Aircraft kept at once; a new one beyond them is refused and counted. The
  // stream in front of the map keeps no more senders than this.
  std::size_t max_aircraft = kDefaultMaxSenders;
  // The aircraft (senders, "a.b.c.d:port") a page follows by itself, the
  // first of them that reports; empty: the first aircraft heard. With any
  // given, a page follows another aircraft only when its user chooses it.
  std::vector<std::string> follow_first;
  // The clock of the positions' ages, the trails and the forgetting; the
  // steady clock when empty. It is called from the serving threads until the
  // server stops. The rate of the event streams is always timed by the steady
  // clock.
  std::function<std::chrono::steady_clock::time_point()> clock;
  // Serves POST /control with it (map --control); none: no such path (404).
  // The server does not own it, and tells it nothing else.
  MapControl* control = nullptr;
};

struct MapServerCounters {
  std::uint64_t positions = 0;         // positions taken
  std::uint64_t routes = 0;            // route messages taken
  std::uint64_t stale = 0;             // publish_stale calls that turned an aircraft stale
  std::uint64_t aircraft = 0;          // kept now
  std::uint64_t aircraft_peak = 0;     // the most kept at once
  std::uint64_t aircraft_refused = 0;  // messages of new aircraft beyond max_aircraft
  std::uint64_t forgotten = 0;         // aircraft forgotten
  std::uint64_t trail_points = 0;      // kept now, over every aircraft
  std::uint64_t streams_opened = 0;    // event streams accepted since start: pages opened
  std::uint64_t streams_resumed = 0;   // streams reopened by a page from where the last ended
  std::uint64_t streams_open = 0;      // event streams being served now
  std::uint64_t streams_refused = 0;
  std::uint64_t connections_refused = 0;  // beyond the limit for one client address
};

class MapServer {
 public:
  explicit MapServer(MapServerOptions options = {});
  ~MapServer();  // stops
  MapServer(const MapServer&) = delete;
  MapServer& operator=(const MapServer&) = delete;

  // Binds and serves on a thread of its own. False, with the reason in
  // `error`, when the address cannot be bound.
  bool start(std::string& error);
  // Ends every event stream and waits for the serving threads. Idempotent.
  void stop();

  int port() const;         // the bound port, once started
  std::string url() const;  // what to open in a browser, e.g. "http://127.0.0.1:8080/"

  // Every aircraft is named by its sender, "a.b.c.d:port", which the server
  // also writes into the messages as "from".
  //
  // A position report of `aircraft` as the record its module sent, with
  // where it is (for the trail): turned into the JSON `watch --json` prints
  // only if a page is sent it before the next.
  void publish_position(std::string_view aircraft, const PositionImage& image,
                        double received_unix_s, double lat, double lon);
  // A route message as `watch --json` prints it. The page gathers a plan of
  // more than 50 waypoints from its segments, so each aircraft's last four
  // messages are kept and replayed in order. A whole plan in one message
  // ("points" holding all "nopoints", segment 0) is taken at once.
  void publish_route(std::string_view aircraft, nlohmann::json route);
  // No report for too long: pages show the aircraft greyed, with its age,
  // until its next position.
  void publish_stale(std::string_view aircraft);
  // The aircraft is gone from the map, trail and all.
  void forget(std::string_view aircraft);
  // Forgets the aircraft stale for kMapForgetStaleAfterSeconds.
  void expire();
  // Reports of aircraft the stream left out, its table being full, besides
  // those the server refused itself: shown on the page.
  void set_left_out(std::uint64_t reports);
  // What a recorded flight played onto the map shows on the page (its
  // "replay" status: see docs/peer-json.md); null for a live map.
  void set_replay_status(nlohmann::json status);
  // What became of a command sent from a page: sent to every page as a
  // "command" event, which the page that sent it recognises by its id.
  void publish_command_outcome(const nlohmann::json& outcome);

  MapServerCounters counters() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orbitune::peer
