// The relay's flight-bag outputs (GDL 90, XGPS/XATT, NMEA 0183 and FLARM), their options, and the
// choice of the one aircraft they describe.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "tools/peer/flightbag/ownship.h"
#include "tools/peer/stream/stream.h"

namespace orbitune::peer {

// Which aircraft a flight bag shows as its own. Any field left empty matches
// every sender: with nothing given, the first sender heard.
struct OwnshipChoice {
  std::optional<std::uint32_t> address;
  std::optional<std::uint16_t> port;
  std::string tail;  // compared with the tail number, ignoring case
  bool matches(const SourceState& source, const PositionPacket& packet) const;
};

// The one aircraft a flight-bag output describes as ownship when several
// modules report (every other one is traffic): the first sender heard that
// the choice matches, and another one only once that one has gone stale.
class FollowedAircraft {
 public:
  explicit FollowedAircraft(OwnshipChoice choice) : choice_(std::move(choice)) {}
  // Whether this position report is the ownship's, choosing its sender when
  // nobody is followed now.
  bool follows(const SourceState& source, const PositionPacket& packet);
  void on_stale(const SourceState& source);

 private:
  OwnshipChoice choice_;
  std::optional<Endpoint> current_;
  bool current_stale_ = false;
};

struct FlightBagOutputOptions {
  std::vector<Endpoint> destinations;  // checked against --broadcast already
  bool broadcast = false;              // SO_BROADCAST on the sending socket
  OwnshipChoice ownship;
};

struct Gdl90OutputOptions : FlightBagOutputOptions {
  bool discover = false;  // also to every flight bag announcing itself on UDP 63093
  std::uint16_t discovery_port = 63093;
  // Ports of this machine an announcement may not name (the discovery port is
  // always one): where the relay and the module receive.
  std::vector<std::uint16_t> own_ports;
  OwnshipIdentity identity;
};

// GDL 90 (heartbeat, ownship, geometric altitude, ForeFlight ID and AHRS, and
// a traffic report of every other aircraft) to fixed destinations and, with
// `discover`, to announcing flight bags. Throws PeerNetworkError when a
// socket cannot be opened or the discovery port bound.
std::unique_ptr<StreamOutput> make_gdl90_output(const Gdl90OutputOptions& options,
                                                std::ostream& log);
// XGPS at 1 Hz, XATT at 5 Hz and XTRAFFIC of every other aircraft at 1 Hz
// to fixed destinations.
std::unique_ptr<StreamOutput> make_xgps_output(const FlightBagOutputOptions& options,
                                               std::ostream& log);

struct NmeaOutputOptions : FlightBagOutputOptions {
  std::optional<Endpoint> listen;  // a TCP server's address and port
  std::size_t max_clients = 16;
  std::string serial;  // a serial device, or "pty" for a pseudo-terminal
  int baud = 4800;
  std::string link;  // a symbolic link to the pseudo-terminal
  double rate_hz = 1.0;
  bool flarm = true;
  // The GDL 90 ownship's address, kept clear of the traffic's as there.
  std::uint32_t ownship_address = kDefaultParticipantAddress;
};

// NMEA 0183 (RMC, GGA, GSA, VTG, PGRMZ) and FLARM (PFLAU, PFLAA) to UDP
// destinations (a datagram a group of sentences), to the clients of a TCP
// server and to a serial port. Throws PeerNetworkError when the server
// cannot listen, SerialPortError when the port cannot be opened.
std::unique_ptr<StreamOutput> make_nmea_output(const NmeaOutputOptions& options, std::ostream& log);

}  // namespace orbitune::peer
