// How the command's readers refuse a value: one sentence naming the option,
// the text given and what would be accepted.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace orbitune::peer {

[[noreturn]] inline void reject(std::string_view option, std::string_view text,
                                const std::string& why) {
  throw std::invalid_argument(std::string(option) + " " + std::string(text) + ": " + why);
}
}  // namespace orbitune::peer
