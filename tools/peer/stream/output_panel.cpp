// `watch` on a terminal: one panel redrawn in place, showing the latest
// sender's aircraft, the counts and the flight plan, so a person can keep an
// eye on a flight without it scrolling away. It draws on the tick, not per
// datagram: at the host's rate a redraw a message would flicker and cost
// more than the terminal can show.
#include <cstdio>

#include "tools/common/counted.h"
#include "tools/peer/stream/outputs.h"
#include "tools/peer/stream/peer_view.h"

namespace orbitune::peer {

namespace {

// Waypoint rows under the aircraft: with the panel's 15 lines the whole
// picture stays within a 24-line terminal.
constexpr std::size_t kPlanRows = 5;
constexpr double kRedrawSeconds = 0.2;

class PanelOutput final : public StreamOutput {
 public:
  explicit PanelOutput(std::ostream& out) : out_(out) {}

  void on_position(const SourceState&, const PositionPacket&, const PositionImage&,
                   double) override {}
  void on_route(const SourceState&, const RoutePacket&, const FlightPlan*, double) override {}
  void on_stale(const SourceState&, double) override {}

  void tick(const Stream& stream, double now) override {
    if (now < next_draw_) return;
    draw(stream, now);
    next_draw_ = now + kRedrawSeconds;
  }

  void finish(const Stream& stream, double now) override { draw(stream, now); }
  std::string status() const override { return count_of(frames_, "frame", "frames"); }
  nlohmann::json counters() const override { return {{"frames", frames_}}; }

 private:
  std::ostream& out_;
  double next_draw_ = 0;
  long frames_ = 0;

  void draw(const Stream& stream, double now) {
    const SourceState* s = stream.latest();
    const StreamCounters& c = stream.counters();
    char line[160];
    std::string block;
    if (s == nullptr) {
      std::snprintf(line, sizeof line, "waiting for position packets... %.0f s\n", now);
      block = line;
    } else {
      // The header says first whether what follows is live.
      std::snprintf(line, sizeof line, "%-21s %-5s last packet %.1f s ago\n",
                    describe(s->from).c_str(), s->stale ? "STALE" : "live", s->age(now));
      block = line;
      if (stream.sources().size() > 1) {
        std::snprintf(line, sizeof line, "(%zu senders; showing the latest)\n",
                      stream.sources().size());
        block += line;
      }
      if (s->last) block += format_aircraft_block(*s->last);
    }
    std::snprintf(line, sizeof line, "Received  %ld position, %ld route packets in %.1f s\n",
                  c.positions, c.routes, now);
    block += line;
    if (s != nullptr && s->plan) block += format_plan(*s->plan, kPlanRows);
    // Home and clear rather than moving up by the lines drawn: a line that a
    // narrow terminal wrapped would leave stale rows behind.
    out_ << "\033[H\033[J" << block << std::flush;
    ++frames_;
  }
};

}  // namespace

std::unique_ptr<StreamOutput> make_panel_output(std::ostream& out) {
  return std::make_unique<PanelOutput>(out);
}

}  // namespace orbitune::peer
