// The server's wiring: the hardened HTTP layer (guarded_server.h) serving the
// routes (map_routes.h), which send what the aircraft table
// (aircraft_table.h) keeps of what is published here.
#include "tools/peer/map/map_server.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "tools/peer/map/guarded_server.h"
#include "tools/peer/map/map_routes.h"
#include "tools/peer/stream/position_json.h"
#include "tools/peer/system/peer_socket.h"

namespace orbitune::peer {

namespace {

// Threads beside the event streams, for the page's files and config.
constexpr int kSpareThreads = 8;

// A control request is a small JSON object; no other request has a body.
constexpr std::size_t kMaxBodyBytes = 8 * 1024;

}  // namespace

struct MapServer::Impl {
  explicit Impl(MapServerOptions o)
      : options(std::move(o)),
        state(options),
        server(connections, hosts, [this] { return url(); }) {}

  MapServerOptions options;
  MapState state;
  ConnectionLimit connections;
  HostRule hosts;
  GuardedServer server;
  std::thread thread;
  int bound_port = 0;

  std::string url() const {
    // Listening on every interface includes loopback, which is what this
    // machine's own browser can always reach.
    const std::string& a = options.address;
    return "http://" + (a == "0.0.0.0" ? std::string("127.0.0.1") : a) + ":" +
           std::to_string(bound_port) + "/";
  }

  // Runs `change` on the table under the lock, and wakes the streams due
  // when it has news for them.
  template <class Change>
  void publish(Change change) {
    {
      std::lock_guard lock(state.mutex);
      if (!change(state.table)) return;
    }
    state.changed.notify_all();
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
  d.server.set_default_headers(
      {{"X-Content-Type-Options", "nosniff"},
       {"Content-Security-Policy", content_security_policy(d.options.tiles)}});
  d.server.Get(".*", [&d](const httplib::Request& req, httplib::Response& res) {
    serve_get(d.state, req, res);
  });
  d.server.set_payload_max_length(kMaxBodyBytes);
  if (MapControl* control = d.options.control) {
    d.server.Post("/control", [control](const httplib::Request& req, httplib::Response& res) {
      serve_control(*control, req, res);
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
  d.hosts = HostRule{d.options.address, d.bound_port, d.options.allowed_hosts};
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
    std::lock_guard lock(d.state.mutex);
    d.state.stopping = true;
  }
  d.state.changed.notify_all();
  d.state.stopped.notify_all();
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
  impl_->publish([&](AircraftTable& t) {
    return t.keep_position(aircraft, image, received_unix_s, lat, lon);
  });
}

void MapServer::publish_route(std::string_view aircraft, nlohmann::json route) {
  route["from"] = aircraft;
  std::string message = json_line(route);
  impl_->publish([&](AircraftTable& t) { return t.keep_route(aircraft, std::move(message)); });
}

void MapServer::publish_stale(std::string_view aircraft) {
  impl_->publish([&](AircraftTable& t) { return t.mark_stale(aircraft); });
}

void MapServer::forget(std::string_view aircraft) {
  impl_->publish([&](AircraftTable& t) { return t.forget(aircraft); });
}

void MapServer::expire() {
  impl_->publish([](AircraftTable& t) { return t.expire(); });
}

void MapServer::set_left_out(std::uint64_t reports) {
  impl_->publish([&](AircraftTable& t) { return t.set_left_out(reports); });
}

void MapServer::set_replay_status(nlohmann::json status) {
  impl_->publish([&](AircraftTable& t) { return t.set_replay_status(std::move(status)); });
}

void MapServer::publish_command_outcome(const nlohmann::json& outcome) {
  std::string data = json_line(outcome);
  impl_->publish([&](AircraftTable& t) {
    t.keep_command_outcome(std::move(data));
    return true;
  });
}

MapServerCounters MapServer::counters() const {
  MapServerCounters c;
  {
    std::lock_guard lock(impl_->state.mutex);
    c = impl_->state.table.counters();
  }
  c.connections_refused = impl_->connections.refused();
  return c;
}

}  // namespace orbitune::peer
