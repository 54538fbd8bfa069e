#include <unistd.h>

#include <csignal>

#include "tools/peer/system/console.h"

namespace orbitune::peer {

namespace {

void (*g_on_stop)() = nullptr;

extern "C" void on_signal(int) {
  if (g_on_stop != nullptr) g_on_stop();
}

}  // namespace

void install_stop_handler(void (*on_stop)()) {
  g_on_stop = on_stop;
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
}

void prepare_console_text() {}

const char* degree_sign() {
  return "\u00B0";
}

bool stdout_is_panel_terminal() {
  return ::isatty(STDOUT_FILENO) == 1;
}

}  // namespace orbitune::peer
