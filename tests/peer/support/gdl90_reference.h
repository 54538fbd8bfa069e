// A GDL 90 reader for the tests, written from the public GDL 90 data interface
// document and ForeFlight's extension document rather than from the
// encoder: it removes the framing, checks the CRC with a bit-at-a-time
// computation (the encoder uses the appendix's table), and returns every
// field as the raw integer the documents define, so that a test compares the
// encoder's output with values worked out by hand.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace orbitune::testing::gdl90_reference {

// The appendix's CRC one bit at a time: the message's bits are shifted into
// the low end of a 16-bit register, most significant bit first, and whenever
// a 1 falls out of the top the register is XORed with 0x1021. No zero bits are
// appended, which is what the appendix's table loop amounts to, and why its
// results differ from the common CRC-CCITT "XMODEM" variant.
inline std::uint16_t crc_bitwise(std::span<const std::uint8_t> bytes) {
  std::uint16_t crc = 0;
  for (const std::uint8_t byte : bytes) {
    for (int bit = 7; bit >= 0; --bit) {
      const bool top = (crc & 0x8000) != 0;
      crc = static_cast<std::uint16_t>(crc << 1 | ((byte >> bit) & 1));
      if (top) crc ^= 0x1021;
    }
  }
  return crc;
}

// The message (ID and data) inside one frame, or empty when the frame is not
// flag-delimited, has a flag inside, ends in a lone escape, or fails its CRC.
inline std::optional<std::vector<std::uint8_t>> unframe(std::span<const std::uint8_t> frame) {
  if (frame.size() < 5 || frame.front() != 0x7E || frame.back() != 0x7E) return std::nullopt;
  std::vector<std::uint8_t> clear;
  for (std::size_t i = 1; i + 1 < frame.size(); ++i) {
    if (frame[i] == 0x7E) return std::nullopt;
    if (frame[i] == 0x7D) {
      if (i + 2 >= frame.size()) return std::nullopt;
      clear.push_back(static_cast<std::uint8_t>(frame[++i] ^ 0x20));
    } else {
      clear.push_back(frame[i]);
    }
  }
  if (clear.size() < 3) return std::nullopt;
  const std::size_t n = clear.size() - 2;
  const std::uint16_t carried = static_cast<std::uint16_t>(clear[n] | clear[n + 1] << 8);
  if (crc_bitwise(std::span(clear).first(n)) != carried) return std::nullopt;
  clear.resize(n);
  return clear;
}

inline std::uint32_t be(std::span<const std::uint8_t> m, std::size_t at, std::size_t bytes) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < bytes; ++i) v = v << 8 | m[at + i];
  return v;
}

struct Heartbeat {
  bool gps_pos_valid, maint_required, ident, address_type, battery_low, ratcs, uat_initialized;
  bool csa_requested, csa_not_available, utc_ok;
  std::uint32_t time_stamp;  // 17 bits
  unsigned uplinks, basic_long;
};
inline std::optional<Heartbeat> heartbeat(std::span<const std::uint8_t> m) {
  if (m.size() != 7 || m[0] != 0) return std::nullopt;
  Heartbeat h{};
  h.gps_pos_valid = m[1] & 0x80, h.maint_required = m[1] & 0x40, h.ident = m[1] & 0x20;
  h.address_type = m[1] & 0x10, h.battery_low = m[1] & 0x08, h.ratcs = m[1] & 0x04;
  h.uat_initialized = m[1] & 0x01;
  h.csa_requested = m[2] & 0x40, h.csa_not_available = m[2] & 0x20, h.utc_ok = m[2] & 0x01;
  h.time_stamp = static_cast<std::uint32_t>((m[2] >> 7) << 16 | m[4] << 8 | m[3]);
  h.uplinks = m[5] >> 3;
  h.basic_long = static_cast<unsigned>((m[5] & 0x03) << 8 | m[6]);
  return h;
}

// The ownship report (ID 10) has the traffic report's (ID 20) layout.
struct Ownship {
  unsigned alert, address_type;
  std::uint32_t address, latitude, longitude;  // 24-bit raw
  unsigned altitude, misc, nic, nacp;          // altitude 12-bit raw, misc 4 bits
  unsigned horizontal_velocity, vertical_velocity, track, emitter;  // 12, 12, 8, 8 bits raw
  std::string call_sign;
  unsigned emergency, spare;
};
inline std::optional<Ownship> report(std::span<const std::uint8_t> m, std::uint8_t id) {
  if (m.size() != 28 || m[0] != id) return std::nullopt;
  Ownship o{};
  o.alert = m[1] >> 4, o.address_type = m[1] & 0x0F;
  o.address = be(m, 2, 3), o.latitude = be(m, 5, 3), o.longitude = be(m, 8, 3);
  o.altitude = static_cast<unsigned>(m[11] << 4 | m[12] >> 4);
  o.misc = m[12] & 0x0F;
  o.nic = m[13] >> 4, o.nacp = m[13] & 0x0F;
  o.horizontal_velocity = static_cast<unsigned>(m[14] << 4 | m[15] >> 4);
  o.vertical_velocity = static_cast<unsigned>((m[15] & 0x0F) << 8 | m[16]);
  o.track = m[17], o.emitter = m[18];
  o.call_sign.assign(m.begin() + 19, m.begin() + 27);
  o.emergency = m[27] >> 4, o.spare = m[27] & 0x0F;
  return o;
}
inline std::optional<Ownship> ownship(std::span<const std::uint8_t> m) {
  return report(m, 10);
}
using Traffic = Ownship;
inline std::optional<Traffic> traffic(std::span<const std::uint8_t> m) {
  return report(m, 20);
}

struct GeometricAltitude {
  std::int16_t altitude;  // 5 ft steps
  bool vertical_warning;
  unsigned figure_of_merit;  // 15 bits
};
inline std::optional<GeometricAltitude> geometric_altitude(std::span<const std::uint8_t> m) {
  if (m.size() != 5 || m[0] != 11) return std::nullopt;
  const std::uint32_t metrics = be(m, 3, 2);
  return GeometricAltitude{static_cast<std::int16_t>(be(m, 1, 2)), (metrics & 0x8000) != 0,
                           metrics & 0x7FFF};
}

struct ForeFlightId {
  unsigned version;
  std::uint64_t serial;
  std::string name, long_name;  // up to the first zero byte
  std::uint32_t capabilities;
};
inline std::optional<ForeFlightId> foreflight_id(std::span<const std::uint8_t> m) {
  if (m.size() != 39 || m[0] != 0x65 || m[1] != 0) return std::nullopt;
  const auto text = [&](std::size_t at, std::size_t size) {
    std::string s(m.begin() + static_cast<std::ptrdiff_t>(at),
                  m.begin() + static_cast<std::ptrdiff_t>(at + size));
    return s.substr(0, s.find('\0'));
  };
  return ForeFlightId{m[2], std::uint64_t{be(m, 3, 4)} << 32 | be(m, 7, 4), text(11, 8),
                      text(19, 16), be(m, 35, 4)};
}

struct ForeFlightAhrs {
  std::uint16_t roll, pitch, heading, indicated, true_airspeed;  // raw big-endian words
};
inline std::optional<ForeFlightAhrs> foreflight_ahrs(std::span<const std::uint8_t> m) {
  if (m.size() != 12 || m[0] != 0x65 || m[1] != 1) return std::nullopt;
  const auto word = [&](std::size_t at) { return static_cast<std::uint16_t>(be(m, at, 2)); };
  return ForeFlightAhrs{word(2), word(4), word(6), word(8), word(10)};
}

// Two's complement value of an n-bit raw field.
inline long long signed_field(std::uint32_t raw, int bits) {
  const long long v = raw;
  return v >= (1LL << (bits - 1)) ? v - (1LL << bits) : v;
}

// 24-bit semicircles of a latitude or longitude, from the definition (180
// degrees is 2^23), signed.
inline long long semicircles(double degrees) {
  return std::llround(degrees / 180.0 * 8388608.0);
}

// A raw 24-bit latitude or longitude field is `degrees` within one step of
// the encoding.
inline bool within_one_step(std::uint32_t raw, double degrees) {
  return std::llabs(signed_field(raw, 24) - semicircles(degrees)) <= 1;
}

}  // namespace orbitune::testing::gdl90_reference
