// A UDP socket on loopback that keeps every datagram it receives, for the
// tests that run a relay or a map as a process and read what it sends.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tools/peer/stream/datagram.h"
#include "tools/peer/stream/stream_source.h"
#include "tools/peer/system/peer_socket.h"
#include "tools/peer/system/steady_time.h"

namespace orbitune::testing {

using peer::SteadyClock;

struct Heard {
  double t = 0;  // seconds on the test's clock
  std::vector<std::uint8_t> bytes;
  peer::Endpoint from;
};

// A UDP socket on a port the system chooses, collecting every datagram with
// the time it came, on a thread of its own. With `module`, it also asks that
// module for unicast reports, as any peer does.
class Receiver {
 public:
  explicit Receiver(SteadyClock::time_point start,
                    std::optional<peer::Endpoint> module = std::nullopt)
      : start_(start), module_(module) {
    socket_.bind_port(0);
    thread_ = std::thread([this] { loop(); });
  }
  ~Receiver() { stop(); }
  std::uint16_t port() const { return socket_.local_port(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::vector<Heard> heard() {
    std::lock_guard lock(mutex_);
    return heard_;
  }

 private:
  SteadyClock::time_point start_;
  std::optional<peer::Endpoint> module_;
  peer::UdpSocket socket_;
  std::thread thread_;
  std::atomic<bool> stop_ = false;
  std::mutex mutex_;
  std::vector<Heard> heard_;

  double now() const { return std::chrono::duration<double>(SteadyClock::now() - start_).count(); }

  void loop() {
    std::array<std::uint8_t, peer::kReceiveBuffer> buffer;
    double last_request = -100;
    while (!stop_) {
      if (module_) {
        std::size_t n = 0;
        {
          std::lock_guard lock(mutex_);
          n = heard_.size();
        }
        if (now() - last_request >= (n == 0 ? 1.0 : 20.0)) {
          peer::send_unicast_request(socket_, *module_);
          last_request = now();
        }
      }
      if (const auto d = socket_.receive(buffer.data(), buffer.size(), 50)) {
        std::lock_guard lock(mutex_);
        heard_.push_back({now(), {buffer.begin(), buffer.begin() + d->length}, d->from});
      }
    }
  }
};

}  // namespace orbitune::testing
