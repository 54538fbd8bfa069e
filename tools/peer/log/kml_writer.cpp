// KML 2.2: a folder per aircraft holding its flight as a <gx:Track> (a time
// and a position with absolute altitude per report, which a globe viewer
// plays back with its time slider) and its latest flight plan as a path with
// a placemark per waypoint. Each report adds its <when> and <gx:coord>
// together, a pair at a time, so that a report costs one write however long
// the track. Readers pair the nth <when> with the nth <gx:coord> whatever
// their order, and location-history exports interleave them the same way.
#include <map>

#include "tools/peer/log/log_file.h"
#include "tools/peer/log/track_writer.h"
#include "tools/peer/stream/position_json.h"

namespace orbitune::peer {

namespace {

constexpr const char* kKmlHead =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<kml xmlns=\"http://www.opengis.net/kml/2.2\" "
    "xmlns:gx=\"http://www.google.com/kml/ext/2.2\">\n"
    "<Document>\n"
    " <name>orbitune-peer flight log</name>\n"
    " <Style id=\"track\"><LineStyle><color>ff00aaff</color><width>3</width></LineStyle>"
    "<IconStyle><Icon><href>http://maps.google.com/mapfiles/kml/shapes/airports.png</href>"
    "</Icon></IconStyle></Style>\n"
    " <Style id=\"plan\"><LineStyle><color>ffff00ff</color><width>2</width></LineStyle></Style>\n";
constexpr const char* kKmlTail = "</Document>\n</kml>\n";
constexpr const char* kTrackEnd = "   </gx:Track>\n  </Placemark>\n";
constexpr const char* kFolderEnd = " </Folder>\n";

// The plan's path and waypoints, after the track in the aircraft's folder.
std::string plan_placemarks(const std::string& title, const FlightPlan& plan) {
  if (plan.points.empty()) return {};
  std::string path = "  <Placemark>\n   <name>Flight plan of " + title +
                     "</name>\n   <styleUrl>#plan</styleUrl>\n"
                     "   <LineString><tessellate>1</tessellate><coordinates>";
  // The plan is drawn on the ground, under the track: its points' elevations
  // (feet, and often 0 for an en-route fix) would only mislead.
  std::string waypoints;
  int index = 0;
  for (const RoutePoint& w : plan.points) {
    const std::string lon_lat = fixed_number(w.LON, 6) + "," + fixed_number(w.LAT, 6);
    path += (index > 0 ? " " : "") + lon_lat;
    const std::string name = printable_text(w.NAME, sizeof w.NAME);
    waypoints += "  <Placemark><name>" + xml_escaped(name) + "</name><description>waypoint " +
                 std::to_string(index + 1) + (index == plan.cleg ? ", active" : "") +
                 "</description><Point><coordinates>" + lon_lat +
                 "</coordinates></Point></Placemark>\n";
    ++index;
  }
  return path + "</coordinates></LineString>\n  </Placemark>\n" + waypoints;
}

class KmlWriter final : public TrackWriter {
 public:
  KmlWriter(const std::string& path, bool replace) : file_(path, replace, kKmlHead, kKmlTail) {}

  void point(const TrackOwner& owner, const TrackPoint& p) override {
    file_.append(section(owner), "    <when>" + utc_timestamp(p.time_unix_s) + "</when><gx:coord>" +
                                     fixed_number(p.lon_deg, 8) + " " + fixed_number(p.lat_deg, 8) +
                                     " " + fixed_number(p.alt_m, 2) + "</gx:coord>\n");
  }
  void plan(const TrackOwner& owner, const FlightPlan& plan) override {
    file_.set_closing(section(owner),
                      kTrackEnd + plan_placemarks(xml_escaped(owner.title()), plan) + kFolderEnd);
  }
  const std::string& path() const override { return file_.path(); }

 private:
  LogFile file_;
  std::map<std::string, std::size_t> folders_;  // sender: its section

  std::size_t section(const TrackOwner& owner) {
    auto folder = folders_.find(owner.sender);
    if (folder != folders_.end()) return folder->second;
    const std::string title = xml_escaped(owner.title());
    std::string opening = " <Folder>\n  <name>" + title + "</name>\n";
    opening += "  <Placemark>\n   <name>" + title + "</name>\n   <styleUrl>#track</styleUrl>\n";
    opening += "   <gx:Track>\n    <altitudeMode>absolute</altitudeMode>\n";
    return folders_
        .emplace(owner.sender, file_.add_section(opening, std::string(kTrackEnd) + kFolderEnd))
        .first->second;
  }
};

}  // namespace

std::unique_ptr<TrackWriter> make_kml_writer(const std::string& path, bool replace) {
  return std::make_unique<KmlWriter>(path, replace);
}

}  // namespace orbitune::peer
