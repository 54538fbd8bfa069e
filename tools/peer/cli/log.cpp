// `orbitune-peer log FILE`: every aircraft heard, written as a flight log in
// the format the file's extension names, while it flies.
#include "tools/peer/cli/flight_log.h"
#include "tools/peer/cli/peer_app.h"
#include "tools/peer/cli/subcommand.h"
#include "tools/peer/stream/stream_source.h"

namespace orbitune::peer {

namespace {

// Registers the `log` subcommand. It takes a required FILE, the shared listening and request
// options, --count, --seconds and --force, and checks the count and seconds against silent ranges.
// When it runs, it passes write_flight_log a writer callback. That callback opens a StreamSource
// built from the parsed options, prints the format that the file's extension names, and runs the
// source into the stream with stop_requested as its stop check. The value write_flight_log returns
// becomes the exit code.
class LogCommand final : public Subcommand {
 public:
  CLI::App* add_to(CLI::App& app) override {
    auto* l = app.add_subcommand(
        "log", "Write every aircraft heard as a flight log: GPX, KML, CSV or GeoJSON");
    l->footer(std::string(kFlightLogHelp) +
              "\nExample: orbitune-peer log --interface eth0 lesson.gpx   (Ctrl-C to stop)");
    with_type(l->add_option("file", file_, "the log to write; its extension chooses the format"),
              "FILE")
        ->required();
    port_ = add_source_options(*l, source_, request_);
    with_type(l->add_option("--count", source_.count, "stop after N position packets"), "N")
        ->check(quiet_range(1, 1e9));
    with_type(l->add_option("--seconds", source_.seconds, "stop after S seconds"), "SECONDS")
        ->check(quiet_range(0.0, 1e9));
    l->add_flag("--force", force_, "replace FILE if it exists");
    return l;
  }

  int run(std::ostream& out, std::ostream& err) override {
    // The --request text becomes the one endpoint the source asks for unicast packets. parse_host
    // puts the option's name in front of any parse error.
    if (!request_.empty()) source_.request_to = {parse_host("--request", request_)};
    // Only whether --port appeared on the command line is recorded here, not its value. port_ is
    // the option that add_source_options returned.
    source_.port_given = port_->count() > 0;
    return write_flight_log(file_, force_, out, err, [&](Stream& stream) {
      StreamSource source(source_, out, err);
      source.open();
      out << "log: writing " << log_format_name(*log_format_of(file_)) << " to " << file_ << "\n"
          << std::flush;
      source.run(stream, stop_requested);
    });
  }

 private:
  StreamSourceOptions source_;
  std::string request_;
  std::string file_;
  bool force_ = false;
  CLI::Option* port_ = nullptr;
};

}  // namespace

std::unique_ptr<Subcommand> make_log_command() {
  return std::make_unique<LogCommand>();
}

}  // namespace orbitune::peer
