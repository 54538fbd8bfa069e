// XGPS/XATT sentences to flight bags: what XgpsSchedule says is due, named
// after the aircraft's tail number.
#include <set>

#include "tools/peer/outputs.h"
#include "tools/peer/relay_schedule.h"
#include "tools/peer/xgps.h"

namespace orbitune::peer {

namespace {

class XgpsOutput final : public StreamOutput {
 public:
  XgpsOutput(const FlightBagOutputOptions& options, std::ostream& log)
      : options_(options),
        follow_(options.follow_address),
        schedule_(xgps::kDefaultName),
        sender_(options.broadcast),
        log_(log) {}

  void on_position(const SourceState& source, const PositionPacket& packet, const PositionImage&,
                   double now) override {
    if (follow_.follows(source)) schedule_.on_position(packet, relay_time(now));
  }
  void on_route(const SourceState&, const RoutePacket&, const FlightPlan*, double) override {}
  void on_stale(const SourceState& source, double) override { follow_.on_stale(source); }

  void tick(const Stream&, double now) override {
    const RelayClock::time_point t = relay_time(now);
    live_ = schedule_.live(t);
    for (const std::string& sentence : schedule_.tick(t)) {
      for (const Endpoint& e : options_.destinations) {
        const UdpSender::Result r = sender_.send_to(e, sentence);
        if (r.sent) {
          ++sentences_;
          continue;
        }
        ++send_errors_;
        if (failing_.insert(e).second) log_ << "orbitune-peer: XGPS: " << r.error << "\n";
      }
    }
  }

  void finish(const Stream&, double) override {}

  std::string status() const override {
    const std::size_t n = options_.destinations.size();
    std::string s = std::to_string(sentences_) + " sentences to " + std::to_string(n) +
                    (n == 1 ? " destination" : " destinations");
    if (send_errors_ > 0) s += ", " + std::to_string(send_errors_) + " not sent";
    s += live_ ? ", live" : ", no position";
    return s;
  }

 private:
  FlightBagOutputOptions options_;
  FollowedAircraft follow_;
  XgpsSchedule schedule_;
  UdpSender sender_;
  std::ostream& log_;
  std::set<Endpoint> failing_;
  long sentences_ = 0;
  long send_errors_ = 0;
  bool live_ = false;
};

}  // namespace

std::unique_ptr<StreamOutput> make_xgps_output(const FlightBagOutputOptions& options,
                                               std::ostream& log) {
  return std::make_unique<XgpsOutput>(options, log);
}

}  // namespace orbitune::peer
