// socket_calls.h on Linux and other POSIX systems, and the address and
// interface lookups of peer_socket.h, which differ between systems.
#include "tools/peer/system/peer_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tools/peer/system/ipv4_sockaddr.h"
#include "tools/peer/system/socket_calls.h"

namespace orbitune::peer {

namespace {

// Shared by the address lookups and by socket_calls::error_text, so errno values read the same
// everywhere; the strerror text is copied into the returned std::string.
std::string system_error_text(int error) {
  return std::strerror(error);
}

}  // namespace

// Resolves a dotted literal or a host name to the first IPv4 address getaddrinfo returns, in host
// byte order; any failure becomes std::invalid_argument carrying gai_strerror's text.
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
  // Only the first result is used; with AF_INET in the hints its ai_addr is a sockaddr_in, and the
  // list is freed only after the copy.
  std::memcpy(&address, found->ai_addr, sizeof address);
  ::freeaddrinfo(found);
  return from_sockaddr(address).address;
}

std::optional<std::uint32_t> parse_ipv4_literal(const std::string& text) {
  in_addr parsed{};
  if (::inet_pton(AF_INET, text.c_str(), &parsed) != 1) return std::nullopt;
  return ntohl(parsed.s_addr);
}

// True for a loopback endpoint without listing interfaces, else when any interface holds the
// endpoint's address; a failed getifaddrs reads as not local, and the port is never compared.
bool is_local_address(const Endpoint& endpoint) {
  if (is_loopback(endpoint)) return true;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  bool local = false;
  // The !local condition stops the walk at the first match, and every path still reaches
  // freeifaddrs.
  for (ifaddrs* i = list; i != nullptr && !local; i = i->ifa_next) {
    // Entries with no address or another family are skipped before the cast to sockaddr_in.
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    local = from_sockaddr(*reinterpret_cast<const sockaddr_in*>(i->ifa_addr)).address ==
            endpoint.address;
  }
  ::freeifaddrs(list);
  return local;
}

// On this build interface_address takes an interface name only, not an address.
const char* interface_examples() {
  return "lo, eth0";
}

// ---- socket_calls.h ----------------------------------------------------------

namespace socket_calls {

namespace {

// Most failures are Fault::other; only calls below that test errno pick a narrower kind for
// callers to branch on.
Outcome fault_of(int error, Fault kind = Fault::other) {
  return Outcome{kind, error};
}

Outcome set_flag(Handle socket, int level, int name) {
  const int one = 1;
  if (::setsockopt(static_cast<int>(socket), level, name, &one, sizeof one) != 0) {
    return fault_of(errno);
  }
  return {};
}

}  // namespace

std::string error_text(int code) {
  return system_error_text(code);
}

// On success outcome is left untouched, so the caller's own value stands.
Handle open_udp(Outcome& outcome) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) {
    outcome = fault_of(errno);
    return kNoSocket;
  }
  return fd;
}

void close_socket(Handle socket) {
  ::close(static_cast<int>(socket));
}

Outcome set_reuse_address(Handle socket) {
  return set_flag(socket, SOL_SOCKET, SO_REUSEADDR);
}

// Linux doubles the value set for its bookkeeping, so reading SO_RCVBUF back need not give bytes.
Outcome set_receive_buffer(Handle socket, int bytes) {
  if (::setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) != 0) {
    return fault_of(errno);
  }
  return {};
}

Outcome set_broadcast(Handle socket) {
  return set_flag(socket, SOL_SOCKET, SO_BROADCAST);
}

// enabled is written only when getsockopt succeeds.
Outcome broadcast_enabled(Handle socket, bool& enabled) {
  int value = 0;
  socklen_t length = sizeof value;
  if (::getsockopt(static_cast<int>(socket), SOL_SOCKET, SO_BROADCAST, &value, &length) != 0) {
    return fault_of(errno);
  }
  enabled = value != 0;
  return {};
}

// F_GETFL first, so O_NONBLOCK is added to the existing flags rather than replacing them; a failed
// F_GETFL stops before F_SETFL.
Outcome set_non_blocking(Handle socket) {
  const int fd = static_cast<int>(socket);
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return fault_of(errno);
  return {};
}

// IP_PKTINFO makes recvmsg attach each datagram's destination address, which receive_with reads
// into Received::to_address.
Outcome ask_destination_address(Handle socket) {
  return set_flag(socket, IPPROTO_IP, IP_PKTINFO);
}

// Binds every local IPv4 address; port 0 lets the system pick one, which local_port reads back.
// EADDRINUSE becomes Fault::in_use, so a taken port is told apart from other failures.
Outcome bind_any(Handle socket, std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(static_cast<int>(socket), reinterpret_cast<const sockaddr*>(&address),
             sizeof address) != 0) {
    const int error = errno;
    return fault_of(error, error == EADDRINUSE ? Fault::in_use : Fault::other);
  }
  return {};
}

// A failed getsockname returns 0, the same as an unbound socket.
std::uint16_t local_port(Handle socket) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getsockname(static_cast<int>(socket), reinterpret_cast<sockaddr*>(&address), &length) !=
      0) {
    return 0;
  }
  return ntohs(address.sin_port);
}

// Both addresses arrive in host byte order; INADDR_ANY as interface_address leaves the choice of
// interface to the system.
Outcome join_group(Handle socket, std::uint32_t group, std::uint32_t interface_address) {
  ip_mreq request{};
  request.imr_multiaddr.s_addr = htonl(group);
  request.imr_interface.s_addr = htonl(interface_address);
  if (::setsockopt(static_cast<int>(socket), IPPROTO_IP, IP_ADD_MEMBERSHIP, &request,
                   sizeof request) != 0) {
    return fault_of(errno);
  }
  return {};
}

// Returns the first IPv4 address of the interface with exactly this name; a failed listing and a
// name with no IPv4 address both throw PeerNetworkError.
std::uint32_t interface_address(std::string_view name) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    throw PeerNetworkError("cannot list the network interfaces: " + system_error_text(errno));
  }
  std::optional<std::uint32_t> found;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    // Case-sensitive: "eth0" matches "eth0" but not "ETH0".
    if (name != i->ifa_name) continue;
    found = from_sockaddr(*reinterpret_cast<const sockaddr_in*>(i->ifa_addr)).address;
    break;
  }
  ::freeifaddrs(list);
  if (!found) {
    throw PeerNetworkError("interface \"" + std::string(name) +
                           "\" has no IPv4 address (see `ip -4 addr`)");
  }
  return *found;
}

// sent is written only on success. EACCES, which Linux returns for a broadcast without
// SO_BROADCAST, becomes Fault::denied.
Outcome send_datagram(Handle socket, const Endpoint& to, const std::uint8_t* bytes,
                      std::size_t length, std::size_t& sent) {
  const sockaddr_in address = to_sockaddr(to);
  const ssize_t n = ::sendto(static_cast<int>(socket), bytes, length, 0,
                             reinterpret_cast<const sockaddr*>(&address), sizeof address);
  if (n < 0) {
    const int error = errno;
    return fault_of(error, error == EACCES ? Fault::denied : Fault::other);
  }
  sent = static_cast<std::size_t>(n);
  return {};
}

// timeout_ms follows poll: 0 returns at once, a negative value waits without limit. An interrupted
// wait is Fault::no_datagram, so callers retry rather than stop.
Outcome wait_readable(Handle socket, int timeout_ms, bool& readable) {
  pollfd wait{static_cast<int>(socket), POLLIN, 0};
  const int ready = ::poll(&wait, 1, timeout_ms);
  if (ready < 0) {
    const int error = errno;
    return fault_of(error, error == EINTR ? Fault::no_datagram : Fault::other);
  }
  readable = ready > 0;
  return {};
}

namespace {

// Both receive entry points share this recvmsg; flags adds MSG_DONTWAIT for the queued one.
// control is sized for one in_pktinfo message.
Outcome receive_with(Handle socket, std::uint8_t* buffer, std::size_t capacity, Received& received,
                     int flags) {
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
  const ssize_t n = ::recvmsg(static_cast<int>(socket), &message, MSG_TRUNC | flags);
  if (n < 0) {
    // ECONNREFUSED: the echo of an earlier send to a port nobody held.
    const int error = errno;
    // None of these mean a broken socket: EAGAIN is an empty queue, EINTR an interrupted wait.
    const bool none = error == ECONNREFUSED || error == EINTR || error == EAGAIN;
    return fault_of(error, none ? Fault::no_datagram : Fault::other);
  }
  // With MSG_TRUNC n is the full size: a 1500-byte datagram into a 1024-byte buffer gives
  // wire_length 1500 and truncated true, with 1024 bytes stored.
  received.from = from_sockaddr(from);
  received.wire_length = static_cast<std::size_t>(n);
  received.truncated = received.wire_length > capacity;
  // to_address is set only when IP_PKTINFO data arrived; otherwise it keeps the value the caller's
  // Received held. memcpy copies out of the control bytes instead of casting CMSG_DATA.
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_PKTINFO) continue;
    in_pktinfo info{};
    std::memcpy(&info, CMSG_DATA(c), sizeof info);
    received.to_address = ntohl(info.ipi_addr.s_addr);
  }
  return {};
}

}  // namespace

// Blocks unless set_non_blocking was applied to the socket.
Outcome receive_datagram(Handle socket, std::uint8_t* buffer, std::size_t capacity,
                         Received& received) {
  return receive_with(socket, buffer, capacity, received, 0);
}

// MSG_DONTWAIT returns at once even on a blocking socket, with Fault::no_datagram when nothing is
// queued.
Outcome receive_queued_datagram(Handle socket, std::uint8_t* buffer, std::size_t capacity,
                                Received& received) {
  return receive_with(socket, buffer, capacity, received, MSG_DONTWAIT);
}

}  // namespace socket_calls

bool is_broadcast_destination(const Endpoint& to) {
  if (to.address == INADDR_BROADCAST) return true;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  bool found = false;
  for (const ifaddrs* i = list; i != nullptr && !found; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    // ifa_broadaddr shares storage with the point-to-point destination, so IFF_BROADCAST is
    // checked before it is read.
    if ((i->ifa_flags & IFF_BROADCAST) == 0 || i->ifa_broadaddr == nullptr) continue;
    const auto* broadcast = reinterpret_cast<const sockaddr_in*>(i->ifa_broadaddr);
    found = ntohl(broadcast->sin_addr.s_addr) == to.address;
  }
  ::freeifaddrs(list);
  return found;
}

// Called before a call whose failure is read through socket_error_text, so a stale errno is not
// reported as its cause.
void clear_socket_error() {
  errno = 0;
}

// Empty when errno is still 0.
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

// poll returning 0 is a timeout; a negative value, an interrupted wait included, is failed.
StreamReady wait_for_stream(std::intptr_t handle, bool for_writing, int timeout_ms) {
  pollfd p{static_cast<int>(handle), static_cast<short>(for_writing ? POLLOUT : POLLIN), 0};
  const int n = ::poll(&p, 1, timeout_ms);
  if (n == 0) return StreamReady::timeout;
  // A closed or failed connection is "ready": the read or write that follows
  // says which.
  return n > 0 ? StreamReady::ready : StreamReady::failed;
}

// recv's result unchanged: bytes read, 0 once the peer has closed, or -1 with errno set.
long receive_from_stream(std::intptr_t handle, char* buffer, std::size_t size) {
  return static_cast<long>(::recv(static_cast<int>(handle), buffer, size, 0));
}

// MSG_NOSIGNAL makes a write to a closed connection fail with EPIPE instead of raising SIGPIPE,
// which ends the process by default.
long send_to_stream(std::intptr_t handle, const char* bytes, std::size_t size) {
  return static_cast<long>(::send(static_cast<int>(handle), bytes, size, MSG_NOSIGNAL));
}

namespace socket_calls {

// SOCK_NONBLOCK keeps accept from blocking and SOCK_CLOEXEC keeps the listener from child
// programs; a failed bind or listen closes the descriptor before returning kNoSocket.
Handle open_tcp_listener(const Endpoint& at, int backlog, Outcome& outcome) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    outcome = fault_of(errno);
    return kNoSocket;
  }
  // As the map's: the port again at once after a restart, never shared.
  prepare_listening_socket(fd);
  const sockaddr_in address = to_sockaddr(at);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, backlog) != 0) {
    // Saved before close can change errno.
    const int error = errno;
    outcome = fault_of(error, error == EADDRINUSE ? Fault::in_use : Fault::other);
    ::close(fd);
    return kNoSocket;
  }
  return fd;
}

// accept4 sets non-blocking and close-on-exec on the connection itself. An empty queue, a
// connection aborted before it was taken, or an interrupt all report Fault::no_datagram, meaning
// nothing to accept now.
Handle accept_connection(Handle listener, Outcome& outcome) {
  const int fd =
      ::accept4(static_cast<int>(listener), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    const bool none =
        error == EAGAIN || error == EWOULDBLOCK || error == ECONNABORTED || error == EINTR;
    outcome = fault_of(error, none ? Fault::no_datagram : Fault::other);
    return kNoSocket;
  }
  return fd;
}

// A full send buffer reports Fault::no_datagram with sent 0; a partial write succeeds with sent
// below size, and the caller must send the rest later.
Outcome send_queued(Handle connection, const char* bytes, std::size_t size, std::size_t& sent) {
  sent = 0;
  const ssize_t n = ::send(static_cast<int>(connection), bytes, size, MSG_NOSIGNAL | MSG_DONTWAIT);
  if (n < 0) {
    const int error = errno;
    const bool full = error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
    return fault_of(error, full ? Fault::no_datagram : Fault::other);
  }
  sent = static_cast<std::size_t>(n);
  return {};
}

// Success with received 0 means the peer closed, unlike Fault::no_datagram when nothing is
// waiting.
Outcome receive_queued(Handle connection, char* buffer, std::size_t size, std::size_t& received) {
  received = 0;
  const ssize_t n = ::recv(static_cast<int>(connection), buffer, size, MSG_DONTWAIT);
  if (n < 0) {
    const int error = errno;
    const bool none = error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
    return fault_of(error, none ? Fault::no_datagram : Fault::other);
  }
  received = static_cast<std::size_t>(n);
  return {};
}

// peer chooses getpeername, otherwise getsockname; a failure or a non-IPv4 address gives nullopt.
std::optional<Endpoint> stream_end(std::intptr_t handle, bool peer) {
  sockaddr_in a{};
  socklen_t length = sizeof a;
  auto* name = reinterpret_cast<sockaddr*>(&a);
  const int fd = static_cast<int>(handle);
  const int r = peer ? ::getpeername(fd, name, &length) : ::getsockname(fd, name, &length);
  if (r != 0 || a.sin_family != AF_INET) return std::nullopt;
  return from_sockaddr(a);
}

}  // namespace socket_calls

// shutdown ends both directions for the peer even if another descriptor still refers to the
// socket; close then releases this one.
void close_stream(std::intptr_t handle) {
  ::shutdown(static_cast<int>(handle), SHUT_RDWR);
  ::close(static_cast<int>(handle));
}

}  // namespace orbitune::peer
