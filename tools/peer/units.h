// Wire units to the ones on a pilot's panel. The map page is handed these
// factors by the server rather than keeping its own, so the browser and the
// terminal cannot drift apart.
#pragma once

namespace orbitune::peer {

inline constexpr double kFeetPerMetre = 1.0 / 0.3048;               // international foot
inline constexpr double kKnotsPerMetrePerSecond = 3600.0 / 1852.0;  // international nautical mile

}  // namespace orbitune::peer
