// The position packet: the 460-byte record of a position report (message ID 1)
// and of a peer's command (message ID 4).
//
// The struct is the decoded form; the wire layout and each field's unit come
// from the table in position_fields.h, from which the offsets,
// encode_position_packet and decode_position_packet are made. Peers exchange
// exactly kPositionPacketBytes, so the offsets are part of the protocol and are
// checked at compile time.
#pragma once

#include <cstddef>
#include <cstdint>

#include <type_traits>

#include "protocol/messages.h"
#include "protocol/position_fields.h"

namespace orbitune {

inline constexpr std::size_t kPositionPacketBytes = 460;
// Every set word of a report: all fields are meaningful.
inline constexpr std::uint32_t kAllFieldsSet = 0xFFFFFFFFu;

struct PositionPacket {
  // Header.
  std::int32_t message_id = 0;  // 1 = position report from the module, 4 = command from a peer
  std::int32_t version = 0;     // kPositionVersion in reports; a receiver ignores it

  // Aircraft group (acf_set). Text: zero-padded, no terminator when full.
  char Tailno[8] = {};        // tail number (registration)
  char ICAO[8] = {};          // aircraft type designator
  char CallSign[8] = {};      // flight number or call sign
  char Source[16] = {};       // sending simulator; the module writes "FS9"
  std::int32_t LandingG = 0;  // landing gear indication, 1 or 0
  float PBreak = 0;           // parking brake indication, 1.0 or 0.0
  float Flaps = 0;            // flap position as a fraction, 0.0 to 1.0
  float SBreak = 0;           // speed brake indication, 1.0 or 0.0

  // Position group (pos_set).
  double lat = 0;    // degrees, north positive, -90 to 90
  double lon = 0;    // degrees, east positive, -180 to 180
  double elev = 0;   // altitude, metres
  float theta = 0;   // pitch attitude, degrees
  float phi = 0;     // bank, degrees
  float psi = 0;     // heading, degrees
  float free = 0;    // always 0.0
  float mvar = 0;    // magnetic variation, degrees
  float alpha = 0;   // angle of attack, degrees, -180 to 180
  float beta = 0;    // sideslip, degrees; 0.0 in reports
  float gs = 0;      // ground speed, metres per second
  float ias = 0;     // indicated airspeed, knots
  float mach = 0;    // Mach number
  float tas = 0;     // true airspeed, metres per second
  float alti = 0;    // altimeter setting, inches of mercury
  float vvifpm = 0;  // vertical speed, feet per minute
  float wspeed = 0;  // wind speed, in the host's unit, unconverted
  float wdir = 0;    // wind direction, degrees, [0, 360)
  float otemp = 0;   // outside air temperature, in the host's unit, unconverted

  // Autopilot group (ap_set).
  float altdial = 0;             // autopilot altitude setting, feet
  float holddial = 0;            // altitude hold setting, feet; reports carry altdial
  float vnavdial = 0;            // 0.0 in reports
  float speeddial = 0;           // autopilot speed setting: knots, or Mach when speedismach is 1
  float hdgdial = 0;             // autopilot heading setting, degrees
  float vspeeddial = 0;          // autopilot vertical speed setting, feet per minute
  std::int32_t fdmode = 0;       // 0 neither, 1 flight director only, 2 autopilot engaged
  std::int32_t speedismach = 0;  // 1: speeddial is a Mach number, 0: knots
  std::int32_t speedst = 0;      // speed control: 0 off, 1 armed, 2 holding
  std::int32_t lnavst = 0;       // lateral navigation hold: 2 engaged, 0 off
  std::int32_t vnavst = 0;       // 0 in reports
  std::int32_t hdgst = 0;        // heading hold: 2 or 0
  std::int32_t locst = 0;        // localizer hold: 2 or 0
  std::int32_t altst = 0;        // altitude hold: 2 or 0
  std::int32_t vsst = 0;         // vertical speed hold: 2 or 0
  std::int32_t gsst = 0;         // glide slope hold: 2 or 0
  float obs1p = 0;               // NAV1 course selector, degrees
  std::int32_t lcst = 0;         // mode status word, 2 or 0
  float obs2p = 0;               // NAV2 course selector, degrees
  std::int32_t n1status = 0;     // mode status word, 2 or 0
  std::int32_t apsource = 0;     // navigation source: 2 = GPS drives NAV1, else as a peer last set
  std::int32_t mfdmode = 0;      // display mode, as a peer last set
  std::int32_t mfdshow = 0;      // display selection, as a peer last set (ap_set bit 23)
  float mfdrange = 0;  // display range, a whole number, as a peer last set (ap_set bit 22)

  // Radio group (rad_set).
  std::int32_t nav1pwr = 0;    // radio power flag; 1 in reports
  std::int32_t nav2pwr = 0;    // radio power flag; 1 in reports
  std::int32_t com1pwr = 0;    // radio power flag; 1 in reports
  std::int32_t com2pwr = 0;    // radio power flag; 1 in reports
  std::int32_t adf1pwr = 0;    // radio power flag; 1 in reports
  std::int32_t adf2pwr = 0;    // radio power flag; 1 in reports
  std::int32_t dmepwr = 0;     // radio power flag; 1 in reports
  std::int32_t gpspwr = 0;     // radio power flag; 1 in reports
  std::int32_t nav1freq = 0;   // NAV1 active, hundredths of a MHz (11130 = 111.30 MHz)
  std::int32_t nav2freq = 0;   // NAV2 active, hundredths of a MHz
  std::int32_t com1freq = 0;   // COM1 active, hundredths of a MHz
  std::int32_t com2freq = 0;   // COM2 active, hundredths of a MHz
  std::int32_t adf1freq = 0;   // ADF1 active, whole kHz
  std::int32_t adf2freq = 0;   // ADF2 active, whole kHz
  std::int32_t dmefreq = 0;    // 0 in reports
  std::int32_t nav1sfreq = 0;  // NAV1 standby, hundredths of a MHz
  std::int32_t nav2sfreq = 0;  // NAV2 standby, hundredths of a MHz
  std::int32_t com1sfreq = 0;  // COM1 standby, hundredths of a MHz
  std::int32_t com2sfreq = 0;  // COM2 standby, hundredths of a MHz
  std::int32_t adf1sfreq = 0;  // ADF1 standby, whole kHz, as a peer last set
  std::int32_t adf2sfreq = 0;  // ADF2 standby, whole kHz, as a peer last set
  std::int32_t dmesfreq = 0;   // 0 in reports
  std::int32_t xpderc = 0;     // transponder code, its digits as a decimal number (7700)
  std::int32_t xpdermode = 0;  // transponder mode, as a peer last set
  std::int32_t xpdersqk = 0;   // 0 in reports
  std::int32_t radaux1 = 0;    // as a peer last set
  std::int32_t radaux2 = 0;    // as a peer last set

  // Set words: all ones in reports; in a command, which fields to apply.
  std::uint32_t acf_set = 0;  // aircraft group set word; no bit defined, never read
  std::uint32_t pos_set = 0;  // position group: bit n marks the n-th field from lat
  std::uint32_t ap_set =
      0;  // autopilot group: bit n marks offset 152 + 4n (n < 22), 22 mfdrange, 23 mfdshow
  std::uint32_t rad_set = 0;   // radio group: bit n marks offset 248 + 4n
  std::int32_t reserved1 = 0;  // always 0
  std::int32_t reserved2 = 0;  // always 0

  // Performance group.
  float vso = 0;  // stall speed, landing configuration, knots
  float vs = 0;   // stall speed, clean, knots
  float vfe = 0;  // carries the design cruise speed, knots
  float vno = 0;  // 0.0 in reports
  float vne = 0;  // maximum speed (barber pole), knots
  float mmo = 0;  // maximum operating Mach number

  // Time and weight group.
  float zulusecs = 0;       // UTC time of day, whole seconds
  float localsecs = 0;      // local time of day, whole seconds
  float maxfuel = 0;        // fuel capacity in gallons times 6.84
  float totfuel = 0;        // fuel on board, kilograms
  float payloadweight = 0;  // total weight less empty weight, pounds
  float totalweight = 0;    // total weight, pounds

  // Flight director and atmosphere group.
  float fdpitch = 0;         // flight director pitch, degrees
  float fdroll = 0;          // flight director bank, degrees
  float msl = 0;             // altitude above sea level, metres
  float agl = 0;             // height above ground, metres
  float rho = 0;             // air density, kilograms per cubic metre
  float sigma = 0;           // density ratio
  float speed_sound_ms = 0;  // 0.0 in reports
  float ihg = 0;             // barometric pressure, inches of mercury

  friend bool operator==(const PositionPacket&, const PositionPacket&) = default;
};

// The wire types of the table in position_fields.h: their sizes and the
// member types they decode to.
namespace position_wire {
inline constexpr std::size_t size_i32 = 4;
inline constexpr std::size_t size_u32 = 4;
inline constexpr std::size_t size_f32 = 4;
inline constexpr std::size_t size_f64 = 8;
inline constexpr std::size_t size_text8 = 8;
inline constexpr std::size_t size_text16 = 16;
using type_i32 = std::int32_t;
using type_u32 = std::uint32_t;
using type_f32 = float;
using type_f64 = double;
using type_text8 = char[8];
using type_text16 = char[16];

// Field numbers in wire order.
enum Field : std::size_t {
#define ORBITUNE_FIELD_NUMBER(name, type, unit) name,
  ORBITUNE_POSITION_FIELDS(ORBITUNE_FIELD_NUMBER)
#undef ORBITUNE_FIELD_NUMBER
      field_count
};

inline constexpr std::size_t kSizes[field_count] = {
#define ORBITUNE_FIELD_SIZE(name, type, unit) size_##type,
    ORBITUNE_POSITION_FIELDS(ORBITUNE_FIELD_SIZE)
#undef ORBITUNE_FIELD_SIZE
};

// Each field starts where the previous one ends.
constexpr std::size_t offset_of(std::size_t field) {
  std::size_t offset = 0;
  for (std::size_t i = 0; i < field; ++i) offset += kSizes[i];
  return offset;
}
}  // namespace position_wire

// Byte offset of every field on the wire.
namespace position_offset {
#define ORBITUNE_FIELD_OFFSET(name, type, unit) \
  inline constexpr std::size_t name = position_wire::offset_of(position_wire::name);
ORBITUNE_POSITION_FIELDS(ORBITUNE_FIELD_OFFSET)
#undef ORBITUNE_FIELD_OFFSET

static_assert(position_wire::offset_of(position_wire::field_count) == kPositionPacketBytes);
// Offsets that the set words and every peer rely on: a field added, removed
// or resized in the table must not move them unnoticed.
static_assert(lat == 64 && altdial == 152 && mfdrange == 244 && nav1pwr == 248 && acf_set == 356 &&
              vso == 380 && ihg == 456);
// The float64 fields sit 8-byte aligned within the record.
static_assert(lat % 8 == 0 && lon % 8 == 0 && elev % 8 == 0);
}  // namespace position_offset

// The struct holds every field of the table, each in the type its wire type
// decodes to, and nothing else.
#define ORBITUNE_FIELD_MEMBER_TYPE(name, type, unit)                                        \
  static_assert(std::is_same_v<decltype(PositionPacket::name), position_wire::type_##type>, \
                "PositionPacket::" #name " has another type than the wire's");
ORBITUNE_POSITION_FIELDS(ORBITUNE_FIELD_MEMBER_TYPE)
#undef ORBITUNE_FIELD_MEMBER_TYPE
static_assert(sizeof(PositionPacket) == (kPositionPacketBytes + 7) / 8 * 8,
              "a member of PositionPacket that is no field of the table");

// Writes every field little-endian into exactly kPositionPacketBytes bytes.
// Bytes after a text's first zero byte go out as zeros, so nothing left over
// in a text field after its terminator reaches the wire.
void encode_position_packet(const PositionPacket& packet, std::uint8_t out[kPositionPacketBytes]);

// Reads kPositionPacketBytes bytes. A receiver passes its zero-filled receive
// buffer, so fields beyond a short datagram read as 0. Text fields are taken up
// to their first zero byte and zero-padded.
PositionPacket decode_position_packet(const std::uint8_t* bytes);

// Copies at most N characters of `text` into a text field and zero-pads the
// rest; a text of N characters or more fills the field with no terminator. A
// null text leaves the field all zeros.
template <std::size_t N>
void set_text_field(char (&field)[N], const char* text) {
  std::size_t i = 0;
  if (text != nullptr) {
    for (; i < N && text[i] != '\0'; ++i) field[i] = text[i];
  }
  for (; i < N; ++i) field[i] = '\0';
}

}  // namespace orbitune
