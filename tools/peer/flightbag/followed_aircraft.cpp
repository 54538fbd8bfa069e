#include "tools/peer/flightbag/outputs.h"

namespace orbitune::peer {

bool FollowedAircraft::follows(const SourceState& source) {
  if (address_) return source.from.address == *address_;
  if (!current_ || current_stale_) {
    current_ = source.from;
    current_stale_ = false;
  }
  return source.from == *current_;
}

void FollowedAircraft::on_stale(const SourceState& source) {
  if (current_ && source.from == *current_) current_stale_ = true;
}

}  // namespace orbitune::peer
