// Every aircraft the stream hears, published to an MQTT broker (BrokerConnection
// carries it), and commands from the broker sent to the aircraft's module
// after the checks `orbitune-peer send` makes.
#include <chrono>
#include <sstream>

#include "tools/common/counted.h"
#include "tools/peer/command/command.h"
#include "tools/peer/flightbag/ownship.h"
#include "tools/peer/mqtt/outputs.h"
#include "tools/peer/stream/position_json.h"
#include "tools/peer/system/steady_time.h"

namespace orbitune::peer {

namespace {

// A command from the broker as `send --json-file` reads one: named settings,
// checked and converted by the same code. Returns the 460-byte image, or
// throws std::invalid_argument saying what is wrong.
PositionImage command_from_payload(const std::string& payload) {
  std::istringstream in(payload);
  std::vector<std::string> notes;
  const CommandOptions options = read_settings_json(parse_json_text(in), notes);
  PositionImage image = new_command_image();
  apply_command_options(options, image);
  return image;
}

class MqttStreamOutput final : public StreamOutput {
 public:
  MqttStreamOutput(MqttRelayOptions options, std::ostream& log)
      : fatal_(std::move(options.fatal)),
        log_(log),
        sender_(false),
        mqtt_(
            std::move(options.mqtt),
            [this](const std::string& aircraft, const std::string& source,
                   const std::string& payload) { return command(aircraft, source, payload); },
            [this](const std::string& line) { log_ << "orbitune-peer: MQTT: " << line << "\n"; }) {}

  void on_position(const SourceState& source, const PositionPacket& packet,
                   const PositionImage& image, double now) override {
    const std::string from = source.name;
    nlohmann::json position = position_image_to_json(image.data());
    add_receipt(position, from, source.received_unix_s);
    mqtt_.on_position(from, tail_number(packet), position, steady_time(now));
  }
  void on_route(const SourceState& source, const RoutePacket&, const FlightPlan* completed,
                double now) override {
    if (completed != nullptr)
      mqtt_.on_route(source.name, flight_plan_to_json(*completed), steady_time(now));
  }
  // The fleet keeps its own, longer offline timer.
  void on_stale(const SourceState&, double) override {}

  void tick(const Stream&, double now) override {
    mqtt_.tick(steady_time(now));
    // A refused login or a broker certificate the CA does not vouch for will
    // not mend itself by retrying: say so and end rather than run silent.
    if (!fatal_said_ && mqtt_.gave_up()) {
      fatal_said_ = true;
      if (fatal_) fatal_(mqtt_.last_error());
    }
  }

  void finish(const Stream&, double) override {
    mqtt_.close();
    closed_ = true;
  }

  nlohmann::json counters() const override {
    const MqttCounters& c = mqtt_.counters();
    const MqttFleetCounters& f = mqtt_.fleet().counters();
    return {{"published", c.published},
            {"aircraft", mqtt_.fleet().aircraft().size()},
            {"online", mqtt_.fleet().online_count()},
            {"refused", f.refused},
            {"last_refused", f.last_refused},
            {"replaced", f.replaced},
            {"forgotten", f.forgotten},
            {"dropped", c.dropped},
            {"connected", !closed_ && mqtt_.connected()},
            {"closed", closed_},
            {"connects", c.connects},
            {"disconnects", c.disconnects},
            {"commands", c.commands},
            {"commands_refused", c.commands_refused}};
  }

  std::string status() const override {
    const MqttCounters& c = mqtt_.counters();
    const MqttFleet& fleet = mqtt_.fleet();
    std::string s = std::to_string(c.published) + " published (" +
                    std::to_string(fleet.online_count()) + " of " +
                    std::to_string(fleet.aircraft().size()) + " aircraft online), ";
    // Named, so that a real aircraft kept off the broker is seen to be.
    if (fleet.counters().refused > 0)
      s += std::to_string(fleet.counters().refused) + " refused at the bound of " +
           std::to_string(fleet.options().max_aircraft) + " (last " +
           fleet.counters().last_refused + "), ";
    s += std::to_string(c.dropped) + " dropped, " +
         (closed_             ? "closed"
          : mqtt_.connected() ? "connected"
                              : "not connected");
    if (c.commands > 0 || c.commands_refused > 0)
      s += ", " + count_of(c.commands, "command", "commands") + " (" +
           std::to_string(c.commands_refused) + " refused)";
    return s;
  }

 private:
  std::function<void(const std::string&)> fatal_;
  std::ostream& log_;
  UdpSender sender_;
  BrokerConnection mqtt_;
  bool fatal_said_ = false;
  bool closed_ = false;  // offline published and disconnected, at the end

  std::optional<std::string> command(const std::string& aircraft, const std::string& source,
                                     const std::string& payload) {
    PositionImage image;
    try {
      image = command_from_payload(payload);
    } catch (const std::invalid_argument& e) {
      return std::string(e.what());
    }
    const UdpSender::Result r =
        sender_.send_to(parse_endpoint(source, kProtocolPort), std::span(image));
    if (!r.sent) return "not sent: " + r.error;
    log_ << "orbitune-peer: MQTT command for " << aircraft << " sent to " << source << "\n";
    return std::nullopt;
  }
};

}  // namespace

std::unique_ptr<StreamOutput> make_mqtt_output(MqttRelayOptions options, std::ostream& log) {
  return std::make_unique<MqttStreamOutput>(std::move(options), log);
}

}  // namespace orbitune::peer
