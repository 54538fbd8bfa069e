// Debian's gpsd as a reader of the relay's NMEA that is not ours: a test
// starts it inside its namespace on one source (a UDP port, a TCP server, a
// serial device), with its control socket in a directory of its own, no way
// to the system's D-Bus and nothing of systemd's in its environment, so it
// can reach neither the system's gpsd nor its service manager. gpspipe -w
// collects its reports. Both are interrupted and waited for when the reader
// goes, whatever the test did; the namespace ends anything left over.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/peer/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace orbitune::testing::gpsd {

// A TCP port of loopback that nothing listens on now.
inline std::uint16_t unused_tcp_port() {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof a;
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &length);
  ::close(s);
  return ntohs(a.sin_port);
}

inline bool listening(std::uint16_t port) {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

class Reader {
 public:
  // `source` as gpsd takes it: udp://127.0.0.1:PORT, tcp://127.0.0.1:PORT or
  // a device's path.
  explicit Reader(const std::string& source) : port_(unused_tcp_port()) {
    gpsd_ = std::make_unique<RunningProgram>(std::vector<std::string>{
        "/usr/bin/env", "-u", "NOTIFY_SOCKET", "-u", "LISTEN_PID", "-u", "LISTEN_FDS", "-u",
        "LISTEN_FDNAMES", "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + dir_.path() + "/no-bus",
        ORBITUNE_GPSD, "-N", "-n", "-b", "-F", dir_.path() + "/control", "-S",
        std::to_string(port_), source});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!listening(port_) && gpsd_->pid() > 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!listening(port_)) return;
    pipe_ = std::make_unique<RunningProgram>(
        std::vector<std::string>{ORBITUNE_GPSPIPE, "-w", "127.0.0.1:" + std::to_string(port_)});
    started_ = pipe_->wait_for_out("\"class\":\"VERSION\"", 20);
  }
  ~Reader() { stop(); }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // gpsd took its source and gpspipe is connected.
  bool started() const { return started_; }
  std::string gpsd_log() const { return gpsd_ ? gpsd_->err_so_far() : gpsd_err_; }

  // Every TPV report so far, in order.
  std::vector<nlohmann::json> tpv() const {
    std::vector<nlohmann::json> out;
    std::istringstream lines(pipe_ ? pipe_->out_so_far() : pipe_out_);
    std::string line;
    while (std::getline(lines, line)) {
      const auto j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_object() && j.value("class", "") == "TPV") out.push_back(j);
    }
    return out;
  }

  // Stops gpspipe, then gpsd; what they said stays readable.
  void stop() {
    if (pipe_) {
      pipe_out_ = pipe_->interrupt().out;
      pipe_.reset();
    }
    if (gpsd_) {
      gpsd_err_ = gpsd_->interrupt().err;
      gpsd_.reset();
    }
  }

 private:
  TempDir dir_;
  std::uint16_t port_;
  std::unique_ptr<RunningProgram> gpsd_, pipe_;
  std::string pipe_out_, gpsd_err_;
  bool started_ = false;
};

}  // namespace orbitune::testing::gpsd
