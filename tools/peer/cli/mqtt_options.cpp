/*
 * Registers the broker options that listening subcommands share, and checks them together after
 * parsing. add_mqtt_options binds each option into an MqttCliOptions and remembers both the
 * --mqtt-source option and the options that need a broker. check_mqtt_options must run after
 * parsing. It refuses broker options given with no broker, socket options given beside
 * --mqtt-source, a bad URL, a source and publisher on one broker, and a password with no user; it
 * also reads the password file. use_mqtt_source then builds the MqttSource that takes the socket's
 * place for the stream source.
 */
#include "tools/peer/cli/mqtt_options.h"

#include "tools/common/ascii_lower.h"
#include "tools/peer/cli/build_features.h"
#include "tools/peer/cli/subcommand.h"
#include "tools/peer/mqtt/mqtt_source.h"
#include "tools/peer/system/peer_socket.h"

namespace orbitune::peer {

namespace {

// Whether two broker URLs reach one broker, as far as can be told here: the
// same port, and the same host by name or by address.
bool same_broker(const std::string& a_url, const std::string& b_url) {
  const MqttBrokerAddress a = parse_mqtt_url(a_url);
  const MqttBrokerAddress b = parse_mqtt_url(b_url);
  // Different ports mean different brokers. After that, hosts are compared ignoring ASCII case,
  // and then by their resolved IPv4 addresses.
  if (a.port != b.port) return false;
  if (ascii_lower(a.host) == ascii_lower(b.host)) return true;
  try {
    return resolve_ipv4(a.host) == resolve_ipv4(b.host);
  } catch (const std::invalid_argument&) {
    return false;  // a name that does not resolve here is for the connection to report
  }
}

}  // namespace

void add_mqtt_options(CLI::App& app, MqttCliOptions& o) {
  // app is kept so that check_mqtt_options can look up --mqtt and the socket options by name.
  o.app = &app;
  BrokerConnectionOptions& c = o.connection;
  o.source = with_type(app.add_option("--mqtt-source", o.source_url,
                                      "read the aircraft that relays publish to the broker at "
                                      "mqtt://HOST[:PORT] (1883) or mqtts://HOST[:PORT] (TLS, "
                                      "8883) instead of listening on UDP"),
                       "URL");
  if constexpr (!kHasMqttTls) {
    value_unavailable_in_this_build(o.source, "mqtts://", "TLS to the broker", "OpenSSL");
  }
  // Options pushed onto shared are refused by check_mqtt_options when the run has no broker.
  o.shared.push_back(
      with_type(app.add_option("--mqtt-user", c.user, "user name for the broker"), "NAME"));
  auto* password = with_type(
      app.add_option("--mqtt-password", c.password,
                     "password for the broker (visible to other users of this machine in the "
                     "process list: prefer --mqtt-password-file)"),
      "PASSWORD");
  auto* password_file =
      with_type(app.add_option("--mqtt-password-file", o.password_file,
                               "read the broker's password from the first line of FILE"),
                "FILE");
  // CLI11 refuses --mqtt-password and --mqtt-password-file given together, at parse time.
  password->excludes(password_file);
  o.shared.push_back(password);
  o.shared.push_back(password_file);
  auto* ca = with_type(app.add_option("--mqtt-ca", c.ca_file,
                                      "PEM file of the certificate authority that signed the "
                                      "broker's certificate (TLS; with mqtts:// and none given, "
                                      "the system's)"),
                       "FILE");
  // Without TLS, --mqtt-ca is refused whatever its value.
  if constexpr (!kHasMqttTls) unavailable_in_this_build(ca, "TLS to the broker", "OpenSSL");
  o.shared.push_back(ca);
  o.shared.push_back(with_type(
      app.add_option("--mqtt-client-id", c.client_id,
                     "MQTT client id; unique per program on one broker (default "
                     "orbitune-relay-<host>-<pid>, aircraft adding -<aircraft>; "
                     "orbitune-source-<host>-<pid> for --mqtt-source, which adds -source to one "
                     "given with --mqtt)"),
      "ID"));
  o.shared.push_back(with_type(
      app.add_option("--mqtt-prefix", c.fleet.prefix,
                     "put before every topic, as it is, published or read (default orbitune/)"),
      "PREFIX"));
}

void check_mqtt_options(MqttCliOptions& o, bool publisher,
                        const std::vector<std::string>& socket_options) {
  const bool source = !o.source_url.empty();
  // Catches the option given with an empty value, such as --mqtt-source "", which counts as given
  // but leaves source_url empty.
  if (o.source->count() > 0 && !source) throw std::invalid_argument("--mqtt-source needs a URL");
  if (!publisher && !source) {
    for (const CLI::Option* option : o.shared) {
      if (option->count() > 0) {
        // --mqtt is named in the message only when this subcommand defines it.
        throw std::invalid_argument(option->get_name() +
                                    (o.app->get_option_no_throw("--mqtt") != nullptr
                                         ? " needs --mqtt or --mqtt-source"
                                         : " needs --mqtt-source"));
      }
    }
  }
  if (source) {
    for (const std::string& name : socket_options) {
      const CLI::Option* option = o.app->get_option_no_throw(name);
      if (option != nullptr && option->count() > 0) {
        throw std::invalid_argument(name +
                                    " is for listening on UDP; with --mqtt-source the aircraft "
                                    "come from the broker");
      }
    }
  }
  if (source) {
    try {
      // Parsed here only so that a URL error shows now, with the option's name in front, rather
      // than when connecting.
      parse_mqtt_url(o.source_url);
    } catch (const std::invalid_argument& e) {
      throw std::invalid_argument(std::string("--mqtt-source: ") + e.what());
    }
  }
  // same_broker compares resolved addresses, so two spellings of one host are caught too.
  if (source && publisher && same_broker(o.source_url, o.connection.url)) {
    throw std::invalid_argument(
        "--mqtt-source and --mqtt are the same broker, with the same --mqtt-prefix: the relay "
        "would publish every aircraft it reads there again, under a name of its own, and "
        "read that back, without end. Publish to another broker");
  }
  if (!o.password_file.empty()) {
    try {
      // The file's first line replaces any password given; a read failure becomes a usage error.
      o.connection.password = read_mqtt_password_file(o.password_file);
    } catch (const std::runtime_error& e) {
      throw std::invalid_argument(std::string("--mqtt-password-file: ") + e.what());
    }
  }
  // Checked after the file is read, so a password from either place needs a user.
  if (!o.connection.password.empty() && o.connection.user.empty())
    throw std::invalid_argument("a broker password needs --mqtt-user");
}

std::unique_ptr<StreamOutput> use_mqtt_source(const MqttCliOptions& o, StreamSource& source,
                                              Stream& stream, std::ostream& log) {
  if (o.source_url.empty()) return nullptr;
  MqttSourceOptions options;
  options.connection = o.connection;
  options.connection.url = o.source_url;
  // Beside the publisher's own connections, when the relay has one.
  if (!o.connection.client_id.empty() && !o.connection.url.empty())
    options.connection.client_id += "-source";
  // Twice the stream's table: the aircraft it keeps, and as many heard
  // from once and waiting for a place.
  options.max_aircraft = 2 * source.options().max_senders;
  auto feed = std::make_unique<MqttSource>(std::move(options), log);
  // The source reads from the feed, and the stream has it for counters. The returned pointer owns
  // the feed, so the caller must keep it while the source runs.
  source.use(*feed);
  stream.attach(*feed);
  return feed;
}

}  // namespace orbitune::peer
