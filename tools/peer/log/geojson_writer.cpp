// GeoJSON (RFC 7946): a FeatureCollection of Points, one per report, each
// with its time, aircraft and speeds in its properties. Points rather than a
// LineString per aircraft because a point is added at the end of the one
// array, so every report is one write, and readers that draw tracks (or
// filter by "sender") still can; a LineString would have to grow in the
// middle of the file.
#include "tools/peer/log/log_file.h"
#include "tools/peer/log/track_writer.h"
#include "tools/peer/stream/position_json.h"
#include "tools/peer/stream/units.h"

namespace orbitune::peer {

namespace {

// Numbers rounded as the other formats write them, so that a position is not
// printed with 17 digits of float noise.
double rounded(double value, int decimals) {
  return std::stod(fixed_number(value, decimals));
}

class GeoJsonWriter final : public TrackWriter {
 public:
  GeoJsonWriter(const std::string& path, bool replace)
      : file_(path, replace, "{\"type\":\"FeatureCollection\",\"features\":[\n", "\n]}\n"),
        features_(file_.add_section({}, {})) {}

  void point(const TrackOwner& owner, const TrackPoint& p) override {
    // Keys in the order a reader expects them, type first.
    const nlohmann::ordered_json feature = {
        {"type", "Feature"},
        {"geometry",
         {{"type", "Point"},
          {"coordinates", {rounded(p.lon_deg, 8), rounded(p.lat_deg, 8), rounded(p.alt_m, 2)}}}},
        {"properties",
         {{"time", utc_timestamp(p.time_unix_s)},
          {"sender", owner.sender},
          {"callsign", owner.callsign},
          {"tail", owner.tail},
          {"type", owner.type},
          {"alt_m", rounded(p.alt_m, 2)},
          {"alt_ft", rounded(p.alt_m * kFeetPerMetre, 1)},
          {"gs_mps", rounded(p.gs_mps, 2)},
          {"gs_kt", rounded(p.gs_mps * kKnotsPerMetrePerSecond, 1)},
          {"heading_deg_true", rounded(p.heading_deg_true, 2)},
          {"vs_fpm", rounded(p.vs_fpm, 0)},
          {"ias_kt", rounded(p.ias_kt, 1)}}}};
    file_.append(features_, (first_ ? "" : ",\n") + feature.dump());
    first_ = false;
  }
  const std::string& path() const override { return file_.path(); }

 private:
  LogFile file_;
  std::size_t features_;
  bool first_ = true;
};

}  // namespace

std::unique_ptr<TrackWriter> make_geojson_writer(const std::string& path, bool replace) {
  return std::make_unique<GeoJsonWriter>(path, replace);
}

}  // namespace orbitune::peer
