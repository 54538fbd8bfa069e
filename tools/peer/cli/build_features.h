// What a build of orbitune-peer can lack, because a library is not there for
// its system: the Windows build's libmosquitto has no TLS, for want of
// OpenSSL (mqtts:// brokers, --mqtt-ca). tools/peer/CMakeLists.txt sets each
// flag to 0 or 1.
//
// An option for such a feature stays in the program either way. Where the
// feature is missing it is marked with unavailable_in_this_build() (or, for
// some of an option's values, value_unavailable_in_this_build()), so the
// program says so instead of quietly doing nothing; code that calls into a
// library the build lacks goes under `if constexpr` on the flag, since a
// discarded branch needs no definition of what it calls.
#pragma once

#include <CLI/CLI.hpp>
#include <string>

#if !defined(ORBITUNE_PEER_HAS_MQTT_TLS)
#error "the ORBITUNE_PEER_HAS_ flags come from tools/peer/CMakeLists.txt"
#endif

namespace orbitune::peer {

inline constexpr bool kHasMqttTls = ORBITUNE_PEER_HAS_MQTT_TLS != 0;

// Marks `option` as one this build cannot honour: --help adds "[not in this
// build: needs LIBRARY]" to its description, and giving it is a usage error
// (exit 2) naming `output` and `library`, e.g. "the MQTT output",
// "libmosquitto". Returns `option`.
CLI::Option* unavailable_in_this_build(CLI::Option* option, const std::string& output,
                                       const std::string& library);

// The same for the values of `option` that begin with `prefix` (a URL's
// scheme, such as "mqtts://"), the others being taken: --help adds
// "[PREFIX... not in this build: needs LIBRARY]", and such a value is a usage
// error naming `output` and `library`. Returns `option`.
CLI::Option* value_unavailable_in_this_build(CLI::Option* option, const std::string& prefix,
                                             const std::string& output, const std::string& library);

}  // namespace orbitune::peer
