// A seed file read the module's way: the opened file fed through the seed
// text reader (net/seed_text.h) in chunks, never past kMaxSeedFileBytes, so
// that a program which reports on the file (the emulated host's start-up
// line) sees exactly the lines and addresses the module takes from it. Opening
// the file is the caller's: the module opens only a regular file
// (open_text_file_for_reading, platform/platform.h).
#pragma once

#include <cstdio>

#include "net/seed_text.h"

namespace orbitune {

// Called for every line the reader reports, in file order.
using SeedLineHandler = void (*)(void* context, const SeedLine& line);

// Reads `file` to the end of the reading (the end of the file, its limit or
// the 100th address) and returns the reader as the reading left it: its
// counts of lines, addresses and bytes. Allocates nothing.
SeedTextReader read_seed_file(std::FILE* file, SeedLineHandler on_line, void* context);

}  // namespace orbitune
