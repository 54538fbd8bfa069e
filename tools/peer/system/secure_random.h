// Unpredictable bytes from the operating system's own generator, for secrets
// a stranger must not guess. std::random_device is not promised to be such a
// source on every system, so the system is asked directly (one file per
// system, like the sockets).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace orbitune::peer {

// Fills `bytes`; throws std::runtime_error when the system cannot.
void fill_secure_random(std::span<std::uint8_t> bytes);

// `count` such bytes as lower-case hex (2 * count digits).
inline std::string secure_random_hex(std::size_t count) {
  std::vector<std::uint8_t> bytes(count);
  fill_secure_random(bytes);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * count);
  for (const std::uint8_t b : bytes) {
    hex += kDigits[b >> 4];
    hex += kDigits[b & 0x0F];
  }
  return hex;
}

}  // namespace orbitune::peer
