// The other aircraft of the stream as a flight bag's traffic: who each one is
// (a self-assigned 24-bit address made from where its reports come from),
// and the GDL 90 traffic report and XTRAFFIC values filled from its latest
// position packet. Pure functions, like those of ownship.h; when they are
// sent and for how long is relay_schedule.h's business.
#pragma once

#include <cstdint>
#include <string>

#include "protocol/position_packet.h"
#include "tools/peer/flightbag/gdl90.h"
#include "tools/peer/flightbag/ownship.h"
#include "tools/peer/system/peer_socket.h"

namespace orbitune::peer {

// The 24-bit participant address of the aircraft reporting from `from`:
// FNV-1a (32 bits) over the four address bytes and the two port bytes,
// most significant first, folded to 24 bits by XORing the top byte into the
// bottom one. The same sender gets the same address in every run and every
// relay, so a flight bag keeps one target for it; nothing about the aircraft
// itself goes in, so a tail number changed in flight does not make a new
// target. The ICAO address space is not ours to use, so reports carry the
// address type "self-assigned". Zero (no address) and `avoid` (the
// ownship's own address, which would make the app hide the target as its own
// shadow) are moved to the next value.
std::uint32_t traffic_address(const Endpoint& from, std::uint32_t avoid);

// What a traffic report calls the aircraft: its tail number, or its flight
// number (CallSign) when the tail number is empty.
std::string traffic_call_sign(const PositionPacket& p);

// The packet as it would read `seconds` later, flying on along `track_deg` at
// its ground speed and climbing at its vertical speed: GDL 90's
// extrapolated report of a target whose reports have stopped.
PositionPacket extrapolated(const PositionPacket& p, double track_deg, double seconds);

// The traffic report for `p` (already extrapolated when `extrapolated_report`),
// whose position is `position_age_s` old, from the same conversions as the
// ownship report (pressure altitude, air or ground, true track, integrity).
gdl90::TrafficReport traffic_report_for(const PositionPacket& p, const Track& track,
                                        std::uint32_t address, double position_age_s,
                                        bool extrapolated_report);

// FLARM's view of `other` from `own`: the great-circle distance and initial
// bearing from one position to the other as metres north and east, the
// difference of their MSL altitudes, and `other`'s track, ground speed and
// vertical speed in metres a second.
nmea::FlarmTarget flarm_target_for(const PositionPacket& own, const PositionPacket& other,
                                   const Track& other_track, std::uint32_t address);

}  // namespace orbitune::peer
