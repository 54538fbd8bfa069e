// When each flight-bag output sends what: pure classes driven by the time the
// caller passes in, so that rates and staleness are tested without sleeping.
// The caller hands every fresh position packet to on_position() and calls
// tick() often (every 10 to 50 ms); tick() returns the datagrams due now.
//
//   GDL 90:    heartbeat and device ID 1 Hz; ownship, geometric altitude and
//              attitude 5 Hz; a traffic report of each other aircraft 1 Hz,
//              after the heartbeat, nearest to the ownship first, as the
//              GDL 90 document has a traffic report follow each second's
//              heartbeat for every target, by range.
//   XGPS/XATT: XGPS 1 Hz, XATT 5 Hz; XTRAFFIC of each other aircraft 1 Hz,
//              the rate of the XGPS it goes with.
//   NMEA:      RMC, GGA, GSA, VTG and PGRMZ at the position rate (1 to 5
//              Hz); with FLARM, PFLAU and a PFLAA of each other aircraft
//              1 Hz, nearest first.
//
// Without a fresh packet for kStaleAfter, GDL 90 sends only a heartbeat that
// says the position is not valid, XGPS/XATT send nothing, and NMEA sends its
// sentences saying there is no fix (and PFLAU no GPS, and no PFLAA), so that
// no app shows a frozen aircraft as if it were flying.
//
// Other aircraft are traffic for as long as TrafficTargets keeps them: GDL 90
// reports a target whose packets have stopped as extrapolated, flown on along
// its track, until kTrafficCoastFor has passed (the document leaves the end
// of such a track to the receiver); XTRAFFIC, which cannot say
// "extrapolated", names only targets with a packet younger than
// kTrafficFreshFor.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/position_packet.h"
#include "tools/peer/flightbag/ownship.h"
#include "tools/peer/flightbag/traffic.h"
#include "tools/peer/stream/stream.h"
#include "tools/peer/system/peer_socket.h"
#include "tools/peer/system/steady_time.h"

namespace orbitune::peer {

inline constexpr std::chrono::seconds kStaleAfter{3};
inline constexpr std::chrono::milliseconds kSlowPeriod{1000};
inline constexpr std::chrono::milliseconds kFastPeriod{200};

// Fires once a period, evenly spaced from the first call. A caller that falls
// behind by more than a period gets one firing, not a burst to catch up.
class Cadence {
 public:
  explicit Cadence(SteadyClock::duration period) : period_(period) {}
  bool due(SteadyClock::time_point now);

 private:
  SteadyClock::duration period_;
  std::optional<SteadyClock::time_point> next_;
};

// The newest packet, when it came, and the track derived from the sequence.
class LatestPosition {
 public:
  void update(const PositionPacket& p, SteadyClock::time_point now);
  // A packet arrived less than kStaleAfter before `now`.
  bool live(SteadyClock::time_point now) const;
  const PositionPacket* packet() const { return packet_ ? &*packet_ : nullptr; }
  const Track& track() const { return track_; }
  SteadyClock::time_point received() const { return received_; }

 private:
  std::optional<PositionPacket> packet_;
  SteadyClock::time_point received_{};
  TrackFollower follower_;
  Track track_;
};

// A target's reports are "updated" while its latest packet is younger than
// the stream's mark of a stale sender, extrapolated after that, and dropped
// once it is kTrafficCoastFor old.
inline constexpr std::chrono::milliseconds kTrafficFreshFor{
    static_cast<long>(kStaleAfterSeconds * 1000)};
inline constexpr std::chrono::seconds kTrafficCoastFor{8};

// The other aircraft, by the address and port they report from. The caller
// feeds every packet of every aircraft but the ownship through update() and
// tells of senders the stream forgets, so the table never holds more than
// the stream's own.
class TrafficTargets {
 public:
  // `ownship_address` is the address no target may get (see traffic_address).
  explicit TrafficTargets(std::uint32_t ownship_address) : ownship_address_(ownship_address) {}
  void update(const Endpoint& from, const PositionPacket& p, SteadyClock::time_point now);
  void forget(const Endpoint& from) { targets_.erase(from); }

  struct Target {
    std::uint32_t address = 0;
    PositionPacket packet;  // extrapolated to `now` when not fresh
    Track track;
    double age_s = 0;  // of the packet it was made from
    bool fresh = false;
  };
  // Every target younger than kTrafficCoastFor at `now`, in the order of
  // their senders; older ones are dropped from the table.
  std::vector<Target> at(SteadyClock::time_point now);
  std::size_t size() const { return targets_.size(); }

 private:
  struct Entry {
    std::uint32_t address = 0;
    LatestPosition latest;
  };
  std::uint32_t ownship_address_;
  std::map<Endpoint, Entry> targets_;
};

class Gdl90Schedule {
 public:
  struct Options {
    OwnshipIdentity identity;
    bool magnetic_heading = false;  // attitude heading magnetic instead of true
  };
  Gdl90Schedule() : Gdl90Schedule(Options{}) {}
  explicit Gdl90Schedule(const Options& options) : options_(options) {}

  void on_position(const PositionPacket& p, SteadyClock::time_point now) { latest_.update(p, now); }
  void on_traffic(const Endpoint& from, const PositionPacket& p, SteadyClock::time_point now) {
    traffic_.update(from, p, now);
  }
  void forget_traffic(const Endpoint& from) { traffic_.forget(from); }
  bool live(SteadyClock::time_point now) const { return latest_.live(now); }
  // Targets in the last second's traffic reports.
  std::size_t traffic() const { return traffic_sent_; }
  // Framed messages due at `now`, one per datagram, heartbeat first.
  std::vector<std::vector<std::uint8_t>> tick(SteadyClock::time_point now);

 private:
  Options options_;
  LatestPosition latest_;
  TrafficTargets traffic_{options_.identity.participant_address};
  std::size_t traffic_sent_ = 0;
  Cadence slow_{kSlowPeriod};
  Cadence fast_{kFastPeriod};
};

class XgpsSchedule {
 public:
  // `name` goes through xgps::sanitize_name.
  explicit XgpsSchedule(std::string_view name);

  void on_position(const PositionPacket& p, SteadyClock::time_point now) { latest_.update(p, now); }
  void on_traffic(const Endpoint& from, const PositionPacket& p, SteadyClock::time_point now) {
    traffic_.update(from, p, now);
  }
  void forget_traffic(const Endpoint& from) { traffic_.forget(from); }
  bool live(SteadyClock::time_point now) const { return latest_.live(now); }
  // Targets in the last second's XTRAFFIC sentences.
  std::size_t traffic() const { return traffic_sent_; }
  // Sentences due at `now`, one per datagram, XGPS first.
  std::vector<std::string> tick(SteadyClock::time_point now);

 private:
  std::string name_;
  LatestPosition latest_;
  // No ownship address to keep clear of: XTRAFFIC has no ownship.
  TrafficTargets traffic_{0};
  std::size_t traffic_sent_ = 0;
  Cadence slow_{kSlowPeriod};
  Cadence fast_{kFastPeriod};
};

class NmeaSchedule {
 public:
  static constexpr double kMaxRateHz = 5.0;
  struct Options {
    double rate_hz = 1.0;  // position sentences a second, up to kMaxRateHz
    bool flarm = true;
    // The GDL 90 ownship's address, which no target may get, so that a
    // target has the same address in both outputs.
    std::uint32_t ownship_address = kDefaultParticipantAddress;
  };
  explicit NmeaSchedule(const Options& options);

  void on_position(const PositionPacket& p, SteadyClock::time_point now) { latest_.update(p, now); }
  void on_traffic(const Endpoint& from, const PositionPacket& p, SteadyClock::time_point now) {
    traffic_.update(from, p, now);
  }
  void forget_traffic(const Endpoint& from) { traffic_.forget(from); }
  bool live(SteadyClock::time_point now) const { return latest_.live(now); }
  // Targets in the last second's PFLAA sentences.
  std::size_t traffic() const { return traffic_sent_; }
  // Groups of sentences due at `now`, the position's first, each the
  // sentences' text one after the other; `unix_s`, the relay's wall clock,
  // gives RMC its date.
  std::vector<std::string> tick(SteadyClock::time_point now, double unix_s);

 private:
  Options options_;
  LatestPosition latest_;
  TrafficTargets traffic_;
  std::size_t traffic_sent_ = 0;
  Cadence position_;
  Cadence slow_{kSlowPeriod};

  std::string flarm_group(SteadyClock::time_point now, bool live);
};

}  // namespace orbitune::peer
