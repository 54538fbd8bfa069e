/*
 * Plays a capture file's UDP datagrams back through the DatagramFeed interface at their recorded
 * spacing. open reads the whole file once, with its own reader and a 1x ReplaySchedule, to count
 * and measure it and fail early. It then opens a second CaptureReader for playback and starts the
 * clock, so open must come before receive. read_next keeps one datagram read ahead, with its due
 * time from schedule_, which applies the speed. ended_ and capture_time_ are atomics, so other
 * threads can read them while receive runs.
 */
#include "tools/peer/capture/capture_feed.h"
#include "tools/common/counted.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace orbitune::peer {

CaptureFeed::CaptureFeed(std::string path, double speed)
    : path_(std::move(path)), speed_(speed), schedule_(speed) {}

void CaptureFeed::open(std::ostream& notes) {
  // Measured first, as `replay` does: a damaged file fails here, before the
  // map shows half of it.
  double span = 0;
  CaptureCounts counts;
  double first_time = 0;
  {
    CaptureReader measure(path_);
    ReplaySchedule schedule(1.0);
    while (const auto d = measure.next()) {
      if (datagrams_++ == 0) first_time = d->time_s;
      schedule.due(d->time_s);
    }
    span = schedule.span();
    counts = measure.counts();
  }
  if (datagrams_ == 0) {
    throw std::invalid_argument("\"" + path_ + "\": no UDP datagram over IPv4 in its " +
                                count_of(counts.frames, "frame", "frames"));
  }
  // capture_time() reports the first datagram's time before anything is handed over.
  capture_time_ = first_time;
  char line[256];
  // "at 1x speed" reads as it is said; "1 times" did not.
  std::snprintf(line, sizeof line, " over %.1f s of %s at %gx speed", span, path_.c_str(), speed_);
  notes << "replaying " << count_of(datagrams_, "datagram", "datagrams") << line;
  if (counts.skipped() > 0)
    notes << "; " << counts.skipped() << " of " << counts.frames << " frames skipped";
  notes << "\n";
  reader_ = std::make_unique<CaptureReader>(path_);
  opened_at_ = SteadyClock::now();
  read_next();
}

void CaptureFeed::read_next() {
  next_ = reader_->next();
  if (next_) {
    next_due_ = schedule_.due(next_->time_s);
  } else {
    ended_ = true;
  }
}

std::optional<FeedItem> CaptureFeed::receive(std::uint8_t* buffer, std::size_t size,
                                             int timeout_ms) {
  const auto deadline = SteadyClock::now() + std::chrono::milliseconds(timeout_ms);
  if (!next_) {
    std::this_thread::sleep_until(deadline);
    return std::nullopt;
  }
  // Due times are offsets from opened_at_, not from the previous call, so a late receive does not
  // push later datagrams back; a due time already past makes sleep_until return at once.
  const auto due = opened_at_ + std::chrono::duration_cast<SteadyClock::duration>(
                                    std::chrono::duration<double>(next_due_));
  if (due > deadline) {
    std::this_thread::sleep_until(deadline);
    return std::nullopt;
  }
  std::this_thread::sleep_until(due);
  FeedItem item;
  // A buffer smaller than the payload gets the first size bytes, marked truncated, with the full
  // length kept in wire_length.
  const std::size_t length = std::min(size, next_->payload.size());
  std::memcpy(buffer, next_->payload.data(), length);
  item.datagram.length = length;
  item.datagram.truncated = length < next_->payload.size();
  item.datagram.wire_length = next_->payload.size();
  item.datagram.from = next_->from;
  item.datagram.to = next_->to;
  item.datagram.received_unix_s = next_->time_s;
  capture_time_ = next_->time_s;
  read_next();
  return item;
}

std::string CaptureFeed::silence_hint() const {
  return "The capture \"" + path_ + "\" has not reached its first datagram.";
}

}  // namespace orbitune::peer
