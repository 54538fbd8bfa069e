#include <windows.h>

#include "tools/peer/system/console.h"

namespace orbitune::peer {

namespace {

void (*g_on_stop)() = nullptr;

// Windows calls this on a thread of its own. Returning TRUE for Ctrl-C and
// Ctrl-Break keeps the process alive, so the loop sees the flag and prints
// its summary as on Linux; other events (closing the window, logging off)
// keep their default, ending the process.
BOOL WINAPI on_console_event(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  if (g_on_stop != nullptr) g_on_stop();
  return TRUE;
}

}  // namespace

void install_stop_handler(void (*on_stop)()) {
  g_on_stop = on_stop;
  ::SetConsoleCtrlHandler(on_console_event, TRUE);
}

bool stdout_is_panel_terminal() {
  const HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  // GetConsoleMode fails for a file or a pipe.
  if (out == INVALID_HANDLE_VALUE || out == nullptr || !::GetConsoleMode(out, &mode)) return false;
  // Consoles before Windows 10 do not interpret escape sequences: there the
  // panel would print them as text, so such a console gets plain lines.
  if (!::SetConsoleMode(out, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING)) return false;
  // The panel's degree signs and arrows are UTF-8.
  ::SetConsoleOutputCP(CP_UTF8);
  return true;
}

}  // namespace orbitune::peer
