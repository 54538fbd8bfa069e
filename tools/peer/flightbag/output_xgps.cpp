// XGPS/XATT sentences to flight bags: what XgpsSchedule says is due, named
// after the aircraft's tail number.
#include "tools/peer/flightbag/flight_bag_output.h"
#include "tools/peer/flightbag/relay_schedule.h"
#include "tools/peer/flightbag/xgps.h"

namespace orbitune::peer {

namespace {

// Adapts XgpsSchedule to the FlightBagOutput interface. The private overrides pass the followed
// aircraft's positions, other senders' positions and forgotten senders to the schedule, each time
// converted to the steady clock. tick() asks the schedule what is due and sends every sentence to
// every destination in order. It also records whether the ownship is live, so that the const
// status() and counters() can report it between ticks.
class XgpsOutput final : public FlightBagOutput {
 public:
  XgpsOutput(const FlightBagOutputOptions& options, std::ostream& log)
      : FlightBagOutput(options, "XGPS", log),
        destinations_(options.destinations),
        schedule_(xgps::kDefaultName) {}

  void tick(const Stream& stream, double now) override {
    const SteadyClock::time_point t = steady_time(now);
    // Cached here because status() and counters() are const and get no time of their own, so they
    // show the state as of the last tick.
    live_ = schedule_.live(t);
    for (const std::string& sentence : schedule_.tick(t)) {
      for (const Endpoint& e : destinations_) send(e, std::string_view(sentence));
    }
    note_traffic(schedule_.traffic(), stream);
  }

  std::string status() const override {
    return counted("sentences", destinations_.size(), "", live_);
  }
  nlohmann::json counters() const override { return counted_json(destinations_.size(), live_); }

 private:
  std::vector<Endpoint> destinations_;
  XgpsSchedule schedule_;
  bool live_ = false;

  void followed_position(const PositionPacket& packet, double now) override {
    schedule_.on_position(packet, steady_time(now));
  }
  void traffic_position(const Endpoint& from, const PositionPacket& packet, double now) override {
    schedule_.on_traffic(from, packet, steady_time(now));
  }
  void traffic_forgotten(const Endpoint& from) override { schedule_.forget_traffic(from); }
};

}  // namespace

std::unique_ptr<StreamOutput> make_xgps_output(const FlightBagOutputOptions& options,
                                               std::ostream& log) {
  return std::make_unique<XgpsOutput>(options, log);
}

}  // namespace orbitune::peer
