// GDL 90 as tablet flight bags read it: the framing of the public GDL 90 data
// interface document (flag bytes, byte stuffing, the CRC-16 of its
// appendix) and the few messages a position feed needs, plus ForeFlight's two
// extension messages (0x65) for device identity and attitude.
//
// The encoders take values in the units people use (degrees, feet, knots) and
// do the scaling, rounding and limiting; a field the feed cannot fill is an
// empty optional and goes out as the message's own "invalid" code.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace orbitune::peer::gdl90 {

inline constexpr std::uint16_t kDefaultPort = 4000;  // where flight bags listen for GDL 90

inline constexpr std::uint8_t kFlagByte = 0x7E;
inline constexpr std::uint8_t kControlEscape = 0x7D;
inline constexpr std::uint8_t kEscapeXor = 0x20;

namespace message_id {
inline constexpr std::uint8_t heartbeat = 0;
inline constexpr std::uint8_t ownship_report = 10;
inline constexpr std::uint8_t ownship_geometric_altitude = 11;
inline constexpr std::uint8_t traffic_report = 20;
inline constexpr std::uint8_t foreflight = 0x65;
}  // namespace message_id

namespace foreflight_sub_id {
inline constexpr std::uint8_t id = 0;
inline constexpr std::uint8_t ahrs = 1;
}  // namespace foreflight_sub_id

// Message lengths, message ID included, CRC and flags not.
inline constexpr std::size_t kHeartbeatBytes = 7;
inline constexpr std::size_t kOwnshipReportBytes = 28;
inline constexpr std::size_t kTrafficReportBytes = kOwnshipReportBytes;
inline constexpr std::size_t kGeometricAltitudeBytes = 5;
inline constexpr std::size_t kForeFlightIdBytes = 39;
inline constexpr std::size_t kForeFlightAhrsBytes = 12;

// CRC-16-CCITT over a message (ID and data, before stuffing), computed with
// the byte table of the GDL 90 interface document's appendix.
std::uint16_t crc16(std::span<const std::uint8_t> message);

// One frame: flag, the message and its CRC (low byte first) with every 0x7D
// and 0x7E escaped, flag.
std::vector<std::uint8_t> frame(std::span<const std::uint8_t> message);

struct Heartbeat {
  bool position_valid = false;               // status byte 1 bit 7: a position is available
  bool uat_initialized = true;               // status byte 1 bit 0
  bool utc_ok = false;                       // status byte 2 bit 0: the time stamp is UTC
  std::uint32_t seconds_since_midnight = 0;  // 17 bits, 0 to 86399
  std::uint8_t uplinks_received = 0;         // 5 bits: UAT uplinks in the last second
  std::uint16_t basic_long_received = 0;     // 10 bits: UAT basic and long reports
};
std::array<std::uint8_t, kHeartbeatBytes> encode(const Heartbeat& heartbeat);

// Bits 1-0 of the ownship report's miscellaneous indicator.
enum class TrackType : std::uint8_t {
  not_valid = 0,
  true_track = 1,
  magnetic_heading = 2,
  true_heading = 3,
};

inline constexpr std::uint8_t kAddressSelfAssigned = 1;  // "ADS-B with self-assigned address"
inline constexpr std::uint8_t kEmitterLight = 1;         // ICAO light, below 15500 lb

struct OwnshipReport {
  std::uint8_t alert_status = 0;                     // 4 bits
  std::uint8_t address_type = kAddressSelfAssigned;  // 4 bits
  std::uint32_t participant_address = 0;             // 24 bits
  double latitude = 0;                               // degrees, north positive
  double longitude = 0;                              // degrees, east positive
  std::optional<double> pressure_altitude;           // feet, referenced to 29.92 inHg
  bool airborne = false;
  bool extrapolated = false;  // the position was projected, not reported
  TrackType track_type = TrackType::not_valid;
  double track = 0;                      // degrees, meaning by track_type
  std::uint8_t nic = 0;                  // navigation integrity category, 0 to 15
  std::uint8_t nacp = 0;                 // navigation accuracy category for position, 0 to 15
  std::optional<double> ground_speed;    // knots
  std::optional<double> vertical_speed;  // feet per minute, up positive
  std::uint8_t emitter_category = kEmitterLight;
  std::string call_sign;  // upper-cased; characters other than 0-9 and A-Z dropped; 8 at most
  std::uint8_t emergency_code = 0;  // 4 bits
};
std::array<std::uint8_t, kOwnshipReportBytes> encode(const OwnshipReport& report);
// A traffic report has the ownship report's fields and layout under its own
// message ID; the participant address is then the other aircraft's.
using TrafficReport = OwnshipReport;
std::array<std::uint8_t, kTrafficReportBytes> encode_traffic(const TrafficReport& report);

struct GeometricAltitude {
  double altitude = 0;  // feet; MSL when the ID message says so (see ForeFlightId)
  bool vertical_warning = false;
  std::optional<std::uint16_t> vertical_figure_of_merit;  // metres; empty: not available
};
std::array<std::uint8_t, kGeometricAltitudeBytes> encode(const GeometricAltitude& altitude);

inline constexpr std::uint64_t kSerialNumberInvalid = 0xFFFFFFFFFFFFFFFFu;

struct ForeFlightId {
  std::uint64_t serial_number = kSerialNumberInvalid;
  std::string name;                    // at most 8 bytes of UTF-8, zero-padded
  std::string long_name;               // at most 16 bytes of UTF-8, zero-padded
  bool geometric_altitude_msl = true;  // capabilities bit 0: the ID 11 altitude is MSL
  std::uint8_t internet_policy = 0;    // capabilities bits 1-2
};
std::array<std::uint8_t, kForeFlightIdBytes> encode(const ForeFlightId& id);

struct ForeFlightAhrs {
  std::optional<double> roll;                // degrees, right wing down positive
  std::optional<double> pitch;               // degrees, nose up positive
  std::optional<double> heading;             // degrees
  bool heading_magnetic = false;             // else true heading
  std::optional<double> indicated_airspeed;  // knots
  std::optional<double> true_airspeed;       // knots
};
std::array<std::uint8_t, kForeFlightAhrsBytes> encode(const ForeFlightAhrs& ahrs);

// Field encodings, exposed so that their rounding and limits can be tested
// one by one. Each returns the raw field value right-aligned.
std::uint32_t encode_semicircles(double degrees);                    // 24-bit two's complement
std::uint16_t encode_pressure_altitude(std::optional<double> feet);  // 12 bits, 0xFFF invalid
std::uint16_t encode_ground_speed(std::optional<double> knots);      // 12 bits, 0xFFF invalid
std::uint16_t encode_vertical_speed(std::optional<double> fpm);      // 12 bits, 0x800 invalid
std::uint8_t encode_track(double degrees);                           // 360/256 degree steps

}  // namespace orbitune::peer::gdl90
