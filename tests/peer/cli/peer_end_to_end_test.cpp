// orbitune-peer against the real module, loaded and driven by the emulated
// host inside the private network namespace: what `watch --json` prints is
// what the module sampled from a known aircraft, and a command that
// `orbitune-peer send` builds reaches the host as the expected key events.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/peer/support/parked_aircraft.h"
#include "tests/peer/support/run_program.h"
#include "tests/support/isolated_network.h"

namespace orbitune::peer {
namespace {

using orbitune::testing::ProgramRun;
using orbitune::testing::run_peer_binary;
using orbitune::testing::run_program;
using Json = nlohmann::json;

TEST(PeerEndToEnd, WatchShowsWhatTheModuleSampledAndSendSteersTheHost) {
  ORBITUNE_REQUIRE_ISOLATED_NETWORK();
  const std::string dir = ::testing::TempDir();
  const std::string scenario = dir + "/peer_e2e_scenario.json";
  const std::string trace = dir + "/peer_e2e_trace.jsonl";
  std::ofstream(scenario) << kParkedAircraftScenario;

  ProgramRun host;
  std::thread host_thread([&] {
    // About 8 s at the host's rate: time for the watch and the command.
    host = run_program({ORBITUNE_HOST_PROGRAM, "--module", ORBITUNE_MODULE_FILE, "--scenario",
                        scenario, "--updates", "150", "--workdir", dir, "--trace", trace});
  });
  const ProgramRun watch = run_peer_binary(
      {"watch", "--request", "127.0.0.1", "--json", "--count", "30", "--seconds", "6"});
  const ProgramRun send =
      run_peer_binary({"send", "127.0.0.1", "--heading", "270", "--altitude", "5000", "--alt-hold",
                       "on", "--hdg-hold", "on", "--com1", "121.90", "--confirm", "3"});
  host_thread.join();
  ASSERT_EQ(host.exit_code, 0) << host.err;
  ASSERT_EQ(watch.exit_code, 0) << watch.err;

  std::istringstream lines(watch.out);
  std::string line;
  int positions = 0;
  Json route;
  while (std::getline(lines, line)) {
    const Json j = Json::parse(line);
    if (j["message_id"] == 2) {
      route = j;
      continue;
    }
    ASSERT_EQ(j["message_id"], 1) << line;
    ++positions;
    EXPECT_EQ(j["version"], 0x10020310);
    EXPECT_EQ(j["Source"], "FS9");
    EXPECT_EQ(j["Tailno"], "N42PEER");
    EXPECT_EQ(j["ICAO"], "B350");
    EXPECT_NEAR(j["lat"].get<double>(), 47.5, 1e-9);
    EXPECT_NEAR(j["lon"].get<double>(), -122.25, 1e-9);
    // The module converts feet with its own constant: within a millimetre.
    EXPECT_NEAR(j["elev"].get<double>(), 4500.0 * 0.3048, 1e-3);
    EXPECT_EQ(j["psi"], 123.0);
    EXPECT_EQ(j["ias"], 180.0);
    EXPECT_EQ(j["hdgdial"], 90.0);
    EXPECT_EQ(j["altdial"], 3000.0);
    EXPECT_EQ(j["com1freq"], 11850);
    EXPECT_EQ(j["nav1freq"], 11380);
    EXPECT_EQ(j["adf1freq"], 353);
    EXPECT_EQ(j["xpderc"], 7700);
    EXPECT_EQ(j["mfdshow"], 572);  // never commanded: the initial value
    EXPECT_EQ(j["ap_set"], 0xFFFFFFFFu);
    EXPECT_EQ(j["reserved2"], 0);
  }
  EXPECT_EQ(positions, 30);
  // A route report comes every 20th update; 30 packets span at least one.
  ASSERT_FALSE(route.is_null()) << watch.out;
  EXPECT_EQ(route["nopoints"], 2);
  EXPECT_EQ(route["cleg"], 1);
  ASSERT_EQ(route["points"].size(), 2u);
  EXPECT_EQ(route["points"][1]["NAME"], "KPAE");

  ASSERT_EQ(send.exit_code, 0) << send.err;
  EXPECT_NE(send.out.find("reported altdial 5000, hdgdial 270, hdgst 2, altst 2, com1freq 12190"),
            std::string::npos)
      << send.out;
  expect_keys_in_one_update(trace, kSteerCommandKeys);
}

// Runs the host on the scenario for `updates` updates (18 a second) while
// `peer` runs; returns the host's run.
ProgramRun with_host(const std::string& name, int updates, const std::function<void()>& peer) {
  const std::string dir = ::testing::TempDir();
  const std::string scenario = dir + "/" + name + "_scenario.json";
  std::ofstream(scenario) << kParkedAircraftScenario;
  ProgramRun host;
  std::thread host_thread([&] {
    host = run_program({ORBITUNE_HOST_PROGRAM, "--module", ORBITUNE_MODULE_FILE, "--scenario",
                        scenario, "--updates", std::to_string(updates), "--workdir", dir});
  });
  peer();
  host_thread.join();
  return host;
}

TEST(PeerEndToEnd, GroupReportsShowTheModulesAddressAndGoStaleWhenItStops) {
  ORBITUNE_REQUIRE_ISOLATED_NETWORK();
  ProgramRun watch;
  // About 2.2 s of updates; the group gets every 20th.
  const ProgramRun host = with_host("peer_stale", 40, [&] {
    watch = run_peer_binary(
        {"watch", "--interface", "lo", "--plain", "--interval", "0.5", "--seconds", "6"});
  });
  ASSERT_EQ(host.exit_code, 0) << host.err;
  ASSERT_EQ(watch.exit_code, 0) << watch.err;
  // The module's socket is bound to any address; the group's copy carries
  // loopback's address as its source.
  EXPECT_NE(watch.out.find("first position packet from 127.0.0.1:2424"), std::string::npos)
      << watch.out;
  const auto stale = watch.out.find("127.0.0.1:2424 STALE: no packet for 2.");
  ASSERT_NE(stale, std::string::npos) << watch.out;
  // Lines after that still show the last position, marked stale, with its age.
  const std::string after = watch.out.substr(stale);
  EXPECT_NE(after.find("47.50000\u00B0 N"), std::string::npos) << after;
  EXPECT_NE(after.find(" STALE\n"), std::string::npos) << after;
  EXPECT_NE(watch.out.find("(stale)"), std::string::npos) << watch.out;  // the summary
}

TEST(PeerEndToEnd, ConfirmSeesModesHoldsAndRememberedValuesReportedBack) {
  ORBITUNE_REQUIRE_ISOLATED_NETWORK();
  ProgramRun watch, send;
  const ProgramRun host = with_host("peer_confirm", 110, [&] {
    // Once the module reports, it is also listening for commands.
    watch = run_peer_binary(
        {"watch", "--request", "127.0.0.1", "--json", "--count", "3", "--seconds", "5"});
    send = run_peer_binary({"send", "127.0.0.1", "--ap", "on", "--hdg-hold", "on", "--mach", "0.78",
                            "--baro", "30.10", "--xpdr-mode", "alt", "--mfd-mode", "map", "--com2",
                            "118.025", "--confirm", "3"});
  });
  ASSERT_EQ(host.exit_code, 0) << host.err;
  ASSERT_EQ(watch.exit_code, 0) << watch.err;
  ASSERT_EQ(send.exit_code, 0) << send.err;
  EXPECT_NE(send.err.find("--com2 118.025 goes on the wire as 118.02"), std::string::npos)
      << send.err;
  for (const char* echo : {"alti 30.1", "speeddial 0.78", "fdmode 2", "speedismach 1", "hdgst 2",
                           "mfdmode 2", "com2freq 11802", "xpdermode 3"}) {
    EXPECT_NE(send.out.find(echo), std::string::npos) << echo << "\n" << send.out;
  }
}

}  // namespace
}  // namespace orbitune::peer
