// A send-only UDP socket for the relay's outputs: datagrams to any number of
// ADDR:PORT destinations, optionally to a broadcast address of the local
// network. A send never blocks the relay's loop, and a failed send is reported
// rather than thrown: a tablet leaving the Wi-Fi must not end the relay.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace orbitune::peer {

class UdpSender {
 public:
  // Opens the socket; with `allow_broadcast`, sets SO_BROADCAST, without which
  // the system refuses to send to a broadcast address. Throws
  // PeerNetworkError when either fails.
  explicit UdpSender(bool allow_broadcast);
  ~UdpSender();
  UdpSender(const UdpSender&) = delete;
  UdpSender& operator=(const UdpSender&) = delete;

  struct Result {
    bool sent = false;
    std::string error;  // why not, when not sent
  };
  Result send_to(const sockaddr_in& to, std::span<const std::uint8_t> bytes);
  Result send_to(const sockaddr_in& to, std::string_view text);

  // SO_BROADCAST as the system holds it for this socket.
  bool broadcast_allowed() const;

 private:
  int fd_ = -1;
};

// True for 255.255.255.255 and for the broadcast address of any local IPv4
// interface: destinations that need SO_BROADCAST (the relay's --broadcast).
bool is_broadcast_destination(const sockaddr_in& to);

}  // namespace orbitune::peer
