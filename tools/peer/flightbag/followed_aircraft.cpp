#include <cctype>

#include "tools/peer/flightbag/outputs.h"

namespace orbitune::peer {

namespace {

bool same_ignoring_case(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(a[i])) !=
        std::toupper(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

}  // namespace

bool OwnshipChoice::matches(const SourceState& source, const PositionPacket& packet) const {
  if (address && source.from.address != *address) return false;
  if (port && source.from.port != *port) return false;
  return tail.empty() || same_ignoring_case(tail, tail_number(packet));
}

bool FollowedAircraft::follows(const SourceState& source, const PositionPacket& packet) {
  if ((!current_ || current_stale_) && choice_.matches(source, packet)) {
    current_ = source.from;
    current_stale_ = false;
  }
  return current_ && source.from == *current_;
}

void FollowedAircraft::on_stale(const SourceState& source) {
  if (current_ && source.from == *current_) current_stale_ = true;
}

}  // namespace orbitune::peer
