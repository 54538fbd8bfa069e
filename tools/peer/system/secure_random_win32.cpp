#include <windows.h>
// After windows.h, which it needs. RtlGenRandom (advapi32's
// SystemFunction036) is the system's generator, the one BCryptGenRandom
// also draws on, in a library the program imports anyway.
#include <ntsecapi.h>

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>

#include "tools/peer/system/secure_random.h"

namespace orbitune::peer {

void fill_secure_random(std::span<std::uint8_t> bytes) {
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const std::size_t chunk =
        std::min<std::size_t>(bytes.size() - filled, std::numeric_limits<ULONG>::max());
    if (!RtlGenRandom(bytes.data() + filled, static_cast<ULONG>(chunk))) {
      throw std::runtime_error("the system gave no random bytes: error " +
                               std::to_string(GetLastError()));
    }
    filled += chunk;
  }
}

}  // namespace orbitune::peer
