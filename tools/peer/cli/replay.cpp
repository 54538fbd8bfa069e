// `orbitune-peer replay`: the datagrams of a capture (one `watch --record`
// made, or any pcap of the link) sent again to one address with their
// original spacing, so that a companion app can be developed and tested with
// no simulator running.
#include <chrono>
#include <cstdio>
#include <thread>

#include "tools/common/counted.h"
#include "tools/peer/capture/capture_file.h"
#include "tools/peer/capture/replay_schedule.h"
#include "tools/peer/cli/peer_app.h"
#include "tools/peer/cli/subcommand.h"
#include "tools/peer/system/peer_socket.h"
#include "tools/peer/system/steady_time.h"

namespace orbitune::peer {

namespace {

// A progress line on stderr this often while sending.
constexpr double kProgressEverySeconds = 5.0;
// The longest a wait lasts before Ctrl-C is looked at again.
constexpr auto kLongestWait = std::chrono::milliseconds(50);

class ReplayCommand final : public Subcommand {
 public:
  CLI::App* add_to(CLI::App& app) override {
    auto* r = app.add_subcommand(
        "replay", "Send the datagrams of a pcap capture again, with their original spacing");
    r->footer(
        "The capture's UDP payloads over IPv4 are sent in file order from one socket to --to,\n"
        "whatever addresses they were recorded with; other frames are skipped and counted.\n"
        "Captures of `watch --record`, and of tshark/tcpdump/Wireshark (pcap or pcapng) on\n"
        "Ethernet, Linux cooked or loopback links, are read. Port 2424 by default: the port an app "
        "listening to the\n"
        "module's group binds. An app that asks for unicast reports binds a port of its own:\n"
        "give that one. Progress goes to stderr every 5 s; Ctrl-C stops between datagrams.\n"
        "Example: orbitune-peer replay docs/captures/ksea-demo.pcap --to 127.0.0.1 --loop");
    with_type(r->add_option("file", file_, "the capture to send (pcap or pcapng)"), "FILE.pcap")
        ->required();
    with_type(r->add_option("--to", to_,
                            "HOST[:PORT] to send to, where the app under development listens "
                            "(port 2424 unless given)"),
              "HOST")
        ->required();
    with_type(r->add_option("--speed", speed_,
                            "play N times faster than recorded, 0.01 to 1000 (default 1)"),
              "N")
        ->check(quiet_range(0.01, 1000.0));
    r->add_flag("--loop", loop_,
                "start again from the first datagram after the last; a pass lasts at least "
                "1 s, however short the recording");
    with_type(r->add_option("--count", count_, "stop after N datagrams sent"), "N")
        ->check(quiet_range(1, 1e12));
    return r;
  }

  int run(std::ostream&, std::ostream& err) override {
    const Endpoint to = parse_host("--to", to_);
    // A first reading checks the whole file and measures it before anything
    // is sent; each pass then reads it again as it goes, so that a capture of
    // any size costs the memory of one frame.
    long datagrams = 0;
    double span = 0;
    CaptureCounts counts;
    {
      CaptureReader reader(file_);
      ReplaySchedule measure(1.0);
      while (const auto d = reader.next()) {
        measure.due(d->time_s);
        ++datagrams;
      }
      span = measure.span();
      counts = reader.counts();
    }
    if (datagrams == 0) {
      throw std::invalid_argument("\"" + file_ + "\": no UDP datagram over IPv4 in its " +
                                  count_of(counts.frames, "frame", "frames"));
    }
    char line[256];
    std::snprintf(line, sizeof line, " over %.1f s from %s to %s", span, file_.c_str(),
                  describe(to).c_str());
    err << "replay: " << count_of(datagrams, "datagram", "datagrams") << line;
    if (counts.skipped() > 0) {
      err << "; skipped " << counts.skipped() << " of " << counts.frames << " frames ("
          << counts.not_ipv4 << " not IPv4, " << counts.not_udp << " not UDP, " << counts.fragments
          << " fragments, " << counts.incomplete << " cut short)";
    }
    err << "\n" << std::flush;

    UdpSender sender(false);
    ReplaySchedule schedule(speed_);
    const SteadyClock::time_point start = SteadyClock::now();
    double next_progress = kProgressEverySeconds;
    long sent = 0, failed = 0, passes = 0;
    std::string first_error;
    bool interrupted = false;
    const auto done = [&] { return interrupted || (count_ > 0 && sent + failed >= count_); };
    while (!done()) {
      ++passes;
      CaptureReader reader(file_);
      long in_pass = 0;
      while (!done()) {
        const auto d = reader.next();
        if (!d) break;
        ++in_pass;
        const double due = schedule.due(d->time_s);
        while (!(interrupted = stop_requested())) {
          const double left = due - seconds_since(start);
          if (left <= 0) break;
          std::this_thread::sleep_for(std::min<SteadyClock::duration>(
              kLongestWait, std::chrono::duration_cast<SteadyClock::duration>(
                                std::chrono::duration<double>(left))));
        }
        if (interrupted) break;
        const auto result = sender.send_to(to, d->payload);
        if (result.sent) {
          ++sent;
        } else if (failed++ == 0) {
          first_error = result.error;
        }
        if (seconds_since(start) >= next_progress) {
          next_progress += kProgressEverySeconds;
          std::snprintf(line, sizeof line, " sent in %.1f s (pass %ld)\n", seconds_since(start),
                        passes);
          err << "replay: " << count_of(sent, "datagram", "datagrams") << line << std::flush;
        }
      }
      // A file emptied since it was measured would make passes of nothing.
      if (!loop_ || in_pass == 0) break;
      schedule.next_pass();
    }

    std::snprintf(line, sizeof line, " to %s in %.1f s, %s%s\n", describe(to).c_str(),
                  seconds_since(start), count_of(passes, "pass", "passes").c_str(),
                  interrupted ? " (interrupted)" : "");
    err << "replay: sent " << count_of(sent, "datagram", "datagrams") << line;
    if (failed > 0) {
      err << "orbitune-peer: " << count_of(failed, "datagram", "datagrams")
          << " could not be sent (" << first_error << ")\n";
      return kExitNetwork;
    }
    return kExitDone;
  }

 private:
  std::string file_;
  std::string to_;
  double speed_ = 1.0;
  bool loop_ = false;
  long long count_ = 0;
};

}  // namespace

std::unique_ptr<Subcommand> make_replay_command() {
  return std::make_unique<ReplayCommand>();
}

}  // namespace orbitune::peer
