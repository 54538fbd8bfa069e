// The flight log as a stream output: every aircraft the stream hears, one
// track each, in the file a TrackWriter writes.
#pragma once

#include <memory>
#include <optional>

#include "tools/peer/log/log_file.h"  // LogWriteError
#include "tools/peer/log/track_writer.h"
#include "tools/peer/stream/stream.h"

namespace orbitune::peer {

// The track point a report makes; nothing when its position is not finite
// or off the globe.
std::optional<TrackPoint> track_point_of(const PositionPacket& packet, double time_unix_s);
TrackOwner track_owner_of(const SourceState& source);

// Writes each position report (at the time the stream says it was received)
// and each completed flight plan. The writer is not owned. A write error
// escapes as LogWriteError, ending the stream.
std::unique_ptr<StreamOutput> make_log_output(TrackWriter& writer);

}  // namespace orbitune::peer
