// What the tests that run orbitune-peer against the real module share: a
// parked aircraft whose every reported value is known, and the check that a
// command reached the host as its key events.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

namespace orbitune::peer {

// Latitude 47.5 degrees is 5278701.3889 units of 40007000 a circle;
// longitude -122.25 degrees is -(122.25 / 360) * 2^48. Nothing moves, so
// every report is the same and two listeners that start at different
// moments see equal fields.
inline constexpr const char* kParkedAircraftScenario = R"j({
  "aircraft": "static",
  "vars": {"0x47": 5278701.388888889, "0x48": -95584210841326.94, "0x4A": 4500.0,
           "0x56": 123.0, "0x6B": 90.0, "0x6D": 3000.0,
           "0x17": 6224, "0x18": 4992, "0x26": 30464, "0x318": 0.0, "0x7B": 0.0},
  "expressions": {"(A:ATC ID,string)": "N42PEER", "(A:ATC MODEL,string)": "B350",
                  "(A:AIRSPEED INDICATED,knots)": 180.0,
                  "(A:ADF ACTIVE FREQUENCY:1, KHz)": 353.0,
                  "(A:GPS DRIVES NAV1,Bool)": 0},
  "gps": {"active": 1, "waypoints": [
    {"ident": "KSEA", "lat": 47.449, "lon": -122.309, "alt_m": 132.0},
    {"ident": "KPAE", "lat": 47.906, "lon": -122.282, "alt_m": 184.0}]}
})j";

// `send 127.0.0.1 --heading 270 --altitude 5000 --alt-hold on --hdg-hold on
// --com1 121.90`: the update that drained it sent the host exactly these
// events, in the module's step order.
inline const nlohmann::json kSteerCommandKeys =
    nlohmann::json::parse("[[66124, 5000], [66042, 270], [65808, 0], [66106, 0], [65707, 8592]]");

// The host's trace shows `expected` as the key events of one update, and no
// other update sent any.
inline void expect_keys_in_one_update(const std::string& trace_path,
                                      const nlohmann::json& expected) {
  std::ifstream trace(trace_path);
  std::string line;
  int updates_with_keys = 0;
  while (std::getline(trace, line)) {
    const nlohmann::json j = nlohmann::json::parse(line);
    if (!j.contains("keys") || j["keys"].empty()) continue;
    ++updates_with_keys;
    EXPECT_EQ(j["keys"], expected) << line;
  }
  EXPECT_EQ(updates_with_keys, 1) << trace_path;
}

}  // namespace orbitune::peer
