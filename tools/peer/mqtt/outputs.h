// The relay's MQTT output: every aircraft the stream hears, to a broker.
#pragma once

#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "tools/peer/mqtt/broker_connection.h"
#include "tools/peer/stream/stream.h"

namespace orbitune::peer {

// `fatal` is called (once) when the broker refuses the login or the TLS
// handshake, which retrying cannot mend.
struct MqttRelayOptions {
  BrokerConnectionOptions mqtt;
  std::function<void(const std::string& why)> fatal;
};
std::unique_ptr<StreamOutput> make_mqtt_output(MqttRelayOptions options, std::ostream& log);

}  // namespace orbitune::peer
