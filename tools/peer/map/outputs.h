// The live map as an output of the stream: what the map's server publishes.
#pragma once

#include <memory>
#include <ostream>
#include <vector>

#include "tools/peer/stream/stream.h"

namespace orbitune::peer {

class MapServer;

// Publishes one sender's messages to a live map (see output_map.cpp for
// which; with `requested` not empty, one of those); says on `notes` which
// sender that is.
std::unique_ptr<StreamOutput> make_map_output(MapServer& server, std::ostream& notes,
                                              std::vector<Endpoint> requested = {});

}  // namespace orbitune::peer
