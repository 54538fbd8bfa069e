// Commands from the map page (`map --control`): an instructor sets the
// followed aircraft's autopilot, radios, transponder and altimeter from the
// browser. A request is answered only when it carries the secret printed at
// start, comes from the map's own page and stays within the rates; its
// settings are read by the same table as `send`'s, and the command is
// confirmed the way `send --confirm` confirms it, by the reports that follow.
//
// The secret protects the page, not the port: a module applies any command
// that reaches its UDP port, whoever sends it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/position_packet.h"
#include "tools/peer/stream/stream.h"
#include "tools/peer/system/peer_socket.h"

namespace orbitune::peer {

// The header every control request carries the secret in. A page elsewhere
// cannot make a browser add it: a header of its own choosing makes the
// browser ask this server first (a CORS preflight), which it never allows.
inline constexpr const char* kControlKeyHeader = "X-Orbitune-Key";

// Commands accepted in any one second, from one browser address and to one
// aircraft; one beyond is refused (429), not queued.
inline constexpr int kControlCommandsPerSecond = 5;

// How long a command waits for a report that carries it back.
inline constexpr int kControlConfirmSeconds = 10;

struct MapControlOptions {
  // The secret as lower-case hex; empty: one of 128 bits from the system's
  // generator.
  std::string key;
  int commands_per_second = kControlCommandsPerSecond;
  std::chrono::milliseconds confirm_within = std::chrono::seconds(kControlConfirmSeconds);
  // Sends a command's 460 bytes to a module. Called on a serving thread;
  // throws PeerNetworkError when it cannot.
  std::function<void(const Endpoint& module, const PositionImage& command)> send;
  // One line for each accepted command (time, browser, aircraft, settings).
  std::ostream* log = nullptr;
  bool json_log = false;  // the line as a JSON object
  // The rates' and the confirmations' clock; the steady clock when empty.
  std::function<std::chrono::steady_clock::time_point()> clock;
};

// A control request as the server received it; the server has already
// checked its Host.
struct ControlRequest {
  std::string client;                 // the browser's address, "127.0.0.1"
  std::string host;                   // its Host header
  std::optional<std::string> origin;  // its Origin header, if it has one
  std::optional<std::string> key;     // its kControlKeyHeader
  int origin_count = 0, key_count = 0;
  std::string body;
};

struct ControlReply {
  int status = 0;
  nlohmann::json body;
};

struct MapControlCounters {
  std::uint64_t accepted = 0;
  std::uint64_t refused_key = 0;      // 403: no secret, or a wrong one
  std::uint64_t refused_origin = 0;   // 403: another page's Origin
  std::uint64_t refused_rate = 0;     // 429
  std::uint64_t refused_invalid = 0;  // 400, 404: nothing sent
  std::uint64_t not_sent = 0;         // the socket failed
  std::uint64_t confirmed = 0;
  std::uint64_t not_reported = 0;  // no report carried it back in time
};

class MapControl {
 public:
  explicit MapControl(MapControlOptions options);
  ~MapControl();
  MapControl(const MapControl&) = delete;
  MapControl& operator=(const MapControl&) = delete;

  const std::string& key() const;

  // Where each command's outcome goes ("done" or "not reported back"): the
  // map's event stream. Set before the server starts.
  void on_outcome(std::function<void(const nlohmann::json&)> publish);

  // A POST to /control: {"aircraft": "a.b.c.d:port", "settings": {...}},
  // the settings as `send --json-file` takes them.
  ControlReply handle(const ControlRequest& request);

  // Every report of every aircraft: confirms commands, and names the
  // aircraft commands may go to (only those heard, never an address a
  // request names).
  void on_position(std::string_view aircraft, const PositionPacket& packet);
  void forget(std::string_view aircraft);
  // Gives up on commands older than confirm_within.
  void expire();

  MapControlCounters counters() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The settings a command may carry, as the page offers them: [{"name",
// "value_name", "help", "choices"}], from the table `send` reads.
nlohmann::json control_settings_json();

// The stream output that feeds `control` the reports and the clock's ticks.
std::unique_ptr<StreamOutput> make_control_output(MapControl& control);

}  // namespace orbitune::peer
