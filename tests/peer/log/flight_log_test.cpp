// Flight logs without sockets: the log file that is a complete document after
// every change, the four writers read back after every record by readers
// that are not ours, and `export` of recorded captures compared with what
// `watch --json` prints for the same datagrams.
#include <pcap/pcap.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/peer/log/flight_log_readers.h"
#include "tests/peer/support/pcap_fixture.h"
#include "tests/peer/support/run_program.h"
#include "tests/support/temp_dir.h"
#include "tools/peer/capture/capture_stream.h"
#include "tools/peer/capture/pcap_packets.h"
#include "tools/peer/log/log_file.h"
#include "tools/peer/log/outputs.h"
#include "tools/peer/stream/outputs.h"
#include "tools/peer/stream/position_json.h"

namespace orbitune::peer {
namespace {

using orbitune::testing::contents;
using orbitune::testing::kLogExtensions;
using orbitune::testing::read_log;
using orbitune::testing::run_peer_binary;
using orbitune::testing::TempDir;
using orbitune::testing::tracks_by_sender;

// ---- the file that is always complete -----------------------------------

TEST(LogFile, HoldsTheWholeDocumentAfterEveryChange) {
  // Each step changes the model the test keeps beside the file; after every
  // step the file must be that document, followed by nothing but blanks.
  struct Model {
    std::vector<std::array<std::string, 3>> sections;  // opening, body, closing
    std::string document() const {
      std::string d = "<log>";
      for (const auto& s : sections) d += s[0] + s[1] + s[2];
      return d + "</log>";
    }
  };
  TempDir dir;
  const std::string path = dir.path() + "/log.xml";
  LogFile file(path, false, "<log>", "</log>");
  Model model;
  // The pieces hold no line breaks, so the file less its blank lines (the
  // room kept after sections, and after the end) must be the document.
  const auto check = [&](const std::string& step) {
    std::string on_disk = contents(path);
    EXPECT_LE(file.size(), on_disk.size()) << step;
    std::erase(on_disk, '\n');
    EXPECT_EQ(on_disk, model.document()) << step;
  };
  check("created");
  const auto add = [&](const std::string& o, const std::string& c) {
    model.sections.push_back({o, "", c});
    EXPECT_EQ(file.add_section(o, c), model.sections.size() - 1);
    check("section " + o);
  };
  const auto append = [&](std::size_t i, const std::string& b) {
    model.sections[i][1] += b;
    file.append(i, b);
    check("append " + b);
  };
  const auto close_with = [&](std::size_t i, const std::string& c) {
    model.sections[i][2] = c;
    file.set_closing(i, c);
    check("closing " + c);
  };
  add("<a>", "</a>");
  append(0, "1");
  add("<b>", "</b>");
  append(1, "2");
  append(0, "3");  // an earlier section grows: the later one moves
  close_with(0, "<plan>long plan</plan></a>");
  append(1, "4");
  close_with(0, "</a>");  // shorter: blanks stay at the end
  append(0, "5");
  add("<c>", "</c>");
  append(2, "6");
  append(1, "7");
}

// Reports of the first of two aircraft, whose track is followed by the
// other's: without room kept after the first track, each report would write
// the whole second track again, and the bytes written would grow with the
// square of the reports.
TEST(LogFile, ARecordOfAnEarlierSectionDoesNotRewriteTheLaterOnes) {
  TempDir dir;
  const std::string path = dir.path() + "/two.gpx";
  LogFile file(path, false, "<gpx>", "</gpx>");
  const std::size_t first = file.add_section("<trk>", "</trk>");
  const std::size_t second = file.add_section("<trk>", "</trk>");
  const std::string point(100, 'p');
  for (int i = 0; i < 2000; ++i) file.append(second, point);  // a long later track
  const std::size_t before = file.bytes_written();
  for (int i = 0; i < 2000; ++i) file.append(first, point);
  const std::size_t written = file.bytes_written() - before;
  // Each record once, and the later track a few times as the room grows.
  EXPECT_LT(written, 2000 * point.size() + 8 * 2000 * point.size()) << written;
  std::string on_disk = contents(path);
  std::erase(on_disk, '\n');
  EXPECT_EQ(on_disk, "<gpx><trk>" + std::string(200000, 'p') + "</trk><trk>" +
                         std::string(200000, 'p') + "</trk></gpx>");
}

TEST(LogFile, RefusesAnExistingFileUnlessToldToReplaceIt) {
  TempDir dir;
  const std::string path = dir.file("kept.gpx", "precious");
  EXPECT_THROW(LogFile(path, false, "<a>", "</a>"), std::invalid_argument);
  EXPECT_EQ(contents(path), "precious");
  LogFile replaced(path, true, "<a>", "</a>");
  EXPECT_EQ(contents(path), "<a></a>");
  EXPECT_THROW(LogFile(dir.path() + "/no/such/dir/x.gpx", true, "", ""), LogWriteError);
}

TEST(LogText, NamesFromTheNetworkBecomePrintableAscii) {
  struct Case {
    std::string field;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {std::string("N172SP\0\0", 8), "N172SP"},
      {"DAL 12  ", "DAL 12"},  // padding blanks go
      {std::string("A\x01\xe9\xff"
                   "B\0",
                   6),
       "A???B"},                 // control and non-ASCII bytes
      {"12345678", "12345678"},  // a full field has no terminator
  };
  for (const Case& c : cases) {
    EXPECT_EQ(printable_text(c.field.data(), std::min<std::size_t>(c.field.size(), 8)), c.logged)
        << c.field;
  }
  EXPECT_EQ(xml_escaped("a<b>&\"c'"), "a&lt;b&gt;&amp;&quot;c&apos;");
  EXPECT_EQ(fixed_number(47.450000, 8), "47.45");
  EXPECT_EQ(fixed_number(-0.000000001, 8), "0");
  EXPECT_EQ(fixed_number(1e20, 2), "100000000000000000000");
}

// ---- every format, read back after every record ---------------------------

TEST(TrackWriters, EveryFormatIsReadAfterEveryRecordWithOneTrackPerAircraft) {
  // Two aircraft whose reports interleave, one with a name that needs
  // escaping in XML and quoting in CSV, and a plan arriving mid-flight.
  TrackOwner a{"127.0.0.1:2424", "D&<\"1,", "N1", "C172"};
  TrackOwner b{"127.0.0.2:2424", "TWO", "N2", "PA28"};
  FlightPlan plan;
  plan.nopoints = 2;
  plan.cleg = 1;
  plan.points.resize(2);
  std::snprintf(plan.points[0].NAME, sizeof plan.points[0].NAME, "KSEA");
  plan.points[0].LAT = 47.45f;
  plan.points[0].LON = -122.31f;
  std::snprintf(plan.points[1].NAME, sizeof plan.points[1].NAME, "K&<>");
  plan.points[1].LAT = 47.9f;
  plan.points[1].LON = -122.28f;

  for (const std::string& ext : kLogExtensions) {
    SCOPED_TRACE(ext);
    TempDir dir;
    const std::string path = dir.path() + "/flight." + ext;
    const auto writer = make_track_writer(path, false);
    std::map<std::string, std::vector<TrackPoint>> written;
    for (int i = 0; i < 6; ++i) {
      const TrackOwner& owner = i % 3 == 1 ? b : a;
      TrackPoint p;
      p.time_unix_s = 1797000000.125 + i;
      p.lat_deg = (owner.sender == b.sender ? -33.9 : 47.5) + i * 0.001;
      p.lon_deg = 151.2 - i * 0.002;
      p.alt_m = 100.25 + i;
      p.gs_mps = 50.5;
      p.heading_deg_true = 359.99;
      writer->point(owner, p);
      written[owner.sender].push_back(p);
      if (i == 3) writer->plan(a, plan);

      const auto reading = read_log(ext, path);
      ASSERT_EQ(reading.complaint, "") << "after record " << i << ":\n" << contents(path);
      const auto tracks = tracks_by_sender(reading.found);
      ASSERT_EQ(tracks.size(), written.size()) << reading.found.dump();
      for (const auto& [sender, points] : written) {
        ASSERT_TRUE(tracks.contains(sender)) << sender;
        const auto& read = tracks[sender];
        ASSERT_EQ(read.size(), points.size()) << sender;
        for (std::size_t k = 0; k < points.size(); ++k) {
          EXPECT_NEAR(read[k]["lat"].get<double>(), points[k].lat_deg, 1e-8);
          EXPECT_NEAR(read[k]["lon"].get<double>(), points[k].lon_deg, 1e-8);
          EXPECT_NEAR(read[k]["alt_m"].get<double>(), points[k].alt_m, 0.005);
          EXPECT_EQ(read[k]["time"], utc_timestamp(points[k].time_unix_s));
        }
      }
    }
    const auto found = read_log(ext, path).found;
    if (ext == "gpx" || ext == "kml") {
      EXPECT_TRUE(found["tracks"].contains(a.title())) << found["tracks"].dump();
    } else {
      EXPECT_EQ(found["tracks"][a.sender][0]["callsign"], a.callsign);
    }
    if (ext == "kml") {
      EXPECT_EQ(found["waypoints"], nlohmann::json({"KSEA", "K&<>"}));
    }
  }
}

// The stream hands a plan to its outputs only when it changes, so a plan that
// arrives before the aircraft's first report must not be lost, and a later
// change replaces it.
TEST(LogOutput, APlanHeardBeforeTheFirstReportIsLoggedAndAChangeReplacesIt) {
  const auto plan_of = [](std::vector<std::string> names) {
    FlightPlan plan;
    plan.nopoints = static_cast<std::int32_t>(names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
      RoutePoint w;
      std::snprintf(w.NAME, sizeof w.NAME, "%s", names[i].c_str());
      w.LAT = 47.0f + static_cast<float>(i);
      w.LON = -122.0f;
      plan.points.push_back(w);
    }
    return plan;
  };
  PositionImage report{};
  apply_json_to_position_image(
      {{"message_id", 1}, {"lat", 47.5}, {"lon", -122.3}, {"elev", 900.0}, {"CallSign", "EARLY"}},
      report.data());
  const Endpoint from{0x7F000001, 2424};
  TempDir dir;
  const std::string path = dir.path() + "/plan.kml";
  const auto writer = make_track_writer(path, false);
  const auto output = make_log_output(*writer);
  Stream stream;
  stream.attach(*output);
  double now = 0;
  const auto send = [&](const std::vector<std::uint8_t>& bytes) {
    now += 0.05;
    stream.feed(bytes.data(), bytes.size(), false, from, now, 1797000000.0 + now);
  };
  for (const auto& m : route_messages(plan_of({"KSEA", "KPAE"}))) send(m);
  send({report.begin(), report.end()});
  auto reading = read_log("kml", path);
  ASSERT_EQ(reading.complaint, "");
  EXPECT_EQ(reading.found["waypoints"], nlohmann::json({"KSEA", "KPAE"}));

  for (const auto& m : route_messages(plan_of({"KBFI"}))) send(m);
  send({report.begin(), report.end()});
  reading = read_log("kml", path);
  ASSERT_EQ(reading.complaint, "");
  EXPECT_EQ(reading.found["waypoints"], nlohmann::json({"KBFI"}));
  EXPECT_EQ(tracks_by_sender(reading.found)["127.0.0.1:2424"].size(), 2u);
}

TEST(TrackWriters, AnUnknownExtensionNamesTheFourFormats) {
  TempDir dir;
  for (const std::string name : {"flight.txt", "flight", "flight.gpx.bak", "flight.json"}) {
    try {
      make_track_writer(dir.path() + "/" + name, false);
      ADD_FAILURE() << name << " was accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(".gpx, .kml, .csv or .geojson"), std::string::npos)
          << e.what();
    }
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/" + name)) << name;
  }
  EXPECT_EQ(log_format_of("LESSON.GPX"), LogFormat::gpx);
}

// ---- export of recordings -------------------------------------------------

// What `watch --json` prints for every position report of a capture, fed
// through the same stream with each datagram's capture time.
std::vector<nlohmann::json> watch_json_of(const std::string& capture) {
  Stream stream;
  std::ostringstream lines;
  const auto json = make_json_output(lines);
  stream.attach(*json);
  feed_capture(capture, stream);
  std::vector<nlohmann::json> reports;
  std::istringstream in(lines.str());
  for (std::string line; std::getline(in, line);) {
    auto j = nlohmann::json::parse(line);
    if (j["message_id"] == 1) reports.push_back(std::move(j));
  }
  return reports;
}

// Compares a log read back with the reports of watch --json, by sender.
void expect_same_points(const nlohmann::json& tracks, const std::vector<nlohmann::json>& reports,
                        bool has_speed) {
  std::map<std::string, std::vector<const nlohmann::json*>> by_sender;
  for (const auto& r : reports) by_sender[r.at("from")].push_back(&r);
  ASSERT_EQ(tracks.size(), by_sender.size()) << tracks.dump().substr(0, 400);
  for (const auto& [sender, expected] : by_sender) {
    SCOPED_TRACE(sender);
    ASSERT_TRUE(tracks.contains(sender));
    const auto& read = tracks.at(sender);
    ASSERT_EQ(read.size(), expected.size());
    for (std::size_t i = 0; i < read.size(); ++i) {
      const nlohmann::json& r = *expected[i];
      EXPECT_EQ(read[i].at("time"), r.at("received")) << i;
      EXPECT_NEAR(read[i].at("lat").get<double>(), r.at("lat").get<double>(), 5.1e-9) << i;
      EXPECT_NEAR(read[i].at("lon").get<double>(), r.at("lon").get<double>(), 5.1e-9) << i;
      EXPECT_NEAR(read[i].at("alt_m").get<double>(), r.at("elev").get<double>(), 0.0051) << i;
      if (has_speed) {
        EXPECT_NEAR(read[i].at("speed_mps").get<double>(), r.at("gs").get<double>(), 0.0051) << i;
        const double course = read[i].at("course_deg").get<double>();
        const double off = std::remainder(course - r.at("psi").get<double>(), 360.0);
        EXPECT_NEAR(off, 0.0, 0.0051) << i << ": course " << course;
      }
    }
  }
}

TEST(Export, TheDemoCaptureInEveryFormatHoldsWhatWatchJsonDecodes) {
  const auto reports = watch_json_of(ORBITUNE_DEMO_CAPTURE);
  ASSERT_GT(reports.size(), 100u);
  for (const std::string& ext : kLogExtensions) {
    SCOPED_TRACE(ext);
    TempDir dir;
    const std::string out = dir.path() + "/ksea." + ext;
    const auto run = run_peer_binary({"export", ORBITUNE_DEMO_CAPTURE, out});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_NE(run.out.find(std::to_string(reports.size()) + " track points of 1 aircraft"),
              std::string::npos)
        << run.out;
    const auto reading = read_log(ext, out);
    ASSERT_EQ(reading.complaint, "");
    // KML's track has no place for speed or course.
    expect_same_points(tracks_by_sender(reading.found), reports, ext != "kml");
    if (ext == "kml") {
      EXPECT_EQ(reading.found["waypoints"], nlohmann::json({"KSEA", "KPAE", "KBVS", "KBLI"}));
    }
  }
}

// The demo capture with a second aircraft: every datagram sent again from
// 127.0.0.2, its positions 0.1 degree further north and its call sign its
// own, interleaved with the first's.
std::string two_aircraft_capture(const TempDir& dir) {
  const CaptureFile demo = read_capture_file(ORBITUNE_DEMO_CAPTURE);
  std::vector<orbitune::testing::PcapRecord> records;
  const auto frame = [](const Endpoint& from, const Endpoint& to,
                        const std::vector<std::uint8_t>& payload) {
    const auto header = ipv4_udp_header(from, to, payload.size());
    std::vector<std::uint8_t> bytes(header.begin(), header.end());
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    return bytes;
  };
  for (const CapturedDatagram& d : demo.datagrams) {
    records.push_back({d.time_s, frame(d.from, d.to, d.payload), 0});
    std::vector<std::uint8_t> second = d.payload;
    if (second.size() == kPositionPacketBytes && second[0] == 1) {
      auto fields = position_image_to_json(second.data());
      apply_json_to_position_image(
          {{"lat", fields["lat"].get<double>() + 0.1}, {"CallSign", "SECOND"}}, second.data());
    }
    records.push_back({d.time_s + 0.001, frame(Endpoint{0x7F000002, 2424}, d.to, second), 0});
  }
  std::string path = dir.path() + "/two.pcap";
  orbitune::testing::write_pcap(path, DLT_RAW, records);
  return path;
}

TEST(Export, ARecordingOfTwoAircraftGivesTwoTracksInEveryFormat) {
  TempDir dir;
  const std::string capture = two_aircraft_capture(dir);
  const auto reports = watch_json_of(capture);
  for (const std::string& ext : kLogExtensions) {
    SCOPED_TRACE(ext);
    const std::string out = dir.path() + "/two." + ext;
    const auto run = run_peer_binary({"export", capture, out});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_NE(run.out.find("of 2 aircraft"), std::string::npos) << run.out;
    const auto reading = read_log(ext, out);
    ASSERT_EQ(reading.complaint, "");
    const auto tracks = tracks_by_sender(reading.found);
    ASSERT_EQ(tracks.size(), 2u) << reading.found["tracks"].dump().substr(0, 300);
    expect_same_points(tracks, reports, ext != "kml");
    if (ext == "gpx" || ext == "kml") {
      std::vector<std::string> names;
      for (const auto& [name, points] : reading.found["tracks"].items()) names.push_back(name);
      EXPECT_NE(std::find(names.begin(), names.end(), "SECOND (N172OT) from 127.0.0.2:2424"),
                names.end());
    }
    if (ext == "kml") {
      EXPECT_EQ(reading.found["waypoints"].size(), 8u) << "a plan for each aircraft";
    }
  }
}

TEST(Export, RefusesWhatItCannotWriteAndLeavesFilesAlone) {
  TempDir dir;
  const std::string kept = dir.file("kept.gpx", "precious");
  const std::string not_capture = dir.file("notes.pcap", "not a capture");
  struct Case {
    std::vector<std::string> args;
    std::string message;
    std::string not_created;
  };
  const std::vector<Case> cases = {
      {{"export", ORBITUNE_DEMO_CAPTURE, dir.path() + "/out.txt"},
       ".gpx, .kml, .csv or .geojson",
       dir.path() + "/out.txt"},
      {{"export", ORBITUNE_DEMO_CAPTURE, kept}, "--force", ""},
      {{"export", not_capture, dir.path() + "/out.kml"}, "notes.pcap", dir.path() + "/out.kml"},
      {{"export", dir.path() + "/out.gpx", ORBITUNE_DEMO_CAPTURE},
       "out.gpx",
       dir.path() + "/out.gpx"},  // the two names the wrong way round
  };
  for (const Case& c : cases) {
    const auto run = run_peer_binary(c.args);
    EXPECT_EQ(run.exit_code, 2) << c.args[2];
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    if (!c.not_created.empty()) {
      EXPECT_FALSE(std::filesystem::exists(c.not_created));
    }
  }
  EXPECT_EQ(contents(kept), "precious");
  const auto forced = run_peer_binary({"export", ORBITUNE_DEMO_CAPTURE, kept, "--force"});
  EXPECT_EQ(forced.exit_code, 0) << forced.err;
  EXPECT_EQ(read_log("gpx", kept).complaint, "");
}

}  // namespace
}  // namespace orbitune::peer
