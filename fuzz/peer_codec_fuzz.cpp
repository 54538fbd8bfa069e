// orbitune-peer's decoders and its command encoder, through the tool's
// public functions. The first input byte picks what the rest is:
//   0: a received datagram, through decode_datagram and shown as the tool
//      shows it: a position, a route (fed to the plan assembler as a
//      sequence of route messages) and a hex dump;
//   1: a JSON text, read with the tool's bounded parser and used both as a
//      command of named settings (--json-file) and as wire fields
//      (--wire-json), each laid over a fresh command image;
//   2: command options, NUL-separated "selector byte, value text" pairs, the
//      selector picking one of the tool's settings.
// A command that is accepted must survive the round trips the tool offers
// scripts: its image printed as wire JSON and read back gives the same bytes,
// and the options it was built from, given as a JSON command of named
// settings, build the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <span>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "protocol/position_packet.h"
#include "protocol/route_packet.h"
#include "tools/peer/command/command.h"
#include "tools/peer/stream/datagram.h"
#include "tools/peer/stream/peer_view.h"
#include "tools/peer/stream/position_json.h"

namespace orbitune::fuzz {
namespace {

using peer::CommandOptions;
using peer::PositionImage;
using peer::Setting;

[[noreturn]] void fail(const char* what, const PositionImage& a, const PositionImage& b) {
  std::fprintf(stderr, "peer_codec_fuzz: %s\n%s\n%s\n", what,
               peer::hex_dump(a.data(), a.size()).c_str(),
               peer::hex_dump(b.data(), b.size()).c_str());
  std::abort();
}

void show_datagram(const std::uint8_t* data, std::size_t size, bool truncated) {
  const peer::DecodedDatagram d = peer::decode_datagram(data, size, truncated);
  if (d.kind == peer::DatagramKind::position) {
    // The record as received, zeros past its end.
    PositionImage expected{};
    std::memcpy(expected.data(), data, std::min(size, expected.size()));
    if (d.message_id != peer::kPositionMessageId || d.image != expected)
      fail("position image is not the datagram", expected, d.image);
    peer::json_line(peer::position_image_to_json(d.image.data()));
    peer::format_aircraft_block(d.position);
    peer::format_aircraft_line(d.position);
    peer::format_radios_line(d.position);
  }
  peer::hex_dump(data, size);

  // The same bytes as route messages of up to 1424 bytes each, one after
  // another, as the assembler would meet them on the wire.
  peer::FlightPlanAssembler assembler;
  for (std::size_t at = 0; at < size; at += kRoutePacketMaxBytes) {
    const std::size_t n = std::min(size - at, kRoutePacketMaxBytes);
    const peer::DecodedDatagram r = peer::decode_datagram(data + at, n, truncated);
    if (r.kind != peer::DatagramKind::route) continue;
    peer::json_line(peer::route_packet_to_json(r.route));
    if (const std::optional<peer::FlightPlan> plan = assembler.add(r.route))
      peer::format_plan(*plan);
  }
}

void check_round_trip(const PositionImage& image) {
  peer::marked_fields(image);
  std::vector<std::string> unconfirmable;
  peer::echoes_of(image, unconfirmable);
  const nlohmann::json j = peer::position_image_to_json(image.data());
  PositionImage again{};
  peer::apply_json_to_position_image(j, again.data());
  if (again != image) fail("wire JSON round trip changed the image", image, again);
}

void encode_json(const std::string& text) {
  std::istringstream in(text);
  nlohmann::json j;
  try {
    j = peer::parse_json_text(in);
  } catch (const std::invalid_argument&) {
    return;  // refused with a message, as the tool refuses it
  }
  try {
    std::vector<std::string> notes;
    PositionImage image = peer::new_command_image();
    peer::apply_command_options(peer::read_settings_json(j, notes), image);
    check_round_trip(image);
  } catch (const std::invalid_argument&) {
  }
  try {
    PositionImage image = peer::new_command_image();
    peer::apply_json_to_position_image(j, image.data());
    check_round_trip(image);
  } catch (const std::invalid_argument&) {
  }
}

void encode_options(const std::uint8_t* data, std::size_t size) {
  const std::span<const Setting> settings = peer::command_settings();
  // The last accepted text of each setting, as the options name it; the key
  // a JSON command would name it by.
  std::vector<std::string> last(settings.size()), keys(settings.size());
  std::vector<bool> accepted(settings.size(), false);
  std::size_t at = 0;
  while (at < size) {
    const std::uint8_t selector = data[at++];
    const void* nul = std::memchr(data + at, 0, size - at);
    const std::size_t end = nul ? static_cast<const std::uint8_t*>(nul) - data : size;
    const std::string text(reinterpret_cast<const char*>(data + at), end - at);
    at = end + 1;
    const std::size_t index = selector % settings.size();
    const Setting& s = settings[index];
    CommandOptions trial;
    std::vector<std::string> notes;
    try {
      peer::read_setting(s, text, trial, notes);
    } catch (const std::invalid_argument&) {
      continue;  // a refused value, as the tool refuses it with a message
    }
    last[index] = text;
    accepted[index] = true;
    // Either name finds the setting; the wire name only where it is its own.
    const bool by_wire =
        (selector & 0x80) != 0 && !s.wire.empty() && peer::find_setting(s.wire) == &s;
    keys[index] = std::string(by_wire ? s.wire : s.name);
  }

  // As `send` reads its options: each setting once, in the tool's order.
  CommandOptions options;
  nlohmann::json settings_json = nlohmann::json::object();
  std::vector<std::string> notes;
  for (std::size_t i = 0; i < settings.size(); ++i) {
    if (!accepted[i]) continue;
    peer::read_setting(settings[i], last[i], options, notes);
    settings_json[keys[i]] = last[i];
  }
  PositionImage image = peer::new_command_image();
  const bool both_speeds = options.speed_knots && options.speed_mach;
  if (!both_speeds) {
    peer::apply_command_options(options, image);
    check_round_trip(image);
  }

  // The same settings as a JSON command build the same bytes.
  PositionImage from_json = peer::new_command_image();
  try {
    peer::apply_command_options(peer::read_settings_json(settings_json, notes), from_json);
  } catch (const std::invalid_argument&) {
    if (both_speeds || settings_json.empty()) return;  // refused, as it must be
    fail("a JSON command refused what the options accept", image, from_json);
  }
  if (both_speeds || settings_json.empty())
    fail("a JSON command accepted what must be refused", image, from_json);
  if (from_json != image) fail("options and JSON settings build different bytes", image, from_json);
}

}  // namespace
}  // namespace orbitune::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orbitune::fuzz;
  if (size == 0) return 0;
  const std::uint8_t* rest = data + 1;
  const std::size_t n = size - 1;
  switch (data[0] % 3) {
    case 0:
      show_datagram(rest, n, ((data[0] / 3) & 1) != 0);
      break;
    case 1:
      encode_json(std::string(reinterpret_cast<const char*>(rest), n));
      break;
    default:
      encode_options(rest, n);
      break;
  }
  return 0;
}
