// The live map: a small HTTP server that hands browsers the map page and a
// Server-Sent Events stream of what the peer receives.
//
// It is fed JSON in the shapes `watch --json` prints and forwards it as it is,
// so the page and a script reading `watch --json` see the same fields. Only
// the newest position and staleness and the last few route messages are
// kept: a browser that falls behind skips to the present instead of queueing
// a backlog, and a browser that connects gets the present at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace orbitune::peer {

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
};

struct MapServerCounters {
  std::uint64_t positions = 0;       // publish_position calls
  std::uint64_t routes = 0;          // publish_route calls
  std::uint64_t stale = 0;           // publish_stale calls that turned the stream stale
  std::uint64_t streams_opened = 0;  // event streams accepted since start
  std::uint64_t streams_open = 0;    // event streams being served now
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

  // A position report as `watch --json` prints it.
  void publish_position(const nlohmann::json& position);
  // A route message as `watch --json` prints it. The page gathers a plan of
  // more than 50 waypoints from its segments, so the last four messages are
  // kept and replayed in order. A whole plan in one message ("points"
  // holding all "nopoints", segment 0) is taken at once.
  void publish_route(const nlohmann::json& route);
  // No report for too long: pages show "no data" until the next position.
  void publish_stale();

  MapServerCounters counters() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orbitune::peer
