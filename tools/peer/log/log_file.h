// A log file that is a complete document at every moment: a head, sections
// (one per aircraft) and a tail, each section an opening, a body that grows
// and a closing. Every change is one write from the first byte it changes to
// the end, so the closing tags or brackets are on the disk after every record
// and a process killed between two records leaves a file its readers accept.
//
// Appending to the last section rewrites only its closing and the tail. So
// that a record of an earlier section (one track per aircraft, in formats
// whose tracks cannot interleave) does not rewrite every section after it,
// each section that is not the last keeps room after its closing: blank
// lines, which XML and JSON allow between elements. A record that fits in the
// room rewrites only its own section's end; one that does not doubles the
// room, rewriting the sections after it, which happens a few times over a
// log's life rather than once a record.
#pragma once

#include <cstddef>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace orbitune::peer {

// The log cannot be written (a full disk, a removed directory).
class LogWriteError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class LogFile {
 public:
  // Creates `path` and writes `head` and `tail`. Refuses a file that exists
  // unless `replace` (std::invalid_argument, naming the file); throws
  // LogWriteError when it cannot be created.
  LogFile(const std::string& path, bool replace, std::string head, std::string tail);

  // A new last section; its index.
  std::size_t add_section(std::string opening, std::string closing);
  void append(std::size_t section, std::string_view body);
  void set_closing(std::size_t section, std::string closing);

  const std::string& path() const { return path_; }
  // Bytes of the document, rooms included (the file may be longer by
  // trailing blanks: see write_from).
  std::size_t size() const;
  // Bytes written to the file so far, every rewrite counted.
  std::size_t bytes_written() const { return written_; }

 private:
  struct Section {
    std::string opening, body, closing;
    std::size_t room = 0;  // blanks after the closing
    std::size_t size() const { return opening.size() + body.size() + closing.size() + room; }
  };
  std::string path_;
  std::fstream file_;
  std::string head_, tail_;
  std::vector<Section> sections_;
  std::size_t on_disk_ = 0;  // the file's length
  std::size_t written_ = 0;

  // Replaces what follows `section`'s body (its closing and room) with
  // `first` and `closing`: in place when they fit in the room, else with a
  // larger room and the sections after it written again.
  void rewrite_end(std::size_t section, std::string_view first, std::string closing);

  std::size_t start_of(std::size_t section) const;
  // Writes `first`, then everything after `section`'s body from its closing
  // on, at `offset`.
  void write_from(std::size_t offset, std::string_view first, std::size_t section);
  void write_at(std::size_t offset, const std::string& bytes);
};

}  // namespace orbitune::peer
