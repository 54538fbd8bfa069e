// UdpSocket and UdpSender, once for every system: what a failure means to the
// user, which ones end the program and which only lose a datagram. The
// system calls beneath are socket_calls.h's.
#include "tools/peer/system/socket_calls.h"

#include <algorithm>
#include <thread>

namespace orbitune::peer {

namespace calls = socket_calls;

namespace {

std::string text_of(const calls::Outcome& outcome) {
  return calls::error_text(outcome.code);
}

calls::Handle open_or_throw() {
  calls::Outcome outcome;
  const calls::Handle socket = calls::open_udp(outcome);
  if (socket == calls::kNoSocket) {
    throw PeerNetworkError("cannot open a UDP socket: " + text_of(outcome));
  }
  return socket;
}

// About half a second of 500 modules' reports at 18 a second.
constexpr int kReceiveBufferBytes = 4 * 1024 * 1024;

}  // namespace

UdpSocket::UdpSocket() : fd_(open_or_throw()) {
  // Each datagram's destination address (a group's or this machine's), for
  // recordings; without it a datagram still arrives, only `to` stays 0.
  (void)calls::ask_destination_address(fd_);
}

UdpSocket::~UdpSocket() {
  if (fd_ != calls::kNoSocket) calls::close_socket(fd_);
}

void UdpSocket::bind_port(std::uint16_t port) {
  if (const calls::Outcome shared = calls::set_reuse_address(fd_); shared.failed()) {
    throw PeerNetworkError("cannot share UDP port " + std::to_string(port) + ": " +
                           text_of(shared));
  }
  // Hundreds of modules at full rate fill the system's default buffer in
  // tens of milliseconds; a listener descheduled that long would lose
  // reports. Where the system allows less, what it allows will do.
  (void)calls::set_receive_buffer(fd_, kReceiveBufferBytes);
  if (const calls::Outcome bound = calls::bind_any(fd_, port); bound.failed()) {
    throw bind_error(port, bound.fault == calls::Fault::in_use, text_of(bound));
  }
}

std::uint16_t UdpSocket::local_port() const {
  return calls::local_port(fd_);
}

void UdpSocket::join_group(std::string_view interface_name) {
  const std::uint32_t address = calls::interface_address(interface_name);
  const std::uint32_t group = *parse_ipv4_literal(kMulticastGroup);
  if (const calls::Outcome joined = calls::join_group(fd_, group, address); joined.failed()) {
    throw PeerNetworkError("cannot join " + std::string(kMulticastGroup) + " on \"" +
                           std::string(interface_name) + "\": " + text_of(joined) +
                           " (is there a multicast route on it?)");
  }
}

void UdpSocket::send_to(const Endpoint& to, const std::uint8_t* bytes, std::size_t length) {
  std::size_t sent = 0;
  if (const calls::Outcome outcome = calls::send_datagram(fd_, to, bytes, length, sent);
      outcome.failed()) {
    throw PeerNetworkError("cannot send to " + describe(to) + ": " + text_of(outcome));
  }
  if (sent != length) {
    throw PeerNetworkError("sent only " + std::to_string(sent) + " of " + std::to_string(length) +
                           " bytes to " + describe(to));
  }
}

std::optional<Datagram> UdpSocket::receive(std::uint8_t* buffer, std::size_t capacity,
                                           int timeout_ms) {
  calls::Received r;
  const auto take_queued = [&] {
    const calls::Outcome got = calls::receive_queued_datagram(fd_, buffer, capacity, r);
    if (got.failed() && got.fault != calls::Fault::no_datagram) {
      throw PeerNetworkError("cannot receive: " + text_of(got));
    }
    return !got.failed();
  };
  // Datagrams come in bursts (a fleet's reports, a plan's route messages):
  // after one, the next is taken if it is already queued, and the socket is
  // waited on only once none is. One system call a datagram instead of two.
  bool got_queued = more_may_be_queued_ && take_queued();
  if (!got_queued && busy_ && timeout_ms > 0) {
    busy_ = false;
    std::this_thread::sleep_for(
        std::min<std::chrono::milliseconds>(kGather, std::chrono::milliseconds(timeout_ms)));
    got_queued = take_queued();
  }
  if (!got_queued) {
    more_may_be_queued_ = false;
    bool readable = false;
    if (const calls::Outcome waited = calls::wait_readable(fd_, timeout_ms, readable);
        waited.failed()) {
      if (waited.fault == calls::Fault::no_datagram) return std::nullopt;
      throw PeerNetworkError("cannot wait for datagrams: " + text_of(waited));
    }
    if (!readable) return std::nullopt;
    if (const calls::Outcome got = calls::receive_datagram(fd_, buffer, capacity, r);
        got.failed()) {
      // A refused earlier send (the module not up yet) surfaces here as a
      // datagram that is not there; it is not a reason to stop listening.
      if (got.fault == calls::Fault::no_datagram) return std::nullopt;
      throw PeerNetworkError("cannot receive: " + text_of(got));
    }
  }
  more_may_be_queued_ = true;
  const auto taken = std::chrono::steady_clock::now();
  busy_ = taken - last_taken_ < kBusyGap;
  last_taken_ = taken;
  Datagram d;
  d.received_unix_s = unix_time_now();
  d.from = r.from;
  d.wire_length = r.wire_length;
  d.truncated = r.truncated || r.wire_length > capacity;
  d.length = d.truncated ? capacity : r.wire_length;
  // A socket's port, once it has one, is its own for good: asked once, not
  // for every datagram.
  if (port_ == 0) port_ = local_port();
  d.to.port = port_;
  if (r.to_address) d.to.address = *r.to_address;
  return d;
}

// ---- UdpSender ----------------------------------------------------------

UdpSender::UdpSender(bool allow_broadcast) : fd_(open_or_throw()) {
  const char* failed = nullptr;
  calls::Outcome outcome;
  if (allow_broadcast) {
    outcome = calls::set_broadcast(fd_);
    if (outcome.failed()) failed = "cannot allow broadcast on a UDP socket: ";
  }
  // With the send buffer full a datagram is dropped rather than waited for:
  // the next one, a fifth of a second later, is more current anyway.
  if (failed == nullptr) {
    outcome = calls::set_non_blocking(fd_);
    if (outcome.failed()) failed = "cannot make a UDP socket non-blocking: ";
  }
  if (failed != nullptr) {
    const std::string reason = text_of(outcome);
    calls::close_socket(fd_);
    throw PeerNetworkError(failed + reason);
  }
}

UdpSender::~UdpSender() {
  calls::close_socket(fd_);
}

UdpSender::Result UdpSender::send_to(const Endpoint& to, std::span<const std::uint8_t> bytes) {
  std::size_t sent = 0;
  const calls::Outcome outcome = calls::send_datagram(fd_, to, bytes.data(), bytes.size(), sent);
  if (!outcome.failed()) {
    if (sent == bytes.size()) return Result{true, {}};
    return Result{false, "datagram cut short"};
  }
  if (outcome.fault == calls::Fault::denied) {
    return Result{false, describe(to) + " is a broadcast address: allow it with --broadcast"};
  }
  return Result{false, describe(to) + ": " + text_of(outcome)};
}

UdpSender::Result UdpSender::send_to(const Endpoint& to, std::string_view text) {
  return send_to(to, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

bool UdpSender::broadcast_allowed() const {
  bool enabled = false;
  if (calls::broadcast_enabled(fd_, enabled).failed()) return false;
  return enabled;
}

// ---- the map's connections --------------------------------------------------

std::optional<Endpoint> stream_peer(std::intptr_t handle) {
  return calls::stream_end(handle, true);
}

std::optional<Endpoint> stream_local(std::intptr_t handle) {
  return calls::stream_end(handle, false);
}

}  // namespace orbitune::peer
