#include "tools/peer/map/map_server.h"

#include <httplib.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "tools/peer/map/map_assets.h"
#include "tools/peer/map/map_control.h"
#include "tools/peer/stream/position_json.h"
#include "tools/peer/stream/units.h"
#include "tools/peer/system/peer_socket.h"
#include "tools/peer/system/secure_random.h"

namespace orbitune::peer {

namespace {

using Clock = std::chrono::steady_clock;

// The page shows "no data" this long after the last position; the server
// uses the same figure for a position it replays to a browser that connects.
constexpr int kNoDataAfterMs = 2000;

constexpr auto kSendEvery = std::chrono::milliseconds(1000 / kMapUpdatesPerSecond);

// Threads beside the event streams, for the page's files and config.
constexpr int kSpareThreads = 8;

// Route messages kept for streams that fall behind and for replays. A plan of
// at most 100 waypoints takes two messages a report, and the page needs a
// report's messages in order from its segment 0; four keep the last whole
// report even while the next one is half sent.
constexpr std::size_t kRouteMessagesKept = 4;

// Outcomes of commands kept for streams that fall behind: a page that misses
// one shows its command as not reported back.
constexpr std::size_t kCommandOutcomesKept = 32;
// A control request is a small JSON object; no other request has a body.
constexpr std::size_t kMaxBodyBytes = 8 * 1024;

// What one client may make the server hold. cpp-httplib reads a request's
// header lines with no limit on their number and a fresh read timeout for
// each, so a client trickling one line every few seconds keeps a thread for
// ever, and one sending a million lines makes the server keep them all. The
// server therefore reads its connections itself (GuardedServer below), with a
// deadline and a size for the whole head of each request and a limit on the
// connections one address may hold at once.
constexpr int kHeadMs = 4000;  // the request line and every header, from the first byte
// A browser's head is well under 2 KB; cookies set by other servers on this
// machine's name (they are shared by every port) can add a few more.
constexpr std::size_t kHeadBytes = 32 * 1024;
constexpr std::size_t kMaxHeaders = 100;
// A browser opens at most six connections to one host, the event stream
// included; the rest of the threads stay for other addresses.
constexpr int kConnectionsPerAddress = 16;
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

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string dotted(std::uint32_t address) {
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
         std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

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
    ip = dotted(peer_.address);
    port = peer_.port;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = dotted(local_.address);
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

// cpp-httplib's server with its connections served as described above. The
// library calls process_and_close_socket for each accepted connection, on a
// thread of its pool.
class GuardedServer final : public httplib::Server {
 public:
  // Called before a connection is served; false refuses it (it then gets a
  // 503 and is closed at once).
  std::function<bool(const Endpoint& peer)> admit;
  std::function<void(const Endpoint& peer)> release;

 private:
  bool process_and_close_socket(socket_t sock) override {
    const auto handle = static_cast<std::intptr_t>(sock);
    const Endpoint peer = stream_peer(handle).value_or(Endpoint{});
    const Endpoint local = stream_local(handle).value_or(Endpoint{});
    if (!admit(peer)) {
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
                                 // Several ranges would be answered with a
                                 // copy of the asked part for each, however
                                 // many there are (thousands of the whole
                                 // file fit in one header). The whole file
                                 // once is an answer any client can use.
                                 if (req.ranges.size() > 1) req.ranges.clear();
                                 // The library would compress every answer
                                 // anew, at brotli's highest quality when a
                                 // browser accepts it: two seconds of a core
                                 // for the geography on each page opened,
                                 // during which a stop waits. The files go
                                 // as they are; they are a megabyte, once.
                                 req.headers.erase("Accept-Encoding");
                               });
      if (!served || closed || stream.exhausted() || t_close_connection) break;
    }
    release(peer);
    close_stream(handle);
    return served;
  }
};

std::string dump(const nlohmann::json& j) {
  // A text field may hold bytes that are not UTF-8; one bad name must not
  // stop the whole stream.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

struct Route {
  std::uint64_t seq = 0;
  std::string data;
};

// One Server-Sent Event.
void append_event(std::string& out, std::string_view name, std::string_view data) {
  out.append("event: ").append(name).append("\ndata: ").append(data).append("\n\n");
}

// A position report as the pages are sent it. Reports arrive at the modules'
// rate but a page is sent at most kMapUpdatesPerSecond of each aircraft's, so
// a report is kept as the record its module sent, copied into the same place
// each time, and turned into an event's text (straight from the record, with
// no JSON object between) only by the first write that sends it: most are
// overtaken before then and never are, and none is made twice. Each text
// keeps its buffer from report to report, so none of this allocates once an
// aircraft has been sent a few times.
struct Report {
  std::uint64_t seq = 0;  // the position_seq of the report held; 0: none
  PositionImage image{};
  double received_unix_s = 0;

  struct Text {
    std::uint64_t seq = 0;  // of the report it was made of
    std::string event;
  };
  Text whole, brief;
};

constexpr std::size_t kPositionEventReserve = 2048;
constexpr std::size_t kBriefEventReserve = 320;

// The report's "position" event (whole) or "track" event (brief), made when
// it is first asked for.
const std::string& position_event(Report& r, std::string_view from, bool brief) {
  Report::Text& t = brief ? r.brief : r.whole;
  if (t.seq == r.seq) return t.event;
  t.seq = r.seq;
  t.event.clear();
  t.event.reserve(brief ? kBriefEventReserve : kPositionEventReserve);
  t.event.append("event: ").append(brief ? "track" : "position").append("\ndata: ");
  if (brief) {
    append_brief_position_json(t.event, r.image.data(), from, r.received_unix_s);
  } else {
    append_position_json(t.event, r.image.data(), from, r.received_unix_s);
  }
  t.event.append("\n\n");
  return t.event;
}

// What one event stream is sent besides what every stream is.
struct StreamView {
  // A page says which aircraft it follows (`/events?follow=ID`, ID empty for
  // none): it is sent the whole reports of that one and brief ones of the
  // rest. A stream that names none (a script, curl) gets every report whole.
  bool brief = false;
  std::string follow;
  // A page that changed the aircraft it follows reopens its stream from
  // where the last one ended (`since`, or the browser's Last-Event-ID): the
  // aircraft now followed is sent whole at once, though its position is not
  // news.
  bool resumed = false;
};

struct TrailPoint {
  double lat, lon;
  Clock::time_point at;
};

// What the server keeps of one aircraft.
struct Aircraft {
  std::string id;
  std::uint64_t position_seq = 0;  // 0: no position yet
  Report position;
  Clock::time_point position_at{};
  std::uint64_t stale_seq = 0;  // newer than position_seq: stale
  Clock::time_point stale_at{};
  std::deque<Route> routes;  // oldest first
  std::deque<TrailPoint> trail;

  bool is_stale() const { return stale_seq > position_seq; }
};

const MapAsset* find_asset(std::string_view path) {
  if (path == "/") path = "/index.html";
  const auto assets = map_assets();
  const auto it =
      std::find_if(assets.begin(), assets.end(), [&](const MapAsset& a) { return a.path == path; });
  return it == assets.end() ? nullptr : &*it;
}

// The page's own files only, and tiles from the tile server when one is
// given; images may also be data: URIs, as Leaflet puts a blank one in place
// of each tile it unloads. No page may show the map inside its own.
std::string content_security_policy(const MapServerOptions& options) {
  std::string sources = "'self'";
  if (const auto scheme_end = options.tiles.find("://"); scheme_end != std::string::npos) {
    const auto path = options.tiles.find('/', scheme_end + 3);
    const std::string_view given = std::string_view(options.tiles).substr(0, path);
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

}  // namespace

struct MapServer::Impl {
  explicit Impl(MapServerOptions o) : options(std::move(o)) {}

  MapServerOptions options;
  GuardedServer server;
  std::map<std::uint32_t, int> connections;  // open now, by the client's address
  std::thread thread;
  int bound_port = 0;

  mutable std::mutex mutex;
  std::condition_variable changed;  // something was published, or the server stops
  std::condition_variable stopped;  // the server stops
  bool stopping = false;
  std::uint64_t seq = 0;  // of the newest change of any kind
  std::map<std::string, Aircraft, std::less<>> aircraft;
  // The same in the order they were first heard, which is the order the
  // pages list them in and pick the one to follow by (a map's nodes stay
  // where they are).
  std::vector<Aircraft*> in_order;
  std::uint64_t roster_seq = 0;  // of the last time an aircraft was forgotten
  std::uint64_t status_seq = 0;  // of the last change of the counts the pages show
  std::uint64_t left_out_by_stream = 0;
  nlohmann::json replay_status;        // null for a live map
  std::deque<Route> command_outcomes;  // oldest first
  MapServerCounters counters;
  const std::string instance = secure_random_hex(4);

  Clock::time_point now() const { return options.clock ? options.clock() : Clock::now(); }

  // The state of `id`, made when it is new and there is room; null when
  // there is none.
  Aircraft* find_or_add(std::string_view id) {
    if (const auto it = aircraft.find(id); it != aircraft.end()) return &it->second;
    if (aircraft.size() >= options.max_aircraft) {
      ++counters.aircraft_refused;
      status_seq = ++seq;
      return nullptr;
    }
    Aircraft& a = aircraft[std::string(id)];
    in_order.push_back(&a);
    a.id = id;
    counters.aircraft = aircraft.size();
    counters.aircraft_peak = std::max(counters.aircraft_peak, counters.aircraft);
    status_seq = ++seq;
    return &a;
  }

  void erase(std::map<std::string, Aircraft, std::less<>>::iterator it) {
    counters.trail_points -= it->second.trail.size();
    in_order.erase(std::find(in_order.begin(), in_order.end(), &it->second));
    aircraft.erase(it);
    counters.aircraft = aircraft.size();
    ++counters.forgotten;
    roster_seq = status_seq = ++seq;
  }

  // The newest report, and the trail kept thinned to one point per
  // kMapTrailSpacingMs and to the last kMapTrailSeconds, so never more than
  // kMapTrailPoints.
  template <class Keep>
  void keep_position(std::string_view id, double lat, double lon, Keep keep) {
    publish(id, [&](Aircraft& a) {
      a.position_seq = ++seq;
      a.position_at = now();
      extend_trail(a, lat, lon, a.position_at);
      a.position.seq = a.position_seq;
      keep(a.position);
      ++counters.positions;
      return true;
    });
  }

  void extend_trail(Aircraft& a, double lat, double lon, Clock::time_point at) {
    if (!std::isfinite(lat) || !std::isfinite(lon)) return;
    while (!a.trail.empty() && at - a.trail.front().at > std::chrono::seconds(kMapTrailSeconds)) {
      a.trail.pop_front();
      --counters.trail_points;
    }
    if (!a.trail.empty() && at - a.trail.back().at < std::chrono::milliseconds(kMapTrailSpacingMs))
      return;
    a.trail.push_back({lat, lon, at});
    ++counters.trail_points;
  }

  static std::string aircraft_json(std::string_view id) { return dump({{"from", id}}); }

  std::string status_json() const {
    nlohmann::json status = {{"aircraft", aircraft.size()},
                             {"max_aircraft", options.max_aircraft},
                             {"left_out", left_out_by_stream + counters.aircraft_refused}};
    if (!replay_status.is_null()) status["replay"] = replay_status;
    return dump(status);
  }

  std::string roster_json() const {
    nlohmann::json ids = nlohmann::json::array();
    for (const auto& [id, a] : aircraft) ids.push_back(id);
    return dump({{"aircraft", std::move(ids)}});
  }

  std::string trail_json(const Aircraft& a, Clock::time_point at) const {
    nlohmann::json points = nlohmann::json::array();
    for (const TrailPoint& p : a.trail) {
      points.push_back(
          {p.lat, p.lon, std::chrono::duration_cast<std::chrono::milliseconds>(at - p.at).count()});
    }
    return dump({{"from", a.id}, {"points", std::move(points)}});
  }

  // Everything a stream that has seen up to `seen` is missing, appended to
  // `out` as the text of one write: which aircraft are gone, then each
  // aircraft's news in the order they were first heard. Of a position only
  // the newest is sent; of the route messages, those still kept. A replay to
  // a stream just opened also carries each trail and says how old each
  // position is, so a browser opened long after the last report does not
  // show it as fresh.
  //
  // Written under the lock straight into a buffer each stream keeps: with
  // hundreds of aircraft a write is hundreds of kilobytes, several times a
  // second for every page, and copying it costs less than sharing the
  // kept texts with the streams (every share a count that twenty threads
  // would pass back and forth).
  //
  // The last event of the write carries its id (the line before its name): a
  // page that reopens its stream (to follow another aircraft, or after the
  // connection broke) names it and is sent only what changed after it.
  void write_events_after(std::uint64_t seen, bool replay, const StreamView& view,
                          std::string& out) {
    const Clock::time_point at = now();
    std::size_t last_event = out.size();
    const auto event = [&](std::string_view name, std::string_view data) {
      last_event = out.size();
      append_event(out, name, data);
    };
    if (roster_seq > seen || (replay && !aircraft.empty())) event("roster", roster_json());
    for (Aircraft* a : in_order) {
      for (const Route& r : a->routes) {
        if (r.seq > seen) event("route", r.data);
      }
      if (replay && !a->trail.empty()) event("trail", trail_json(*a, at));
      const bool followed = view.brief && a->id == view.follow;
      const bool news = a->position_seq > seen;
      // A page that now follows an aircraft is sent its report whole, though
      // it has it brief already.
      const bool again = !news && followed && view.resumed && a->position_seq != 0;
      if (news || again) {
        // Before the position, so a page never takes it for fresh.
        if (replay || again) {
          const auto age =
              std::chrono::duration_cast<std::chrono::milliseconds>(at - a->position_at).count();
          event("age", dump({{"from", a->id}, {"ms", age}}));
        }
        last_event = out.size();
        out += position_event(a->position, a->id, view.brief && !followed);
      }
      if (a->is_stale() && a->stale_seq > seen) event("stale", aircraft_json(a->id));
    }
    if (status_seq > seen) event("status", status_json());
    // Only news: a page that opens has sent no command yet.
    for (const Route& c : command_outcomes) {
      if (!replay && c.seq > seen) event("command", c.data);
    }
    if (last_event < out.size()) out.insert(last_event, "id: " + event_id(seq) + "\n");
  }

  // "<instance>-<seq>": the instance tells a stream of this server from one
  // of a server that ran before it on the same port, whose numbers mean
  // nothing here.
  std::string event_id(std::uint64_t at) const { return instance + "-" + std::to_string(at); }

  // The change a reopened stream saw last; nullopt when the id is not one of
  // this server's, or not yet given.
  std::optional<std::uint64_t> resume_point(std::string_view id) const {
    if (id.size() <= instance.size() + 1 || id.substr(0, instance.size()) != instance ||
        id[instance.size()] != '-')
      return std::nullopt;
    std::uint64_t at = 0;
    const std::string_view digits = id.substr(instance.size() + 1);
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), at);
    if (error != std::errc() || end != digits.data() + digits.size() || at > seq)
      return std::nullopt;
    return at;
  }

  // httplib copies each piece it is given into a chunk of its own; pieces
  // of this size stay in the allocator's reused memory.
  static bool send_in_pieces(httplib::DataSink& sink, std::string_view bytes) {
    constexpr std::size_t kPiece = 32 * 1024;
    for (std::size_t at = 0; at < bytes.size(); at += kPiece) {
      const std::size_t n = std::min(kPiece, bytes.size() - at);
      if (!sink.write(bytes.data() + at, n)) return false;
    }
    return true;
  }

  void serve_events(const httplib::Request& req, httplib::Response& res) {
    StreamView view;
    view.brief = req.has_param("follow");
    view.follow = req.get_param_value("follow");
    const std::string since = req.has_param("since") ? req.get_param_value("since")
                                                     : req.get_header_value("Last-Event-ID");
    std::uint64_t resume_from = 0;
    {
      std::lock_guard lock(mutex);
      if (const auto at = resume_point(since)) {
        resume_from = *at;
        view.resumed = true;
      }
      if (counters.streams_open >= static_cast<std::uint64_t>(options.max_event_streams)) {
        ++counters.streams_refused;
        res.status = 503;
        res.set_content("too many map pages open\n", "text/plain");
        return;
      }
      ++counters.streams_open;
      // A page that reopens its stream to follow another aircraft is no
      // new page.
      ++(view.resumed ? counters.streams_resumed : counters.streams_opened);
    }
    res.set_header("Cache-Control", "no-store");
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, view = std::move(view), seen = resume_from, first = true,
         written = Clock::time_point{},
         out = std::string()](std::size_t, httplib::DataSink& sink) mutable {
          out.clear();
          {
            std::unique_lock lock(mutex);
            if (!first) {
              // At most kMapUpdatesPerSecond writes a second, each with the
              // newest of everything published meanwhile. The pause waits
              // on a signal that only stopping gives, so that publishing
              // wakes only the streams that are due.
              stopped.wait_until(lock, written + kSendEvery, [&] { return stopping; });
              changed.wait_for(lock, options.keep_alive, [&] { return stopping || seq > seen; });
            }
            if (stopping) return false;
            write_events_after(seen, first && !view.resumed, view, out);
            if (first) view.resumed = false;
            seen = seq;
          }
          written = Clock::now();
          // The first write also confirms the stream to the browser before
          // anything is published; later ones probe a quiet connection, and a
          // failed write is how a browser that went away is noticed.
          if (out.empty()) out = first ? ": open\n\n" : ": idle\n\n";
          first = false;
          return send_in_pieces(sink, out);
        },
        [this](bool) {
          std::lock_guard lock(mutex);
          --counters.streams_open;
        });
  }

  bool admit(const Endpoint& peer) {
    std::lock_guard lock(mutex);
    int& open = connections[peer.address];
    if (open >= kConnectionsPerAddress) {
      ++counters.connections_refused;
      return false;
    }
    ++open;
    return true;
  }

  void release(const Endpoint& peer) {
    std::lock_guard lock(mutex);
    if (const auto it = connections.find(peer.address);
        it != connections.end() && --it->second <= 0)
      connections.erase(it);
  }

  // A page elsewhere can give its own name the address 127.0.0.1 once it is
  // loaded, and then read this server as if it were its own: the browser
  // sends that name as the Host. Only the names this server is known by are
  // answered.
  bool known_host(const httplib::Request& req) const {
    if (req.get_header_value_count("Host") != 1) return false;
    const std::string host = lower(req.get_header_value("Host"));
    const std::string port = ":" + std::to_string(bound_port);
    const auto is = [&](const std::string& name) {
      return host == name + port || (bound_port == 80 && host == name);
    };
    // The address the connection came to: an address, unlike a name, is not
    // someone else's to rebind, and it is how other machines reach a map
    // listening on 0.0.0.0.
    if (is("localhost") || is("127.0.0.1") || is(options.address) || is(req.local_addr))
      return true;
    return std::any_of(options.allowed_hosts.begin(), options.allowed_hosts.end(),
                       [&](const std::string& name) { return is(lower(name)); });
  }

  httplib::Server::HandlerResponse screen(const httplib::Request& req, httplib::Response& res) {
    // The library adds four headers of its own (the two ends' addresses).
    if (req.headers.size() > kMaxHeaders + 4) {
      res.status = 431;
      res.set_content("too many header fields\n", "text/plain");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (!known_host(req)) {
      res.status = 421;
      res.set_content("this map answers to " + url() + " and the names given with --allow-host\n",
                      "text/plain");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  }

  std::string url() const {
    // Listening on every interface includes loopback, which is what this
    // machine's own browser can always reach.
    const std::string& a = options.address;
    return "http://" + (a == "0.0.0.0" ? std::string("127.0.0.1") : a) + ":" +
           std::to_string(bound_port) + "/";
  }

  void serve_config(httplib::Response& res) const {
    nlohmann::json config{
        {"tiles", options.tiles},
        {"tiles_attribution", options.tiles_attribution},
        {"feet_per_metre", kFeetPerMetre},
        {"knots_per_metre_per_second", kKnotsPerMetrePerSecond},
        {"no_data_after_ms", kNoDataAfterMs},
        {"follow_first", options.follow_first},
        {"trail_seconds", kMapTrailSeconds},
        {"trail_spacing_ms", kMapTrailSpacingMs},
        {"updates_per_second", kMapUpdatesPerSecond},
        {"control", options.control != nullptr},
    };
    if (options.control != nullptr) config["control_settings"] = control_settings_json();
    res.set_header("Cache-Control", "no-store");
    res.set_content(dump(config), "application/json");
  }

  void handle(const httplib::Request& req, httplib::Response& res) {
    // The path arrives percent-decoded and is only ever compared with the
    // fixed names below, so "..", "%2e%2e" and the like simply name nothing.
    if (req.path == "/events") return serve_events(req, res);
    if (req.path == "/config.json") return serve_config(res);
    if (const MapAsset* asset = find_asset(req.path)) {
      res.set_content(asset->bytes.data(), asset->bytes.size(), std::string(asset->content_type));
      return;
    }
    res.status = 404;
    res.set_content("not found\n", "text/plain");
  }

  // Runs `change` on the aircraft's state under the lock (not when the
  // aircraft is new and there is no room) and wakes the streams due.
  template <class Change>
  void publish(std::string_view id, Change change) {
    {
      std::lock_guard lock(mutex);
      Aircraft* a = find_or_add(id);
      if (a == nullptr || !change(*a)) return;
    }
    changed.notify_all();
  }
};

MapServer::MapServer(MapServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(options))) {}

MapServer::~MapServer() {
  stop();
}

bool MapServer::start(std::string& error) {
  Impl& d = *impl_;
  const auto threads = static_cast<std::size_t>(std::max(d.options.max_event_streams, 0)) +
                       static_cast<std::size_t>(kSpareThreads);
  d.server.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  // The library's defaults would let a second map on the same port start
  // silently and take half the browsers.
  d.server.set_socket_options(
      [](socket_t sock) { prepare_listening_socket(static_cast<std::intptr_t>(sock)); });
  d.server.set_default_headers({{"X-Content-Type-Options", "nosniff"},
                                {"Content-Security-Policy", content_security_policy(d.options)}});
  d.server.admit = [&d](const Endpoint& peer) { return d.admit(peer); };
  d.server.release = [&d](const Endpoint& peer) { d.release(peer); };
  d.server.set_pre_routing_handler(
      [&d](const httplib::Request& req, httplib::Response& res) { return d.screen(req, res); });
  d.server.set_post_routing_handler([](const httplib::Request&, httplib::Response& res) {
    if (!closes_connection(res.status)) return;
    res.headers.erase("Keep-Alive");
    res.set_header("Connection", "close");
    t_close_connection = true;
  });
  d.server.Get(".*",
               [&d](const httplib::Request& req, httplib::Response& res) { d.handle(req, res); });
  d.server.set_payload_max_length(kMaxBodyBytes);
  if (MapControl* control = d.options.control) {
    d.server.Post("/control", [control](const httplib::Request& req, httplib::Response& res) {
      ControlRequest request;
      request.client = req.remote_addr;
      request.host = req.get_header_value("Host");
      request.origin_count = static_cast<int>(req.get_header_value_count("Origin"));
      if (request.origin_count > 0) request.origin = req.get_header_value("Origin");
      request.key_count = static_cast<int>(req.get_header_value_count(kControlKeyHeader));
      if (request.key_count > 0) request.key = req.get_header_value(kControlKeyHeader);
      request.body = req.body;
      const ControlReply reply = control->handle(request);
      res.status = reply.status;
      res.set_header("Cache-Control", "no-store");
      res.set_content(dump(reply.body), "application/json");
    });
  }

  clear_socket_error();
  if (d.options.port == 0) {
    d.bound_port = d.server.bind_to_any_port(d.options.address);
  } else if (d.server.bind_to_port(d.options.address, d.options.port)) {
    d.bound_port = d.options.port;
  }
  if (d.bound_port <= 0) {
    const std::string reason = socket_error_text();
    error = "cannot listen on " + d.options.address + ":" + std::to_string(d.options.port) +
            (reason.empty() ? std::string() : ": " + reason);
    return false;
  }
  d.thread = std::thread([&d] { d.server.listen_after_bind(); });
  // stop() only reaches a server that is already running; waiting here keeps
  // a stop right after start from leaving the accept loop behind.
  for (int i = 0; i < 5000 && !d.server.is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

void MapServer::stop() {
  Impl& d = *impl_;
  {
    std::lock_guard lock(d.mutex);
    d.stopping = true;
  }
  d.changed.notify_all();
  d.stopped.notify_all();
  d.server.stop();
  if (d.thread.joinable()) d.thread.join();
}

int MapServer::port() const {
  return impl_->bound_port;
}

std::string MapServer::url() const {
  return impl_->url();
}

void MapServer::publish_position(std::string_view aircraft, const PositionImage& image,
                                 double received_unix_s, double lat, double lon) {
  impl_->keep_position(aircraft, lat, lon, [&](Report& r) {
    r.image = image;
    r.received_unix_s = received_unix_s;
  });
}

void MapServer::publish_route(std::string_view aircraft, nlohmann::json route) {
  route["from"] = aircraft;
  Impl& d = *impl_;
  std::string data = dump(route);
  d.publish(aircraft, [&](Aircraft& a) {
    if (a.routes.size() == kRouteMessagesKept) a.routes.pop_front();
    a.routes.push_back({++d.seq, std::move(data)});
    ++d.counters.routes;
    return true;
  });
}

void MapServer::publish_stale(std::string_view aircraft) {
  Impl& d = *impl_;
  {
    std::lock_guard lock(d.mutex);
    const auto it = d.aircraft.find(aircraft);
    // Once is enough: pages keep it greyed until its next position.
    if (it == d.aircraft.end() || it->second.position_seq == 0 || it->second.is_stale()) return;
    it->second.stale_seq = ++d.seq;
    it->second.stale_at = d.now();
    ++d.counters.stale;
  }
  d.changed.notify_all();
}

void MapServer::forget(std::string_view aircraft) {
  Impl& d = *impl_;
  {
    std::lock_guard lock(d.mutex);
    const auto it = d.aircraft.find(aircraft);
    if (it == d.aircraft.end()) return;
    d.erase(it);
  }
  d.changed.notify_all();
}

void MapServer::expire() {
  Impl& d = *impl_;
  bool any = false;
  {
    std::lock_guard lock(d.mutex);
    const Clock::time_point at = d.now();
    for (auto it = d.aircraft.begin(); it != d.aircraft.end();) {
      const Aircraft& a = it->second;
      if (a.is_stale() && at - a.stale_at >= std::chrono::seconds(kMapForgetStaleAfterSeconds)) {
        d.erase(it++);
        any = true;
      } else {
        ++it;
      }
    }
  }
  if (any) d.changed.notify_all();
}

void MapServer::set_left_out(std::uint64_t reports) {
  Impl& d = *impl_;
  {
    std::lock_guard lock(d.mutex);
    if (d.left_out_by_stream == reports) return;
    d.left_out_by_stream = reports;
    d.status_seq = ++d.seq;
  }
  d.changed.notify_all();
}

void MapServer::set_replay_status(nlohmann::json status) {
  Impl& d = *impl_;
  {
    std::lock_guard lock(d.mutex);
    if (d.replay_status == status) return;
    d.replay_status = std::move(status);
    d.status_seq = ++d.seq;
  }
  d.changed.notify_all();
}

void MapServer::publish_command_outcome(const nlohmann::json& outcome) {
  Impl& d = *impl_;
  std::string data = dump(outcome);
  {
    std::lock_guard lock(d.mutex);
    if (d.command_outcomes.size() == kCommandOutcomesKept) d.command_outcomes.pop_front();
    d.command_outcomes.push_back({++d.seq, std::move(data)});
  }
  d.changed.notify_all();
}

MapServerCounters MapServer::counters() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->counters;
}

}  // namespace orbitune::peer
