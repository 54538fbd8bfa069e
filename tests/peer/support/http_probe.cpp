/*
 * Test-side HTTP helpers for a server on loopback. HttpConnection is a blocking socket whose
 * received bytes build up in received_ across reads. http_exchange sends one request and reads
 * until the server closes. dechunk and sse_events pick apart raw replies, open_event_stream holds
 * /events open, and printed_map_port finds the port in a program's output. Failures are reported
 * through non-fatal gtest failures, and a connection that failed keeps fd_ at -1, so its later
 * calls do nothing.
 */
#include "tests/peer/support/http_probe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>

namespace orbitune::testing {

// `from` is a host-order IPv4 address bound as the local end, so the server sees that source; if
// the bind fails, it is reported and the connect is still tried.
HttpConnection::HttpConnection(std::uint16_t port, std::uint32_t from) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(from);
  if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    ADD_FAILURE() << "cannot bind a client socket to " << inet_ntoa(local.sin_addr);
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd_ < 0 || ::connect(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    ADD_FAILURE() << "cannot connect to 127.0.0.1:" << port;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
}

HttpConnection::~HttpConnection() {
  if (fd_ >= 0) ::close(fd_);
}

// Unlike send, a failed write here returns false without failing the test; MSG_NOSIGNAL turns a
// closed peer into an error instead of SIGPIPE.
bool HttpConnection::try_send(std::string_view bytes) {
  while (fd_ >= 0 && !bytes.empty()) {
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return fd_ >= 0;
}

void HttpConnection::send(std::string_view bytes) {
  while (fd_ >= 0 && !bytes.empty()) {
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) {
      ADD_FAILURE() << "send failed";
      return;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The needle is searched for in everything received so far, so a match from an earlier call
// returns at once. Reading stops at the deadline, a poll timeout or the server's close.
const std::string& HttpConnection::read_until(std::string_view needle, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (fd_ >= 0 && received_.find(needle) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) break;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
    char buffer[16384];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) {
      closed_by_server_ = true;
      break;
    }
    received_.append(buffer, static_cast<std::size_t>(n));
  }
  return received_;
}

void HttpConnection::abort() {
  if (fd_ < 0) return;
  // A zero linger time makes close reset the connection instead of closing it in order.
  const linger reset{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::close(fd_);
  fd_ = -1;
}

// Headers, if present, are skipped; then each chunk is a hex size line, the data and CRLF. For
// example, "5\r\nhello\r\n0\r\n\r\n" gives "hello". A size line with no hex digits makes
// std::stoul throw.
std::string dechunk(std::string_view raw) {
  if (const auto end = raw.find("\r\n\r\n"); end != std::string_view::npos)
    raw.remove_prefix(end + 4);
  std::string out;
  while (!raw.empty()) {
    const auto line_end = raw.find("\r\n");
    if (line_end == std::string_view::npos) break;
    const std::size_t size = std::stoul(std::string(raw.substr(0, line_end)), nullptr, 16);
    raw.remove_prefix(line_end + 2);
    out.append(raw.substr(0, size));
    // Stops at the zero-size chunk, or when a chunk's data and its CRLF have not all arrived; the
    // part that did arrive is kept.
    if (size == 0 || raw.size() < size + 2) break;
    raw.remove_prefix(size + 2);
  }
  return out;
}

std::vector<nlohmann::json> sse_events(std::string_view raw, std::string_view kind) {
  std::vector<nlohmann::json> out;
  const std::string text = dechunk(raw);
  const std::string head = "event: " + std::string(kind) + "\ndata: ";
  // Each event must be exactly "event: kind", then a single "data:" line ended by a blank line.
  // JSON that does not parse throws.
  for (auto at = text.find(head); at != std::string::npos; at = text.find(head, at + 1)) {
    const auto begin = at + head.size();
    const auto end = text.find("\n\n", begin);
    if (end == std::string::npos) break;  // not all of it has arrived
    out.push_back(nlohmann::json::parse(text.substr(begin, end - begin)));
  }
  return out;
}

HttpReply http_exchange(std::uint16_t port, std::string_view request, std::uint32_t from) {
  HttpConnection c(port, from);
  c.send(request);
  // The needle is never found: the reply ends when the server closes.
  const std::string& all = c.read_until(std::string_view("\0never", 6), 10000);
  HttpReply r;
  const auto end_of_headers = all.find("\r\n\r\n");
  // A reply that is not HTTP/1.1, or has no blank line after its headers, returns the default
  // HttpReply.
  if (all.rfind("HTTP/1.1 ", 0) != 0 || end_of_headers == std::string::npos) return r;
  // The three digits after "HTTP/1.1 " are the status: "HTTP/1.1 404 Not Found" gives 404.
  r.status = std::stoi(all.substr(9, 3));
  r.headers = all.substr(0, end_of_headers);
  // The body is kept as sent, so a chunked body still needs dechunk.
  r.body = all.substr(end_of_headers + 4);
  return r;
}

HttpReply http_get(std::uint16_t port, std::string_view target) {
  // Connection: close makes the server end the connection after replying, which is what
  // http_exchange waits for.
  return http_exchange(port, "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                                 std::to_string(port) + "\r\nConnection: close\r\n\r\n");
}

std::unique_ptr<HttpConnection> open_event_stream(std::uint16_t port, std::string_view first) {
  auto events = std::make_unique<HttpConnection>(port);
  // Without Connection: close, the stream stays open. A `first` that does not come within 5 s is a
  // non-fatal failure, and the connection is returned either way.
  events->send("GET /events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n");
  EXPECT_NE(events->read_until(first, 5000).find(first), std::string::npos);
  return events;
}

std::uint16_t printed_map_port(const std::string& output) {
  std::smatch m;
  // Returns 0 when no such line was printed; otherwise the first match's port.
  if (!std::regex_search(output, m, std::regex(R"(map at http://127\.0\.0\.1:(\d+)/)"))) return 0;
  return static_cast<std::uint16_t>(std::stoi(m[1]));
}

}  // namespace orbitune::testing
