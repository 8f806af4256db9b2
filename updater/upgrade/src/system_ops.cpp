// The operating system's primitives of the updater's driver (UpdaterRealSystem).
#include <unistd.h>

#include <string>

#include "hmx/file_util.h"
#include "hmx/process.h"
#include "qlibc/proc.h"
#include "updater/driver.h"

namespace {

bool PathExists(const char *path) { return hmx::Exists(path); }

// The boot-loader script through the shell: -1 when it could not be run, else its exit status
// (128 + N for a script ended by signal N).
int RunShell(const char *cmd) {
  const hmx::RunResult r = hmx::RunShell(cmd);
  if (!r.started) return -1;
  return r.signal != 0 ? 128 + r.signal : r.exitCode;
}

void SleepSeconds(unsigned seconds) {
  while (seconds > 0) seconds = sleep(seconds);
}

// The removal runs in "/": a relative path (a relative -v volume) is taken from the current
// directory, as the rest of the run takes it.
int RemoveTree(const char *path) {
  std::string full = path;
  if (full.empty() || full[0] != '/') {
    char cwd[4096];
    if (getcwd(cwd, sizeof(cwd)) == nullptr) return -1;
    full = std::string(cwd) + "/" + full;
  }
  return QLIBCProcExec("/bin/rm", "-rf", full.c_str(), nullptr, nullptr);
}

}  // namespace

UpdaterSystem UpdaterRealSystem() { return {PathExists, RunShell, SleepSeconds, RemoveTree}; }
