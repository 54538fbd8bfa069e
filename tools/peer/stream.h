// The stream every `orbitune-peer` subcommand that listens is built on:
// datagrams go in (from the socket loop of stream_source.h, or from a test or
// a recording), are decoded once, sorted by the address that sent them, and
// handed to the outputs attached to the stream. The stream also decides when
// a sender has gone quiet for long enough to be called stale.
//
// An output implements StreamOutput and keeps its own counters; the stream
// calls it in attachment order, on the thread that feeds the stream.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "tools/peer/datagram.h"
#include "tools/peer/peer_socket.h"
#include "tools/peer/peer_view.h"

namespace orbitune::peer {

// A module stops being "live" after this long without a position or route
// message: ten of the group's reports at the host's 18 updates a second come
// every 1.1 s, unicast reports every 56 ms.
inline constexpr double kStaleAfterSeconds = 2.0;

// What one sender (one module, one aircraft) has reported. Times are seconds
// on the clock the stream is fed with.
struct SourceState {
  Endpoint from;
  long positions = 0;
  long routes = 0;
  double first_packet_s = 0;
  double last_packet_s = 0;
  double received_unix_s = 0;  // wall-clock time of the latest message, seconds since 1970
  bool stale = false;
  std::optional<PositionPacket> last;  // the latest position report
  PositionImage last_image{};          // its bytes as received
  std::optional<FlightPlan> plan;      // the latest complete flight plan
  FlightPlanAssembler assembler;

  double age(double now) const { return now - last_packet_s; }
};

// Totals over all senders.
struct StreamCounters {
  long positions = 0;
  long routes = 0;
  long others = 0;    // datagrams of other message IDs, or empty
  long oversize = 0;  // longer than any message of the protocol
};

class Stream;

class StreamOutput {
 public:
  virtual ~StreamOutput() = default;
  // A position report; `image` is its 460 bytes as received.
  virtual void on_position(const SourceState& source, const PositionPacket& packet,
                           const PositionImage& image, double now) = 0;
  // A route message; `completed` is the flight plan it completed, if any and
  // if it differs from the last one this source completed.
  virtual void on_route(const SourceState& source, const RoutePacket& packet,
                        const FlightPlan* completed, double now) = 0;
  // The source has sent nothing for kStaleAfterSeconds. It becomes live again
  // with its next message (source.stale is false in that on_position).
  virtual void on_stale(const SourceState& source, double now) = 0;
  // Called every turn of the receiving loop (about ten times a second).
  virtual void tick(const Stream& stream, double now) = 0;
  // The stream ends; print what is still to print.
  virtual void finish(const Stream& stream, double now) = 0;
  // The output's own counters in a few words ("412 lines"), for a status line.
  virtual std::string status() const = 0;
  // The same counters as numbers (and states as booleans), for a status line
  // that a program reads: {"lines": 412}.
  virtual nlohmann::json counters() const = 0;
};

class Stream {
 public:
  explicit Stream(double stale_after_s = kStaleAfterSeconds) : stale_after_s_(stale_after_s) {}

  // The stream does not own its outputs.
  void attach(StreamOutput& output) { outputs_.push_back(&output); }

  // One datagram of `length` bytes (`truncated` when it was longer than the
  // buffer) from `from`, received at `now`; `received_unix_s` is when that
  // was by the wall clock (a capture's own time for a recording), the
  // moment of the call when not given.
  void feed(const std::uint8_t* bytes, std::size_t length, bool truncated, const Endpoint& from,
            double now, std::optional<double> received_unix_s = std::nullopt);
  // Marks senders stale and lets every output tick.
  void tick(double now);
  void finish(double now);

  const std::map<Endpoint, SourceState>& sources() const { return sources_; }
  const StreamCounters& counters() const { return counters_; }
  // The sender heard from most recently; null before the first message.
  const SourceState* latest() const { return latest_; }

 private:
  double stale_after_s_;
  std::vector<StreamOutput*> outputs_;
  std::map<Endpoint, SourceState> sources_;
  StreamCounters counters_;
  const SourceState* latest_ = nullptr;

  SourceState& source(const Endpoint& from, double now);
};

}  // namespace orbitune::peer
