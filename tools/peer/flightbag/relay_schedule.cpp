#include "tools/peer/flightbag/relay_schedule.h"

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

bool Cadence::due(RelayClock::time_point now) {
  if (!next_) {
    next_ = now + period_;
    return true;
  }
  if (now < *next_) return false;
  *next_ += period_;
  if (*next_ <= now) next_ = now + period_;
  return true;
}

void LatestPosition::update(const PositionPacket& p, RelayClock::time_point now) {
  packet_ = p;
  received_ = now;
  track_ = follower_.update(p);
}

bool LatestPosition::live(RelayClock::time_point now) const {
  return packet_.has_value() && now - received_ < kStaleAfter;
}

std::vector<std::vector<std::uint8_t>> Gdl90Schedule::tick(RelayClock::time_point now) {
  std::vector<std::vector<std::uint8_t>> out;
  const bool live = latest_.live(now);
  const PositionPacket* p = latest_.packet();
  if (slow_.due(now)) {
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
  return out;
}

XgpsSchedule::XgpsSchedule(std::string_view name) : name_(xgps::sanitize_name(name)) {}

std::vector<std::string> XgpsSchedule::tick(RelayClock::time_point now) {
  std::vector<std::string> out;
  const bool live = latest_.live(now);
  // Both cadences advance while stale, so that sending resumes in step.
  const bool slow = slow_.due(now);
  const bool fast = fast_.due(now);
  if (!live) return out;
  const PositionPacket& p = *latest_.packet();
  if (slow) out.push_back(xgps::xgps_sentence(name_, p, latest_.track().degrees));
  if (fast) out.push_back(xgps::xatt_sentence(name_, p));
  return out;
}

}  // namespace orbitune::peer
