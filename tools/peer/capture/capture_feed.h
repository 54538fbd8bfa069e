// A capture played into a stream as if it were being received: the
// datagrams of a pcap file handed over at their recorded spacing (divided by
// the speed), each stamped with its capture time, with no socket at all. The
// map's replay reads it in place of a socket.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "tools/peer/capture/capture_file.h"
#include "tools/peer/capture/replay_schedule.h"
#include "tools/peer/stream/stream_source.h"
#include "tools/peer/system/steady_time.h"

namespace orbitune::peer {

class CaptureFeed final : public DatagramFeed {
 public:
  // The capture is read when opened. Speed as `replay --speed`.
  CaptureFeed(std::string path, double speed);

  // Reads the whole file once to check and measure it; throws
  // std::invalid_argument for a file replay cannot read or one without a
  // UDP datagram.
  void open(std::ostream& notes) override;
  // The next datagram once it is due, with its capture time as its
  // `received_unix_s`; after the last one nothing, ever.
  std::optional<FeedItem> receive(std::uint8_t* buffer, std::size_t size, int timeout_ms) override;
  std::string silence_hint() const override;

  // Safe from any thread.
  bool ended() const { return ended_.load(); }
  // The capture time of the latest datagram handed over (seconds since
  // 1970); that of the first before any.
  double capture_time() const { return capture_time_.load(); }
  double speed() const { return speed_; }
  long datagrams() const { return datagrams_; }  // in the file, once opened

 private:
  std::string path_;
  double speed_;
  ReplaySchedule schedule_;
  std::unique_ptr<CaptureReader> reader_;
  std::optional<CapturedDatagram> next_;  // read, not yet due
  double next_due_ = 0;                   // seconds after open
  SteadyClock::time_point opened_at_;
  long datagrams_ = 0;
  std::atomic<bool> ended_{false};
  std::atomic<double> capture_time_{0};

  void read_next();
};

}  // namespace orbitune::peer
