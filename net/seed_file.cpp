// Feeding an opened seed file to the seed text reader; see net/seed_file.h.
#include "net/seed_file.h"

#include <cstddef>

namespace orbitune {

SeedTextReader read_seed_file(std::FILE* file, SeedLineHandler on_line, void* context) {
  SeedTextReader reader;
  char chunk[512];
  const char* cursor = chunk;
  const char* end = chunk;
  bool end_of_text = false;
  // The reader decides what each line is and when the reading ends: at the
  // 100th address (the rest of the file is not read), at the end of the
  // file, or after kMaxSeedFileBytes.
  while (!seed_text_done(reader)) {
    if (cursor == end && !end_of_text) {
      // Never asks for more than the reader may still take.
      std::size_t wanted = sizeof chunk;
      const std::size_t left = static_cast<std::size_t>(kMaxSeedFileBytes - reader.bytes_read);
      if (left < wanted) wanted = left;
      const std::size_t got = wanted == 0 ? 0 : std::fread(chunk, 1, wanted, file);
      cursor = chunk;
      end = chunk + got;
      // A short read is the end of the file or an error: either way the
      // text ends here.
      end_of_text = got < wanted || wanted == 0;
    }
    SeedLine line;
    if (next_seed_line(reader, &cursor, end, end_of_text, &line)) on_line(context, line);
  }
  return reader;
}

}  // namespace orbitune
