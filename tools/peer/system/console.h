// The console the program runs in: how a user stops it, and whether standard
// output is a terminal that the live panel can redraw. One file per system
// (console_posix.cpp, console_win32.cpp), like the sockets.
#pragma once

namespace orbitune::peer {

// Calls `on_stop` when the user interrupts the program (Ctrl-C; on Linux
// also SIGTERM, on Windows also Ctrl-Break). It may run in a signal handler
// or on a thread of the system's, so it must only set a flag.
void install_stop_handler(void (*on_stop)());

// True when standard output is a terminal that understands the panel's
// cursor controls and prints UTF-8; on Windows this also switches the
// console to both. False when output is redirected to a file or a pipe.
bool stdout_is_panel_terminal();

}  // namespace orbitune::peer
