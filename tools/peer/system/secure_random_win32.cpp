#include <windows.h>
// After windows.h, which it needs.
#include <bcrypt.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <stdexcept>

#include "tools/peer/system/secure_random.h"

namespace orbitune::peer {

void fill_secure_random(std::span<std::uint8_t> bytes) {
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const std::size_t chunk =
        std::min<std::size_t>(bytes.size() - filled, std::numeric_limits<ULONG>::max());
    const NTSTATUS status = BCryptGenRandom(
        nullptr, bytes.data() + filled, static_cast<ULONG>(chunk), BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (status < 0) {
      char code[16];
      std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(status));
      throw std::runtime_error(std::string("the system gave no random bytes: status ") + code);
    }
    filled += chunk;
  }
}

}  // namespace orbitune::peer
