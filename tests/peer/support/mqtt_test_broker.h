// A real MQTT broker for tests: Debian's mosquitto started on a loopback port
// inside the private namespace with a configuration of its own (nothing
// persisted), and a libmosquitto client that plays the dashboard subscribing
// and the operator publishing commands. ORBITUNE_MOSQUITTO_BROKER names the
// broker program.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace orbitune::testing::mqtt {

using namespace std::chrono_literals;

// A port on loopback that nothing listens on right now.
inline int free_tcp_port() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

inline bool accepts_connections(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

// Runs a program to its end; its exit code, or -1.
inline int run(const std::vector<std::string>& argv) {
  pid_t pid = ::fork();
  if (pid == 0) {
    // Their chatter (openssl's progress dots) would bury the test's output.
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// One mosquitto process with its own directory, configuration and log. The
// port stays the same across stop() and start(), as a restarted broker's would.
class Broker {
 public:
  // `extra` is appended to the configuration (authentication, for one).
  explicit Broker(std::string extra = "allow_anonymous true\n")
      : dir_(make_dir()), port_(free_tcp_port()) {
    std::ofstream conf(dir_ + "/mosquitto.conf");
    conf << "listener " << port_ << " 127.0.0.1\n"
         << "persistence false\n"
         << "log_type all\n";
    // As the namespace's root, mosquitto would otherwise try to become the
    // "mosquitto" user, which the namespace cannot map.
    if (::getuid() == 0) conf << "user root\n";
    conf << extra;
  }
  ~Broker() {
    stop();
    std::filesystem::remove_all(dir_);
  }
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  int port() const { return port_; }
  std::string url() const { return "mqtt://127.0.0.1:" + std::to_string(port_); }
  const std::string& dir() const { return dir_; }
  std::string log() const {
    std::ifstream in(dir_ + "/broker.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // Whether the broker came up within the time allowed.
  bool start() {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      std::string log = dir_ + "/broker.log";
      std::FILE* f = std::freopen(log.c_str(), "a", stdout);
      if (f != nullptr) ::dup2(::fileno(stdout), 2);
      std::string conf = dir_ + "/mosquitto.conf";
      ::execl(ORBITUNE_MOSQUITTO_BROKER, "mosquitto", "-c", conf.c_str(), nullptr);
      ::_exit(127);
    }
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (accepts_connections(port_)) return true;
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  static std::string make_dir() {
    char path[] = "/tmp/orbitune-mqtt-broker-XXXXXX";
    const char* made = ::mkdtemp(path);
    return made != nullptr ? made : "";
  }

  std::string dir_;
  int port_;
  pid_t pid_ = -1;
};

struct Received {
  std::string topic, payload;
  bool retained = false;
};

// A dashboard or an operator: subscribes, collects everything, publishes.
class Client {
 public:
  explicit Client(int port, const std::string& user = "", const std::string& password = "",
                  const std::string& ca_file = "") {
    mosquitto_lib_init();
    m_ = mosquitto_new(nullptr, true, this);
    if (!user.empty()) mosquitto_username_pw_set(m_, user.c_str(), password.c_str());
    if (!ca_file.empty())
      mosquitto_tls_set(m_, ca_file.c_str(), nullptr, nullptr, nullptr, nullptr);
    mosquitto_message_callback_set(m_, &Client::on_message);
    mosquitto_subscribe_callback_set(m_, &Client::on_subscribe);
    connected_ = mosquitto_connect(m_, "127.0.0.1", port, 30) == MOSQ_ERR_SUCCESS &&
                 mosquitto_loop_start(m_) == MOSQ_ERR_SUCCESS;
  }
  ~Client() {
    mosquitto_disconnect(m_);
    mosquitto_loop_stop(m_, false);
    mosquitto_destroy(m_);
  }
  bool connected() const { return connected_; }
  // Also hands every message to `each` as it comes, on the client's thread
  // (for a load run that measures when each one arrives).
  void on_each(std::function<void(const Received&)> each) {
    std::lock_guard lock(mutex_);
    each_ = std::move(each);
  }

  // Whether the broker granted the subscription within the time allowed.
  bool subscribe(const std::string& filter) {
    std::unique_lock lock(mutex_);
    int before = subscriptions_;
    if (mosquitto_subscribe(m_, nullptr, filter.c_str(), 1) != MOSQ_ERR_SUCCESS) return false;
    return changed_.wait_for(lock, 20s, [&] { return subscriptions_ > before; });
  }
  void publish(const std::string& topic, const std::string& payload, bool retain = false) {
    mosquitto_publish(m_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(),
                      1, retain);
  }

  // The first message so far or within `limit` on `topic` that `match` takes.
  std::optional<Received> wait_for(const std::string& topic,
                                   const std::function<bool(const Received&)>& match,
                                   std::chrono::seconds limit = 20s) {
    std::unique_lock lock(mutex_);
    std::optional<Received> found;
    changed_.wait_for(lock, limit, [&] {
      for (const Received& r : received_) {
        if (r.topic == topic && match(r)) {
          found = r;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  std::optional<Received> wait_for(const std::string& topic, const std::string& payload,
                                   std::chrono::seconds limit = 20s) {
    return wait_for(
        topic, [&](const Received& r) { return r.payload == payload; }, limit);
  }
  std::vector<Received> on(const std::string& topic) {
    std::lock_guard lock(mutex_);
    std::vector<Received> out;
    for (const Received& r : received_) {
      if (r.topic == topic) out.push_back(r);
    }
    return out;
  }

 private:
  static void on_message(mosquitto*, void* self, const mosquitto_message* m) {
    Client& c = *static_cast<Client*>(self);
    std::lock_guard lock(c.mutex_);
    c.received_.push_back(
        {m->topic,
         std::string(static_cast<const char*>(m->payload), static_cast<std::size_t>(m->payloadlen)),
         m->retain});
    if (c.each_) c.each_(c.received_.back());
    c.changed_.notify_all();
  }
  static void on_subscribe(mosquitto*, void* self, int, int, const int*) {
    Client& c = *static_cast<Client*>(self);
    std::lock_guard lock(c.mutex_);
    ++c.subscriptions_;
    c.changed_.notify_all();
  }

  mosquitto* m_ = nullptr;
  bool connected_ = false;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Received> received_;
  std::function<void(const Received&)> each_;
  int subscriptions_ = 0;
};

}  // namespace orbitune::testing::mqtt
