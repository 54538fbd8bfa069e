// What the map's server answers: the page's files, its settings, the event
// stream of the aircraft, and the page's commands.
#pragma once

#include <httplib.h>

#include <condition_variable>
#include <mutex>

#include "tools/peer/map/aircraft_table.h"
#include "tools/peer/map/map_server.h"

namespace orbitune::peer {

class MapControl;

// What the routes share with the server that feeds them: the aircraft under
// one lock, and the signals that wake the event streams.
struct MapState {
  explicit MapState(const MapServerOptions& o) : options(o), table(o.max_aircraft, o.clock) {}

  const MapServerOptions& options;
  std::mutex mutex;
  std::condition_variable changed;  // something was published, or the server stops
  std::condition_variable stopped;  // the server stops
  bool stopping = false;
  AircraftTable table;
};

// GET: /events, /config.json and the page's files; 404 for any other path.
void serve_get(MapState& state, const httplib::Request& req, httplib::Response& res);
// POST /control, handed to `control`.
void serve_control(MapControl& control, const httplib::Request& req, httplib::Response& res);

}  // namespace orbitune::peer
