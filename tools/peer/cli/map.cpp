// `orbitune-peer map`: a stream source feeding the live map that browsers open.
#include <charconv>
#include <cstdio>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "tools/peer/cli/json_log.h"
#include "tools/peer/cli/map_replay.h"
#include "tools/peer/cli/mqtt_options.h"
#include "tools/peer/cli/peer_app.h"
#include "tools/peer/cli/subcommand.h"
#include "tools/peer/cli/watch_outputs.h"
#include "tools/peer/map/map_control.h"
#include "tools/peer/map/map_server.h"
#include "tools/peer/stream/stream_source.h"
#include "tools/peer/system/peer_socket.h"

namespace orbitune::peer {

namespace {

// Implements the `map` subcommand. It parses the listen address, tile template, broker and replay
// options, refuses combinations that do not fit, and then builds a MapServer that the stream feeds
// through its attached outputs. With --control, a MapControl is created. Its commands leave by the
// source's socket or, failing that, by a socket of its own bound on first use, and the server
// publishes their outcomes to the pages. With --replay, a capture feeds the source in place of the
// network and supplies the map's clock. After the server starts, the source runs until it stops;
// then the server stops and a summary of counters and output statuses is printed.
constexpr int kDefaultMapPort = 8080;

// ADDRESS[:PORT] with an IPv4 address; port 0 lets the system choose.
void parse_listen(const std::string& text, MapServerOptions& options) {
  // A lambda, so that every failure path throws the same message quoting the whole text.
  const auto problem = [&] {
    return std::invalid_argument("--listen \"" + text +
                                 "\": give ADDRESS:PORT with an IPv4 address and a port of 0 "
                                 "to 65535, e.g. 127.0.0.1:8080");
  };
  std::string address = text;
  int port = kDefaultMapPort;
  if (const auto colon = text.rfind(':'); colon != std::string::npos) {
    address = text.substr(0, colon);
    const char* first = text.data() + colon + 1;
    const char* last = text.data() + text.size();
    const auto [end, error] = std::from_chars(first, last, port);
    if (first == last || error != std::errc() || end != last || port < 0 || port > 65535)
      throw problem();
  }
  // The address part must pass parse_ipv4_literal, so a host name is refused here.
  if (!parse_ipv4_literal(address)) throw problem();
  // Both fields are written only after both parts pass, so a throw leaves the options unchanged.
  options.address = address;
  options.port = port;
}

// Leaflet fills in {z}, {x} and {y}; a template without them would fetch one
// tile over and over.
void check_tiles(const std::string& url) {
  // rfind(prefix, 0) can only match at position 0, so it works as a starts-with test.
  const bool web = url.rfind("http://", 0) == 0 || url.rfind("https://", 0) == 0;
  for (const char* part : {"{z}", "{x}", "{y}"}) {
    // A non-web URL fails on the first placeholder, so every bad template gets this one message.
    if (!web || url.find(part) == std::string::npos) {
      throw std::invalid_argument("--tiles \"" + url +
                                  "\": give an http:// or https:// URL template with {z}, {x} "
                                  "and {y}, e.g. https://tiles.example.org/{z}/{x}/{y}.png");
    }
  }
}

// Values parsed into these members are checked together only in serve, after parsing, because
// several options constrain each other.
class MapCommand final : public Subcommand {
 public:
  CLI::App* add_to(CLI::App& app) override {
    auto* m = app.add_subcommand(
        "map", "Serve a live map of every aircraft and its flight plan to web browsers");
    m->footer(
        "The map page shows every aircraft with its trail, and the followed one's flight plan "
        "and a panel of its altitude, speeds, autopilot and radios; it needs no internet "
        "access. One receive serves every browser that opens it.\n"
        "The map shows every aircraft the stream keeps (see --max-senders), each turned to its "
        "heading with a tag of call sign or tail number, altitude, ground speed and vertical "
        "speed, stale ones "
        "greyed with their age, and a list in the panel to choose the one followed (panel and "
        "flight plan are that aircraft's). Pages follow the module of --request by themselves; "
        "without it the first module heard, and the next one once that one has gone stale (2 s "
        "without a packet). Each aircraft's last 5 minutes of positions (one a second at most) "
        "are kept, so a page opened late shows the whole trail. Each page gets at most " +
        std::to_string(kMapUpdatesPerSecond) +
        " updates a second of each aircraft, the newest; an aircraft stale for 5 minutes is "
        "forgotten.\n"
        "--listen 0.0.0.0:8080 exposes the map to every network this machine is on: anyone who "
        "can reach that port sees where the aircraft are (the page only shows; it sends no "
        "commands unless --control is given). The default serves this machine only.\n"
        "--control lets the page command the followed aircraft: its autopilot, radios, "
        "transponder and altimeter setting, with the same settings and checks as send. The map "
        "prints its address with a secret, http://HOST:PORT/#key=...; only a page opened with "
        "it can command, at most " +
        std::to_string(kControlCommandsPerSecond) +
        " commands a second from one browser and to one aircraft, each logged on standard "
        "error. The secret protects the page, not the port: the module applies any command that "
        "reaches its UDP port 2424, from anyone who can send there.\n"
        "With --replay the map plays a capture (`watch --record`'s, or any pcap of the link) "
        "instead of listening, as if it were being received, with no socket to any module: "
        "the page's replay line shows the capture's own clock and the speed. At the end of "
        "the capture every aircraft stays where it was last, greyed as stale, with its trail "
        "and plan, and the line says \"replay ended\", until Ctrl-C.\n"
        "Example: orbitune-peer map --request HOST, then open http://127.0.0.1:8080/");
    // port_ keeps the --port option so that serve can tell whether it was given.
    port_ = add_source_options(*m, source_, request_);
    add_mqtt_options(*m, mqtt_);
    with_type(m->add_option("--listen", listen_,
                            "serve the map at ADDRESS:PORT (default 127.0.0.1:8080, this machine "
                            "only; port 0: one the system chooses)"),
              "ADDRESS:PORT");
    with_type(
        m->add_option("--tiles", map_.tiles,
                      "draw raster tiles from this URL template with {z}, {x}, {y} instead of "
                      "the built-in map (land, lakes, borders, airports and latitude and "
                      "longitude lines)"),
        "URL");
    with_type(m->add_option("--tiles-attribution", map_.tiles_attribution,
                            "the credit the tiles' licence asks for, shown on the map"),
              "CREDIT");
    with_type(m->add_option("--allow-host", map_.allowed_hosts,
                            "also answer browsers that reach the map by this name (e.g. "
                            "flightsim.local); repeatable. Without it only localhost and the "
                            "addresses listened on are answered, so a web page cannot point a "
                            "name of its own at the map and read it"),
              "NAME");
    m->add_flag("--control", control_,
                "let the page send commands to the aircraft, with the secret the map prints "
                "(the module obeys any command that reaches its port, whoever sends it)");
    m->add_flag("--json", json_, "standard error as JSON objects, one a line");
    with_type(m->add_option("--seconds", source_.seconds, "stop after S seconds"), "SECONDS")
        ->check(quiet_range(0.0, 1e9));
    // The --replay option is kept so that --speed can declare it as needed; CLI11 then refuses
    // --speed given alone.
    auto* replay = with_type(
        m->add_option("--replay", replay_, "play this capture onto the map instead of listening"),
        "FILE.pcap");
    with_type(m->add_option("--speed", speed_,
                            "with --replay: play N times faster than recorded, 0.01 to 1000 "
                            "(default 1)"),
              "N")
        ->check(quiet_range(0.01, 1000.0))
        ->needs(replay);
    return m;
  }

  int run(std::ostream& out, std::ostream& err) override {
    // Without --json, both the map's messages and the --control command lines go to err. With it,
    // the words go to the JSON log stream, while command lines still go to the raw err because
    // they are already JSON objects.
    if (!json_) return serve(out, err, err);
    return run_with_json_log(err, [&](std::ostream& log) { return serve(out, log, err); });
  }

 private:
  StreamSourceOptions source_;
  MapServerOptions map_;
  MqttCliOptions mqtt_;
  std::string request_;
  std::string listen_ = "127.0.0.1:8080";
  std::string replay_;
  double speed_ = 1.0;
  CLI::Option* port_ = nullptr;
  bool control_ = false;
  bool json_ = false;

  // `err` gets what the map says in words; `raw_err` the command lines of
  // --control, which are JSON objects of their own with --json.
  int serve(std::ostream& out, std::ostream& err, std::ostream& raw_err) {
    // These checks throw std::invalid_argument, which run_peer reports with the usage exit code.
    parse_listen(listen_, map_);
    if (!map_.tiles.empty()) check_tiles(map_.tiles);
    // false says the map never publishes; with --mqtt-source, the listed socket options are
    // refused.
    check_mqtt_options(mqtt_, false, {"--request", "--interface", "--port"});
    // A recorded aircraft cannot be commanded, and the addresses a capture
    // names may be those of real modules elsewhere.
    if (!replay_.empty() && (!request_.empty() || !source_.interface_name.empty() ||
                             port_->count() > 0 || !mqtt_.source_url.empty() || control_)) {
      throw std::invalid_argument(
          "--replay plays a capture instead of listening: leave out --request, --interface, "
          "--port, --mqtt-source and --control");
    }
    // The same conversion as log's: one requested endpoint, with the option's name on any error.
    if (!request_.empty()) source_.request_to = {parse_host("--request", request_)};
    source_.port_given = port_->count() > 0;

    // Each requested module is named to the map as one to follow first.
    for (const Endpoint& e : source_.request_to) map_.follow_first.push_back(describe(e));
    // Room for the senders the stream keeps plus each requested module; for example, the default
    // 256 with one --request gives 257.
    map_.max_aircraft = source_.max_senders + source_.request_to.size();
    std::unique_ptr<MapReplay> replay;
    if (!replay_.empty()) {
      // The replay's clock replaces the map's, so time on the map stops when the capture ends.
      replay = make_map_replay(replay_, speed_);
      map_.clock = replay->clock();
    }
    // The source is built before the control callback, which captures it by reference.
    StreamSource source(source_, out, err);
    // Commands leave by the socket the modules report to; a broker's feed
    // has none, so they then leave by one of their own.
    std::optional<UdpSocket> own_socket;
    // Serialises the one-time creation and every use of own_socket across calls of the send
    // callback.
    std::mutex own_socket_mutex;
    std::optional<MapControl> control;
    if (control_) {
      MapControlOptions c;
      c.log = &raw_err;
      c.json_log = json_;
      // Everything this lambda captures lives on serve's stack, and control is declared after all
      // of it, so control is destroyed first.
      c.send = [&](const Endpoint& module, const PositionImage& image) {
        // A true result means the source's socket carried the command; otherwise, as with a broker
        // feed, it falls through to the socket of its own.
        if (source.send_to(module, image.data(), image.size())) return;
        std::lock_guard lock(own_socket_mutex);
        if (!own_socket) {
          own_socket.emplace();
          // Port 0 lets the system pick the local port; binding happens only once, on first use.
          own_socket->bind_port(0);
        }
        own_socket->send_to(module, image.data(), image.size());
      };
      control.emplace(std::move(c));
      // map_.control points into the optional, which stays put until serve returns.
      map_.control = &*control;
    }
    // Built from map_ only now, after the follow list, aircraft limit, clock and control have all
    // been set.
    MapServer server(map_);
    if (control) {
      // Set after the server exists because the callback captures it; each command outcome is
      // published through the server.
      control->on_outcome(
          [&server](const nlohmann::json& outcome) { server.publish_command_outcome(outcome); });
    }
    std::string problem;
    // A failed start, such as a port in use, ends the run with the network exit code before the
    // source is opened.
    if (!server.start(problem)) {
      err << "orbitune-peer: " << problem << " (is another map running? --listen chooses "
          << "another port)\n";
      return kExitNetwork;
    }
    Stream stream;
    OutputOptions outputs;
    outputs.map = &server;
    outputs.map_follows_only = source_.request_to;
    auto attached = make_outputs(outputs, out);
    // With --control, the MapControl is also attached to the stream as an output.
    if (control) attached.push_back(make_control_output(*control));
    for (const auto& o : attached) stream.attach(*o);
    // MapReplay requires attach before source.open().
    if (replay) replay->attach(server, stream, source);
    // Null without --mqtt-source. Otherwise it owns the broker feed the source reads, so it is
    // kept until serve returns.
    const auto broker_source = use_mqtt_source(mqtt_, source, stream, err);
    source.open();
    if (control) {
      // The secret is printed only with --control, as a #key= fragment on the URL.
      out << "map at " << server.url() << "#key=" << control->key()
          << " (open it in a browser; the key lets the page command the aircraft; Ctrl-C ends)\n";
    } else {
      out << "map at " << server.url() << " (open it in a browser; Ctrl-C ends)\n";
    }
    if (map_.address.rfind("127.", 0) != 0) {
      out << "note: listening on " << map_.address << ":" << server.port()
          << ": other machines that reach this one can open the map\n";
    }
    out.flush();
    // The source runs the stream with stop_requested as its stop check; the server is stopped only
    // after that returns.
    source.run(stream, stop_requested);
    server.stop();

    const StreamCounters& c = stream.counters();
    const MapServerCounters served = server.counters();
    // The buffer holds the fixed text and three numbers; snprintf truncates rather than writing
    // past it.
    char line[200];
    std::snprintf(line, sizeof line,
                  "Summary: %ld position packets and %ld route packets in %.1f s; %llu map "
                  "pages opened\n",
                  c.positions, c.routes, source.elapsed(),
                  static_cast<unsigned long long>(served.streams_opened));
    out << line;
    // One status line for each attached output, the control output included.
    for (const auto& o : attached) out << o->status() << "\n";
    if (broker_source) out << "MQTT source: " << broker_source->status() << "\n";
    if (replay) out << replay->summary() << "\n";
    out.flush();
    return kExitDone;
  }
};

}  // namespace

std::unique_ptr<Subcommand> make_map_command() {
  return std::make_unique<MapCommand>();
}

}  // namespace orbitune::peer
