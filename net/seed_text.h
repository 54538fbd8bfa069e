// The module's reading of seed-file text, as a pure function: no I/O, no
// allocation, no state outside the reader object. `load_seed_peers` feeds it
// the file and acts on what it reports, so any other program (the companion
// `orbitune-peer ini`) that feeds it the same bytes sees, line by line,
// exactly what the module does with them.
//
// Contract
// - The text is a sequence of lines, each ending at '\n' or at the end of the
//   text; a '\n' as the last byte does not begin another line. Lines are
//   numbered from 1. '\r' and other white space are ordinary characters of a
//   line (the address conversion stops at them), so "\r\n" files read like
//   "\n" files.
// - Of each line the first kSeedLineCharacters (99) characters are converted,
//   as the module's 100-byte line buffer has always held them: an address
//   (net/ipv4_text.h) at the very start of those characters, ended by white
//   space or by the end of them, makes the line a seed peer. A line longer
//   than that is `over_long`: the characters after the 99th are discarded
//   with the line, unread, and never begin a line of their own.
// - A NUL byte ends the converted text, as in the C library's string reading.
// - Addresses, in file order, fill the seed table; the 100th ends the reading
//   (kMaxSeedPeers): no later byte is taken, no later line reported.
// - At most kMaxSeedFileBytes bytes of text are taken. If the text is longer,
//   it is read as if it ended there: a line cut by the limit is reported as
//   it stands, and nothing after it.
// - Any line that is not an address is skipped; `outcome` says why, for
//   people reading a report. The module itself only tells an address from
//   anything else: "255.255.255.255" reads as the conversion's failure value
//   and is skipped like a comment.
//
// Use: start from a default-constructed SeedTextReader and call
// next_seed_line with the text in order, in chunks of any size (one chunk
// holding the whole text is fine). Each call takes bytes from
// [*cursor, end) and advances *cursor past them, until either a line is
// complete (true, *line filled) or the chunk is used up (false). Pass
// `end_of_text` true once the chunk holds the last bytes of the text; then a
// false result means the reading is over (seed_text_done). A call after the
// reading is over takes nothing and returns false.
#pragma once

#include <cstdint>

namespace orbitune {

// Characters of a line that are converted: the 100-byte buffer less its NUL.
inline constexpr int kSeedLineCharacters = 99;
// The most text read from a seed file: 1 MiB.
inline constexpr std::int32_t kMaxSeedFileBytes = 1 << 20;

enum class SeedLineOutcome : std::uint8_t {
  address,         // a seed peer: `address_be` is entry `seed_index` of the table
  blank,           // empty, or white space only
  comment,         // begins with ';' or '#'
  section,         // begins with '['
  reads_as_none,   // an address that reads as the failure value (255.255.255.255)
  not_an_address,  // anything else the conversion rejects (leading white space too)
};

struct SeedLine {
  std::int32_t number = 0;  // 1 for the first line
  std::int32_t offset = 0;  // of its first byte in the text
  std::int32_t length = 0;  // its bytes, without the '\n' that ends it
  SeedLineOutcome outcome = SeedLineOutcome::blank;
  std::uint32_t address_be = 0;  // network byte order; only with outcome address
  std::int32_t seed_index = -1;  // 0..99 with outcome address, else -1
  // Longer than kSeedLineCharacters (a final '\r' not counted): the rest was
  // discarded with the line.
  bool over_long = false;
};

struct SeedTextReader {
  char piece[kSeedLineCharacters + 1] = {};  // the converted characters, NUL-terminated
  std::int32_t piece_length = 0;
  std::int32_t line_length = 0;
  std::int32_t line_offset = 0;
  std::int32_t lines = 0;       // lines reported
  std::int32_t bytes_read = 0;  // bytes taken, at most kMaxSeedFileBytes
  std::int32_t addresses = 0;   // addresses reported, at most kMaxSeedPeers
  bool line_open = false;       // bytes of an unfinished line have been taken
  bool last_was_cr = false;
  bool done = false;
};

bool next_seed_line(SeedTextReader& reader, const char** cursor, const char* end, bool end_of_text,
                    SeedLine* line);

// True once the reading is over: the text ended, or its limit or the 100th
// address was reached. No byte is taken after that.
inline bool seed_text_done(const SeedTextReader& reader) {
  return reader.done;
}

}  // namespace orbitune
