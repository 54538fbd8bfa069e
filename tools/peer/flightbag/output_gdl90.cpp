// GDL 90 to flight bags: what Gdl90Schedule says is due, to every fixed
// destination and to every flight bag that has announced itself lately.
#include <algorithm>
#include <array>

#include "tools/peer/flightbag/flight_bag_output.h"
#include "tools/peer/flightbag/relay_schedule.h"
#include "tools/peer/flightbag/tablet_discovery.h"

namespace orbitune::peer {

namespace {

// Announcements come a few a second at most; reading a bounded number a turn
// keeps a flood on the discovery port from starving the module's reports.
constexpr int kAnnouncementsPerTurn = 16;

std::vector<std::uint16_t> own_ports(const Gdl90OutputOptions& options) {
  std::vector<std::uint16_t> ports = options.own_ports;
  ports.push_back(options.discovery_port);
  return ports;
}

class Gdl90Output final : public FlightBagOutput {
 public:
  Gdl90Output(const Gdl90OutputOptions& options, std::ostream& log)
      : FlightBagOutput(options, "GDL 90", log),
        destinations_(options.destinations),
        schedule_(Gdl90Schedule::Options{options.identity, false}),
        tablets_(own_ports(options)) {
    if (options.discover) {
      discovery_.emplace();
      discovery_->bind_port(options.discovery_port);
    }
  }

  void tick(const Stream& stream, double now) override {
    const SteadyClock::time_point t = steady_time(now);
    if (discovery_) listen_for_tablets(t);
    live_ = schedule_.live(t);
    const auto frames = schedule_.tick(t);
    note_traffic(schedule_.traffic(), stream);
    if (frames.empty()) return;
    std::vector<Endpoint> to = destinations_;
    if (discovery_) {
      for (const auto& d : tablets_.destinations(t)) to.push_back(d.address);
    }
    for (const Endpoint& e : to) {
      for (const auto& f : frames) send(e, std::span<const std::uint8_t>(f));
    }
    destinations_now_ = to.size();
  }

  std::string status() const override {
    std::string more;
    if (discovery_) {
      more = " (" + std::to_string(tablets_.announcements()) + " announcements, " +
             std::to_string(tablets_.malformed()) + " malformed, " +
             std::to_string(tablets_.refused()) + " refused, " +
             std::to_string(tablets_.replaced()) + " replaced)";
    }
    return counted("frames", destinations_now_, more, live_);
  }
  nlohmann::json counters() const override {
    nlohmann::json j = counted_json(destinations_now_, live_);
    if (discovery_) {
      j["announcements"] = tablets_.announcements();
      j["malformed"] = tablets_.malformed();
    }
    return j;
  }

 private:
  std::vector<Endpoint> destinations_;
  Gdl90Schedule schedule_;
  std::optional<UdpSocket> discovery_;
  DiscoveredTablets tablets_;
  std::size_t destinations_now_ = 0;
  bool live_ = false;

  void followed_position(const PositionPacket& packet, double now) override {
    schedule_.on_position(packet, steady_time(now));
  }
  void traffic_position(const Endpoint& from, const PositionPacket& packet, double now) override {
    schedule_.on_traffic(from, packet, steady_time(now));
  }
  void traffic_forgotten(const Endpoint& from) override { schedule_.forget_traffic(from); }

  void listen_for_tablets(SteadyClock::time_point t) {
    std::array<std::uint8_t, kMaxAnnouncementBytes + 1> buffer;
    for (int i = 0; i < kAnnouncementsPerTurn; ++i) {
      const auto d = discovery_->receive(buffer.data(), buffer.size(), 0);
      if (!d) return;
      // An overlong datagram is not an announcement, whatever its first bytes.
      const std::size_t n = d->truncated ? buffer.size() : d->length;
      const bool known =
          std::any_of(tablets_.destinations(t).begin(), tablets_.destinations(t).end(),
                      [&](const auto& k) { return k.address.address == d->from.address; });
      if (tablets_.on_datagram(std::string_view(reinterpret_cast<const char*>(buffer.data()), n),
                               d->from, t) &&
          !known) {
        log() << "orbitune-peer: GDL 90 to a flight bag at "
              << describe(tablets_.destinations(t).back().address) << "\n";
      }
    }
  }
};

}  // namespace

std::unique_ptr<StreamOutput> make_gdl90_output(const Gdl90OutputOptions& options,
                                                std::ostream& log) {
  return std::make_unique<Gdl90Output>(options, log);
}

}  // namespace orbitune::peer
