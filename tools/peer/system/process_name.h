// What tells this program apart from another instance of it, on this machine
// or another: the machine's name and the process's id (a broker's client ids
// are made of them). One file per system, like the sockets.
#pragma once

#include <string>

namespace orbitune::peer {

// The machine's name as the system knows it; empty if it cannot say.
std::string machine_name();

// This process's id.
unsigned long process_id();

}  // namespace orbitune::peer
