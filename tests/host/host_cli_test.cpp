// orbitune-host as a user meets it on the command line: what it says when it
// starts and stops, how it refuses bad input (each with the exit status its
// --help lists), and how a module stuck inside an update is reported and
// still ended. The program probes the protocol port at start-up, so this
// runs inside the isolated namespace.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/isolated_network.h"
#include "tests/support/loopback_socket.h"
#include "tests/support/temp_dir.h"

namespace orbitune {
namespace {

using testing::AddressReuse;
using testing::LoopbackSocket;
using testing::TempDir;

// orbitune-host started with `args`, its standard error on a pipe.
class Host {
 public:
  explicit Host(std::vector<std::string> args, const char* module_double = nullptr) {
    args.insert(args.begin(), ORBITUNE_HOST_PROGRAM);
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], 2);
      ::close(fds[0]);
      ::close(fds[1]);
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      if (module_double != nullptr) ::setenv("ORBITUNE_MODULE_DOUBLE", module_double, 1);
      std::vector<char*> argv;
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    err_ = fds[0];
  }
  ~Host() {
    if (!waited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(err_);
  }
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // Reads standard error until it holds `words` or `wait_ms` pass.
  bool wait_for(const std::string& words, int wait_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    while (stderr_.find(words) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline || !read_some(100)) return false;
    }
    return true;
  }
  // Reads standard error to its end; the raw wait status.
  int finish() {
    while (read_some(1000)) {
    }
    int status = 0;
    ::waitpid(pid_, &status, 0);
    waited_ = true;
    return status;
  }
  bool running() const { return ::waitpid(pid_, nullptr, WNOHANG) == 0; }
  void signal(int sig) const { ::kill(pid_, sig); }
  const std::string& err() const { return stderr_; }

 private:
  // False at the end of the pipe.
  bool read_some(int wait_ms) {
    pollfd p{err_, POLLIN, 0};
    if (::poll(&p, 1, wait_ms) <= 0) return true;
    char chunk[4096];
    const ssize_t n = ::read(err_, chunk, sizeof chunk);
    if (n <= 0) return false;
    stderr_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int err_ = -1;
  bool waited_ = false;
  std::string stderr_;
};

int exit_code(int status) {
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

struct BadInput {
  std::vector<std::string> args;  // after the program's name; @M the module, @D a directory
  int status;
  std::vector<std::string> words;  // besides "orbitune-host: ", which every message starts with
  const char* module_double = nullptr;
};

TEST(HostCommandLine, RefusesBadInputWithTheListedStatusAndAMessageNamingIt) {
  ORBITUNE_REQUIRE_ISOLATED_NETWORK();
  const TempDir dir;
  const std::string text = dir.file("notes.txt", "not a module\n");
  const std::string big = dir.file("big.json", R"j({"vars": {"0x47": 1e400}})j");
  const std::string broken = dir.file("broken.json", "{\"vars\": {\"0x18\": 6,}}");
  const std::string m = ORBITUNE_MODULE_FILE;
  const BadInput cases[] = {
      // Options: 2.
      {{}, 2, {"--module", "required"}},
      {{"--module", m, "--loud"}, 2, {"--loud"}},
      {{"--module", m, "--rate", "nan"}, 2, {"--rate", "0.1 to 1000", "nan"}},
      {{"--module", m, "--rate", "inf"}, 2, {"--rate", "0.1 to 1000"}},
      {{"--module", m, "--rate", "-inf"}, 2, {"--rate", "0.1 to 1000"}},
      {{"--module", m, "--rate", "1e400"}, 2, {"--rate", "0.1 to 1000"}},
      {{"--module", m, "--rate", "0.09"}, 2, {"--rate", "0.1 to 1000"}},
      {{"--module", m, "--rate", "1000.5"}, 2, {"--rate", "0.1 to 1000"}},
      {{"--module", m, "--rate", "18hz"}, 2, {"--rate", "18hz"}},
      {{"--module", m, "--rate", "18", "--fast"}, 2, {"--fast", "--rate"}},
      {{"--module", m, "--updates", "-1"}, 2, {"--updates", "0 or more"}},
      {{"--module", m, "--updates", "2.5"}, 2, {"--updates"}},
      // Paths, whichever option they came from: 2.
      {{"--module", "/nonexistent/module.so"}, 2, {"--module", "no such file"}},
      {{"--module", dir.path()}, 2, {"--module", "not a file"}},
      {{"--module", m, "--scenario", "/nonexistent.json"}, 2, {"--scenario", "no such file"}},
      {{"--module", m, "--workdir", "/nonexistent"}, 2, {"--workdir", "no such directory"}},
      {{"--module", m, "--workdir", text}, 2, {"--workdir", "not a directory"}},
      {{"--module", m, "--trace", "/nonexistent/t.jsonl"}, 2, {"--trace", "/nonexistent"}},
      {{"--module", m, "--dump-icon", "/nonexistent/i.bmp"}, 2, {"--dump-icon", "/nonexistent"}},
      // Scenarios, every JSON error placed: 2.
      {{"--module", m, "--scenario", big}, 2, {"big.json: /vars/0x47", "too large"}},
      {{"--module", m, "--scenario", broken}, 2, {"broken.json: line 1, column 21"}},
      // Module files that cannot be loaded: 3.
      {{"--module", text}, 3, {"cannot load the module", "notes.txt"}},
      {{"--module", ORBITUNE_HOST_PROGRAM}, 3, {"cannot load the module"}},
      // A module that faults: 1.
      {{"--module", ORBITUNE_MODULE_DOUBLE_FILE, "--updates", "1", "--fast"},
       1,
       {"update 1", "icon's update callback was not called"},
       "no_icon"},
  };
  for (const BadInput& c : cases) {
    std::string shown;
    for (const std::string& a : c.args) shown += a + " ";
    Host host(c.args, c.module_double);
    const int status = host.finish();
    EXPECT_EQ(exit_code(status), c.status) << shown << "\n" << host.err();
    EXPECT_NE(host.err().find("orbitune-host: "), std::string::npos) << shown;
    for (const std::string& w : c.words)
      EXPECT_NE(host.err().find(w), std::string::npos) << shown << "\nwants: " << w << "\n"
                                                       << host.err();
  }
}

TEST(HostCommandLine, SaysWhatItRunsAndHowItStopped) {
  ORBITUNE_REQUIRE_ISOLATED_NETWORK();
  const TempDir dir;
  dir.file("orbitune.ini", "127.0.0.1\n127.0.0.2\n127.0.0.3\n");
  Host host({"--module", ORBITUNE_MODULE_FILE, "--updates", "6", "--rate", "200", "--workdir",
             dir.path()});
  EXPECT_EQ(exit_code(host.finish()), 0) << host.err();
  const std::string& e = host.err();
  for (const std::string& w : {std::string("module ") + ORBITUNE_MODULE_FILE + " loaded",
                               std::string("200 updates a second"), std::string("6 updates;"),
                               "working directory " + dir.path(),
                               std::string("orbitune.ini of 3 lines, 3 seed addresses\n"),
                               std::string("6 updates in "), std::string("--updates 6 reached")})
    EXPECT_NE(e.find(w), std::string::npos) << "wants: " << w << "\n" << e;
  EXPECT_EQ(e.find("warning"), std::string::npos) << e;

  Host quiet({"--module", ORBITUNE_MODULE_FILE, "--updates", "2", "--fast", "--quiet"});
  EXPECT_EQ(exit_code(quiet.finish()), 0);
  EXPECT_EQ(quiet.err(), "");
}

// The start-up line reads the seed file by the module's rules: something
// that is no regular file is named as such at once (never read), and a
// regular file is counted only as far as the module reads it.
struct SeedFileCase {
  const char* what;
  std::function<void(const TempDir&)> make;
  std::string words;
};
std::string numbered_addresses(int n) {
  std::string text;
  for (int i = 1; i <= n; ++i) text += "127.0.1." + std::to_string(i) + "\n";
  return text;
}

TEST(HostCommandLine, StartUpLineReadsTheSeedFileAsTheModuleDoes) {
  ORBITUNE_REQUIRE_ISOLATED_NETWORK();
  const SeedFileCase cases[] = {
      {"a link to an endless device",
       [](const TempDir& d) {
         ASSERT_EQ(::symlink("/dev/zero", (d.path() + "/orbitune.ini").c_str()), 0);
       },
       "no regular file the module can read"},
      {"a FIFO without a writer",
       [](const TempDir& d) { ASSERT_EQ(::mkfifo((d.path() + "/orbitune.ini").c_str(), 0600), 0); },
       "no regular file the module can read"},
      {"a directory",
       [](const TempDir& d) { std::filesystem::create_directory(d.path() + "/orbitune.ini"); },
       "no regular file the module can read"},
      {"one line without its end", [](const TempDir& d) { d.file("orbitune.ini", "127.0.0.1"); },
       "orbitune.ini of 1 line, 1 seed address\n"},
      {"comments and addresses",
       [](const TempDir& d) { d.file("orbitune.ini", "[peers]\n; tablet\n127.0.0.5\n"); },
       "orbitune.ini of 3 lines, 1 seed address\n"},
      {"150 addresses: the module stops at the 100th",
       [](const TempDir& d) { d.file("orbitune.ini", numbered_addresses(150)); },
       "orbitune.ini of 100 lines, 100 seed addresses; the module reads no further"},
  };
  for (const SeedFileCase& c : cases) {
    SCOPED_TRACE(c.what);
    const TempDir dir;
    c.make(dir);
    Host host(
        {"--module", ORBITUNE_MODULE_FILE, "--updates", "2", "--fast", "--workdir", dir.path()});
    // Both updates ran: nothing held the host at its start.
    ASSERT_TRUE(host.wait_for("2 updates in", 60000)) << host.err();
    EXPECT_EQ(exit_code(host.finish()), 0) << host.err();
    EXPECT_NE(host.err().find(c.words), std::string::npos) << "wants: " << c.words << "\n"
                                                           << host.err();
  }
}

TEST(HostCommandLine, AnInterruptEndsTheRunAfterTheUpdateAndSaysSo) {
  ORBITUNE_REQUIRE_ISOLATED_NETWORK();
  const TempDir dir;
  Host host({"--module", ORBITUNE_MODULE_FILE, "--updates", "0", "--workdir", dir.path()});
  ASSERT_TRUE(host.wait_for("until interrupted; working directory", 60000)) << host.err();
  EXPECT_NE(host.err().find("no orbitune.ini there"), std::string::npos) << host.err();
  host.signal(SIGTERM);
  EXPECT_EQ(exit_code(host.finish()), 0) << host.err();
  EXPECT_NE(host.err().find("interrupted (SIGTERM)"), std::string::npos) << host.err();
}

TEST(HostCommandLine, WarnsWhenAnotherProgramHoldsTheProtocolPort) {
  ORBITUNE_REQUIRE_ISOLATED_NETWORK();
  // A program that binds the port without address reuse: the module's socket
  // cannot join it.
  const LoopbackSocket holder(INADDR_ANY, 2424, AddressReuse::off);
  ASSERT_TRUE(holder.bound());
  Host host({"--module", ORBITUNE_MODULE_FILE, "--updates", "1", "--fast"});
  EXPECT_EQ(exit_code(host.finish()), 0) << host.err();
  EXPECT_NE(host.err().find("warning: UDP port 2424 is held by a program that does not share it; "
                            "the module will keep trying to bind it"),
            std::string::npos)
      << host.err();
}

TEST(HostCommandLine, AModuleStuckInAnUpdateIsReportedAndASecondSignalEndsTheHost) {
  ORBITUNE_REQUIRE_ISOLATED_NETWORK();
  // Three updates at 100 a second are due after 30 ms; the first never returns.
  Host host({"--module", ORBITUNE_MODULE_DOUBLE_FILE, "--updates", "3", "--rate", "100"}, "hang");
  ASSERT_TRUE(host.wait_for("update 1 has not returned", 60000)) << host.err();
  EXPECT_NE(host.err().find("a second Ctrl-C or SIGTERM ends the host at once"), std::string::npos)
      << host.err();
  // Due 30 ms after the updates began, counted from the host's start: a
  // sanitized host on a busy machine loads the module a tenth of a second or
  // so later, so the figure is read rather than matched.
  constexpr std::string_view kOverrun = "the run was due to end after ";
  ASSERT_TRUE(host.wait_for(" s and has gone on for ", 60000)) << host.err();
  const std::string err = host.err();
  const double due_s = std::strtod(err.c_str() + err.find(kOverrun) + kOverrun.size(), nullptr);
  EXPECT_GE(due_s, 0.0) << err;
  EXPECT_LT(due_s, 5.0) << err;

  // The first signal only asks the loop to stop, which it cannot reach.
  host.signal(SIGTERM);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(host.running());
  host.signal(SIGTERM);
  const int status = host.finish();
  ASSERT_TRUE(WIFSIGNALED(status)) << host.err();
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  EXPECT_NE(host.err().find("second signal: ending at once"), std::string::npos) << host.err();
}

}  // namespace
}  // namespace orbitune
