// When each flight-bag output sends what: pure classes driven by the time the
// caller passes in, so that rates and staleness are tested without sleeping.
// The caller hands every fresh position packet to on_position() and calls
// tick() often (every 10 to 50 ms); tick() returns the datagrams due now.
//
//   GDL 90:    heartbeat and device ID 1 Hz; ownship, geometric altitude and
//              attitude 5 Hz.
//   XGPS/XATT: XGPS 1 Hz, XATT 5 Hz.
//
// Without a fresh packet for kStaleAfter, GDL 90 sends only a heartbeat that
// says the position is not valid, and XGPS/XATT send nothing, so that no app
// shows a frozen aircraft as if it were flying.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/position_packet.h"
#include "tools/peer/flightbag/ownship.h"

namespace orbitune::peer {

using RelayClock = std::chrono::steady_clock;
inline constexpr std::chrono::seconds kStaleAfter{3};
inline constexpr std::chrono::milliseconds kSlowPeriod{1000};
inline constexpr std::chrono::milliseconds kFastPeriod{200};

// A time on the relay's clock from seconds on the stream's clock.
inline RelayClock::time_point relay_time(double seconds) {
  return RelayClock::time_point(
      std::chrono::duration_cast<RelayClock::duration>(std::chrono::duration<double>(seconds)));
}

// Fires once a period, evenly spaced from the first call. A caller that falls
// behind by more than a period gets one firing, not a burst to catch up.
class Cadence {
 public:
  explicit Cadence(RelayClock::duration period) : period_(period) {}
  bool due(RelayClock::time_point now);

 private:
  RelayClock::duration period_;
  std::optional<RelayClock::time_point> next_;
};

// The newest packet, when it came, and the track derived from the sequence.
class LatestPosition {
 public:
  void update(const PositionPacket& p, RelayClock::time_point now);
  // A packet arrived less than kStaleAfter before `now`.
  bool live(RelayClock::time_point now) const;
  const PositionPacket* packet() const { return packet_ ? &*packet_ : nullptr; }
  const Track& track() const { return track_; }
  RelayClock::time_point received() const { return received_; }

 private:
  std::optional<PositionPacket> packet_;
  RelayClock::time_point received_{};
  TrackFollower follower_;
  Track track_;
};

class Gdl90Schedule {
 public:
  struct Options {
    OwnshipIdentity identity;
    bool magnetic_heading = false;  // attitude heading magnetic instead of true
  };
  Gdl90Schedule() : Gdl90Schedule(Options{}) {}
  explicit Gdl90Schedule(const Options& options) : options_(options) {}

  void on_position(const PositionPacket& p, RelayClock::time_point now) { latest_.update(p, now); }
  bool live(RelayClock::time_point now) const { return latest_.live(now); }
  // Framed messages due at `now`, one per datagram, heartbeat first.
  std::vector<std::vector<std::uint8_t>> tick(RelayClock::time_point now);

 private:
  Options options_;
  LatestPosition latest_;
  Cadence slow_{kSlowPeriod};
  Cadence fast_{kFastPeriod};
};

class XgpsSchedule {
 public:
  // `name` goes through xgps::sanitize_name.
  explicit XgpsSchedule(std::string_view name);

  void on_position(const PositionPacket& p, RelayClock::time_point now) { latest_.update(p, now); }
  bool live(RelayClock::time_point now) const { return latest_.live(now); }
  // Sentences due at `now`, one per datagram, XGPS first.
  std::vector<std::string> tick(RelayClock::time_point now);

 private:
  std::string name_;
  LatestPosition latest_;
  Cadence slow_{kSlowPeriod};
  Cadence fast_{kFastPeriod};
};

}  // namespace orbitune::peer
