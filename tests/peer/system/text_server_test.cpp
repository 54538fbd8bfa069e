// The relay's text server on loopback, inside the private network namespace:
// every client gets the same bytes in order, a client that stops reading is
// dropped without holding up the others, clients past the bound are turned
// away, and one that leaves is let go.
#include "tools/peer/system/text_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "tests/support/isolated_network.h"

namespace orbitune::peer {
namespace {

// A TCP client of the server; with `receive_buffer`, a socket that holds
// little, as a program that has stopped reading soon fills.
class TextClient {
 public:
  explicit TextClient(std::uint16_t port, int receive_buffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (receive_buffer > 0) {
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~TextClient() { close(); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool connected() const { return connected_; }
  // What has arrived, waiting up to `ms` for the first byte; "" at the end.
  std::string read_available(int ms = 200) {
    std::string out;
    char buffer[65536];
    pollfd p{fd_, POLLIN, 0};
    while (::poll(&p, 1, out.empty() ? ms : 0) == 1) {
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) {
        closed_ = true;
        break;
      }
      out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
  }
  bool closed() const { return closed_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
};

TextServer::Options on_loopback(std::size_t max_clients = 16) {
  TextServer::Options o;
  o.listen = Endpoint{0x7F000001, 0};
  o.max_clients = max_clients;
  return o;
}

// Polls until the server holds `n` clients, 5 s at most.
bool settle(TextServer& server, std::size_t n) {
  for (int i = 0; i < 500 && server.clients() != n; ++i) {
    server.poll();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return server.clients() == n;
}

TEST(TextServer, EveryClientGetsTheSameTextInOrder) {
  ORBITUNE_REQUIRE_ISOLATED_NETWORK();
  TextServer server(on_loopback());
  ASSERT_NE(server.port(), 0);
  TextClient a(server.port()), b(server.port());
  ASSERT_TRUE(a.connected() && b.connected());
  ASSERT_TRUE(settle(server, 2));
  std::string sent;
  for (int i = 0; i < 100; ++i) {
    const std::string line = "$GPTXT," + std::to_string(i) + "\r\n";
    EXPECT_EQ(server.send_to_all(line), 2u);
    sent += line;
  }
  for (TextClient* c : {&a, &b}) {
    std::string got;
    while (got.size() < sent.size() && !c->closed()) got += c->read_available();
    EXPECT_EQ(got, sent);
  }
  EXPECT_EQ(server.accepted(), 2);
  EXPECT_EQ(server.dropped(), 0);
}

TEST(TextServer, AClientThatStopsReadingIsDroppedAndTheOthersGetEverything) {
  ORBITUNE_REQUIRE_ISOLATED_NETWORK();
  TextServer server(on_loopback());
  TextClient reader(server.port());
  TextClient stuck(server.port(), 4096);
  ASSERT_TRUE(settle(server, 2));
  const std::string chunk(8192, 'x');
  std::string got;
  std::size_t sent = 0;
  // The stuck client's socket buffers fill within a few megabytes at most;
  // the server never waits for it, and the reader keeps up.
  for (int i = 0; i < 4000 && server.dropped() == 0; ++i) {
    server.send_to_all(chunk);
    sent += chunk.size();
    got += reader.read_available(0);
  }
  EXPECT_EQ(server.dropped(), 1);
  EXPECT_EQ(server.clients(), 1u);
  server.send_to_all("end\r\n");
  sent += 5;
  while (got.size() < sent && !reader.closed()) got += reader.read_available();
  EXPECT_EQ(got.size(), sent);
  EXPECT_TRUE(got.ends_with("end\r\n"));
  // The dropped client finds its connection closed once it reads again.
  for (int i = 0; i < 20 && !stuck.closed(); ++i) stuck.read_available(1000);
  EXPECT_TRUE(stuck.closed());
}

TEST(TextServer, ClientsPastTheBoundAreTurnedAwayAndOneThatLeavesIsLetGo) {
  ORBITUNE_REQUIRE_ISOLATED_NETWORK();
  TextServer server(on_loopback(2));
  TextClient a(server.port()), b(server.port()), c(server.port());
  ASSERT_TRUE(a.connected() && b.connected() && c.connected());
  for (int i = 0; i < 100 && server.refused() == 0; ++i) {
    server.poll();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(server.clients(), 2u);
  EXPECT_EQ(server.refused(), 1);
  c.read_available(1000);
  EXPECT_TRUE(c.closed()) << "the third client's connection is closed";

  a.close();
  ASSERT_TRUE(settle(server, 1));
  EXPECT_EQ(server.closed(), 1);
  EXPECT_EQ(server.dropped(), 0);
  EXPECT_EQ(server.send_to_all("$GPTXT,1\r\n"), 1u);
  EXPECT_EQ(b.read_available(), "$GPTXT,1\r\n");
}

TEST(TextServer, APortInUseIsAnErrorThatSaysSo) {
  ORBITUNE_REQUIRE_ISOLATED_NETWORK();
  TextServer first(on_loopback());
  TextServer::Options same = on_loopback();
  same.listen.port = first.port();
  try {
    TextServer second(same);
    ADD_FAILURE() << "a second server on port " << first.port();
  } catch (const PeerNetworkError& e) {
    EXPECT_NE(std::string(e.what()).find("another program holds that port"), std::string::npos)
        << e.what();
  }
}

}  // namespace
}  // namespace orbitune::peer
