#include "tools/peer/flightbag/relay_schedule.h"

#include <algorithm>

#include "protocol/units.h"

#include "tools/peer/flightbag/gdl90.h"
#include "tools/peer/flightbag/xgps.h"

namespace orbitune::peer {

namespace {

template <std::size_t N>
std::vector<std::uint8_t> framed(const std::array<std::uint8_t, N>& message) {
  return gdl90::frame(message);
}

}  // namespace

bool Cadence::due(SteadyClock::time_point now) {
  if (!next_) {
    next_ = now + period_;
    return true;
  }
  if (now < *next_) return false;
  *next_ += period_;
  if (*next_ <= now) next_ = now + period_;
  return true;
}

void LatestPosition::update(const PositionPacket& p, SteadyClock::time_point now) {
  packet_ = p;
  received_ = now;
  track_ = follower_.update(p);
}

bool LatestPosition::live(SteadyClock::time_point now) const {
  return packet_.has_value() && now - received_ < kStaleAfter;
}

void TrafficTargets::update(const Endpoint& from, const PositionPacket& p,
                            SteadyClock::time_point now) {
  auto [it, added] = targets_.try_emplace(from);
  if (added) it->second.address = traffic_address(from, ownship_address_);
  it->second.latest.update(p, now);
}

std::vector<TrafficTargets::Target> TrafficTargets::at(SteadyClock::time_point now) {
  std::vector<Target> out;
  out.reserve(targets_.size());
  for (auto it = targets_.begin(); it != targets_.end();) {
    const LatestPosition& latest = it->second.latest;
    const SteadyClock::duration age = now - latest.received();
    if (age >= kTrafficCoastFor) {
      it = targets_.erase(it);
      continue;
    }
    Target t;
    t.address = it->second.address;
    t.track = latest.track();
    t.age_s = std::chrono::duration<double>(age).count();
    t.fresh = age < kTrafficFreshFor;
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
    if (live) out.push_back(framed(gdl90::encode(device_id_for(p))));
  }
  if (fast_.due(now) && live) {
    const std::chrono::duration<double> age = now - latest_.received();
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
    traffic_sent_ = targets.size();
  }
  return out;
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
      if (!t.fresh) continue;
      out.push_back(xgps::xtraffic_sentence(name_, t.address, t.packet, t.track.degrees));
      ++traffic_sent_;
    }
  }
  return out;
}

}  // namespace orbitune::peer
