// The tool's clock for whatever it times: deadlines, rates, ages, and the
// stream's times, which are seconds on this clock as plain numbers so that a
// recorded flight can be played on a clock of its own. One alias and one pair
// of conversions, so that a time handed from one room to another means the
// same in both.
#pragma once

#include <chrono>

namespace orbitune::peer {

using SteadyClock = std::chrono::steady_clock;

// Seconds on the steady clock, as the stream counts them.
inline double steady_seconds(SteadyClock::time_point t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

// The time on the steady clock of the stream's `seconds`.
inline SteadyClock::time_point steady_time(double seconds) {
  return SteadyClock::time_point(
      std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(seconds)));
}

inline double seconds_since(SteadyClock::time_point start) {
  return std::chrono::duration<double>(SteadyClock::now() - start).count();
}

}  // namespace orbitune::peer
