// Headless Chromium for the map's tests: one browser with a fresh profile,
// driven over the DevTools protocol on a pipe (--remote-debugging-pipe), so the
// debugger opens no port of its own. Every wait is bounded.
#pragma once

#include <sys/types.h>

#include <nlohmann/json.hpp>
#include <string>

namespace orbitune::testing {

class HeadlessBrowser {
 public:
  // Opens `url` in a new browser; a failure to start fails the test.
  explicit HeadlessBrowser(const std::string& url);
  // Closes the browser, ends whatever of it is left, and deletes its profile.
  ~HeadlessBrowser();
  HeadlessBrowser(const HeadlessBrowser&) = delete;
  HeadlessBrowser& operator=(const HeadlessBrowser&) = delete;

  bool ready() const { return !session_.empty(); }
  // The value of a JavaScript expression in the page, as JSON; null when it
  // threw or the browser did not answer.
  nlohmann::json evaluate(const std::string& expression);
  // The page as drawn, as PNG bytes; empty on failure.
  std::string screenshot_png();

 private:
  // The reply's "result", or null after an error or `timeout_ms` of silence.
  nlohmann::json call(const std::string& method, const nlohmann::json& params, bool in_page = false,
                      int timeout_ms = 20000);

  pid_t pid_ = -1;
  int to_browser_ = -1;
  int from_browser_ = -1;
  std::string profile_;
  std::string session_;
  int next_id_ = 1;
  std::string unread_;
};

}  // namespace orbitune::testing
