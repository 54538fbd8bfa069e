// A plain TCP client for the map server's tests: it writes requests byte for
// byte (so a path such as "/../x" reaches the server unnormalised) and reads
// with bounded waits, so no test hangs on a reply that never comes.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace orbitune::testing {

// How long a test waits for the server's answer before it fails: an answer
// that comes is read at once, and a busy machine may take seconds.
inline constexpr int kWaitMs = 5000;

class HttpConnection {
 public:
  // To 127.0.0.1 from `from` (host byte order; any address of 127/8 plays
  // another machine); fails the test if refused.
  explicit HttpConnection(std::uint16_t port, std::uint32_t from = 0x7F000001);
  ~HttpConnection();
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  bool connected() const { return fd_ >= 0; }
  void send(std::string_view bytes);
  // As send, for a client the server may cut off: false once it takes no more.
  bool try_send(std::string_view bytes);
  // Reads until everything received so far contains `needle`, the peer
  // closes, or `timeout_ms` passes; returns everything received so far.
  const std::string& read_until(std::string_view needle, int timeout_ms);
  // As a browser tab that is killed: the connection ends with a reset, not a
  // polite close.
  void abort();

  const std::string& received() const { return received_; }
  // The server has closed the connection (a read saw its end).
  bool closed_by_server() const { return closed_by_server_; }

 private:
  int fd_ = -1;
  bool closed_by_server_ = false;
  std::string received_;
};

// The payload of a chunked reply (headers included or not) as far as it has
// arrived, without the chunk framing.
std::string dechunk(std::string_view raw);

// The Server-Sent Events named `kind` among the complete ones of an event
// stream received so far (raw, as read), their data parsed as JSON.
std::vector<nlohmann::json> sse_events(std::string_view raw, std::string_view kind);

struct HttpReply {
  int status = 0;  // 0: no reply
  std::string headers;
  std::string body;
};

// One GET with "Connection: close" and the right Host; `target` goes on the
// request line as given.
HttpReply http_get(std::uint16_t port, std::string_view target);
// `request` sent as it is from `from` (as HttpConnection), and the reply read
// until the server closes.
HttpReply http_exchange(std::uint16_t port, std::string_view request,
                        std::uint32_t from = 0x7F000001);

// The map's event stream at `port`, opened as a browser opens it; fails the
// test unless `first` arrives within 5 s (": open" is what a map with no
// aircraft yet sends; one that has some sends them at once).
std::unique_ptr<HttpConnection> open_event_stream(std::uint16_t port,
                                                  std::string_view first = ": open");
// The port of `orbitune-peer map`'s "map at http://127.0.0.1:PORT/" line in
// what it printed; 0 when there is none.
std::uint16_t printed_map_port(const std::string& output);

}  // namespace orbitune::testing
