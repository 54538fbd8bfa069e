/*
 * Builds flights for the map's tests. `sample_report` fills a position packet with a distinct
 * value in each shown field. `position_json`, `position_message` and `route_messages` encode
 * packets into wire images and turn them back into JSON with the peer tool's own functions, so
 * expected messages take the real shape. `publish_report` hands the same kind of encoded image to
 * a `MapServer`. `along_plan` walks a plan's legs at a given speed to give a report and the
 * waypoint being flown to.
 */
#include "tests/peer/map/map_flight.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "protocol/route_packet.h"
#include "tools/peer/stream/position_json.h"

namespace orbitune::testing {

namespace {

constexpr double kPi = 3.14159265358979323846;

// Only TYPE, NAME and the three coordinates are set; `set_text_field` copies the name into the
// fixed-size field.
RoutePoint waypoint(std::int32_t type, const char* name, float lat, float lon, float elev) {
  RoutePoint p;
  p.TYPE = type;
  set_text_field(p.NAME, name);
  p.LAT = lat;
  p.LON = lon;
  p.ELEV = elev;
  return p;
}

}  // namespace

PositionPacket sample_report(double lat, double lon, float heading) {
  PositionPacket p;
  p.message_id = 1;
  p.version = kPositionVersion;
  set_text_field(p.Tailno, "N172OT");
  set_text_field(p.ICAO, "C172");
  set_text_field(p.CallSign, "OTN12");
  p.lat = lat;
  p.lon = lon;
  p.elev = 1234.5;  // metres
  p.psi = heading;
  p.gs = 61.75f;   // m/s
  p.ias = 118.0f;  // kt
  p.vvifpm = -640.0f;
  p.altdial = 4500.0f;
  p.speeddial = 120.0f;
  p.hdgdial = 275.0f;
  p.vspeeddial = -500.0f;
  p.fdmode = 2;
  p.hdgst = 2;
  p.altst = 2;
  p.com1freq = 11850;
  p.com1sfreq = 12195;
  p.com2freq = 12345;
  p.com2sfreq = 13280;
  p.nav1freq = 11130;
  p.nav1sfreq = 11680;
  p.nav2freq = 10970;
  p.nav2sfreq = 11400;
  p.adf1freq = 353;
  p.adf2freq = 1080;
  p.xpderc = 1200;
  // Always 0 in the module's reports; a value here shows up a page that reads it.
  p.xpdersqk = 4721;
  p.xpdermode = 3;
  // Every field group is marked set, so a page has no cause to hide any of the values above.
  p.acf_set = p.pos_set = p.ap_set = p.rad_set = kAllFieldsSet;
  return p;
}

nlohmann::json position_json(const PositionPacket& report) {
  std::uint8_t image[kPositionPacketBytes];
  encode_position_packet(report, image);
  return peer::position_image_to_json(image);
}

void publish_report(peer::MapServer& server, std::string_view aircraft,
                    const PositionPacket& report, double received_unix_s) {
  // The image starts zeroed and is then filled by the encoder, like the stream's record.
  peer::PositionImage image{};
  encode_position_packet(report, image.data());
  server.publish_position(aircraft, image, received_unix_s, report.lat, report.lon);
}

nlohmann::json position_message(std::string_view aircraft, const PositionPacket& report,
                                double received_unix_s) {
  nlohmann::json message = position_json(report);
  peer::add_receipt(message, aircraft, received_unix_s);
  return message;
}

std::vector<RoutePoint> sample_plan() {
  return {
      waypoint(0x1, "KSEA", 47.4490f, -122.3093f, 433.0f),
      waypoint(0x200, "BANGR", 47.6003f, -122.4010f, 4000.0f),
      waypoint(0x4, "PAE", 47.9198f, -122.2781f, 5000.0f),
      waypoint(0x800, "N48W122", 48.1000f, -122.5000f, 5000.0f),
      waypoint(0x1, "KBLI", 48.7928f, -122.5375f, 170.0f),
  };
}

std::vector<nlohmann::json> route_messages(const std::vector<RoutePoint>& points, int cleg) {
  std::vector<nlohmann::json> out;
  const auto total = static_cast<std::int32_t>(points.size());
  // The `segment == 0` test gives an empty plan one message with no points. At 50 points a packet,
  // 120 points give segments 0, 1 and 2 holding 50, 50 and 20.
  for (std::int32_t first = 0, segment = 0; first < total || segment == 0;
       first += static_cast<std::int32_t>(kPointsPerRoutePacket), ++segment) {
    RoutePacketHeader h;
    h.message_id = kRouteMessageId;
    h.version = kRouteVersion;
    h.nopoints = total;
    h.cleg = cleg;
    h.segment = segment;
    h.segpoints = std::min(total - first, static_cast<std::int32_t>(kPointsPerRoutePacket));
    std::uint8_t bytes[kRoutePacketMaxBytes];
    const std::size_t length = encode_route_packet(h, points.data() + first, bytes);
    // Each message goes through encode and decode, so it holds only what the wire format carries.
    out.push_back(peer::route_packet_to_json(decode_route_packet(bytes, length)));
  }
  return out;
}

nlohmann::json route_json(const std::vector<RoutePoint>& points, int cleg) {
  // Only the first message is kept, so points past one packet's worth are dropped.
  return route_messages(points, cleg).front();
}

FlightMoment along_plan(const std::vector<RoutePoint>& plan, double knots, double seconds) {
  // Flat-earth legs are plenty for a demonstration a few dozen miles long.
  double left_nm = knots * seconds / 3600.0;
  for (std::size_t i = 1; i < plan.size(); ++i) {
    const RoutePoint& a = plan[i - 1];
    const RoutePoint& b = plan[i];
    // One minute of latitude is one nautical mile; east distances shrink by the cosine of the
    // leg's starting latitude.
    const double north_nm = (b.LAT - a.LAT) * 60.0;
    const double east_nm = (b.LON - a.LON) * 60.0 * std::cos(a.LAT * kPi / 180.0);
    const double leg_nm = std::hypot(north_nm, east_nm);
    // Compass track from north: a leg due west gives atan2(-x, 0) = -90, which becomes 270.
    const double track = std::fmod(std::atan2(east_nm, north_nm) * 180.0 / kPi + 360.0, 360.0);
    // On the last leg `f` is capped at 1, so a flight past the end stays on the final waypoint.
    // `cleg` is the index of the waypoint being flown to.
    if (left_nm <= leg_nm || i + 1 == plan.size()) {
      const double f = leg_nm > 0 ? std::min(left_nm / leg_nm, 1.0) : 1.0;
      return {sample_report(a.LAT + f * (b.LAT - a.LAT), a.LON + f * (b.LON - a.LON),
                            static_cast<float>(track)),
              static_cast<int>(i)};
    }
    left_nm -= leg_nm;
  }
  // Reached only when the plan has fewer than two waypoints: the first one, heading 0, leg 0.
  return {sample_report(plan.front().LAT, plan.front().LON, 0.0f), 0};
}

}  // namespace orbitune::testing
