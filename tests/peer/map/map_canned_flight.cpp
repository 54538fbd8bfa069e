// Serves the map with a canned flight along the sample plan, for looking at
// the page and for pictures of it. It runs only inside the private network
// namespace (scripts/isolated.sh) and listens on loopback only.
//
//   map_canned_flight [--listen 127.0.0.1:8080] [--seconds N] [--screenshot FILE.png]
//   map_canned_flight --page URL --screenshot FILE.png [--seconds N]
//
// With --screenshot it lets the flight run a few seconds, has headless
// Chromium photograph the page, and exits. With --page it serves nothing and
// photographs a map served elsewhere on loopback (`orbitune-peer map` showing
// a real module's flight, say) after the page has been open N seconds
// (default 3), so the trail has time to grow; --whole-plan then zooms it out
// to the whole flight plan first, as a user would with the zoom buttons.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "tests/peer/map/map_flight.h"
#include "tests/peer/support/headless_browser.h"
#include "tests/support/isolated_network.h"
#include "tools/peer/map/map_server.h"

namespace {

std::atomic<bool> interrupted{false};

int usage() {
  std::cerr << "usage: map_canned_flight [--listen 127.0.0.1:PORT] [--seconds N] "
               "[--screenshot FILE.png]\n"
               "       map_canned_flight --page http://127.0.0.1:PORT/ --screenshot FILE.png "
               "[--seconds N] [--whole-plan]\n";
  return 2;
}

// Headless Chromium photographs the page once the flight has had time to
// draw a trail.
int screenshot(const std::string& url, const std::string& file, double wait_s = 3,
               bool whole_plan = false) {
  orbitune::testing::HeadlessBrowser browser(url);
  if (!browser.ready()) return 1;
  std::this_thread::sleep_for(std::chrono::duration<double>(wait_s));
  if (whole_plan) {
    // The page's own map and layers; following the aircraft would undo the
    // view at the next report.
    browser.evaluate(
        "document.getElementById('follow').checked = false;"
        "map.fitBounds(planLine.getBounds().extend(followed().marker.getLatLng()).pad(0.05),"
        "              {animate: false}); true");
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  const std::string png = browser.screenshot_png();
  std::ofstream out(file, std::ios::binary);
  out << png;
  return !png.empty() && out.good() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  orbitune::peer::MapServerOptions options;
  double seconds = 0;
  std::string shot, page;
  bool whole_plan = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--whole-plan") {
      whole_plan = true;
      continue;
    }
    if (i + 1 >= argc) return usage();
    const std::string v = argv[++i];
    if (a == "--listen") {
      const auto colon = v.rfind(':');
      if (colon == std::string::npos) return usage();
      options.address = v.substr(0, colon);
      options.port = std::atoi(v.c_str() + colon + 1);
    } else if (a == "--seconds") {
      seconds = std::atof(v.c_str());
    } else if (a == "--screenshot") {
      shot = v;
    } else if (a == "--page") {
      page = v;
    } else {
      return usage();
    }
  }
  // Its browser, like its server, must not reach any network but loopback.
  if (const std::string problem = orbitune::testing::network_isolation_problem();
      !problem.empty()) {
    std::cerr << "map_canned_flight: run it through scripts/isolated.sh (" << problem << ")\n";
    return 2;
  }
  if (!page.empty()) {
    if (page.rfind("http://127.", 0) != 0 || shot.empty()) return usage();
    const int result = screenshot(page, shot, seconds > 0 ? seconds : 3, whole_plan);
    std::cerr << (result == 0 ? "screenshot in " + shot : std::string("the screenshot failed"))
              << "\n";
    return result;
  }
  if (options.address.rfind("127.", 0) != 0) {
    std::cerr << "map_canned_flight: listens on loopback only\n";
    return 2;
  }
  ::signal(SIGINT, [](int) { interrupted = true; });
  ::signal(SIGTERM, [](int) { interrupted = true; });

  orbitune::peer::MapServer server(options);
  std::string error;
  if (!server.start(error)) {
    std::cerr << "map_canned_flight: " << error << "\n";
    return 1;
  }
  std::cout << "map at " << server.url() << std::endl;

  const auto plan = orbitune::testing::sample_plan();
  // Thirty times real time, so the whole plan flies by in about two minutes.
  constexpr double kKnots = 160.0, kTimeScale = 30.0;
  const auto start = std::chrono::steady_clock::now();
  std::thread photographer;
  int shot_result = 0;
  std::atomic<bool> shot_done{shot.empty()};
  if (!shot.empty()) {
    photographer = std::thread([&] {
      std::this_thread::sleep_for(std::chrono::seconds(5));
      shot_result = screenshot(server.url(), shot);
      shot_done = true;
    });
  }
  for (long update = 0; !interrupted; ++update) {
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (seconds > 0 && elapsed >= seconds) break;
    if (!shot.empty() && shot_done) break;
    const auto moment = orbitune::testing::along_plan(plan, kKnots, elapsed * kTimeScale);
    orbitune::testing::publish_report(server, "127.0.0.1:2424", moment.report);
    // The module sends its plan every 20th update.
    if (update % 20 == 0)
      server.publish_route("127.0.0.1:2424", orbitune::testing::route_json(plan, moment.cleg));
    std::this_thread::sleep_for(std::chrono::milliseconds(1000 / 18));
  }
  if (photographer.joinable()) photographer.join();
  server.stop();
  if (!shot.empty()) {
    if (shot_result != 0)
      std::cerr << "map_canned_flight: the screenshot failed\n";
    else
      std::cout << "screenshot in " << shot << "\n";
  }
  return shot_result;
}
