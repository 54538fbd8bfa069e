// The page's controls in headless Chromium against the map's server in this
// process, which stands in for the module: the test decides which reports
// carry a command back, so the page's "done" and its "not reported back" are
// both seen, and a radio swap is checked byte for byte.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "protocol/little_endian.h"
#include "tests/peer/map/map_flight.h"
#include "tests/peer/support/headless_browser.h"
#include "tests/support/isolated_network.h"
#include "tools/peer/map/map_control.h"
#include "tools/peer/map/map_server.h"
#include "tools/peer/system/steady_time.h"

namespace orbitune::peer {
namespace {

using orbitune::testing::HeadlessBrowser;
using namespace std::chrono_literals;

using orbitune::testing::kA;
constexpr auto kConfirmWithin = 2s;

class MapControlBrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ORBITUNE_REQUIRE_ISOLATED_NETWORK();
    MapControlOptions c;
    c.confirm_within = kConfirmWithin;
    c.send = [this](const Endpoint&, const PositionImage& image) {
      std::lock_guard lock(mutex);
      sent.push_back(image);
    };
    control = std::make_unique<MapControl>(c);
    MapServerOptions o;
    o.address = "127.0.0.1";
    o.port = 0;
    o.control = control.get();
    server = std::make_unique<MapServer>(o);
    control->on_outcome([this](const nlohmann::json& j) { server->publish_command_outcome(j); });
    std::string error;
    ASSERT_TRUE(server->start(error)) << error;
    report(testing::sample_report(47.5, -122.3, 90.0f));
    browser = std::make_unique<HeadlessBrowser>(server->url() + "#key=" + control->key());
    ASSERT_TRUE(browser->ready());
  }
  void TearDown() override {
    browser.reset();
    server.reset();
  }

  // What the module would do with a report: the page and the control see it.
  void report(const PositionPacket& p) {
    testing::publish_report(*server, kA, p);
    control->on_position(kA, p);
  }

  // The text beside the control of `setting` once `ok` holds of it.
  template <class Predicate>
  std::string outcome_once(const std::string& setting, Predicate ok) {
    const auto deadline = SteadyClock::now() + 20s;
    std::string text;
    while (SteadyClock::now() < deadline) {
      const nlohmann::json t =
          browser->evaluate("(() => { const e = document.getElementById('outcome-" + setting +
                            "'); return e ? e.className + '|' + e.textContent : null; })()");
      if (t.is_string()) {
        text = t.get<std::string>();
        if (ok(text)) return text;
      }
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << setting << " never showed what was awaited; last: " << text;
    return text;
  }

  bool press(const std::string& selector) {
    return browser->evaluate("(() => { const e = document.querySelector('" + selector +
                             "'); if (!e) return false; e.click(); return true; })()") == true;
  }
  bool type_and_set(const std::string& setting, const std::string& value) {
    return browser->evaluate("(() => { const i = document.getElementById('control-" + setting +
                             "'); if (!i) return false; i.value = '" + value +
                             "'; i.form.querySelector('button[type=submit]').click(); "
                             "return true; })()") == true;
  }
  std::size_t sent_count() {
    std::lock_guard lock(mutex);
    return sent.size();
  }

  std::unique_ptr<MapControl> control;
  std::unique_ptr<MapServer> server;
  std::unique_ptr<HeadlessBrowser> browser;
  std::mutex mutex;
  std::vector<PositionImage> sent;
};

TEST_F(MapControlBrowserTest, PendingThenDoneOrNotReportedBackAndASwapOfTheLastReport) {
  const auto has = [](const char* part) {
    return [part](const std::string& t) { return t.find(part) != std::string::npos; };
  };
  // The followed aircraft is known to the page once its controls can act.
  const auto deadline = SteadyClock::now() + 30s;
  while (SteadyClock::now() < deadline &&
         browser->evaluate("!!(window.orbituneState && window.orbituneState.aircraft && "
                           "document.getElementById('control-heading'))") != true) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(type_and_set("heading", "270"));
  outcome_once("heading", has("pending|pending: hdgdial 270"));
  ASSERT_EQ(sent_count(), 1u);
  PositionPacket p = testing::sample_report(47.5, -122.3, 90.0f);
  p.hdgdial = 270.0f;
  report(p);
  outcome_once("heading", has("done|done in"));

  // Never carried back: after the wait, red, as `send --confirm` gives up.
  ASSERT_TRUE(type_and_set("altitude", "12345"));
  outcome_once("altitude", has("pending|"));
  // The control's clock is the steady one: the wait is waited out.
  std::this_thread::sleep_for(kConfirmWithin);
  control->expire();
  outcome_once("altitude", has("not-reported|not reported back"));

  // A swap: one command, active from the last report's standby and back.
  p.com1freq = 11850;
  p.com1sfreq = 12190;
  report(p);
  const auto shown_by = SteadyClock::now() + 20s;
  while (SteadyClock::now() < shown_by &&
         browser->evaluate("window.orbituneMap.followed().full?.com1sfreq === 12190") != true) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(press("#swap-com1"));
  outcome_once("com1", has("pending|pending: "));
  // One command, and nothing else sent from the page: the swap button is
  // no submit button of the form it sits in, whose empty value the map
  // would refuse.
  const nlohmann::json commands = browser->evaluate("window.orbituneControl.commands");
  ASSERT_TRUE(commands.is_array());
  EXPECT_EQ(commands.size(), 3u) << commands.dump();
  for (const auto& c : commands) EXPECT_NE(c["state"], "refused") << c.dump();
  std::lock_guard lock(mutex);
  ASSERT_EQ(sent.size(), 3u);
  const PositionImage& swap = sent.back();
  EXPECT_EQ(load_le_i32(&swap[position_offset::com1freq]), 12190);
  EXPECT_EQ(load_le_i32(&swap[position_offset::com1sfreq]), 11850);
}

}  // namespace
}  // namespace orbitune::peer
