// The peer registry: join order, refreshes, aging, the bound on requested
// peers, allocation failure and the seed file.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <new>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "net/peer_registry.h"
#include "net/seed_text.h"
#include "tests/net/net_fixture.h"

namespace {
// When set, the nothrow allocation (the only kind the registry makes) fails.
bool fail_nothrow_new = false;
}  // namespace

// Replaces the program's nothrow allocation so that a test can make it fail;
// otherwise it allocates as usual, through the ordinary operator new so that
// the ordinary delete matches it.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  if (fail_nothrow_new) return nullptr;
  try {
    return ::operator new(size);
  } catch (...) {
    return nullptr;
  }
}

namespace orbitune {
namespace {

using testing::describe;
using testing::NetFixture;
using testing::ScratchDirectory;
using Strings = std::vector<std::string>;

const Ipv4SocketAddress kA = make_ipv4_address(127, 0, 0, 11, 2424);
const Ipv4SocketAddress kB = make_ipv4_address(127, 0, 0, 12, 41000);
const Ipv4SocketAddress kC = make_ipv4_address(127, 0, 0, 13, 2424);

class PeerRegistryTest : public NetFixture {
 protected:
  ~PeerRegistryTest() override { fail_nothrow_new = false; }
};

TEST_F(PeerRegistryTest, NewPeersJoinAtTheTailWithFullLifetime) {
  register_peer(m, kA);
  register_peer(m, kB);
  register_peer(m, kC);
  EXPECT_EQ(peers(), (Strings{"127.0.0.11:2424", "127.0.0.12:41000", "127.0.0.13:2424"}));
  EXPECT_EQ(m.network.peer_count, 3);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(peer_at(i)->ttl, 1200.0f);
}

TEST_F(PeerRegistryTest, NodeKeepsAll16BytesOfTheAddress) {
  Ipv4SocketAddress a = kB;
  for (int i = 0; i < 8; ++i) a.zero[i] = static_cast<std::uint8_t>(0x91 + i);
  register_peer(m, a);
  ASSERT_NE(peer_at(0), nullptr);
  EXPECT_EQ(std::memcmp(&peer_at(0)->address, &a, sizeof a), 0);
}

TEST_F(PeerRegistryTest, SameAddressAndPortIsRefreshedInPlace) {
  register_peer(m, kA);
  register_peer(m, kB);
  for (int i = 0; i < 300; ++i) age_peers(m);
  // Family and padding play no part in the match.
  Ipv4SocketAddress again = kA;
  again.family = 0;
  again.zero[3] = 0x7E;
  register_peer(m, again);
  EXPECT_EQ(peers(), (Strings{"127.0.0.11:2424", "127.0.0.12:41000"}));
  EXPECT_EQ(peer_at(0)->ttl, 1200.0f);
  EXPECT_EQ(peer_at(1)->ttl, 900.0f);
  EXPECT_EQ(peer_at(0)->address.family, kAddressFamilyInet);  // the stored bytes stay
  EXPECT_EQ(m.network.peer_count, 2);
}

TEST_F(PeerRegistryTest, SameAddressWithAnotherPortIsAnotherPeer) {
  register_peer(m, kA);
  register_peer(m, make_ipv4_address(127, 0, 0, 11, 2425));
  // Same port bytes, address bytes in the other order: also another peer.
  register_peer(m, make_ipv4_address(11, 0, 0, 127, 2424));
  EXPECT_EQ(peers(), (Strings{"127.0.0.11:2424", "127.0.0.11:2425", "11.0.0.127:2424"}));
}

TEST_F(PeerRegistryTest, PeerLivesFor1200Agings) {
  register_peer(m, kA);
  for (int i = 0; i < 1199; ++i) age_peers(m);
  ASSERT_EQ(peers().size(), 1u);
  EXPECT_EQ(peer_at(0)->ttl, 1.0f);
  age_peers(m);
  EXPECT_TRUE(peers().empty());
  EXPECT_EQ(m.network.peer_count, 0);
  EXPECT_EQ(m.network.unicast_peers, nullptr);
}

// Which of [A, B, C] expire in the next aging, and what is left.
struct AgingCase {
  const char* what;
  bool expires[3];
  Strings left;
};
const AgingCase kAgingCases[] = {
    {"only the middle one", {false, true, false}, {"127.0.0.11:2424", "127.0.0.13:2424"}},
    {"only the head", {true, false, false}, {"127.0.0.12:41000", "127.0.0.13:2424"}},
    {"only the tail", {false, false, true}, {"127.0.0.11:2424", "127.0.0.12:41000"}},
    {"head and tail", {true, false, true}, {"127.0.0.12:41000"}},
    {"all of them", {true, true, true}, {}},
    {"none", {false, false, false}, {"127.0.0.11:2424", "127.0.0.12:41000", "127.0.0.13:2424"}},
};
void PrintTo(const AgingCase& c, std::ostream* os) {
  *os << c.what;
}

class AgingTest : public PeerRegistryTest, public ::testing::WithParamInterface<AgingCase> {};

TEST_P(AgingTest, ExpiredNodesAreUnlinkedAndTheRestKeepTheirOrder) {
  const AgingCase& c = GetParam();
  register_peer(m, kA);
  register_peer(m, kB);
  register_peer(m, kC);
  for (int i = 0; i < 1199; ++i) age_peers(m);
  const Ipv4SocketAddress all[3] = {kA, kB, kC};
  for (int i = 0; i < 3; ++i) {
    if (!c.expires[i]) register_peer(m, all[i]);
  }
  age_peers(m);
  EXPECT_EQ(peers(), c.left) << c.what;
  EXPECT_EQ(m.network.peer_count, static_cast<std::int32_t>(c.left.size()));
}
INSTANTIATE_TEST_SUITE_P(Table, AgingTest, ::testing::ValuesIn(kAgingCases));

TEST_F(PeerRegistryTest, RequestedPeersAreBoundedBeyondTheSeedPeers) {
  m.network.seed_peers[0] = make_ipv4_address(127, 0, 0, 2, 2424);
  m.network.seed_peers[1] = make_ipv4_address(127, 0, 0, 3, 2424);
  m.network.seed_peer_count = 2;
  register_seed_peers(m);
  // Each from an address of its own: one address may hold only four places.
  auto stranger = [](int i) {
    return make_ipv4_address(127, 1, static_cast<std::uint8_t>(i / 100),
                             static_cast<std::uint8_t>(1 + i % 100),
                             static_cast<std::uint16_t>(20000 + i));
  };
  for (int i = 0; i < 64; ++i) register_peer(m, stranger(i));
  EXPECT_EQ(m.network.peer_count, 66);

  // One more is dropped, as if its allocation had failed.
  register_peer(m, stranger(64));
  EXPECT_EQ(m.network.peer_count, 66);
  EXPECT_EQ(peers().back(), "127.1.0.64:20063");

  // Listed peers are still refreshed.
  for (int i = 0; i < 1000; ++i) age_peers(m);
  register_peer(m, stranger(10));
  EXPECT_EQ(peer_at(2 + 10)->ttl, 1200.0f);
  register_peer(m, stranger(64));
  EXPECT_EQ(m.network.peer_count, 66);

  // Seed peers always find room, even in a list that the bound calls full:
  // here the seed table was read anew (a new set-up after a teardown) and
  // names a peer not yet listed, while the two old seeds are still there.
  m.network.seed_peers[0] = make_ipv4_address(127, 0, 0, 4, 2424);
  m.network.seed_peer_count = 1;
  register_seed_peers(m);
  EXPECT_EQ(peers().back(), "127.0.0.4:2424");
  EXPECT_EQ(m.network.peer_count, 67);

  // Expired peers free their places: the old seeds and 63 strangers go.
  for (int i = 0; i < 200; ++i) age_peers(m);
  EXPECT_EQ(peers(), (Strings{"127.1.0.11:20010", "127.0.0.4:2424"}));
  for (int i = 100; i < 100 + 63; ++i) register_peer(m, stranger(i));
  EXPECT_EQ(m.network.peer_count, 65);
  register_peer(m, stranger(300));
  EXPECT_EQ(m.network.peer_count, 65);
  EXPECT_EQ(peers().back(), "127.1.1.63:20162");
  EXPECT_EQ(static_cast<std::int32_t>(peers().size()), m.network.peer_count);
}

TEST_F(PeerRegistryTest, FailedAllocationDropsTheRegistrationQuietly) {
  register_peer(m, kA);
  fail_nothrow_new = true;
  register_peer(m, kB);
  register_peer(m, kA);  // a refresh needs no memory
  fail_nothrow_new = false;
  EXPECT_EQ(peers(), (Strings{"127.0.0.11:2424"}));
  EXPECT_EQ(m.network.peer_count, 1);
  register_peer(m, kB);  // a later request succeeds
  EXPECT_EQ(peers(), (Strings{"127.0.0.11:2424", "127.0.0.12:41000"}));
}

// Seed files, written byte for byte, and the addresses they yield.
struct SeedCase {
  const char* what;
  std::string file;
  Strings seeds;
};

std::string numbered_lines(int count, const char* line_end) {
  std::string text;
  for (int i = 1; i <= count; ++i)
    text += "127.0." + std::to_string(i / 100) + "." + std::to_string(i % 100) + line_end;
  return text;
}
Strings numbered_seeds(int count) {
  Strings out;
  for (int i = 1; i <= count; ++i)
    out.push_back("127.0." + std::to_string(i / 100) + "." + std::to_string(i % 100) + ":2424");
  return out;
}

const SeedCase kSeedCases[] = {
    {"plain lines", "127.0.0.1\n127.0.0.2\n", {"127.0.0.1:2424", "127.0.0.2:2424"}},
    {"CRLF line ends", "127.0.0.1\r\n127.0.0.2\r\n", {"127.0.0.1:2424", "127.0.0.2:2424"}},
    {"last line without line end", "127.0.0.1\n127.0.0.2", {"127.0.0.1:2424", "127.0.0.2:2424"}},
    {"broadcast reads as the failure value",
     "127.0.0.1\n255.255.255.255\n127.0.0.2\n",
     {"127.0.0.1:2424", "127.0.0.2:2424"}},
    {"same address twice", "127.0.0.9\n127.0.0.9\n", {"127.0.0.9:2424", "127.0.0.9:2424"}},
    {"comments, sections and blank lines skipped",
     "[peers]\n; tablet\n\n  127.0.0.5\n127.0.0.6 ; trailing words\n#127.0.0.7\n127.0.0.8x\n",
     {"127.0.0.6:2424"}},
    {"other forms of the classic conversion",
     "0x7f.0.0.012\n2130706434\n127.1\n",
     {"127.0.0.10:2424", "127.0.0.2:2424", "127.0.0.1:2424"}},
    {"the rest of a line longer than 99 characters is discarded with it",
     // 99 characters (an address and padding) are read as ever; what
     // follows them on the line never becomes a line of its own.
     "127.0.0.3" + std::string(90, ' ') + "127.0.0.4\n" +
         // A 99-character comment, then an address beyond it.
         std::string(99, '#') + "127.0.0.5\n" +
         // An address cut by the 99th character: "...#127." | "0.0.66".
         std::string(95, '#') + "127.0.0.66\n" +
         // A comment that names an address past its 99th character.
         "# the old tablet was at" + std::string(90, ' ') + "127.0.0.7 (retired)\n" +
         // A line of exactly 99 characters is whole, and the next one reads.
         "127.0.0.8" + std::string(90, ' ') + "\n127.0.0.9\n" +
         // As is one of 99 and "\r\n".
         "127.0.0.10" + std::string(89, ' ') + "\r\n127.0.0.11\n",
     {"127.0.0.3:2424", "127.0.0.8:2424", "127.0.0.9:2424", "127.0.0.10:2424", "127.0.0.11:2424"}},
    {"a NUL byte ends the converted text of its line",
     std::string("127.0.0.1\0garbage\n127.0.0.2\n", 28),
     {"127.0.0.1:2424", "127.0.0.2:2424"}},
    {"at most 100 of 150 addresses", numbered_lines(150, "\n"), numbered_seeds(100)},
    {"empty file", "", {}},
};
void PrintTo(const SeedCase& c, std::ostream* os) {
  *os << c.what;
}

class SeedFileTest : public PeerRegistryTest, public ::testing::WithParamInterface<SeedCase> {};

TEST_P(SeedFileTest, AddressesAreReadInFileOrder) {
  const SeedCase& c = GetParam();
  ScratchDirectory dir;
  dir.write_seed_file(c.file);
  const std::int32_t count = load_seed_peers(m);
  ASSERT_EQ(count, static_cast<std::int32_t>(c.seeds.size())) << c.what;
  Strings got;
  for (int i = 0; i < count; ++i) {
    const Ipv4SocketAddress& s = m.network.seed_peers[i];
    got.push_back(describe(s));
    EXPECT_EQ(s.family, kAddressFamilyInet);
    for (std::uint8_t z : s.zero) EXPECT_EQ(z, 0);
  }
  EXPECT_EQ(got, c.seeds) << c.what;
}
INSTANTIATE_TEST_SUITE_P(Table, SeedFileTest, ::testing::ValuesIn(kSeedCases));

TEST_F(PeerRegistryTest, MissingSeedFileGivesNoSeeds) {
  ScratchDirectory dir;
  EXPECT_EQ(load_seed_peers(m), 0);
}

TEST_F(PeerRegistryTest, SameSeedTwiceIsOnePeer) {
  ScratchDirectory dir;
  dir.write_seed_file("127.0.0.9\n127.0.0.9\n");
  m.network.seed_peer_count = load_seed_peers(m);
  register_seed_peers(m);
  EXPECT_EQ(m.network.seed_peer_count, 2);
  EXPECT_EQ(peers(), (Strings{"127.0.0.9:2424"}));
}

TEST_F(PeerRegistryTest, SeedThatAlsoRequestsIsOnePeerOnlyFromTheProtocolPort) {
  m.network.seed_peers[0] = make_ipv4_address(127, 0, 0, 9, 2424);
  m.network.seed_peer_count = 1;
  register_seed_peers(m);
  register_peer(m, make_ipv4_address(127, 0, 0, 9, 2424));
  EXPECT_EQ(peers(), (Strings{"127.0.0.9:2424"}));
  register_peer(m, make_ipv4_address(127, 0, 0, 9, 51000));
  EXPECT_EQ(peers(), (Strings{"127.0.0.9:2424", "127.0.0.9:51000"}));
}

// --- One address holds at most four requested places; its newest port wins --

// One registration, then `agings` agings of the whole list.
struct Request {
  std::uint8_t host;  // 127.0.0.host
  std::uint16_t port;
  int agings = 0;
};
struct AddressBoundCase {
  const char* what;
  std::vector<Request> seeds;  // the seed table, registered first
  std::vector<Request> before;
  Request request;  // the request under test
  Strings after;
};
const AddressBoundCase kAddressBoundCases[] = {
    {"a fourth port of an address joins",
     {},
     {{11, 30001}, {11, 30002}, {11, 30003}},
     {11, 30004},
     {"127.0.0.11:30001", "127.0.0.11:30002", "127.0.0.11:30003", "127.0.0.11:30004"}},
    {"a fifth port replaces the stalest, whose lifetime is lowest",
     {},
     {{11, 30001, 1}, {11, 30002, 1}, {11, 30003, 1}, {11, 30004, 1}},
     {11, 30005},
     {"127.0.0.11:30002", "127.0.0.11:30003", "127.0.0.11:30004", "127.0.0.11:30005"}},
    {"stalest by lifetime, not by place in the list",
     {},
     {{11, 30001, 1}, {11, 30002, 1}, {11, 30003, 1}, {11, 30004, 1}, {11, 30001}},
     {11, 30005},
     {"127.0.0.11:30001", "127.0.0.11:30003", "127.0.0.11:30004", "127.0.0.11:30005"}},
    {"equal lifetimes: the first to join goes",
     {},
     {{11, 30001}, {11, 30002}, {11, 30003}, {11, 30004}},
     {11, 30005},
     {"127.0.0.11:30002", "127.0.0.11:30003", "127.0.0.11:30004", "127.0.0.11:30005"}},
    {"a listed port of a full address is refreshed, nothing replaced",
     {},
     {{11, 30001, 1}, {11, 30002, 1}, {11, 30003, 1}, {11, 30004, 1}},
     {11, 30001},
     {"127.0.0.11:30001", "127.0.0.11:30002", "127.0.0.11:30003", "127.0.0.11:30004"}},
    {"other addresses keep their places, staler or not",
     {},
     {{12, 41000, 5}, {11, 30001}, {13, 2424, 5}, {11, 30002}, {11, 30003}, {11, 30004}},
     {11, 30005},
     {"127.0.0.12:41000", "127.0.0.13:2424", "127.0.0.11:30002", "127.0.0.11:30003",
      "127.0.0.11:30004", "127.0.0.11:30005"}},
    {"a seed peer of the address is not counted and never replaced, however stale",
     {{11, 2424, 10}},
     {{11, 30001}, {11, 30002}, {11, 30003}, {11, 30004}},
     {11, 30005},
     {"127.0.0.11:2424", "127.0.0.11:30002", "127.0.0.11:30003", "127.0.0.11:30004",
      "127.0.0.11:30005"}},
    {"source port 0 is not registered", {}, {{11, 30001}}, {11, 0}, {"127.0.0.11:30001"}},
    {"source port 0 replaces nothing at a full address",
     {},
     {{11, 30001}, {11, 30002}, {11, 30003}, {11, 30004}},
     {11, 0},
     {"127.0.0.11:30001", "127.0.0.11:30002", "127.0.0.11:30003", "127.0.0.11:30004"}},
};
void PrintTo(const AddressBoundCase& c, std::ostream* os) {
  *os << c.what;
}

class AddressBoundTest : public PeerRegistryTest,
                         public ::testing::WithParamInterface<AddressBoundCase> {
 protected:
  static Ipv4SocketAddress address_of(const Request& r) {
    return make_ipv4_address(127, 0, 0, r.host, r.port);
  }
};

TEST_P(AddressBoundTest, NewestRequesterOfAnAddressIsListed) {
  const AddressBoundCase& c = GetParam();
  for (std::size_t i = 0; i < c.seeds.size(); ++i) m.network.seed_peers[i] = address_of(c.seeds[i]);
  m.network.seed_peer_count = static_cast<std::int32_t>(c.seeds.size());
  register_seed_peers(m);
  for (const Request& r : c.seeds) {
    for (int i = 0; i < r.agings; ++i) age_peers(m);
  }
  for (const Request& r : c.before) {
    register_peer(m, address_of(r));
    for (int i = 0; i < r.agings; ++i) age_peers(m);
  }
  register_peer(m, address_of(c.request));
  EXPECT_EQ(peers(), c.after) << c.what;
  EXPECT_EQ(m.network.peer_count, static_cast<std::int32_t>(c.after.size()));
  EXPECT_EQ(m.network.indexed_peers, m.network.peer_count);
  // The requester, when listed, has its full lifetime.
  const Strings listed = peers();
  const auto at = std::find(listed.begin(), listed.end(), describe(address_of(c.request)));
  if (at != listed.end()) {
    EXPECT_EQ(peer_at(static_cast<int>(at - listed.begin()))->ttl, kPeerTimeToLive);
  }
  // What was replaced is gone from the index too: it is a stranger again.
  for (const Request& r : c.before) {
    const Ipv4SocketAddress a = address_of(r);
    if (std::find(listed.begin(), listed.end(), describe(a)) != listed.end()) continue;
    const std::int32_t count = m.network.peer_count;
    age_peers(m);  // below a full lifetime, so a re-registration is told apart
    register_peer(m, a);
    EXPECT_EQ(peers().back(), describe(a)) << c.what;
    EXPECT_EQ(m.network.peer_count, count) << c.what;
    break;
  }
}
INSTANTIATE_TEST_SUITE_P(Table, AddressBoundTest, ::testing::ValuesIn(kAddressBoundCases));

TEST_F(PeerRegistryTest, PortsOfOneAddressChurnOnlyThatAddresssPlaces) {
  // Other requesters fill all but one of the 64 places.
  for (int i = 0; i < 60; ++i) {
    register_peer(m, make_ipv4_address(10, 1, static_cast<std::uint8_t>(i), 1, 2424));
  }
  // One address sends from 64 ports: four places at most, its last four ports.
  for (int i = 0; i < 64; ++i) {
    register_peer(m, make_ipv4_address(10, 0, 0, 66, static_cast<std::uint16_t>(20000 + i)));
  }
  EXPECT_EQ(m.network.peer_count, 64);
  const Strings listed = peers();
  EXPECT_EQ(Strings(listed.begin() + 60, listed.end()),
            (Strings{"10.0.0.66:20060", "10.0.0.66:20061", "10.0.0.66:20062", "10.0.0.66:20063"}));
  // The list is full: a new address is refused, while a fifth port of a full
  // address still replaces that address's stalest peer.
  register_peer(m, kC);
  EXPECT_EQ(peers(), listed);
  register_peer(m, make_ipv4_address(10, 0, 0, 66, 20064));
  EXPECT_EQ(peers().back(), "10.0.0.66:20064");
  EXPECT_EQ(peers()[60], "10.0.0.66:20061");
  EXPECT_EQ(m.network.peer_count, 64);
}

TEST_F(PeerRegistryTest, SeedPeersAreExemptFromThePerAddressBoundAndNeverRefused) {
  // Six seeds of one address (only a test writes other ports into the table).
  for (int i = 0; i < 6; ++i) {
    m.network.seed_peers[i] = make_ipv4_address(127, 0, 0, 9, static_cast<std::uint16_t>(2424 + i));
  }
  m.network.seed_peer_count = 6;
  register_seed_peers(m);
  EXPECT_EQ(m.network.peer_count, 6);
  // The seeds do not count against the address's four requested places,
  // and the fifth requester replaces a requested peer, never a seed.
  for (int i = 0; i < 5; ++i) {
    register_peer(m, make_ipv4_address(127, 0, 0, 9, static_cast<std::uint16_t>(50000 + i)));
  }
  EXPECT_EQ(m.network.peer_count, 10);
  EXPECT_EQ(peers(),
            (Strings{"127.0.0.9:2424", "127.0.0.9:2425", "127.0.0.9:2426", "127.0.0.9:2427",
                     "127.0.0.9:2428", "127.0.0.9:2429", "127.0.0.9:50001", "127.0.0.9:50002",
                     "127.0.0.9:50003", "127.0.0.9:50004"}));
  // A requester on a seed's own port is that seed, refreshed.
  register_peer(m, make_ipv4_address(127, 0, 0, 9, 2424));
  EXPECT_EQ(m.network.peer_count, 10);
}

TEST_F(PeerRegistryTest, RequestedPeerThatBecomesASeedNoLongerTakesARequestedPlace) {
  for (int i = 0; i < 4; ++i) {
    register_peer(m, make_ipv4_address(127, 0, 0, 9, static_cast<std::uint16_t>(2424 + i)));
  }
  m.network.seed_peers[0] = make_ipv4_address(127, 0, 0, 9, 2424);
  m.network.seed_peer_count = 1;
  register_seed_peers(m);
  register_peer(m, make_ipv4_address(127, 0, 0, 9, 3000));
  EXPECT_EQ(peers().back(), "127.0.0.9:3000");
  EXPECT_EQ(peers().front(), "127.0.0.9:2424");  // its place is kept
}

TEST_F(PeerRegistryTest, RepeatedSeedAddressKeepsOnePlaceForStrangers) {
  ScratchDirectory dir;
  std::string file;
  for (int i = 0; i < 99; ++i) file += "127.0.0.9\n";
  file += "127.0.0.10\n";
  dir.write_seed_file(file);
  m.network.seed_peer_count = load_seed_peers(m);
  EXPECT_EQ(m.network.seed_peer_count, 100);
  register_seed_peers(m);
  EXPECT_EQ(m.network.seed_address_count, 2);
  EXPECT_EQ(peers(), (Strings{"127.0.0.9:2424", "127.0.0.10:2424"}));
  for (int i = 0; i < 200; ++i) {
    register_peer(m, make_ipv4_address(127, 2, static_cast<std::uint8_t>(i / 100),
                                       static_cast<std::uint8_t>(1 + i % 100), 2424));
  }
  // Two seed places and 64 requested ones, not 99 extra.
  EXPECT_EQ(m.network.peer_count, 2 + 64);
  // Registering the seeds again changes nothing.
  register_seed_peers(m);
  EXPECT_EQ(m.network.peer_count, 2 + 64);
  EXPECT_EQ(m.network.seed_address_count, 2);
}

// --- The index keeps every behaviour of a plain list -------------------------

// A model of the registry without the index: a plain list with a linear
// search, and the bounds written out as they are meant.
struct ModelPeer {
  Ipv4SocketAddress address;
  float ttl;
  bool seed;
};
struct Model {
  std::vector<ModelPeer> list;
  int seed_addresses = 0;
  ModelPeer* find(const Ipv4SocketAddress& a) {
    for (ModelPeer& p : list) {
      if (p.address.address_be == a.address_be && p.address.port_be == a.port_be) return &p;
    }
    return nullptr;
  }
  void request(const Ipv4SocketAddress& a) {
    if (a.port_be == 0) return;  // no reply could reach it: not even a refresh
    if (ModelPeer* p = find(a)) {
      p->ttl = 1200.0f;
      return;
    }
    int same = 0;
    std::size_t stalest = list.size();
    for (std::size_t i = 0; i < list.size(); ++i) {
      const ModelPeer& p = list[i];
      if (p.address.address_be != a.address_be || p.seed) continue;
      ++same;
      if (stalest == list.size() || p.ttl < list[stalest].ttl) stalest = i;
    }
    if (same >= 4) {
      list.erase(list.begin() + static_cast<long>(stalest));
    } else if (static_cast<int>(list.size()) >= seed_addresses + 64) {
      return;
    }
    list.push_back({a, 1200.0f, false});
  }
  void seeds(const std::vector<Ipv4SocketAddress>& table) {
    std::set<std::uint64_t> named;
    seed_addresses = 0;
    for (const Ipv4SocketAddress& a : table) {
      ModelPeer* p = find(a);
      if (p == nullptr) {
        list.push_back({a, 1200.0f, true});
        p = &list.back();
      }
      p->ttl = 1200.0f;
      p->seed = true;
      if (named.insert((std::uint64_t{a.address_be} << 16) | a.port_be).second) ++seed_addresses;
    }
  }
  void age() {
    std::vector<ModelPeer> left;
    for (ModelPeer p : list) {
      p.ttl -= 1.0f;
      if (p.ttl > 0.0f) left.push_back(p);
    }
    list = left;
  }
  Strings describe_all() const {
    Strings out;
    for (const ModelPeer& p : list) out.push_back(describe(p.address));
    return out;
  }
};

TEST_F(PeerRegistryTest, IndexedRegistryMatchesAPlainListOverRandomTraffic) {
  std::mt19937 random(12);
  Model model;
  std::vector<Ipv4SocketAddress> table;
  auto some_address = [&] {
    // Few addresses and ports, so that refreshes, per-address bounds (and
    // the replacements at them) and collisions in the index all happen
    // often; now and then a source port of 0.
    const unsigned port = random() % 9;
    return make_ipv4_address(10, 0, static_cast<std::uint8_t>(random() % 3),
                             static_cast<std::uint8_t>(random() % 12),
                             static_cast<std::uint16_t>(port == 8 ? 0 : 2424 + port));
  };
  for (int step = 0; step < 20000; ++step) {
    const unsigned what = random() % 100;
    if (what < 60) {
      const Ipv4SocketAddress a = some_address();
      register_peer(m, a);
      model.request(a);
    } else if (what < 62) {
      table.clear();
      const int n = static_cast<int>(random() % 30);
      for (int i = 0; i < n; ++i) table.push_back(some_address());
      for (int i = 0; i < n; ++i) m.network.seed_peers[i] = table[i];
      m.network.seed_peer_count = n;
      register_seed_peers(m);
      model.seeds(table);
    } else {
      const int times = what < 98 ? 1 : 300;
      for (int i = 0; i < times; ++i) {
        age_peers(m);
        model.age();
      }
    }
    ASSERT_EQ(peers(), model.describe_all()) << "step " << step;
    ASSERT_EQ(m.network.peer_count, static_cast<std::int32_t>(model.list.size()));
    ASSERT_EQ(m.network.indexed_peers + m.network.unindexed_peers, m.network.peer_count);
    for (std::size_t i = 0; i < model.list.size(); ++i) {
      ASSERT_EQ(peer_at(static_cast<int>(i))->ttl, model.list[i].ttl) << "step " << step;
    }
  }
}

TEST_F(PeerRegistryTest, SeedPeersBeyondTheIndexAreStillFoundAndNeverDoubled) {
  // Four seed tables of 100 distinct peers each, read one after another
  // while the earlier ones still live: 400 nodes, more than the index takes.
  for (int round = 0; round < 4; ++round) {
    for (int i = 0; i < 100; ++i) {
      m.network.seed_peers[i] = make_ipv4_address(10, static_cast<std::uint8_t>(round), 0,
                                                  static_cast<std::uint8_t>(i), 2424);
    }
    m.network.seed_peer_count = 100;
    register_seed_peers(m);
  }
  EXPECT_EQ(m.network.peer_count, 400);
  EXPECT_EQ(m.network.indexed_peers, kPeerIndexMaxEntries);
  EXPECT_EQ(m.network.unindexed_peers, 400 - kPeerIndexMaxEntries);
  for (int i = 0; i < 10; ++i) age_peers(m);
  register_seed_peers(m);  // the last table: all of them unindexed or not
  EXPECT_EQ(m.network.peer_count, 400);
  EXPECT_EQ(peer_at(399)->ttl, 1200.0f);
  EXPECT_EQ(peer_at(0)->ttl, 1190.0f);
  // Everything expires cleanly.
  for (int i = 0; i < 1200; ++i) age_peers(m);
  EXPECT_EQ(m.network.peer_count, 0);
  EXPECT_EQ(m.network.indexed_peers, 0);
  EXPECT_EQ(m.network.unindexed_peers, 0);
}

// --- The seed file cannot hang or mislead the module ------------------------

// Runs load_seed_peers on another thread and reports whether it returned
// within two seconds (a hang would otherwise stop the whole test program).
bool loads_promptly(Module& m, std::int32_t* count) {
  auto result = std::make_shared<std::atomic<std::int32_t>>(-1);
  std::thread loader([&m, result] { result->store(load_seed_peers(m)); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (result->load() < 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (result->load() < 0) {
    loader.detach();  // hung: the test fails; leave it behind
    return false;
  }
  loader.join();
  *count = result->load();
  return true;
}

TEST_F(PeerRegistryTest, FifoWithoutAWriterIsNotReadAndDoesNotBlock) {
  ScratchDirectory dir;
  ASSERT_EQ(::mkfifo("orbitune.ini", 0600), 0);
  std::int32_t count = -1;
  ASSERT_TRUE(loads_promptly(m, &count));
  EXPECT_EQ(count, 0);
}

TEST_F(PeerRegistryTest, LinkToAnEndlessDeviceIsNotRead) {
  ScratchDirectory dir;
  ASSERT_EQ(::symlink("/dev/zero", "orbitune.ini"), 0);
  std::int32_t count = -1;
  ASSERT_TRUE(loads_promptly(m, &count));
  EXPECT_EQ(count, 0);
}

TEST_F(PeerRegistryTest, DirectoryNamedLikeTheSeedFileIsNotRead) {
  ScratchDirectory dir;
  ASSERT_EQ(::mkdir("orbitune.ini", 0700), 0);
  EXPECT_EQ(load_seed_peers(m), 0);
}

TEST_F(PeerRegistryTest, LinkToARegularFileIsReadAsBefore) {
  ScratchDirectory dir;
  { std::ofstream("real.ini") << "127.0.0.5\n"; }
  ASSERT_EQ(::symlink("real.ini", "orbitune.ini"), 0);
  EXPECT_EQ(load_seed_peers(m), 1);
  EXPECT_EQ(describe(m.network.seed_peers[0]), "127.0.0.5:2424");
}

TEST_F(PeerRegistryTest, OnlyTheFirstMebibyteOfTheFileIsRead) {
  ScratchDirectory dir;
  // An address at the very end of the first MiB is read; one after it is not.
  std::string text(kMaxSeedFileBytes - 10, '\n');
  text += "127.0.0.1\n";  // ends exactly at 1 MiB
  text += "127.0.0.2\n";
  ASSERT_EQ(text.size(), static_cast<std::size_t>(kMaxSeedFileBytes) + 10);
  dir.write_seed_file(text);
  EXPECT_EQ(load_seed_peers(m), 1);
  EXPECT_EQ(describe(m.network.seed_peers[0]), "127.0.0.1:2424");

  // A line cut by the limit is read as it stands.
  std::string cut(kMaxSeedFileBytes - 9, '\n');
  cut +=
      "127.0.0.3"
      "0\n";  // "127.0.0.3" is the last of the MiB
  dir.write_seed_file(cut);
  EXPECT_EQ(load_seed_peers(m), 1);
  EXPECT_EQ(describe(m.network.seed_peers[0]), "127.0.0.3:2424");
}

}  // namespace
}  // namespace orbitune
