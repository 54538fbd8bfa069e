// What `log`, `watch --log` and `export` share about the flight logs they
// write: the words of their help and their closing line.
#pragma once

#include <functional>
#include <ostream>
#include <string>

#include "tools/peer/log/track_writer.h"
#include "tools/peer/stream/stream.h"  // StreamOutput

namespace orbitune::peer {

inline constexpr const char* kFlightLogHelp =
    "The file's extension chooses the format, one track per aircraft (sender):\n"
    "  .gpx      GPX 1.1, a <trk> per aircraft; each point has its time (UTC, ms), <ele>\n"
    "            (altitude, metres), and speed (m/s) and course (true heading, degrees) in\n"
    "            Garmin's TrackPointExtension v2.\n"
    "  .kml      KML 2.2, a folder per aircraft: a <gx:Track> with absolute altitude that\n"
    "            a globe viewer plays back, and its flight plan as a path with named\n"
    "            waypoints.\n"
    "  .csv      a row per report: time_utc, sender, callsign, tail, type, lat_deg, lon_deg,\n"
    "            alt_m, alt_ft, gs_mps, gs_kt, heading_deg_true, vs_fpm, ias_kt.\n"
    "  .geojson  a FeatureCollection of Points, one per report, with the CSV's columns as\n"
    "            properties and [lon, lat, alt_m] as coordinates.\n"
    "The file is a complete document after every report (closing tags and brackets\n"
    "included), so Ctrl-C, or the program being killed, leaves a file every reader opens;\n"
    "at most the report being written is lost.";

// "log: 1234 track points of 2 aircraft in FILE".
std::string flight_log_note(const TrackWriter& writer, const StreamOutput& output);

// Creates the log at `path` (refused if it exists, unless `replace`), lets
// `feed` put datagrams through a stream that writes it, then says what was
// written on `out`. A log that cannot be written is said on `err` and ends
// with kExitNetwork, as a recording that cannot be written does.
int write_flight_log(const std::string& path, bool replace, std::ostream& out, std::ostream& err,
                     const std::function<void(Stream&)>& feed);

}  // namespace orbitune::peer
