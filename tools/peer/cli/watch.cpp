// `orbitune-peer watch`: a stream source with the outputs the options choose.
#include <cstdio>
#include <optional>

#include "tools/peer/capture/pcap_recorder.h"
#include "tools/peer/cli/flight_log.h"
#include "tools/peer/cli/mqtt_options.h"
#include "tools/peer/cli/peer_app.h"
#include "tools/peer/cli/subcommand.h"
#include "tools/peer/cli/watch_outputs.h"
#include "tools/peer/log/outputs.h"
#include "tools/peer/stream/peer_view.h"
#include "tools/peer/stream/stream_source.h"
#include "tools/peer/system/console.h"
#include "tools/peer/system/peer_socket.h"

namespace orbitune::peer {

namespace {

class WatchCommand final : public Subcommand {
 public:
  CLI::App* add_to(CLI::App& app) override {
    auto* w = app.add_subcommand("watch", "Show the position and route packets that arrive");
    w->footer(
        "With --json, each line is one message as a JSON object:\n"
        "  position (message_id 1): every field of the 460-byte record by its wire name, in\n"
        "    wire units: lat, lon degrees; elev, msl, agl metres; psi, theta, phi, mvar degrees;\n"
        "    ias knots; gs, tas metres a second; vvifpm feet a minute; alti inches of mercury;\n"
        "    altdial feet; hdgdial degrees; vspeeddial feet a minute; *freq of NAV and COM in\n"
        "    hundredths of a MHz (11850), of ADF in kHz; xpderc the squawk's digits (7700);\n"
        "    set words (acf_set, pos_set, ap_set, rad_set) as numbers.\n"
        "  route (message_id 2): version, nopoints, cleg, segment, segpoints, and points, each\n"
        "    TYPE, NAME, LAT and LON degrees, ELEV, reserved.\n"
        "  both: from, the sender (\"127.0.0.1:2424\"), and received, when it came (UTC,\n"
        "    \"2026-12-12T22:30:00.123Z\").\n"
        "Every key with its unit: docs/peer-json.md.\n"
        "With --mqtt-source the aircraft come from what relays publish to a broker: each is "
        "shown as a sender in 240.0.0.0/4 (standard error names it), and a relay's \"offline\" "
        "makes it stale at once.\n"
        "Example: orbitune-peer watch --request HOST --json | jq 'select(.message_id == 1) | "
        ".psi'");
    port_ = add_source_options(*w, source_, request_);
    add_mqtt_options(*w, mqtt_);
    auto* json =
        w->add_flag("--json", outputs_.json, "print one JSON object per message (shape below)");
    auto* plain = w->add_flag("--plain", outputs_.plain,
                              "print a line every --interval instead of a live panel");
    json->excludes(plain);
    with_type(w->add_option("--interval", outputs_.interval,
                            "seconds between lines with --plain, 0.05 to 3600 (default 1)"),
              "SECONDS")
        ->check(quiet_range(0.05, 3600.0));
    with_type(w->add_option("--count", source_.count, "stop after N position packets"), "N")
        ->check(quiet_range(1, 1e9));
    with_type(w->add_option("--seconds", source_.seconds, "stop after S seconds"), "SECONDS")
        ->check(quiet_range(0.0, 1e9));
    record_option_ = with_type(
        w->add_option("--record", record_,
                      "also write to FILE, as a pcap capture (for tshark, Wireshark and "
                      "`orbitune-peer replay`), every datagram that reaches the socket, decodable "
                      "or not; with --request, only those of the requested module"),
        "FILE");
    log_option_ = with_type(w->add_option("--log", log_,
                                          "also write every aircraft heard to FILE as a flight "
                                          "log, the format chosen by its extension: .gpx, .kml, "
                                          ".csv or .geojson (as `orbitune-peer log --help` says)"),
                            "FILE");
    w->add_flag("--force", force_, "let --record or --log replace a file that exists");
    return w;
  }

  int run(std::ostream& out, std::ostream& err) override {
    if (record_option_->count() > 0 && record_.empty())
      throw std::invalid_argument("--record needs a file name");
    if (log_option_->count() > 0 && log_.empty())
      throw std::invalid_argument("--log needs a file name");
    if (force_ && record_.empty() && log_.empty())
      throw std::invalid_argument("--force replaces the file of --record or --log: give one");
    check_mqtt_options(mqtt_, false, {"--request", "--interface", "--port", "--record"});
    if (!request_.empty()) source_.request_to = {parse_host("--request", request_)};
    source_.port_given = port_->count() > 0;
    outputs_.terminal = stdout_is_panel_terminal();
    // Notes and the summary stay off standard output when it carries JSON.
    std::ostream& notes = outputs_.json ? err : out;

    Stream stream;
    const auto outputs = make_outputs(outputs_, out);
    for (const auto& o : outputs) stream.attach(*o);
    std::unique_ptr<TrackWriter> log_writer;
    std::unique_ptr<StreamOutput> log_output;
    if (!log_.empty()) {
      try {
        log_writer = make_track_writer(log_, force_);
      } catch (const LogWriteError& e) {
        err << "orbitune-peer: " << e.what() << "\n";
        return kExitNetwork;
      }
      log_output = make_log_output(*log_writer);
      stream.attach(*log_output);
    }
    StreamSource source(source_, notes, err);
    const auto broker_source = use_mqtt_source(mqtt_, source, stream, err);
    std::unique_ptr<DatagramTap> recorder;
    if (!record_.empty()) recorder = start_pcap_recording(record_, force_, source_.request_to);
    if (recorder) source.tap(*recorder);
    source.open();
    std::string record_error;
    try {
      source.run(stream, stop_requested);
      if (recorder) recorder->finish();
    } catch (const DatagramTapError& e) {
      record_error = e.what();
    } catch (const LogWriteError& e) {
      record_error = e.what();
    }
    summarise(stream, source, notes);
    if (broker_source) notes << "MQTT source: " << broker_source->status() << "\n" << std::flush;
    if (!record_error.empty()) {
      err << "orbitune-peer: " << record_error << "\n";
      return kExitNetwork;
    }
    if (recorder) notes << recorder->closing_note() << "\n" << std::flush;
    if (log_output) notes << flight_log_note(*log_writer, *log_output) << "\n" << std::flush;

    const long positions = stream.counters().positions;
    if (source_.count > 0 && positions < source_.count) {
      err << "orbitune-peer: " << positions << " of the " << source_.count
          << " position packets asked for with --count arrived\n";
      return kExitTooFew;
    }
    return kExitDone;
  }

 private:
  StreamSourceOptions source_;
  OutputOptions outputs_;
  MqttCliOptions mqtt_;
  std::string request_;
  std::string record_;
  bool force_ = false;
  CLI::Option* port_ = nullptr;
  CLI::Option* record_option_ = nullptr;
  std::string log_;
  CLI::Option* log_option_ = nullptr;

  void summarise(const Stream& stream, const StreamSource& source, std::ostream& summary) const {
    const StreamCounters& c = stream.counters();
    const double total = source.elapsed();
    char line[256];
    std::snprintf(line, sizeof line,
                  "Summary: %ld position packets (%.1f a second) and %ld route packets in %.1f s",
                  c.positions, total > 0 ? c.positions / total : 0.0, c.routes, total);
    summary << line;
    if (!stream.sources().empty()) {
      summary << " from";
      for (const auto& [from, s] : stream.sources()) summary << " " << describe(from);
    }
    summary << "; " << c.others << " other and " << c.oversize << " oversize datagrams";
    if (c.refused + c.replaced > 0) {
      summary << "; " << c.refused << " packets of new senders ignored and " << c.replaced
              << " stale senders replaced, " << stream.limits().max_senders
              << " senders being kept (--max-senders)";
    }
    if (!source_.request_to.empty()) {
      const long n = source.requests_sent();
      summary << "; " << n << (n == 1 ? " request" : " requests") << " sent to "
              << describe(source_.request_to.front());
    }
    summary << "\n";
    for (const auto& [from, s] : stream.sources()) {
      std::snprintf(line, sizeof line, "%s: first packet after %.2f s, last %.1f s ago%s\n",
                    describe(from).c_str(), s.first_packet_s, s.age(total),
                    s.stale ? " (stale)" : "");
      summary << line;
      if (s.last) summary << "Last position: " << format_aircraft_line(*s.last) << "\n";
      if (s.plan) {
        std::snprintf(line, sizeof line, "Flight plan: %d waypoints, active waypoint %d\n",
                      s.plan->nopoints, s.plan->cleg);
        summary << line;
      }
    }
    summary.flush();
  }
};

}  // namespace

std::unique_ptr<Subcommand> make_watch_command() {
  return std::make_unique<WatchCommand>();
}

}  // namespace orbitune::peer
