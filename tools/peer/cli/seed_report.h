// What the module makes of a seed file (orbitune.ini), line by line, for
// `orbitune-peer ini`. The lines are read by the module's own reader
// (net/seed_text.h); this only puts into words what it reports, and points
// out where that differs from what a person reading the file would expect.
#pragma once

#include <cstdint>
#include <ostream>
#include <string_view>

namespace orbitune::peer {

struct SeedReportTotals {
  int addresses = 0;  // entries the module's seed table gets
  int warnings = 0;   // lines (or limits) that are not what they look like
};

// `text` holds the file's first bytes, at least as many as the module reads
// (one more shows that there is more); `file_bytes` is the file's size.
SeedReportTotals report_seed_text(std::string_view text, std::uint64_t file_bytes,
                                  std::ostream& out);

}  // namespace orbitune::peer
