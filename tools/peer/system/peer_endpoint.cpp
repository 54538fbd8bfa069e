// The parts of peer_socket.h that need no system call.
#include <charconv>
#include <chrono>

#include "tools/common/dotted_ipv4.h"
#include "tools/peer/system/peer_socket.h"

namespace orbitune::peer {

double unix_time_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

Endpoint parse_endpoint(std::string_view text, std::uint16_t default_port) {
  std::string host(text);
  std::uint16_t port = default_port;
  if (const auto colon = text.rfind(':'); colon != std::string_view::npos) {
    host = std::string(text.substr(0, colon));
    const auto digits = text.substr(colon + 1);
    unsigned value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() ||
        value == 0 || value > 65535) {
      throw std::invalid_argument("\"" + std::string(text) + "\": the port must be 1 to 65535");
    }
    port = static_cast<std::uint16_t>(value);
  }
  if (host.empty()) throw std::invalid_argument("\"" + std::string(text) + "\": no host given");
  return Endpoint{resolve_ipv4(host), port};
}

std::string describe(const Endpoint& endpoint) {
  return dotted_ipv4(endpoint.address) + ":" + std::to_string(endpoint.port);
}

bool is_loopback(const Endpoint& endpoint) {
  return (endpoint.address >> 24) == 127;
}

PeerNetworkError bind_error(std::uint16_t port, bool in_use, const std::string& reason) {
  const std::string name = "UDP port " + std::to_string(port);
  if (in_use) {
    return PeerNetworkError(name +
                            " is already in use by a program that does not share it; "
                            "stop that program or choose another port with --port");
  }
  return PeerNetworkError("cannot bind " + name + ": " + reason);
}

}  // namespace orbitune::peer
