#include "tools/peer/map/map_routes.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

#include "tools/peer/map/map_assets.h"
#include "tools/peer/map/map_control.h"
#include "tools/peer/stream/position_json.h"
#include "tools/peer/stream/units.h"
#include "tools/peer/system/steady_time.h"

namespace orbitune::peer {

namespace {

// The page shows "no data" this long after the last position.
constexpr int kNoDataAfterMs = 2000;

constexpr auto kSendEvery = std::chrono::milliseconds(1000 / kMapUpdatesPerSecond);

const MapAsset* find_asset(std::string_view path) {
  if (path == "/") path = "/index.html";
  const auto assets = map_assets();
  const auto it =
      std::find_if(assets.begin(), assets.end(), [&](const MapAsset& a) { return a.path == path; });
  return it == assets.end() ? nullptr : &*it;
}

// httplib copies each piece it is given into a chunk of its own; pieces of
// this size stay in the allocator's reused memory.
bool send_in_pieces(httplib::DataSink& sink, std::string_view bytes) {
  constexpr std::size_t kPiece = 32 * 1024;
  for (std::size_t at = 0; at < bytes.size(); at += kPiece) {
    const std::size_t n = std::min(kPiece, bytes.size() - at);
    if (!sink.write(bytes.data() + at, n)) return false;
  }
  return true;
}

void serve_events(MapState& state, const httplib::Request& req, httplib::Response& res) {
  StreamView view;
  view.brief = req.has_param("follow");
  view.follow = req.get_param_value("follow");
  const std::string since =
      req.has_param("since") ? req.get_param_value("since") : req.get_header_value("Last-Event-ID");
  std::uint64_t resume_from = 0;
  {
    std::lock_guard lock(state.mutex);
    MapServerCounters& counters = state.table.counters();
    if (const auto at = state.table.resume_point(since)) {
      resume_from = *at;
      view.resumed = true;
    }
    if (counters.streams_open >= static_cast<std::uint64_t>(state.options.max_event_streams)) {
      ++counters.streams_refused;
      res.status = 503;
      res.set_content("too many map pages open\n", "text/plain");
      return;
    }
    ++counters.streams_open;
    // A page that reopens its stream to follow another aircraft is no new
    // page.
    ++(view.resumed ? counters.streams_resumed : counters.streams_opened);
  }
  res.set_header("Cache-Control", "no-store");
  res.set_chunked_content_provider(
      "text/event-stream",
      [&state, view = std::move(view), seen = resume_from, first = true,
       written = SteadyClock::time_point{},
       out = std::string()](std::size_t, httplib::DataSink& sink) mutable {
        out.clear();
        {
          std::unique_lock lock(state.mutex);
          if (!first) {
            // At most kMapUpdatesPerSecond writes a second, each with the
            // newest of everything published meanwhile. The pause waits on a
            // signal that only stopping gives, so that publishing wakes only
            // the streams that are due.
            state.stopped.wait_until(lock, written + kSendEvery, [&] { return state.stopping; });
            state.changed.wait_for(lock, state.options.keep_alive,
                                   [&] { return state.stopping || state.table.seq() > seen; });
          }
          if (state.stopping) return false;
          state.table.write_events_after(seen, first && !view.resumed, view, out);
          if (first) view.resumed = false;
          seen = state.table.seq();
        }
        written = SteadyClock::now();
        // The first write also confirms the stream to the browser before
        // anything is published; later ones probe a quiet connection, and a
        // failed write is how a browser that went away is noticed.
        if (out.empty()) out = first ? ": open\n\n" : ": idle\n\n";
        first = false;
        return send_in_pieces(sink, out);
      },
      [&state](bool) {
        std::lock_guard lock(state.mutex);
        --state.table.counters().streams_open;
      });
}

void serve_config(const MapServerOptions& options, httplib::Response& res) {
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
  res.set_content(json_line(config), "application/json");
}

}  // namespace

void serve_get(MapState& state, const httplib::Request& req, httplib::Response& res) {
  // The path arrives percent-decoded and is only ever compared with the
  // fixed names below, so "..", "%2e%2e" and the like simply name nothing.
  if (req.path == "/events") return serve_events(state, req, res);
  if (req.path == "/config.json") return serve_config(state.options, res);
  if (const MapAsset* asset = find_asset(req.path)) {
    res.set_content(asset->bytes.data(), asset->bytes.size(), std::string(asset->content_type));
    return;
  }
  res.status = 404;
  res.set_content("not found\n", "text/plain");
}

void serve_control(MapControl& control, const httplib::Request& req, httplib::Response& res) {
  ControlRequest request;
  request.client = req.remote_addr;
  request.host = req.get_header_value("Host");
  request.origin_count = static_cast<int>(req.get_header_value_count("Origin"));
  if (request.origin_count > 0) request.origin = req.get_header_value("Origin");
  request.key_count = static_cast<int>(req.get_header_value_count(kControlKeyHeader));
  if (request.key_count > 0) request.key = req.get_header_value(kControlKeyHeader);
  request.body = req.body;
  const ControlReply reply = control.handle(request);
  res.status = reply.status;
  res.set_header("Cache-Control", "no-store");
  res.set_content(json_line(reply.body), "application/json");
}

}  // namespace orbitune::peer
