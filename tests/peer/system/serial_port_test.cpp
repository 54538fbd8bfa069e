// The serial port through a pseudo-terminal, whose other end the test opens
// as a program reading a GPS would: sentences arrive whole and in order, a
// full port or one nobody has open loses sentences without waiting, the link
// to it comes and goes with the port, and devices that are no serial port are
// refused with a reason.
#include "tools/peer/system/serial_port.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/peer/support/nmea_reference.h"
#include "tests/support/temp_dir.h"

namespace orbitune::peer {
namespace {

namespace nref = orbitune::testing::nmea_reference;

// The program's end of the pseudo-terminal.
class TerminalReader {
 public:
  explicit TerminalReader(const std::string& path)
      : fd_(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK)) {}
  ~TerminalReader() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool opened() const { return fd_ >= 0; }
  // Everything waiting, after up to `ms` for the first byte.
  std::string read_all(int ms = 500) {
    std::string out;
    char buffer[4096];
    pollfd p{fd_, POLLIN, 0};
    while (::poll(&p, 1, out.empty() ? ms : 50) == 1) {
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) break;
      out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
  }

 private:
  int fd_;
};

const std::string kRmc =
    "$GPRMC,180000.00,A,4733.6345,N,12218.0033,W,160.0,357.3,141226,15.5,E,A*17\r\n";

TEST(SerialPort, APseudoTerminalCarriesSentencesWholeAndInOrder) {
  SerialPort port{SerialPort::PseudoTerminal{}};
  ASSERT_TRUE(port.path().starts_with("/dev/pts/")) << port.path();
  TerminalReader app(port.path());
  ASSERT_TRUE(app.opened());
  std::string sent;
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(port.write_sentence(kRmc)) << i;
    sent += kRmc;
  }
  std::string got;
  while (got.size() < sent.size()) {
    const std::string more = app.read_all();
    if (more.empty()) break;
    got += more;
  }
  EXPECT_EQ(got, sent) << "raw: no echo, no CR LF translation";
}

TEST(SerialPort, NobodyReadingLosesSentencesWithoutWaiting) {
  SerialPort port{SerialPort::PseudoTerminal{}};
  // Nobody has the terminal open: sentences are lost rather than kept for
  // whoever opens it later.
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(port.write_sentence(kRmc)) << i;
  TerminalReader app(port.path());
  ASSERT_TRUE(app.opened());
  EXPECT_EQ(app.read_all(100), "") << "nothing stale waits for a new reader";

  // A reader that has stopped reading: the terminal fills, and then each
  // sentence is refused at once.
  int written = 0, lost = 0;
  for (int i = 0; i < 20000 && lost < 10; ++i) {
    if (port.write_sentence(kRmc)) {
      ++written;
    } else {
      ++lost;
    }
  }
  EXPECT_EQ(lost, 10) << written << " written, and the terminal never filled";
  EXPECT_GT(written, 10);
  // What did go through is whole sentences: none was cut where the terminal
  // filled.
  std::string got, more;
  while (!(more = app.read_all(200)).empty()) got += more;
  // The port keeps the end of a sentence the terminal took in part, and
  // sends it before the next one.
  EXPECT_TRUE(port.write_sentence(kRmc));
  while (!(more = app.read_all(200)).empty()) got += more;
  ASSERT_FALSE(got.empty());
  for (const std::string& line : nref::lines(got)) ASSERT_EQ(nref::fault(line), "") << line;
}

TEST(SerialPort, TheLinkComesAndGoesWithThePort) {
  const orbitune::testing::TempDir dir;
  const std::string link = dir.path() + "/gps0";
  const std::string file = dir.file("not-a-link", "keep me");
  {
    SerialPort port{SerialPort::PseudoTerminal{}};
    std::filesystem::create_symlink("/dev/null", link);  // a link left by an earlier run
    port.link_at(link);
    EXPECT_EQ(std::filesystem::read_symlink(link), port.path());
    EXPECT_THROW(port.link_at(file), SerialPortError);
  }
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link)));
  std::ifstream in(file);
  std::string kept;
  std::getline(in, kept);
  EXPECT_EQ(kept, "keep me");
}

TEST(SerialPort, WhatIsNoSerialPortIsRefusedWithAReason) {
  const struct {
    const char* device;
    int baud;
    const char* says;
  } cases[] = {
      {"/dev/null", 4800, "is not a serial port"},
      {"/nonexistent/ttyUSB0", 4800, "cannot open serial port /nonexistent/ttyUSB0"},
      {"/dev/null", 1234, "1234 baud"},
  };
  for (const auto& c : cases) {
    try {
      SerialPort port(c.device, c.baud);
      ADD_FAILURE() << c.device << " opened";
    } catch (const SerialPortError& e) {
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace orbitune::peer
