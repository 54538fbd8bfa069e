// A program started for a test and left running while the test works with it:
// its standard output and error are read together from a pipe, every wait is
// bounded, and whatever is still running when the object goes is killed. The
// child is also killed if the test process dies first.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace orbitune::testing {

class ChildProcess {
 public:
  explicit ChildProcess(std::vector<std::string> argv);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  // Reads its output until it holds `words` or `wait_ms` pass.
  bool wait_for(const std::string& words, int wait_ms);
  void signal(int sig) const;
  // Waits at most `wait_ms` for it to end, reading its output to the end; its
  // exit code, or -1 when it did not exit by itself in time (it is then
  // killed) or ended by a signal.
  int finish(int wait_ms);
  // How it ended, for a failure's message: "exit code N", "ended by signal
  // N (name)", "still running after N ms: killed", or "running".
  const std::string& ending() const { return ending_; }
  const std::string& output() const { return output_; }

 private:
  bool read_some(int wait_ms);  // false at the end of the pipe

  pid_t pid_ = -1;
  int from_child_ = -1;
  bool reaped_ = false;
  std::string output_;
  std::string ending_ = "running";
};

}  // namespace orbitune::testing
