// `orbitune-peer relay`: one stream source feeding the flight-bag outputs
// (GDL 90, XGPS/XATT, discovered tablets, NMEA 0183 and FLARM) and the MQTT broker, with a status
// line made of their counters.
#include <algorithm>
#include <cstdio>

#include "tools/peer/cli/build_features.h"
#include "tools/peer/cli/json_log.h"
#include "tools/peer/cli/mqtt_options.h"
#include "tools/peer/cli/peer_app.h"
#include "tools/peer/cli/subcommand.h"
#include "tools/peer/flightbag/nmea.h"
#include "tools/peer/flightbag/outputs.h"
#include "tools/peer/flightbag/relay_schedule.h"
#include "tools/peer/flightbag/tablet_discovery.h"
#include "tools/peer/flightbag/xgps.h"
#include "tools/peer/mqtt/outputs.h"
#include "tools/peer/stream/outputs.h"
#include "tools/peer/stream/stream_source.h"
#include "tools/peer/system/peer_socket.h"

namespace orbitune::peer {

namespace {

constexpr std::uint16_t kGdl90Port = 4000;

class RelayCommand final : public Subcommand {
 public:
  CLI::App* add_to(CLI::App& app) override {
    auto* r = app.add_subcommand(
        "relay",
        "Feed flight bags (GDL 90, XGPS/XATT, NMEA 0183 and FLARM) and an MQTT broker from the "
        "modules");
    r->footer(
        "Sources are those of watch: --request for modules at full rate (repeatable, each kept "
        "alive), --interface for every module's group reports (about one a second each), or "
        "--mqtt-source for the aircraft other relays publish to a broker (not the broker of "
        "--mqtt: that would publish what it reads back to itself).\n"
        "GDL 90 and XGPS/XATT describe one aircraft as ownship: the one --ownship names; "
        "without it, the module of the first --request; without --request, the first module "
        "heard, and the next one heard once that one has gone stale (2 s without a packet). "
        "With no fresh packet for 3 s, GDL 90 sends only heartbeats saying the position is not "
        "valid and XGPS/XATT send nothing.\n"
        "Every other aircraft in the stream is traffic: a GDL 90 traffic report and an XGPS "
        "XTRAFFIC sentence each second, under a self-assigned address made from the address "
        "and port it reports from. A GDL 90 target that stops reporting is sent as "
        "extrapolated from 2 s on and dropped after 8 s; XTRAFFIC names only those heard in "
        "the last 2 s.\n"
        "NMEA (--nmea, --nmea-listen, --nmea-serial) is a GPS and a FLARM for the same ownship: "
        "RMC, GGA, GSA, VTG and PGRMZ at --nmea-rate, talker GP, the time of day from the "
        "simulator's UTC clock and the date from this machine's; without a fresh packet for 3 s "
        "they say there is no fix (RMC status V, GGA quality 0, GSA mode 1). With FLARM, PFLAU "
        "each second and a PFLAA of every other aircraft, nearest first, under the same address "
        "as its GDL 90 traffic report, kept and dropped by the same rules.\n"
        "MQTT publishes every aircraft: <prefix><tail>_<address>/position (the JSON of watch "
        "--json, QoS 0, at --mqtt-rate), /route (retained, QoS 1), /status (retained online or "
        "offline; offline after 10 s without packets, and by the broker's last will when the "
        "relay dies). With --mqtt-commands, a JSON object published to <prefix><aircraft>/command "
        "is checked as send --json-file checks one ({\"heading\": 270}) and sent to that "
        "aircraft's module, at most 10 a second per aircraft and 4096 bytes each; a refused one "
        "is answered on <prefix><aircraft>/command/error.\n"
        "Status goes to standard error every --status-interval seconds: packets in, and each "
        "output's frames, destinations and state. With --json every line there is one JSON "
        "object: the status with counters as numbers, everything else as {\"message\": ...}.\n"
        "Example: orbitune-peer relay --request 192.0.2.10 --gdl90 192.0.2.20 --xgps 192.0.2.20 "
        "--nmea-listen 10110");
    port_ = add_listen_options(*r, source_);
    with_type(r->add_option("--request", requests_,
                            "ask the module at HOST[:PORT] for unicast position packets; "
                            "repeat for several modules"),
              "HOST");
    with_type(r->add_option("--gdl90", gdl90_,
                            "send GDL 90 to ADDR[:PORT] (port 4000 unless given), as tablet "
                            "flight bags read it from an ADS-B receiver: heartbeat, ownship, "
                            "geometric altitude, ForeFlight ID and AHRS, and a traffic report "
                            "of every other aircraft; repeatable"),
              "ADDR");
    with_type(r->add_option("--xgps", xgps_,
                            "send the XGPS/XATT sentences of X-Plane-style feeds, and an "
                            "XTRAFFIC sentence of every other aircraft, to ADDR[:PORT] (port "
                            "49002 unless given); repeatable"),
              "ADDR");
    with_type(r->add_option("--nmea", nmea_,
                            "send NMEA 0183 (and FLARM) sentences to ADDR[:PORT] (port 10110 "
                            "unless given), a datagram for each group of sentences; repeatable"),
              "ADDR");
    with_type(r->add_option("--nmea-listen", nmea_listen_,
                            "serve NMEA 0183 (and FLARM) to programs that connect over TCP to "
                            "[ADDR:]PORT (every address of this machine unless ADDR is given): "
                            "16 at once; one that stops reading is dropped"),
              "[ADDR:]PORT");
    auto* serial =
        with_type(r->add_option("--nmea-serial", nmea_serial_,
                                "write NMEA 0183 (and FLARM) to a serial port (/dev/ttyUSB0, "
                                "COM5), or with `pty` to a new pseudo-terminal whose path is "
                                "printed (Linux); what the port cannot take at once is lost and "
                                "counted"),
                  "DEVICE|pty");
    with_type(r->add_option("--baud", baud_,
                            "the serial port's rate: 4800 (default), 9600, 19200, 38400, 57600 "
                            "or 115200")
                  ->needs(serial)
                  ->check(CLI::IsMember({4800, 9600, 19200, 38400, 57600, 115200}).description("")),
              "RATE");
    with_type(r->add_option("--nmea-link", nmea_link_,
                            "with --nmea-serial pty, make PATH a symbolic link to the "
                            "pseudo-terminal (removed at exit), for programs that take a fixed "
                            "device name")
                  ->needs(serial),
              "PATH");
    with_type(r->add_option("--nmea-rate", nmea_rate_,
                            "NMEA position sentences a second, 0.1 to 5 (default 1)"),
              "HZ")
        ->check(quiet_range(0.1, NmeaSchedule::kMaxRateHz));
    auto* flarm = r->add_flag("--flarm", flarm_asked_,
                              "with NMEA, also FLARM's PFLAU and PFLAA sentences of the other "
                              "aircraft (the default)");
    r->add_flag("--no-flarm", no_flarm_, "NMEA without FLARM's sentences")->excludes(flarm);
    r->add_flag("--broadcast", broadcast_,
                "allow a broadcast address of this machine's network as --gdl90, --xgps or "
                "--nmea destination");
    r->add_flag("--discover", discover_,
                "send GDL 90 to every flight bag that announces itself on UDP port 63093 "
                "(the app does so while it looks for a GDL 90 device); at most 32 are "
                "kept, each until quiet for a minute");
    with_type(r->add_option("--ownship", ownship_,
                            "the aircraft to show as ownship: its tail number, or the "
                            "ADDRESS[:PORT] its module reports from (default: the first "
                            "--request's)"),
              "TAIL|ADDRESS[:PORT]");
    with_type(r->add_option("--gdl90-address", participant_,
                            "the self-assigned 24-bit address of the ownship report, in hex "
                            "(default F0A1B2)"),
              "HEX");
    auto* mqtt = with_type(r->add_option("--mqtt", mqtt_.connection.url,
                                         "publish every aircraft to the broker at "
                                         "mqtt://HOST[:PORT] (1883) or mqtts://HOST[:PORT] (TLS, "
                                         "8883)"),
                           "URL");
    if constexpr (!kHasMqttTls) {
      value_unavailable_in_this_build(mqtt, "mqtts://", "TLS to the broker", "OpenSSL");
    }
    add_mqtt_options(*r, mqtt_);
    mqtt_options_.push_back(
        with_type(r->add_option("--mqtt-rate", mqtt_.connection.fleet.position_rate_hz,
                                "position messages a second per aircraft, 0.001 to 100; 0 for "
                                "every packet (default 1)"),
                  "HZ")
            ->check(quiet_range(0.0, 100.0)));
    mqtt_options_.push_back(
        with_type(r->add_option("--mqtt-max-aircraft", mqtt_.connection.fleet.max_aircraft,
                                "aircraft published at once, each on a broker connection of its "
                                "own, 1 to 250 (default 64); past it a new aircraft takes the "
                                "place of one silent for 2 s, or is refused and named in the "
                                "status"),
                  "N")
            // libmosquitto's loop takes no descriptor from 1024 on, and each
            // connection holds three.
            ->check(CLI::Range(1, 250).description("")));
    mqtt_options_.push_back(r->add_flag("--mqtt-commands", mqtt_.connection.commands,
                                        "send commands published to <prefix><aircraft>/command "
                                        "to that aircraft's module"));
    r->add_flag("--json", json_, "status lines as JSON objects");
    with_type(r->add_option("--status-interval", status_interval_,
                            "seconds between status lines, 0.5 to 3600 (default 5)"),
              "SECONDS")
        ->check(quiet_range(0.5, 3600.0));
    with_type(r->add_option("--seconds", source_.seconds, "stop after S seconds"), "SECONDS")
        ->check(quiet_range(0.0, 1e9));
    return r;
  }

  int run(std::ostream& out, std::ostream& err) override {
    (void)out;  // standard output stays free: everything the relay says is status
    if (!json_) return relay(err, err);
    // Every line on standard error is then one JSON object: the status lines
    // as they are, and everything said in words through the log, an error
    // that ends the relay included (rather than left to the plain words of
    // the caller).
    return run_with_json_log(err, [&](std::ostream& log) { return relay(log, err); });
  }

 private:
  // `err` gets what the relay says in words, `status` its status lines.
  int relay(std::ostream& err, std::ostream& status) {
    for (const std::string& r : requests_) source_.request_to.push_back(parse_host("--request", r));
    source_.port_given = port_->count() > 0;
    const bool publisher = !mqtt_.connection.url.empty();
    const bool nmea_wanted = !nmea_.empty() || !nmea_listen_.empty() || !nmea_serial_.empty();
    if (gdl90_.empty() && xgps_.empty() && !discover_ && !publisher && !nmea_wanted)
      throw std::invalid_argument(
          "relay needs at least one output: --gdl90, --xgps, --discover, --nmea, --nmea-listen, "
          "--nmea-serial or --mqtt");
    if (!nmea_link_.empty() && nmea_serial_ != "pty")
      throw std::invalid_argument("--nmea-link needs --nmea-serial pty");
    if (!publisher) {
      for (const CLI::Option* o : mqtt_options_) {
        if (o->count() > 0) throw std::invalid_argument(o->get_name() + " needs --mqtt");
      }
    }
    check_mqtt_options(mqtt_, publisher, {"--request", "--interface", "--port"});

    Gdl90OutputOptions gdl90;
    gdl90.destinations = destinations("--gdl90", gdl90_, kGdl90Port);
    gdl90.broadcast = broadcast_;
    gdl90.discover = discover_;
    if (!participant_.empty()) gdl90.identity.participant_address = parse_participant(participant_);
    FlightBagOutputOptions xgps;
    xgps.destinations = destinations("--xgps", xgps_, xgps::kDefaultPort);
    xgps.broadcast = broadcast_;
    NmeaOutputOptions nmea;
    nmea.destinations = destinations("--nmea", nmea_, nmea::kDefaultPort);
    nmea.broadcast = broadcast_;
    if (!nmea_listen_.empty()) nmea.listen = parse_listen(nmea_listen_);
    nmea.serial = nmea_serial_;
    nmea.baud = baud_;
    nmea.link = nmea_link_;
    nmea.rate_hz = nmea_rate_;
    nmea.flarm = !no_flarm_;
    nmea.ownship_address = gdl90.identity.participant_address;
    if (!ownship_.empty()) {
      gdl90.ownship = xgps.ownship = nmea.ownship = parse_ownship(ownship_);
    } else if (!source_.request_to.empty()) {
      gdl90.ownship.address = xgps.ownship.address = nmea.ownship.address =
          source_.request_to.front().address;
    }

    // Opened before the outputs, so that discovery knows the port the
    // relay's reports arrive at.
    StreamSource source(source_, err, err);
    Stream stream;
    const auto broker_source = use_mqtt_source(mqtt_, source, stream, err);
    source.open();
    gdl90.own_ports = {source.port(), kProtocolPort};

    bool failed = false;
    std::vector<std::unique_ptr<StreamOutput>> outputs;
    NamedOutputs named;
    auto add = [&](std::string name, std::unique_ptr<StreamOutput> o) {
      named.emplace_back(std::move(name), o.get());
      outputs.push_back(std::move(o));
    };
    if (!gdl90.destinations.empty() || discover_) add("GDL 90", make_gdl90_output(gdl90, err));
    if (!xgps.destinations.empty()) add("XGPS", make_xgps_output(xgps, err));
    if (nmea_wanted) add("NMEA", make_nmea_output(nmea, err));
    if (broker_source) named.emplace_back("MQTT source", broker_source.get());
    if (publisher) {
      MqttRelayOptions m{mqtt_.connection, [&](const std::string& why) {
                           err << "orbitune-peer: " << why << "\n";
                           failed = true;
                         }};
      add("MQTT", make_mqtt_output(std::move(m), err));
    }
    outputs.push_back(make_status_output(status, named, status_interval_, json_));

    for (const auto& o : outputs) stream.attach(*o);
    source.run(stream, [&] { return failed || stop_requested(); });
    return failed ? kExitNetwork : kExitDone;
  }

  StreamSourceOptions source_;
  std::vector<std::string> requests_, gdl90_, xgps_, nmea_;
  std::string nmea_listen_, nmea_serial_, nmea_link_;
  int baud_ = 4800;
  double nmea_rate_ = 1.0;
  bool no_flarm_ = false, flarm_asked_ = false;
  bool broadcast_ = false, discover_ = false, json_ = false;
  std::string participant_, ownship_;
  MqttCliOptions mqtt_;
  std::vector<CLI::Option*> mqtt_options_;  // the publisher's own
  double status_interval_ = 5.0;
  CLI::Option* port_ = nullptr;

  std::vector<Endpoint> destinations(const std::string& option,
                                     const std::vector<std::string>& texts,
                                     std::uint16_t default_port) const {
    std::vector<Endpoint> out;
    for (const std::string& text : texts) {
      Endpoint e;
      try {
        e = parse_endpoint(text, default_port);
      } catch (const std::invalid_argument& x) {
        throw std::invalid_argument(option + " " + x.what());
      }
      if (e.port == 0) throw std::invalid_argument(option + " " + text + ": port 0 is no port");
      if (!broadcast_ && is_broadcast_destination(e)) {
        throw std::invalid_argument(option + " " + describe(e) +
                                    " is a broadcast address: every device on that network "
                                    "would receive it; add --broadcast if that is meant");
      }
      out.push_back(e);
    }
    return out;
  }

  // "PORT" or "ADDR:PORT".
  static Endpoint parse_listen(const std::string& text) {
    const bool port_only = text.find(':') == std::string::npos;
    Endpoint e;
    try {
      e = parse_endpoint(port_only ? "0.0.0.0:" + text : text, 0);
    } catch (const std::invalid_argument& x) {
      if (port_only)
        e.port = 0;
      else
        throw std::invalid_argument(std::string("--nmea-listen ") + x.what());
    }
    if (e.port == 0)
      throw std::invalid_argument("--nmea-listen " + text + ": a port of 1 to 65535, or ADDR:PORT");
    return e;
  }

  // A dotted address, with a port or without, is where the module reports
  // from; anything else is a tail number (the packet's field holds 8 bytes).
  static OwnshipChoice parse_ownship(const std::string& text) {
    OwnshipChoice choice;
    const std::string host = text.substr(0, text.rfind(':'));
    if (parse_ipv4_literal(host)) {
      Endpoint e;
      try {
        e = parse_endpoint(text, 0);
      } catch (const std::invalid_argument& x) {
        throw std::invalid_argument(std::string("--ownship ") + x.what());
      }
      choice.address = e.address;
      if (e.port != 0) choice.port = e.port;
      return choice;
    }
    const bool printable = std::all_of(text.begin(), text.end(), [](char c) {
      return static_cast<unsigned char>(c) > 0x20 && static_cast<unsigned char>(c) < 0x7F;
    });
    if (text.empty() || text.size() > 8 || !printable)
      throw std::invalid_argument("--ownship " + text +
                                  ": a tail number of 1 to 8 characters, or ADDRESS[:PORT]");
    choice.tail = text;
    return choice;
  }

  static std::uint32_t parse_participant(const std::string& text) {
    std::size_t used = 0;
    unsigned long value = 0;
    try {
      value = std::stoul(text, &used, 16);
    } catch (const std::exception&) {
      used = 0;
    }
    if (used != text.size() || text.empty() || value == 0 || value > 0xFFFFFF)
      throw std::invalid_argument("--gdl90-address " + text +
                                  ": a 24-bit address in hex, 1 to FFFFFF");
    return static_cast<std::uint32_t>(value);
  }
};

}  // namespace

std::unique_ptr<Subcommand> make_relay_command() {
  return std::make_unique<RelayCommand>();
}

}  // namespace orbitune::peer
