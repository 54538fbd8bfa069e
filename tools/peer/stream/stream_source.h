// The receiving loop under every listening subcommand: one socket, joined to
// the group or asking a module for unicast reports (and asking again well
// before the module forgets this peer), feeding a Stream until told to stop.
// The datagrams may come from a DatagramFeed instead of the socket (a broker
// whose messages are turned back into the modules' datagrams): the loop, the
// stream's limits and its ticks are the same either way.
#pragma once

#include <functional>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tools/peer/stream/stream.h"
#include "tools/peer/system/peer_socket.h"

namespace orbitune::peer {

struct StreamSourceOptions {
  std::uint16_t port = kProtocolPort;
  bool port_given = false;           // false: with --request alone, a port the system chooses
  std::string interface_name;        // join the group on it; empty: do not join
  std::vector<Endpoint> request_to;  // modules asked for unicast reports, each kept alive
  double seconds = 0;                // stop after this long; 0: no limit
  long count = 0;                    // stop after this many position reports; 0: no limit
  // Senders the stream keeps a state for besides the modules in request_to.
  std::size_t max_senders = kDefaultMaxSenders;
};

// Asks the module at `module` for position reports at the socket's port.
void send_unicast_request(UdpSocket& socket, const Endpoint& module);

// True when a request from port `local_port` of this machine to `module`
// makes the module send its reports to its own port: it answers the request's
// source address and port, and asked on this machine it sees one of its own
// addresses as that source.
bool reports_would_go_to_module(std::uint16_t local_port, const Endpoint& module);

// Warns on `err` when a socket on port `local_port` asks a module on this
// machine for reports: the module would be sending to its own port.
void warn_if_module_port(std::uint16_t local_port, const Endpoint& module, std::ostream& err);

// What a tap throws when it cannot do its work (a recording that cannot be
// written): it ends the loop, since going on would lose what was asked for.
class DatagramTapError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Sees every datagram the loop receives, before the stream decodes it: the
// bytes kept (datagram.length of them) and where and when it travelled.
class DatagramTap {
 public:
  virtual ~DatagramTap() = default;
  // Throws DatagramTapError.
  virtual void on_datagram(const std::uint8_t* bytes, const Datagram& datagram) = 0;
  // The loop has ended: whatever is still held is written out. Throws
  // DatagramTapError.
  virtual void finish() {}
  // What the tap did, for the subcommand's closing lines; empty for nothing.
  virtual std::string closing_note() const { return {}; }
};

// What a feed hands the loop: a datagram, as a socket would have received
// it, or word that its sender has gone (`datagram.from`, nothing in the
// buffer), which makes the sender stale at once.
struct FeedItem {
  Datagram datagram;
  bool gone = false;
};

// Datagrams from somewhere other than a UDP socket.
class DatagramFeed {
 public:
  virtual ~DatagramFeed() = default;
  // Starts reading; `notes` gets where from. Throws PeerNetworkError.
  virtual void open(std::ostream& notes) = 0;
  // The next item, its bytes in `buffer` (at most `size` of them), waiting at
  // most `timeout_ms` for one. Items come in the order their messages came.
  // Throws PeerNetworkError when the feed cannot go on.
  virtual std::optional<FeedItem> receive(std::uint8_t* buffer, std::size_t size,
                                          int timeout_ms) = 0;
  // What may be wrong when nothing has come after a few seconds.
  virtual std::string silence_hint() const = 0;
};

class StreamSource {
 public:
  // `notes` gets where it listens; `err` the warnings and the hint given when
  // nothing arrives at first.
  StreamSource(StreamSourceOptions options, std::ostream& notes, std::ostream& err);

  // Reads `feed` instead of a socket, which it does not own; options that
  // choose a socket (port, group, requests) are then not used.
  void use(DatagramFeed& feed) { feed_ = &feed; }

  // Opens and binds the socket, or opens the feed; throws PeerNetworkError.
  void open();
  // Feeds `stream` until a limit of the options is reached or `stop` says so.
  // The stream keeps the requested modules and at most max_senders others.
  void run(Stream& stream, const std::function<bool()>& stop);
  // The source does not own its taps.
  void tap(DatagramTap& tap) { taps_.push_back(&tap); }

  // Sends a datagram from the source's own socket, the one the modules
  // report to; false with a feed, which has none. May be called from another
  // thread while run() receives. Throws PeerNetworkError.
  bool send_to(const Endpoint& to, const std::uint8_t* bytes, std::size_t length);

  std::uint16_t port() const { return port_; }  // 0 with a feed
  long requests_sent() const { return requests_; }
  double elapsed() const;  // seconds since open()
  const StreamSourceOptions& options() const { return options_; }

 private:
  StreamSourceOptions options_;
  std::ostream& notes_;
  std::ostream& err_;
  std::optional<UdpSocket> socket_;
  DatagramFeed* feed_ = nullptr;
  bool opened_ = false;
  std::uint16_t port_ = 0;
  long requests_ = 0;
  double opened_at_ = 0;
  std::vector<DatagramTap*> taps_;

  struct Requested {
    Endpoint module;
    std::optional<double> last_request;
    long positions_at_request = 0;  // that module's count when it was last asked
  };
  std::vector<Requested> requested_;

  void send_requests(const Stream& stream, double now);
  void receive(Stream& stream, std::uint8_t* buffer, std::size_t size, int timeout_ms);
  std::string silence_hint() const;
};

}  // namespace orbitune::peer
