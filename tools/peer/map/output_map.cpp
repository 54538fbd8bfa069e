// The live map as an output of the stream: every sender's positions and route
// messages, as JSON, handed to the map's server, which sends them on to every
// browser. Which aircraft a page follows is the page's choice (the server
// tells it which to prefer); this output only says, in a few lines, what it
// sees.
#include <algorithm>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "tools/common/counted.h"
#include "tools/peer/map/map_server.h"
#include "tools/peer/map/outputs.h"
#include "tools/peer/stream/position_json.h"

namespace orbitune::peer {

namespace {

// How often aircraft stale for long are looked for: the minutes they are
// kept need no finer step.
constexpr double kExpireEverySeconds = 1.0;

class MapOutput final : public StreamOutput {
 public:
  MapOutput(MapServer& server, std::ostream& notes, std::vector<Endpoint> requested)
      : server_(server), notes_(notes), requested_(std::move(requested)) {}

  void on_position(const SourceState& source, const PositionPacket& packet,
                   const PositionImage& image, double) override {
    note(source);
    server_.publish_position(source.name, image, source.received_unix_s, packet.lat, packet.lon);
    ++positions_;
  }
  void on_route(const SourceState& source, const RoutePacket& packet, const FlightPlan*,
                double) override {
    note(source);
    nlohmann::json j = route_packet_to_json(packet);
    const std::string from = source.name;
    add_receipt(j, from, source.received_unix_s);
    server_.publish_route(from, std::move(j));
    ++routes_;
  }
  void on_stale(const SourceState& source, double) override { server_.publish_stale(source.name); }
  void on_forget(const SourceState& source) override { server_.forget(source.name); }
  void tick(const Stream& stream, double now) override {
    left_out_ = static_cast<std::uint64_t>(stream.counters().refused);
    server_.set_left_out(left_out_);
    if (!last_expiry_ || now - *last_expiry_ >= kExpireEverySeconds) {
      last_expiry_ = now;
      server_.expire();
    }
  }
  void finish(const Stream&, double) override {}
  std::string status() const override {
    const MapServerCounters c = server_.counters();
    std::string out = count_of(positions_, "position message", "position messages") + " and " +
                      count_of(routes_, "route message", "route messages") + " on the map; " +
                      std::to_string(c.aircraft) + " aircraft, at most " +
                      std::to_string(c.aircraft_peak) + " at once";
    if (const std::uint64_t left = left_out_ + c.aircraft_refused; left > 0)
      out += " (" + std::to_string(left) + " reports of aircraft left out: the table is full)";
    return out;
  }
  nlohmann::json counters() const override {
    const MapServerCounters c = server_.counters();
    return {{"positions", positions_},
            {"routes", routes_},
            {"aircraft", c.aircraft},
            {"aircraft_peak", c.aircraft_peak},
            {"left_out", left_out_ + c.aircraft_refused}};
  }

 private:
  MapServer& server_;
  std::ostream& notes_;
  std::vector<Endpoint> requested_;  // followed first by the pages
  std::optional<Endpoint> followed_;
  bool told_of_others_ = false;
  std::uint64_t left_out_ = 0;
  std::optional<double> last_expiry_;
  long positions_ = 0, routes_ = 0;

  // Says which aircraft pages follow by themselves and, once, that others
  // are shown too. Anyone may send a datagram to the map's port: with modules
  // asked for reports, a stranger is shown but never followed unasked.
  void note(const SourceState& source) {
    if (followed_ && source.from == *followed_) return;
    const bool requested =
        std::find(requested_.begin(), requested_.end(), source.from) != requested_.end();
    if (!followed_ && (requested_.empty() || requested)) {
      followed_ = source.from;
      notes_ << "the map follows " << source.name << "\n" << std::flush;
      return;
    }
    if (told_of_others_ || requested) return;
    told_of_others_ = true;
    notes_ << "note: " << source.name
           << (requested_.empty()
                   ? " also reports; the map shows it too, and follows it when chosen on the page"
                   : " also sends to this port; the map shows it but follows only the modules "
                     "it asked for reports unless it is chosen on the page")
           << "\n"
           << std::flush;
  }
};

}  // namespace

std::unique_ptr<StreamOutput> make_map_output(MapServer& server, std::ostream& notes,
                                              std::vector<Endpoint> requested) {
  return std::make_unique<MapOutput>(server, notes, std::move(requested));
}

}  // namespace orbitune::peer
