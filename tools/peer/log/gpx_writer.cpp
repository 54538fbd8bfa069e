// GPX 1.1: one <trk> per aircraft with one <trkseg>. GPX's track point has no
// speed or course, so they go in Garmin's TrackPointExtension v2 (speed in
// metres a second, course in degrees true), which gpsbabel, Garmin's
// programs and most logbooks read.
#include <algorithm>
#include <map>

#include "tools/peer/log/log_file.h"
#include "tools/peer/log/track_writer.h"
#include "tools/peer/stream/position_json.h"

namespace orbitune::peer {

namespace {

constexpr const char* kGpxHead =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<gpx version=\"1.1\" creator=\"orbitune-peer\" "
    "xmlns=\"http://www.topografix.com/GPX/1/1\" "
    "xmlns:gpxtpx=\"http://www.garmin.com/xmlschemas/TrackPointExtension/v2\" "
    "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
    "xsi:schemaLocation=\"http://www.topografix.com/GPX/1/1 "
    "http://www.topografix.com/GPX/1/1/gpx.xsd "
    "http://www.garmin.com/xmlschemas/TrackPointExtension/v2 "
    "http://www8.garmin.com/xmlschemas/TrackPointExtensionv2.xsd\">\n";

class GpxWriter final : public TrackWriter {
 public:
  GpxWriter(const std::string& path, bool replace) : file_(path, replace, kGpxHead, "</gpx>\n") {}

  void point(const TrackOwner& owner, const TrackPoint& p) override {
    auto track = tracks_.find(owner.sender);
    if (track == tracks_.end()) {
      std::string opening = " <trk>\n  <name>" + xml_escaped(owner.title()) + "</name>\n";
      if (!owner.type.empty()) opening += "  <type>" + xml_escaped(owner.type) + "</type>\n";
      opening += "  <trkseg>\n";
      track =
          tracks_.emplace(owner.sender, file_.add_section(opening, "  </trkseg>\n </trk>\n")).first;
    }
    file_.append(track->second,
                 "   <trkpt lat=\"" + fixed_number(p.lat_deg, 8) + "\" lon=\"" +
                     fixed_number(p.lon_deg, 8) + "\"><ele>" + fixed_number(p.alt_m, 2) +
                     "</ele><time>" + utc_timestamp(p.time_unix_s) +
                     "</time><extensions><gpxtpx:TrackPointExtension><gpxtpx:speed>" +
                     fixed_number(std::max(p.gs_mps, 0.0), 2) + "</gpxtpx:speed><gpxtpx:course>" +
                     fixed_number(p.heading_deg_true, 2) +
                     "</gpxtpx:course></gpxtpx:TrackPointExtension></extensions></trkpt>\n");
  }
  const std::string& path() const override { return file_.path(); }

 private:
  LogFile file_;
  std::map<std::string, std::size_t> tracks_;  // sender: its section
};

}  // namespace

std::unique_ptr<TrackWriter> make_gpx_writer(const std::string& path, bool replace) {
  return std::make_unique<GpxWriter>(path, replace);
}

}  // namespace orbitune::peer
