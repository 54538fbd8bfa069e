/*
 * Implements MapReplay as a stream output that plays a capture through a CaptureFeed and reports
 * its progress to the map. attach makes the source read from the feed and registers this object on
 * the stream. After that, each tick pushes the file name, speed, capture time and ended flag to
 * the server. The first tick after the feed ends records the steady time, and from then on the
 * handed-out clock stays frozen there.
 */
#include "tools/peer/cli/map_replay.h"

#include <atomic>
#include <filesystem>

#include "tools/peer/capture/capture_feed.h"
#include "tools/peer/stream/position_json.h"
#include "tools/peer/system/steady_time.h"

namespace orbitune::peer {

namespace {

class CaptureReplay final : public MapReplay, public StreamOutput {
 public:
  CaptureReplay(const std::string& path, double speed)
      : feed_(path, speed), name_(std::filesystem::path(path).filename().string()) {}

  std::function<SteadyClock::time_point()> clock() override {
    return [this] {
      // A stored 0 means the capture is still playing, so now() is returned; otherwise the stored
      // tick count is rebuilt into a time point.
      const auto stopped = stopped_at_.load();
      return stopped != 0 ? SteadyClock::time_point(SteadyClock::duration(stopped))
                          : SteadyClock::now();
    };
  }

  void attach(MapServer& server, Stream& stream, StreamSource& source) override {
    server_ = &server;
    stream.attach(*this);
    source.use(feed_);
  }

  void on_position(const SourceState&, const PositionPacket&, const PositionImage&,
                   double) override {}
  void on_route(const SourceState&, const RoutePacket&, const FlightPlan*, double) override {}
  void on_stale(const SourceState&, double) override {}
  void tick(const Stream&, double) override {
    // Only the first tick after the end stores a time, so the clock freezes once and never moves
    // again.
    if (feed_.ended() && stopped_at_.load() == 0)
      stopped_at_ = SteadyClock::now().time_since_epoch().count();
    // Relies on server_, which attach sets.
    server_->set_replay_status({{"file", name_},
                                {"speed", feed_.speed()},
                                {"time", utc_timestamp(feed_.capture_time())},
                                {"ended", feed_.ended()}});
  }
  void finish(const Stream&, double) override {}
  std::string summary() const override {
    return "replay of " + name_ + (feed_.ended() ? ": ended" : ": stopped before its end");
  }
  std::string status() const override { return summary(); }
  nlohmann::json counters() const override { return {{"ended", feed_.ended()}}; }

 private:
  CaptureFeed feed_;
  std::string name_;
  MapServer* server_ = nullptr;
  // SteadyClock ticks of the moment the capture ended; 0 while it plays.
  std::atomic<SteadyClock::rep> stopped_at_{0};
};

}  // namespace

std::unique_ptr<MapReplay> make_map_replay(const std::string& path, double speed) {
  return std::make_unique<CaptureReplay>(path, speed);
}

}  // namespace orbitune::peer
