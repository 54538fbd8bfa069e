// Outputs that a build of orbitune-peer can lack, because their library is
// not there for its system: the Windows build has no libmosquitto (the MQTT
// output). tools/peer/CMakeLists.txt sets each flag to 0 or 1.
//
// An option for such an output stays in the program either way. Where the
// output is missing it is marked with unavailable_in_this_build(), and the
// code behind it sits under `if constexpr (kHasMqtt)`: a discarded branch
// needs no definition of what it calls, so the library is neither compiled
// nor linked, and the program says so instead of quietly doing nothing.
#pragma once

#include <CLI/CLI.hpp>
#include <string>

#if !defined(ORBITUNE_PEER_HAS_MQTT)
#error "the ORBITUNE_PEER_HAS_ flags come from tools/peer/CMakeLists.txt"
#endif

namespace orbitune::peer {

inline constexpr bool kHasMqtt = ORBITUNE_PEER_HAS_MQTT != 0;

// Marks `option` as one this build cannot honour: --help adds "[not in this
// build: needs LIBRARY]" to its description, and giving it is a usage error
// (exit 2) naming `output` and `library`, e.g. "the MQTT output",
// "libmosquitto". Returns `option`.
CLI::Option* unavailable_in_this_build(CLI::Option* option, const std::string& output,
                                       const std::string& library);

}  // namespace orbitune::peer
