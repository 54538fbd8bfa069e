// A TCP server that hands the same text to every program connected to it, as
// an NMEA source does on its port: any number of clients up to a bound, and
// none of them ever waited on. A client whose unsent text grows past a bound
// has stopped reading and is dropped, so that one stuck program costs the
// others nothing. Driven from the relay's loop (no thread): each call does
// what the sockets take at once and returns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tools/peer/system/peer_socket.h"

namespace orbitune::peer {

class TextServer {
 public:
  struct Options {
    Endpoint listen;  // address 0: every interface
    std::size_t max_clients = 16;
    // Unsent bytes a client may have queued here (beyond what its socket
    // holds) before it counts as stopped.
    std::size_t max_backlog_bytes = 16384;
  };
  // Listens at once; throws PeerNetworkError when the port cannot be had.
  explicit TextServer(const Options& options);
  ~TextServer();
  TextServer(const TextServer&) = delete;
  TextServer& operator=(const TextServer&) = delete;

  std::uint16_t port() const { return port_; }

  // Takes the connections waiting, closing those past the bound, and the
  // clients' own bytes, which are read and dropped (a client that closes is
  // let go).
  void poll();
  // Queues `text` for every client and sends what each socket takes now.
  // Returns the number of clients it was queued for.
  std::size_t send_to_all(std::string_view text);

  std::size_t clients() const { return clients_.size(); }
  long accepted() const { return accepted_; }
  long refused() const { return refused_; }  // past max_clients
  long dropped() const { return dropped_; }  // stopped reading
  long closed() const { return closed_; }    // left, or their connection failed

 private:
  struct Client {
    std::intptr_t handle = -1;
    std::string backlog;
  };
  Options options_;
  std::intptr_t listener_ = -1;
  std::uint16_t port_ = 0;
  std::vector<Client> clients_;
  long accepted_ = 0, refused_ = 0, dropped_ = 0, closed_ = 0;

  // False when the client is to go: its connection failed or it fell behind.
  bool flush(Client& client);
};

}  // namespace orbitune::peer
