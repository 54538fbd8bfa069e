// The peer's UDP socket and address handling. The system's calls live in one
// file per platform (peer_socket_posix.cpp, peer_socket_win32.cpp, beneath
// socket_calls.h), so nothing else in the tool needs to know which one it
// runs on; the sockets' policy above them is written once (udp_socket.cpp).
// Failures throw PeerNetworkError with a sentence a user can act on.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace orbitune::peer {

inline constexpr const char* kMulticastGroup = "239.224.224.1";

struct PeerNetworkError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// An IPv4 address and port, both in host byte order.
struct Endpoint {
  std::uint32_t address = 0;  // 127.0.0.1 is 0x7F000001
  std::uint16_t port = 0;
  friend bool operator==(const Endpoint&, const Endpoint&) = default;
  // NOLINTNEXTLINE(modernize-use-nullptr): clang-tidy 14 sees the literal 0 a defaulted <=> uses
  friend auto operator<=>(const Endpoint&, const Endpoint&) = default;
};

// "HOST" or "HOST:PORT" resolved to one IPv4 address; throws
// std::invalid_argument for a malformed port or an unknown host.
Endpoint parse_endpoint(std::string_view text, std::uint16_t default_port);
std::string describe(const Endpoint& endpoint);  // "127.0.0.1:2424"
// HOST, a name or a dotted address, resolved to one IPv4 address (host byte
// order); throws std::invalid_argument for an unknown host.
std::uint32_t resolve_ipv4(const std::string& host);
// A dotted IPv4 address ("127.0.0.1"), never a name: host byte order, or
// nothing when `text` is not one.
std::optional<std::uint32_t> parse_ipv4_literal(const std::string& text);
bool is_loopback(const Endpoint& endpoint);  // 127.0.0.0/8

// True when `endpoint` is an address of this machine (loopback or one of its
// interfaces'), so a datagram sent there reaches a program running here.
bool is_local_address(const Endpoint& endpoint);

// How interfaces are named on this system, for --help: "lo, eth0".
const char* interface_examples();

// The wall clock, seconds since 1970: when a datagram arrived, when a line
// was said.
double unix_time_now();

struct Datagram {
  std::size_t length = 0;       // bytes in the buffer
  bool truncated = false;       // the datagram was longer than the buffer
  std::size_t wire_length = 0;  // its real length, truncated or not
  Endpoint from;
  // Where it was sent: the destination address of its IP header (the group's
  // for a group datagram) and this socket's port.
  Endpoint to;
  double received_unix_s = 0;  // wall-clock time of its arrival, seconds since 1970
};

class UdpSocket {
 public:
  UdpSocket();  // an unbound IPv4 datagram socket
  ~UdpSocket();
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  // Binds INADDR_ANY:port with address reuse, so that several listeners of
  // the multicast group can share the protocol port on one machine. Port 0
  // takes one the system chooses.
  void bind_port(std::uint16_t port);
  std::uint16_t local_port() const;
  // Joins the protocol's group on the IPv4 address of the named interface
  // ("lo", "eth0"; on Windows the adapter's name as the network settings
  // show it, "Ethernet", "Wi-Fi", or an IPv4 address of this machine).
  void join_group(std::string_view interface_name);
  void send_to(const Endpoint& to, const std::uint8_t* bytes, std::size_t length);
  // Waits at most `timeout_ms` for one datagram; nothing when none came.
  //
  // A busy socket (its datagrams taken less than kBusyGap apart) that runs
  // dry is let fill for kGather before it is waited on: a fleet's thousands
  // of reports a second are then taken dozens at a time, one wake-up each, rather than with a
  // wake-up (two thread switches) each, which cost more than everything else done with a report.
  // One module's reports, tens of milliseconds apart, are waited on at once and never held back.
  std::optional<Datagram> receive(std::uint8_t* buffer, std::size_t capacity, int timeout_ms);
  static constexpr std::chrono::microseconds kBusyGap{1000};
  static constexpr std::chrono::milliseconds kGather{5};

 private:
  std::intptr_t fd_ = -1;            // a descriptor, or a SOCKET on Windows (pointer-sized there)
  bool more_may_be_queued_ = false;  // the last receive found a datagram
  bool busy_ = false;                // the last two datagrams were taken less than kBusyGap apart
  std::uint16_t port_ = 0;           // the bound port, once known
  std::chrono::steady_clock::time_point last_taken_{};
};

// A send-only UDP socket for the relay's outputs: datagrams to any number of
// ADDR:PORT destinations, optionally to a broadcast address of the local
// network. A send never blocks the relay's loop, and a failed send is reported
// rather than thrown: a tablet leaving the Wi-Fi must not end the relay.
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
  Result send_to(const Endpoint& to, std::span<const std::uint8_t> bytes);
  Result send_to(const Endpoint& to, std::string_view text);

  // SO_BROADCAST as the system holds it for this socket.
  bool broadcast_allowed() const;

 private:
  std::intptr_t fd_ = -1;  // as UdpSocket's
};

// The system's reason for the last failed socket call of this thread, for a
// library that reports only that it failed; empty when no call failed since
// clear_socket_error().
void clear_socket_error();
std::string socket_error_text();

// Sets the options of the live map's listening TCP socket, given by the
// system's handle, before it is bound: a second map on the same port must
// fail to start rather than share it, and a restarted map must get its port
// back while the last one's connections linger.
void prepare_listening_socket(std::intptr_t handle);

// The live map's connections, each given by the system's handle of an
// accepted TCP socket; the map's server reads and writes them itself so that
// it can bound what one client may make it hold.
enum class StreamReady { ready, timeout, failed };
StreamReady wait_for_stream(std::intptr_t handle, bool for_writing, int timeout_ms);
// At most `size` bytes: the count, 0 when the peer has closed, -1 on an error.
long receive_from_stream(std::intptr_t handle, char* buffer, std::size_t size);
long send_to_stream(std::intptr_t handle, const char* bytes, std::size_t size);
// The connection's two ends; nothing when the system cannot tell.
std::optional<Endpoint> stream_peer(std::intptr_t handle);
std::optional<Endpoint> stream_local(std::intptr_t handle);
// Shuts both directions down and closes the handle.
void close_stream(std::intptr_t handle);

// For the platform files: what a failed bind of UDP port `port` tells the
// user. `in_use` when another program holds the port without sharing it
// (then the advice is what helps), else the system's `reason`.
PeerNetworkError bind_error(std::uint16_t port, bool in_use, const std::string& reason);

// True for 255.255.255.255 and for the broadcast address of any local IPv4
// interface: destinations that need SO_BROADCAST (the relay's --broadcast).
bool is_broadcast_destination(const Endpoint& to);

}  // namespace orbitune::peer
