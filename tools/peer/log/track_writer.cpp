/*
 * Implements the helpers the track writers share: choosing a log's format from its file name and
 * building that writer, naming a track's owner, and turning wire text, free text and numbers into
 * what the logs write. make_track_writer goes through log_format_of, so the extensions tested
 * there and its switch must name the same four formats.
 */
#include "tools/peer/log/track_writer.h"

#include <cctype>
#include <cstdio>
#include <stdexcept>

#include "tools/peer/stream/position_json.h"

namespace orbitune::peer {

std::string TrackOwner::title() const {
  // The call sign wins over the tail number, and the tail is added only when both exist and
  // differ: "DAL123" and "N172SP" give "DAL123 (N172SP) from <sender>", and neither gives
  // "aircraft from <sender>".
  std::string t = callsign.empty() ? tail : callsign;
  if (!callsign.empty() && !tail.empty() && tail != callsign) t += " (" + tail + ")";
  if (t.empty()) t = "aircraft";
  return t + " from " + sender;
}

namespace {

bool ends_with_nocase(std::string_view text, std::string_view suffix) {
  if (text.size() < suffix.size()) return false;
  text.remove_prefix(text.size() - suffix.size());
  for (std::size_t i = 0; i < suffix.size(); ++i) {
    // Only the text is lowered, so each suffix must be passed in lower case; "LOG.GPX" matches
    // ".gpx".
    if (std::tolower(static_cast<unsigned char>(text[i])) != suffix[i]) return false;
  }
  return true;
}

}  // namespace

std::optional<LogFormat> log_format_of(std::string_view path) {
  if (ends_with_nocase(path, ".gpx")) return LogFormat::gpx;
  if (ends_with_nocase(path, ".kml")) return LogFormat::kml;
  if (ends_with_nocase(path, ".csv")) return LogFormat::csv;
  if (ends_with_nocase(path, ".geojson")) return LogFormat::geojson;
  return std::nullopt;
}

std::string_view log_format_name(LogFormat format) {
  switch (format) {
    case LogFormat::gpx:
      return "GPX";
    case LogFormat::kml:
      return "KML";
    case LogFormat::csv:
      return "CSV";
    case LogFormat::geojson:
      return "GeoJSON";
  }
  return "?";
}

std::unique_ptr<TrackWriter> make_track_writer(const std::string& path, bool replace) {
  const auto format = log_format_of(path);
  if (!format) {
    throw std::invalid_argument("\"" + path + "\": a flight log's name ends in " +
                                std::string(kLogFormats) + ", which chooses its format");
  }
  switch (*format) {
    case LogFormat::gpx:
      return make_gpx_writer(path, replace);
    case LogFormat::kml:
      return make_kml_writer(path, replace);
    case LogFormat::csv:
      return make_csv_writer(path, replace);
    case LogFormat::geojson:
      return make_geojson_writer(path, replace);
  }
  // Reached only by a value outside the four enumerators.
  return nullptr;
}

std::string printable_text(const char* field, std::size_t size) {
  std::string text = text_field(reinterpret_cast<const std::uint8_t*>(field), size);
  for (char& c : text) {
    // Holds whether char is signed or not: bytes above 0x7e are either negative or above 0x7e.
    if (c < 0x20 || c > 0x7e) c = '?';
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

std::string xml_escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string fixed_number(double value, int decimals) {
  char text[400];  // the longest double in fixed form, and its decimals
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  std::string s = text;
  // Trimmed only after a decimal point, so "120" from zero decimals keeps its zeros while
  // "120.000" becomes "120".
  if (s.find('.') != std::string::npos) {
    while (s.back() == '0') s.pop_back();
    if (s.back() == '.') s.pop_back();
  }
  // A small negative value rounds to "-0", e.g. -0.001 at two decimals.
  if (s == "-0") s = "0";
  return s;
}

}  // namespace orbitune::peer
