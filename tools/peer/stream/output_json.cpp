// `watch --json`: every position and route message as one JSON object a line,
// with who sent it and when it arrived, for a program rather than a person to
// read. Each line is flushed as it is written, so a reader at the other end
// of a pipe sees a message when it arrives, not when a buffer fills.
#include "tools/peer/stream/outputs.h"
#include "tools/peer/stream/position_json.h"

namespace orbitune::peer {

namespace {

class JsonOutput final : public StreamOutput {
 public:
  explicit JsonOutput(std::ostream& out) : out_(out) {}

  void on_position(const SourceState& source, const PositionPacket&, const PositionImage& image,
                   double) override {
    write(source, position_image_to_json(image.data()));
  }
  void on_route(const SourceState& source, const RoutePacket& packet, const FlightPlan*,
                double) override {
    write(source, route_packet_to_json(packet));
  }
  void on_stale(const SourceState&, double) override {}
  void tick(const Stream&, double) override {}
  void finish(const Stream&, double) override { out_.flush(); }
  std::string status() const override { return std::to_string(lines_) + " JSON lines"; }
  nlohmann::json counters() const override { return {{"lines", lines_}}; }

 private:
  std::ostream& out_;
  long lines_ = 0;

  void write(const SourceState& source, nlohmann::json j) {
    add_receipt(j, source.name, source.received_unix_s);
    out_ << json_line(j) << "\n" << std::flush;
    ++lines_;
  }
};

}  // namespace

std::unique_ptr<StreamOutput> make_json_output(std::ostream& out) {
  return std::make_unique<JsonOutput>(out);
}

}  // namespace orbitune::peer
