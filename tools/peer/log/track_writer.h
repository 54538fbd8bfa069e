// A flight log: the aircraft a stream hears, one track each, written by a
// TrackWriter in one of the formats mapping programs open. Each format lives
// in its own file (gpx_writer.cpp, kml_writer.cpp, csv_writer.cpp,
// geojson_writer.cpp) behind this interface, so that the live log and the
// export of a recording write the same files.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tools/peer/stream/flight_plan.h"

namespace orbitune::peer {

// Who a track belongs to: the sender's address ("127.0.0.1:49152"), which
// tells apart aircraft that report the same call sign, and the names the
// aircraft reports for itself, as printable ASCII.
struct TrackOwner {
  std::string sender;
  std::string callsign;
  std::string tail;
  std::string type;  // ICAO aircraft type designator
  // "DAL123 (N172SP) from 127.0.0.1:49152", as tracks are named.
  std::string title() const;
};

// One report as a track point: the fields the stream decoded, in their wire
// units. Reports whose position is not finite or off the globe make no point.
struct TrackPoint {
  double time_unix_s = 0;  // when received (live) or captured (a recording)
  double lat_deg = 0, lon_deg = 0;
  double alt_m = 0;             // altitude above sea level (elev)
  double gs_mps = 0;            // ground speed
  double heading_deg_true = 0;  // psi, [0, 360): the report carries no track over ground
  double vs_fpm = 0;
  double ias_kt = 0;
};

class TrackWriter {
 public:
  virtual ~TrackWriter() = default;
  // The first point of an owner starts its track. Throws LogWriteError.
  virtual void point(const TrackOwner& owner, const TrackPoint& point) = 0;
  // The owner's flight plan, replacing the one before; formats without a
  // place for one ignore it.
  virtual void plan(const TrackOwner& owner, const FlightPlan& plan) {
    (void)owner;
    (void)plan;
  }
  virtual const std::string& path() const = 0;
};

enum class LogFormat { gpx, kml, csv, geojson };

// The format a file name's extension names (case aside); nothing for any
// other, which kLogFormatsHelp lists for the user.
std::optional<LogFormat> log_format_of(std::string_view path);
inline constexpr std::string_view kLogFormats = ".gpx, .kml, .csv or .geojson";
std::string_view log_format_name(LogFormat format);  // "GPX"

// Creates the log (see LogFile for `replace` and the errors).
std::unique_ptr<TrackWriter> make_gpx_writer(const std::string& path, bool replace);
std::unique_ptr<TrackWriter> make_kml_writer(const std::string& path, bool replace);
std::unique_ptr<TrackWriter> make_csv_writer(const std::string& path, bool replace);
std::unique_ptr<TrackWriter> make_geojson_writer(const std::string& path, bool replace);
// The writer the extension names; std::invalid_argument naming the four
// extensions for any other.
std::unique_ptr<TrackWriter> make_track_writer(const std::string& path, bool replace);

// A fixed wire text field as it goes into a log: names come from the
// network, and only printable ASCII is kept (others become '?', trailing
// blanks go), so that no format's reader meets a control character or a
// broken UTF-8 sequence.
std::string printable_text(const char* field, std::size_t size);

// Text for XML character data and attribute values.
std::string xml_escaped(std::string_view text);
// A number with at most `decimals` decimals and no trailing zeros
// ("47.4502", "120"), never in exponent form.
std::string fixed_number(double value, int decimals);

}  // namespace orbitune::peer
