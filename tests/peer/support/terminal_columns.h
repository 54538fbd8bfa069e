// The width of a line as a terminal shows it, for the tests of what the
// program prints for people.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>

namespace orbitune::testing {

// One column per UTF-8 character: the program prints no wide characters.
inline std::size_t columns(const std::string& line) {
  return static_cast<std::size_t>(
      std::count_if(line.begin(), line.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

}  // namespace orbitune::testing
