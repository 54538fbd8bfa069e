// The map's controls against the real module: the emulated host parks an
// aircraft, `orbitune-peer map --control` asks it for reports, and headless
// Chromium sets the heading bug and the altitude through the page's own
// controls, all on loopback inside the private network namespace. The host's
// trace is the judge of what reached the aircraft: the two commands as their
// key events, and nothing of the requests that had to be refused (no secret,
// a wrong Host, another page's origin).
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>

#include "tests/peer/support/child_process.h"
#include "tests/peer/support/headless_browser.h"
#include "tests/peer/support/http_probe.h"
#include "tests/peer/support/parked_aircraft.h"
#include "tests/support/isolated_network.h"
#include "tools/peer/system/steady_time.h"

namespace orbitune::peer {
namespace {

using orbitune::testing::ChildProcess;
using orbitune::testing::HeadlessBrowser;
using namespace std::chrono_literals;

// The other page's server, a port of its own on loopback in the namespace.
constexpr int kOtherPagePort = 18181;

template <class Predicate>
nlohmann::json wait_for(HeadlessBrowser& browser, const std::string& expression, Predicate ok,
                        std::chrono::seconds limit) {
  const auto deadline = SteadyClock::now() + limit;
  while (SteadyClock::now() < deadline) {
    nlohmann::json s = browser.evaluate(expression);
    if (!s.is_null() && ok(s)) return s;
    std::this_thread::sleep_for(100ms);
  }
  return nullptr;
}

// Types `value` into the control of `setting` and presses its button, as a
// user would.
bool set_on_page(HeadlessBrowser& browser, const std::string& setting, const std::string& value) {
  const std::string id = nlohmann::json("#control-" + setting).dump();
  return browser.evaluate("(() => { const i = document.querySelector(" + id +
                          "); if (!i) return false; i.value = " + nlohmann::json(value).dump() +
                          "; i.form.querySelector('button[type=submit]').click(); return true; "
                          "})()") == true;
}

std::string post(const std::string& host, const std::string& headers, const std::string& body) {
  return "POST /control HTTP/1.1\r\nHost: " + host + "\r\nContent-Type: application/json\r\n" +
         headers + "Content-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

TEST(MapControlEndToEnd, ThePageSteersTheHostAndRefusedRequestsReachNothing) {
  ORBITUNE_REQUIRE_ISOLATED_NETWORK();
  const std::string dir = ::testing::TempDir();
  const std::string scenario = dir + "/map_control_scenario.json";
  const std::string trace = dir + "/map_control_trace.jsonl";
  std::ofstream(scenario) << kParkedAircraftScenario;
  ChildProcess host({ORBITUNE_HOST_PROGRAM, "--module", ORBITUNE_MODULE_FILE, "--scenario",
                     scenario, "--updates", "0", "--workdir", dir, "--trace", trace});
  ASSERT_TRUE(host.started());
  ChildProcess map({ORBITUNE_PEER_BINARY, "map", "--control", "--request", "127.0.0.1", "--listen",
                    "127.0.0.1:0"});
  ASSERT_TRUE(map.wait_for("(open it in a browser", 20000)) << map.output();
  std::smatch printed;
  const std::string said = map.output();
  ASSERT_TRUE(std::regex_search(
      said, printed, std::regex(R"(map at (http://127\.0\.0\.1:(\d+)/)#key=([0-9a-f]{32}) )")))
      << said;
  const std::string url = printed[1], key = printed[3];
  const int port = std::stoi(printed[2]);
  const std::string own_host = "127.0.0.1:" + std::to_string(port);
  const std::string body = R"({"aircraft": "127.0.0.1:2424", "settings": {"heading": 180}})";

  // Refused before anything is sent: the trace below shows none of them.
  EXPECT_EQ(
      testing::http_exchange(static_cast<std::uint16_t>(port), post(own_host, "", body)).status,
      403);
  EXPECT_EQ(testing::http_exchange(static_cast<std::uint16_t>(port),
                                   post("rebound.example:" + std::to_string(port),
                                        "X-Orbitune-Key: " + key + "\r\n", body))
                .status,
            421);
  // Another page, served from another port, posting to the map: with the
  // secret in a header its browser first asks the map (a preflight the map
  // never allows); as a plain form-like post the map sees its origin. Even
  // given the secret, neither gets through.
  std::ofstream(dir + "/other.html") << "<!DOCTYPE html><title>other</title>";
  ChildProcess other_server({"/usr/bin/python3", "-u", "-m", "http.server", "--bind", "127.0.0.1",
                             "--directory", dir, std::to_string(kOtherPagePort)});
  ASSERT_TRUE(other_server.wait_for("Serving HTTP", 10000)) << other_server.output();
  {
    HeadlessBrowser other("http://127.0.0.1:" + std::to_string(kOtherPagePort) + "/other.html");
    ASSERT_TRUE(other.ready());
    const std::string target = nlohmann::json(url + "control").dump();
    const std::string sent_body = nlohmann::json(body).dump();
    ASSERT_TRUE(other.evaluate("window.tried = []; "
                               "fetch(" +
                               target +
                               ", {method: 'POST', headers: {'Content-Type': "
                               "'application/json', 'X-Orbitune-Key': '" +
                               key + "'}, body: " + sent_body +
                               "}).then((r) => tried.push('with key: ' + r.status), "
                               "() => tried.push('with key: blocked')); "
                               "fetch(" +
                               target +
                               ", {method: 'POST', mode: 'no-cors', headers: "
                               "{'Content-Type': 'text/plain'}, body: " +
                               sent_body +
                               "}).then((r) => tried.push('plain: ' + r.type), "
                               "() => tried.push('plain: failed')); true") == true);
    const nlohmann::json tried = wait_for(
        other, "window.tried", [](const auto& t) { return t.size() == 2; }, 20s);
    ASSERT_FALSE(tried.is_null()) << other.evaluate("window.tried").dump();
    EXPECT_NE(std::find(tried.begin(), tried.end(), "with key: blocked"), tried.end()) << tried;
    // The plain one was sent; what the map answered, the page may not read.
    EXPECT_NE(std::find(tried.begin(), tried.end(), "plain: opaque"), tried.end()) << tried;
  }
  other_server.signal(SIGINT);
  other_server.finish(5000);

  // The instructor's page, opened with the secret.
  HeadlessBrowser browser(url + "#key=" + key);
  ASSERT_TRUE(browser.ready());
  const auto controls = wait_for(
      browser,
      "(() => { const s = window.orbituneState; return s && s.aircraft && "
      "document.querySelector('#control-heading') ? s : null; })()",
      [](const auto&) { return true; }, 30s);
  ASSERT_FALSE(controls.is_null()) << "no aircraft or no controls; the map said:\n"
                                   << map.output() << "\nthe host said:\n"
                                   << host.output();
  const auto outcome_of = [&](const std::string& setting) {
    return wait_for(
        browser, "window.orbituneControl.outcomes[" + nlohmann::json(setting).dump() + "]",
        [](const auto& text) {
          const std::string t = text.template get<std::string>();
          return t.starts_with("done") || t == "not reported back" ||
                 (!t.starts_with("pending") && !t.starts_with("sending") && !t.empty());
        },
        20s);
  };
  ASSERT_TRUE(set_on_page(browser, "heading", "270"));
  const nlohmann::json heading = outcome_of("heading");
  ASSERT_TRUE(heading.is_string()) << browser.evaluate("window.orbituneControl").dump();
  EXPECT_TRUE(heading.get<std::string>().starts_with("done")) << heading;
  ASSERT_TRUE(set_on_page(browser, "altitude", "5000"));
  const nlohmann::json altitude = outcome_of("altitude");
  ASSERT_TRUE(altitude.is_string()) << browser.evaluate("window.orbituneControl").dump();
  EXPECT_TRUE(altitude.get<std::string>().starts_with("done")) << altitude;
  // A value the table refuses shows why, in place, and is not sent.
  ASSERT_TRUE(set_on_page(browser, "heading", "400"));
  const nlohmann::json refused = outcome_of("heading");
  ASSERT_TRUE(refused.is_string());
  EXPECT_NE(refused.get<std::string>().find("heading"), std::string::npos) << refused;
  EXPECT_NE(refused.get<std::string>().find("400"), std::string::npos) << refused;

  // The host has had an update or two to drain anything still on its way.
  std::this_thread::sleep_for(500ms);
  host.signal(SIGINT);
  EXPECT_EQ(host.finish(10000), 0) << host.ending() << "\n" << host.output();
  map.signal(SIGINT);
  EXPECT_EQ(map.finish(10000), 0) << map.ending() << "\n" << map.output();
  EXPECT_NE(map.output().find("control: 2 commands sent, 2 reported back, 0 not; refused: 1 "
                              "without the secret, 1 from other pages, 0 over the rate, 1 invalid"),
            std::string::npos)
      << map.output();
  EXPECT_NE(map.output().find("control: 127.0.0.1 commands 127.0.0.1:2424: {\"heading\":\"270\"}"),
            std::string::npos)
      << map.output();

  // Each command is one update's key events; nothing else reached the host.
  std::ifstream lines(trace);
  std::string line;
  nlohmann::json keys = nlohmann::json::array();
  while (std::getline(lines, line)) {
    const nlohmann::json j = nlohmann::json::parse(line);
    if (j.contains("keys") && !j["keys"].empty()) keys.push_back(j["keys"]);
  }
  EXPECT_EQ(keys, nlohmann::json::parse("[[[66042, 270]], [[66124, 5000]]]")) << trace;
}

}  // namespace
}  // namespace orbitune::peer
