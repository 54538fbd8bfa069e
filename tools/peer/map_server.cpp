#include "tools/peer/map_server.h"

#include <httplib.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "tools/peer/map_assets.h"
#include "tools/peer/peer_socket.h"
#include "tools/peer/units.h"

namespace orbitune::peer {

namespace {

using Clock = std::chrono::steady_clock;

// The page shows "no data" this long after the last position; the server
// uses the same figure for a position it replays to a browser that connects.
constexpr int kNoDataAfterMs = 2000;

// Threads beside the event streams, for the page's files and config.
constexpr int kSpareThreads = 8;

// Route messages kept for streams that fall behind and for replays. A plan of
// at most 100 waypoints takes two messages a report, and the page needs a
// report's messages in order from its segment 0; four keep the last whole
// report even while the next one is half sent.
constexpr std::size_t kRouteMessagesKept = 4;

struct Latest {
  std::uint64_t seq = 0;  // 0: never published
  std::string data;
  Clock::time_point at{};
};

std::string dump(const nlohmann::json& j) {
  // A text field may hold bytes that are not UTF-8; one bad name must not
  // stop the whole stream.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string sse_event(std::string_view name, std::string_view data) {
  std::string out;
  out.reserve(name.size() + data.size() + 16);
  out.append("event: ").append(name).append("\ndata: ").append(data).append("\n\n");
  return out;
}

const MapAsset* find_asset(std::string_view path) {
  if (path == "/") path = "/index.html";
  const auto assets = map_assets();
  const auto it =
      std::find_if(assets.begin(), assets.end(), [&](const MapAsset& a) { return a.path == path; });
  return it == assets.end() ? nullptr : &*it;
}

}  // namespace

struct MapServer::Impl {
  explicit Impl(MapServerOptions o) : options(std::move(o)) {}

  MapServerOptions options;
  httplib::Server server;
  std::thread thread;
  int bound_port = 0;

  mutable std::mutex mutex;
  std::condition_variable changed;
  bool stopping = false;
  std::uint64_t seq = 0;  // of the newest event of any kind
  Latest position, stale;
  std::deque<Latest> routes;  // oldest first
  MapServerCounters counters;

  bool is_stale() const { return stale.seq > position.seq; }

  // Everything a stream that has seen up to `seen` is missing, oldest first.
  // A replay to a stream just opened also says how old the position is, so a
  // browser opened long after the last report does not show it as fresh.
  std::string events_after(std::uint64_t seen, bool replay, Clock::time_point now) const {
    std::vector<std::pair<const Latest*, std::string_view>> kinds{{&position, "position"},
                                                                  {&stale, "stale"}};
    for (const Latest& r : routes) kinds.emplace_back(&r, "route");
    std::sort(kinds.begin(), kinds.end(),
              [](const auto& a, const auto& b) { return a.first->seq < b.first->seq; });
    std::string out;
    for (const auto& [latest, name] : kinds) {
      if (latest->seq <= seen) continue;
      out += sse_event(name, latest->data);
      if (replay && latest == &position) {
        const auto age =
            std::chrono::duration_cast<std::chrono::milliseconds>(now - position.at).count();
        out += sse_event("age", std::to_string(age));
      }
    }
    return out;
  }

  void serve_events(httplib::Response& res) {
    {
      std::lock_guard lock(mutex);
      if (counters.streams_open >= static_cast<std::uint64_t>(options.max_event_streams)) {
        ++counters.streams_refused;
        res.status = 503;
        res.set_content("too many map pages open\n", "text/plain");
        return;
      }
      ++counters.streams_open;
      ++counters.streams_opened;
    }
    res.set_header("Cache-Control", "no-store");
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, seen = std::uint64_t{0}, first = true](std::size_t,
                                                      httplib::DataSink& sink) mutable {
          std::string out;
          {
            std::unique_lock lock(mutex);
            if (!first) {
              changed.wait_for(lock, options.keep_alive, [&] { return stopping || seq > seen; });
            }
            if (stopping) return false;
            out = events_after(seen, first, Clock::now());
            seen = seq;
          }
          // The first write also confirms the stream to the browser before
          // anything is published; later ones probe a quiet connection, and a
          // failed write is how a browser that went away is noticed.
          if (out.empty()) out = first ? ": open\n\n" : ": idle\n\n";
          first = false;
          return sink.write(out.data(), out.size());
        },
        [this](bool) {
          std::lock_guard lock(mutex);
          --counters.streams_open;
        });
  }

  void serve_config(httplib::Response& res) const {
    const nlohmann::json config{
        {"tiles", options.tiles},
        {"tiles_attribution", options.tiles_attribution},
        {"feet_per_metre", kFeetPerMetre},
        {"knots_per_metre_per_second", kKnotsPerMetrePerSecond},
        {"no_data_after_ms", kNoDataAfterMs},
    };
    res.set_header("Cache-Control", "no-store");
    res.set_content(dump(config), "application/json");
  }

  void handle(const httplib::Request& req, httplib::Response& res) {
    // The path arrives percent-decoded and is only ever compared with the
    // fixed names below, so "..", "%2e%2e" and the like simply name nothing.
    if (req.path == "/events") return serve_events(res);
    if (req.path == "/config.json") return serve_config(res);
    if (const MapAsset* asset = find_asset(req.path)) {
      res.set_content(asset->bytes.data(), asset->bytes.size(), std::string(asset->content_type));
      return;
    }
    res.status = 404;
    res.set_content("not found\n", "text/plain");
  }

  void publish(Latest& latest, std::string data, std::uint64_t& counter) {
    {
      std::lock_guard lock(mutex);
      latest.seq = ++seq;
      latest.data = std::move(data);
      latest.at = Clock::now();
      ++counter;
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
  d.server.set_default_headers({{"X-Content-Type-Options", "nosniff"}});
  d.server.Get(".*",
               [&d](const httplib::Request& req, httplib::Response& res) { d.handle(req, res); });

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
  d.server.stop();
  if (d.thread.joinable()) d.thread.join();
}

int MapServer::port() const {
  return impl_->bound_port;
}

std::string MapServer::url() const {
  // Listening on every interface includes loopback, which is what this
  // machine's own browser can always reach.
  const std::string& a = impl_->options.address;
  return "http://" + (a == "0.0.0.0" ? std::string("127.0.0.1") : a) + ":" +
         std::to_string(impl_->bound_port) + "/";
}

void MapServer::publish_position(const nlohmann::json& position) {
  impl_->publish(impl_->position, dump(position), impl_->counters.positions);
}

void MapServer::publish_route(const nlohmann::json& route) {
  Impl& d = *impl_;
  std::string data = dump(route);
  {
    std::lock_guard lock(d.mutex);
    if (d.routes.size() == kRouteMessagesKept) d.routes.pop_front();
    d.routes.push_back({++d.seq, std::move(data), Clock::now()});
    ++d.counters.routes;
  }
  d.changed.notify_all();
}

void MapServer::publish_stale() {
  Impl& d = *impl_;
  {
    std::lock_guard lock(d.mutex);
    // Once is enough: pages stay in "no data" until the next position.
    if (d.position.seq == 0 || d.is_stale()) return;
    d.stale.seq = ++d.seq;
    d.stale.data = "{}";
    d.stale.at = Clock::now();
    ++d.counters.stale;
  }
  d.changed.notify_all();
}

MapServerCounters MapServer::counters() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->counters;
}

}  // namespace orbitune::peer
