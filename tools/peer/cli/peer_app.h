// The `orbitune-peer` program as a function, so that tests can run it
// in-process; main() only adds the console's stop handler.
#pragma once

#include <ostream>

namespace orbitune::peer {

// Exit codes, as `orbitune-peer --help` lists them.
inline constexpr int kExitDone = 0;
inline constexpr int kExitNetwork = 1;       // a socket could not be opened, bound or used
inline constexpr int kExitUsage = 2;         // a bad option, value or input file
inline constexpr int kExitTooFew = 3;        // `watch --count N` saw fewer than N reports
inline constexpr int kExitNotConfirmed = 4;  // `send --confirm` saw no report of the command

int run_peer(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

// Asks a running `watch` (or `send --confirm`) to stop and print its summary;
// safe to call from a signal handler or another thread.
void request_stop();
bool stop_requested();

}  // namespace orbitune::peer
