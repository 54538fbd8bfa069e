#include "tools/peer/cli/watch_outputs.h"

#include "tools/peer/map/outputs.h"
#include "tools/peer/stream/outputs.h"

namespace orbitune::peer {

std::vector<std::unique_ptr<StreamOutput>> make_outputs(const OutputOptions& options,
                                                        std::ostream& out) {
  std::vector<std::unique_ptr<StreamOutput>> outputs;
  if (options.map != nullptr) {
    outputs.push_back(make_map_output(*options.map, out, options.map_follows_only));
    return outputs;
  }
  if (options.json) {
    outputs.push_back(make_json_output(out));
  } else if (options.plain || !options.terminal) {
    outputs.push_back(make_plain_output(out, options.interval));
  } else {
    outputs.push_back(make_panel_output(out));
  }
  return outputs;
}

}  // namespace orbitune::peer
