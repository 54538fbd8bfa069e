#include "tools/peer/cli/flight_log.h"

namespace orbitune::peer {

std::string flight_log_note(const TrackWriter& writer, const StreamOutput& output) {
  const nlohmann::json c = output.counters();
  const long points = c.value("points", 0L);
  const std::size_t aircraft = c.value("aircraft", std::size_t{0});
  std::string note = "log: " + std::to_string(points) + " track points of " +
                     std::to_string(aircraft) + " aircraft" + " in " + writer.path();
  const long off = c.value("off_globe", 0L);
  if (off > 0) note += " (" + std::to_string(off) + " reports off the globe left out)";
  return note;
}

}  // namespace orbitune::peer
