// The seed file's reader. Each line of the input is converted on its own and
// compared with the C library's inet_aton, which the file format was written
// for; the whole input is then read as the seed file by load_seed_peers and
// compared with those per-line conversions.
//
// inet_aton and the module agree on every text both accept. The module is
// stricter in two ways it documents: a part that overflows 32 bits and an
// octal part with an 8 or 9 are rejected, where some C libraries read them as
// another address. Every other text inet_aton accepts, the module accepts too.
#include <arpa/inet.h>

#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/scratch_directory.h"
#include "gauge/module.h"
#include "net/ipv4_text.h"
#include "net/network.h"
#include "tests/support/fake_host.h"
#include "tests/support/fake_platform.h"

namespace orbitune::fuzz {
namespace {

void fail(const char* what, const std::string& line) {
  std::fprintf(stderr, "seed_file_fuzz: %s for \"%s\"\n", what, line.c_str());
  std::abort();
}

// True when some part of `text`'s address is a number the module refuses on
// purpose: more than 32 bits, or an octal part with the digit 8 or 9.
bool has_refused_part(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] < '0' || text[i] > '9') return false;
    std::size_t end = i;
    while (end < text.size() && std::isalnum(static_cast<unsigned char>(text[end])) != 0) ++end;
    const std::string part = text.substr(i, end - i);
    errno = 0;
    const unsigned long long v = std::strtoull(part.c_str(), nullptr, 0);
    if (errno == ERANGE || v > 0xFFFFFFFFull) return true;
    if (part.size() > 1 && part[0] == '0' && part[1] != 'x' && part[1] != 'X' &&
        part.find_first_of("89") != std::string::npos)
      return true;
    if (end >= text.size() || text[end] != '.') return false;
    i = end + 1;
  }
  return false;
}

void check_line(const std::string& line) {
  const std::uint32_t ours = dotted_ipv4_to_address_be(line.c_str());
  in_addr theirs{};
  const bool they_accept = ::inet_aton(line.c_str(), &theirs) != 0;
  const bool we_accept = ours != kInaddrNone;
  if (we_accept && !they_accept) fail("accepted what inet_aton refuses", line);
  if (we_accept && ours != theirs.s_addr) fail("another address than inet_aton", line);
  // 255.255.255.255 reads as the failure value: a rejection inet_aton accepts.
  if (they_accept && !we_accept && theirs.s_addr != kInaddrNone && !has_refused_part(line))
    fail("refused what inet_aton accepts", line);
}

}  // namespace
}  // namespace orbitune::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orbitune;
  using namespace orbitune::fuzz;
  const InScratchDirectory scratch;
  const std::string text(reinterpret_cast<const char*>(data), size);

  // Lines as the file holds them, each with its newline; a line's text ends
  // at a zero byte for both conversions alike.
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    end = end == std::string::npos ? text.size() : end + 1;
    lines.push_back(text.substr(start, end - start));
    start = end;
  }
  bool short_plain_lines = true;
  std::vector<std::uint32_t> expected;
  for (const std::string& line : lines) {
    const std::string c_text = line.c_str();
    check_line(c_text);
    // Lines the reader takes whole: shorter than its line buffer, no zero byte.
    if (c_text.size() != line.size() || line.size() >= 99) short_plain_lines = false;
    const std::uint32_t a = dotted_ipv4_to_address_be(c_text.c_str());
    if (a != kInaddrNone && expected.size() < kMaxSeedPeers) expected.push_back(a);
  }

  std::FILE* f = std::fopen(kSeedFileName, "wb");
  if (f == nullptr) std::abort();
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  testing::FakeHost host;
  testing::FakeSockets sockets;
  testing::FakeClock clock;
  Module m{host, sockets, clock};
  const std::int32_t count = load_seed_peers(m);
  if (count < 0 || count > kMaxSeedPeers) fail("seed count out of bounds", std::to_string(count));
  for (std::int32_t i = 0; i < count; ++i) {
    if (m.network.seed_peers[i].port_be != host_to_net16(kProtocolPort))
      fail("seed peer port", std::to_string(i));
  }
  if (short_plain_lines) {
    if (static_cast<std::size_t>(count) != expected.size())
      fail("seed count", std::to_string(count));
    for (std::int32_t i = 0; i < count; ++i) {
      if (m.network.seed_peers[i].address_be != expected[i])
        fail("seed address", std::to_string(i));
    }
  }
  return 0;
}
