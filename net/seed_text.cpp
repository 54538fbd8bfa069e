// Reading seed-file text line by line; see net/seed_text.h for the contract.
#include "net/seed_text.h"

#include "net/ipv4_text.h"
#include "net/network.h"

namespace orbitune {
namespace {

SeedLineOutcome skipped_because(const char* text) {
  switch (text[0]) {
    case ';':
    case '#':
      return SeedLineOutcome::comment;
    case '[':
      return SeedLineOutcome::section;
    default:
      break;
  }
  const char* p = text;
  while (ipv4_text_detail::is_space(*p)) ++p;
  if (*p == '\0') return SeedLineOutcome::blank;
  std::uint32_t address_be = 0;
  if (parse_dotted_ipv4(text, &address_be)) return SeedLineOutcome::reads_as_none;
  return SeedLineOutcome::not_an_address;
}

// Reports the line whose bytes have been taken and closes it.
void finish_line(SeedTextReader& r, SeedLine* line) {
  r.piece[r.piece_length] = '\0';
  SeedLine out;
  out.number = ++r.lines;
  out.offset = r.line_offset;
  out.length = r.line_length;
  out.over_long = r.line_length - (r.last_was_cr ? 1 : 0) > kSeedLineCharacters;
  // The module's test, as it always was: an address unless the conversion
  // gives its failure value.
  const std::uint32_t address_be = dotted_ipv4_to_address_be(r.piece);
  if (address_be != kInaddrNone) {
    out.outcome = SeedLineOutcome::address;
    out.address_be = address_be;
    out.seed_index = r.addresses++;
    // The 100th address ends the reading: the rest of the text is not read.
    if (r.addresses >= kMaxSeedPeers) r.done = true;
  } else {
    out.outcome = skipped_because(r.piece);
  }
  r.line_open = false;
  r.piece_length = 0;
  r.line_length = 0;
  r.last_was_cr = false;
  *line = out;
}

}  // namespace

static_assert(kSeedLineCharacters + 1 == 100, "the module's line buffer has always been 100 bytes");

bool next_seed_line(SeedTextReader& reader, const char** cursor, const char* end, bool end_of_text,
                    SeedLine* line) {
  SeedTextReader& r = reader;
  if (r.done) return false;
  for (;;) {
    // The text ends where it ends, or at its limit.
    const bool at_limit = r.bytes_read >= kMaxSeedFileBytes;
    if (at_limit || (*cursor == end && end_of_text)) {
      const bool had_line = r.line_open;
      if (had_line) finish_line(r, line);
      r.done = true;
      return had_line;
    }
    if (*cursor == end) return false;  // more text to come

    const char c = **cursor;
    ++*cursor;
    if (!r.line_open) {
      r.line_open = true;
      r.line_offset = r.bytes_read;
    }
    ++r.bytes_read;
    if (c == '\n') {
      finish_line(r, line);
      return true;
    }
    if (r.piece_length < kSeedLineCharacters) r.piece[r.piece_length++] = c;
    ++r.line_length;
    r.last_was_cr = c == '\r';
  }
}

}  // namespace orbitune
