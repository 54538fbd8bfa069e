// serial_port.h with the Win32 communications API: COM ports, real or the
// one end of a virtual pair.
#include <windows.h>

#include "tools/peer/system/serial_port.h"
#include "tools/peer/system/win32_error_text.h"

namespace orbitune::peer {

namespace {

static_assert(sizeof(HANDLE) == sizeof(std::intptr_t));

HANDLE handle(std::intptr_t h) {
  return reinterpret_cast<HANDLE>(h);
}

// Bytes a port may hold unsent before a sentence is lost rather than queued
// behind them: about a second of NMEA at 4800 baud.
constexpr DWORD kMaxQueuedBytes = 512;

}  // namespace

SerialPort::SerialPort(const std::string& device, int baud) : path_(device) {
  bool known = false;
  for (const int rate : kSerialRates) known = known || rate == baud;
  if (!known) throw SerialPortError(std::to_string(baud) + " baud is not a rate serial ports use");
  // COM10 and above are reachable only by their device path; every port is.
  const std::string name = device.rfind("\\\\.\\", 0) == 0 ? device : "\\\\.\\" + device;
  const HANDLE h = ::CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                 OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE)
    throw SerialPortError("cannot open serial port " + device + ": " +
                          win32_error_text(::GetLastError()));
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  COMMTIMEOUTS timeouts{};
  // Reads return at once with what is there; a write gives up after a
  // millisecond with what it wrote.
  timeouts.ReadIntervalTimeout = MAXDWORD;
  timeouts.WriteTotalTimeoutConstant = 1;
  bool ok = ::GetCommState(h, &dcb) != 0;
  if (ok) {
    dcb.BaudRate = static_cast<DWORD>(baud);
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    dcb.fBinary = TRUE;
    dcb.fParity = FALSE;
    dcb.fOutxCtsFlow = FALSE;
    dcb.fOutxDsrFlow = FALSE;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fRtsControl = RTS_CONTROL_ENABLE;
    dcb.fOutX = FALSE;
    dcb.fInX = FALSE;
    ok = ::SetCommState(h, &dcb) != 0 && ::SetCommTimeouts(h, &timeouts) != 0;
  }
  if (!ok) {
    const DWORD error = ::GetLastError();
    ::CloseHandle(h);
    throw SerialPortError("cannot set up serial port " + device + ": " + win32_error_text(error));
  }
  handle_ = reinterpret_cast<std::intptr_t>(h);
}

SerialPort::SerialPort(PseudoTerminal) {
  throw SerialPortError(
      "Windows has no pseudo-terminals: give a COM port, such as one end of a virtual "
      "serial-port pair whose other end the program reads");
}

SerialPort::~SerialPort() {
  ::CloseHandle(handle(handle_));
}

void SerialPort::link_at(const std::string&) {
  throw SerialPortError("links to a serial port are made only on Linux");
}

bool SerialPort::write_sentence(std::string_view sentence) {
  const HANDLE h = handle(handle_);
  char drained[256];
  DWORD got = 0;
  while (::ReadFile(h, drained, sizeof drained, &got, nullptr) != 0 && got > 0) {
  }
  DWORD errors = 0;
  COMSTAT state{};
  if (::ClearCommError(h, &errors, &state) != 0 && state.cbOutQue > kMaxQueuedBytes) return false;
  DWORD written = 0;
  while (!pending_.empty()) {
    if (::WriteFile(h, pending_.data(), static_cast<DWORD>(pending_.size()), &written, nullptr) ==
            0 ||
        written == 0)
      return false;
    pending_.erase(0, written);
  }
  if (::WriteFile(h, sentence.data(), static_cast<DWORD>(sentence.size()), &written, nullptr) ==
          0 ||
      written == 0)
    return false;
  pending_.assign(sentence.substr(written));
  return true;
}

}  // namespace orbitune::peer
