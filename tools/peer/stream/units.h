// Wire units to the ones on a pilot's panel. The map page is handed these
// factors by the server rather than keeping its own, so the browser and the
// terminal cannot drift apart. The factors themselves are the wire's own: feet
// come back through the module's factor, so a panel shows the host's altitude.
#pragma once

#include "protocol/units.h"

namespace orbitune::peer {

using orbitune::kFeetPerMetre;
using orbitune::kKnotsPerMetrePerSecond;

}  // namespace orbitune::peer
