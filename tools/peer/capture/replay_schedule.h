// When `replay` sends each datagram of a capture: at its capture time's
// distance from the first, divided by the speed, pass after pass with --loop.
// A pure calculation over capture times, so that odd captures can be checked
// without waiting for them.
#pragma once

namespace orbitune::peer {

// However short its recording, a pass of a loop lasts at least this long: a
// capture whose records share one time (or whose clock stepped back) would
// otherwise be sent again and again with no pause at all.
inline constexpr double kShortestPassSeconds = 1.0;

class ReplaySchedule {
 public:
  explicit ReplaySchedule(double speed) : speed_(speed) {}

  // Seconds after the replay started at which the next datagram of this
  // pass is due, given its capture time; call in file order. A record
  // captured earlier than the one before it (the recorder's clock stepped
  // back) is due together with that one, and the spacing after it is kept.
  double due(double captured_s);
  // The next due() is the first datagram of the next pass. After the last
  // datagram a pass waits one average spacing of its datagrams (a second for
  // one datagram) before the first again, so that the join looks like the
  // rest of the recording; and it lasts at least kShortestPassSeconds.
  void next_pass();

  // Seconds of the capture this pass has covered so far.
  double span() const { return offset_; }

 private:
  double speed_;
  double pass_start_ = 0;  // seconds after the replay started
  double offset_ = 0;      // capture seconds into this pass
  double previous_ = 0;    // the capture time of the pass's latest datagram
  long in_pass_ = 0;       // datagrams of this pass so far
};

}  // namespace orbitune::peer
