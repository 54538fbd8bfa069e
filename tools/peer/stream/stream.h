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

#include "tools/peer/stream/datagram.h"
#include "tools/peer/stream/flight_plan.h"
#include "tools/peer/system/peer_socket.h"

namespace orbitune::peer {

// A module stops being "live" after this long without a position or route
// message: ten of the group's reports at the host's 18 updates a second come
// every 1.1 s, unicast reports every 56 ms.
inline constexpr double kStaleAfterSeconds = 2.0;

// How many senders the stream keeps a state for, unless told otherwise. Anyone
// on the network can send from as many addresses and ports as they like; a
// table that grew with them would cost memory and, walked by the outputs,
// time for every real report. A few hundred aircraft is more than one group
// or one relay ever serves.
inline constexpr std::size_t kDefaultMaxSenders = 256;

// The stream's outputs tick this often, however many datagrams arrive: often
// enough for the flight-bag outputs' 5 Hz messages to keep their spacing.
inline constexpr double kTickEverySeconds = 0.05;

// What one sender (one module, one aircraft) has reported. Times are seconds
// on the clock the stream is fed with.
struct SourceState {
  Endpoint from;
  std::string name;  // describe(from), made once for the outputs that name it with each report
  long positions = 0;
  long routes = 0;
  double first_packet_s = 0;
  double last_packet_s = 0;
  double received_unix_s = 0;  // wall-clock time of the latest message, seconds since 1970
  bool stale = false;
  bool kept = false;                   // one of StreamLimits::kept: never forgotten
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
  // Position and route messages of new senders the table had no room for,
  // every sender in it being live (not counted above), and new senders that
  // took the place of one gone stale.
  long refused = 0;
  long replaced = 0;
};

// Which senders the stream keeps. Those in `kept` (the modules asked for
// reports) always have a state and are never replaced; up to `max_senders`
// others share the rest.
struct StreamLimits {
  std::size_t max_senders = kDefaultMaxSenders;
  std::vector<Endpoint> kept;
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
  // Called every kTickEverySeconds, however many datagrams arrive.
  virtual void tick(const Stream& stream, double now) = 0;
  // The source is forgotten: a new sender takes its place in the table.
  // Whatever the output keeps for it can go; `source` is valid only during
  // the call.
  virtual void on_forget(const SourceState& source) { (void)source; }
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

  // Applies to senders heard from then on.
  void limit(StreamLimits limits) { limits_ = std::move(limits); }
  const StreamLimits& limits() const { return limits_; }

  // The stream does not own its outputs.
  void attach(StreamOutput& output) { outputs_.push_back(&output); }

  // One datagram of `length` bytes (`truncated` when it was longer than the
  // buffer) from `from`, received at `now`; `received_unix_s` is when that
  // was by the wall clock (a capture's own time for a recording), the
  // moment of the call when not given.
  void feed(const std::uint8_t* bytes, std::size_t length, bool truncated, const Endpoint& from,
            double now, std::optional<double> received_unix_s = std::nullopt);
  // The sender is known to have stopped (its relay has said so): stale now,
  // rather than after stale_after_s of silence. Its next message makes it
  // live again. Nothing happens for a sender not in the table, or stale.
  void gone(const Endpoint& from, double now);
  // Marks senders stale and lets every output tick.
  void tick(double now);
  // The same, when kTickEverySeconds have passed since the last tick: what
  // the receiving loop calls after every datagram, so that the cost of
  // walking the senders does not grow with the rate they send at.
  void tick_if_due(double now);
  void finish(double now);

  const std::map<Endpoint, SourceState>& sources() const { return sources_; }
  const StreamCounters& counters() const { return counters_; }
  // Senders in the table that are not stale.
  std::size_t live_senders() const { return sources_.size() - stale_count_; }
  // The sender heard from most recently; null before the first message.
  const SourceState* latest() const { return latest_; }

 private:
  double stale_after_s_;
  std::vector<StreamOutput*> outputs_;
  std::map<Endpoint, SourceState> sources_;
  StreamCounters counters_;
  StreamLimits limits_;
  std::size_t stale_count_ = 0;
  std::size_t kept_count_ = 0;         // senders in the table that are kept
  std::size_t forgettable_stale_ = 0;  // stale senders in the table that are not
  std::optional<double> last_tick_;
  const SourceState* latest_ = nullptr;

  // The state of `from`, made when it is new and there is room; null when
  // there is none.
  SourceState* source(const Endpoint& from, double now);
  bool forget_longest_stale();
  void mark_stale(SourceState& s, double now);
};

}  // namespace orbitune::peer
