// A bounded load run of `orbitune-peer relay` (not a Google Benchmark: the
// relay runs as its own process): N modules played on loopback, each from its
// own address 127.0.0.x:2424 answering the relay's unicast request with
// position packets at 18 a second, the relay publishing all of them to a
// mosquitto started here. Reports the relay's CPU time per 1000 packets
// (getrusage of the ended child) and the publish latency a subscriber sees
// (each packet carries the time it was sent in `elev`).
//
//   scripts/isolated.sh build/native-release/benchmarks/relay_load [MODULES] [SECONDS] [RATE]
//
// RATE is the relay's --mqtt-rate (default 1; 0 publishes every packet).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "protocol/little_endian.h"
#include "tests/peer/support/mqtt_test_broker.h"
#include "tests/peer/support/run_program.h"
#include "tests/support/isolated_network.h"
#include "tools/peer/stream/datagram.h"
#include "tools/peer/stream/position_json.h"
#include "tools/peer/system/steady_time.h"

namespace {

using namespace std::chrono_literals;
using orbitune::peer::PositionImage;
using Json = nlohmann::json;

double monotonic_seconds() {
  return orbitune::peer::steady_seconds(orbitune::peer::SteadyClock::now());
}

// Every module on one thread: 50 x 18 packets a second is light work, and
// one thread keeps the load generator's own scheduling out of the way.
class PlayedModules {
 public:
  explicit PlayedModules(int count) {
    for (int i = 0; i < count; ++i) {
      Module m;
      m.fd = ::socket(AF_INET, SOCK_DGRAM, 0);
      const int yes = 1;
      ::setsockopt(m.fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(2424);
      a.sin_addr.s_addr = htonl(0x7F000002 + static_cast<std::uint32_t>(i));
      if (::bind(m.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        std::perror("bind");
        std::exit(1);
      }
      // Appended piece by piece: "N" + a temporary trips GCC 12's -O2
      // -Wrestrict false positive.
      std::string tail = "N";
      tail += std::to_string(100 + i);
      tail += "LD";
      // A recorded-like report: the demo's aircraft, spread over the area.
      const Json fields = {{"message_id", 1}, {"version", 0x10020310}, {"Tailno", tail},
                           {"ICAO", "C172"},  {"Source", "FS9"},       {"lat", 47.45 + 0.01 * i},
                           {"lon", -122.31},  {"psi", 355.0},          {"gs", 82.3},
                           {"ias", 150.0},    {"com1freq", 11850},     {"xpderc", 1200}};
      orbitune::peer::apply_json_to_position_image(fields, m.image.data());
      modules_.push_back(m);
    }
    thread_ = std::thread([this] { loop(); });
  }
  ~PlayedModules() {
    stop_ = true;
    thread_.join();
    for (Module& m : modules_) ::close(m.fd);
  }
  long sent() const { return sent_; }

 private:
  struct Module {
    int fd = -1;
    PositionImage image{};
    std::optional<sockaddr_in> peer;
    double next = 0;
  };
  std::vector<Module> modules_;
  std::thread thread_;
  std::atomic<bool> stop_ = false;
  std::atomic<long> sent_ = 0;

  void loop() {
    std::vector<pollfd> fds;
    for (const Module& m : modules_) fds.push_back({m.fd, POLLIN, 0});
    const double start = monotonic_seconds();
    for (std::size_t i = 0; i < modules_.size(); ++i)
      modules_[i].next = start + 0.056 * static_cast<double>(i) / modules_.size();
    while (!stop_) {
      if (::poll(fds.data(), fds.size(), 1) > 0) {
        for (std::size_t i = 0; i < fds.size(); ++i) {
          if ((fds[i].revents & POLLIN) == 0) continue;
          std::uint8_t buffer[600];
          sockaddr_in from{};
          socklen_t len = sizeof from;
          const ssize_t n = ::recvfrom(fds[i].fd, buffer, sizeof buffer, 0,
                                       reinterpret_cast<sockaddr*>(&from), &len);
          if (n >= 4 && orbitune::load_le_i32(buffer) == orbitune::peer::kUnicastRequestMessageId)
            modules_[i].peer = from;
        }
      }
      const double now = monotonic_seconds();
      for (Module& m : modules_) {
        if (!m.peer || now < m.next) continue;
        m.next += 1.0 / 18;
        if (m.next < now) m.next = now + 1.0 / 18;  // fell behind: no burst
        orbitune::store_le_f64(&m.image[orbitune::position_offset::elev], now);
        ::sendto(m.fd, m.image.data(), m.image.size(), 0,
                 reinterpret_cast<const sockaddr*>(&*m.peer), sizeof *m.peer);
        ++sent_;
      }
    }
  }
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  const std::string problem = orbitune::testing::network_isolation_problem();
  if (!problem.empty()) {
    std::cerr << "relay_load: refusing to run outside the isolated network (" << problem
              << "); run it through scripts/isolated.sh\n";
    return 2;
  }
  const int modules = argc > 1 ? std::atoi(argv[1]) : 50;
  const double seconds = argc > 2 ? std::atof(argv[2]) : 30;
  const std::string rate = argc > 3 ? argv[3] : "1";
  if (modules < 1 || modules > 250 || seconds < 5 || seconds > 600) {
    std::cerr << "usage: relay_load [MODULES 1-250] [SECONDS 5-600] [MQTT-RATE]\n";
    return 2;
  }

  orbitune::testing::mqtt::Broker broker;
  if (!broker.start()) {
    std::cerr << "relay_load: mosquitto did not start\n" << broker.log();
    return 1;
  }
  std::mutex mutex;
  std::vector<double> latencies;
  orbitune::testing::mqtt::Client subscriber(broker.port());
  subscriber.on_each([&](const orbitune::testing::mqtt::Received& r) {
    const double now = monotonic_seconds();
    if (r.topic.size() < 9 || r.topic.compare(r.topic.size() - 9, 9, "/position") != 0) return;
    const Json j = Json::parse(r.payload, nullptr, false);
    if (!j.is_object() || !j.contains("elev")) return;
    std::lock_guard lock(mutex);
    latencies.push_back(now - j["elev"].get<double>());
  });
  if (!subscriber.subscribe("orbitune/+/position")) {
    std::cerr << "relay_load: the subscription was not granted\n";
    return 1;
  }

  PlayedModules played(modules);
  std::vector<std::string> argv_relay{
      ORBITUNE_PEER_BINARY, "relay", "--mqtt", broker.url(), "--mqtt-rate", rate, "--json",
      "--status-interval",  "5"};
  // Every module played is published, more than the default bound of 64 too.
  argv_relay.push_back("--mqtt-max-aircraft");
  argv_relay.push_back(std::to_string(modules));
  for (int i = 0; i < modules; ++i) {
    argv_relay.push_back("--request");
    argv_relay.push_back("127.0.0." + std::to_string(2 + i));
  }
  orbitune::testing::RunningProgram relay(argv_relay);
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const orbitune::testing::ProgramRun run = relay.interrupt();
  // The relay is the only child waited for so far: the broker still runs.
  rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                     static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;

  long positions = 0;
  std::istringstream err(run.err);
  std::string line;
  Json last;
  while (std::getline(err, line)) {
    if (!line.empty() && line[0] == '{') last = Json::parse(line, nullptr, false);
  }
  if (last.is_object()) positions = last.value("positions_in", 0L);
  std::vector<double> l;
  {
    std::lock_guard lock(mutex);
    l = latencies;
  }
  std::printf("modules %d at 18 Hz for %.0f s, --mqtt-rate %s; relay exit %d\n", modules, seconds,
              rate.c_str(), run.exit_code);
  std::printf("packets sent %ld, received by the relay %ld\n", played.sent(), positions);
  std::printf(
      "relay CPU %.2f s (user %ld.%02ld, system %ld.%02ld): %.2f ms per 1000 packets, "
      "%.1f%% of one core\n",
      cpu, static_cast<long>(usage.ru_utime.tv_sec),
      static_cast<long>(usage.ru_utime.tv_usec / 10000), static_cast<long>(usage.ru_stime.tv_sec),
      static_cast<long>(usage.ru_stime.tv_usec / 10000),
      positions > 0 ? cpu * 1e6 / static_cast<double>(positions) : 0.0, 100.0 * cpu / seconds);
  std::printf(
      "publish latency over %zu positions: median %.2f ms, p95 %.2f ms, p99 %.2f ms, "
      "max %.2f ms\n",
      l.size(), 1e3 * percentile(l, 0.5), 1e3 * percentile(l, 0.95), 1e3 * percentile(l, 0.99),
      1e3 * percentile(l, 1.0));
  if (last.is_object()) std::printf("relay's last status: %s\n", last.dump().c_str());
  return run.exit_code == 0 ? 0 : 1;
}
