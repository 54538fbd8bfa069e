// The stream's own outputs: what `watch` prints (lines, the live panel, JSON)
// and the relay's status line. Each lives in its own file (output_*.cpp) and
// keeps its own counters; the outputs that carry messages elsewhere (flight
// bags, the map, a broker) declare themselves in their own folders.
#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "tools/peer/stream/stream.h"

namespace orbitune::peer {

// Lines in a person's units: one per sender every `interval` seconds, the
// radios when they change, the flight plan when it changes, a line when a
// sender goes stale.
std::unique_ptr<StreamOutput> make_plain_output(std::ostream& out, double interval);
// A panel redrawn in place on a terminal, five times a second.
std::unique_ptr<StreamOutput> make_panel_output(std::ostream& out);
// One JSON object a line for every position and route message, as
// position_image_to_json and route_packet_to_json shape them.
std::unique_ptr<StreamOutput> make_json_output(std::ostream& out);

// One status line (or JSON object) on `out` every `interval` seconds and at
// the end, from the stream's counters and each named output's status().
using NamedOutputs = std::vector<std::pair<std::string, const StreamOutput*>>;
std::unique_ptr<StreamOutput> make_status_output(std::ostream& out, NamedOutputs outputs,
                                                 double interval, bool json);

}  // namespace orbitune::peer
