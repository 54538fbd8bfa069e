// `orbitune-peer request`: one unicast request, for a listener elsewhere on
// this machine (or a script) to receive the reports.
#include "tools/peer/datagram.h"
#include "tools/peer/peer_app.h"
#include "tools/peer/peer_socket.h"
#include "tools/peer/stream_source.h"
#include "tools/peer/subcommand.h"

namespace orbitune::peer {

namespace {

class RequestCommand final : public Subcommand {
 public:
  CLI::App* add_to(CLI::App& app) override {
    auto* r = app.add_subcommand("request", "Ask a module once for unicast position packets");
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
    warn_if_module_port(socket.local_port(), to, err);
    send_unicast_request(socket, to);
    out << "sent a unicast request to " << describe(to) << " from port " << socket.local_port()
        << ": the module sends its position packets to that port for its next 1200 updates "
           "(about 67 s at 18 a second)\n";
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
