#include "tools/peer/mqtt/broker_connection.h"

#include <mosquitto.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <stdexcept>

#include "tools/peer/system/process_name.h"

namespace orbitune::peer {
namespace {

// A broker that is away is tried again after 1 s, then after twice as long
// each time, at the longest every 30 s.
constexpr unsigned kReconnectFirstSeconds = 1;
constexpr unsigned kReconnectLongestSeconds = 30;

void init_library_once() {
  // Never undone: libmosquitto's cleanup would pull the library from under
  // any connection another object still holds.
  static const int rc = mosquitto_lib_init();
  (void)rc;
}

}  // namespace

std::string mqtt_library_version() {
  int major = 0, minor = 0, revision = 0;
  mosquitto_lib_version(&major, &minor, &revision);
  return "libmosquitto " + std::to_string(major) + "." + std::to_string(minor) + "." +
         std::to_string(revision);
}

MqttBrokerAddress parse_mqtt_url(std::string_view url) {
  MqttBrokerAddress a;
  std::string_view rest;
  if (url.starts_with("mqtt://")) {
    rest = url.substr(7);
  } else if (url.starts_with("mqtts://")) {
    rest = url.substr(8);
    a.tls = true;
    a.port = 8883;
  } else {
    throw std::invalid_argument("a broker URL starts with mqtt:// or mqtts://: " +
                                std::string(url));
  }
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  std::size_t colon = rest.rfind(':');
  // An IPv6 literal in brackets has colons of its own.
  if (colon != std::string_view::npos && rest.find(']', colon) == std::string_view::npos) {
    std::string_view port = rest.substr(colon + 1);
    rest = rest.substr(0, colon);
    int value = 0;
    for (char c : port) {
      if (c < '0' || c > '9' || value > 65535) {
        value = -1;
        break;
      }
      value = value * 10 + (c - '0');
    }
    if (port.empty() || value < 1 || value > 65535) {
      throw std::invalid_argument("not a port in the broker URL: " + std::string(url));
    }
    a.port = value;
  }
  if (rest.size() >= 2 && rest.front() == '[' && rest.back() == ']') {
    rest = rest.substr(1, rest.size() - 2);
  }
  if (rest.empty() || rest.find_first_of("/@?#") != std::string_view::npos) {
    throw std::invalid_argument("no host in the broker URL: " + std::string(url));
  }
  a.host = std::string(rest);
  return a;
}

std::string default_mqtt_client_id(std::string_view role) {
  return "orbitune-" + std::string(role) + "-" + machine_name() + "-" +
         std::to_string(process_id());
}

std::string read_mqtt_password_file(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read the password file " + path);
  std::string line;
  std::getline(in, line);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// One libmosquitto client with its network thread.
class BrokerConnection::Link final : public MqttLink {
 public:
  // The will and the subscription are fixed here, before the network thread
  // can read them.
  Link(const MqttLinkSetup& setup, std::function<void(Event)> post,
       const BrokerConnectionOptions& o, const MqttBrokerAddress& broker)
      : post_(std::move(post)), aircraft_(setup.aircraft), subscription_(setup.subscription) {
    init_library_once();
    m_ = mosquitto_new(setup.client_id.c_str(), true, this);
    if (m_ == nullptr) throw std::runtime_error("libmosquitto could not make a client");
    check(mosquitto_int_option(m_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311),
          "the protocol version");
    if (!o.user.empty()) {
      check(mosquitto_username_pw_set(m_, o.user.c_str(),
                                      o.password.empty() ? nullptr : o.password.c_str()),
            "the user name");
    }
    if (!setup.will_topic.empty()) {
      check(mosquitto_will_set(m_, setup.will_topic.c_str(), 7, "offline", 1, true),
            "the last will");
    }
    if (broker.tls) {
      if (o.ca_file.empty()) {
        check(mosquitto_int_option(m_, MOSQ_OPT_TLS_USE_OS_CERTS, 1), "the system's CAs");
      } else {
        check(mosquitto_tls_set(m_, o.ca_file.c_str(), nullptr, nullptr, nullptr, nullptr),
              "the CA file " + o.ca_file);
      }
    }
    check(mosquitto_reconnect_delay_set(m_, kReconnectFirstSeconds, kReconnectLongestSeconds, true),
          "the reconnect delay");
    mosquitto_connect_callback_set(m_, &Link::connected);
    mosquitto_disconnect_callback_set(m_, &Link::disconnected);
    mosquitto_message_callback_set(m_, &Link::message);
    mosquitto_log_callback_set(m_, &Link::logged);
    // The network thread starts first: it retries with back-off only what it
    // sees fail. When the connection is tried before it runs, a broker that
    // is not up yet refuses it here, and the thread then never tries again.
    check(mosquitto_loop_start(m_), "the network thread");
    int rc = mosquitto_connect_async(m_, broker.host.c_str(), broker.port, o.keepalive_seconds);
    if (rc != MOSQ_ERR_SUCCESS) post_({Event::Kind::lost, aircraft_, rc, {}, {}, false});
  }

  ~Link() override {
    bool was_up = up_.load();
    mosquitto_disconnect(m_);
    // A thread stuck connecting to a host that does not answer would hold
    // the caller for the TCP timeout; one that is connected stops at once.
    mosquitto_loop_stop(m_, !was_up);
    mosquitto_destroy(m_);
  }

  bool up() const override { return up_.load(); }

  bool publish(const MqttMessage& msg) override {
    if (!up()) return false;
    return mosquitto_publish(m_, nullptr, msg.topic.c_str(), static_cast<int>(msg.payload.size()),
                             msg.payload.data(), msg.qos, msg.retain) == MOSQ_ERR_SUCCESS;
  }

 private:
  void check(int rc, const std::string& what) {
    if (rc == MOSQ_ERR_SUCCESS) return;
    std::string text = "libmosquitto refused " + what + ": " + mosquitto_strerror(rc);
    mosquitto_destroy(m_);
    throw std::runtime_error(text);
  }

  // The callbacks run on the network thread.
  static void connected(mosquitto* m, void* self, int rc) {
    Link& l = *static_cast<Link*>(self);
    if (rc != 0) {
      l.post_({Event::Kind::refused, l.aircraft_, rc, {}, {}, false});
      return;
    }
    // Clean sessions forget subscriptions, so every connection subscribes again.
    if (!l.subscription_.empty()) mosquitto_subscribe(m, nullptr, l.subscription_.c_str(), 1);
    l.up_ = true;
    l.post_({Event::Kind::connected, l.aircraft_, 0, {}, {}, false});
  }
  static void disconnected(mosquitto*, void* self, int rc) {
    Link& l = *static_cast<Link*>(self);
    bool was_up = l.up_.exchange(false);
    // rc 0 is our own DISCONNECT; a refused login was reported already.
    if (rc != 0 && was_up) l.post_({Event::Kind::lost, l.aircraft_, rc, {}, {}, false});
    // An attempt the network refused (no broker listening yet, no route):
    // the thread tries again after its back-off.
    if (!was_up && rc == MOSQ_ERR_ERRNO)
      l.post_({Event::Kind::unreachable, l.aircraft_, rc, {}, {}, false});
  }
  // Some failures, a certificate the CA does not vouch for among them, reach
  // no other callback: libmosquitto only logs them.
  static void logged(mosquitto*, void* self, int level, const char* text) {
    if (level != MOSQ_LOG_ERR) return;
    Link& l = *static_cast<Link*>(self);
    l.post_({Event::Kind::failed, l.aircraft_, level, {}, text, false});
  }
  static void message(mosquitto*, void* self, const mosquitto_message* msg) {
    Link& l = *static_cast<Link*>(self);
    std::string payload(static_cast<const char*>(msg->payload),
                        static_cast<std::size_t>(msg->payloadlen));
    l.post_({Event::Kind::message, l.aircraft_, 0, msg->topic, std::move(payload), msg->retain});
  }

  std::function<void(Event)> post_;
  std::string aircraft_;
  const std::string subscription_;
  mosquitto* m_ = nullptr;
  std::atomic<bool> up_{false};
};

BrokerConnection::BrokerConnection(BrokerConnectionOptions options, MqttCommandHandler on_command,
                                   MqttLog log, MqttLinkFactory open_link)
    : options_(std::move(options)),
      broker_(parse_mqtt_url(options_.url)),
      fleet_(options_.fleet),
      on_command_(std::move(on_command)),
      log_(std::move(log)),
      open_link_(std::move(open_link)) {
  if (!broker_.tls && !options_.ca_file.empty()) {
    throw std::invalid_argument("a CA file needs an mqtts:// broker URL");
  }
  if (options_.client_id.empty()) options_.client_id = default_mqtt_client_id("relay");
  std::string subscription = options_.read_topics;
  if (subscription.empty() && options_.commands) subscription = options_.fleet.prefix + "+/command";
  control_ = open({std::string(), options_.client_id, std::string(), subscription});
}

std::unique_ptr<MqttLink> BrokerConnection::open(const MqttLinkSetup& setup) {
  auto post = [this](Event e) { this->post(std::move(e)); };
  if (open_link_) return open_link_(setup, post);
  return std::make_unique<Link>(setup, post, options_, broker_);
}

BrokerConnection::~BrokerConnection() {
  close();
}

void BrokerConnection::close() {
  if (closed_) return;
  closed_ = true;
  publish(fleet_.all_offline());
  // Destroying a link sends DISCONNECT after what it has queued, so the
  // broker takes the offline statuses first, and no will fires.
  aircraft_links_.clear();
  control_.reset();
}

void BrokerConnection::post(Event e) {
  {
    std::lock_guard lock(mutex_);
    if (e.kind == Event::Kind::message) {
      if (queued_messages_ >= kMqttMaxQueuedMessages) {
        ++messages_dropped_;
        return;
      }
      ++queued_messages_;
    }
    events_.push_back(std::move(e));
  }
  posted_.notify_one();
}

bool BrokerConnection::wait(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return posted_.wait_for(lock, timeout, [this] { return !events_.empty(); });
}

bool BrokerConnection::gave_up() const {
  // A failed TLS handshake reaches no callback but the log (see handle());
  // once a connection has been up, a later failure is retried.
  const bool failed_tls =
      !connected() && counters_.connects == 0 && last_error_.find("TLS") != std::string::npos;
  return counters_.refused_logins > 0 || failed_tls;
}

void BrokerConnection::say(const std::string& line) {
  if (log_) log_(line);
}

bool BrokerConnection::connected() const {
  return control_ && control_->up();
}

std::string BrokerConnection::last_error() const {
  return last_error_;
}

void BrokerConnection::publish(const std::vector<MqttMessage>& messages) {
  for (const MqttMessage& m : messages) {
    // Messages for an aircraft travel on its own connection, so that its
    // last will describes it; a down connection drops them, and what is
    // retained comes back from the fleet when it reconnects.
    MqttLink* link = control_.get();
    const bool online = !m.aircraft.empty() && fleet_.online(m.aircraft);
    if (!m.aircraft.empty()) {
      auto it = aircraft_links_.find(m.aircraft);
      if (it == aircraft_links_.end() && online) {
        it = aircraft_links_
                 .emplace(m.aircraft, open({m.aircraft, options_.client_id + "-" + m.aircraft,
                                            fleet_.topic(m.aircraft, "status"), std::string()}))
                 .first;
      }
      link = it == aircraft_links_.end() ? nullptr : it->second.get();
    }
    if (link != nullptr && link->publish(m)) {
      ++counters_.published;
    } else {
      ++counters_.dropped;
    }
    // An aircraft that is not online has just been told offline (silent,
    // replaced, or renamed): that was the last message on its connection,
    // and closing it is what keeps the connections within the fleet's bound.
    if (!m.aircraft.empty() && !online) aircraft_links_.erase(m.aircraft);
  }
}

void BrokerConnection::on_position(const std::string& source_address, std::string_view tailno,
                                   const nlohmann::json& position, SteadyClock::time_point now) {
  if (closed_) return;
  publish(fleet_.on_position(source_address, tailno, position, now));
}

void BrokerConnection::on_route(const std::string& source_address, const nlohmann::json& plan,
                                SteadyClock::time_point now) {
  if (closed_) return;
  publish(fleet_.on_route(source_address, plan, now));
}

void BrokerConnection::tick(SteadyClock::time_point now) {
  if (closed_) return;
  std::deque<Event> events;
  {
    std::lock_guard lock(mutex_);
    events.swap(events_);
    queued_messages_ = 0;
    counters_.messages_dropped = messages_dropped_;
  }
  for (const Event& e : events) handle(e, now);
  publish(fleet_.tick(now));
}

void BrokerConnection::report(const std::string& text) {
  if (text != last_error_) say(text);
  last_error_ = text;
}

void BrokerConnection::handle(const Event& e, SteadyClock::time_point now) {
  std::string where = broker_.host + ":" + std::to_string(broker_.port);
  switch (e.kind) {
    case Event::Kind::connected:
      ++counters_.connects;
      if (e.aircraft.empty()) {
        last_error_.clear();
        detail_.clear();
        say("connected to the MQTT broker at " + where);
      } else if (aircraft_links_.contains(e.aircraft)) {
        // (A connection closed since may still have said it was up.)
        publish(fleet_.retained_state(e.aircraft));
      }
      break;
    case Event::Kind::refused:
      ++counters_.refused_logins;
      report("the MQTT broker at " + where +
             " refused the connection: " + mosquitto_connack_string(e.code));
      break;
    case Event::Kind::lost: {
      ++counters_.disconnects;
      // The aircraft's connections fail with the control one; one report is enough.
      if (!e.aircraft.empty()) break;
      std::string text = "lost the broker at " + where + ": " + mosquitto_strerror(e.code);
      // libmosquitto's numbers say little ("A TLS error occurred"); what it
      // logged just before says which.
      if (!detail_.empty()) text += " (" + detail_ + ")";
      detail_.clear();
      report(text + "; reconnecting");
      break;
    }
    case Event::Kind::unreachable:
      // Said once until something else is: every attempt fails alike.
      if (e.aircraft.empty()) {
        report("the MQTT broker at " + where + " does not answer; trying again (after " +
               std::to_string(kReconnectFirstSeconds) + " s, doubling up to every " +
               std::to_string(kReconnectLongestSeconds) + " s)");
      }
      break;
    case Event::Kind::message:
      if (on_message_) {
        on_message_(e.topic, e.payload, e.retained);
      } else {
        handle_command(e, now);
      }
      break;
    case Event::Kind::failed:
      // Sometimes the last word on a connection: libmosquitto gives up after
      // some failures without calling back.
      if (!e.aircraft.empty()) break;
      detail_ = e.payload;
      report("the MQTT broker at " + where + ": " + e.payload);
      break;
  }
}

void BrokerConnection::handle_command(const Event& e, SteadyClock::time_point now) {
  // A retained command would be carried out again on every reconnect; only
  // commands published while the relay listens are acted on.
  if (e.retained) return;
  std::optional<std::string> aircraft = fleet_.command_target(e.topic);
  if (!aircraft) return;
  ++counters_.commands;
  std::optional<std::string> error;
  std::optional<std::string> source = fleet_.source_of(*aircraft);
  if (!source) {
    error = "no aircraft " + aircraft->substr(0, kMqttCommandEchoBytes) + " on this relay";
  } else if (!on_command_) {
    error = "this relay does not take commands";
  } else if (e.payload.size() > kMqttMaxCommandBytes) {
    // Every setting there is fits in a few hundred bytes.
    error = "a command of " + std::to_string(e.payload.size()) + " bytes; at most " +
            std::to_string(kMqttMaxCommandBytes);
  } else if (!fleet_.take_command(*aircraft, now)) {
    // Checked before the payload, so a flood costs no parsing, and after the
    // size, so a huge command does not spend a well-formed one's turn.
    char rate[32];
    std::snprintf(rate, sizeof rate, "%g", options_.fleet.command_rate_hz);
    error = std::string("more than ") + rate + " commands a second for this aircraft; not sent";
  } else {
    error = on_command_(*aircraft, *source, e.payload);
  }
  if (!error) return;
  ++counters_.commands_refused;
  // The error says which command it answers, not the whole of it: a large
  // payload echoed back would double whatever a stranger publishes.
  std::string echo = e.payload.substr(0, kMqttCommandEchoBytes);
  if (echo.size() < e.payload.size()) echo += "...";
  nlohmann::json answer = {{"error", *error}, {"command", echo}};
  publish({{std::string(), fleet_.topic(*aircraft, "command/error"),
            // A payload that is not UTF-8 (or cut inside a character) is
            // echoed with replacement characters.
            answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), 1, false}});
}

}  // namespace orbitune::peer
