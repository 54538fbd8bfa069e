// The relay's status: a line every few seconds made of the stream's counters
// and each output's own status(), so that a user sees at once whether packets
// come in and where they go.
#include <cstdio>
#include <nlohmann/json.hpp>

#include "tools/common/counted.h"
#include "tools/peer/stream/outputs.h"
#include "tools/peer/stream/position_json.h"

namespace orbitune::peer {

namespace {

class StatusOutput final : public StreamOutput {
 public:
  StatusOutput(std::ostream& out, NamedOutputs outputs, double interval, bool json)
      : out_(out), outputs_(std::move(outputs)), interval_(interval), json_(json) {}

  void on_position(const SourceState&, const PositionPacket&, const PositionImage&,
                   double) override {}
  void on_route(const SourceState&, const RoutePacket&, const FlightPlan*, double) override {}
  void on_stale(const SourceState&, double) override {}

  void tick(const Stream& stream, double now) override {
    if (now < next_) return;
    next_ = now + interval_;
    print(stream, now, false);
  }
  void finish(const Stream& stream, double now) override { print(stream, now, true); }
  std::string status() const override { return count_of(lines_, "status line", "status lines"); }
  nlohmann::json counters() const override { return {{"lines", lines_}}; }

 private:
  std::ostream& out_;
  NamedOutputs outputs_;
  double interval_;
  bool json_;
  double next_ = 0;
  long lines_ = 0;

  void print(const Stream& stream, double now, bool last) {
    const StreamCounters& c = stream.counters();
    const int live = static_cast<int>(stream.live_senders());
    const int aircraft = static_cast<int>(stream.sources().size());
    ++lines_;
    if (json_) {
      nlohmann::json j = {{"elapsed_s", now},
                          {"positions_in", c.positions},
                          {"routes_in", c.routes},
                          {"other_in", c.others + c.oversize},
                          {"senders", aircraft},
                          {"live", live},
                          {"senders_replaced", c.replaced},
                          {"refused_in", c.refused},
                          {"final", last},
                          {"time", utc_timestamp(unix_time_now())}};
      for (const auto& [name, o] : outputs_) j["outputs"][name] = o->counters();
      out_ << json_line(j) << "\n" << std::flush;
      return;
    }
    char head[160];
    std::snprintf(head, sizeof head,
                  "relay %s%.0f s: %ld position and %ld route packets in from %d %s (%d live, "
                  "%d stale)",
                  last ? "ended after " : "", now, c.positions, c.routes, aircraft,
                  aircraft == 1 ? "sender" : "senders", live, aircraft - live);
    out_ << head;
    if (c.refused + c.replaced > 0) {
      out_ << "; new senders: " << c.replaced << " replaced a stale one, " << c.refused
           << " packets of others ignored (--max-senders " << stream.limits().max_senders << ")";
    }
    for (const auto& [name, o] : outputs_) out_ << "; " << name << ": " << o->status();
    out_ << "\n" << std::flush;
  }
};

}  // namespace

std::unique_ptr<StreamOutput> make_status_output(std::ostream& out, NamedOutputs outputs,
                                                 double interval, bool json) {
  return std::make_unique<StatusOutput>(out, std::move(outputs), interval, json);
}

}  // namespace orbitune::peer
