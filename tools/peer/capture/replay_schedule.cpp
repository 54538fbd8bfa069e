#include "tools/peer/capture/replay_schedule.h"

#include <algorithm>

namespace orbitune::peer {

double ReplaySchedule::due(double captured_s) {
  if (in_pass_ > 0) offset_ += std::max(0.0, captured_s - previous_);
  previous_ = captured_s;
  ++in_pass_;
  return pass_start_ + offset_ / speed_;
}

void ReplaySchedule::next_pass() {
  const double gap = in_pass_ > 1 ? offset_ / static_cast<double>(in_pass_ - 1) : 1.0;
  pass_start_ += std::max((offset_ + gap) / speed_, kShortestPassSeconds);
  offset_ = 0;
  previous_ = 0;
  in_pass_ = 0;
}

}  // namespace orbitune::peer
