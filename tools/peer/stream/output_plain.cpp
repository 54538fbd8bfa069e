// `watch` when standard output is no terminal (or with --plain): lines that
// read well in a log file. One line per sender every interval, and the
// events that a later reader of the log looks for (the first packet, a sender
// going stale and coming back, changed radios, a new flight plan, senders
// refused) as lines of their own when they happen.
#include <cstdio>
#include <map>

#include "tools/common/counted.h"
#include "tools/peer/stream/outputs.h"
#include "tools/peer/stream/peer_view.h"

namespace orbitune::peer {

namespace {

std::string stamp(double now) {
  char text[32];
  std::snprintf(text, sizeof text, "[%6.1f s] ", now);
  return text;
}

std::string seconds(double s) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", s);
  return text;
}

class PlainOutput final : public StreamOutput {
 public:
  PlainOutput(std::ostream& out, double interval) : out_(out), interval_(interval) {}

  void on_position(const SourceState& source, const PositionPacket&, const PositionImage&,
                   double now) override {
    if (source.positions == 1) {
      out_ << "first position packet from " << source.name << " after " << seconds(now) << "\n"
           << std::flush;
      ++lines_;
    } else if (source.positions > 1 && shown_.count(source.from) != 0 &&
               shown_[source.from].stale_shown) {
      out_ << stamp(now) << source.name << " live again\n" << std::flush;
      ++lines_;
    }
    auto& shown = shown_[source.from];
    shown.stale_shown = false;
  }

  void on_route(const SourceState& source, const RoutePacket&, const FlightPlan* completed,
                double) override {
    if (completed == nullptr) return;
    out_ << prefix(source) << format_plan(*completed) << std::flush;
    ++lines_;
  }

  void on_stale(const SourceState& source, double now) override {
    out_ << stamp(now) << source.name << " STALE: no packet for " << seconds(source.age(now))
         << "; last position follows\n"
         << std::flush;
    shown_[source.from].stale_shown = true;
    ++lines_;
  }

  void on_forget(const SourceState& source) override { shown_.erase(source.from); }

  void tick(const Stream& stream, double now) override {
    if (now < next_show_) return;
    // One line an interval for every newcomer the table had no room for,
    // rather than one a newcomer: strangers can send from any number of
    // addresses.
    if (const long refused = stream.counters().refused; refused != refused_shown_) {
      out_ << stamp(now) << refused - refused_shown_ << " messages from new senders ignored: the "
           << stream.limits().max_senders << " senders kept are all live (--max-senders)\n";
      refused_shown_ = refused;
      ++lines_;
    }
    bool any = false;
    for (const auto& [from, source] : stream.sources()) {
      if (!source.last) continue;
      any = true;
      out_ << stamp(now) << prefix(stream, source) << format_aircraft_line(*source.last) << "  age "
           << seconds(source.age(now)) << (source.stale ? " STALE" : "") << "\n";
      auto& shown = shown_[from];
      if (const std::string radios = format_radios_line(*source.last); radios != shown.radios) {
        out_ << "           " << radios << "\n";
        shown.radios = radios;
      }
      ++lines_;
    }
    out_ << std::flush;
    if (any) next_show_ = now + interval_;
  }

  void finish(const Stream&, double) override { out_.flush(); }
  std::string status() const override { return count_of(lines_, "line", "lines"); }
  nlohmann::json counters() const override { return {{"lines", lines_}}; }

 private:
  struct Shown {
    std::string radios;
    bool stale_shown = false;
  };
  std::ostream& out_;
  double interval_;
  double next_show_ = 0;
  long lines_ = 0;
  long refused_shown_ = 0;
  std::map<Endpoint, Shown> shown_;

  // With several senders each line says whose it is.
  static std::string prefix(const Stream& stream, const SourceState& source) {
    return stream.sources().size() > 1 ? source.name + " " : "";
  }
  std::string prefix(const SourceState& source) const {
    return shown_.size() > 1 ? source.name + " " : "";
  }
};

}  // namespace

std::unique_ptr<StreamOutput> make_plain_output(std::ostream& out, double interval) {
  return std::make_unique<PlainOutput>(out, interval);
}

}  // namespace orbitune::peer
