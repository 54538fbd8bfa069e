// A serial port the relay writes to as a GPS would: a device (/dev/ttyUSB0,
// COM5) at a baud rate, or on Linux a pseudo-terminal of its own, for
// programs that read only serial ports. One file per system
// (serial_port_posix.cpp, serial_port_win32.cpp), like the sockets.
//
// Writing never waits: what the port cannot take at once is lost, whole
// sentences at a time, and counted, so that a full or vanished port never
// stalls the relay's other outputs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "tools/peer/system/peer_socket.h"

namespace orbitune::peer {

// A port that cannot be had ends the relay as a socket that cannot be opened
// does.
struct SerialPortError : PeerNetworkError {
  using PeerNetworkError::PeerNetworkError;
};

// The rates --baud takes.
inline constexpr int kSerialRates[] = {4800, 9600, 19200, 38400, 57600, 115200};

class SerialPort {
 public:
  // Opens `device` for writing, 8 data bits, no parity, 1 stop bit, raw, at
  // `baud` (one of kSerialRates). Throws SerialPortError saying why not.
  SerialPort(const std::string& device, int baud);
  // A new pseudo-terminal: the relay holds its master side, and a program
  // opens path() as its serial port. Throws SerialPortError where the system
  // has none.
  struct PseudoTerminal {};
  explicit SerialPort(PseudoTerminal);
  ~SerialPort();
  SerialPort(const SerialPort&) = delete;
  SerialPort& operator=(const SerialPort&) = delete;

  // The device's name, or the pseudo-terminal's path.
  const std::string& path() const { return path_; }
  // A symbolic link at `link` to path(), made now and removed with the
  // port; an existing link is replaced, anything else at `link` is an error.
  void link_at(const std::string& link);

  // Writes `sentence` whole or not at all (a sentence cut short reads as
  // garbage); true when written. Reads and drops whatever the far end sent.
  bool write_sentence(std::string_view sentence);

 private:
  std::intptr_t handle_ = -1;  // a descriptor, or a HANDLE on Windows
  std::string path_;
  std::string link_;
  bool pseudo_ = false;
  std::string pending_;  // the unsent end of a sentence the port took in part
};

}  // namespace orbitune::peer
