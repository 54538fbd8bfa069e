// The pure reading of seed-file text (net/seed_text.h): what it reports for
// each line, that chunking never changes it, and its limits.
#include "net/seed_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/network.h"
#include "platform/socket_address.h"

namespace orbitune {
namespace {

// Every line the reader reports, feeding `text` in chunks of `chunk` bytes
// (0: all at once).
std::vector<SeedLine> read_all(const std::string& text, std::size_t chunk = 0,
                               SeedTextReader* out_reader = nullptr) {
  SeedTextReader reader;
  std::vector<SeedLine> lines;
  std::size_t fed = 0;
  do {
    const std::size_t n = chunk == 0 ? text.size() - fed : std::min(chunk, text.size() - fed);
    const char* cursor = text.data() + fed;
    const char* end = cursor + n;
    const bool last = fed + n == text.size();
    SeedLine line;
    while (next_seed_line(reader, &cursor, end, last, &line)) lines.push_back(line);
    fed = static_cast<std::size_t>(cursor - text.data());
    if (cursor != end) break;  // the reading stopped inside the chunk
  } while (fed < text.size() && !seed_text_done(reader));
  if (!seed_text_done(reader)) {
    // All bytes fed but not yet told the text ends (chunked feeding).
    const char* cursor = text.data() + fed;
    SeedLine line;
    while (next_seed_line(reader, &cursor, cursor, true, &line)) lines.push_back(line);
  }
  if (out_reader != nullptr) *out_reader = reader;
  return lines;
}

std::uint32_t be(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return make_ipv4_address(a, b, c, d, 0).address_be;
}

TEST(SeedTextTest, EachLineIsReportedWithItsNumberOffsetAndOutcome) {
  const std::string text =
      "[peers]\n; tablet\n# old\n\n  \n127.0.0.5\n 127.0.0.6\n127.0.0.7 ; desk\n"
      "255.255.255.255\n0xff.0xff.0xff.0xff\n127.0.0.8x\n";
  const std::vector<SeedLine> lines = read_all(text);
  struct Expected {
    SeedLineOutcome outcome;
    int length;
  };
  const Expected expected[] = {
      {SeedLineOutcome::section, 7},         {SeedLineOutcome::comment, 8},
      {SeedLineOutcome::comment, 5},         {SeedLineOutcome::blank, 0},
      {SeedLineOutcome::blank, 2},           {SeedLineOutcome::address, 9},
      {SeedLineOutcome::not_an_address, 10}, {SeedLineOutcome::address, 16},
      {SeedLineOutcome::reads_as_none, 15},  {SeedLineOutcome::reads_as_none, 19},
      {SeedLineOutcome::not_an_address, 10},
  };
  ASSERT_EQ(lines.size(), std::size(expected));
  std::int32_t offset = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].number, static_cast<std::int32_t>(i + 1));
    EXPECT_EQ(lines[i].outcome, expected[i].outcome) << "line " << i + 1;
    EXPECT_EQ(lines[i].length, expected[i].length) << "line " << i + 1;
    EXPECT_EQ(lines[i].offset, offset) << "line " << i + 1;
    EXPECT_FALSE(lines[i].over_long);
    offset += lines[i].length + 1;
  }
  EXPECT_EQ(lines[5].address_be, be(127, 0, 0, 5));
  EXPECT_EQ(lines[5].seed_index, 0);
  EXPECT_EQ(lines[7].address_be, be(127, 0, 0, 7));
  EXPECT_EQ(lines[7].seed_index, 1);
  EXPECT_EQ(lines[0].seed_index, -1);
}

TEST(SeedTextTest, OverLongLineIsConvertedFromItsFirst99CharactersAndItsRestDiscarded) {
  const std::string retired =
      "# the old tablet was at" + std::string(90, ' ') + "127.0.0.7 (retired)";
  const std::string kept = "127.0.0.3" + std::string(90, ' ') + "127.0.0.4";
  const std::string exact = "127.0.0.8" + std::string(90, ' ');  // 99: whole
  const std::string text = retired + "\n" + kept + "\n" + exact + "\n" + exact + "\r\n";
  const std::vector<SeedLine> lines = read_all(text);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].outcome, SeedLineOutcome::comment);
  EXPECT_TRUE(lines[0].over_long);
  EXPECT_EQ(lines[0].length, static_cast<std::int32_t>(retired.size()));
  EXPECT_EQ(lines[1].outcome, SeedLineOutcome::address);
  EXPECT_EQ(lines[1].address_be, be(127, 0, 0, 3));
  EXPECT_TRUE(lines[1].over_long);
  EXPECT_FALSE(lines[2].over_long);
  EXPECT_FALSE(lines[3].over_long);  // a final '\r' is not counted
  EXPECT_EQ(lines[3].length, 100);
}

TEST(SeedTextTest, LastLineWithoutLineEndIsALineAndAFinalLineEndIsNot) {
  EXPECT_EQ(read_all("127.0.0.1").size(), 1u);
  EXPECT_EQ(read_all("127.0.0.1\n").size(), 1u);
  EXPECT_EQ(read_all("127.0.0.1\n\n").size(), 2u);
  EXPECT_TRUE(read_all("").empty());
}

TEST(SeedTextTest, ChunkSizeNeverChangesTheReport) {
  std::string text = "[p]\r\n127.0.0.1\r\n" + std::string(150, '#') + "127.0.0.2\n10.1\n";
  text += std::string("1.2.3.4\0x\n", 10) + "127.0.0.9" + std::string(120, ' ') + "\n2130706433";
  const std::vector<SeedLine> whole = read_all(text);
  ASSERT_EQ(whole.size(), 7u);
  for (std::size_t chunk : {1u, 2u, 3u, 7u, 99u, 100u, 101u, 512u}) {
    const std::vector<SeedLine> pieces = read_all(text, chunk);
    ASSERT_EQ(pieces.size(), whole.size()) << chunk;
    for (std::size_t i = 0; i < whole.size(); ++i) {
      EXPECT_EQ(pieces[i].number, whole[i].number);
      EXPECT_EQ(pieces[i].offset, whole[i].offset);
      EXPECT_EQ(pieces[i].length, whole[i].length);
      EXPECT_EQ(pieces[i].outcome, whole[i].outcome) << chunk << " line " << i + 1;
      EXPECT_EQ(pieces[i].address_be, whole[i].address_be);
      EXPECT_EQ(pieces[i].over_long, whole[i].over_long);
    }
  }
}

TEST(SeedTextTest, TheHundredthAddressEndsTheReading) {
  std::string text;
  for (int i = 0; i < 150; ++i) text += "# c\n10.0.0." + std::to_string(i % 250) + "\n";
  SeedTextReader reader;
  const std::vector<SeedLine> lines = read_all(text, 0, &reader);
  ASSERT_EQ(lines.size(), 200u);  // 100 comments and 100 addresses
  EXPECT_EQ(lines.back().seed_index, kMaxSeedPeers - 1);
  EXPECT_TRUE(seed_text_done(reader));
  EXPECT_EQ(reader.bytes_read, lines.back().offset + lines.back().length + 1);
  // Nothing more is taken.
  const char* cursor = text.data();
  SeedLine line;
  EXPECT_FALSE(next_seed_line(reader, &cursor, text.data() + text.size(), true, &line));
  EXPECT_EQ(cursor, text.data());
}

TEST(SeedTextTest, AtMostOneMebibyteIsTaken) {
  std::string text(kMaxSeedFileBytes - 4, '\n');
  text +=
      "10.1"
      "7\n127.0.0.1\n";  // "10.1" is the last of the MiB
  SeedTextReader reader;
  const std::vector<SeedLine> lines = read_all(text, 4096, &reader);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().outcome, SeedLineOutcome::address);
  EXPECT_EQ(lines.back().address_be, be(10, 0, 0, 1));
  EXPECT_EQ(lines.back().length, 4);
  EXPECT_EQ(reader.bytes_read, kMaxSeedFileBytes);
  EXPECT_TRUE(seed_text_done(reader));
}

TEST(SeedTextTest, NeedsMoreTextBeforeALineIsComplete) {
  SeedTextReader reader;
  const std::string part = "127.0.";
  const char* cursor = part.data();
  SeedLine line;
  EXPECT_FALSE(next_seed_line(reader, &cursor, part.data() + part.size(), false, &line));
  EXPECT_EQ(cursor, part.data() + part.size());
  EXPECT_FALSE(seed_text_done(reader));
  const std::string rest = "0.1\n";
  cursor = rest.data();
  ASSERT_TRUE(next_seed_line(reader, &cursor, rest.data() + rest.size(), true, &line));
  EXPECT_EQ(line.address_be, be(127, 0, 0, 1));
  EXPECT_FALSE(next_seed_line(reader, &cursor, rest.data() + rest.size(), true, &line));
  EXPECT_TRUE(seed_text_done(reader));
}

}  // namespace
}  // namespace orbitune
