// `orbitune-peer send`: one command built from named settings (options or a
// JSON file, read the same way), optionally confirmed by the reports that
// follow it.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>

#include "protocol/little_endian.h"
#include "tools/peer/cli/peer_app.h"
#include "tools/peer/cli/subcommand.h"
#include "tools/peer/command/command.h"
#include "tools/peer/stream/datagram.h"
#include "tools/peer/stream/position_json.h"
#include "tools/peer/stream/stream_source.h"
#include "tools/peer/system/console.h"
#include "tools/peer/system/peer_socket.h"
#include "tools/peer/system/steady_time.h"

namespace orbitune::peer {

namespace {

// A JSON document from a file, or standard input for "-".
nlohmann::json read_json_file(const std::string& path) {
  if (path == "-") return parse_json_text(std::cin);
  std::ifstream file(path);
  if (!file) throw std::invalid_argument("cannot open it");
  return parse_json_text(file);
}

class SendCommand final : public Subcommand {
 public:
  CLI::App* add_to(CLI::App& app) override {
    auto* s = app.add_subcommand("send", "Send a command (message ID 4) to a module");
    s->footer(
        "A --json-file names the same settings as the options, without the dashes, with the "
        "same values: {\"heading\": 270, \"com1\": \"118.025\", \"hdg-hold\": \"on\"}; wire "
        "names such as \"hdgdial\" name the same settings. The tool sets the set-word bits of "
        "what is named.\n\n"
        "To turn to a heading, switch NAV hold off: --heading 270 --hdg-hold on --nav-hold off. "
        "NAV hold overrides HDG: while it is on (as when the aircraft flies a GPS flight plan), "
        "the autopilot follows the plan or the radio course, the heading bug only moves its "
        "dial, and --hdg-hold on changes nothing the aircraft does. In the same way --altitude "
        "alone only sets the dial; the aircraft climbs or descends to it under --alt-hold on.");
    with_type(s->add_option("host", host_, "HOST[:PORT] of the module (port 2424 unless given)"),
              "HOST")
        ->required();
    for (const Setting& setting : command_settings()) {
      const std::string name = "--" + std::string(setting.name);
      texts_[&setting] =
          with_type(s->add_option(name, values_[&setting], std::string(setting.help)),
                    std::string(setting.value_name));
    }
    texts_.at(find_setting("speed"))->excludes(texts_.at(find_setting("mach")));
    with_type(s->add_option("--json-file", json_file_,
                            "read settings from a JSON object (- for standard input); options "
                            "given as well apply on top"),
              "FILE");
    with_type(s->add_option("--wire-json", wire_json_,
                            "EXPERTS: start from a JSON object of wire fields by wire name, set "
                            "words included, written as given with no check of their meaning"),
              "FILE");
    s->add_flag("--dry-run", dry_run_, "print the 460 bytes in hex instead of sending");
    s->add_flag("--verbose", verbose_,
                "also print the set words and the wire fields the command marks");
    with_type(s->add_option("--confirm", confirm_,
                            "wait up to SECONDS (up to 600) for a position packet that reports "
                            "every setting back, and print the round trip"),
              "SECONDS")
        ->check(quiet_range(0.0, 600.0));
    return s;
  }

  int run(std::ostream& out, std::ostream& err) override {
    PositionImage image = new_command_image();
    std::vector<std::string> notes;
    bool named = false;
    try {
      if (!wire_json_.empty()) {
        const nlohmann::json fields = read_json_file(wire_json_);
        if (fields.is_object()) {
          for (const char* header : {"message_id", "version", "Message ID", "Version"}) {
            if (fields.contains(header)) {
              throw std::invalid_argument(std::string("\"") + header +
                                          "\" is a header field, which the tool writes itself");
            }
          }
        }
        apply_json_to_position_image(fields, image.data());
        named = true;
      }
    } catch (const std::invalid_argument& e) {
      err << "orbitune-peer: --wire-json " << wire_json_ << ": " << e.what() << "\n";
      return kExitUsage;
    }
    try {
      if (!json_file_.empty()) {
        apply_command_options(read_settings_json(read_json_file(json_file_), notes), image);
        named = true;
      }
    } catch (const std::invalid_argument& e) {
      err << "orbitune-peer: --json-file " << json_file_ << ": " << e.what() << "\n";
      return kExitUsage;
    }
    CommandOptions options;
    for (const Setting& setting : command_settings()) {
      if (texts_.at(&setting)->count() == 0) continue;
      read_setting(setting, values_.at(&setting), options, notes);  // throws invalid_argument
      named = true;
    }
    if (!named) {
      err << "orbitune-peer: send: nothing to send; give a setting such as --heading 270, or "
             "--json-file\n";
      return kExitUsage;
    }
    apply_command_options(options, image);
    if (load_le_u32(&image[position_offset::pos_set]) == 0 &&
        load_le_u32(&image[position_offset::ap_set]) == 0 &&
        load_le_u32(&image[position_offset::rad_set]) == 0) {
      err << "orbitune-peer: send: the command marks no field in its set words, so the module "
             "would ignore it\n";
      return kExitUsage;
    }

    std::vector<Echo> echoes;
    if (confirm_ > 0) {
      std::vector<std::string> unconfirmable;
      echoes = echoes_of(image, unconfirmable);
      if (!unconfirmable.empty()) {
        std::string list;
        for (const auto& n : unconfirmable) list += (list.empty() ? "" : ", ") + n;
        err << "orbitune-peer: --confirm: no position packet reports " << list
            << " back, so the command could not be confirmed; nothing sent (leave out --confirm "
               "to send it unconfirmed)\n";
        return kExitUsage;
      }
    }
    for (const auto& note : notes) err << note << "\n";

    const std::string told = describe_command(image, degree_sign());
    std::string wire;
    if (verbose_) {
      for (const auto& [name, value] : marked_fields(image)) {
        wire += (wire.empty() ? "" : ", ") + name + " " + value;
      }
      wire = "wire: " + set_words(image) + "; " + wire + "\n";
    }
    if (dry_run_) {
      out << hex_dump(image.data(), image.size());
      err << "would set " << told << "\n" << wire;
      return kExitDone;
    }

    const Endpoint to = parse_host("send", host_);
    UdpSocket socket;
    socket.bind_port(0);
    const auto sent_at = SteadyClock::now();
    socket.send_to(to, image.data(), image.size());
    out << "sent to " << describe(to) << ": " << told << "\n" << wire << std::flush;
    if (confirm_ <= 0) return kExitDone;
    return confirm(socket, to, echoes, sent_at, out, err);
  }

 private:
  std::string host_;
  std::map<const Setting*, std::string> values_;
  std::map<const Setting*, CLI::Option*> texts_;
  std::string json_file_;
  std::string wire_json_;
  bool dry_run_ = false;
  bool verbose_ = false;
  double confirm_ = 0;  // seconds to wait for the echo; 0: do not wait

  int confirm(UdpSocket& socket, const Endpoint& to, const std::vector<Echo>& echoes,
              SteadyClock::time_point sent_at, std::ostream& out, std::ostream& err) const {
    // Register this socket as a peer so the module reports to it; the command
    // went first, so the first report already follows it.
    send_unicast_request(socket, to);
    std::array<std::uint8_t, kReceiveBuffer> buffer;
    std::string missing;
    while (!stop_requested() && seconds_since(sent_at) < confirm_) {
      const auto d = socket.receive(buffer.data(), buffer.size(), 50);
      if (!d || d->from.address != to.address) continue;
      const DecodedDatagram m = decode_datagram(buffer.data(), d->length, d->truncated);
      if (m.kind != DatagramKind::position) continue;
      missing.clear();
      std::string seen;
      for (const auto& e : echoes) {
        if (e.seen(m.position)) {
          seen += (seen.empty() ? "" : ", ") + e.what;
        } else {
          missing += " " + e.what;
        }
      }
      if (missing.empty()) {
        char line[96];
        std::snprintf(line, sizeof line, "command round trip: %.3f s until %s reported ",
                      seconds_since(sent_at), describe(d->from).c_str());
        out << line << seen << "\n";
        return kExitDone;
      }
    }
    err << "orbitune-peer: no position packet from " << describe(to)
        << " reported the command within " << confirm_ << " s"
        << (missing.empty() ? "" : "; still waiting for:" + missing) << "\n";
    return kExitNotConfirmed;
  }
};

}  // namespace

std::unique_ptr<Subcommand> make_send_command() {
  return std::make_unique<SendCommand>();
}

}  // namespace orbitune::peer
