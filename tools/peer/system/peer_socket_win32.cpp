// socket_calls.h with Winsock, and the address and adapter lookups of
// peer_socket.h, which differ between systems.
#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h, which it needs.
#include <iphlpapi.h>
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "tools/peer/system/ipv4_sockaddr.h"
#include "tools/peer/system/socket_calls.h"
#include "tools/peer/system/win32_error_text.h"

namespace orbitune::peer {

namespace {

// The classes keep a SOCKET where the POSIX build keeps a descriptor, in an
// integer of the pointer's size; INVALID_SOCKET reads back as -1.
static_assert(sizeof(SOCKET) == sizeof(std::intptr_t));

SOCKET handle(std::intptr_t fd) {
  return static_cast<SOCKET>(fd);
}

// Winsock must be started before the first socket call of the process. Once
// is enough; the system releases it when the process ends.
void start_winsock() {
  static const int status = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data);
  }();
  if (status != 0) {
    throw PeerNetworkError("cannot start Windows Sockets: " + win32_error_text(status));
  }
}

// An IPv4 address of a network adapter, with its on-link prefix length.
struct AdapterAddress {
  std::uint32_t address = 0;  // host byte order
  unsigned prefix_length = 32;
};

struct Adapter {
  std::wstring friendly_name;  // "Ethernet", "Wi-Fi": what the network settings show
  std::string adapter_name;    // the adapter's GUID, "{...}"
  std::vector<AdapterAddress> addresses;
};

// The adapters and their IPv4 addresses, or nothing when the system cannot
// list them.
std::optional<std::vector<Adapter>> list_adapters() {
  constexpr ULONG kFlags =
      GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  // The documented way: start with 15 KB and grow when asked; the list can
  // change between two calls, hence a few rounds.
  std::vector<unsigned char> buffer(15 * 1024);
  ULONG size = static_cast<ULONG>(buffer.size());
  ULONG status = ERROR_BUFFER_OVERFLOW;
  for (int round = 0; round < 4 && status == ERROR_BUFFER_OVERFLOW; ++round) {
    buffer.resize(size);
    status = ::GetAdaptersAddresses(AF_INET, kFlags, nullptr,
                                    reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
  }
  if (status == ERROR_NO_DATA) return std::vector<Adapter>{};
  if (status != NO_ERROR) return std::nullopt;
  std::vector<Adapter> adapters;
  for (const auto* a = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buffer.data()); a != nullptr;
       a = a->Next) {
    Adapter adapter;
    if (a->FriendlyName != nullptr) adapter.friendly_name = a->FriendlyName;
    if (a->AdapterName != nullptr) adapter.adapter_name = a->AdapterName;
    for (const auto* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
      const sockaddr* address = u->Address.lpSockaddr;
      if (address == nullptr || address->sa_family != AF_INET) continue;
      adapter.addresses.push_back(
          {from_sockaddr(*reinterpret_cast<const sockaddr_in*>(address)).address,
           u->OnLinkPrefixLength});
    }
    adapters.push_back(std::move(adapter));
  }
  return adapters;
}

// A command-line argument, in the system's ANSI code page as Windows passes
// it, as UTF-16 to compare with adapter names.
std::wstring widen(std::string_view text) {
  const int n =
      ::MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
  return wide;
}

// Adapter names compare as Windows compares them: ignoring case.
bool same_name(const std::wstring& a, const std::wstring& b) {
  return ::CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(),
                                static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

}  // namespace

std::uint32_t resolve_ipv4(const std::string& host) {
  start_winsock();
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  // getaddrinfo returns a Winsock error code rather than an EAI_ value.
  const int status = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (status != 0 || found == nullptr) {
    throw std::invalid_argument("\"" + host + "\": not an IPv4 address or known host name (" +
                                win32_error_text(status) + ")");
  }
  sockaddr_in address{};
  std::memcpy(&address, found->ai_addr, sizeof address);
  ::freeaddrinfo(found);
  return from_sockaddr(address).address;
}

std::optional<std::uint32_t> parse_ipv4_literal(const std::string& text) {
  start_winsock();
  in_addr parsed{};
  if (::inet_pton(AF_INET, text.c_str(), &parsed) != 1) return std::nullopt;
  return ntohl(parsed.s_addr);
}

bool is_local_address(const Endpoint& endpoint) {
  if (is_loopback(endpoint)) return true;
  const auto adapters = list_adapters();
  if (!adapters) return false;
  for (const Adapter& adapter : *adapters) {
    for (const AdapterAddress& a : adapter.addresses) {
      if (a.address == endpoint.address) return true;
    }
  }
  return false;
}

const char* interface_examples() {
  return "Ethernet, Wi-Fi or an IPv4 address of this PC";
}

// ---- socket_calls.h ----------------------------------------------------------

namespace socket_calls {

namespace {

Outcome last_fault(Fault kind = Fault::other) {
  return Outcome{kind, ::WSAGetLastError()};
}

Outcome set_flag(Handle socket, int level, int name) {
  const BOOL one = TRUE;
  if (::setsockopt(handle(socket), level, name, reinterpret_cast<const char*>(&one), sizeof one) !=
      0) {
    return last_fault();
  }
  return {};
}

}  // namespace

std::string error_text(int code) {
  return win32_error_text(code);
}

Handle open_udp(Outcome& outcome) {
  start_winsock();
  const SOCKET s = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (s == INVALID_SOCKET) {
    outcome = last_fault();
    return kNoSocket;
  }
  return static_cast<Handle>(s);
}

void close_socket(Handle socket) {
  ::closesocket(handle(socket));
}

Outcome set_reuse_address(Handle socket) {
  // Windows' SO_REUSEADDR lets this socket bind a port that other sockets
  // hold, whether or not they asked to share it; only one bound with
  // SO_EXCLUSIVEADDRUSE refuses (WSAEACCES). It is what Windows programs set
  // to listen to a multicast group beside each other, as here beside the
  // gauge in the simulator: each socket gets its own copy of a group
  // datagram, and a unicast one goes to one socket only, as on Linux.
  return set_flag(socket, SOL_SOCKET, SO_REUSEADDR);
}

Outcome set_receive_buffer(Handle socket, int bytes) {
  if (::setsockopt(handle(socket), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&bytes),
                   sizeof bytes) != 0) {
    return last_fault();
  }
  return {};
}

Outcome set_broadcast(Handle socket) {
  return set_flag(socket, SOL_SOCKET, SO_BROADCAST);
}

Outcome broadcast_enabled(Handle socket, bool& enabled) {
  BOOL value = FALSE;
  int length = sizeof value;
  if (::getsockopt(handle(socket), SOL_SOCKET, SO_BROADCAST, reinterpret_cast<char*>(&value),
                   &length) != 0) {
    return last_fault();
  }
  enabled = value != FALSE;
  return {};
}

Outcome set_non_blocking(Handle socket) {
  // Windows has no per-call MSG_DONTWAIT: the socket itself never blocks.
  u_long non_blocking = 1;
  if (::ioctlsocket(handle(socket), FIONBIO, &non_blocking) != 0) return last_fault();
  return {};
}

Outcome ask_destination_address(Handle) {
  // The destination address would need WSARecvMsg; only recordings use it,
  // and the Windows build records nothing.
  return {};
}

Outcome bind_any(Handle socket, std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(handle(socket), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const int error = ::WSAGetLastError();
    const bool in_use = error == WSAEADDRINUSE || error == WSAEACCES;
    return Outcome{in_use ? Fault::in_use : Fault::other, error};
  }
  return {};
}

std::uint16_t local_port(Handle socket) {
  sockaddr_in address{};
  int length = sizeof address;
  if (::getsockname(handle(socket), reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  return ntohs(address.sin_port);
}

Outcome join_group(Handle socket, std::uint32_t group, std::uint32_t interface_address) {
  ip_mreq request{};
  request.imr_multiaddr.s_addr = htonl(group);
  request.imr_interface.s_addr = htonl(interface_address);
  if (::setsockopt(handle(socket), IPPROTO_IP, IP_ADD_MEMBERSHIP,
                   reinterpret_cast<const char*>(&request), sizeof request) != 0) {
    return last_fault();
  }
  return {};
}

std::uint32_t interface_address(std::string_view name) {
  start_winsock();
  in_addr given{};
  if (::inet_pton(AF_INET, std::string(name).c_str(), &given) == 1) return ntohl(given.s_addr);
  const auto adapters = list_adapters();
  if (!adapters) {
    throw PeerNetworkError(
        "cannot list the network adapters; give --interface an IPv4 "
        "address of this PC instead (see `ipconfig`)");
  }
  const std::wstring wanted = widen(name);
  for (const Adapter& adapter : *adapters) {
    if (adapter.addresses.empty()) continue;
    if (same_name(adapter.friendly_name, wanted) || adapter.adapter_name == name) {
      return adapter.addresses.front().address;
    }
  }
  throw PeerNetworkError("network adapter \"" + std::string(name) +
                         "\" has no IPv4 address (see `ipconfig`: give the adapter's name as "
                         "it shows it, or one of its IPv4 addresses)");
}

Outcome send_datagram(Handle socket, const Endpoint& to, const std::uint8_t* bytes,
                      std::size_t length, std::size_t& sent) {
  const sockaddr_in address = to_sockaddr(to);
  const int n =
      ::sendto(handle(socket), reinterpret_cast<const char*>(bytes), static_cast<int>(length), 0,
               reinterpret_cast<const sockaddr*>(&address), sizeof address);
  if (n == SOCKET_ERROR) {
    const int error = ::WSAGetLastError();
    return Outcome{error == WSAEACCES ? Fault::denied : Fault::other, error};
  }
  sent = static_cast<std::size_t>(n);
  return {};
}

Outcome wait_readable(Handle socket, int timeout_ms, bool& readable) {
  // select() rather than WSAPoll: for one socket it does the same, on every
  // Windows version and under Wine alike.
  fd_set set;
  FD_ZERO(&set);
  FD_SET(handle(socket), &set);
  timeval timeout{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  const int ready = ::select(0, &set, nullptr, nullptr, timeout_ms < 0 ? nullptr : &timeout);
  if (ready == SOCKET_ERROR) return last_fault();
  readable = ready > 0;
  return {};
}

Outcome receive_datagram(Handle socket, std::uint8_t* buffer, std::size_t capacity,
                         Received& received) {
  sockaddr_in from{};
  int from_length = sizeof from;
  const int n =
      ::recvfrom(handle(socket), reinterpret_cast<char*>(buffer), static_cast<int>(capacity), 0,
                 reinterpret_cast<sockaddr*>(&from), &from_length);
  if (n == SOCKET_ERROR) {
    const int error = ::WSAGetLastError();
    switch (error) {
      case WSAEMSGSIZE:
        // Windows fills the buffer with the datagram's start and drops the
        // rest, without its real length: an oversize datagram, told apart
        // from one that fits exactly.
        received.from = from_sockaddr(from);
        received.truncated = true;
        return {};
      case WSAECONNRESET:
        // On a UDP socket this is the ICMP "port unreachable" echo of an
        // earlier send (the module not up yet), not a fault of this socket:
        // a dropped datagram, and no reason to stop listening.
      case WSAEWOULDBLOCK:
      case WSAEINTR:
        return Outcome{Fault::no_datagram, error};
      default:
        return Outcome{Fault::other, error};
    }
  }
  received.from = from_sockaddr(from);
  received.wire_length = static_cast<std::size_t>(n);
  return {};
}

Outcome receive_queued_datagram(Handle socket, std::uint8_t* buffer, std::size_t capacity,
                                Received& received) {
  // The socket blocks, and recvfrom has no flag that says not to: ask first.
  bool readable = false;
  if (const Outcome waited = wait_readable(socket, 0, readable); waited.failed()) return waited;
  if (!readable) return Outcome{Fault::no_datagram, 0};
  return receive_datagram(socket, buffer, capacity, received);
}

}  // namespace socket_calls

bool is_broadcast_destination(const Endpoint& to) {
  if (to.address == INADDR_BROADCAST) return true;
  const auto adapters = list_adapters();
  if (!adapters) return false;
  for (const Adapter& adapter : *adapters) {
    for (const AdapterAddress& a : adapter.addresses) {
      // Windows lists no broadcast address; it is the on-link network's
      // address with every host bit set. A /31 or /32 has none.
      if (a.prefix_length == 0 || a.prefix_length > 30) continue;
      const std::uint32_t host_bits = 0xFFFFFFFFu >> a.prefix_length;
      if ((a.address | host_bits) == to.address) return true;
    }
  }
  return false;
}

void clear_socket_error() {
  ::WSASetLastError(0);
}

std::string socket_error_text() {
  const int error = ::WSAGetLastError();
  return error != 0 ? win32_error_text(error) : std::string();
}

void prepare_listening_socket(std::intptr_t) {
  // Nothing to set. Windows binds a port whose last connections are in
  // TIME_WAIT without being asked, and refuses a second listener on it as
  // long as neither sets SO_REUSEADDR, which on Windows would let the second
  // one take the port. SO_EXCLUSIVEADDRUSE would also keep the port from a
  // restarted map until those connections expire.
}

StreamReady wait_for_stream(std::intptr_t connection, bool for_writing, int timeout_ms) {
  fd_set set;
  FD_ZERO(&set);
  FD_SET(handle(connection), &set);
  fd_set failed;
  FD_ZERO(&failed);
  FD_SET(handle(connection), &failed);
  timeval timeout{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  const int n =
      ::select(0, for_writing ? nullptr : &set, for_writing ? &set : nullptr, &failed, &timeout);
  if (n == 0) return StreamReady::timeout;
  return n > 0 ? StreamReady::ready : StreamReady::failed;
}

long receive_from_stream(std::intptr_t connection, char* buffer, std::size_t size) {
  const int n =
      ::recv(handle(connection), buffer, static_cast<int>(std::min<std::size_t>(size, 1 << 20)), 0);
  return n == SOCKET_ERROR ? -1 : n;
}

long send_to_stream(std::intptr_t connection, const char* bytes, std::size_t size) {
  const int n =
      ::send(handle(connection), bytes, static_cast<int>(std::min<std::size_t>(size, 1 << 20)), 0);
  return n == SOCKET_ERROR ? -1 : n;
}

namespace socket_calls {

namespace {

Outcome queued_fault() {
  const int error = ::WSAGetLastError();
  return Outcome{error == WSAEWOULDBLOCK ? Fault::no_datagram : Fault::other, error};
}

}  // namespace

Handle open_tcp_listener(const Endpoint& at, int backlog, Outcome& outcome) {
  start_winsock();
  const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) {
    outcome = Outcome{Fault::other, ::WSAGetLastError()};
    return kNoSocket;
  }
  u_long non_blocking = 1;
  const sockaddr_in address = to_sockaddr(at);
  if (::ioctlsocket(s, FIONBIO, &non_blocking) != 0 ||
      ::bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(s, backlog) != 0) {
    const int error = ::WSAGetLastError();
    outcome = Outcome{error == WSAEADDRINUSE ? Fault::in_use : Fault::other, error};
    ::closesocket(s);
    return kNoSocket;
  }
  return static_cast<Handle>(s);
}

Handle accept_connection(Handle listener, Outcome& outcome) {
  // The accepted socket inherits the listener's non-blocking mode.
  const SOCKET s = ::accept(handle(listener), nullptr, nullptr);
  if (s == INVALID_SOCKET) {
    outcome = queued_fault();
    return kNoSocket;
  }
  return static_cast<Handle>(s);
}

Outcome send_queued(Handle connection, const char* bytes, std::size_t size, std::size_t& sent) {
  sent = 0;
  const int n =
      ::send(handle(connection), bytes, static_cast<int>(std::min<std::size_t>(size, 1 << 20)), 0);
  if (n == SOCKET_ERROR) return queued_fault();
  sent = static_cast<std::size_t>(n);
  return {};
}

Outcome receive_queued(Handle connection, char* buffer, std::size_t size, std::size_t& received) {
  received = 0;
  const int n =
      ::recv(handle(connection), buffer, static_cast<int>(std::min<std::size_t>(size, 1 << 20)), 0);
  if (n == SOCKET_ERROR) return queued_fault();
  received = static_cast<std::size_t>(n);
  return {};
}

std::optional<Endpoint> stream_end(std::intptr_t connection, bool peer) {
  sockaddr_in a{};
  int length = sizeof a;
  auto* name = reinterpret_cast<sockaddr*>(&a);
  const SOCKET s = handle(connection);
  const int r = peer ? ::getpeername(s, name, &length) : ::getsockname(s, name, &length);
  if (r != 0 || a.sin_family != AF_INET) return std::nullopt;
  return from_sockaddr(a);
}

}  // namespace socket_calls

void close_stream(std::intptr_t connection) {
  ::shutdown(handle(connection), SD_BOTH);
  ::closesocket(handle(connection));
}

}  // namespace orbitune::peer
