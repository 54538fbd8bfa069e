/*
 * Hands the same text to many TCP clients without waiting on any of them. The constructor opens
 * the listener, poll() takes waiting connections and reads and drops what clients send, and
 * send_to_all() appends text to each client's backlog and sends what the socket takes. A client is
 * closed and removed when a read fails or returns zero bytes, a send fails, or its backlog is
 * still over max_backlog_bytes after sending.
 */
#include "tools/peer/system/text_server.h"

#include <algorithm>
#include <array>

#include "tools/peer/system/socket_calls.h"

namespace orbitune::peer {

namespace calls = socket_calls;

namespace {

// Connections the system may hold for us between two polls.
constexpr int kBacklog = 8;

}  // namespace

TextServer::TextServer(const Options& options) : options_(options) {
  calls::Outcome outcome;
  listener_ = calls::open_tcp_listener(options.listen, kBacklog, outcome);
  if (listener_ == calls::kNoSocket) {
    const std::string where = describe(options.listen);
    if (outcome.fault == calls::Fault::in_use)
      throw PeerNetworkError("cannot listen on TCP " + where +
                             ": another program holds that port; give another one");
    throw PeerNetworkError("cannot listen on TCP " + where + ": " +
                           calls::error_text(outcome.code));
  }
  // If the system cannot report the bound port, the requested one is kept, so a requested port 0
  // would then stay 0.
  const auto local = calls::stream_end(listener_, false);
  port_ = local ? local->port : options.listen.port;
}

TextServer::~TextServer() {
  for (const Client& c : clients_) close_stream(c.handle);
  calls::close_socket(listener_);
}

void TextServer::poll() {
  for (;;) {
    calls::Outcome outcome;
    const calls::Handle h = calls::accept_connection(listener_, outcome);
    if (h == calls::kNoSocket) break;
    // A connection past the bound is accepted only to be closed at once, so it does not wait in
    // the system's backlog.
    if (clients_.size() >= options_.max_clients) {
      ++refused_;
      close_stream(h);
      continue;
    }
    ++accepted_;
    clients_.push_back(Client{h, {}});
  }
  std::array<char, 512> buffer;
  std::erase_if(clients_, [&](Client& c) {
    // A client has little to say to a GPS; a bounded read a turn is enough
    // to notice that it has gone.
    for (int i = 0; i < 4; ++i) {
      std::size_t got = 0;
      const calls::Outcome r = calls::receive_queued(c.handle, buffer.data(), buffer.size(), got);
      // Nothing queued to read: the client is still there and is kept.
      if (r.fault == calls::Fault::no_datagram) return false;
      if (r.failed() || got == 0) {
        ++closed_;
        close_stream(c.handle);
        return true;
      }
    }
    // After four full reads the client is kept, and the rest is read on the next poll.
    return false;
  });
}

std::size_t TextServer::send_to_all(std::string_view text) {
  std::size_t queued = 0;
  std::erase_if(clients_, [&](Client& c) {
    // Appending before flushing keeps the order: older unsent text goes out first.
    c.backlog.append(text);
    if (flush(c)) {
      ++queued;
      return false;
    }
    close_stream(c.handle);
    return true;
  });
  return queued;
}

bool TextServer::flush(Client& c) {
  while (!c.backlog.empty()) {
    std::size_t sent = 0;
    const calls::Outcome r = calls::send_queued(c.handle, c.backlog.data(), c.backlog.size(), sent);
    if (r.fault == calls::Fault::no_datagram) break;
    // Counted as closed here; send_to_all closes the handle and removes the client.
    if (r.failed()) {
      ++closed_;
      return false;
    }
    if (sent == 0) break;
    c.backlog.erase(0, sent);
  }
  // Checked after sending, so only what the socket would not take counts: with the default 16384,
  // a backlog of 16000 bytes plus a 500-byte sentence the socket cannot take is dropped.
  if (c.backlog.size() > options_.max_backlog_bytes) {
    ++dropped_;
    return false;
  }
  return true;
}

}  // namespace orbitune::peer
