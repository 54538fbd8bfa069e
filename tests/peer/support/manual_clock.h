// A steady clock that a test moves by hand, for ages, trails, forgetting and
// rate limits. The server under test reads it from its own threads.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace orbitune::testing {

class ManualClock {
 public:
  std::chrono::steady_clock::time_point now() const {
    return std::chrono::steady_clock::time_point(std::chrono::milliseconds(ms_.load()));
  }
  void set_seconds(double s) { ms_ = static_cast<std::int64_t>(s * 1000.0 + 0.5); }
  void advance_ms(std::int64_t ms) { ms_ += ms; }

 private:
  std::atomic<std::int64_t> ms_{1000000};
};

}  // namespace orbitune::testing
