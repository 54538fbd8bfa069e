#include "tools/peer/system/peer_socket.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace orbitune::peer {

namespace {

std::string system_error_text(int error) {
  return std::strerror(error);
}

sockaddr_in to_sockaddr(const Endpoint& e) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(e.port);
  a.sin_addr.s_addr = htonl(e.address);
  return a;
}

Endpoint from_sockaddr(const sockaddr_in& a) {
  return Endpoint{ntohl(a.sin_addr.s_addr), ntohs(a.sin_port)};
}

}  // namespace

std::uint32_t resolve_ipv4(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  const int status = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (status != 0 || found == nullptr) {
    throw std::invalid_argument("\"" + host + "\": not an IPv4 address or known host name (" +
                                ::gai_strerror(status) + ")");
  }
  sockaddr_in address{};
  std::memcpy(&address, found->ai_addr, sizeof address);
  ::freeaddrinfo(found);
  return from_sockaddr(address).address;
}

std::optional<std::uint32_t> parse_ipv4_literal(const std::string& text) {
  in_addr parsed{};
  if (::inet_pton(AF_INET, text.c_str(), &parsed) != 1) return std::nullopt;
  return ntohl(parsed.s_addr);
}

bool is_local_address(const Endpoint& endpoint) {
  if (is_loopback(endpoint)) return true;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  bool local = false;
  for (ifaddrs* i = list; i != nullptr && !local; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    local = from_sockaddr(*reinterpret_cast<const sockaddr_in*>(i->ifa_addr)).address ==
            endpoint.address;
  }
  ::freeifaddrs(list);
  return local;
}

const char* interface_examples() {
  return "lo, eth0";
}

UdpSocket::UdpSocket() : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
  if (fd_ < 0) throw PeerNetworkError("cannot open a UDP socket: " + system_error_text(errno));
  // Each datagram's destination address (a group's or this machine's), for
  // recordings; without it a datagram still arrives, only `to` stays 0.
  const int one = 1;
  ::setsockopt(fd_, IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
}

UdpSocket::~UdpSocket() {
  if (fd_ >= 0) ::close(fd_);
}

void UdpSocket::bind_port(std::uint16_t port) {
  const int one = 1;
  if (::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    throw PeerNetworkError("cannot share UDP port " + std::to_string(port) + ": " +
                           system_error_text(errno));
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const int error = errno;
    throw bind_error(port, error == EADDRINUSE, system_error_text(error));
  }
}

std::uint16_t UdpSocket::local_port() const {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  return ntohs(address.sin_port);
}

void UdpSocket::join_group(std::string_view interface_name) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    throw PeerNetworkError("cannot list the network interfaces: " + system_error_text(errno));
  }
  std::optional<in_addr> interface_address;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    if (interface_name != i->ifa_name) continue;
    interface_address = reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr;
    break;
  }
  ::freeifaddrs(list);
  if (!interface_address) {
    throw PeerNetworkError("interface \"" + std::string(interface_name) +
                           "\" has no IPv4 address (see `ip -4 addr`)");
  }
  ip_mreq request{};
  ::inet_pton(AF_INET, kMulticastGroup, &request.imr_multiaddr);
  request.imr_interface = *interface_address;
  if (::setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request) != 0) {
    throw PeerNetworkError("cannot join " + std::string(kMulticastGroup) + " on \"" +
                           std::string(interface_name) + "\": " + system_error_text(errno) +
                           " (is there a multicast route on it?)");
  }
}

void UdpSocket::send_to(const Endpoint& to, const std::uint8_t* bytes, std::size_t length) {
  const sockaddr_in address = to_sockaddr(to);
  const ssize_t sent =
      ::sendto(fd_, bytes, length, 0, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  if (sent < 0) {
    throw PeerNetworkError("cannot send to " + describe(to) + ": " + system_error_text(errno));
  }
  if (static_cast<std::size_t>(sent) != length) {
    throw PeerNetworkError("sent only " + std::to_string(sent) + " of " + std::to_string(length) +
                           " bytes to " + describe(to));
  }
}

std::optional<Datagram> UdpSocket::receive(std::uint8_t* buffer, std::size_t capacity,
                                           int timeout_ms) {
  pollfd wait{static_cast<int>(fd_), POLLIN, 0};
  const int ready = ::poll(&wait, 1, timeout_ms);
  if (ready < 0) {
    if (errno == EINTR) return std::nullopt;
    throw PeerNetworkError("cannot wait for datagrams: " + system_error_text(errno));
  }
  if (ready == 0) return std::nullopt;
  Datagram d;
  sockaddr_in from{};
  iovec data{buffer, capacity};
  alignas(cmsghdr) std::uint8_t control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
  msghdr message{};
  message.msg_name = &from;
  message.msg_namelen = sizeof from;
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  // MSG_TRUNC reports the datagram's real length, so an oversize one is told
  // apart from one that just fills the buffer.
  const ssize_t n = ::recvmsg(fd_, &message, MSG_TRUNC);
  if (n < 0) {
    // A refused earlier send (the module not up yet) surfaces here; it is not
    // a reason to stop listening.
    if (errno == ECONNREFUSED || errno == EINTR || errno == EAGAIN) return std::nullopt;
    throw PeerNetworkError("cannot receive: " + system_error_text(errno));
  }
  d.received_unix_s = unix_time_now();
  d.from = from_sockaddr(from);
  d.wire_length = static_cast<std::size_t>(n);
  d.truncated = d.wire_length > capacity;
  d.length = d.truncated ? capacity : d.wire_length;
  d.to.port = local_port();
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_PKTINFO) continue;
    in_pktinfo info{};
    std::memcpy(&info, CMSG_DATA(c), sizeof info);
    d.to.address = ntohl(info.ipi_addr.s_addr);
  }
  return d;
}

// ---- UdpSender ----------------------------------------------------------

UdpSender::UdpSender(bool allow_broadcast) : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
  if (fd_ < 0) {
    throw PeerNetworkError(std::string("cannot open a UDP socket: ") + system_error_text(errno));
  }
  if (allow_broadcast) {
    const int one = 1;
    if (::setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &one, sizeof one) != 0) {
      const int error = errno;
      ::close(fd_);
      throw PeerNetworkError(std::string("cannot allow broadcast on a UDP socket: ") +
                             system_error_text(error));
    }
  }
}

UdpSender::~UdpSender() {
  ::close(fd_);
}

UdpSender::Result UdpSender::send_to(const Endpoint& to, std::span<const std::uint8_t> bytes) {
  const sockaddr_in address = to_sockaddr(to);
  // MSG_DONTWAIT: with the send buffer full the datagram is dropped, and the
  // next one, a fifth of a second later, is more current anyway.
  const ssize_t sent = ::sendto(fd_, bytes.data(), bytes.size(), MSG_DONTWAIT,
                                reinterpret_cast<const sockaddr*>(&address), sizeof address);
  if (sent == static_cast<ssize_t>(bytes.size())) return Result{true, {}};
  if (sent >= 0) return Result{false, "datagram cut short"};
  const int error = errno;
  if (error == EACCES) {
    return Result{false, describe(to) + " is a broadcast address: allow it with --broadcast"};
  }
  return Result{false, describe(to) + ": " + system_error_text(error)};
}

UdpSender::Result UdpSender::send_to(const Endpoint& to, std::string_view text) {
  return send_to(to, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

bool UdpSender::broadcast_allowed() const {
  int value = 0;
  socklen_t length = sizeof value;
  if (::getsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &value, &length) != 0) return false;
  return value != 0;
}

bool is_broadcast_destination(const Endpoint& to) {
  if (to.address == INADDR_BROADCAST) return true;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  bool found = false;
  for (const ifaddrs* i = list; i != nullptr && !found; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    if ((i->ifa_flags & IFF_BROADCAST) == 0 || i->ifa_broadaddr == nullptr) continue;
    const auto* broadcast = reinterpret_cast<const sockaddr_in*>(i->ifa_broadaddr);
    found = ntohl(broadcast->sin_addr.s_addr) == to.address;
  }
  ::freeifaddrs(list);
  return found;
}

void clear_socket_error() {
  errno = 0;
}

std::string socket_error_text() {
  return errno != 0 ? system_error_text(errno) : std::string();
}

void prepare_listening_socket(std::intptr_t handle) {
  // SO_REUSEADDR alone lets the port be bound again while the last run's
  // connections are in TIME_WAIT; SO_REUSEPORT, which cpp-httplib would add,
  // would also let a second map start on the same port and take half the
  // browsers.
  const int yes = 1;
  ::setsockopt(static_cast<int>(handle), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

StreamReady wait_for_stream(std::intptr_t handle, bool for_writing, int timeout_ms) {
  pollfd p{static_cast<int>(handle), static_cast<short>(for_writing ? POLLOUT : POLLIN), 0};
  const int n = ::poll(&p, 1, timeout_ms);
  if (n == 0) return StreamReady::timeout;
  // A closed or failed connection is "ready": the read or write that follows
  // says which.
  return n > 0 ? StreamReady::ready : StreamReady::failed;
}

long receive_from_stream(std::intptr_t handle, char* buffer, std::size_t size) {
  return static_cast<long>(::recv(static_cast<int>(handle), buffer, size, 0));
}

long send_to_stream(std::intptr_t handle, const char* bytes, std::size_t size) {
  return static_cast<long>(::send(static_cast<int>(handle), bytes, size, MSG_NOSIGNAL));
}

namespace {

std::optional<Endpoint> stream_end(std::intptr_t handle, bool peer) {
  sockaddr_in a{};
  socklen_t length = sizeof a;
  auto* name = reinterpret_cast<sockaddr*>(&a);
  const int fd = static_cast<int>(handle);
  const int r = peer ? ::getpeername(fd, name, &length) : ::getsockname(fd, name, &length);
  if (r != 0 || a.sin_family != AF_INET) return std::nullopt;
  return from_sockaddr(a);
}

}  // namespace

std::optional<Endpoint> stream_peer(std::intptr_t handle) {
  return stream_end(handle, true);
}

std::optional<Endpoint> stream_local(std::intptr_t handle) {
  return stream_end(handle, false);
}

void close_stream(std::intptr_t handle) {
  ::shutdown(static_cast<int>(handle), SHUT_RDWR);
  ::close(static_cast<int>(handle));
}

}  // namespace orbitune::peer
