/*
 * Builds the orbitune-peer command line with CLI11, registers every subcommand, parses, runs the
 * chosen one, and turns exceptions into exit codes. It holds the process-wide stop flag, which
 * request_stop sets and which subcommands pass to their sources through stop_requested. It also
 * holds helpers the subcommands share: option type names, ranges that stay quiet in help, refusing
 * features a build lacks, and the listening and request options. run_peer clears the flag and
 * appends the exit code list to every subcommand's footer. It names the known subcommands when the
 * first argument matches none. It maps std::invalid_argument to the usage code and
 * PeerNetworkError to the network code.
 */
#include "tools/peer/cli/peer_app.h"

#include <atomic>
#include <vector>

#include "orbitune_version.h"
#include "tools/peer/cli/build_features.h"
#include "tools/peer/cli/subcommand.h"
#include "tools/peer/mqtt/broker_connection.h"
#include "tools/peer/stream/datagram.h"
#include "tools/peer/stream/stream_source.h"
#include "tools/peer/system/peer_socket.h"

namespace orbitune::peer {

namespace {

// Set from a signal handler on Linux and from a console thread on Windows:
// an atomic that takes no lock is safe in both.
std::atomic<bool> g_stop{false};
// Compilation fails on a platform where this flag would need a lock.
static_assert(std::atomic<bool>::is_always_lock_free);

// Shown in the main help and appended to every subcommand's footer.
constexpr const char* kExitCodes =
    "Exit codes: 0 done; 1 network failure (such as a port in use, or a broker refusing the "
    "relay's login), a capture watch --record or a flight log could not write, or a seed file "
    "that ini warns about; 2 bad option, value or input file; "
    "3 fewer position packets than watch --count asked for; 4 a command not "
    "reported back within send --confirm.";

}  // namespace

void request_stop() {
  g_stop = true;
}

bool stop_requested() {
  return g_stop;
}

CLI::Option* with_type(CLI::Option* option, const std::string& type) {
  return option->type_name(type);
}

CLI::Validator quiet_range(double low, double high) {
  // The empty description keeps CLI11 from adding the range to the help; the options' own text
  // states it.
  return CLI::Range(low, high).description("");
}

CLI::Option* unavailable_in_this_build(CLI::Option* option, const std::string& output,
                                       const std::string& library) {
  // The help text marks the option as missing from this build, so users see that before trying it.
  option->description(option->get_description() + " [not in this build: needs " + library + "]");
  const std::string reason =
      output + " is not in this build of orbitune-peer (built without " + library + ")";
  // A check that fails for every value, flags included: parsing stops with
  // the reason before any subcommand runs. The check may run more than once,
  // so each call returns a copy of the reason rather than moving it out.
  // NOLINTNEXTLINE(performance-no-automatic-move)
  return option->check(CLI::Validator([reason](std::string&) { return reason; }, "", "missing"));
}

CLI::Option* value_unavailable_in_this_build(CLI::Option* option, const std::string& prefix,
                                             const std::string& output,
                                             const std::string& library) {
  option->description(option->get_description() + " [" + prefix + "... not in this build: needs " +
                      library + "]");
  const std::string reason =
      output + " is not in this build of orbitune-peer (built without " + library + ")";
  return option->check(CLI::Validator(
      [prefix, reason](std::string& value) {
        return value.starts_with(prefix) ? reason : std::string();
      },
      "", "missing"));
}

CLI::Option* add_listen_options(CLI::App& app, StreamSourceOptions& options) {
  CLI::Option* port = with_type(app.add_option("--port", options.port,
                                               "UDP port to listen on (default 2424, the group's "
                                               "port; with --request alone, a port the system "
                                               "chooses: leave it out beside the module, since a "
                                               "second listener on 2424 can be handed datagrams "
                                               "meant for the module)"),
                                "PORT");
  port->check(quiet_range(0, 65535));
  with_type(app.add_option("--interface", options.interface_name,
                           std::string("join group 239.224.224.1 on this interface (e.g. ") +
                               interface_examples() + ")"),
            "NAME");
  with_type(app.add_option("--max-senders", options.max_senders,
                           "keep at most N senders besides the modules given with --request, 1 "
                           "to 100000 (default 256): a new one takes the place of one that has "
                           "gone stale, and is ignored while all are live"),
            "N")
      ->check(quiet_range(1, 100000));
  // Returns --port so callers can later tell whether it was given.
  return port;
}

CLI::Option* add_source_options(CLI::App& app, StreamSourceOptions& source, std::string& request) {
  CLI::Option* port = add_listen_options(app, source);
  with_type(app.add_option("--request", request,
                           "ask the module at HOST[:PORT] for unicast position packets "
                           "(renewed well before the module forgets this peer)"),
            "HOST");
  return port;
}

Endpoint parse_host(std::string_view what, std::string_view text) {
  try {
    // kProtocolPort is used when HOST has no :PORT.
    return parse_endpoint(text, kProtocolPort);
  } catch (const std::invalid_argument& e) {
    throw std::invalid_argument(std::string(what) + " " + e.what());
  }
}

// The release on the first line, as scripts read it; then what this build
// can do, so that a user (or a bug report) sees where the builds differ.
namespace {

std::string version_text() {
  std::string mqtt = mqtt_library_version();
  mqtt += kHasMqttTls ? ", TLS" : "; no TLS: built without OpenSSL";
  return "orbitune-peer " ORBITUNE_VERSION_LINE
         "\nbuilt with: live map, flight bags (GDL 90, XGPS), flight logs (GPX, KML, CSV, "
         "GeoJSON), capture files (pcap), MQTT (" +
         mqtt + ")";
}

}  // namespace

int run_peer(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
  // Cleared so that a stop from an earlier run in this process does not end this one at once.
  g_stop = false;
  CLI::App app{
      "Companion peer of the OrbiTune gauge: watch the aircraft it reports, steer it with "
      "commands, ask it for unicast position packets, show it on a live map in a browser.",
      "orbitune-peer"};
  // Exactly one subcommand: none is a parse error.
  app.require_subcommand(1);
  app.set_version_flag("--version", version_text());
  app.footer(kExitCodes);

  std::vector<std::unique_ptr<Subcommand>> commands;
  commands.push_back(make_watch_command());
  commands.push_back(make_send_command());
  commands.push_back(make_request_command());
  commands.push_back(make_replay_command());
  commands.push_back(make_ini_command());
  commands.push_back(make_map_command());
  commands.push_back(make_relay_command());
  commands.push_back(make_log_command());
  commands.push_back(make_export_command());
  std::vector<CLI::App*> apps;
  for (const auto& c : commands) {
    CLI::App* sub = c->add_to(app);
    const std::string footer = sub->get_footer();
    // A subcommand without a footer gets just the exit codes; one with a footer gets it, a blank
    // line, then the codes.
    sub->footer(footer.empty() ? kExitCodes : footer + "\n\n" + kExitCodes);
    apps.push_back(sub);
  }

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e, out, err);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e, out, err);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e, out, err);
  } catch (const CLI::ParseError& e) {
    // CLI11 reports a misspelt subcommand only as a missing one.
    bool any = false;
    // If any subcommand parsed, the error is about its options, not the subcommand's name.
    for (const auto* a : apps) any = any || a->parsed();
    // Only a first argument not starting with '-' counts as an unknown subcommand: `orbitune-peer
    // mapp` gets the list, `orbitune-peer --bad` the generic message.
    if (argc > 1 && argv[1][0] != '-' && !any) {
      // The list comes from the subcommands themselves, so it cannot miss one.
      std::string names;
      for (std::size_t i = 0; i < apps.size(); ++i) {
        // Joins with commas and an " or " before the last: names a, b, c give "a, b or c".
        names += (i == 0 ? "" : i + 1 == apps.size() ? " or " : ", ") + apps[i]->get_name();
      }
      err << "orbitune-peer: unknown subcommand \"" << argv[1] << "\" (use " << names
          << ")\nRun with --help for more information.\n";
      return kExitUsage;
    }
    err << "orbitune-peer: " << e.what() << "\nRun with --help for more information.\n";
    return kExitUsage;
  }

  try {
    for (std::size_t i = 0; i < commands.size(); ++i) {
      // Runs the first parsed subcommand; its return value is the exit code.
      if (apps[i]->parsed()) return commands[i]->run(out, err);
    }
    return kExitUsage;
  } catch (const std::invalid_argument& e) {
    // Option checks made while running throw std::invalid_argument, so they exit with the usage
    // code as a parse error does.
    err << "orbitune-peer: " << e.what() << "\n";
    return kExitUsage;
  } catch (const PeerNetworkError& e) {
    err << "orbitune-peer: " << e.what() << "\n";
    return kExitNetwork;
  }
}

}  // namespace orbitune::peer
