// Every field of the position packet by its wire name, and the JSON forms of
// position and route messages that `orbitune-peer` reads and prints.
//
// The JSON side works on the wire image rather than on the decoded struct, so
// what a script sees is exactly what travelled, byte for byte, and a JSON
// command is laid out by the same offsets the module reads.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>

#include "protocol/position_packet.h"
#include "protocol/route_packet.h"
#include "tools/peer/stream/flight_plan.h"

namespace orbitune::peer {

enum class FieldKind { i32, u32, f32, f64, text };

struct PositionField {
  std::string_view name;  // wire name, as scripts use it
  std::size_t offset;     // from the first byte of the record
  FieldKind kind;
  std::size_t size;       // bytes on the wire
  std::string_view unit;  // as docs/protocol.md words it; empty for none
};

// All fields in wire order, message_id first and ihg last. These names are the
// JSON keys of `watch --json`: no spaces, so `jq .message_id` works.
std::span<const PositionField> position_fields();
// Null when no field has that name.
const PositionField* find_position_field(std::string_view name);

// One JSON object with every field of a 460-byte image by its wire name, and
// the magnetic heading worked out from them (kMagneticHeading): the record's
// heading `psi` is true, and a pilot flies magnetic.
nlohmann::json position_image_to_json(const std::uint8_t* image);
// psi - mvar (the variation east positive) into [0, 360), degrees. No field:
// apply_json_to_position_image passes over it.
inline constexpr std::string_view kMagneticHeading = "psi_magnetic";

// Writes the fields an object names into a 460-byte image, leaving the others
// as they are. Throws std::invalid_argument naming the field for an unknown
// name, a value of the wrong kind, an integer that does not fit, or a text
// longer than its field. Integers may also be given as "0x..." strings, which
// is how set words are easiest to write. The receipt's keys ("from",
// "received": see add_receipt) and the magnetic heading are no fields and are
// passed over, so that a line of `watch --json` reads back into the record it
// came from.
void apply_json_to_position_image(const nlohmann::json& object, std::uint8_t* image);

// A route message as received: its header fields and the points it carries
// (at most segpoints of them, at most 50).
nlohmann::json route_packet_to_json(const RoutePacket& packet);

// A complete flight plan, as the MQTT output retains it: nopoints, cleg and
// every point in the shape route_packet_to_json gives them.
nlohmann::json flight_plan_to_json(const FlightPlan& plan);
// The plan flight_plan_to_json gave. Throws std::invalid_argument saying what
// is missing or wrong: a count outside 0 to 100, a number of points other
// than nopoints, a field of the wrong type or out of its range, a name
// longer than its 8 bytes.
FlightPlan flight_plan_from_json(const nlohmann::json& plan);

// One line of JSON as the tool prints it. Text fields come from the network:
// bytes that are not UTF-8 are replaced rather than fail the line.
std::string json_line(const nlohmann::json& j);

// Where and when a message came, added to its JSON object: "from" (the
// sender, "127.0.0.1:2424") and "received" (UTC, ISO 8601 with milliseconds),
// so that the lines of several modules, or of a recording, can be told apart
// and placed in time.
void add_receipt(nlohmann::json& message, std::string_view from, double received_unix_s);
inline constexpr std::string_view kReceiptFrom = "from";
inline constexpr std::string_view kReceiptReceived = "received";
// "2026-12-12T22:30:00.123Z" for seconds since 1970 (milliseconds cut, not
// rounded, so a time never shows a later second than it is).
std::string utc_timestamp(double unix_s);

// The line json_line would make of position_image_to_json(image) with
// add_receipt(from, received_unix_s), byte for byte, appended to `out`
// straight from the record. The map turns thousands of reports a second into
// events; building an object of a hundred members for each, only to print
// it, cost it most of its time.
void append_position_json(std::string& out, const std::uint8_t* image, std::string_view from,
                          double received_unix_s);

// The members of a brief position: enough to draw an aircraft on a map and
// label it (where it is and heads, how high, fast and steep, its names and
// its transponder code) and to tell it apart, in a tenth of the bytes of the
// whole report. A map page gets the whole report only of the aircraft it
// follows.
inline constexpr std::array<std::string_view, 12> kBriefPositionMembers = {
    "CallSign", "ICAO", "Tailno", "elev",     "from",   "gs",
    "lat",      "lon",  "psi",    "received", "vvifpm", "xpderc"};
// append_position_json's line with only kBriefPositionMembers, in the same
// order and with the same values.
void append_brief_position_json(std::string& out, const std::uint8_t* image, std::string_view from,
                                double received_unix_s);

// What a JSON value is, for messages: its type and at most a short excerpt,
// so that no input, however large or nested, is echoed whole.
std::string describe_json(const nlohmann::json& value);

// Text of a fixed wire field: up to its first zero byte, at most `size` bytes.
std::string text_field(const std::uint8_t* bytes, std::size_t size);

}  // namespace orbitune::peer
