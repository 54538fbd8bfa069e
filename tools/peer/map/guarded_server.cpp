#include "tools/peer/map/guarded_server.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>

#include "tools/common/ascii_lower.h"
#include "tools/common/dotted_ipv4.h"

namespace orbitune::peer {

namespace {

// What one client may make the server hold. cpp-httplib reads a request's
// header lines with no limit on their number and a fresh read timeout for
// each, so a client trickling one line every few seconds keeps a thread for
// ever, and one sending a million lines makes the server keep them all. The
// server therefore reads its connections itself, with a deadline and a size
// for the whole head of each request and a limit on the connections one
// address may hold at once.
constexpr int kHeadMs = 4000;  // the request line and every header, from the first byte
// A browser's head is well under 2 KB; cookies set by other servers on this
// machine's name (they are shared by every port) can add a few more.
constexpr std::size_t kHeadBytes = 32 * 1024;
constexpr std::size_t kMaxHeaders = 100;
constexpr int kWriteMs = 5000;  // a browser that reads nothing for this long is gone
constexpr int kStopCheckMs = 100;

// Responses after which the connection is closed rather than kept for the
// next request: the client misbehaved, or the server is out of room.
bool closes_connection(int status) {
  return status == 400 || status == 414 || status == 421 || status == 431 || status == 503;
}

// Set on the thread serving a connection when its response closes it: the
// library tells a handler nothing of the connection, and one connection is
// served by one thread from start to end.
thread_local bool t_close_connection = false;

// One connection as the library sees it, read through a buffer with the
// head's deadline and size.
class ConnectionStream final : public httplib::Stream {
 public:
  ConnectionStream(socket_t sock, Endpoint peer, Endpoint local)
      : sock_(sock), peer_(peer), local_(local) {}

  // A request may start: its head must come within kHeadMs and kHeadBytes.
  void begin_request() {
    deadline_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(kHeadMs);
    budget_ = kHeadBytes;
  }
  // The deadline or the size was reached: the connection is to be closed.
  bool exhausted() const { return exhausted_; }
  // Whether a request starts within `ms`.
  bool wait_for_request(int ms) const {
    return begin_ < end_ || wait_for_stream(handle(), false, ms) == StreamReady::ready;
  }

  bool is_readable() const override { return wait_for_request(0); }
  bool is_writable() const override {
    return wait_for_stream(handle(), true, kWriteMs) == StreamReady::ready;
  }
  ssize_t read(char* ptr, size_t size) override {
    if (budget_ == 0) return give_up();
    if (begin_ == end_) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline_ - std::chrono::steady_clock::now())
                            .count();
      if (left <= 0 ||
          wait_for_stream(handle(), false, static_cast<int>(left)) != StreamReady::ready)
        return give_up();
      const long n = receive_from_stream(handle(), buffer_.data(), buffer_.size());
      if (n <= 0) return n == 0 ? 0 : -1;
      begin_ = 0;
      end_ = static_cast<std::size_t>(n);
    }
    const std::size_t n = std::min({size, end_ - begin_, budget_});
    std::memcpy(ptr, buffer_.data() + begin_, n);
    begin_ += n;
    budget_ -= n;
    return static_cast<ssize_t>(n);
  }
  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    return static_cast<ssize_t>(send_to_stream(handle(), ptr, size));
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = dotted_ipv4(peer_.address);
    port = peer_.port;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = dotted_ipv4(local_.address);
    port = local_.port;
  }
  socket_t socket() const override { return sock_; }

 private:
  socket_t sock_;
  Endpoint peer_, local_;
  std::array<char, 4096> buffer_{};
  std::size_t begin_ = 0, end_ = 0;  // what is buffered and not yet read
  std::chrono::steady_clock::time_point deadline_{};
  std::size_t budget_ = 0;
  bool exhausted_ = false;

  std::intptr_t handle() const { return static_cast<std::intptr_t>(sock_); }
  ssize_t give_up() {
    exhausted_ = true;
    return -1;
  }
};

}  // namespace

bool ConnectionLimit::admit(std::uint32_t address) {
  std::lock_guard lock(mutex_);
  int& open = open_[address];
  if (open >= kMapConnectionsPerAddress) {
    ++refused_;
    return false;
  }
  ++open;
  return true;
}

void ConnectionLimit::release(std::uint32_t address) {
  std::lock_guard lock(mutex_);
  if (const auto it = open_.find(address); it != open_.end() && --it->second <= 0) open_.erase(it);
}

std::uint64_t ConnectionLimit::refused() const {
  std::lock_guard lock(mutex_);
  return refused_;
}

bool HostRule::answers_to(std::string_view host_header, std::string_view local_address) const {
  const std::string host = ascii_lower(host_header);
  const std::string with_port = ":" + std::to_string(port);
  const auto is = [&](std::string_view name) {
    return host == std::string(name) + with_port || (port == 80 && host == name);
  };
  // The address the connection came to: an address, unlike a name, is not
  // someone else's to rebind, and it is how other machines reach a map
  // listening on 0.0.0.0.
  if (is("localhost") || is("127.0.0.1") || is(address) || is(local_address)) return true;
  return std::any_of(allowed_hosts.begin(), allowed_hosts.end(),
                     [&](const std::string& name) { return is(ascii_lower(name)); });
}

std::string content_security_policy(std::string_view tiles) {
  std::string sources = "'self'";
  if (const auto scheme_end = tiles.find("://"); scheme_end != std::string_view::npos) {
    const auto path = tiles.find('/', scheme_end + 3);
    const std::string_view given = tiles.substr(0, path);
    // A subdomain placeholder ({s}.tiles.example.org) is any subdomain. Built
    // by appending: GCC 12 at -O2 takes an in-place replace for an overlap.
    std::string origin;
    for (std::size_t i = 0; i < given.size(); ++i) {
      const auto close = given[i] == '{' ? given.find('}', i) : std::string_view::npos;
      if (close != std::string_view::npos) {
        origin += '*';
        i = close;
      } else {
        origin += given[i];
      }
    }
    sources += " " + origin;
  }
  return "default-src " + sources + "; img-src " + sources + " data:; frame-ancestors 'none'";
}

GuardedServer::GuardedServer(ConnectionLimit& limit, const HostRule& hosts,
                             std::function<std::string()> url)
    : limit_(limit), hosts_(hosts), url_(std::move(url)) {
  set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    // The library adds four headers of its own (the two ends' addresses).
    if (req.headers.size() > kMaxHeaders + 4) {
      res.status = 431;
      res.set_content("too many header fields\n", "text/plain");
      return HandlerResponse::Handled;
    }
    if (req.get_header_value_count("Host") != 1 ||
        !hosts_.answers_to(req.get_header_value("Host"), req.local_addr)) {
      res.status = 421;
      res.set_content("this map answers to " + url_() + " and the names given with --allow-host\n",
                      "text/plain");
      return HandlerResponse::Handled;
    }
    return HandlerResponse::Unhandled;
  });
  set_post_routing_handler([](const httplib::Request&, httplib::Response& res) {
    if (!closes_connection(res.status)) return;
    res.headers.erase("Keep-Alive");
    res.set_header("Connection", "close");
    t_close_connection = true;
  });
}

// The library calls this for each accepted connection, on a thread of its
// pool.
bool GuardedServer::process_and_close_socket(socket_t sock) {
  const auto handle = static_cast<std::intptr_t>(sock);
  const Endpoint peer = stream_peer(handle).value_or(Endpoint{});
  const Endpoint local = stream_local(handle).value_or(Endpoint{});
  if (!limit_.admit(peer.address)) {
    // Refused before anything is read: it gets a 503 and is closed at once.
    static const std::string kRefusal = [] {
      const std::string body = "too many connections from this address\n";
      return "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nContent-Type: "
             "text/plain\r\nContent-Length: " +
             std::to_string(body.size()) + "\r\n\r\n" + body;
    }();
    if (wait_for_stream(handle, true, 0) == StreamReady::ready)
      send_to_stream(handle, kRefusal.data(), kRefusal.size());
    close_stream(handle);
    return false;
  }
  ConnectionStream stream(sock, peer, local);
  bool served = false;
  for (std::size_t count = 0; count < keep_alive_max_count_; ++count) {
    // The first request is due at once; later ones may wait while the
    // browser keeps the connection for its next file.
    int idle_ms = count == 0 ? kHeadMs : static_cast<int>(keep_alive_timeout_sec_ * 1000);
    bool ready = false;
    while (!ready && idle_ms > 0 && svr_sock_ != INVALID_SOCKET) {
      ready = stream.wait_for_request(std::min(idle_ms, kStopCheckMs));
      idle_ms -= kStopCheckMs;
    }
    if (!ready || svr_sock_ == INVALID_SOCKET) break;
    stream.begin_request();
    t_close_connection = false;
    bool closed = false;
    served = process_request(stream, count + 1 == keep_alive_max_count_, closed,
                             [](httplib::Request& req) {
                               // Several ranges would be answered with a copy
                               // of the asked part for each, however many
                               // there are (thousands of the whole file fit in
                               // one header). The whole file once is an
                               // answer any client can use.
                               if (req.ranges.size() > 1) req.ranges.clear();
                               // The library would compress every answer
                               // anew, at brotli's highest quality when a
                               // browser accepts it: two seconds of a core for
                               // the geography on each page opened, during
                               // which a stop waits. The files go as they
                               // are; they are a megabyte, once.
                               req.headers.erase("Accept-Encoding");
                             });
    if (!served || closed || stream.exhausted() || t_close_connection) break;
  }
  limit_.release(peer.address);
  close_stream(handle);
  return served;
}

}  // namespace orbitune::peer
