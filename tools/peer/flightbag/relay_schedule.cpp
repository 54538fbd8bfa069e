/*
 * Schedules what each flight-bag output sends, using only the times the caller passes in. Cadence
 * decides when a slow or fast period has come round. LatestPosition holds the ownship's newest
 * packet, its receipt time and a track from TrackFollower, and TrafficTargets keeps one
 * LatestPosition per other sender and ages it out. Each schedule's tick() polls its cadences once
 * per call, reads liveness and the traffic table, and returns encoded messages in sending order,
 * recording how many targets went out.
 */
#include "tools/peer/flightbag/relay_schedule.h"

#include <algorithm>
#include <cmath>

#include "protocol/units.h"

#include "tools/peer/flightbag/gdl90.h"
#include "tools/peer/flightbag/nmea.h"
#include "tools/peer/flightbag/xgps.h"

namespace orbitune::peer {

namespace {

template <std::size_t N>
std::vector<std::uint8_t> framed(const std::array<std::uint8_t, N>& message) {
  return gdl90::frame(message);
}

}  // namespace

bool Cadence::due(SteadyClock::time_point now) {
  // The first call fires at once and starts the spacing from itself.
  if (!next_) {
    next_ = now + period_;
    return true;
  }
  if (now < *next_) return false;
  *next_ += period_;
  // Example with a 200 ms period: a first call at 0 fires and sets next to 200; a call at 250
  // fires, next 400; a call at 900 fires once, 600 is still behind, so next becomes 1100.
  if (*next_ <= now) next_ = now + period_;
  return true;
}

void LatestPosition::update(const PositionPacket& p, SteadyClock::time_point now) {
  packet_ = p;
  received_ = now;
  // The follower sees every packet in order, so its anchor and track stay current.
  track_ = follower_.update(p);
}

bool LatestPosition::live(SteadyClock::time_point now) const {
  return packet_.has_value() && now - received_ < kStaleAfter;
}

void TrafficTargets::update(const Endpoint& from, const PositionPacket& p,
                            SteadyClock::time_point now) {
  auto [it, added] = targets_.try_emplace(from);
  // The address is set once, when the sender first appears, so a target keeps it while it stays in
  // the table.
  if (added) it->second.address = traffic_address(from, ownship_address_);
  it->second.latest.update(p, now);
}

std::vector<TrafficTargets::Target> TrafficTargets::at(SteadyClock::time_point now) {
  std::vector<Target> out;
  out.reserve(targets_.size());
  for (auto it = targets_.begin(); it != targets_.end();) {
    const LatestPosition& latest = it->second.latest;
    const SteadyClock::duration age = now - latest.received();
    // Expired targets are erased during the walk, so calling at() is also what ages the table.
    if (age >= kTrafficCoastFor) {
      it = targets_.erase(it);
      continue;
    }
    Target t;
    t.address = it->second.address;
    t.track = latest.track();
    t.age_s = std::chrono::duration<double>(age).count();
    t.fresh = age < kTrafficFreshFor;
    // A stale target's packet is replaced by extrapolated(), given its last track and its age.
    t.packet =
        t.fresh ? *latest.packet() : extrapolated(*latest.packet(), t.track.degrees, t.age_s);
    out.push_back(t);
    ++it;
  }
  return out;
}

std::vector<std::vector<std::uint8_t>> Gdl90Schedule::tick(SteadyClock::time_point now) {
  std::vector<std::vector<std::uint8_t>> out;
  const bool live = latest_.live(now);
  const PositionPacket* p = latest_.packet();
  const bool slow = slow_.due(now);
  if (slow) {
    out.push_back(framed(gdl90::encode(heartbeat_for(p, live))));
    // The device ID goes out only while live, as it is built from the current packet's tail
    // number.
    if (live) out.push_back(framed(gdl90::encode(device_id_for(p))));
  }
  if (fast_.due(now) && live) {
    const std::chrono::duration<double> age = now - latest_.received();
    // Age here is time since reception; the ground speed is turned back into metres per second for
    // integrity_for.
    const Integrity integrity =
        integrity_for(age.count(), ground_speed_knots(*p) * kMetresPerSecondPerKnot);
    out.push_back(framed(
        gdl90::encode(ownship_report_for(*p, latest_.track(), options_.identity, integrity))));
    out.push_back(framed(gdl90::encode(geometric_altitude_for(*p))));
    out.push_back(framed(gdl90::encode(ahrs_for(*p, options_.magnetic_heading))));
  }
  if (slow) {
    auto targets = traffic_.at(now);
    // Nearest first, as the GDL 90 document orders traffic on its link: a
    // tablet that drops part of a burst keeps the aircraft that matter most.
    if (p != nullptr) {
      // Ranges are measured from the latest packet even when it is stale; with no packet ever
      // received, targets keep sender order.
      const auto range = [p](const TrafficTargets::Target& t) {
        return distance_metres(*p, t.packet);
      };
      std::stable_sort(targets.begin(), targets.end(),
                       [&](const auto& x, const auto& y) { return range(x) < range(y); });
    }
    for (const TrafficTargets::Target& t : targets) {
      out.push_back(framed(gdl90::encode_traffic(
          traffic_report_for(t.packet, t.track, t.address, t.age_s, !t.fresh))));
    }
    // Counts every target reported, extrapolated ones included, and changes only on slow ticks.
    traffic_sent_ = targets.size();
  }
  return out;
}

// The rate is clamped between one per hour and 5 Hz: 2 Hz gives a 500 ms period, and 10 Hz gives
// 200 ms.
NmeaSchedule::NmeaSchedule(const Options& options)
    : options_(options),
      traffic_(options.ownship_address),
      position_(std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(
          1.0 / std::clamp(options.rate_hz, 1.0 / 3600.0, kMaxRateHz)))) {}

std::vector<std::string> NmeaSchedule::tick(SteadyClock::time_point now, double unix_s) {
  std::vector<std::string> out;
  const bool live = latest_.live(now);
  if (position_.due(now)) {
    std::string group;
    if (live) {
      const PositionPacket& p = *latest_.packet();
      const nmea::Fix fix = nmea_fix_for(p, latest_.track(), nmea::utc_date(unix_s));
      group = nmea::rmc(&fix) + nmea::gga(&fix) + nmea::gsa(&fix) + nmea::vtg(&fix);
      // PGRMZ is added only when the altimeter setting gives a pressure altitude.
      if (const auto pressure = pressure_altitude_feet(p)) group += nmea::pgrmz(*pressure);
    } else {
      // With no live position, each sentence is built from a null fix.
      group = nmea::rmc(nullptr) + nmea::gga(nullptr) + nmea::gsa(nullptr) + nmea::vtg(nullptr);
    }
    out.push_back(std::move(group));
  }
  if (slow_.due(now) && options_.flarm) out.push_back(flarm_group(now, live));
  return out;
}

std::string NmeaSchedule::flarm_group(SteadyClock::time_point now, bool live) {
  const std::vector<TrafficTargets::Target> targets = traffic_.at(now);
  nmea::FlarmStatus status;
  // Counts every target in the table, extrapolated ones too, even when no PFLAA follows.
  status.received = targets.size();
  traffic_sent_ = 0;
  if (!live) return nmea::pflau(status);
  // Without an own position there is nothing to be relative to: PFLAU then
  // says there is no GPS and no PFLAA follows.
  const PositionPacket& own = *latest_.packet();
  status.gps = is_airborne(own) ? nmea::FlarmGps::airborne : nmea::FlarmGps::ground;
  status.own_track_true = latest_.track().degrees;
  std::vector<nmea::FlarmTarget> relative;
  relative.reserve(targets.size());
  for (const TrafficTargets::Target& t : targets) {
    const nmea::FlarmTarget f = flarm_target_for(own, t.packet, t.track, t.address);
    // A packet whose position is not a number has no place in the order.
    if (std::isfinite(f.north_m) && std::isfinite(f.east_m)) relative.push_back(f);
  }
  const auto range = [](const nmea::FlarmTarget& t) { return std::hypot(t.north_m, t.east_m); };
  std::stable_sort(relative.begin(), relative.end(),
                   [&](const auto& x, const auto& y) { return range(x) < range(y); });
  // After sorting by horizontal distance, the first target fills PFLAU's nearest fields.
  if (!relative.empty()) status.nearest = relative.front();
  std::string group = nmea::pflau(status);
  for (const nmea::FlarmTarget& t : relative) group += nmea::pflaa(t);
  traffic_sent_ = relative.size();
  return group;
}

XgpsSchedule::XgpsSchedule(std::string_view name) : name_(xgps::sanitize_name(name)) {}

std::vector<std::string> XgpsSchedule::tick(SteadyClock::time_point now) {
  std::vector<std::string> out;
  const bool live = latest_.live(now);
  // Both cadences advance while stale, so that sending resumes in step.
  const bool slow = slow_.due(now);
  const bool fast = fast_.due(now);
  if (live) {
    const PositionPacket& p = *latest_.packet();
    if (slow) out.push_back(xgps::xgps_sentence(name_, p, latest_.track().degrees));
    if (fast) out.push_back(xgps::xatt_sentence(name_, p));
  }
  if (slow) {
    traffic_sent_ = 0;
    for (const TrafficTargets::Target& t : traffic_.at(now)) {
      // Only fresh targets go out; extrapolated ones are skipped and not counted in traffic_sent_.
      if (!t.fresh) continue;
      out.push_back(xgps::xtraffic_sentence(name_, t.address, t.packet, t.track.degrees));
      ++traffic_sent_;
    }
  }
  return out;
}

}  // namespace orbitune::peer
