#include "tools/peer/capture/capture_stream.h"

#include <algorithm>

namespace orbitune::peer {

CaptureCounts feed_capture(const std::string& path, Stream& stream) {
  CaptureReader reader(path);
  std::optional<double> first;
  double now = 0;
  while (const auto d = reader.next()) {
    if (!first) first = d->time_s;
    // The stream's clock only goes forward: a record whose capture clock
    // stepped back is taken as arriving with the one before it.
    now = std::max(now, d->time_s - *first);
    stream.feed(d->payload.data(), d->payload.size(), false, d->from, now, d->time_s);
    stream.tick_if_due(now);
  }
  stream.finish(now);
  return reader.counts();
}

}  // namespace orbitune::peer
