// A count as a sentence says it: "1 route", "2 routes", "0 routes".
#pragma once

#include <string>
#include <string_view>

namespace orbitune {

// `many` is given rather than made from `one`, for words such as "reply".
inline std::string count_of(long long n, std::string_view one, std::string_view many) {
  return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

}  // namespace orbitune
