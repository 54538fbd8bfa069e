#include "tools/peer/cli/flight_log.h"

#include "tools/common/counted.h"
#include "tools/peer/cli/peer_app.h"
#include "tools/peer/log/outputs.h"

namespace orbitune::peer {

std::string flight_log_note(const TrackWriter& writer, const StreamOutput& output) {
  const nlohmann::json c = output.counters();
  const long points = c.value("points", 0L);
  const std::size_t aircraft = c.value("aircraft", std::size_t{0});
  std::string note = "log: " + count_of(points, "track point", "track points") + " of " +
                     std::to_string(aircraft) + " aircraft" + " in " + writer.path();
  const long off = c.value("off_globe", 0L);
  if (off > 0) note += " (" + count_of(off, "report", "reports") + " off the globe left out)";
  return note;
}

int write_flight_log(const std::string& path, bool replace, std::ostream& out, std::ostream& err,
                     const std::function<void(Stream&)>& feed) {
  std::unique_ptr<TrackWriter> writer;
  std::unique_ptr<StreamOutput> output;
  try {
    writer = make_track_writer(path, replace);
    output = make_log_output(*writer);
    Stream stream;
    stream.attach(*output);
    feed(stream);
  } catch (const LogWriteError& e) {
    err << "orbitune-peer: " << e.what() << "\n";
    return kExitNetwork;
  }
  out << flight_log_note(*writer, *output) << "\n" << std::flush;
  return kExitDone;
}

}  // namespace orbitune::peer
