// A bounded load run of the companion tool with a whole fleet in the air: N
// modules played on loopback, each from an address of its own (127.0.1.1,
// 127.0.1.2, ... 127.0.2.1, ...) and port 2424, sending position reports to
// the group 239.224.224.1:2424 at R a second each. Two `orbitune-peer`
// processes receive them from the group, each keeping every module
// (--max-senders N):
//
//   map   --interface lo --listen 127.0.0.1:0, with B event streams opened by
//         this program as browsers would (each from an address of its own,
//         following a module of its own: its reports come whole, the
//         others' brief);
//   relay --interface lo --gdl90 127.0.0.1:P, P being a port this program
//         reads.
//
// A real module sends every 20th report to the group and the rest only to
// the peers that asked for them; the map asks one module at most. Sending
// every report to the group gives both peers the full rate of every module,
// as if each module had been asked by both: the heavier case.
//
// It reports each process's CPU time (utime + stime from /proc/PID/stat) per
// 1000 packets and as a share of one core, its memory (VmRSS and VmHWM from
// /proc/PID/status, sampled each second), the events and aircraft updates
// each browser got per second, the time from a packet's send to the event
// that carries it, and the GDL 90 datagrams. Not a Google Benchmark: the
// peers run as processes of their own, and nothing here is asserted.
//
// Each aircraft climbs at exactly 1 m/s from an altitude of its own, so the
// altitude an event carries says when its packet was sent; no field is
// misused for a timestamp, and the marker survives any thinning of events on
// the way.
//
//   scripts/isolated.sh build/native-release/benchmarks/fleet_load --help
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "protocol/messages.h"
#include "protocol/position_packet.h"
#include "tests/peer/support/run_program.h"
#include "tests/support/isolated_network.h"
#include "tests/support/loopback_socket.h"
#include "tools/common/dotted_ipv4.h"
#include "tools/peer/system/steady_time.h"

namespace {

using orbitune::peer::SteadyClock;

using Json = nlohmann::json;
using orbitune::testing::AddressReuse;
using orbitune::testing::LoopbackSocket;

constexpr const char* kUsage =
    "usage: fleet_load [--seconds N] [--modules N] [--browsers N] [--rate HZ] [--json]\n"
    "                  [--peer PATH]\n"
    "Plays N modules on loopback into `orbitune-peer map` (with browsers reading its\n"
    "event stream) and `orbitune-peer relay --gdl90`, and prints what each costs.\n"
    "Runs only inside the private network namespace (scripts/isolated.sh).\n"
    "  --seconds N   measured time after a 3 s warm-up, 1 to 3600 (default 60;\n"
    "                600 to see whether memory stays flat)\n"
    "  --modules N   modules played, 1 to 2000 (default 500)\n"
    "  --browsers N  event streams opened on the map, 1 to 200 (default 20)\n"
    "  --rate HZ     position reports a second per module, 0.1 to 100 (default 18)\n"
    "  --json        also print the figures as one JSON object, last\n"
    "  --peer PATH   the orbitune-peer program (default: the one built beside this)\n";

constexpr double kWarmUpSeconds = 3;
using orbitune::kProtocolPort;
constexpr double kClimbMetresPerSecond = 1.0;

struct Options {
  double seconds = 60;
  int modules = 500;
  int browsers = 20;
  double rate = 18;
  bool json = false;
  std::string peer = ORBITUNE_PEER_BINARY;
};

// Null when the options are fine, else what is wrong.
std::optional<std::string> parse_options(int argc, char** argv, Options& o) {
  const auto number = [](const char* text, double low, double high) -> std::optional<double> {
    double value = 0;
    const char* end = text + std::strlen(text);
    const auto [last, error] = std::from_chars(text, end, value);
    if (error != std::errc() || last != end || !(value >= low && value <= high)) return {};
    return value;
  };
  for (int i = 1; i < argc; ++i) {
    const std::string_view name = argv[i];
    if (name == "--json") {
      o.json = true;
      continue;
    }
    if (i + 1 >= argc) return std::string(name) + " needs a value";
    const char* value = argv[++i];
    const auto set = [&](auto& field, double low, double high, bool whole) -> bool {
      const auto v = number(value, low, high);
      if (!v || (whole && *v != std::floor(*v))) return false;
      field = static_cast<std::remove_reference_t<decltype(field)>>(*v);
      return true;
    };
    bool ok = true;
    if (name == "--seconds") {
      ok = set(o.seconds, 1, 3600, false);
    } else if (name == "--modules") {
      ok = set(o.modules, 1, 2000, true);
    } else if (name == "--browsers") {
      ok = set(o.browsers, 1, 200, true);
    } else if (name == "--rate") {
      ok = set(o.rate, 0.1, 100, false);
    } else if (name == "--peer") {
      o.peer = value;
    } else {
      return "unknown option " + std::string(name);
    }
    if (!ok) return std::string(name) + " " + value + " is out of range";
  }
  return {};
}

// ---------------------------------------------------------------------------
// What /proc says of a process or thread.

double clock_tick() {
  static const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  return tick;
}

// utime + stime of /proc/.../stat, in seconds; -1 when it cannot be read.
double cpu_seconds(const std::string& stat_path) {
  std::ifstream in(stat_path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name may hold spaces and parentheses; the fields after the
  // last ')' are plain: state is field 3, utime 14, stime 15.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string skip;
  for (int field = 3; field < 14; ++field) fields >> skip;
  unsigned long long utime = 0, stime = 0;
  if (!(fields >> utime >> stime)) return -1;
  return static_cast<double>(utime + stime) / clock_tick();
}

double process_cpu(int pid) {
  return cpu_seconds("/proc/" + std::to_string(pid) + "/stat");
}

// A "Name:   1234 kB" line of /proc/PID/status; -1 when missing.
long status_kb(int pid, std::string_view name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(name, 0) == 0) return std::atol(line.c_str() + name.size());
  }
  return -1;
}

// A counter of the namespace's UDP statistics ("RcvbufErrors": datagrams
// dropped because a socket's receive buffer was full); -1 when missing.
long udp_statistic(std::string_view name) {
  std::ifstream in("/proc/net/snmp");
  std::string names, values;
  while (std::getline(in, names)) {
    if (names.rfind("Udp: ", 0) != 0) continue;
    std::getline(in, values);
    std::istringstream n(names), v(values);
    std::string key, value;
    while (n >> key && v >> value) {
      if (key == name) return std::atol(value.c_str());
    }
  }
  return -1;
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// ---------------------------------------------------------------------------
// The played modules: one socket each, bound once to its own address, and
// one thread sending them all. Every module sends at the same rate, so the
// schedule is a single evenly spaced sequence (module k % N sends the k-th
// packet); the thread wakes at most once a millisecond and sends whatever has
// come due, each packet stamped with the time it actually leaves.

std::uint32_t module_address(int i) {
  // 250 a block keeps clear of .0 and .255 in every block.
  return (127u << 24) | static_cast<std::uint32_t>((1 + i / 250) << 8) |
         static_cast<std::uint32_t>(1 + i % 250);
}

// "N1000B", "N1001B", ...: a distinct tail number each, and the module's
// index read back from an event.
std::string tail_number(int i) {
  std::string tail = "N";
  tail += std::to_string(1000 + i);
  tail += "B";
  return tail;
}

std::optional<int> module_of_tail(std::string_view tail) {
  if (tail.size() < 3 || tail.front() != 'N') return {};
  int number = 0;
  const auto [end, error] = std::from_chars(tail.data() + 1, tail.data() + tail.size(), number);
  if (error != std::errc() || end == tail.data() + 1) return {};
  return number - 1000;
}

// Every aircraft starts at its own level, 600 to 3450 m, and climbs at
// exactly kClimbMetresPerSecond, so altitude less this level is the time
// since the run started.
double start_altitude(int i) {
  return 600.0 + 150.0 * (i % 20);
}

class PlayedFleet {
 public:
  PlayedFleet(int modules, double rate) : rate_(rate) {
    modules_.reserve(static_cast<std::size_t>(modules));
    for (int i = 0; i < modules; ++i) {
      // The peers listen on port 2424 of every address; these sockets take
      // the same port on addresses of their own, as modules on a LAN do.
      Module m{LoopbackSocket(module_address(i), kProtocolPort, AddressReuse::on), {}};
      if (!m.socket.bound()) {
        std::perror("fleet_load: binding a module's socket");
        std::exit(1);
      }
      setup_aircraft(i, m.packet);
      modules_.push_back(std::move(m));
    }
    group_.sin_family = AF_INET;
    group_.sin_port = orbitune::kMulticastGroup.port_be;
    group_.sin_addr.s_addr = orbitune::kMulticastGroup.address_be;
  }
  ~PlayedFleet() { stop(); }

  void start(SteadyClock::time_point epoch) {
    epoch_ = epoch;
    thread_ = std::thread([this] { loop(); });
  }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  long sent() const { return sent_; }
  long failed() const { return failed_; }
  long late() const { return late_; }
  // The sending thread's CPU time so far; -1 before it runs.
  double thread_cpu() const {
    const int tid = tid_;
    if (tid <= 0) return -1;
    return cpu_seconds("/proc/self/task/" + std::to_string(tid) + "/stat");
  }

 private:
  struct Module {
    LoopbackSocket socket;
    orbitune::PositionPacket packet;
  };
  std::vector<Module> modules_;
  sockaddr_in group_{};
  double rate_;
  SteadyClock::time_point epoch_;
  std::thread thread_;
  std::atomic<bool> stop_ = false;
  std::atomic<long> sent_ = 0, failed_ = 0, late_ = 0;
  std::atomic<int> tid_ = 0;

  static void setup_aircraft(int i, orbitune::PositionPacket& p) {
    p.message_id = orbitune::kMessagePosition;
    p.version = orbitune::kPositionVersion;
    orbitune::set_text_field(p.Tailno, tail_number(i).c_str());
    // Through a string rather than the literals: GCC's optimiser, seeing the
    // five-byte literal inlined into the helper's bounded loop, warns of
    // reads past it that the loop's terminator test never makes.
    const std::string type = i % 3 == 0 ? "PA28" : "C172";
    orbitune::set_text_field(p.ICAO, type.c_str());
    orbitune::set_text_field(p.CallSign, ("FLT" + std::to_string(100 + i)).c_str());
    orbitune::set_text_field(p.Source, "FS9");
    p.gs = 55.0f;  // m/s, 107 kt
    p.ias = 98.0f;
    p.tas = 57.0f;
    p.vvifpm = static_cast<float>(kClimbMetresPerSecond * 60 / 0.3048);
    p.alti = 29.92f;
    p.mvar = 15.0f;
    p.altdial = 9000.0f;
    p.hdgdial = 360.0f;
    p.com1freq = 11850;
    p.nav1freq = 11130;
    p.xpderc = 1200 + i % 7;
    p.com1pwr = p.nav1pwr = p.gpspwr = 1;
    p.acf_set = p.pos_set = p.ap_set = p.rad_set = orbitune::kAllFieldsSet;
  }

  // Module i flies a circle of 3 km around a centre of its own on a grid of
  // 0.1 degree over western Washington, turning at the rate its ground
  // speed gives; `t` is seconds since the run's epoch.
  void move(int i, double t, orbitune::PositionPacket& p) const {
    constexpr double kRadius = 3000, kEarth = 6371000, kPi = 3.14159265358979323846;
    const double centre_lat = 47.0 + 0.1 * (i % 25), centre_lon = -123.5 + 0.1 * (i / 25 % 25);
    const double angle = 2 * kPi * (i % 12) / 12 + t * p.gs / kRadius;
    const double north = kRadius * std::cos(angle), east = kRadius * std::sin(angle);
    p.lat = centre_lat + north / kEarth * 180 / kPi;
    p.lon = centre_lon + east / (kEarth * std::cos(centre_lat * kPi / 180)) * 180 / kPi;
    p.psi = static_cast<float>(std::fmod(angle * 180 / kPi + 90, 360));
    p.phi = static_cast<float>(std::atan(p.gs * p.gs / kRadius / 9.81) * 180 / kPi);
    p.elev = start_altitude(i) + kClimbMetresPerSecond * t;
    p.msl = static_cast<float>(p.elev);
    p.agl = static_cast<float>(p.elev - 100);
    p.zulusecs = static_cast<float>(std::floor(std::fmod(43200 + t, 86400)));
    p.localsecs = p.zulusecs;
  }

  void send(int i, double t) {
    Module& m = modules_[static_cast<std::size_t>(i)];
    move(i, t, m.packet);
    std::array<std::uint8_t, orbitune::kPositionPacketBytes> bytes;
    orbitune::encode_position_packet(m.packet, bytes.data());
    if (::sendto(m.socket.fd(), bytes.data(), bytes.size(), 0,
                 reinterpret_cast<const sockaddr*>(&group_),
                 sizeof group_) == static_cast<ssize_t>(bytes.size())) {
      sent_.fetch_add(1, std::memory_order_relaxed);
    } else {
      failed_.fetch_add(1, std::memory_order_relaxed);
    }
  }

  void loop() {
    tid_ = static_cast<int>(::syscall(SYS_gettid));
    const auto n = static_cast<long>(modules_.size());
    const double spacing = 1.0 / (rate_ * static_cast<double>(n));
    double base = std::chrono::duration<double>(SteadyClock::now() - epoch_).count();
    long k = 0;  // the next packet of the sequence
    while (!stop_) {
      const double now = std::chrono::duration<double>(SteadyClock::now() - epoch_).count();
      // Fell more than a whole round behind (the machine was busy): start
      // the sequence again from now rather than send a burst.
      if (now - (base + static_cast<double>(k) * spacing) > 1.0 / rate_) {
        late_.fetch_add(1, std::memory_order_relaxed);
        base = now - static_cast<double>(k) * spacing;
      }
      while (base + static_cast<double>(k) * spacing <= now) {
        send(static_cast<int>(k % n),
             std::chrono::duration<double>(SteadyClock::now() - epoch_).count());
        ++k;
      }
      const double next = base + static_cast<double>(k) * spacing;
      const double wake = std::max(next, now + 0.001);
      std::this_thread::sleep_until(epoch_ + std::chrono::duration_cast<SteadyClock::duration>(
                                                 std::chrono::duration<double>(wake)));
    }
  }
};

// ---------------------------------------------------------------------------
// Browsers: event streams on the map read as a browser reads them (HTTP/1.1,
// chunked, text/event-stream), each from an address of its own as browsers
// on other machines would be, and the GDL 90 datagrams of the relay. All on
// one thread, polling.

// Latency in 0.1 ms buckets up to 10 s; later ones go into the last.
class Histogram {
 public:
  void add(double seconds) {
    const auto bucket = static_cast<std::size_t>(std::max(0.0, seconds) * 1e4);
    ++counts_[std::min(bucket, counts_.size() - 1)];
    ++total_;
    max_ = std::max(max_, seconds);
  }
  long total() const { return total_; }
  double max() const { return max_; }
  // Seconds at or below which a fraction p of the samples lie.
  double percentile(double p) const {
    if (total_ == 0) return 0;
    const auto wanted = static_cast<long>(std::ceil(p * static_cast<double>(total_)));
    long seen = 0;
    for (std::size_t i = 0; i < counts_.size(); ++i) {
      seen += counts_[i];
      if (seen >= wanted) return static_cast<double>(i + 1) / 1e4;
    }
    return max_;
  }

 private:
  std::vector<long> counts_ = std::vector<long>(100000 + 1);
  long total_ = 0;
  double max_ = 0;
};

struct BrowserCounts {
  long events = 0;   // every event dispatched, whatever its name
  long updates = 0;  // aircraft positions found in them that carry the marker
  std::map<std::string, long> by_name;

  BrowserCounts& operator-=(const BrowserCounts& earlier) {
    events -= earlier.events;
    updates -= earlier.updates;
    for (const auto& [name, count] : earlier.by_name) by_name[name] -= count;
    return *this;
  }
};

class Browser {
 public:
  Browser(int index, int port, const std::string& follows) : port_(port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr =
        htonl((127u << 24) | (100u << 8) | static_cast<std::uint32_t>(1 + index));
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(static_cast<std::uint16_t>(port));
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(fd_, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
      problem_ = std::string("cannot connect: ") + std::strerror(errno);
      return;
    }
    const std::string request = "GET /events?follow=" + follows +
                                " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                                "\r\nAccept: text/event-stream\r\nCache-Control: no-cache\r\n\r\n";
    if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size()))
      problem_ = "cannot send the request";
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
  }
  ~Browser() {
    if (fd_ >= 0) ::close(fd_);
  }
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

  int fd() const { return fd_; }
  bool open() const { return open_; }
  const std::string& problem() const { return problem_; }
  BrowserCounts counts() const {
    std::lock_guard lock(mutex_);
    return counts_;
  }

  // Reads what has arrived; false once the stream has ended or failed.
  template <typename OnUpdate>
  bool read(const OnUpdate& on_update) {
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n > 0) {
        raw_.append(buffer, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (problem_.empty()) problem_ = n == 0 ? "the map closed the stream" : "read failed";
      return false;
    }
    return take(on_update);
  }

 private:
  int fd_ = -1;
  int port_;
  std::string problem_;
  bool open_ = false;     // the response's head was read: 200, an event stream
  bool chunked_ = false;  // the body is in chunks
  std::size_t chunk_left_ = 0;
  bool chunk_crlf_ = false;  // a chunk's closing CRLF is next
  std::string raw_;          // received and not yet taken apart
  std::string text_;         // the event stream's text not yet dispatched
  mutable std::mutex mutex_;
  BrowserCounts counts_;

  template <typename OnUpdate>
  bool take(const OnUpdate& on_update) {
    std::size_t at = 0;
    if (!open_) {
      const auto end = raw_.find("\r\n\r\n");
      if (end == std::string::npos) return true;
      const std::string head = raw_.substr(0, end);
      if (head.rfind("HTTP/1.1 200", 0) != 0) {
        problem_ = "answered " + head.substr(0, head.find("\r\n"));
        return false;
      }
      chunked_ = head.find("chunked") != std::string::npos;
      open_ = true;
      at = end + 4;
    }
    if (!chunked_) {
      text_.append(raw_, at);
      at = raw_.size();
    }
    while (chunked_ && at < raw_.size()) {
      if (chunk_crlf_) {
        if (raw_.size() - at < 2) break;
        at += 2;
        chunk_crlf_ = false;
      } else if (chunk_left_ == 0) {
        const auto line_end = raw_.find("\r\n", at);
        if (line_end == std::string::npos) break;
        std::size_t size = 0;
        std::from_chars(raw_.data() + at, raw_.data() + line_end, size, 16);
        at = line_end + 2;
        if (size == 0) {
          problem_ = "the map ended the stream";
          return false;
        }
        chunk_left_ = size;
      } else {
        const std::size_t n = std::min(chunk_left_, raw_.size() - at);
        text_.append(raw_, at, n);
        at += n;
        chunk_left_ -= n;
        chunk_crlf_ = chunk_left_ == 0;
      }
    }
    raw_.erase(0, at);
    dispatch(on_update);
    return true;
  }

  // Events end with a blank line; a comment line (": idle") alone is none.
  template <typename OnUpdate>
  void dispatch(const OnUpdate& on_update) {
    std::size_t at = 0;
    BrowserCounts seen;
    for (;;) {
      const auto end = text_.find("\n\n", at);
      if (end == std::string::npos) break;
      const std::string_view block(text_.data() + at, end - at);
      at = end + 2;
      std::string_view name = "message";
      std::string_view data;
      bool any = false;
      for (std::size_t line_at = 0; line_at <= block.size();) {
        auto line_end = block.find('\n', line_at);
        if (line_end == std::string_view::npos) line_end = block.size();
        const std::string_view line = block.substr(line_at, line_end - line_at);
        line_at = line_end + 1;
        if (line.rfind("event: ", 0) == 0) {
          name = line.substr(7);
          any = true;
        } else if (line.rfind("data: ", 0) == 0) {
          // Several data lines would be joined with newlines; the map
          // sends one, and markers are found in each alike.
          data = line.substr(6);
          any = true;
          seen.updates += on_update(data);
        }
      }
      if (!any) continue;
      ++seen.events;
      ++seen.by_name[std::string(name)];
    }
    text_.erase(0, at);
    if (seen.events == 0) return;
    std::lock_guard lock(mutex_);
    counts_.events += seen.events;
    counts_.updates += seen.updates;
    for (const auto& [name, count] : seen.by_name) counts_.by_name[name] += count;
  }
};

// Aircraft positions in an event's JSON: every object with an "elev" and a
// "Tailno" of ours. Found by looking, not parsed whole: at hundreds of
// aircraft a second per browser a full parse would cost this program more
// than the map it measures. Calls on_marker(module, elev) for each.
template <typename OnMarker>
int find_markers(std::string_view data, const OnMarker& on_marker) {
  int found = 0;
  constexpr std::string_view kElev = "\"elev\":", kTail = "\"Tailno\":\"";
  for (auto at = data.find(kElev); at != std::string_view::npos;
       at = data.find(kElev, at + kElev.size())) {
    // The object around it: the position JSON holds no nested objects.
    const auto open = data.rfind('{', at);
    const auto close = data.find('}', at);
    if (open == std::string_view::npos || close == std::string_view::npos) continue;
    const std::string_view object = data.substr(open, close - open);
    const auto tail_at = object.find(kTail);
    if (tail_at == std::string_view::npos) continue;
    const auto tail_begin = tail_at + kTail.size();
    const auto tail_end = object.find('"', tail_begin);
    if (tail_end == std::string_view::npos) continue;
    const auto module = module_of_tail(object.substr(tail_begin, tail_end - tail_begin));
    double elev = 0;
    const char* first = data.data() + at + kElev.size();
    if (!module || std::from_chars(first, data.data() + close, elev).ec != std::errc()) continue;
    on_marker(*module, elev);
    ++found;
  }
  return found;
}

// GDL 90 message ids, per the interface document.
constexpr int kHeartbeat = 0, kOwnshipReport = 10, kTrafficReport = 20;

struct Gdl90Counts {
  long datagrams = 0;
  std::map<int, long> by_id;  // the message id after the frame's flag; -1: no frame
  long of(int id) const {
    const auto it = by_id.find(id);
    return it == by_id.end() ? 0 : it->second;
  }
};

class Listeners {
 public:
  Listeners(int map_port, int browsers, int gdl90_fd, int modules, SteadyClock::time_point epoch)
      : gdl90_fd_(gdl90_fd), modules_(modules), epoch_(epoch) {
    for (int i = 0; i < browsers; ++i) {
      const std::uint32_t followed = module_address(i % modules);
      const std::string sender =
          orbitune::dotted_ipv4(followed) + ":" + std::to_string(kProtocolPort);
      browsers_.push_back(std::make_unique<Browser>(i, map_port, sender));
    }
    thread_ = std::thread([this] { loop(); });
  }
  ~Listeners() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

  // Waits until every stream's response has come; false, with what went
  // wrong, when one did not within `limit_s`.
  bool wait_open(double limit_s, std::string& problem) {
    const auto deadline = SteadyClock::now() + std::chrono::duration<double>(limit_s);
    while (SteadyClock::now() < deadline) {
      bool all = true;
      {
        std::lock_guard lock(state_);
        for (std::size_t i = 0; i < browsers_.size(); ++i) {
          if (!browsers_[i]->problem().empty()) {
            problem = "browser " + std::to_string(i + 1) + ": " + browsers_[i]->problem();
            return false;
          }
          all = all && browsers_[i]->open();
        }
      }
      if (all) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    problem = "an event stream did not open within " + std::to_string(limit_s) + " s";
    return false;
  }

  void measure(bool on) { measuring_ = on; }
  std::vector<BrowserCounts> browser_counts() const {
    std::vector<BrowserCounts> out;
    for (const auto& b : browsers_) out.push_back(b->counts());
    return out;
  }
  std::vector<std::string> problems() const {
    std::lock_guard lock(state_);
    std::vector<std::string> out;
    for (const auto& b : browsers_) out.push_back(b->problem());
    return out;
  }
  Gdl90Counts gdl90() const {
    std::lock_guard lock(state_);
    return gdl90_;
  }
  // Only once the thread has stopped.
  const Histogram& latency() const { return latency_; }
  long unknown_markers() const { return unknown_markers_; }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::vector<std::unique_ptr<Browser>> browsers_;
  int gdl90_fd_;
  int modules_;
  SteadyClock::time_point epoch_;
  std::thread thread_;
  std::atomic<bool> stop_ = false, measuring_ = false;
  mutable std::mutex state_;  // the browsers' head and problem, the GDL 90 counts
  Gdl90Counts gdl90_;
  Histogram latency_;
  long unknown_markers_ = 0;

  void loop() {
    std::vector<pollfd> fds;
    for (const auto& b : browsers_) fds.push_back({b->fd(), POLLIN, 0});
    fds.push_back({gdl90_fd_, POLLIN, 0});
    std::vector<bool> ended(browsers_.size(), false);
    while (!stop_) {
      if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
      const double now = std::chrono::duration<double>(SteadyClock::now() - epoch_).count();
      const bool measuring = measuring_;
      const auto on_update = [&](std::string_view data) {
        return find_markers(data, [&](int module, double elev) {
          if (module < 0 || module >= modules_) {
            ++unknown_markers_;
            return;
          }
          const double sent = (elev - start_altitude(module)) / kClimbMetresPerSecond;
          if (measuring) latency_.add(now - sent);
        });
      };
      for (std::size_t i = 0; i < browsers_.size(); ++i) {
        if (ended[i] || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        std::lock_guard lock(state_);
        if (!browsers_[i]->read(on_update)) {
          ended[i] = true;
          fds[i].fd = -1;
        }
      }
      if (fds.back().revents & POLLIN) read_gdl90(measuring);
    }
  }

  void read_gdl90(bool measuring) {
    Gdl90Counts got;
    std::uint8_t buffer[2048];
    for (;;) {
      const ssize_t n = ::recv(gdl90_fd_, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n <= 0) break;
      ++got.datagrams;
      // A frame: flag 0x7E, then the message id.
      ++got.by_id[n >= 2 && buffer[0] == 0x7E ? buffer[1] : -1];
    }
    if (!measuring) return;
    std::lock_guard lock(state_);
    gdl90_.datagrams += got.datagrams;
    for (const auto& [id, count] : got.by_id) gdl90_.by_id[id] += count;
  }
};

// ---------------------------------------------------------------------------
// Figures.

struct Memory {
  std::vector<long> rss_kb;  // one sample a second over the measured time
  long hwm_kb = 0;           // the last VmHWM read

  long first() const { return rss_kb.empty() ? 0 : rss_kb.front(); }
  long last() const { return rss_kb.empty() ? 0 : rss_kb.back(); }
  long min() const { return rss_kb.empty() ? 0 : *std::min_element(rss_kb.begin(), rss_kb.end()); }
  long max() const { return rss_kb.empty() ? 0 : *std::max_element(rss_kb.begin(), rss_kb.end()); }
  // Growth in kB a minute: the least-squares slope over the second half, so
  // that what is allocated once while the fleet is first heard and the
  // streams fill counts as start-up, not growth.
  double slope_kb_per_minute() const {
    const std::size_t from = rss_kb.size() / 2;
    const auto n = static_cast<double>(rss_kb.size() - from);
    if (n < 2) return 0;
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (std::size_t i = from; i < rss_kb.size(); ++i) {
      const auto x = static_cast<double>(i), y = static_cast<double>(rss_kb[i]);
      sx += x;
      sy += y;
      sxx += x * x;
      sxy += x * y;
    }
    const double d = n * sxx - sx * sx;
    return d == 0 ? 0 : 60 * (n * sxy - sx * sy) / d;
  }
  // The sample at the end of each tenth of the run: the shape of the curve
  // (a climb that levels off, a steady climb, swings) in one line.
  std::string by_tenth() const {
    std::string out;
    for (int tenth = 1; tenth <= 10 && !rss_kb.empty(); ++tenth) {
      const std::size_t at = rss_kb.size() * static_cast<std::size_t>(tenth) / 10;
      out += (out.empty() ? "" : " ") + std::to_string(rss_kb[std::max<std::size_t>(at, 1) - 1]);
    }
    return out;
  }
  // Flat: the mean of the last quarter is within 1 MB or 2 % of the mean of
  // the third. Both lie in the second half, as the slope does: the map's
  // memory rightly grows for the first five minutes while every aircraft's
  // trail fills, so a 600 s run is judged on what it does once they are
  // full. Means, not single samples, since RSS swings as the allocator
  // hands memory back and takes it again; a growth that small over a short
  // run cannot be told from settling, over 600 s it could.
  std::string verdict() const {
    if (rss_kb.size() < 8) return "too short to tell";
    const std::size_t q = rss_kb.size() / 4;
    const auto mean = [&](std::size_t from, std::size_t to) {
      double sum = 0;
      for (std::size_t i = from; i < to; ++i) sum += static_cast<double>(rss_kb[i]);
      return sum / static_cast<double>(to - from);
    };
    const double third = mean(2 * q, 3 * q), last = mean(rss_kb.size() - q, rss_kb.size());
    return last - third < std::max(1024.0, third / 50) ? "flat" : "growing";
  }
};

struct ProcessFigures {
  std::string name;
  int pid = -1;
  double cpu_before = 0, cpu_after = 0;
  Memory memory;
  double cpu() const { return cpu_after - cpu_before; }
};

// "Summary: N position packets" of the map's closing lines; -1 if absent.
long map_positions(const std::string& out) {
  const auto at = out.find("Summary: ");
  return at == std::string::npos ? -1 : std::atol(out.c_str() + at + 9);
}

// positions_in of the relay's last JSON status line; -1 if absent.
long relay_positions(const std::string& err) {
  std::istringstream lines(err);
  std::string line;
  long positions = -1;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] != '{') continue;
    const Json j = Json::parse(line, nullptr, false);
    if (j.is_object() && j.contains("positions_in") && j["positions_in"].is_number())
      positions = j["positions_in"].get<long>();
  }
  return positions;
}

std::string fixed(double v, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, v);
  return text;
}

void print_row(const std::vector<std::string>& cells, const std::vector<int>& widths) {
  std::string line;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    const auto w = static_cast<std::size_t>(widths[i]);
    std::string cell = cells[i];
    if (cell.size() < w)
      cell = i == 0 ? cell + std::string(w - cell.size(), ' ')
                    : std::string(w - cell.size(), ' ') + cell;
    line += (i == 0 ? "" : "  ") + cell;
  }
  std::cout << line << "\n";
}

int refuse(const std::string& why) {
  std::cerr << "fleet_load: " << why << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--help") {
      std::cout << kUsage;
      return 0;
    }
  }
  Options o;
  if (const auto problem = parse_options(argc, argv, o)) {
    std::cerr << "fleet_load: " << *problem << "\n" << kUsage;
    return 2;
  }
  const std::string isolation = orbitune::testing::network_isolation_problem();
  if (!isolation.empty()) {
    std::cerr << "fleet_load: refusing to run outside the isolated network (" << isolation
              << "); run it through scripts/isolated.sh\n";
    return 2;
  }
  const std::string load_before = load_average();
  const long drops_before = udp_statistic("RcvbufErrors");
  const SteadyClock::time_point epoch = SteadyClock::now();

  // The relay's GDL 90 destination.
  const LoopbackSocket gdl90 = LoopbackSocket::peer();
  const int buffer_bytes = 4 << 20;
  ::setsockopt(gdl90.fd(), SOL_SOCKET, SO_RCVBUF, &buffer_bytes, sizeof buffer_bytes);
  if (!gdl90.bound()) return refuse("cannot bind the GDL 90 receiver");
  const std::string gdl90_port = std::to_string(gdl90.port());

  // Every module is kept: the stream's table holds as many senders.
  const std::string senders = std::to_string(std::max(o.modules, 1));
  orbitune::testing::RunningProgram map(
      {o.peer, "map", "--interface", "lo", "--max-senders", senders, "--listen", "127.0.0.1:0"});
  const std::string map_ready = "map at http://127.0.0.1:";
  if (!map.wait_for_out(map_ready))
    return refuse("the map did not start:\n" + map.out_so_far() + map.err_so_far());
  const std::string map_out = map.out_so_far();
  const int map_port = std::atoi(map_out.c_str() + map_out.find(map_ready) + map_ready.size());
  orbitune::testing::RunningProgram relay({o.peer, "relay", "--interface", "lo", "--max-senders",
                                           senders, "--gdl90", "127.0.0.1:" + gdl90_port, "--json",
                                           "--status-interval", "5"});
  if (!relay.wait_for_err("listening on UDP port"))
    return refuse("the relay did not start:\n" + relay.err_so_far());

  Listeners listeners(map_port, o.browsers, gdl90.fd(), o.modules, epoch);
  if (std::string problem; !listeners.wait_open(10, problem)) return refuse(problem);

  PlayedFleet fleet(o.modules, o.rate);
  fleet.start(epoch);
  std::this_thread::sleep_for(std::chrono::duration<double>(kWarmUpSeconds));

  std::vector<ProcessFigures> peers(2);
  peers[0].name = "map";
  peers[0].pid = map.pid();
  peers[1].name = "relay";
  peers[1].pid = relay.pid();
  for (ProcessFigures& p : peers) p.cpu_before = process_cpu(p.pid);
  const double player_before = fleet.thread_cpu();
  const double self_before = process_cpu(::getpid());
  const long sent_before = fleet.sent();
  const std::vector<BrowserCounts> browsers_before = listeners.browser_counts();
  const auto window_start = SteadyClock::now();
  listeners.measure(true);
  for (int second = 1; second <= static_cast<int>(std::ceil(o.seconds)); ++second) {
    std::this_thread::sleep_until(
        window_start + std::chrono::duration_cast<SteadyClock::duration>(
                           std::chrono::duration<double>(std::min<double>(second, o.seconds))));
    for (ProcessFigures& p : peers) {
      const long rss = status_kb(p.pid, "VmRSS:");
      if (rss >= 0) p.memory.rss_kb.push_back(rss);
    }
  }
  listeners.measure(false);
  const double wall = std::chrono::duration<double>(SteadyClock::now() - window_start).count();
  for (ProcessFigures& p : peers) {
    p.cpu_after = process_cpu(p.pid);
    p.memory.hwm_kb = status_kb(p.pid, "VmHWM:");
  }
  const double player_cpu = fleet.thread_cpu() - player_before;
  const double self_cpu = process_cpu(::getpid()) - self_before;
  const long sent = fleet.sent() - sent_before;
  std::vector<BrowserCounts> browsers = listeners.browser_counts();
  for (std::size_t i = 0; i < browsers.size(); ++i) browsers[i] -= browsers_before[i];
  const Gdl90Counts gdl = listeners.gdl90();

  fleet.stop();
  const long sent_total = fleet.sent();
  // Let the last packets reach the peers before they are stopped.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const orbitune::testing::ProgramRun map_run = map.interrupt();
  const orbitune::testing::ProgramRun relay_run = relay.interrupt();
  listeners.stop();
  const std::string load_after = load_average();
  const long drops = udp_statistic("RcvbufErrors") - drops_before;

  // ---- The table.
  const double packets = static_cast<double>(std::max(sent, 1L));
  std::printf(
      "fleet_load: %d modules x %s reports/s (%s packets/s offered) to %s:%u, %d browsers; "
      "%s s measured after %s s warm-up; map and relay are two processes\n",
      o.modules, fixed(o.rate, 1).c_str(), fixed(o.modules * o.rate, 0).c_str(), "239.224.224.1",
      kProtocolPort, o.browsers, fixed(wall, 1).c_str(), fixed(kWarmUpSeconds, 0).c_str());
  std::printf("load average (1/5/15 min): %s before, %s after (2 cores shared)\n",
              load_before.c_str(), load_after.c_str());
  std::printf(
      "packets sent in the window: %ld (%s/s), %ld send errors, %ld restarts of a late "
      "schedule\n\n",
      sent, fixed(static_cast<double>(sent) / wall, 0).c_str(), fleet.failed(), fleet.late());

  const std::vector<int> w{26, 8, 12, 14, 11, 11, 11, 11, 9, 12};
  print_row({"process", "CPU s", "one core %", "CPU ms/1000 pk", "RSS first", "RSS last", "RSS max",
             "VmHWM", "kB/min", "memory"},
            w);
  print_row({"", "", "", "", "kB", "kB", "kB", "kB", "", ""}, w);
  for (const ProcessFigures& p : peers) {
    print_row({"orbitune-peer " + p.name + " (" + std::to_string(p.pid) + ")", fixed(p.cpu(), 2),
               fixed(100 * p.cpu() / wall, 1), fixed(1e6 * p.cpu() / packets, 2),
               std::to_string(p.memory.first()), std::to_string(p.memory.last()),
               std::to_string(p.memory.max()), std::to_string(p.memory.hwm_kb),
               fixed(p.memory.slope_kb_per_minute(), 0), p.memory.verdict()},
              w);
  }
  const double peers_cpu = peers[0].cpu() + peers[1].cpu();
  print_row({"both peers", fixed(peers_cpu, 2), fixed(100 * peers_cpu / wall, 1),
             fixed(1e6 * peers_cpu / packets, 2), "", "", "", "", "", ""},
            w);
  print_row({"player (its sending thread)", fixed(player_cpu, 2), fixed(100 * player_cpu / wall, 1),
             fixed(1e6 * player_cpu / packets, 2), "", "", "", "", "", ""},
            w);
  print_row({"this program, all threads", fixed(self_cpu, 2), fixed(100 * self_cpu / wall, 1),
             fixed(1e6 * self_cpu / packets, 2), "", "", "", "", "", ""},
            w);

  std::printf("\n");
  for (const ProcessFigures& p : peers)
    std::printf("VmRSS of %s at the end of each tenth of the run, kB: %s\n", p.name.c_str(),
                p.memory.by_tenth().c_str());
  const long map_got = map_positions(map_run.out), relay_got = relay_positions(relay_run.err);
  const auto share = [&](long got) {
    return got < 0 ? std::string("?") : fixed(100.0 * got / std::max(sent_total, 1L), 1) + " %";
  };
  std::printf(
      "position packets received over the whole run (%ld sent): map %ld (%s), relay "
      "%ld (%s)\n",
      sent_total, map_got, share(map_got).c_str(), relay_got, share(relay_got).c_str());
  std::printf(
      "UDP datagrams dropped for a full receive buffer (the namespace's RcvbufErrors, "
      "GDL 90 receiver included): %ld\n",
      drops);

  double events_min = 1e18, events_max = 0, events_sum = 0, updates_sum = 0;
  std::map<std::string, long> names;
  for (const BrowserCounts& b : browsers) {
    const double rate = static_cast<double>(b.events) / wall;
    events_min = std::min(events_min, rate);
    events_max = std::max(events_max, rate);
    events_sum += rate;
    updates_sum += static_cast<double>(b.updates) / wall;
    for (const auto& [name, count] : b.by_name) names[name] += count;
  }
  const auto nb = static_cast<double>(browsers.size());
  std::string kinds;
  for (const auto& [name, count] : names)
    kinds +=
        (kinds.empty() ? "" : ", ") + name + " " + fixed(static_cast<double>(count) / wall / nb, 1);
  std::printf(
      "map events per browser: %s/s (min %s, max %s); aircraft positions in them %s/s; "
      "by kind, per browser and second: %s\n",
      fixed(events_sum / nb, 1).c_str(), fixed(events_min, 1).c_str(), fixed(events_max, 1).c_str(),
      fixed(updates_sum / nb, 1).c_str(), kinds.empty() ? "none" : kinds.c_str());
  const Histogram& l = listeners.latency();
  std::printf(
      "latency packet sent -> event read, over %ld aircraft positions: p50 %s ms, p95 %s "
      "ms, p99 %s ms, max %s ms\n",
      l.total(), fixed(1e3 * l.percentile(0.50), 1).c_str(),
      fixed(1e3 * l.percentile(0.95), 1).c_str(), fixed(1e3 * l.percentile(0.99), 1).c_str(),
      fixed(1e3 * l.max(), 1).c_str());
  std::string ids;
  for (const auto& [id, count] : gdl.by_id) {
    ids += ids.empty() ? "" : ", ";
    ids += id == kHeartbeat       ? "heartbeat"
           : id == kOwnshipReport ? "ownship"
           : id == kTrafficReport ? "traffic"
                                  : "id " + std::to_string(id);
    ids += " " + fixed(static_cast<double>(count) / wall, 1);
  }
  std::printf("GDL 90 from the relay: %s datagrams/s (by message, per second: %s)\n",
              fixed(static_cast<double>(gdl.datagrams) / wall, 1).c_str(),
              ids.empty() ? "none" : ids.c_str());

  bool ok = map_run.exit_code == 0 && relay_run.exit_code == 0;
  std::vector<std::string> problems = listeners.problems();
  for (std::size_t i = 0; i < problems.size(); ++i) {
    // Every stream ends when the map is stopped; only an earlier end counts.
    if (browsers[i].events == 0) {
      std::printf("browser %zu got no event%s%s\n", i + 1, problems[i].empty() ? "" : ": ",
                  problems[i].c_str());
      ok = false;
    }
  }
  if (map_run.exit_code != 0)
    std::printf("the map ended with %d:\n%s%s", map_run.exit_code, map_run.out.c_str(),
                map_run.err.c_str());
  if (relay_run.exit_code != 0)
    std::printf("the relay ended with %d:\n%s", relay_run.exit_code, relay_run.err.c_str());
  if (listeners.unknown_markers() > 0)
    std::printf("%ld positions named an aircraft that was not played\n",
                listeners.unknown_markers());
  // Without these the table would hold no latency or no flight-bag figure:
  // the run measured nothing of what it is for.
  if (l.total() == 0) {
    std::printf("no event carried a position of a played aircraft: no latency measured\n");
    ok = false;
  }
  if (gdl.datagrams == 0) {
    std::printf("no GDL 90 datagram came from the relay\n");
    ok = false;
  }

  if (o.json) {
    Json j = {{"modules", o.modules},
              {"rate_hz", o.rate},
              {"seconds", wall},
              {"load_before", load_before},
              {"load_after", load_after},
              {"packets_sent", sent},
              {"packets_sent_total", sent_total},
              {"map_positions_received", map_got},
              {"relay_positions_received", relay_got},
              {"udp_receive_buffer_drops", drops},
              {"latency_samples", l.total()},
              {"latency_ms",
               {{"p50", 1e3 * l.percentile(0.5)},
                {"p95", 1e3 * l.percentile(0.95)},
                {"p99", 1e3 * l.percentile(0.99)},
                {"max", 1e3 * l.max()}}},
              {"gdl90",
               {{"datagrams", gdl.datagrams},
                {"heartbeats", gdl.of(kHeartbeat)},
                {"ownship", gdl.of(kOwnshipReport)},
                {"traffic", gdl.of(kTrafficReport)}}},
              {"player_cpu_s", player_cpu},
              {"ok", ok}};
    for (const ProcessFigures& p : peers) {
      j["processes"][p.name] = {{"cpu_s", p.cpu()},
                                {"cpu_ms_per_1000_packets", 1e6 * p.cpu() / packets},
                                {"rss_kb_first", p.memory.first()},
                                {"rss_kb_last", p.memory.last()},
                                {"vmhwm_kb", p.memory.hwm_kb},
                                {"memory", p.memory.verdict()}};
    }
    for (const BrowserCounts& b : browsers)
      j["browsers"].push_back({{"events", b.events}, {"positions", b.updates}});
    std::cout << j.dump() << "\n";
  }
  return ok ? 0 : 1;
}
