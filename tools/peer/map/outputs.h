// The live map as an output of the stream: what the map's server publishes.
#pragma once

#include <memory>
#include <ostream>
#include <vector>

#include "tools/peer/stream/stream.h"

namespace orbitune::peer {

class MapServer;

// Publishes every sender's messages to a live map, each aircraft named by its
// sender; says on `notes` which one pages follow by themselves (with
// `requested` not empty, the first of those heard) and that others are shown.
std::unique_ptr<StreamOutput> make_map_output(MapServer& server, std::ostream& notes,
                                              std::vector<Endpoint> requested = {});

}  // namespace orbitune::peer
