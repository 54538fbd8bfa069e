// What `watch` and `map` attach to their stream, chosen from their options:
// the live map when there is one, else JSON, lines or the terminal's panel.
#pragma once

#include <memory>
#include <ostream>
#include <vector>

#include "tools/peer/stream/stream.h"

namespace orbitune::peer {

class MapServer;

struct OutputOptions {
  bool json = false;      // one JSON object a message
  bool plain = false;     // lines every `interval` seconds
  bool terminal = false;  // standard output is a terminal: the live panel
  double interval = 1.0;
  MapServer* map = nullptr;                // the live map: published to, and nothing printed
  std::vector<Endpoint> map_follows_only;  // the modules asked for reports; empty: any sender
};

std::vector<std::unique_ptr<StreamOutput>> make_outputs(const OutputOptions& options,
                                                        std::ostream& out);

}  // namespace orbitune::peer
