// The plain-text position and attitude sentences that flight bags accept from
// simulators on UDP port 49002:
//   XGPS<name>,<lon>,<lat>,<altitude m MSL>,<true track>,<ground speed m/s>
//   XATT<name>,<true heading>,<pitch, up positive>,<roll, right positive>
// with the decimals the apps document: three for latitude and longitude, two
// for track and heading, one for the rest.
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

}  // namespace orbitune::peer::xgps
