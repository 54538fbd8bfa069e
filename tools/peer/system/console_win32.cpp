#include <windows.h>

#include <cstdlib>

#include "tools/peer/system/console.h"

namespace orbitune::peer {

namespace {

void (*g_on_stop)() = nullptr;

// The console's code page before the program changed it; 0 while unchanged.
// The code page belongs to the console window, not to the program, so the
// commands typed after the program ends would otherwise inherit UTF-8.
UINT g_code_page_before = 0;
bool g_console_refused_utf8 = false;

void restore_code_page() {
  if (g_code_page_before != 0) ::SetConsoleOutputCP(g_code_page_before);
}

bool is_console(DWORD which) {
  DWORD mode = 0;
  const HANDLE handle = ::GetStdHandle(which);
  return handle != INVALID_HANDLE_VALUE && handle != nullptr && ::GetConsoleMode(handle, &mode);
}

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

void prepare_console_text() {
  // Text written to a file or a pipe is UTF-8 bytes already.
  if (!is_console(STD_OUTPUT_HANDLE) && !is_console(STD_ERROR_HANDLE)) return;
  const UINT before = ::GetConsoleOutputCP();
  if (before == CP_UTF8) return;
  if (!::SetConsoleOutputCP(CP_UTF8)) {
    g_console_refused_utf8 = true;
    return;
  }
  g_code_page_before = before;
  std::atexit(restore_code_page);
}

const char* degree_sign() {
  return g_console_refused_utf8 ? " deg" : "\u00B0";
}

bool stdout_is_panel_terminal() {
  const HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  // GetConsoleMode fails for a file or a pipe.
  if (out == INVALID_HANDLE_VALUE || out == nullptr || !::GetConsoleMode(out, &mode)) return false;
  // Consoles before Windows 10 do not interpret escape sequences: there the
  // panel would print them as text, so such a console gets plain lines.
  if (!::SetConsoleMode(out, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING)) return false;
  // The panel's degree signs and arrows need the UTF-8 code page, which
  // prepare_console_text() has set unless the console refused it.
  return !g_console_refused_utf8;
}

}  // namespace orbitune::peer
