/*
 * Prepares console text, installs the stop handler, then runs the peer on the standard streams.
 */
#include <iostream>

#include "tools/peer/cli/peer_app.h"
#include "tools/peer/system/console.h"

int main(int argc, char** argv) {
  orbitune::peer::prepare_console_text();
  orbitune::peer::install_stop_handler(orbitune::peer::request_stop);
  return orbitune::peer::run_peer(argc, argv, std::cout, std::cerr);
}
