// `orbitune-peer map --replay`: a recorded flight played onto the map with no
// socket to any module, read back from the map's event stream as a browser
// reads it, and compared with the capture itself.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/peer/support/child_process.h"
#include "tests/peer/support/http_probe.h"
#include "tests/peer/support/run_program.h"
#include "tests/support/isolated_network.h"
#include "tools/peer/capture/capture_file.h"
#include "tools/peer/cli/map_replay.h"
#include "tools/peer/map/map_server.h"
#include "tools/peer/map/outputs.h"
#include "tools/peer/stream/datagram.h"
#include "tools/peer/stream/position_json.h"
#include "tools/peer/stream/stream.h"
#include "tools/peer/stream/stream_source.h"
#include "tools/peer/system/steady_time.h"

namespace orbitune::peer {
namespace {

using orbitune::testing::ChildProcess;
using orbitune::testing::HttpConnection;

const std::string kCapture = ORBITUNE_SOURCE_DIR "/docs/captures/ksea-demo.pcap";

bool ended(const std::string& received) {
  for (const auto& s : testing::sse_events(received, "status"))
    if (s.contains("replay") && s["replay"]["ended"] == true) return true;
  return false;
}

TEST(MapReplay, PlaysTheCaptureWithItsOwnTimesAndKeepsTheLastStateAfterItsEnd) {
  ORBITUNE_REQUIRE_ISOLATED_NETWORK();
  // The capture as its own reader sees it: every datagram's time, and of the
  // senders' position reports, each sender's times.
  std::set<std::string> times;
  std::set<std::string> senders;
  double first = 0, last = 0;
  {
    CaptureReader reader(kCapture);
    while (const auto d = reader.next()) {
      if (times.empty()) first = d->time_s;
      last = d->time_s;
      times.insert(utc_timestamp(d->time_s));
      if (d->payload.size() >= 4 && d->payload[0] == kPositionMessageId)
        senders.insert(describe(d->from));
    }
  }
  ASSERT_FALSE(senders.empty());
  constexpr double kSpeed = 10;

  const auto started = SteadyClock::now();
  ChildProcess map({ORBITUNE_PEER_BINARY, "map", "--replay", kCapture, "--speed", "10", "--listen",
                    "127.0.0.1:0"});
  ASSERT_TRUE(map.wait_for("(open it in a browser", 20000)) << map.output();
  EXPECT_NE(map.output().find("replaying "), std::string::npos) << map.output();
  const std::uint16_t port = testing::printed_map_port(map.output());
  ASSERT_NE(port, 0) << map.output();
  const auto opened = testing::open_event_stream(port, "200 OK");
  HttpConnection& events = *opened;
  for (int i = 0; i < 200 && !ended(events.received()); ++i)
    events.read_until("\"ended\":true", 100);
  ASSERT_TRUE(ended(events.received())) << events.received().substr(0, 3000);
  // Played at ten times the recorded pace, not all at once.
  EXPECT_GE(std::chrono::duration<double>(SteadyClock::now() - started).count(),
            (last - first) / kSpeed - 0.05);

  // Every position shown bears the time it was captured at, in order, and
  // comes from a sender of the capture.
  const auto positions = testing::sse_events(events.received(), "position");
  ASSERT_GE(positions.size(), 3u);
  std::string previous;
  for (const auto& p : positions) {
    const std::string received = p["received"];
    EXPECT_TRUE(times.count(received)) << received << " is no time of the capture";
    EXPECT_GE(received, previous);
    previous = received;
    EXPECT_TRUE(senders.count(p["from"].get<std::string>())) << p["from"];
  }
  // The page's replay line: the file, the speed, the capture's clock, and at
  // the end the time of its last datagram.
  const auto statuses = testing::sse_events(events.received(), "status");
  ASSERT_FALSE(statuses.empty());
  for (const auto& s : statuses) {
    ASSERT_TRUE(s.contains("replay")) << s;
    EXPECT_EQ(s["replay"]["file"], "ksea-demo.pcap");
    EXPECT_EQ(s["replay"]["speed"], kSpeed);
    EXPECT_TRUE(times.count(s["replay"]["time"].get<std::string>())) << s;
  }
  EXPECT_EQ(statuses.back()["replay"]["time"], utc_timestamp(last));

  // Well after the end, a page that opens still gets every aircraft where it
  // was last, with its trail.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const auto late = testing::open_event_stream(port, "200 OK");
  late->read_until("event: status", 5000);
  const auto roster = testing::sse_events(late->received(), "roster");
  ASSERT_EQ(roster.size(), 1u) << late->received().substr(0, 2000);
  EXPECT_EQ(roster[0]["aircraft"].size(), senders.size());
  const auto late_positions = testing::sse_events(late->received(), "position");
  ASSERT_FALSE(late_positions.empty());
  EXPECT_EQ(late_positions.back()["received"], positions.back()["received"]);
  EXPECT_FALSE(testing::sse_events(late->received(), "trail").empty());
  EXPECT_TRUE(ended(late->received()));

  map.signal(SIGINT);
  EXPECT_EQ(map.finish(10000), 0) << map.ending() << "\n" << map.output();
  EXPECT_NE(map.output().find("replay of ksea-demo.pcap: ended"), std::string::npos)
      << map.output();
}

// In-process, no socket: every report of the capture reaches the map, and
// once the capture has ended the map's clock (its trails' and its forgetting's)
// stands still, so nothing ages off the map while an instructor talks.
TEST(MapReplay, EveryReportReachesTheMapAndItsClockStopsWhereTheCaptureEnds) {
  long reports = 0;
  {
    CaptureReader reader(kCapture);
    while (const auto d = reader.next())
      if (d->payload.size() >= 4 && d->payload[0] == kPositionMessageId) ++reports;
  }
  const auto replay = make_map_replay(kCapture, 1000);
  const auto clock = replay->clock();
  MapServerOptions options;
  options.clock = clock;
  MapServer server(options);
  Stream stream;
  std::ostringstream notes, err;
  StreamSource source({}, notes, err);
  const auto map_output = make_map_output(server, notes, {});
  stream.attach(*map_output);
  replay->attach(server, stream, source);
  source.open();
  const auto playing = clock();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_GT(clock(), playing) << "the clock runs while the capture plays";

  // 13.9 s of capture at 1000 times: well within a second.
  const auto until = SteadyClock::now() + std::chrono::seconds(1);
  source.run(stream, [&] { return SteadyClock::now() > until; });
  EXPECT_EQ(server.counters().positions, static_cast<std::uint64_t>(reports));
  EXPECT_EQ(replay->summary(), "replay of ksea-demo.pcap: ended");
  const auto ended = clock();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(clock(), ended);
  EXPECT_NE(notes.str().find("replaying "), std::string::npos) << notes.str();
}

TEST(MapReplay, OptionsThatListenOrAPaceWithoutACaptureAreRefused) {
  const struct {
    std::vector<std::string> args;
    const char* says;
  } cases[] = {
      {{"--replay", kCapture, "--request", "127.0.0.1"}, "--replay plays a capture"},
      {{"--replay", kCapture, "--port", "2424"}, "--replay plays a capture"},
      {{"--replay", kCapture, "--interface", "lo"}, "--replay plays a capture"},
      {{"--replay", kCapture, "--control"}, "--replay plays a capture"},
      {{"--speed", "10"}, "--speed"},
      {{"--replay", kCapture, "--speed", "0"}, "--speed"},
      {{"--replay", ORBITUNE_SOURCE_DIR "/README.md"}, "README.md"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {ORBITUNE_PEER_BINARY, "map", "--listen", "127.0.0.1:0"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(c.args.front() + " " + c.args.back());
    const auto run = testing::run_program(argv);
    EXPECT_EQ(run.exit_code, 2) << run.out << run.err;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
  }
}

}  // namespace
}  // namespace orbitune::peer
