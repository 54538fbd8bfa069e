// `map --replay`: a recorded flight played onto the live map, as if it were
// being received, for a debrief on the page the lesson was flown on.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "tools/peer/map/map_server.h"
#include "tools/peer/stream/stream.h"
#include "tools/peer/stream/stream_source.h"

namespace orbitune::peer {

class MapReplay {
 public:
  virtual ~MapReplay() = default;
  // The map's clock (MapServerOptions::clock): the steady clock until the
  // capture ends, then stopped there, so that the last state stays on the map
  // (trails and all, nothing forgotten) for as long as the program runs.
  virtual std::function<std::chrono::steady_clock::time_point()> clock() = 0;
  // Feeds `source` from the capture, and keeps the page's replay line (the
  // capture's time, the speed, whether it has ended) up to date on `server`
  // through an output attached to `stream`. Call once, before source.open().
  virtual void attach(MapServer& server, Stream& stream, StreamSource& source) = 0;
  // For the closing lines: whether the capture was played to its end.
  virtual std::string summary() const = 0;
};

std::unique_ptr<MapReplay> make_map_replay(const std::string& path, double speed);

}  // namespace orbitune::peer
