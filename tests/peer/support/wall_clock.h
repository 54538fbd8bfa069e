// The wall clock as the programs under test stamp what they receive and
// record: seconds since 1970.
#pragma once

#include <chrono>

namespace orbitune::testing {

inline double unix_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace orbitune::testing
