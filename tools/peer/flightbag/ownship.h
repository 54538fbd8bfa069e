// From the module's position packet to what a flight bag wants to know about
// its own aircraft: pressure altitude, air or ground, true track, and the
// GDL 90 and ForeFlight messages filled from them. Pure functions of decoded
// packets, so that every output of the relay derives the same values the same
// way.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "protocol/position_packet.h"
#include "tools/peer/flightbag/gdl90.h"
#include "tools/peer/flightbag/nmea.h"

namespace orbitune::peer {

// Pressure altitude in feet: the altitude an altimeter set to 29.92 inHg would
// show, from the MSL altitude `elev` and the altimeter setting `alti` in the
// standard atmosphere. Empty when `alti` is outside 25 to 35 inHg, which no
// real setting is: a packet without a usable setting gives no altitude rather
// than a wrong one.
std::optional<double> pressure_altitude_feet(const PositionPacket& p);

// Airborne unless the height above ground is below a few feet and the ground
// speed is low as well: the speed bound keeps a take-off roll or a low pass
// from reading as on the ground. `agl` is the height of the aircraft's
// reference point, so one whose point sits higher than the bound reads as
// airborne while it stands still.
inline constexpr double kGroundMaxAglFeet = 5.0;
inline constexpr double kGroundMaxSpeedKnots = 40.0;
bool is_airborne(const PositionPacket& p);

// The packet's speeds in knots. The module scales the host's knots by 0.514
// into gs and tas; dividing by that same factor gives the host's figure back.
double ground_speed_knots(const PositionPacket& p);
double true_airspeed_knots(const PositionPacket& p);

struct Track {
  double degrees = 0;  // [0, 360)
  gdl90::TrackType type = gdl90::TrackType::true_heading;
};

// Below this ground speed, or over a shorter distance between the positions,
// a bearing between two positions is noise, and the heading `psi` says more.
inline constexpr double kTrackMinSpeedKnots = 5.0;
inline constexpr double kTrackMinDistanceMetres = 0.2;
// A longer step is a jump (slew, a new flight), not motion.
inline constexpr double kTrackMaxDistanceMetres = 10000.0;

// Great-circle distance between the positions of two packets, metres.
double distance_metres(const PositionPacket& from, const PositionPacket& to);

// True track from `previous` to `current` (the initial great-circle bearing),
// or the true heading `psi` when there is no previous position, when the
// aircraft is slow, or when the step is too short or a jump.
Track true_track(const PositionPacket& current, const PositionPacket* previous);

// Keeps the track steady between positions that lie close together: the
// bearing is taken from the last position at least kTrackBaselineMetres
// behind, and the last track stays in force until the aircraft has moved that
// far again. Outputs feed every packet in order through update().
class TrackFollower {
 public:
  static constexpr double kTrackBaselineMetres = 5.0;
  Track update(const PositionPacket& p);

 private:
  std::optional<PositionPacket> anchor_;
  std::optional<Track> last_;
};

// Navigation accuracy and integrity categories that say what a relayed
// position is worth: the simulator knows it exactly, so its error is the
// distance flown since it was sampled (`position_age_s` at `gs`) plus half an
// encoding step of the 24-bit latitude (1.2 m).
struct Integrity {
  std::uint8_t nic = 0;
  std::uint8_t nacp = 0;
};
Integrity integrity_for(double position_age_s, double ground_speed_mps);

inline constexpr std::uint32_t kDefaultParticipantAddress = 0xF0A1B2;

struct OwnshipIdentity {
  std::uint32_t participant_address = kDefaultParticipantAddress;  // self-assigned
  std::uint8_t emitter_category = gdl90::kEmitterLight;
};

// Tail number as a call sign: the text of `Tailno` up to its first zero byte.
std::string tail_number(const PositionPacket& p);

gdl90::Heartbeat heartbeat_for(const PositionPacket* latest, bool fresh);
gdl90::OwnshipReport ownship_report_for(const PositionPacket& p, const Track& track,
                                        const OwnshipIdentity& identity,
                                        const Integrity& integrity);
gdl90::GeometricAltitude geometric_altitude_for(const PositionPacket& p);
// Heading `psi` is true; a magnetic heading is psi - mvar (mvar east
// positive), for apps set to show magnetic.
gdl90::ForeFlightAhrs ahrs_for(const PositionPacket& p, bool magnetic_heading = false);
// Device name "OrbiTune"; the long name adds the tail number when it fits.
gdl90::ForeFlightId device_id_for(const PositionPacket* latest);

// The fix NMEA's sentences report: the simulator's UTC time of day (`zulusecs`)
// on `date`, the relay's own date, as the packet carries no date; the MSL
// altitude `elev`, the ground speed and the true track; the magnetic
// variation `mvar` (east positive).
nmea::Fix nmea_fix_for(const PositionPacket& p, const Track& track, const nmea::Date& date);

}  // namespace orbitune::peer
