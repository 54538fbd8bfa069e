#include "tools/peer/udp_sender.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tools/peer/peer_socket.h"

namespace orbitune::peer {

UdpSender::UdpSender(bool allow_broadcast) : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
  if (fd_ < 0) {
    throw PeerNetworkError(std::string("cannot open a UDP socket: ") + std::strerror(errno));
  }
  if (allow_broadcast) {
    const int one = 1;
    if (::setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &one, sizeof one) != 0) {
      const int error = errno;
      ::close(fd_);
      throw PeerNetworkError(std::string("cannot allow broadcast on a UDP socket: ") +
                             std::strerror(error));
    }
  }
}

UdpSender::~UdpSender() {
  ::close(fd_);
}

UdpSender::Result UdpSender::send_to(const sockaddr_in& to, std::span<const std::uint8_t> bytes) {
  // MSG_DONTWAIT: with the send buffer full the datagram is dropped, and the
  // next one, a fifth of a second later, is more current anyway.
  const ssize_t sent = ::sendto(fd_, bytes.data(), bytes.size(), MSG_DONTWAIT,
                                reinterpret_cast<const sockaddr*>(&to), sizeof to);
  if (sent == static_cast<ssize_t>(bytes.size())) return Result{true, {}};
  if (sent >= 0) return Result{false, "datagram cut short"};
  const int error = errno;
  if (error == EACCES) {
    return Result{false, describe(to) + " is a broadcast address: allow it with --broadcast"};
  }
  return Result{false, describe(to) + ": " + std::strerror(error)};
}

UdpSender::Result UdpSender::send_to(const sockaddr_in& to, std::string_view text) {
  return send_to(to, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

bool UdpSender::broadcast_allowed() const {
  int value = 0;
  socklen_t length = sizeof value;
  if (::getsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &value, &length) != 0) return false;
  return value != 0;
}

bool is_broadcast_destination(const sockaddr_in& to) {
  if (to.sin_addr.s_addr == htonl(INADDR_BROADCAST)) return true;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  bool found = false;
  for (const ifaddrs* i = list; i != nullptr && !found; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    if ((i->ifa_flags & IFF_BROADCAST) == 0 || i->ifa_broadaddr == nullptr) continue;
    const auto* broadcast = reinterpret_cast<const sockaddr_in*>(i->ifa_broadaddr);
    found = broadcast->sin_addr.s_addr == to.sin_addr.s_addr;
  }
  ::freeifaddrs(list);
  return found;
}

}  // namespace orbitune::peer
