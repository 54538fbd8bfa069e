// The relay's flight-bag outputs (GDL 90, XGPS/XATT), their options, and the
// choice of the one aircraft they describe.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <vector>

#include "tools/peer/flightbag/ownship.h"
#include "tools/peer/stream/stream.h"

namespace orbitune::peer {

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

}  // namespace orbitune::peer
