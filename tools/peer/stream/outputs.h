// The outputs a listening subcommand can attach to its stream, and the one
// place that chooses them from the options. Each output lives in its own
// file (output_*.cpp) and keeps its own counters.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "tools/peer/mqtt/mqtt_output.h"
#include "tools/peer/flightbag/ownship.h"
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
// which; with `requested` not empty, one of those); says on `notes` which
// sender that is.
std::unique_ptr<StreamOutput> make_map_output(MapServer& server, std::ostream& notes,
                                              std::vector<Endpoint> requested = {});

// ---- the relay's outputs ------------------------------------------------------

// The one aircraft a flight-bag output describes when several modules report:
// a flight bag shows a single ownship. With `address` (the first module the
// relay asks for unicast reports), the sender at that address; otherwise the
// first sender heard, and another one only once that one has gone stale.
class FollowedAircraft {
 public:
  explicit FollowedAircraft(std::optional<std::uint32_t> address) : address_(address) {}
  // Whether this sender's reports go to the flight bag, choosing it when
  // nobody is followed now.
  bool follows(const SourceState& source);
  void on_stale(const SourceState& source);

 private:
  std::optional<std::uint32_t> address_;
  std::optional<Endpoint> current_;
  bool current_stale_ = false;
};

struct FlightBagOutputOptions {
  std::vector<Endpoint> destinations;  // checked against --broadcast already
  bool broadcast = false;              // SO_BROADCAST on the sending socket
  std::optional<std::uint32_t> follow_address;
};

struct Gdl90OutputOptions : FlightBagOutputOptions {
  bool discover = false;  // also to every flight bag announcing itself on UDP 63093
  std::uint16_t discovery_port = 63093;
  // Ports of this machine an announcement may not name (the discovery port is
  // always one): where the relay and the module receive.
  std::vector<std::uint16_t> own_ports;
  OwnshipIdentity identity;
};

// GDL 90 (heartbeat, ownship, geometric altitude, ForeFlight ID and AHRS) to
// fixed destinations and, with `discover`, to announcing flight bags. Throws
// PeerNetworkError when a socket cannot be opened or the discovery port bound.
std::unique_ptr<StreamOutput> make_gdl90_output(const Gdl90OutputOptions& options,
                                                std::ostream& log);
// XGPS at 1 Hz and XATT at 5 Hz to fixed destinations.
std::unique_ptr<StreamOutput> make_xgps_output(const FlightBagOutputOptions& options,
                                               std::ostream& log);

// Every aircraft to an MQTT broker. `fatal` is called (once) when the broker
// refuses the login or the TLS handshake, which retrying cannot mend.
struct MqttRelayOptions {
  MqttOutputOptions mqtt;
  std::function<void(const std::string& why)> fatal;
};
std::unique_ptr<StreamOutput> make_mqtt_output(MqttRelayOptions options, std::ostream& log);

// One status line (or JSON object) on `out` every `interval` seconds and at
// the end, from the stream's counters and each named output's status().
using NamedOutputs = std::vector<std::pair<std::string, const StreamOutput*>>;
std::unique_ptr<StreamOutput> make_status_output(std::ostream& out, NamedOutputs outputs,
                                                 double interval, bool json);

std::vector<std::unique_ptr<StreamOutput>> make_outputs(const OutputOptions& options,
                                                        std::ostream& out);

}  // namespace orbitune::peer
