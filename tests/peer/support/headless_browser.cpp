#include "tests/peer/support/headless_browser.h"
#include "tools/peer/system/steady_time.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace orbitune::testing {

using peer::SteadyClock;

namespace {

constexpr const char* kChromium = "/usr/bin/chromium";

int milliseconds_until(SteadyClock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

std::string from_base64(std::string_view text) {
  std::string out;
  unsigned bits = 0;
  int count = 0;
  for (const char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z')
      v = c - 'A';
    else if (c >= 'a' && c <= 'z')
      v = c - 'a' + 26;
    else if (c >= '0' && c <= '9')
      v = c - '0' + 52;
    else if (c == '+')
      v = 62;
    else if (c == '/')
      v = 63;
    else
      continue;  // padding
    bits = (bits << 6) | static_cast<unsigned>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xFF));
    }
  }
  return out;
}

}  // namespace

HeadlessBrowser::HeadlessBrowser(const std::string& url) {
  if (::access(kChromium, X_OK) != 0) {
    ADD_FAILURE() << kChromium << " is missing: scripts/install-deps.sh installs it";
    return;
  }
  std::string base = (std::filesystem::temp_directory_path() / "orbitune-chromium-XXXXXX").string();
  if (::mkdtemp(base.data()) == nullptr) {
    ADD_FAILURE() << "cannot make a profile directory";
    return;
  }
  profile_ = base;

  int to_child[2], from_child[2];
  if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe failed";
    return;
  }
  const std::vector<std::string> args{kChromium,
                                      "--headless",
                                      "--no-sandbox",
                                      "--disable-gpu",
                                      "--disable-quic",
                                      "--no-first-run",
                                      "--disable-background-networking",
                                      "--disable-component-update",
                                      "--disable-sync",
                                      "--window-size=1280,800",
                                      "--user-data-dir=" + profile_ + "/profile",
                                      "--remote-debugging-pipe",
                                      "about:blank"};
  const std::string log = profile_ + "/chromium.log";
  // Built before fork: the child of a threaded program may not allocate.
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ == 0) {
    // Its own process group, so that the renderers it starts can be ended
    // with it should it not close.
    ::setpgid(0, 0);
    // The protocol's pipe is fds 3 (commands in) and 4 (replies out); moving
    // the ends out of the way first keeps either from being closed by the
    // other's dup2.
    const int in = ::fcntl(to_child[0], F_DUPFD_CLOEXEC, 10);
    const int out = ::fcntl(from_child[1], F_DUPFD_CLOEXEC, 10);
    const int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0 || log_fd < 0 || ::dup2(in, 3) < 0 || ::dup2(out, 4) < 0 ||
        ::dup2(log_fd, 1) < 0 || ::dup2(log_fd, 2) < 0)
      ::_exit(127);
    // Nothing else of the test's (its server's sockets) goes with it.
    ::close_range(5, ~0U, 0);
    ::execv(kChromium, argv.data());
    ::_exit(127);
  }
  ::close(to_child[0]);
  ::close(from_child[1]);
  to_browser_ = to_child[1];
  from_browser_ = from_child[0];
  if (pid_ < 0) {
    ADD_FAILURE() << "fork failed";
    return;
  }

  // The page is attached to on a blank document and only then sent to the
  // URL: a browser started on a page that keeps a stream open can be slow
  // to answer its first commands.
  const auto deadline = SteadyClock::now() + std::chrono::seconds(60);
  while (SteadyClock::now() < deadline && session_.empty()) {
    // Short waits, asked again: a command sent while the browser is still
    // starting can go unanswered.
    const nlohmann::json targets = call("Target.getTargets", nlohmann::json::object(), false, 1000);
    if (targets.is_object()) {
      for (const auto& t : targets["targetInfos"]) {
        if (t.value("type", "") != "page") continue;
        const nlohmann::json attached =
            call("Target.attachToTarget", {{"targetId", t["targetId"]}, {"flatten", true}});
        if (attached.is_object()) session_ = attached.value("sessionId", "");
        break;
      }
    }
    if (session_.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (session_.empty()) {
    ADD_FAILURE() << "the browser opened no page";
    return;
  }
  if (!call("Page.navigate", {{"url", url}}, true).is_object()) {
    ADD_FAILURE() << "the browser did not open " << url;
    session_.clear();
  }
}

HeadlessBrowser::~HeadlessBrowser() {
  if (pid_ > 0) {
    call("Browser.close", nlohmann::json::object(), false, 2000);
    const auto deadline = SteadyClock::now() + std::chrono::seconds(5);
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0 && SteadyClock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Whatever of this browser is still running (it, or a renderer that
    // outlived it) goes now; the group is the one the browser was started in.
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
  }
  if (to_browser_ >= 0) ::close(to_browser_);
  if (from_browser_ >= 0) ::close(from_browser_);
  if (!profile_.empty()) {
    if (::testing::Test::HasFailure()) {
      std::ifstream log(profile_ + "/chromium.log");
      std::stringstream text;
      text << log.rdbuf();
      const std::string all = text.str();
      std::cerr << "chromium's output (last 4000 bytes):\n"
                << all.substr(all.size() > 4000 ? all.size() - 4000 : 0) << "\n";
    }
    std::error_code ignored;
    std::filesystem::remove_all(profile_, ignored);
  }
}

nlohmann::json HeadlessBrowser::call(const std::string& method, const nlohmann::json& params,
                                     bool in_page, int timeout_ms) {
  if (to_browser_ < 0) return nullptr;
  const int id = next_id_++;
  nlohmann::json message{{"id", id}, {"method", method}, {"params", params}};
  if (in_page) message["sessionId"] = session_;
  std::string text = message.dump();
  text.push_back('\0');
  for (std::string_view rest = text; !rest.empty();) {
    const ssize_t n = ::write(to_browser_, rest.data(), rest.size());
    if (n <= 0) return nullptr;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // Replies come in order with the browser's events between them; each
  // message ends with a zero byte.
  const auto deadline = SteadyClock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    for (std::size_t end; (end = unread_.find('\0')) != std::string::npos;) {
      const auto reply = nlohmann::json::parse(unread_.substr(0, end), nullptr, false);
      unread_.erase(0, end + 1);
      if (!reply.is_object() || reply.value("id", -1) != id) continue;
      if (reply.contains("error")) return nullptr;
      return reply.value("result", nlohmann::json());
    }
    pollfd p{from_browser_, POLLIN, 0};
    if (::poll(&p, 1, milliseconds_until(deadline)) <= 0) return nullptr;
    char buffer[65536];
    const ssize_t n = ::read(from_browser_, buffer, sizeof buffer);
    if (n <= 0) return nullptr;
    unread_.append(buffer, static_cast<std::size_t>(n));
  }
}

nlohmann::json HeadlessBrowser::evaluate(const std::string& expression) {
  const nlohmann::json r =
      call("Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}}, true);
  if (!r.is_object() || r.contains("exceptionDetails")) return nullptr;
  return r["result"].value("value", nlohmann::json());
}

std::string HeadlessBrowser::screenshot_png() {
  const nlohmann::json r = call("Page.captureScreenshot", {{"format", "png"}}, true);
  if (!r.is_object() || !r.contains("data")) return {};
  return from_base64(r["data"].get<std::string>());
}

}  // namespace orbitune::testing
