// The console the program runs in: how a user stops it, and whether standard
// output is a terminal that the live panel can redraw. One file per system
// (console_posix.cpp, console_win32.cpp), like the sockets.
#pragma once

namespace orbitune::peer {

// Calls `on_stop` when the user interrupts the program (Ctrl-C; on Linux
// also SIGTERM, on Windows also Ctrl-Break). It may run in a signal handler
// or on a thread of the system's, so it must only set a flag.
void install_stop_handler(void (*on_stop)());

// Lets a console show the program's text, which is UTF-8 (degree signs,
// the panel's arrows). On Windows a console shows bytes in its own code page
// (850 or 1252 in Western Europe, where "°" comes out as "Â°"), so while the
// program runs the console's output code page is UTF-8, and the one it had is
// given back at exit. Nothing to do on Linux. Call once, at the start.
void prepare_console_text();

// The degree sign as the console shows it: "°", or " deg" on a Windows
// console that refused UTF-8.
const char* degree_sign();

// True when standard output is a terminal that understands the panel's
// cursor controls and prints UTF-8; on Windows this also switches the
// console to both. False when output is redirected to a file or a pipe.
bool stdout_is_panel_terminal();

}  // namespace orbitune::peer
