#include "tools/peer/stream/stream_source.h"

#include <algorithm>
#include <chrono>

#include "protocol/little_endian.h"
#include "tools/peer/system/steady_time.h"

namespace orbitune::peer {

namespace {

double clock_seconds() {
  return steady_seconds(SteadyClock::now());
}

// The module forgets a requesting peer after 1200 of its updates without a new
// request: about 67 s at the host's 18 updates a second. Asking again after
// 600 reports or 30 s keeps well inside that at any rate the host runs; until
// the first report comes, ask every second, since a module that is still
// binding its port loses the request.
constexpr long kRequestEveryPackets = 600;
constexpr double kRequestEverySeconds = 30.0;
constexpr double kRequestWhileSilentSeconds = 1.0;

// When nothing at all has arrived after this long, say what may be wrong.
constexpr double kSilenceHintSeconds = 3.0;

}  // namespace

void send_unicast_request(UdpSocket& socket, const Endpoint& module) {
  std::uint8_t request[4];
  store_le_i32(request, kUnicastRequestMessageId);
  socket.send_to(module, request, sizeof request);
}

bool reports_would_go_to_module(std::uint16_t local_port, const Endpoint& module) {
  // Only a module listening on the protocol port receives the request at all.
  // 0.0.0.0 as a destination is this machine too, on systems that send there.
  return local_port == kProtocolPort && module.port == kProtocolPort &&
         (module.address == 0 || is_local_address(module));
}

void warn_if_module_port(std::uint16_t local_port, const Endpoint& module, std::ostream& err) {
  if (!reports_would_go_to_module(local_port, module)) return;
  err << "note: port " << kProtocolPort
      << " is the module's own port on this machine: the module would send its reports to "
         "itself, and this socket may receive datagrams meant for the module (leave out --port "
         "to avoid that)\n";
}

StreamSource::StreamSource(StreamSourceOptions options, std::ostream& notes, std::ostream& err)
    : options_(std::move(options)), notes_(notes), err_(err) {}

double StreamSource::elapsed() const {
  return clock_seconds() - opened_at_;
}

void StreamSource::open() {
  const auto& o = options_;
  opened_ = true;
  if (feed_ != nullptr) {
    feed_->open(notes_);
    opened_at_ = clock_seconds();
    return;
  }
  // A module on this machine owns port 2424 with address reuse; a second
  // listener there could be handed the module's own datagrams (requests and
  // commands). Unicast needs no fixed port, so take one the system chooses
  // unless the user asked for the group or for a port.
  std::uint16_t port = o.port;
  if (!o.port_given && !o.request_to.empty() && o.interface_name.empty()) port = 0;
  socket_.emplace();
  socket_->bind_port(port);
  port_ = socket_->local_port();
  if (!o.interface_name.empty()) socket_->join_group(o.interface_name);
  opened_at_ = clock_seconds();

  notes_ << "listening on UDP port " << port_;
  if (!o.interface_name.empty())
    notes_ << ", group " << kMulticastGroup << " on " << o.interface_name;
  for (std::size_t i = 0; i < o.request_to.size(); ++i)
    notes_ << (i == 0 ? "; asking " : ", ") << describe(o.request_to[i]);
  if (!o.request_to.empty()) notes_ << " for position packets";
  notes_ << "\n" << std::flush;
  requested_.clear();
  for (const Endpoint& module : o.request_to) {
    warn_if_module_port(port_, module, err_);
    requested_.push_back({module, std::nullopt, 0});
  }
}

// Each module is asked on its own schedule, counted by its own reports: one
// that is silent (not started yet, or gone) is asked every second without
// making the others' requests more frequent.
void StreamSource::send_requests(const Stream& stream, double now) {
  for (Requested& r : requested_) {
    const auto it = stream.sources().find(r.module);
    const long positions = it == stream.sources().end() ? 0 : it->second.positions;
    const double every = positions > 0 ? kRequestEverySeconds : kRequestWhileSilentSeconds;
    if (r.last_request && now - *r.last_request < every &&
        positions - r.positions_at_request < kRequestEveryPackets)
      continue;
    send_unicast_request(*socket_, r.module);
    ++requests_;
    r.last_request = now;
    r.positions_at_request = positions;
  }
}

bool StreamSource::send_to(const Endpoint& to, const std::uint8_t* bytes, std::size_t length) {
  if (!socket_) return false;
  socket_->send_to(to, bytes, length);
  return true;
}

std::string StreamSource::silence_hint() const {
  const auto& o = options_;
  if (feed_ != nullptr) return feed_->silence_hint();
  if (!o.request_to.empty()) {
    return "Is the module running at " + describe(o.request_to.front()) +
           ", and does a firewall let its UDP reports back in to port " + std::to_string(port_) +
           "?";
  }
  if (o.interface_name.empty()) {
    return "Without --interface this socket is in no multicast group, and without --request "
           "no module sends to it unicast: give one of them.";
  }
  return std::string("Is a module sending to ") + kMulticastGroup + " on a network that " +
         o.interface_name + " reaches (every 20th update only), and does a firewall let " +
         "UDP port " + std::to_string(port_) + " in? --request HOST asks one module for every " +
         "update.";
}

void StreamSource::receive(Stream& stream, std::uint8_t* buffer, std::size_t size, int timeout_ms) {
  std::optional<Datagram> d;
  if (feed_ == nullptr) {
    d = socket_->receive(buffer, size, timeout_ms);
  } else if (auto item = feed_->receive(buffer, size, timeout_ms)) {
    if (item->gone) {
      stream.gone(item->datagram.from, elapsed());
      return;
    }
    d = item->datagram;
  }
  if (!d) return;
  for (DatagramTap* t : taps_) t->on_datagram(buffer, *d);
  stream.feed(buffer, d->length, d->truncated, d->from, elapsed(), d->received_unix_s);
}

void StreamSource::run(Stream& stream, const std::function<bool()>& stop) {
  if (!opened_) open();
  const auto& o = options_;
  stream.limit({o.max_senders, o.request_to});
  bool hinted = false;
  std::array<std::uint8_t, kReceiveBuffer> buffer;

  while (!stop()) {
    const double now = elapsed();
    if (o.seconds > 0 && now >= o.seconds) break;
    if (o.count > 0 && stream.counters().positions >= o.count) break;

    send_requests(stream, now);

    const StreamCounters& c = stream.counters();
    if (!hinted && now >= kSilenceHintSeconds &&
        c.positions + c.routes + c.others + c.oversize == 0) {
      hinted = true;
      err_ << "note: nothing has arrived after " << kSilenceHintSeconds << " s. " << silence_hint();
      err_ << "\n" << std::flush;
    }

    int timeout_ms = static_cast<int>(kTickEverySeconds * 1000);
    if (o.seconds > 0) {
      timeout_ms = std::clamp(static_cast<int>((o.seconds - now) * 1000), 0, timeout_ms);
    }
    receive(stream, buffer.data(), buffer.size(), timeout_ms);
    stream.tick_if_due(elapsed());
  }
  stream.finish(elapsed());
}

}  // namespace orbitune::peer
