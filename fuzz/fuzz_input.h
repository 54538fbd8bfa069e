// Reading a fuzzer's input as a stream of small values: every read succeeds,
// with zeros once the input is used up, so a target never checks lengths.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace orbitune::fuzz {

class FuzzInput {
 public:
  FuzzInput(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  bool empty() const { return at_ >= size_; }

  std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  std::uint16_t u16() { return static_cast<std::uint16_t>(byte() | (byte() << 8)); }
  double f64() {
    double v = 0.0;
    std::uint8_t raw[sizeof v] = {};
    take(raw, sizeof raw);
    std::memcpy(&v, raw, sizeof v);
    return v;
  }
  std::vector<std::uint8_t> bytes(std::size_t n) {
    std::vector<std::uint8_t> out(std::min(n, size_ - std::min(at_, size_)));
    take(out.data(), out.size());
    return out;
  }

 private:
  void take(std::uint8_t* out, std::size_t n) {
    const std::size_t have = std::min(n, size_ - std::min(at_, size_));
    if (have != 0) std::memcpy(out, data_ + at_, have);
    at_ += have;
  }

  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

}  // namespace orbitune::fuzz
