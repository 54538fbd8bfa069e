#include <windows.h>

#include "tools/peer/system/process_name.h"

namespace orbitune::peer {

// The NetBIOS name, from kernel32: winsock's gethostname would need
// WSAStartup first, and this runs before any socket is opened.
std::string machine_name() {
  char host[MAX_COMPUTERNAME_LENGTH + 1] = {};
  DWORD size = sizeof host;
  if (!GetComputerNameA(host, &size)) return "";
  return std::string(host, size);
}

unsigned long process_id() {
  return GetCurrentProcessId();
}

}  // namespace orbitune::peer
