// Standard error for a program that reads it: with --json, a subcommand says
// everything there as one JSON object a line, its status and its words alike.
// The code that speaks in words (notes, warnings, an output's log) writes to
// a JsonLog as to any stream; each line it completes leaves as
// {"time": "2026-12-12T22:30:00.123Z", "message": "..."}.
#pragma once

#include <functional>
#include <ostream>
#include <streambuf>
#include <string>

namespace orbitune::peer {

class JsonLog final : public std::ostream {
 public:
  explicit JsonLog(std::ostream& out);
  // A line left without its end is still sent.
  ~JsonLog() override;

  // An error that ends the subcommand: {"time": ..., "error": "..."}.
  void error(const std::string& text);

 private:
  class Lines final : public std::streambuf {
   public:
    explicit Lines(std::ostream& out) : out_(out) {}
    void emit(const char* key, const std::string& text);
    void flush_partial();

   protected:
    int_type overflow(int_type c) override;
    int sync() override;

   private:
    std::ostream& out_;
    std::string line_;
  };
  Lines lines_;
};

// Runs `body` speaking through a JsonLog on `err`; an error that ends it (a
// bad option or input, a socket that cannot be used) becomes the log's error
// line and its exit code, rather than plain words from the caller.
int run_with_json_log(std::ostream& err, const std::function<int(std::ostream& log)>& body);

}  // namespace orbitune::peer
