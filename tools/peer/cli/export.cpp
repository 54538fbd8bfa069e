// `orbitune-peer export CAPTURE OUT`: a recorded capture as a flight log,
// through the same stream and writers as a live `log`, each report at the
// time it was captured.
#include "tools/peer/capture/capture_stream.h"
#include "tools/peer/cli/flight_log.h"
#include "tools/peer/cli/peer_app.h"
#include "tools/peer/cli/subcommand.h"

namespace orbitune::peer {

namespace {

class ExportCommand final : public Subcommand {
 public:
  CLI::App* add_to(CLI::App& app) override {
    auto* x = app.add_subcommand(
        "export", "Write the aircraft of a pcap capture as a flight log: GPX, KML, CSV or GeoJSON");
    x->footer(std::string(kFlightLogHelp) +
              "\nEach report's time is the one it was captured at. Captures are read as `replay`\n"
              "reads them.\n"
              "Example: orbitune-peer export docs/captures/ksea-demo.pcap ksea-demo.kml");
    with_type(x->add_option("capture", capture_, "the capture to read (pcap or pcapng)"),
              "CAPTURE.pcap")
        ->required();
    with_type(x->add_option("file", file_, "the log to write; its extension chooses the format"),
              "OUT")
        ->required();
    x->add_flag("--force", force_, "replace OUT if it exists");
    return x;
  }

  int run(std::ostream& out, std::ostream& err) override {
    // The capture is opened first: a name given in the wrong order, or a
    // file that is no capture, creates no log.
    { CaptureReader check(capture_); }
    return write_flight_log(file_, force_, out, err,
                            [&](Stream& stream) { feed_capture(capture_, stream); });
  }

 private:
  std::string capture_;
  std::string file_;
  bool force_ = false;
};

}  // namespace

std::unique_ptr<Subcommand> make_export_command() {
  return std::make_unique<ExportCommand>();
}

}  // namespace orbitune::peer
