// orbitune-peer.exe from the 32-bit Windows build of this tree, under Wine,
// against the real module driven by the native emulated host inside the
// private network namespace: what its `watch --json` prints equals what the
// native tool prints in the same run, and the command its `send` builds
// reaches the host as the expected key events, and it hears the group on a
// shared port. Each Wine start costs a second or more, so one host run
// serves every check.
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/peer/parked_aircraft.h"
#include "tests/peer/run_program.h"
#include "tests/support/isolated_network.h"
#include "tests/support/temp_dir.h"

namespace orbitune::peer {
namespace {

using orbitune::testing::ProgramRun;
using orbitune::testing::run_peer_binary;
using orbitune::testing::run_program;
using Json = nlohmann::json;

const std::string kWine32 = std::string(ORBITUNE_SOURCE_DIR) + "/scripts/wine32.sh";
const std::string kWindowsPeer =
    std::string(ORBITUNE_WINDOWS_BUILD_DIR) + "/tools/peer/orbitune-peer.exe";

// Empty when the Windows build and Wine are there; else what is missing.
std::string windows_build_missing() {
  for (const std::string& needed : {kWine32, kWindowsPeer}) {
    if (::access(needed.c_str(), F_OK) != 0)
      return "the Windows runs need " + needed +
             " (build the windows preset; scripts/wine32.sh runs it)";
  }
  return {};
}

ProgramRun run_windows_peer(std::vector<std::string> args) {
  args.insert(args.begin(), {kWine32, kWindowsPeer});
  ProgramRun run = run_program(args);
  // A Windows program ends its lines with CR LF.
  for (std::string* text : {&run.out, &run.err}) std::erase(*text, '\r');
  return run;
}

struct Messages {
  std::vector<Json> positions;
  Json route;  // the last one
};

Messages parse_json_lines(const std::string& text) {
  Messages m;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    const Json j = Json::parse(line);
    if (j.at("message_id") == 2) {
      m.route = j;
    } else {
      EXPECT_EQ(j.at("message_id"), 1) << line;
      m.positions.push_back(j);
    }
  }
  return m;
}

TEST(PeerUnderWine, WatchDecodesWhatTheNativeToolDecodesAndSendSteersTheHost) {
  ORBITUNE_REQUIRE_ISOLATED_NETWORK();
  if (const std::string missing = windows_build_missing(); !missing.empty())
    GTEST_SKIP() << missing;
  // A directory of this run's own: the host's trace is read back.
  const orbitune::testing::TempDir temp;
  const std::string dir = temp.path();
  const std::string scenario = temp.file("scenario.json", kParkedAircraftScenario);
  const std::string trace = dir + "/trace.jsonl";

  ProgramRun host, native_watch;
  std::thread host_thread([&] {
    // About 17 s at the host's rate: Wine's start-up, both watches and the
    // command fit with room to spare.
    host = run_program({ORBITUNE_HOST_PROGRAM, "--module", ORBITUNE_MODULE_FILE, "--scenario",
                        scenario, "--updates", "300", "--workdir", dir, "--trace", trace});
  });
  const std::vector<std::string> watch = {"watch",   "--request", "127.0.0.1", "--json",
                                          "--count", "25",        "--seconds", "12"};
  // Both tools at once, each with its own unicast request: the same run.
  std::thread native_thread([&] { native_watch = run_peer_binary(watch); });
  const ProgramRun windows_watch = run_windows_peer(watch);
  native_thread.join();
  const ProgramRun send =
      run_windows_peer({"send", "127.0.0.1", "--heading", "270", "--altitude", "5000", "--alt-hold",
                        "on", "--hdg-hold", "on", "--com1", "121.90", "--confirm", "5"});
  // Last, with no command left to send: a listener on the protocol port
  // beside the module's socket could be handed a command meant for it. The
  // group's reports (every 20th update) on loopback, joined by address as
  // Windows lets one name an adapter, with the port shared.
  const ProgramRun group = run_windows_peer(
      {"watch", "--interface", "127.0.0.1", "--json", "--count", "2", "--seconds", "8"});
  host_thread.join();
  ASSERT_EQ(host.exit_code, 0) << host.err;
  ASSERT_EQ(native_watch.exit_code, 0) << native_watch.err;
  ASSERT_EQ(windows_watch.exit_code, 0) << windows_watch.err;

  const Messages native = parse_json_lines(native_watch.out);
  const Messages windows = parse_json_lines(windows_watch.out);
  ASSERT_EQ(windows.positions.size(), 25u) << windows_watch.out;
  ASSERT_FALSE(native.positions.empty());
  // Every field of every report, by name, as the native tool decoded the
  // aircraft's (unchanging) reports; the aircraft's identity shows that
  // both decoded this scenario's reports at all.
  EXPECT_EQ(native.positions.front().at("Tailno"), "N42PEER");
  for (const Json& p : windows.positions) {
    ASSERT_EQ(p.size(), native.positions.front().size());
    for (const auto& [key, value] : native.positions.front().items()) {
      EXPECT_EQ(p.at(key), value) << key;
    }
  }
  // 25 reports span at least one route report (every 20th update).
  ASSERT_FALSE(windows.route.is_null()) << windows_watch.out;
  ASSERT_FALSE(native.route.is_null()) << native_watch.out;
  EXPECT_EQ(windows.route, native.route);
  EXPECT_EQ(windows.route.at("points").size(), 2u);
  // The summary goes to standard error with --json, as natively.
  EXPECT_NE(windows_watch.err.find("Summary: 25 position packets"), std::string::npos)
      << windows_watch.err;

  ASSERT_EQ(group.exit_code, 0) << group.err;
  EXPECT_NE(group.err.find("group 239.224.224.1 on 127.0.0.1"), std::string::npos) << group.err;
  const Messages from_group = parse_json_lines(group.out);
  ASSERT_EQ(from_group.positions.size(), 2u) << group.out;
  // Reports of the same aircraft, made after the command was applied.
  const Json& after = from_group.positions.back();
  EXPECT_EQ(after.at("Tailno"), "N42PEER");
  EXPECT_EQ(after.at("lat"), native.positions.front().at("lat"));
  EXPECT_EQ(after.at("lon"), native.positions.front().at("lon"));
  EXPECT_EQ(after.at("altdial"), 5000.0);
  EXPECT_EQ(after.at("hdgdial"), 270.0);
  EXPECT_EQ(after.at("com1freq"), 12190);

  ASSERT_EQ(send.exit_code, 0) << send.err;
  EXPECT_NE(send.out.find("reported altdial 5000, hdgdial 270, hdgst 2, altst 2, com1freq 12190"),
            std::string::npos)
      << send.out;
  expect_keys_in_one_update(trace, kSteerCommandKeys);
}

// NOT YET COVERED: the relay under Wine. When `relay` is on main, add a case
// here that runs `orbitune-peer.exe relay` against the native host with a
// GDL 90 destination on loopback, receives its datagrams in this process and
// decodes them with tests/peer/gdl90_reference.h, as the native relay test
// does.

}  // namespace
}  // namespace orbitune::peer
