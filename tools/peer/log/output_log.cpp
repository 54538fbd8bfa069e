#include <cmath>
#include <set>

#include "tools/common/geo.h"
#include "tools/peer/log/outputs.h"
#include "tools/peer/stream/position_json.h"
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
    const TrackOwner owner = track_owner_of(source);
    writer_.point(owner, *point);
    ++points_;
    // A plan that came before the aircraft's first report is written with
    // that report: the stream hands over a plan only when it changes.
    if (aircraft_.insert(source.from).second && source.plan) write_plan(owner, *source.plan);
  }
  void on_route(const SourceState& source, const RoutePacket&, const FlightPlan* completed,
                double) override {
    // A plan is drawn with its aircraft's track, once there is one.
    if (completed && aircraft_.contains(source.from))
      write_plan(track_owner_of(source), *completed);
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

  void write_plan(const TrackOwner& owner, const FlightPlan& plan) {
    writer_.plan(owner, plan);
    ++plans_;
  }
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
  owner.sender = source.name;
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
