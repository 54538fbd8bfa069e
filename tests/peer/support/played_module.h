// A module a test plays beside the emulated host's: two hosts on one machine
// would both report from 127.0.0.1:2424, one aircraft to any peer, so this
// one answers from 127.0.0.2:2424 instead.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>
#include <vector>

#include "protocol/little_endian.h"
#include "tools/peer/stream/datagram.h"
#include "tools/peer/stream/position_json.h"

namespace orbitune::testing {

using peer::apply_json_to_position_image;
using peer::kCommandMessageId;
using peer::kUnicastRequestMessageId;
using peer::PositionImage;

// A module the test plays: on 127.0.0.2:2424 it answers a unicast request
// with position packets at 18 a second, every value known, and keeps every
// command (message ID 4) it receives. Told to, it also reports to the group
// on loopback, every fifth of those 18 a second whether asked or not.
class PlayedModule {
 public:
  static constexpr double kLat = 45.5887, kLon = -122.5975, kElev = 1524.0;
  static constexpr float kPsi = 88.5f;
  enum class Group { silent, reports };

  explicit PlayedModule(Group group = Group::silent) : to_group_(group == Group::reports) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    // The host's module binds port 2424 on every address with address reuse;
    // this socket shares the port and, being bound to its own address, gets
    // what is sent to 127.0.0.2.
    const int yes = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(2424);
    a.sin_addr.s_addr = htonl(0x7F000002);
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    // The group's copies leave by loopback, from 127.0.0.2 as a second
    // machine's would from its own address.
    const in_addr loopback{htonl(0x7F000002)};
    ::setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &loopback, sizeof loopback);
    // Standard pressure: the pressure altitude is elev's 5000 ft.
    const nlohmann::json fields = {
        {"message_id", 1}, {"version", 0x10020310}, {"Tailno", "N99PLAY"}, {"ICAO", "PA28"},
        {"lat", kLat},     {"lon", kLon},           {"elev", kElev},       {"psi", kPsi},
        {"gs", 60.0},      {"alti", 29.92}};
    apply_json_to_position_image(fields, image_.data());
    thread_ = std::thread([this] { loop(); });
  }
  ~PlayedModule() {
    stop();
    ::close(fd_);
  }
  bool bound() const { return bound_; }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::vector<PositionImage> commands() {
    std::lock_guard lock(mutex_);
    return commands_;
  }
  long sent() const { return sent_; }

 private:
  int fd_ = -1;
  bool bound_ = false;
  bool to_group_ = false;
  PositionImage image_{};
  std::thread thread_;
  std::atomic<bool> stop_ = false;
  std::atomic<long> sent_ = 0;
  std::mutex mutex_;
  std::vector<PositionImage> commands_;
  std::optional<sockaddr_in> peer_;

  void loop() {
    auto next = std::chrono::steady_clock::now();
    auto next_to_group = next;
    sockaddr_in group{};
    group.sin_family = AF_INET;
    group.sin_port = htons(2424);
    group.sin_addr.s_addr = htonl(0xEFE0E001);  // 239.224.224.1
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 5) == 1) {
        std::uint8_t buffer[600];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n =
            ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n >= 4 && load_le_i32(buffer) == kUnicastRequestMessageId) peer_ = from;
        if (n == static_cast<ssize_t>(kPositionPacketBytes) &&
            load_le_i32(buffer) == kCommandMessageId) {
          std::lock_guard lock(mutex_);
          commands_.emplace_back();
          std::copy(buffer, buffer + n, commands_.back().begin());
        }
      }
      if (peer_ && std::chrono::steady_clock::now() >= next) {
        next += std::chrono::milliseconds(56);
        ::sendto(fd_, image_.data(), image_.size(), 0, reinterpret_cast<const sockaddr*>(&*peer_),
                 sizeof *peer_);
        ++sent_;
      }
      if (to_group_ && std::chrono::steady_clock::now() >= next_to_group) {
        next_to_group += std::chrono::milliseconds(5 * 56);
        ::sendto(fd_, image_.data(), image_.size(), 0, reinterpret_cast<const sockaddr*>(&group),
                 sizeof group);
      }
    }
  }
};

}  // namespace orbitune::testing
