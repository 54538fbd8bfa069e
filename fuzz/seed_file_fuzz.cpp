// The seed file's reader. Each line of the input is converted on its own and
// compared with the C library's inet_aton, which the file format was written
// for. The input is then read three ways that must agree line by line:
//   * next_seed_line over the whole text in one chunk, against a plain model
//     of the format (a line's first 99 characters are converted, the rest of
//     an over-long line is discarded with it, the 100th address ends it);
//   * next_seed_line over the same text in chunks of sizes drawn from the
//     input's hash, down to single bytes and empty chunks, as a file is read;
//   * load_seed_peers over the text written as orbitune.ini.
//
// inet_aton and the module agree on every text both accept. The module is
// stricter in two ways it documents: a part that overflows 32 bits and an
// octal part with an 8 or 9 are rejected, where some C libraries read them as
// another address. Every other text inet_aton accepts, the module accepts too.
#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/scratch_directory.h"
#include "module/module.h"
#include "net/ipv4_text.h"
#include "net/network.h"
#include "net/seed_text.h"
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

// What the reader reports of a text, line by line.
std::vector<SeedLine> read_in_chunks(const std::string& text, std::uint64_t seed) {
  std::vector<SeedLine> out;
  SeedTextReader reader;
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  const char* chunk_end = begin;
  const char* cursor = begin;
  std::uint64_t state = seed | 1;
  // A chunk ends only once it is used up; the reader must not take beyond it.
  for (int guard = 0; guard < 1 << 20 && !seed_text_done(reader); ++guard) {
    if (cursor == chunk_end && chunk_end != end) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      // Mostly a few bytes, sometimes none, sometimes far past a line.
      const std::size_t sizes[] = {0, 1, 1, 2, 3, 7, 64, 99, 100, 101, 4096};
      std::size_t n = sizes[state % std::size(sizes)];
      n = std::min<std::size_t>(n, end - chunk_end);
      chunk_end += n;
    }
    SeedLine line;
    const char* before = cursor;
    const bool got = next_seed_line(reader, &cursor, chunk_end, chunk_end == end, &line);
    if (cursor < before || cursor > chunk_end) fail("cursor outside its chunk", text);
    if (got) out.push_back(line);
    if (!got && cursor != chunk_end) fail("chunk not used up without a line", text);
    if (!got && chunk_end == end && !seed_text_done(reader)) fail("text ended, reading not", text);
  }
  if (!seed_text_done(reader)) fail("reading never ends", text);
  SeedLine after;
  const char* at = cursor;
  if (next_seed_line(reader, &at, end, true, &after) || at != cursor)
    fail("a call after the end took something", text);
  return out;
}

bool same(const SeedLine& a, const SeedLine& b) {
  return a.number == b.number && a.offset == b.offset && a.length == b.length &&
         a.outcome == b.outcome && a.address_be == b.address_be && a.seed_index == b.seed_index &&
         a.over_long == b.over_long;
}

// The format read plainly from the whole text.
void check_against_model(const std::string& text, const std::vector<SeedLine>& lines) {
  std::size_t start = 0;
  std::size_t at = 0;
  std::int32_t addresses = 0;
  while (start < text.size() && addresses < kMaxSeedPeers) {
    std::size_t stop = text.find('\n', start);
    const std::size_t next = stop == std::string::npos ? text.size() : stop + 1;
    if (stop == std::string::npos) stop = text.size();
    const std::string line = text.substr(start, stop - start);
    if (at >= lines.size()) fail("a line not reported", line);
    const SeedLine& got = lines[at++];
    std::size_t counted = line.size();
    if (counted > 0 && line[counted - 1] == '\r') --counted;
    const std::string converted = line.substr(0, kSeedLineCharacters).c_str();
    const std::uint32_t a = dotted_ipv4_to_address_be(converted.c_str());
    if (got.offset != static_cast<std::int32_t>(start) ||
        got.length != static_cast<std::int32_t>(line.size()) ||
        got.number != static_cast<std::int32_t>(at))
      fail("line placed elsewhere than the text has it", line);
    if (got.over_long != (counted > static_cast<std::size_t>(kSeedLineCharacters)))
      fail("over-long line not told", line);
    if ((got.outcome == SeedLineOutcome::address) != (a != kInaddrNone))
      fail("address or not, unlike the conversion", line);
    if (a != kInaddrNone && (got.address_be != a || got.seed_index != addresses++))
      fail("another address than the conversion", line);
    start = next;
  }
  if (at != lines.size()) fail("a line reported past the text's end", text);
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
  for (const std::string& line : lines) check_line(line.c_str());

  std::vector<SeedLine> whole;
  {
    SeedTextReader reader;
    const char* cursor = text.data();
    SeedLine line;
    while (next_seed_line(reader, &cursor, text.data() + text.size(), true, &line))
      whole.push_back(line);
  }
  check_against_model(text, whole);
  std::uint64_t hash = 14695981039346656037ull;
  for (const char c : text) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  const std::vector<SeedLine> chunked = read_in_chunks(text, hash);
  if (chunked.size() != whole.size()) fail("chunks read another number of lines", text);
  for (std::size_t i = 0; i < whole.size(); ++i) {
    if (!same(chunked[i], whole[i])) fail("chunks read a line otherwise", std::to_string(i));
  }
  std::vector<std::uint32_t> expected;
  for (const SeedLine& line : whole) {
    if (line.outcome == SeedLineOutcome::address) expected.push_back(line.address_be);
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
  if (static_cast<std::size_t>(count) != expected.size()) fail("seed count", std::to_string(count));
  for (std::int32_t i = 0; i < count; ++i) {
    if (m.network.seed_peers[i].address_be != expected[i]) fail("seed address", std::to_string(i));
  }
  return 0;
}
