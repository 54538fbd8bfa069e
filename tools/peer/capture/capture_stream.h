// A recorded capture fed to a Stream at once, as if it were arriving: every
// UDP datagram of the file in order, each with its capture time as the time
// it was received, so that the outputs see the recorded flight as they would
// have seen it live.
#pragma once

#include <string>

#include "tools/peer/capture/capture_file.h"
#include "tools/peer/stream/stream.h"

namespace orbitune::peer {

// Feeds and finishes `stream`; the capture's counts. Errors as
// CaptureReader's; an output's exceptions escape.
CaptureCounts feed_capture(const std::string& path, Stream& stream);

}  // namespace orbitune::peer
