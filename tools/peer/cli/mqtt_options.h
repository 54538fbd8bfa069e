// The options of a broker connection, shared by the relay's publisher
// (--mqtt) and by --mqtt-source, which every listening subcommand has: one
// set of user, password, CA, client id and prefix for every connection a run
// makes.
#pragma once

#include <CLI/CLI.hpp>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "tools/peer/mqtt/broker_connection.h"
#include "tools/peer/stream/stream.h"
#include "tools/peer/stream/stream_source.h"

namespace orbitune::peer {

struct MqttCliOptions {
  // The publisher's broker (connection.url, relay only) and what both use.
  BrokerConnectionOptions connection;
  std::string source_url;  // --mqtt-source
  std::string password_file;
  std::vector<CLI::Option*> shared;  // given without a broker: a usage error
  CLI::Option* source = nullptr;
  CLI::App* app = nullptr;
};

// --mqtt-source and the connection's options: --mqtt-user, --mqtt-password,
// --mqtt-password-file, --mqtt-ca, --mqtt-client-id, --mqtt-prefix.
void add_mqtt_options(CLI::App& app, MqttCliOptions& options);

// Once parsed: reads the password file and checks the options together.
// `publisher` is whether the run publishes (relay --mqtt). With
// --mqtt-source, the listening options in `socket_options` (--request,
// --interface, ...) are refused, since the aircraft come from the broker.
// Throws std::invalid_argument.
void check_mqtt_options(MqttCliOptions& options, bool publisher,
                        const std::vector<std::string>& socket_options);

// With --mqtt-source: the broker source, read by `source` in place of a
// socket and attached to `stream` (for its counters); null without it.
std::unique_ptr<StreamOutput> use_mqtt_source(const MqttCliOptions& options, StreamSource& source,
                                              Stream& stream, std::ostream& log);

}  // namespace orbitune::peer
