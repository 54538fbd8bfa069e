// The raw socket calls of one system, beneath the classes of peer_socket.h.
// UdpSocket and UdpSender are written once (udp_socket.cpp) above these; each
// platform file (peer_socket_posix.cpp, peer_socket_win32.cpp) implements them
// with its own calls and sorts its error codes into the few cases the classes
// treat differently, so the policy and the sentences a user reads cannot
// drift apart between the systems.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tools/peer/system/peer_socket.h"

namespace orbitune::peer::socket_calls {

using Handle = std::intptr_t;  // a descriptor, or a SOCKET on Windows (pointer-sized there)
inline constexpr Handle kNoSocket = -1;

enum class Fault {
  none,
  in_use,       // bind: another program holds the port without sharing it
  no_datagram,  // wait or receive: nothing to read after all, which is no fault of the socket
  denied,       // send: a broadcast destination on a socket without SO_BROADCAST
  other,
};

struct Outcome {
  Fault fault = Fault::none;
  int code = 0;  // the system's error code, for error_text
  bool failed() const { return fault != Fault::none; }
};

// The system's sentence for an error code of these calls.
std::string error_text(int code);

Handle open_udp(Outcome& outcome);  // kNoSocket when it fails
void close_socket(Handle socket);

Outcome set_reuse_address(Handle socket);
// Room for `bytes` of datagrams not yet read; the system may give less.
Outcome set_receive_buffer(Handle socket, int bytes);
Outcome set_broadcast(Handle socket);
Outcome broadcast_enabled(Handle socket, bool& enabled);
// Sends that never wait for room in the send buffer.
Outcome set_non_blocking(Handle socket);
// Asks for each datagram's destination address (Received::to_address); a
// system that cannot tell does nothing.
Outcome ask_destination_address(Handle socket);

Outcome bind_any(Handle socket, std::uint16_t port);  // INADDR_ANY:port
std::uint16_t local_port(Handle socket);              // 0 when the system cannot tell
Outcome join_group(Handle socket, std::uint32_t group, std::uint32_t interface_address);
// The IPv4 address of an interface as a user names it on this system;
// throws PeerNetworkError saying what to give instead.
std::uint32_t interface_address(std::string_view name);

Outcome send_datagram(Handle socket, const Endpoint& to, const std::uint8_t* bytes,
                      std::size_t length, std::size_t& sent);
// Waits at most `timeout_ms` (forever when negative) for a datagram to read.
Outcome wait_readable(Handle socket, int timeout_ms, bool& readable);

struct Received {
  Endpoint from;
  std::size_t wire_length = 0;  // the datagram's real length; 0 when only `truncated` is known
  bool truncated = false;       // longer than the buffer
  std::optional<std::uint32_t> to_address;
};
Outcome receive_datagram(Handle socket, std::uint8_t* buffer, std::size_t capacity,
                         Received& received);
// As receive_datagram, but Fault::no_datagram at once when none is queued.
Outcome receive_queued_datagram(Handle socket, std::uint8_t* buffer, std::size_t capacity,
                                Received& received);

// TCP for the relay's text servers: a listening socket on `at` and the
// connections it accepts, none of which ever waits. Fault::no_datagram
// stands for "nothing to do now": no connection waiting, no room to send, no
// byte to read.
Handle open_tcp_listener(const Endpoint& at, int backlog, Outcome& outcome);  // kNoSocket if not
Handle accept_connection(Handle listener, Outcome& outcome);                  // kNoSocket if none
Outcome send_queued(Handle connection, const char* bytes, std::size_t size, std::size_t& sent);
// `received` 0 with no fault: the far end has closed the connection.
Outcome receive_queued(Handle connection, char* buffer, std::size_t size, std::size_t& received);

// One end of a TCP connection (`peer`: the far one); nothing when the system
// cannot tell.
std::optional<Endpoint> stream_end(std::intptr_t connection, bool peer);

}  // namespace orbitune::peer::socket_calls
