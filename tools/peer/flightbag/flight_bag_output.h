// What the flight-bag outputs (GDL 90, XGPS/XATT) share: they follow one
// aircraft as ownship and show the others as traffic, send datagrams that
// may fail without ending the relay, and count what went out.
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
      : follow_(options.ownship), sender_(options.broadcast), name_(std::move(name)), log_(log) {}

  void on_position(const SourceState& source, const PositionPacket& packet, const PositionImage&,
                   double now) final {
    if (follow_.follows(source, packet)) {
      // An aircraft that becomes the ownship (the one before went stale)
      // stops being its own traffic.
      traffic_forgotten(source.from);
      followed_position(packet, now);
    } else {
      traffic_position(source.from, packet, now);
    }
  }
  void on_route(const SourceState&, const RoutePacket&, const FlightPlan*, double) final {}
  void on_stale(const SourceState& source, double) final { follow_.on_stale(source); }
  void on_forget(const SourceState& source) final { traffic_forgotten(source.from); }
  void finish(const Stream&, double) final {}

 protected:
  virtual void followed_position(const PositionPacket& packet, double now) = 0;
  virtual void traffic_position(const Endpoint& from, const PositionPacket& packet, double now) = 0;
  virtual void traffic_forgotten(const Endpoint& from) = 0;

  // The traffic now sent, and how many reports the stream refused for want
  // of room in its table: the status says so, as those aircraft are missing
  // from the flight bag.
  void note_traffic(std::size_t targets, const Stream& stream) {
    traffic_ = targets;
    refused_ = stream.counters().refused;
  }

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
    s += live ? ", live" : ", no position";
    s += ", " + std::to_string(traffic_) + " traffic";
    if (refused_ > 0) {
      s += " (" + std::to_string(refused_) + " reports of aircraft left out: the table is full)";
    }
    return s;
  }

  // counted()'s numbers: {"sent", "destinations", "not_sent", "live",
  // "traffic", "refused"}.
  nlohmann::json counted_json(std::size_t destinations, bool live) const {
    return {{"sent", sent_}, {"destinations", destinations}, {"not_sent", send_errors_},
            {"live", live},  {"traffic", traffic_},          {"refused", refused_}};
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
  std::size_t traffic_ = 0;
  long refused_ = 0;
};

}  // namespace orbitune::peer
