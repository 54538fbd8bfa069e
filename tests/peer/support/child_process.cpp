/*
 * Runs a program whose standard output and error share one pipe, collecting what it writes into
 * output_ through short bounded polls. wait_for and finish both read through read_some, and finish
 * reads while it waits so the child cannot stall on a full pipe. finish reaps the child and
 * records how it ended in ending_. After that, signal does nothing and the destructor kills
 * nothing.
 */
#include "tests/peer/support/child_process.h"
#include "tools/peer/system/steady_time.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

namespace orbitune::testing {

using peer::SteadyClock;

namespace {

int milliseconds_left(SteadyClock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
  // A passed deadline becomes 0 rather than a negative number, because poll treats a negative
  // timeout as waiting forever.
  return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

ChildProcess::ChildProcess(std::vector<std::string> argv) {
  int fds[2];
  // On an empty argv or a failed pipe, pid_ stays -1, so started() is false and the other methods
  // return early.
  if (argv.empty() || ::pipe2(fds, O_CLOEXEC) != 0) return;
  pid_ = ::fork();
  if (pid_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::dup2(fds[1], 1);
    ::dup2(fds[1], 2);
    // Input comes from /dev/null so the child never waits on the test's terminal; if the open
    // fails, the inherited input stays.
    const int null = ::open("/dev/null", O_RDONLY);
    if (null >= 0) ::dup2(null, 0);
    std::vector<char*> args;
    // execv does no PATH search, so argv[0] must be a path to the program.
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  // If the fork failed, the read end is closed as well and from_child_ stays -1.
  if (pid_ < 0) {
    ::close(fds[0]);
    return;
  }
  from_child_ = fds[0];
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (from_child_ >= 0) ::close(from_child_);
}

bool ChildProcess::read_some(int wait_ms) {
  if (from_child_ < 0) return false;
  pollfd p{from_child_, POLLIN, 0};
  // A poll timeout or error returns true with nothing read; only the end of the pipe or a failed
  // read returns false.
  if (::poll(&p, 1, wait_ms) <= 0) return true;
  char chunk[4096];
  const ssize_t n = ::read(from_child_, chunk, sizeof chunk);
  if (n <= 0) return false;
  output_.append(chunk, static_cast<std::size_t>(n));
  return true;
}

bool ChildProcess::wait_for(const std::string& words, int wait_ms) {
  const auto deadline = SteadyClock::now() + std::chrono::milliseconds(wait_ms);
  while (output_.find(words) == std::string::npos) {
    const int left = milliseconds_left(deadline);
    // Reads in slices of at most 100 ms so the deadline is checked between them: with 250 ms left,
    // the slices are 100, 100 and 50.
    if (left == 0 || !read_some(left < 100 ? left : 100)) {
      return output_.find(words) != std::string::npos;
    }
  }
  return true;
}

void ChildProcess::signal(int sig) const {
  if (pid_ > 0 && !reaped_) ::kill(pid_, sig);
}

int ChildProcess::finish(int wait_ms) {
  if (pid_ <= 0 || reaped_) return -1;
  const auto deadline = SteadyClock::now() + std::chrono::milliseconds(wait_ms);
  int status = 0;
  for (;;) {
    // Draining while polling waitpid keeps a chatty child from blocking on a full pipe.
    read_some(20);
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) break;
    if (milliseconds_left(deadline) == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      reaped_ = true;
      ending_ = "still running after " + std::to_string(wait_ms) + " ms: killed";
      return -1;
    }
  }
  reaped_ = true;
  if (WIFEXITED(status)) {
    ending_ = "exit code " + std::to_string(WEXITSTATUS(status));
  } else if (WIFSIGNALED(status)) {
    const char* name = ::strsignal(WTERMSIG(status));
    ending_ = "ended by signal " + std::to_string(WTERMSIG(status)) + " (" +
              (name != nullptr ? name : "?") + ")";
  }
  // What it wrote before it ended; bounded, in case something it started
  // still holds the pipe open.
  const auto drained = SteadyClock::now() + std::chrono::seconds(2);
  // Polls that time out still return true, so this stops at the pipe's end or after 2 seconds.
  while (read_some(100) && milliseconds_left(drained) > 0) {
  }
  // Death by a signal also gives -1; only ending_ tells it apart from a timeout.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace orbitune::testing
