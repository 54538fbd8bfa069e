#include <cmath>
#include <set>

#include "tools/common/geo.h"
#include "tools/peer/log/outputs.h"
#include "tools/peer/stream/packet_fields.h"
#include "tools/peer/system/peer_socket.h"

namespace orbitune::peer {

namespace {

class LogOutput final : public StreamOutput {
 public:
  explicit LogOutput(TrackWriter& writer) : writer_(writer) {}

  void on_position(const SourceState& source, const PositionPacket& packet, const PositionImage&,
                   double) override {
    const auto point = track_point_of(packet, source.received_unix_s);
    if (!point) {
      ++off_globe_;
      return;
    }
    writer_.point(track_owner_of(source), *point);
    ++points_;
    aircraft_.insert(source.from);
  }
  void on_route(const SourceState& source, const RoutePacket&, const FlightPlan* completed,
                double) override {
    if (!completed || !source.last) return;  // a plan is drawn with its aircraft's track
    writer_.plan(track_owner_of(source), *completed);
    ++plans_;
  }
  void on_stale(const SourceState&, double) override {}
  void tick(const Stream&, double) override {}
  void finish(const Stream&, double) override {}
  std::string status() const override {
    std::string s = std::to_string(points_) + " track points logged";
    if (off_globe_ > 0) s += ", " + std::to_string(off_globe_) + " reports off the globe skipped";
    return s;
  }
  nlohmann::json counters() const override {
    return {{"points", points_},
            {"aircraft", aircraft_.size()},
            {"plans", plans_},
            {"off_globe", off_globe_}};
  }

 private:
  TrackWriter& writer_;
  long points_ = 0, plans_ = 0, off_globe_ = 0;
  std::set<Endpoint> aircraft_;  // senders with a track
};

}  // namespace

std::optional<TrackPoint> track_point_of(const PositionPacket& p, double time_unix_s) {
  if (!std::isfinite(p.lat) || !std::isfinite(p.lon) || !std::isfinite(p.elev) ||
      std::abs(p.lat) > 90 || std::abs(p.lon) > 180) {
    return std::nullopt;
  }
  const auto or_zero = [](float v) { return std::isfinite(v) ? double{v} : 0.0; };
  TrackPoint t;
  t.time_unix_s = time_unix_s;
  t.lat_deg = p.lat;
  t.lon_deg = p.lon;
  t.alt_m = p.elev;
  t.gs_mps = or_zero(p.gs);
  // Rounded to the hundredths the logs keep before wrapping, so that 359.999
  // is logged as 0 rather than as a 360 no format allows.
  t.heading_deg_true = geo::wrap_360(std::round(geo::wrap_360(or_zero(p.psi)) * 100) / 100);
  t.vs_fpm = or_zero(p.vvifpm);
  t.ias_kt = or_zero(p.ias);
  return t;
}

TrackOwner track_owner_of(const SourceState& source) {
  TrackOwner owner;
  owner.sender = describe(source.from);
  if (source.last) {
    owner.callsign = printable_text(source.last->CallSign, sizeof source.last->CallSign);
    owner.tail = printable_text(source.last->Tailno, sizeof source.last->Tailno);
    owner.type = printable_text(source.last->ICAO, sizeof source.last->ICAO);
  }
  return owner;
}

std::unique_ptr<StreamOutput> make_log_output(TrackWriter& writer) {
  return std::make_unique<LogOutput>(writer);
}

}  // namespace orbitune::peer
