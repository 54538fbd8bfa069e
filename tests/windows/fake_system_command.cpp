// Stands in for netsh.exe and net.exe when firewall.bat runs under Wine in
// tests/windows/check_firewall_script.py: appends the command line, one line
// per call, to the file named by ORBITUNE_FAKE_COMMAND_LOG, and fails a call
// whose command line contains ORBITUNE_FAKE_COMMAND_FAIL (when set), as a
// firewall refusing a rule or a user who is not an administrator.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main() {
  // The command line as cmd passed it, quotes included, which is what the
  // firewall sees.
  const char* line = GetCommandLineA();
  const char* log = std::getenv("ORBITUNE_FAKE_COMMAND_LOG");
  if (log == nullptr) return 3;
  std::FILE* file = std::fopen(log, "ab");
  if (file == nullptr) return 3;
  std::fprintf(file, "%s\n", line);
  std::fclose(file);
  const char* fail = std::getenv("ORBITUNE_FAKE_COMMAND_FAIL");
  return fail != nullptr && *fail != '\0' && std::strstr(line, fail) != nullptr ? 1 : 0;
}
