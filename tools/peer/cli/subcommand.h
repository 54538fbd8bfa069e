// A subcommand of `orbitune-peer`: it adds its options to the program and
// runs once they are parsed. Each lives in its own file.
#pragma once

#include <CLI/CLI.hpp>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

#include "tools/peer/system/peer_socket.h"

namespace orbitune::peer {

struct StreamSourceOptions;

class Subcommand {
 public:
  virtual ~Subcommand() = default;
  virtual CLI::App* add_to(CLI::App& app) = 0;
  // Returns the exit code; PeerNetworkError escapes to run_peer.
  virtual int run(std::ostream& out, std::ostream& err) = 0;
};

std::unique_ptr<Subcommand> make_watch_command();
std::unique_ptr<Subcommand> make_send_command();
std::unique_ptr<Subcommand> make_request_command();
std::unique_ptr<Subcommand> make_replay_command();
std::unique_ptr<Subcommand> make_ini_command();
std::unique_ptr<Subcommand> make_map_command();
std::unique_ptr<Subcommand> make_relay_command();
std::unique_ptr<Subcommand> make_log_command();
std::unique_ptr<Subcommand> make_export_command();

// An option whose value reads as the word `type` in --help, and a range check
// that adds no "FLOAT in [...]" to it (the help text says the range).
CLI::Option* with_type(CLI::Option* option, const std::string& type);
CLI::Validator quiet_range(double low, double high);

// --port, --interface and --max-senders of a listening subcommand, into
// `options`; returns the --port option, whose count says whether a port was
// given.
struct StreamSourceOptions;
CLI::Option* add_listen_options(CLI::App& app, StreamSourceOptions& options);

// The options add_listen_options gives, and one --request whose HOST is left
// in `request` for the subcommand to parse.
CLI::Option* add_source_options(CLI::App& app, StreamSourceOptions& source, std::string& request);

// HOST[:PORT] as an option or argument gives it; the error names `what`.
Endpoint parse_host(std::string_view what, std::string_view text);

}  // namespace orbitune::peer
