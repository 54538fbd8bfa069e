// orbitune-peer's decoders and its command encoder, through the tool's
// public functions. The first input byte picks what the rest is:
//   0: a received datagram, decoded and shown as a position, a route (fed to
//      the plan assembler as a sequence of route messages) and a hex dump;
//   1: a JSON command, laid over a fresh command image;
//   2: command options, NUL-separated "selector byte, value text" pairs.
// A command that is accepted must survive the round trip the tool offers
// scripts: its image printed as JSON and read back gives the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "protocol/position_packet.h"
#include "protocol/route_packet.h"
#include "tools/peer/command.h"
#include "tools/peer/packet_fields.h"
#include "tools/peer/peer_view.h"

namespace orbitune::fuzz {
namespace {

using peer::CommandOptions;
using peer::PositionImage;

// As the tool prints JSON: invalid UTF-8 in a text field is replaced.
std::string printed(const nlohmann::json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void decode_datagram(const std::uint8_t* data, std::size_t size) {
  PositionImage image{};
  std::memcpy(image.data(), data, std::min(size, image.size()));
  const PositionPacket p = decode_position_packet(image.data());
  printed(peer::position_image_to_json(image.data()));
  peer::format_aircraft_block(p);
  peer::format_aircraft_line(p);
  peer::format_radios_line(p);
  peer::hex_dump(data, size);

  // The same bytes as route messages of up to 1424 bytes each, one after
  // another, as the assembler would meet them on the wire.
  peer::FlightPlanAssembler assembler;
  for (std::size_t at = 0; at < size; at += kRoutePacketMaxBytes) {
    const std::size_t n = std::min(size - at, kRoutePacketMaxBytes);
    const RoutePacket r = decode_route_packet(data + at, n);
    printed(peer::route_packet_to_json(r));
    if (const std::optional<peer::FlightPlan> plan = assembler.add(r)) peer::format_plan(*plan);
  }
}

void check_round_trip(const PositionImage& image) {
  peer::marked_fields(image);
  const nlohmann::json j = peer::position_image_to_json(image.data());
  PositionImage again{};
  peer::apply_json_to_position_image(j, again.data());
  if (again != image) {
    std::fprintf(stderr, "peer_codec_fuzz: JSON round trip changed the image\n%s\n%s\n",
                 peer::hex_dump(image.data(), image.size()).c_str(),
                 peer::hex_dump(again.data(), again.size()).c_str());
    std::abort();
  }
}

void encode_json(const std::string& text) {
  const nlohmann::json j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return;
  PositionImage image = peer::new_command_image();
  try {
    peer::apply_json_to_position_image(j, image.data());
  } catch (const std::invalid_argument&) {
    return;
  }
  check_round_trip(image);
}

// The options as `orbitune-peer send` reads them, by selector.
void set_option(CommandOptions& c, std::uint8_t selector, const std::string& t) {
  using namespace peer;
  switch (selector % 24) {
    case 0:
      c.hdgdial = parse_number("--heading", t, 0, 360, "degrees");
      break;
    case 1:
      c.altdial = parse_number("--altitude", t, -1000, 60000, "feet");
      break;
    case 2:
      c.vspeeddial = parse_number("--vs", t, -10000, 10000, "feet per minute");
      break;
    case 3:
      c.speed_knots = parse_number("--speed", t, 0, 999, "knots");
      break;
    case 4:
      c.speed_mach = parse_number("--mach", t, 0, 4, "(Mach number)");
      break;
    case 5:
      c.alti = parse_number("--baro", t, 26, 32, "inches of mercury");
      break;
    case 6:
      c.obs1p = parse_number("--obs1", t, 0, 360, "degrees");
      break;
    case 7:
      c.mfdrange = parse_number("--mfd-range", t, 0, 2147483520.0, "(a whole number)");
      break;
    case 8:
      c.com1freq = parse_com_frequency("--com1", t);
      break;
    case 9:
      c.com2sfreq = parse_com_frequency("--com2-standby", t);
      break;
    case 10:
      c.nav1freq = parse_nav_frequency("--nav1", t);
      break;
    case 11:
      c.nav2sfreq = parse_nav_frequency("--nav2-standby", t);
      break;
    case 12:
      c.adf1freq = parse_adf_frequency("--adf1", t);
      break;
    case 13:
      c.adf2sfreq = parse_adf_standby_frequency("--adf2-standby", t);
      break;
    case 14:
      c.xpderc = parse_squawk("--squawk", t);
      break;
    case 15:
      c.xpdermode = parse_int32("--xpdr-mode", t);
      break;
    case 16:
      c.mfdshow = parse_int32("--mfd-show", t);
      break;
    case 17:
      c.fdmode = t == "on" ? 2 : t == "fd" ? 1 : 0;
      break;
    case 18:
      c.hdgst = t == "on" ? 2 : 0;
      break;
    case 19:
      c.altst = t == "on" ? 2 : 0;
      break;
    case 20:
      c.apsource = parse_int32("--ap-source", t);
      break;
    case 21:
      c.obs2p = parse_number("--obs2", t, 0, 360, "degrees");
      break;
    case 22:
      c.radaux1 = parse_int32("--radaux1", t);
      break;
    default:
      c.mfdmode = parse_int32("--mfd-mode", t);
      break;
  }
}

void encode_options(const std::uint8_t* data, std::size_t size) {
  CommandOptions c;
  std::size_t at = 0;
  while (at < size) {
    const std::uint8_t selector = data[at++];
    const void* nul = std::memchr(data + at, 0, size - at);
    const std::size_t end = nul ? static_cast<const std::uint8_t*>(nul) - data : size;
    const std::string text(reinterpret_cast<const char*>(data + at), end - at);
    at = end + 1;
    try {
      set_option(c, selector, text);
    } catch (const std::invalid_argument&) {
      // A refused value, as the tool refuses it with a message.
    }
  }
  // Knots and Mach together are refused before encoding.
  if (c.speed_knots && c.speed_mach) c.speed_mach.reset();
  PositionImage image = peer::new_command_image();
  peer::apply_command_options(c, image);
  check_round_trip(image);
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
      decode_datagram(rest, n);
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
