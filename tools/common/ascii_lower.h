// Host names, header names and URL schemes compare without regard to case,
// and only ASCII letters have a case there: unlike std::tolower, this never
// depends on the program's locale.
#pragma once

#include <string>
#include <string_view>

namespace orbitune {

inline std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace orbitune
