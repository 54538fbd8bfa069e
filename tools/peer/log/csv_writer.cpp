// CSV: one row per report, a header naming each column with its unit, text
// quoted as RFC 4180 has it. Rows of several aircraft interleave in the order
// they arrived; the sender column tells them apart.

#include "tools/peer/log/log_file.h"
#include "tools/peer/log/track_writer.h"
#include "tools/peer/stream/position_json.h"
#include "tools/peer/stream/units.h"

namespace orbitune::peer {

namespace {

constexpr const char* kHeader =
    "time_utc,sender,callsign,tail,type,lat_deg,lon_deg,alt_m,alt_ft,gs_mps,gs_kt,"
    "heading_deg_true,vs_fpm,ias_kt\r\n";

std::string quoted(const std::string& text) {
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

class CsvWriter final : public TrackWriter {
 public:
  CsvWriter(const std::string& path, bool replace)
      : file_(path, replace, kHeader, ""), rows_(file_.add_section({}, {})) {}

  void point(const TrackOwner& owner, const TrackPoint& p) override {
    file_.append(rows_, utc_timestamp(p.time_unix_s) + "," + quoted(owner.sender) + "," +
                            quoted(owner.callsign) + "," + quoted(owner.tail) + "," +
                            quoted(owner.type) + "," + fixed_number(p.lat_deg, 8) + "," +
                            fixed_number(p.lon_deg, 8) + "," + fixed_number(p.alt_m, 2) + "," +
                            fixed_number(p.alt_m * kFeetPerMetre, 1) + "," +
                            fixed_number(p.gs_mps, 2) + "," +
                            fixed_number(p.gs_mps * kKnotsPerMetrePerSecond, 1) + "," +
                            fixed_number(p.heading_deg_true, 2) + "," + fixed_number(p.vs_fpm, 0) +
                            "," + fixed_number(p.ias_kt, 1) + "\r\n");
  }
  const std::string& path() const override { return file_.path(); }

 private:
  LogFile file_;
  std::size_t rows_;
};

}  // namespace

std::unique_ptr<TrackWriter> make_csv_writer(const std::string& path, bool replace) {
  return std::make_unique<CsvWriter>(path, replace);
}

}  // namespace orbitune::peer
