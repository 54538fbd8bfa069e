// Runs a program to completion and keeps its exit code and both output streams.
#pragma once

#include <string>
#include <vector>

namespace orbitune::testing {

struct ProgramRun {
  int exit_code = -1;  // -1 when the program did not exit normally
  std::string out, err;
};

// `stdin_text` is fed to the program's standard input.
ProgramRun run_program(const std::vector<std::string>& argv, const std::string& stdin_text = "");

// The companion tool built beside the tests.
ProgramRun run_peer_binary(const std::vector<std::string>& args,
                           const std::string& stdin_text = "");

// A program started in the background, its output going to files, for tests
// that act while it runs and then interrupt it as a user's Ctrl-C would.
class RunningProgram {
 public:
  explicit RunningProgram(const std::vector<std::string>& argv);
  ~RunningProgram();  // interrupts and waits for a program still running
  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;

  // SIGINT, then waits at most `limit_s` seconds before SIGKILL.
  ProgramRun interrupt(double limit_s = 20);
  // Waits for the program to end by itself, at most `limit_s` seconds.
  ProgramRun wait(double limit_s = 60);
  std::string err_so_far() const;
  std::string out_so_far() const;
  // Whether `text` appears on its standard error within `limit_s` seconds
  // (false at once when the program ends without it): the readiness signal a
  // test waits for instead of guessing how long start-up takes.
  bool wait_for_err(const std::string& text, double limit_s = 20);
  // The same on its standard output.
  bool wait_for_out(const std::string& text, double limit_s = 20);
  // Its process id while it runs (for reading /proc), -1 once ended.
  int pid() const { return reaped_ ? -1 : pid_; }

 private:
  int pid_ = -1;
  bool reaped_ = false;  // wait_for_err saw it end
  int reaped_status_ = 0;
  std::string out_path_, err_path_;
  ProgramRun finish(double limit_s);
  bool wait_for(const std::string& path, const std::string& text, double limit_s);
};

}  // namespace orbitune::testing
