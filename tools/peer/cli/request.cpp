// `orbitune-peer request`: one unicast request, for a listener elsewhere on
// this machine (or a script) to receive the reports.
#include "tools/peer/cli/peer_app.h"
#include "tools/peer/cli/subcommand.h"
#include "tools/peer/stream/datagram.h"
#include "tools/peer/stream/stream_source.h"
#include "tools/peer/system/peer_socket.h"

namespace orbitune::peer {

namespace {

class RequestCommand final : public Subcommand {
 public:
  CLI::App* add_to(CLI::App& app) override {
    auto* r = app.add_subcommand(
        "request",
        "Ask a module once for unicast position packets, for a program that only listens");
    r->footer(
        "For a program that listens for the module's reports but does not ask for them itself (a\n"
        "companion app, a script, a packet capture): the request leaves from --port, the port "
        "that\n"
        "program listens on, and the module sends its position packets there for its next 1200\n"
        "updates (about 67 s at 18 a second), then stops unless asked again. watch, map and relay\n"
        "ask by themselves and need no request.\n"
        "Two consequences to know:\n"
        "- On the module's own machine the default port is the module's own: \"request "
        "127.0.0.1\"\n"
        "  makes the module report to itself (port 2424 there), not to any program; give the\n"
        "  listening program's port with --port. The tool warns when that would happen.\n"
        "- Every request holds one of the places the module keeps for requesters at this\n"
        "  machine's address (4 per address) for about 67 s, whether or not anything listens on\n"
        "  the port; a request from the same port renews the same place.");
    with_type(r->add_option("host", host_, "HOST[:PORT] of the module (port 2424 unless given)"),
              "HOST")
        ->required();
    with_type(r->add_option("--port", port_,
                            "local UDP port to ask from; the module sends to it (default 2424)"),
              "PORT")
        ->check(quiet_range(0, 65535));
    return r;
  }

  int run(std::ostream& out, std::ostream& err) override {
    const Endpoint to = parse_host("request", host_);
    UdpSocket socket;
    socket.bind_port(port_);
    const std::uint16_t from = socket.local_port();
    if (reports_would_go_to_module(from, to)) {
      err << "warning: " << describe(to) << " is this machine and the request leaves from port "
          << from
          << ", the module's own: the module will send its reports to itself for about 67 s, "
             "and a program listening on port "
          << from
          << " beside it gets them only by chance; give that program's port with --port, or "
             "run \"orbitune-peer watch --request "
          << describe(to) << "\" to see them here\n";
    }
    send_unicast_request(socket, to);
    out << "sent a unicast request to " << describe(to) << " from port " << from
        << ": the module sends its position packets to that port for its next 1200 updates "
           "(about 67 s at 18 a second), holding one of its places for this machine's address "
           "that long\n";
    return kExitDone;
  }

 private:
  std::string host_;
  std::uint16_t port_ = kProtocolPort;
};

}  // namespace

std::unique_ptr<Subcommand> make_request_command() {
  return std::make_unique<RequestCommand>();
}

}  // namespace orbitune::peer
