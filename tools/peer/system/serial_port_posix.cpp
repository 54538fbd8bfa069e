// serial_port.h with termios and the pseudo-terminals of POSIX.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "tools/peer/system/serial_port.h"

namespace orbitune::peer {

namespace {

std::string why(int error) {
  return std::strerror(error);
}

speed_t speed_of(int baud) {
  switch (baud) {
    case 4800:
      return B4800;
    case 9600:
      return B9600;
    case 19200:
      return B19200;
    case 38400:
      return B38400;
    case 57600:
      return B57600;
    case 115200:
      return B115200;
    default:
      throw SerialPortError(std::to_string(baud) + " baud is not a rate serial ports use");
  }
}

// Raw, 8N1, no flow control, no echo: bytes go out as written, and a
// pseudo-terminal gives back nothing of its own.
bool make_raw(int fd, speed_t speed) {
  termios t{};
  if (::tcgetattr(fd, &t) != 0) return false;
  ::cfmakeraw(&t);
  t.c_cflag |= CLOCAL | CREAD;
  t.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS | CSTOPB | PARENB);
  t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF);
  ::cfsetispeed(&t, speed);
  ::cfsetospeed(&t, speed);
  return ::tcsetattr(fd, TCSANOW, &t) == 0;
}

}  // namespace

SerialPort::SerialPort(const std::string& device, int baud) : path_(device) {
  const speed_t speed = speed_of(baud);
  const int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw SerialPortError("cannot open serial port " + device + ": " + why(errno));
  if (!::isatty(fd)) {
    ::close(fd);
    throw SerialPortError(device + " is not a serial port");
  }
  if (!make_raw(fd, speed)) {
    const int error = errno;
    ::close(fd);
    throw SerialPortError("cannot set up serial port " + device + ": " + why(error));
  }
  handle_ = fd;
}

SerialPort::SerialPort(PseudoTerminal) : pseudo_(true) {
  const int fd = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw SerialPortError("cannot open a pseudo-terminal: " + why(errno));
  const char* name = nullptr;
  if (::grantpt(fd) != 0 || ::unlockpt(fd) != 0 || (name = ::ptsname(fd)) == nullptr ||
      !make_raw(fd, B4800)) {
    const int error = errno;
    ::close(fd);
    throw SerialPortError("cannot set up a pseudo-terminal: " + why(error));
  }
  path_ = name;
  handle_ = fd;
  // The master reports a hang-up only once the terminal has been opened and
  // closed again: opened and closed here, it says from the start that nobody
  // has it open.
  const int terminal = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (terminal >= 0) ::close(terminal);
}

SerialPort::~SerialPort() {
  if (!link_.empty()) ::unlink(link_.c_str());
  ::close(static_cast<int>(handle_));
}

void SerialPort::link_at(const std::string& link) {
  struct stat st {};
  if (::lstat(link.c_str(), &st) == 0) {
    if (!S_ISLNK(st.st_mode))
      throw SerialPortError(link + " exists and is not a symbolic link: not replaced");
    ::unlink(link.c_str());
  }
  if (::symlink(path_.c_str(), link.c_str()) != 0)
    throw SerialPortError("cannot make the link " + link + ": " + why(errno));
  link_ = link;
}

bool SerialPort::write_sentence(std::string_view sentence) {
  const int fd = static_cast<int>(handle_);
  char drained[256];
  while (::read(fd, drained, sizeof drained) > 0) {
  }
  if (pseudo_) {
    // While no program has the terminal open, what is written would wait in
    // it and reach the next one late: that is lost instead.
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 0) == 1 && (p.revents & POLLHUP) != 0) {
      ::tcflush(fd, TCIOFLUSH);
      pending_.clear();
      return false;
    }
  }
  while (!pending_.empty()) {
    const ssize_t n = ::write(fd, pending_.data(), pending_.size());
    if (n <= 0) return false;
    pending_.erase(0, static_cast<std::size_t>(n));
  }
  const ssize_t n = ::write(fd, sentence.data(), sentence.size());
  if (n <= 0) return false;
  pending_.assign(sentence.substr(static_cast<std::size_t>(n)));
  return true;
}

}  // namespace orbitune::peer
