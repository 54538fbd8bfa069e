// What the flight-bag outputs (GDL 90, XGPS/XATT) share: they follow one
// aircraft, send datagrams that may fail without ending the relay, and count
// what went out.
#pragma once

#include <set>
#include <span>
#include <string>
#include <utility>

#include "tools/peer/flightbag/outputs.h"

namespace orbitune::peer {

class FlightBagOutput : public StreamOutput {
 public:
  FlightBagOutput(const FlightBagOutputOptions& options, std::string name, std::ostream& log)
      : follow_(options.follow_address),
        sender_(options.broadcast),
        name_(std::move(name)),
        log_(log) {}

  void on_position(const SourceState& source, const PositionPacket& packet, const PositionImage&,
                   double now) final {
    if (follow_.follows(source)) followed_position(packet, now);
  }
  void on_route(const SourceState&, const RoutePacket&, const FlightPlan*, double) final {}
  void on_stale(const SourceState& source, double) final { follow_.on_stale(source); }
  void finish(const Stream&, double) final {}

 protected:
  virtual void followed_position(const PositionPacket& packet, double now) = 0;

  template <typename Bytes>
  void send(const Endpoint& to, const Bytes& bytes) {
    const UdpSender::Result r = sender_.send_to(to, bytes);
    if (r.sent) {
      ++sent_;
      return;
    }
    ++send_errors_;
    // Once per destination: a tablet that left the Wi-Fi fails every datagram.
    if (failing_.insert(to).second) log_ << "orbitune-peer: " << name_ << ": " << r.error << "\n";
  }

  // "N <what> to M destinations[, K not sent], live|no position"
  std::string counted(const char* what, std::size_t destinations, const std::string& more,
                      bool live) const {
    std::string s = std::to_string(sent_) + " " + what + " to " + std::to_string(destinations) +
                    (destinations == 1 ? " destination" : " destinations") + more;
    if (send_errors_ > 0) s += ", " + std::to_string(send_errors_) + " not sent";
    return s + (live ? ", live" : ", no position");
  }

  // counted()'s numbers: {"sent", "destinations", "not_sent", "live"}.
  nlohmann::json counted_json(std::size_t destinations, bool live) const {
    return {{"sent", sent_},
            {"destinations", destinations},
            {"not_sent", send_errors_},
            {"live", live}};
  }

  std::ostream& log() { return log_; }

 private:
  FollowedAircraft follow_;
  UdpSender sender_;
  std::string name_;
  std::ostream& log_;
  std::set<Endpoint> failing_;
  long sent_ = 0;
  long send_errors_ = 0;
};

}  // namespace orbitune::peer
