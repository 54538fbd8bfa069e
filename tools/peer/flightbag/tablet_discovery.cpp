#include "tools/peer/flightbag/tablet_discovery.h"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace orbitune::peer {

std::optional<Announcement> parse_announcement(std::string_view datagram) noexcept {
  if (datagram.size() > kMaxAnnouncementBytes) return std::nullopt;
  try {
    // No exceptions from the parser: a discarded value marks bad JSON.
    const auto json = nlohmann::json::parse(datagram.begin(), datagram.end(), nullptr, false);
    if (!json.is_object()) return std::nullopt;
    const auto app = json.find("App");
    const auto gdl90 = json.find("GDL90");
    if (app == json.end() || !app->is_string()) return std::nullopt;
    if (gdl90 == json.end() || !gdl90->is_object()) return std::nullopt;
    const auto port = gdl90->find("port");
    // is_number_integer holds for signed and unsigned values, not for 4000.0.
    if (port == gdl90->end() || !port->is_number_integer()) return std::nullopt;
    const bool negative = port->is_number_unsigned() ? false : port->get<std::int64_t>() < 0;
    if (negative) return std::nullopt;
    const std::uint64_t value = port->get<std::uint64_t>();
    if (value == 0 || value > 65535) return std::nullopt;
    return Announcement{app->get<std::string>(), static_cast<std::uint16_t>(value)};
  } catch (...) {
    // Nothing above throws for any input once the checks pass; this only
    // keeps a library surprise (such as running out of memory) from ending
    // the relay over one stranger's datagram.
    return std::nullopt;
  }
}

bool DiscoveredTablets::on_datagram(std::string_view datagram, const Endpoint& from,
                                    SteadyClock::time_point now) {
  const std::optional<Announcement> announcement = parse_announcement(datagram);
  if (!announcement) {
    ++malformed_;
    return false;
  }
  ++announcements_;
  const Endpoint address{from.address, announcement->gdl90_port};
  if (std::find(own_ports_.begin(), own_ports_.end(), address.port) != own_ports_.end() &&
      is_local_address(address)) {
    ++refused_;
    return false;
  }
  // One entry per address: an app that moves to another port replaces itself.
  const auto same = std::find_if(destinations_.begin(), destinations_.end(),
                                 [&](const auto& d) { return d.address.address == from.address; });
  if (same != destinations_.end()) {
    same->address = address;
    same->app = announcement->app;
    same->last_heard = now;
    return true;
  }
  destinations(now);  // expire first, so that the capacity counts live tablets only
  if (destinations_.size() >= kCapacity) {
    destinations_.erase(std::min_element(
        destinations_.begin(), destinations_.end(),
        [](const Destination& a, const Destination& b) { return a.last_heard < b.last_heard; }));
    ++replaced_;
  }
  destinations_.push_back(Destination{address, announcement->app, now});
  return true;
}

const std::vector<DiscoveredTablets::Destination>& DiscoveredTablets::destinations(
    SteadyClock::time_point now) {
  std::erase_if(destinations_,
                [now](const Destination& d) { return now - d.last_heard > kForgetAfter; });
  return destinations_;
}

}  // namespace orbitune::peer
