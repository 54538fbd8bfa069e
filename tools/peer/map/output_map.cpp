// The live map as an output of the stream: the followed aircraft's position
// and route messages, as JSON, handed to the map's server, which sends them
// on to every browser. Which aircraft that is, when several report, is
// decided here, since the page draws one aircraft only.
#include <algorithm>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "tools/peer/map/map_server.h"
#include "tools/peer/map/outputs.h"
#include "tools/peer/stream/packet_fields.h"

namespace orbitune::peer {

namespace {

// The map shows one aircraft. When several modules report to the group, it
// follows the first one heard, and moves to another only once that one has
// gone stale: interleaving them would make the symbol jump between aircraft
// and mix one module's plan with another's position. With modules asked for
// reports, only those are followed: anyone may send a datagram to the map's
// port, and a stranger heard first must not hold the map while the module
// that was asked for reports at full rate.
class MapOutput final : public StreamOutput {
 public:
  MapOutput(MapServer& server, std::ostream& notes, std::vector<Endpoint> requested)
      : server_(server), notes_(notes), requested_(std::move(requested)) {}

  void on_position(const SourceState& source, const PositionPacket&, const PositionImage& image,
                   double) override {
    if (!follows(source)) return;
    server_.publish_position(position_image_to_json(image.data()));
    ++positions_;
  }
  void on_route(const SourceState& source, const RoutePacket& packet, const FlightPlan*,
                double) override {
    if (!follows(source)) return;
    server_.publish_route(route_packet_to_json(packet));
    ++routes_;
  }
  void on_stale(const SourceState& source, double) override {
    if (!followed_ || source.from != *followed_) return;
    followed_stale_ = true;
    server_.publish_stale();
  }
  void tick(const Stream&, double) override {}
  void finish(const Stream&, double) override {}
  std::string status() const override {
    return std::to_string(positions_) + " position and " + std::to_string(routes_) +
           " route messages on the map";
  }
  nlohmann::json counters() const override {
    return {{"positions", positions_}, {"routes", routes_}};
  }

 private:
  MapServer& server_;
  std::ostream& notes_;
  std::vector<Endpoint> requested_;  // empty: anyone may be followed
  std::optional<Endpoint> followed_;
  bool followed_stale_ = false;
  bool told_of_others_ = false;
  bool told_of_strangers_ = false;
  long positions_ = 0, routes_ = 0;

  bool follows(const SourceState& source) {
    if (followed_ && source.from == *followed_) {
      followed_stale_ = false;
      return true;
    }
    if (!requested_.empty() &&
        std::find(requested_.begin(), requested_.end(), source.from) == requested_.end()) {
      if (!told_of_strangers_) {
        told_of_strangers_ = true;
        notes_ << "note: " << describe(source.from)
               << " also sends to this port; the map follows only the module it asked for "
                  "reports\n"
               << std::flush;
      }
      return false;
    }
    if (!followed_ || followed_stale_) {
      const bool changing = followed_.has_value();
      followed_ = source.from;
      followed_stale_ = false;
      notes_ << (changing ? "the map now follows " : "the map follows ") << describe(source.from)
             << "\n"
             << std::flush;
      return true;
    }
    if (!told_of_others_) {
      told_of_others_ = true;
      notes_ << "note: " << describe(source.from) << " also reports; the map keeps following "
             << describe(*followed_) << " until it goes quiet\n"
             << std::flush;
    }
    return false;
  }
};

}  // namespace

std::unique_ptr<StreamOutput> make_map_output(MapServer& server, std::ostream& notes,
                                              std::vector<Endpoint> requested) {
  return std::make_unique<MapOutput>(server, notes, std::move(requested));
}

}  // namespace orbitune::peer
