// Flight logs written live: `orbitune-peer log` hearing a played module,
// stopped by Ctrl-C or killed outright, and `watch --log` beside the JSON it
// prints. Every file is read back by readers that are not ours.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/peer/log/flight_log_readers.h"
#include "tests/peer/support/played_module.h"
#include "tests/peer/support/run_program.h"
#include "tests/support/isolated_network.h"
#include "tests/support/temp_dir.h"
#include "tools/peer/system/peer_socket.h"

namespace orbitune::testing {
namespace {

// How many points the file holds so far, by a mark each format writes once
// per point; for waiting, not for checking (the readers check).
std::size_t marks_in(const std::string& extension, const std::string& path) {
  static const std::map<std::string, std::string> marks = {
      {"gpx", "<trkpt "}, {"kml", "<when>"}, {"csv", "\r\n"}, {"geojson", "\"Feature\""}};
  const std::string text = contents(path);
  const std::string& mark = marks.at(extension);
  std::size_t n = 0;
  for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark, at + 1)) ++n;
  return extension == "csv" && n > 0 ? n - 1 : n;  // the header's line
}

bool wait_for_points(const std::string& extension, const std::string& path, std::size_t n) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < until) {
    if (marks_in(extension, path) >= n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

double unix_seconds(const std::string& iso) {
  std::tm tm{};
  double fraction = 0;
  std::istringstream in(iso);
  in >> std::get_time(&tm, "%Y-%m-%dT%H:%M:%S");
  char dot = 0;
  if (in >> dot && dot == '.') {
    std::string digits;
    std::getline(in, digits, 'Z');
    fraction = std::stod("0." + digits);
  }
  return static_cast<double>(timegm(&tm)) + fraction;
}

// Every point the played module's reports make, heard between `from` and
// `to` by the wall clock.
void expect_played_points(const nlohmann::json& points, double from, double to) {
  for (const auto& p : points) {
    EXPECT_NEAR(p.at("lat").get<double>(), PlayedModule::kLat, 1e-8);
    EXPECT_NEAR(p.at("lon").get<double>(), PlayedModule::kLon, 1e-8);
    EXPECT_NEAR(p.at("alt_m").get<double>(), PlayedModule::kElev, 0.005);
    const double t = unix_seconds(p.at("time").get<std::string>());
    EXPECT_GE(t, std::floor(from)) << p.dump();
    EXPECT_LE(t, to) << p.dump();
  }
}

// A log stopped by Ctrl-C says how many points it wrote and holds exactly
// those; one killed with SIGKILL mid-flight, with no chance to finish
// anything, is still read as it is.
TEST(FlightLogLive, StoppedOrKilledTheFileIsReadInEveryFormat) {
  ORBITUNE_REQUIRE_ISOLATED_NETWORK();
  PlayedModule played;
  ASSERT_TRUE(played.bound());
  for (const int sig : {SIGINT, SIGKILL}) {
    for (const std::string& ext : kLogExtensions) {
      SCOPED_TRACE(ext + (sig == SIGINT ? " Ctrl-C" : " SIGKILL"));
      TempDir dir;
      const std::string path = dir.path() + "/live." + ext;
      const double started = peer::unix_time_now();
      RunningProgram log({ORBITUNE_PEER_BINARY, "log", path, "--request", "127.0.0.2"});
      ASSERT_TRUE(log.wait_for_out("listening on UDP port")) << log.err_so_far();
      ASSERT_TRUE(wait_for_points(ext, path, 8)) << log.err_so_far() << contents(path);
      ProgramRun run;
      if (sig == SIGINT) {
        run = log.interrupt();
        EXPECT_EQ(run.exit_code, 0) << run.err;
      } else {
        ASSERT_EQ(::kill(log.pid(), SIGKILL), 0);
        run = log.wait(20);
      }
      const double ended = peer::unix_time_now();
      const auto reading = read_log(ext, path);
      ASSERT_EQ(reading.complaint, "") << contents(path).substr(0, 2000);
      const auto tracks = tracks_by_sender(reading.found);
      ASSERT_EQ(tracks.size(), 1u) << reading.found.dump().substr(0, 400);
      ASSERT_TRUE(tracks.contains("127.0.0.2:2424"));
      const auto& points = tracks["127.0.0.2:2424"];
      EXPECT_GE(points.size(), 8u);
      expect_played_points(points, started, ended);
      if (sig == SIGINT) {
        EXPECT_NE(run.out.find("log: " + std::to_string(points.size()) +
                               " track points of 1 aircraft in " + path),
                  std::string::npos)
            << run.out;
      }
    }
  }
}

// watch --json and --log in one run: the log holds each report the JSON
// lines show, at the time they say it was received.
TEST(FlightLogLive, WatchLogHoldsWhatWatchJsonPrints) {
  ORBITUNE_REQUIRE_ISOLATED_NETWORK();
  PlayedModule played;
  ASSERT_TRUE(played.bound());
  for (const std::string& ext : kLogExtensions) {
    SCOPED_TRACE(ext);
    TempDir dir;
    const std::string path = dir.path() + "/watch." + ext;
    const ProgramRun run = run_peer_binary(
        {"watch", "--request", "127.0.0.2", "--json", "--count", "12", "--log", path});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    std::vector<nlohmann::json> reports;
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);) {
      auto j = nlohmann::json::parse(line);
      if (j.at("message_id") == 1) reports.push_back(std::move(j));
    }
    ASSERT_GE(reports.size(), 12u);
    EXPECT_NE(run.err.find("log: " + std::to_string(reports.size()) + " track points"),
              std::string::npos)
        << run.err;
    const auto reading = read_log(ext, path);
    ASSERT_EQ(reading.complaint, "");
    const auto points = tracks_by_sender(reading.found).at("127.0.0.2:2424");
    ASSERT_EQ(points.size(), reports.size());
    for (std::size_t i = 0; i < points.size(); ++i) {
      EXPECT_EQ(points[i].at("time"), reports[i].at("received")) << i;
      EXPECT_NEAR(points[i].at("lat").get<double>(), reports[i].at("lat").get<double>(), 5.1e-9);
      EXPECT_NEAR(points[i].at("lon").get<double>(), reports[i].at("lon").get<double>(), 5.1e-9);
      EXPECT_NEAR(points[i].at("alt_m").get<double>(), reports[i].at("elev").get<double>(), 0.0051);
    }
  }
}

// A log that cannot be written ends the program with exit code 1 and the
// reason, rather than going on as if it were being written: a full disk (a
// link to /dev/full, replaced with --force) and a directory that is not
// there, for each command that writes one.
TEST(FlightLogLive, AWriteErrorEndsTheProgramWithTheReason) {
  ORBITUNE_REQUIRE_ISOLATED_NETWORK();
  PlayedModule played;
  ASSERT_TRUE(played.bound());
  TempDir dir;
  const std::string full = dir.path() + "/full.gpx";
  ASSERT_EQ(::symlink("/dev/full", full.c_str()), 0);
  const std::string nowhere = dir.path() + "/no/such/dir/log.csv";
  struct Case {
    std::vector<std::string> args;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {{"log", full, "--force", "--request", "127.0.0.2"}, "cannot write \"" + full},
      {{"log", nowhere, "--request", "127.0.0.2"}, "cannot create \"" + nowhere},
      {{"watch", "--log", full, "--force", "--request", "127.0.0.2", "--json"},
       "cannot write \"" + full},
      {{"export", ORBITUNE_DEMO_CAPTURE, full, "--force"}, "cannot write \"" + full},
      {{"export", ORBITUNE_DEMO_CAPTURE, nowhere}, "cannot create \"" + nowhere},
  };
  for (const Case& c : cases) {
    const ProgramRun run = run_peer_binary(c.args);
    EXPECT_EQ(run.exit_code, 1) << c.args[0] << " " << c.args[1] << ": " << run.err;
    EXPECT_NE(run.err.find(c.reason), std::string::npos) << run.err;
  }
}

}  // namespace
}  // namespace orbitune::testing
