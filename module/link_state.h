// The gauge shell's own state: whether the user switched the link off, and the
// clock and counters the update cycle keeps between calls.
#pragma once

#include <cstdint>

namespace orbitune {

inline constexpr std::int32_t kLinkEnabled = 0;
inline constexpr std::int32_t kLinkDisabled = 2;

struct LinkState {
  std::int32_t orbitunestatus = kLinkEnabled;  // written only by link_toggle_click
  std::int32_t poll_result = 0;                // network_step's result in this cycle
  std::int32_t route_cycle_count = 0;          // enabled cycles since the last route report, 0..19
  std::int64_t cycle_time = 0;                 // seconds since 1970, near the end of each cycle
  std::int64_t link_start_time = 0;  // seconds since 1970; the 60-second rule counts from it
};

}  // namespace orbitune
