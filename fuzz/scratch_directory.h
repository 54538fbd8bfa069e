// A private directory the module reads its seed file from: the module opens
// the file by its bare name, so the target works inside this directory for
// the length of one input and then returns, since libFuzzer itself reads the
// corpus and writes its findings by paths relative to where it started.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "net/network.h"

namespace orbitune::fuzz {

inline char scratch_path[] = "/tmp/orbitune-fuzz-XXXXXX";

// Removes the directory and the one file the targets write in it.
inline void remove_scratch_directory() {
  const std::string file = std::string(scratch_path) + "/" + kSeedFileName;
  ::unlink(file.c_str());
  ::rmdir(scratch_path);
}

class InScratchDirectory {
 public:
  InScratchDirectory() {
    static const bool made = [] {
      if (::mkdtemp(scratch_path) == nullptr) std::abort();
      std::atexit(remove_scratch_directory);
      return true;
    }();
    (void)made;
    home_ = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (home_ < 0 || ::chdir(scratch_path) != 0) std::abort();
  }
  ~InScratchDirectory() {
    if (::fchdir(home_) != 0) std::abort();
    ::close(home_);
  }
  InScratchDirectory(const InScratchDirectory&) = delete;
  InScratchDirectory& operator=(const InScratchDirectory&) = delete;

 private:
  int home_ = -1;
};

}  // namespace orbitune::fuzz
