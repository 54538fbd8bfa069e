#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "tools/peer/system/secure_random.h"

namespace orbitune::peer {

void fill_secure_random(std::span<std::uint8_t> bytes) {
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    // Blocks only until the kernel's pool is first seeded, which is long past
    // on a running system; a request of up to 256 bytes is never cut short,
    // but a signal may interrupt a larger one.
    const ssize_t n = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(std::string("the system gave no random bytes: ") +
                               std::strerror(errno));
    }
    filled += static_cast<std::size_t>(n);
  }
}

}  // namespace orbitune::peer
