// The fleet load run, kept working: a few seconds of a small fleet must reach
// the map's browsers and the relay's GDL 90 receiver and print its table.
// Nothing about speed is asserted here; only that the figures were measured.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "tests/peer/support/run_program.h"
#include "tests/support/isolated_network.h"

namespace orbitune::testing {
namespace {

// The last line of the output that is a JSON object.
nlohmann::json summary_of(const std::string& out) {
  std::istringstream lines(out);
  std::string line;
  nlohmann::json last;
  while (std::getline(lines, line)) {
    if (!line.empty() && line[0] == '{') last = nlohmann::json::parse(line, nullptr, false);
  }
  return last;
}

TEST(FleetLoad, SmallFleetReachesEveryBrowserAndTheFlightBagAndPrintsTheTable) {
  ORBITUNE_REQUIRE_ISOLATED_NETWORK();
  const ProgramRun run = run_program(
      {ORBITUNE_FLEET_LOAD, "--seconds", "3", "--modules", "5", "--browsers", "2", "--json"});
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  for (const char* heading : {"CPU ms/1000 pk", "orbitune-peer map (", "orbitune-peer relay (",
                              "player (its sending thread)", "map events per browser:",
                              "latency packet sent -> event read", "GDL 90 from the relay:"})
    EXPECT_NE(run.out.find(heading), std::string::npos) << heading << " missing from\n" << run.out;

  const nlohmann::json s = summary_of(run.out);
  ASSERT_TRUE(s.is_object()) << run.out;
  EXPECT_TRUE(s["ok"].get<bool>());
  // 5 modules at 18 a second for 3 s: about 270 packets, nearly all of them
  // received by both peers (the last few may still be on their way).
  const long sent = s["packets_sent_total"].get<long>();
  EXPECT_GT(sent, 150);
  EXPECT_GT(s["map_positions_received"].get<long>(), sent * 9 / 10);
  EXPECT_GT(s["relay_positions_received"].get<long>(), sent * 9 / 10);
  ASSERT_EQ(s["browsers"].size(), 2u);
  for (const auto& b : s["browsers"]) {
    EXPECT_GT(b["events"].get<long>(), 0) << s.dump();
    EXPECT_GT(b["positions"].get<long>(), 0) << s.dump();
  }
  // Latency is measured from the marker the events carry back: a packet can
  // only be read after it was sent, and on loopback well within a second.
  EXPECT_GT(s["latency_samples"].get<long>(), 0);
  EXPECT_GE(s["latency_ms"]["p50"].get<double>(), 0.0);
  EXPECT_LT(s["latency_ms"]["p50"].get<double>(), 1000.0);
  // With five aircraft, one is the ownship and the others are traffic.
  EXPECT_GT(s["gdl90"]["ownship"].get<long>(), 0) << s.dump();
  EXPECT_GT(s["gdl90"]["traffic"].get<long>(), 0) << s.dump();
  // Each peer's memory was read from /proc while it ran.
  for (const char* peer : {"map", "relay"})
    EXPECT_GT(s["processes"][peer]["rss_kb_last"].get<long>(), 0) << peer;
}

TEST(FleetLoad, RefusesOptionsOutOfRange) {
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"--modules", "0"},
                                             {"--modules", "2001"},
                                             {"--modules", "2.5"},
                                             {"--browsers", "0"},
                                             {"--rate", "0"},
                                             {"--seconds", "x"},
                                             {"--seconds"},
                                             {"--colour", "blue"}}) {
    std::vector<std::string> argv{ORBITUNE_FLEET_LOAD};
    argv.insert(argv.end(), args.begin(), args.end());
    const ProgramRun run = run_program(argv);
    EXPECT_EQ(run.exit_code, 2) << args.front();
    EXPECT_NE(run.err.find("usage: fleet_load"), std::string::npos) << args.front() << run.err;
  }
}

}  // namespace
}  // namespace orbitune::testing
