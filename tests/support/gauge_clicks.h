// The clicks a pilot makes on the gauge, for the tests that drive the loaded
// module through its records: natively and under Wine, the same table.
#pragma once

#include <cstdint>

namespace orbitune::testing {

inline constexpr std::uint32_t kLeftClick = 0x20000000;  // the click area's event mask
inline constexpr std::uint32_t kOtherEvent = 0x00010000;

// Clicks in the order the pilot makes them, each followed by one update.
struct ClickCase {
  std::int32_t x, y;
  std::uint32_t event;
  int callbacks_reached;
  double icon_after;
};
inline constexpr ClickCase kClicks[] = {
    // Just right of the 80x80 area: nothing reached, the link stays on.
    {80, 10, kLeftClick, 0, 0.0},
    // Just below it.
    {10, 80, kLeftClick, 0, 0.0},
    // Inside, but an event outside the mask.
    {40, 40, kOtherEvent, 0, 0.0},
    // Inside at the top-left corner with the mask's bit: switched off.
    {0, 0, kLeftClick, 1, 2.0},
    // Inside at the far corner, the bit among others: switched on again.
    {79, 79, kLeftClick | kOtherEvent, 1, 0.0},
};

}  // namespace orbitune::testing
