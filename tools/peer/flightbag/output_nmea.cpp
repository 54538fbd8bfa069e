// NMEA 0183 and FLARM to the programs that take a GPS that way: what
// NmeaSchedule says is due, as UDP datagrams, to a TCP server's clients and
// to a serial port, none of which may hold up the others.
#include <optional>

#include "tools/peer/flightbag/flight_bag_output.h"
#include "tools/peer/flightbag/relay_schedule.h"
#include "tools/peer/system/serial_port.h"
#include "tools/peer/system/text_server.h"

namespace orbitune::peer {

namespace {

std::size_t sentences_in(std::string_view group) {
  std::size_t n = 0;
  for (const char c : group) n += c == '\n';
  return n;
}

class NmeaOutput final : public FlightBagOutput {
 public:
  NmeaOutput(const NmeaOutputOptions& options, std::ostream& log)
      : FlightBagOutput(options, "NMEA", log),
        destinations_(options.destinations),
        schedule_(NmeaSchedule::Options{options.rate_hz, options.flarm, options.ownship_address}) {
    if (options.listen) {
      server_.emplace(TextServer::Options{*options.listen, options.max_clients});
      log << "orbitune-peer: NMEA server on TCP "
          << describe(Endpoint{options.listen->address, server_->port()}) << "\n";
    }
    if (options.serial == "pty") {
      serial_.emplace(SerialPort::PseudoTerminal{});
      if (!options.link.empty()) serial_->link_at(options.link);
      log << "orbitune-peer: NMEA on the pseudo-terminal " << serial_->path()
          << (options.link.empty() ? "" : " (linked from " + options.link + ")") << "\n";
    } else if (!options.serial.empty()) {
      serial_.emplace(options.serial, options.baud);
    }
  }

  void tick(const Stream& stream, double now) override {
    const SteadyClock::time_point t = steady_time(now);
    if (server_) server_->poll();
    live_ = schedule_.live(t);
    const std::vector<std::string> groups = schedule_.tick(t, unix_time_now());
    note_traffic(schedule_.traffic(), stream);
    for (const std::string& group : groups) {
      const std::size_t count = sentences_in(group);
      sentences_ += static_cast<long>(count);
      for (const Endpoint& e : destinations_) send(e, std::string_view(group));
      if (server_) to_clients_ += static_cast<long>(count * server_->send_to_all(group));
      if (serial_) write_serial(group);
    }
  }

  std::string status() const override {
    std::string s = std::to_string(sentences_) + " sentences";
    if (!destinations_.empty()) {
      const nlohmann::json udp = counted_json(destinations_.size(), live_);
      s += ", " + udp["sent"].dump() + " datagrams to " + std::to_string(destinations_.size()) +
           (destinations_.size() == 1 ? " destination" : " destinations");
      if (udp["not_sent"].get<long>() > 0) s += " (" + udp["not_sent"].dump() + " not sent)";
    }
    if (server_) {
      s += ", TCP " + std::to_string(server_->clients()) +
           (server_->clients() == 1 ? " client" : " clients") + " (" + std::to_string(to_clients_) +
           " sentences sent, " + std::to_string(server_->dropped()) + " dropped for not reading";
      if (server_->refused() > 0) s += ", " + std::to_string(server_->refused()) + " refused";
      s += ")";
    }
    if (serial_) {
      s += ", serial " + serial_->path() + " (" + std::to_string(serial_written_) + " written";
      if (serial_lost_ > 0) s += ", " + std::to_string(serial_lost_) + " lost";
      s += ")";
    }
    s += live_ ? ", live" : ", no position";
    s += ", " + std::to_string(schedule_.traffic()) + " traffic";
    return s;
  }

  nlohmann::json counters() const override {
    nlohmann::json j = counted_json(destinations_.size(), live_);
    j["sentences"] = sentences_;
    if (server_) {
      j["clients"] = server_->clients();
      j["client_sentences"] = to_clients_;
      j["clients_dropped"] = server_->dropped();
      j["clients_refused"] = server_->refused();
    }
    if (serial_) {
      j["serial_written"] = serial_written_;
      j["serial_lost"] = serial_lost_;
    }
    return j;
  }

 private:
  std::vector<Endpoint> destinations_;
  NmeaSchedule schedule_;
  std::optional<TextServer> server_;
  std::optional<SerialPort> serial_;
  long sentences_ = 0, to_clients_ = 0, serial_written_ = 0, serial_lost_ = 0;
  bool live_ = false;

  void followed_position(const PositionPacket& packet, double now) override {
    schedule_.on_position(packet, steady_time(now));
  }
  void traffic_position(const Endpoint& from, const PositionPacket& packet, double now) override {
    schedule_.on_traffic(from, packet, steady_time(now));
  }
  void traffic_forgotten(const Endpoint& from) override { schedule_.forget_traffic(from); }

  void write_serial(std::string_view group) {
    while (!group.empty()) {
      const std::size_t end = group.find('\n');
      const std::size_t length = end == std::string_view::npos ? group.size() : end + 1;
      if (serial_->write_sentence(group.substr(0, length))) {
        ++serial_written_;
      } else {
        ++serial_lost_;
      }
      group.remove_prefix(length);
    }
  }
};

}  // namespace

std::unique_ptr<StreamOutput> make_nmea_output(const NmeaOutputOptions& options,
                                               std::ostream& log) {
  return std::make_unique<NmeaOutput>(options, log);
}

}  // namespace orbitune::peer
