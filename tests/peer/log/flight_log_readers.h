// Flight logs read back by programs that are not orbitune-peer's: xmllint for
// well-formed XML, gpsbabel for GPX's and KML's tracks, Python's csv and json
// modules for CSV and GeoJSON (flight_log_reader.py drives them and reports
// what they found as JSON).
#pragma once

#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "tests/peer/support/run_program.h"

namespace orbitune::testing {

// The file's bytes as they are now; empty when it cannot be read.
inline std::string contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The four formats by extension, for tables of cases.
inline const std::vector<std::string> kLogExtensions = {"gpx", "kml", "csv", "geojson"};

struct LogReading {
  std::string complaint;  // empty when every reader accepted the file
  nlohmann::json found;   // flight_log_reader.py's report
};

inline LogReading read_log(const std::string& extension, const std::string& path) {
  LogReading r;
  if (extension == "gpx" || extension == "kml") {
    const ProgramRun lint = run_program({"xmllint", "--noout", path});
    if (lint.exit_code != 0) {
      r.complaint = "xmllint: " + lint.err;
      return r;
    }
  }
  const ProgramRun read =
      run_program({"/usr/bin/python3", ORBITUNE_FLIGHT_LOG_READER, extension, path});
  if (read.exit_code != 0) {
    r.complaint = "reader: " + read.err;
    return r;
  }
  r.found = nlohmann::json::parse(read.out, nullptr, false);
  if (r.found.is_discarded()) r.complaint = "reader printed no JSON: " + read.out;
  return r;
}

// The tracks of aircraft as the reader names them, keyed by sender: GPX and
// KML name a track "... from SENDER" (KML's plan paths are left out), CSV
// and GeoJSON key it by the sender already.
inline nlohmann::json tracks_by_sender(const nlohmann::json& found) {
  nlohmann::json tracks = nlohmann::json::object();
  for (const auto& [name, points] : found.at("tracks").items()) {
    if (name.rfind("Flight plan of ", 0) == 0) continue;
    const auto from = name.rfind(" from ");
    tracks[from == std::string::npos ? name : name.substr(from + 6)] = points;
  }
  return tracks;
}

inline std::size_t points_in(const nlohmann::json& tracks) {
  std::size_t n = 0;
  for (const auto& [name, points] : tracks.items()) n += points.size();
  return n;
}

}  // namespace orbitune::testing
