// Finding flight bags on the network: while an app looks for a GDL 90 device
// it broadcasts a small JSON announcement on UDP port 63093,
//   {"App": "<name>", "GDL90": {"port": 4000}}
// and the relay then sends GDL 90 to that address and port. An app that goes
// quiet for a minute (closed, or gone to the background) is forgotten.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/peer/system/peer_socket.h"
#include "tools/peer/system/steady_time.h"

namespace orbitune::peer {

inline constexpr std::uint16_t kDiscoveryPort = 63093;
// Announcements are a few dozen bytes; anything much longer is not one, and
// the cap bounds the work a stranger's datagram can cause.
inline constexpr std::size_t kMaxAnnouncementBytes = 2048;

struct Announcement {
  std::string app;
  std::uint16_t gdl90_port = 0;
};

// An announcement: a JSON object with a string "App" and an object "GDL90"
// whose "port" is an integer from 1 to 65535 (other members are allowed and
// ignored). Anything else is empty. Never throws.
std::optional<Announcement> parse_announcement(std::string_view datagram) noexcept;

class DiscoveredTablets {
 public:
  static constexpr std::chrono::seconds kForgetAfter{60};
  // More tablets than any cockpit holds. Past it a new address replaces the
  // one heard longest ago rather than being refused: anyone may announce, and
  // a table that refused newcomers would let a stranger who filled it once
  // keep every real flight bag out for as long as it repeats itself.
  static constexpr std::size_t kCapacity = 32;

  // `own_ports`: the ports this program receives on. An announcement from an
  // address of this machine naming one of them is refused, so that nobody can
  // make the relay send GDL 90 into its own sockets (or the module's).
  explicit DiscoveredTablets(std::vector<std::uint16_t> own_ports = {})
      : own_ports_(std::move(own_ports)) {}

  struct Destination {
    Endpoint address;  // the announcing IPv4 address with the announced port
    std::string app;
    SteadyClock::time_point last_heard{};
  };

  // Handles one datagram received on the discovery port from `from`. Returns
  // true when it was an announcement that is now in the table; a new address
  // is then the last of destinations().
  bool on_datagram(std::string_view datagram, const Endpoint& from, SteadyClock::time_point now);

  // Drops every address last heard more than kForgetAfter before `now`, then
  // lists the rest in the order they were first heard.
  const std::vector<Destination>& destinations(SteadyClock::time_point now);

  std::uint64_t announcements() const { return announcements_; }
  std::uint64_t malformed() const { return malformed_; }
  std::uint64_t refused() const { return refused_; }    // naming one of this program's ports
  std::uint64_t replaced() const { return replaced_; }  // dropped to make room for a newcomer

 private:
  std::vector<std::uint16_t> own_ports_;
  std::vector<Destination> destinations_;
  std::uint64_t announcements_ = 0;
  std::uint64_t malformed_ = 0;
  std::uint64_t refused_ = 0;
  std::uint64_t replaced_ = 0;
};

}  // namespace orbitune::peer
