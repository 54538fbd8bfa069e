// The map's HTTP layer, hardened for a server any page or machine on the
// network may reach: cpp-httplib's server with its connections read under a
// deadline and a size for each request's head, at most a few connections
// held by one address, requests naming a host the map is not known by
// refused, and every refusal closing its connection.
#pragma once

#include <httplib.h>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "tools/peer/system/peer_socket.h"

namespace orbitune::peer {

// A browser opens at most six connections to one host, the event stream
// included; the rest of the threads stay for other addresses.
inline constexpr int kMapConnectionsPerAddress = 16;

// The connections each client address holds open, at most
// kMapConnectionsPerAddress of them.
class ConnectionLimit {
 public:
  // False, counted, when the address holds its most already.
  bool admit(std::uint32_t address);
  void release(std::uint32_t address);
  std::uint64_t refused() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::uint32_t, int> open_;
  std::uint64_t refused_ = 0;
};

// The names a request's Host may give for the map. A page elsewhere can give
// its own name the address 127.0.0.1 once it is loaded, and then read this
// server as if it were its own: the browser sends that name as the Host.
// Only the names this server is known by are answered.
struct HostRule {
  std::string address;  // listened on
  int port = 0;         // bound
  std::vector<std::string> allowed_hosts;

  // `host`: the one Host header's value; `local_address`: the address the
  // connection came to.
  bool answers_to(std::string_view host, std::string_view local_address) const;
};

// The page's own files only, and tiles from the tile server when one is
// given (`tiles`, a URL template); images may also be data: URIs. No page may
// show the map inside its own.
std::string content_security_policy(std::string_view tiles);

// cpp-httplib's server with its connections served as the header says.
class GuardedServer final : public httplib::Server {
 public:
  // Connections are admitted by `limit`; requests are screened by `hosts`
  // (421, naming `url`) and by their number of header fields (431).
  GuardedServer(ConnectionLimit& limit, const HostRule& hosts, std::function<std::string()> url);

 private:
  bool process_and_close_socket(socket_t sock) override;

  ConnectionLimit& limit_;
  const HostRule& hosts_;
  std::function<std::string()> url_;
};

}  // namespace orbitune::peer
