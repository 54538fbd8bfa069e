#include <unistd.h>

#include "tools/peer/system/process_name.h"

namespace orbitune::peer {

std::string machine_name() {
  char host[256] = {};
  // Cut short, a name is not terminated: the last byte stays zero.
  if (::gethostname(host, sizeof host - 1) != 0) return "";
  return host;
}

unsigned long process_id() {
  return static_cast<unsigned long>(::getpid());
}

}  // namespace orbitune::peer
