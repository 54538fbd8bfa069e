// The outputs a listening subcommand can attach to its stream, and the one
// place that chooses them from the options. Each output lives in its own
// file (output_*.cpp) and keeps its own counters.
#pragma once

#include <memory>
#include <ostream>
#include <vector>

#include "tools/peer/stream.h"

namespace orbitune::peer {

class MapServer;

struct OutputOptions {
  bool json = false;      // one JSON object a message
  bool plain = false;     // lines every `interval` seconds
  bool terminal = false;  // standard output is a terminal: the live panel
  double interval = 1.0;
  MapServer* map = nullptr;  // the live map: published to, and nothing printed
};

// Lines in a person's units: one per sender every `interval` seconds, the
// radios when they change, the flight plan when it changes, a line when a
// sender goes stale.
std::unique_ptr<StreamOutput> make_plain_output(std::ostream& out, double interval);
// A panel redrawn in place on a terminal, five times a second.
std::unique_ptr<StreamOutput> make_panel_output(std::ostream& out);
// One JSON object a line for every position and route message, as
// position_image_to_json and route_packet_to_json shape them.
std::unique_ptr<StreamOutput> make_json_output(std::ostream& out);

// Publishes one sender's messages to a live map (see output_map.cpp for
// which); says on `notes` which sender that is.
std::unique_ptr<StreamOutput> make_map_output(MapServer& server, std::ostream& notes);

std::vector<std::unique_ptr<StreamOutput>> make_outputs(const OutputOptions& options,
                                                        std::ostream& out);

}  // namespace orbitune::peer
