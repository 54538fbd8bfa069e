// The system's sentence for a Win32 or Winsock error code, for the Windows
// files of this room only (peer_socket_win32.cpp, serial_port_win32.cpp):
// "The system cannot find the file specified (2)".
#pragma once

#include <string>

namespace orbitune::peer {

std::string win32_error_text(unsigned long error);

}  // namespace orbitune::peer
