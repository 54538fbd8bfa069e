#include "tests/peer/support/run_program.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace orbitune::testing {

namespace {

std::string quoted(const std::string& s) {
  std::string out = "'";
  for (const char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string temp_path(const char* what) {
  char path[] = "/tmp/orbitune-peer-test-XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd >= 0) ::close(fd);
  ::unlink(path);
  return std::string(path) + "." + what;
}

std::string contents(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string slurp(const std::string& path) {
  std::string text = contents(path);
  std::remove(path.c_str());
  return text;
}

}  // namespace

ProgramRun run_program(const std::vector<std::string>& argv, const std::string& stdin_text) {
  const std::string in_path = temp_path("in"), out_path = temp_path("out"),
                    err_path = temp_path("err");
  std::ofstream(in_path) << stdin_text;
  std::string command;
  for (const auto& a : argv) command += quoted(a) + " ";
  // Appended piece by piece: "<" + quoted(...) makes GCC 12 at -O2 report a
  // false -Wrestrict overlap in the inlined operator+.
  for (const std::string& piece : {std::string("<"), quoted(in_path), std::string(" >"),
                                   quoted(out_path), std::string(" 2>"), quoted(err_path)})
    command += piece;
  const int status = std::system(command.c_str());
  ProgramRun run;
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.out = slurp(out_path);
  run.err = slurp(err_path);
  std::remove(in_path.c_str());
  return run;
}

ProgramRun run_peer_binary(const std::vector<std::string>& args, const std::string& stdin_text) {
  std::vector<std::string> argv{ORBITUNE_PEER_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_program(argv, stdin_text);
}

RunningProgram::RunningProgram(const std::vector<std::string>& argv)
    : out_path_(temp_path("out")), err_path_(temp_path("err")) {
  pid_ = ::fork();
  if (pid_ == 0) {
    // Never outlive a test that crashed.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    const int out = ::open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int in = ::open("/dev/null", O_RDONLY);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
}

RunningProgram::~RunningProgram() {
  if (pid_ > 0) interrupt(5);
}

std::string RunningProgram::err_so_far() const {
  return contents(err_path_);
}

std::string RunningProgram::out_so_far() const {
  return contents(out_path_);
}

bool RunningProgram::wait_for_err(const std::string& text, double limit_s) {
  return wait_for(err_path_, text, limit_s);
}

bool RunningProgram::wait_for_out(const std::string& text, double limit_s) {
  return wait_for(out_path_, text, limit_s);
}

bool RunningProgram::wait_for(const std::string& path, const std::string& text, double limit_s) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(limit_s);
  for (;;) {
    if (contents(path).find(text) != std::string::npos) return true;
    if (pid_ <= 0 || reaped_ || std::chrono::steady_clock::now() >= deadline) return false;
    if (::waitpid(pid_, &reaped_status_, WNOHANG) == pid_) {
      // Ended: what it wrote last is in the file now.
      reaped_ = true;
      return contents(path).find(text) != std::string::npos;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

ProgramRun RunningProgram::interrupt(double limit_s) {
  if (pid_ > 0 && !reaped_) ::kill(pid_, SIGINT);
  return finish(limit_s);
}

ProgramRun RunningProgram::wait(double limit_s) {
  return finish(limit_s);
}

ProgramRun RunningProgram::finish(double limit_s) {
  ProgramRun run;
  if (pid_ <= 0) return run;
  int status = reaped_status_;
  bool ended = reaped_;
  for (double waited = 0; waited < limit_s && !ended; waited += 0.02) {
    ended = ::waitpid(pid_, &status, WNOHANG) == pid_;
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!ended) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
  }
  pid_ = -1;
  run.exit_code = ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.out = slurp(out_path_);
  run.err = slurp(err_path_);
  return run;
}

}  // namespace orbitune::testing
