// An IPv4 address as people and logs write it, for both programs and their
// tests.
#pragma once

#include <cstdint>
#include <string>

namespace orbitune {

// "a.b.c.d" of an address in host byte order.
inline std::string dotted_ipv4(std::uint32_t host_order) {
  return std::to_string(host_order >> 24) + "." + std::to_string((host_order >> 16) & 0xFFu) + "." +
         std::to_string((host_order >> 8) & 0xFFu) + "." + std::to_string(host_order & 0xFFu);
}

}  // namespace orbitune
