// The plain-text position and attitude sentences that flight bags accept from
// simulators on UDP port 49002:
//   XGPS<name>,<lon>,<lat>,<altitude m MSL>,<true track>,<ground speed m/s>
//   XATT<name>,<true heading>,<pitch, up positive>,<roll, right positive>
//   XTRAFFIC<name>,<address>,<lat>,<lon>,<altitude ft MSL>,<vertical speed fpm>,
//       <1 airborne | 0 on the surface>,<true track>,<ground speed kt>,<call sign>
// with the decimals the apps document: three for latitude and longitude, two
// for track and heading, one for the rest. Traffic positions get five: the
// documentation's own example has more, and at 0.001 degrees (110 m) an
// aircraft in formation would jump about on the screen.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/position_packet.h"
#include "tools/peer/flightbag/ownship.h"

namespace orbitune::peer::xgps {

inline constexpr std::uint16_t kDefaultPort = 49002;
inline constexpr std::string_view kDefaultName = "OrbiTune";

// The sender's name as the sentences can carry it: commas separate the words
// and control characters end lines, so both are dropped; the apps limit the
// sentence's length, so the name is cut at kMaxNameBytes.
inline constexpr std::size_t kMaxNameBytes = 24;
std::string sanitize_name(std::string_view name);

// `name` must already be sanitised. `track` is the true track in degrees.
std::string xgps_sentence(std::string_view name, const PositionPacket& p, double track);
std::string xatt_sentence(std::string_view name, const PositionPacket& p);
// Another aircraft: `address` is its traffic_address, written as the
// decimal integer the apps take; `track` its true track in degrees. The call
// sign is traffic_call_sign's, without commas or control characters.
std::string xtraffic_sentence(std::string_view name, std::uint32_t address, const PositionPacket& p,
                              double track);

}  // namespace orbitune::peer::xgps
