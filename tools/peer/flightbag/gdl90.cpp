#include "tools/peer/flightbag/gdl90.h"

#include <algorithm>
#include <cmath>

#include "tools/common/geo.h"
#include "tools/peer/flightbag/field_limits.h"

namespace orbitune::peer::gdl90 {

namespace {

// The appendix's table: entry i is the CRC register after shifting the byte i
// through the polynomial x^16 + x^12 + x^5 + 1 from a zero register.
constexpr std::array<std::uint16_t, 256> make_crc_table() {
  std::array<std::uint16_t, 256> table{};
  for (unsigned i = 0; i < 256; ++i) {
    unsigned crc = i << 8;
    for (int bit = 0; bit < 8; ++bit) crc = (crc << 1) ^ ((crc & 0x8000u) != 0 ? 0x1021u : 0u);
    table[i] = static_cast<std::uint16_t>(crc);
  }
  return table;
}
constexpr auto kCrcTable = make_crc_table();

using geo::wrap_360;

void store_be16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}

void store_be24(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 16);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v);
}

void store_be32(std::uint8_t* p, std::uint32_t v) {
  store_be16(p, static_cast<std::uint16_t>(v >> 16));
  store_be16(p + 2, static_cast<std::uint16_t>(v));
}

void store_be64(std::uint8_t* p, std::uint64_t v) {
  store_be32(p, static_cast<std::uint32_t>(v >> 32));
  store_be32(p + 4, static_cast<std::uint32_t>(v));
}

// Copies at most `size` bytes of UTF-8 and zero-pads the rest. A cut never
// falls inside a multi-byte character: the app would show a replacement
// character, or drop the whole name.
void store_utf8(std::uint8_t* field, std::size_t size, const std::string& text) {
  std::size_t length = std::min(size, text.size());
  if (length < text.size()) {
    while (length > 0 && (static_cast<unsigned char>(text[length]) & 0xC0u) == 0x80u) --length;
  }
  std::fill(field, field + size, std::uint8_t{0});
  std::copy(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(length), field);
}

std::uint16_t encode_tenths(std::optional<double> degrees) {
  if (!degrees || !std::isfinite(*degrees)) return 0x7FFF;
  // Apps reject the message outside +-180 degrees.
  return static_cast<std::uint16_t>(limited_round(*degrees * 10.0, -1800, 1800, 0));
}

std::uint16_t encode_airspeed(std::optional<double> knots) {
  if (!knots || !std::isfinite(*knots)) return 0xFFFF;
  return static_cast<std::uint16_t>(limited_round(*knots, 0, 0xFFFE, 0));
}

}  // namespace

std::uint16_t crc16(std::span<const std::uint8_t> message) {
  std::uint16_t crc = 0;
  for (const std::uint8_t byte : message) {
    crc = static_cast<std::uint16_t>(kCrcTable[crc >> 8] ^ (crc << 8) ^ byte);
  }
  return crc;
}

std::vector<std::uint8_t> frame(std::span<const std::uint8_t> message) {
  const std::uint16_t crc = crc16(message);
  std::vector<std::uint8_t> out;
  // Worst case every byte escaped, plus the CRC and two flags.
  out.reserve(2 * (message.size() + 2) + 2);
  out.push_back(kFlagByte);
  const auto put = [&out](std::uint8_t byte) {
    if (byte == kFlagByte || byte == kControlEscape) {
      out.push_back(kControlEscape);
      out.push_back(static_cast<std::uint8_t>(byte ^ kEscapeXor));
    } else {
      out.push_back(byte);
    }
  };
  for (const std::uint8_t byte : message) put(byte);
  put(static_cast<std::uint8_t>(crc & 0xFF));
  put(static_cast<std::uint8_t>(crc >> 8));
  out.push_back(kFlagByte);
  return out;
}

std::uint32_t encode_semicircles(double degrees) {
  // 180/2^23 degrees a step. +180 comes out as 0x800000, which is -180: the
  // same meridian.
  if (!std::isfinite(degrees)) return 0;
  const long long steps = std::llround(std::clamp(degrees, -180.0, 180.0) * (8388608.0 / 180.0));
  return static_cast<std::uint32_t>(steps) & 0xFFFFFFu;
}

std::uint16_t encode_pressure_altitude(std::optional<double> feet) {
  if (!feet || !std::isfinite(*feet)) return 0xFFF;
  // 25 ft steps from -1000 ft; 0xFFF is reserved for "invalid".
  return static_cast<std::uint16_t>(limited_round((*feet + 1000.0) / 25.0, 0, 0xFFE, 0xFFF));
}

std::uint16_t encode_ground_speed(std::optional<double> knots) {
  if (!knots || !std::isfinite(*knots)) return 0xFFF;
  // 0xFFE stands for "more than 4094 kt".
  return static_cast<std::uint16_t>(limited_round(*knots, 0, 0xFFE, 0xFFF));
}

std::uint16_t encode_vertical_speed(std::optional<double> fpm) {
  if (!fpm || !std::isfinite(*fpm)) return 0x800;
  // Beyond +-32,576 fpm the field holds at +-510 steps (0x1FE, 0xE02), the
  // document's "more than" codes; 0x1FF to 0x7FF and 0x801 to 0xE01 are
  // values it says are never used.
  const long steps = limited_round(*fpm / 64.0, -510, 510, 0);
  return static_cast<std::uint16_t>(steps & 0xFFF);
}

std::uint8_t encode_track(double degrees) {
  if (!std::isfinite(degrees)) return 0;
  return static_cast<std::uint8_t>(std::lround(wrap_360(degrees) * (256.0 / 360.0)) & 0xFF);
}

std::array<std::uint8_t, kHeartbeatBytes> encode(const Heartbeat& h) {
  std::array<std::uint8_t, kHeartbeatBytes> m{};
  const std::uint32_t seconds = std::min<std::uint32_t>(h.seconds_since_midnight, 86399);
  m[0] = message_id::heartbeat;
  m[1] = static_cast<std::uint8_t>((h.position_valid ? 0x80 : 0) | (h.uat_initialized ? 0x01 : 0));
  m[2] = static_cast<std::uint8_t>(((seconds >> 16) & 1u) << 7 | (h.utc_ok ? 0x01 : 0));
  m[3] = static_cast<std::uint8_t>(seconds & 0xFF);  // the time stamp is low byte first
  m[4] = static_cast<std::uint8_t>((seconds >> 8) & 0xFF);
  const unsigned uplinks = std::min<unsigned>(h.uplinks_received, 31);
  const unsigned reports = std::min<unsigned>(h.basic_long_received, 1023);
  m[5] = static_cast<std::uint8_t>(uplinks << 3 | reports >> 8);
  m[6] = static_cast<std::uint8_t>(reports & 0xFF);
  return m;
}

std::array<std::uint8_t, kOwnshipReportBytes> encode(const OwnshipReport& r) {
  std::array<std::uint8_t, kOwnshipReportBytes> m{};
  m[0] = message_id::ownship_report;
  m[1] = static_cast<std::uint8_t>((r.alert_status & 0x0F) << 4 | (r.address_type & 0x0F));
  store_be24(&m[2], r.participant_address & 0xFFFFFFu);
  store_be24(&m[5], encode_semicircles(r.latitude));
  store_be24(&m[8], encode_semicircles(r.longitude));
  const std::uint16_t altitude = encode_pressure_altitude(r.pressure_altitude);
  const unsigned misc =
      (r.airborne ? 0x8u : 0u) | (r.extrapolated ? 0x4u : 0u) | static_cast<unsigned>(r.track_type);
  m[11] = static_cast<std::uint8_t>(altitude >> 4);
  m[12] = static_cast<std::uint8_t>((altitude & 0x0Fu) << 4 | misc);
  m[13] = static_cast<std::uint8_t>((r.nic & 0x0F) << 4 | (r.nacp & 0x0F));
  const std::uint16_t horizontal = encode_ground_speed(r.ground_speed);
  const std::uint16_t vertical = encode_vertical_speed(r.vertical_speed);
  m[14] = static_cast<std::uint8_t>(horizontal >> 4);
  m[15] = static_cast<std::uint8_t>((horizontal & 0x0F) << 4 | vertical >> 8);
  m[16] = static_cast<std::uint8_t>(vertical & 0xFF);
  m[17] = r.track_type == TrackType::not_valid ? 0 : encode_track(r.track);
  m[18] = r.emitter_category;
  // Call signs are digits, capitals and trailing spaces only.
  std::size_t at = 19;
  for (const char c : r.call_sign) {
    if (at == 27) break;
    const char upper = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    if ((upper >= '0' && upper <= '9') || (upper >= 'A' && upper <= 'Z')) {
      m[at++] = static_cast<std::uint8_t>(upper);
    }
  }
  for (; at < 27; ++at) m[at] = ' ';
  m[27] = static_cast<std::uint8_t>((r.emergency_code & 0x0F) << 4);
  return m;
}

std::array<std::uint8_t, kTrafficReportBytes> encode_traffic(const TrafficReport& r) {
  std::array<std::uint8_t, kTrafficReportBytes> m = encode(r);
  m[0] = message_id::traffic_report;
  return m;
}

std::array<std::uint8_t, kGeometricAltitudeBytes> encode(const GeometricAltitude& a) {
  std::array<std::uint8_t, kGeometricAltitudeBytes> m{};
  m[0] = message_id::ownship_geometric_altitude;
  const long steps = limited_round(a.altitude / 5.0, -32768, 32767, 0);
  store_be16(&m[1], static_cast<std::uint16_t>(steps));
  // 0x7FFF: figure of merit not available; 0x7EEE: more than 32766 m.
  const std::uint16_t merit = a.vertical_figure_of_merit
                                  ? std::min<std::uint16_t>(*a.vertical_figure_of_merit, 0x7EEE)
                                  : std::uint16_t{0x7FFF};
  store_be16(&m[3], static_cast<std::uint16_t>((a.vertical_warning ? 0x8000 : 0) | merit));
  return m;
}

std::array<std::uint8_t, kForeFlightIdBytes> encode(const ForeFlightId& id) {
  std::array<std::uint8_t, kForeFlightIdBytes> m{};
  m[0] = message_id::foreflight;
  m[1] = foreflight_sub_id::id;
  m[2] = 1;  // version
  store_be64(&m[3], id.serial_number);
  store_utf8(&m[11], 8, id.name);
  store_utf8(&m[19], 16, id.long_name);
  store_be32(&m[35], (id.geometric_altitude_msl ? 1u : 0u) | (id.internet_policy & 0x3u) << 1);
  return m;
}

std::array<std::uint8_t, kForeFlightAhrsBytes> encode(const ForeFlightAhrs& a) {
  std::array<std::uint8_t, kForeFlightAhrsBytes> m{};
  m[0] = message_id::foreflight;
  m[1] = foreflight_sub_id::ahrs;
  std::optional<double> roll = a.roll;
  if (roll && std::isfinite(*roll)) roll = wrap_360(*roll + 180.0) - 180.0;
  store_be16(&m[2], encode_tenths(roll));
  store_be16(&m[4], encode_tenths(a.pitch));
  std::uint16_t heading = 0xFFFF;
  if (a.heading && std::isfinite(*a.heading)) {
    const long tenths = std::lround(wrap_360(*a.heading) * 10.0) % 3600;
    heading = static_cast<std::uint16_t>(tenths | (a.heading_magnetic ? 0x8000 : 0));
  }
  store_be16(&m[6], heading);
  store_be16(&m[8], encode_airspeed(a.indicated_airspeed));
  store_be16(&m[10], encode_airspeed(a.true_airspeed));
  return m;
}

}  // namespace orbitune::peer::gdl90
