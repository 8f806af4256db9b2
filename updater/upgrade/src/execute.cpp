// UPDTExecute: one command line through the shell, judged by its exit status.
#include "updater/execute.h"

#include "hmx/log.h"
#include "hmx/process.h"

namespace {
constexpr const char kSrc[] = "updater_lib";
constexpr const char kFailFmt[] = "%s:%d %s(%d): failed to execute cmd=[%s], ret = %d";
}  // namespace

int UPDTExecute(const char *cmd) {
  if (cmd == nullptr) return -1;
  const hmx::RunResult result = hmx::RunShell(cmd);
  if (!result.started || (result.signal == 0 && result.exitCode < 0)) {
    QLIBI_LOG(kFailFmt, __func__, __LINE__, cmd, -1);
    return -1;
  }
  // A shell or command ended by a signal did not do its work: an interrupted copy or
  // decompression must not pass for a finished one.
  if (result.signal != 0) {
    QLIBI_LOG("%s:%d %s(%d): failed to execute cmd=[%s], killed by signal %d", __func__, __LINE__,
              cmd, result.signal);
    return -1;
  }
  if (result.exitCode != 0) {
    QLIBI_LOG(kFailFmt, __func__, __LINE__, cmd, result.exitCode);
    return -1;
  }
  return 0;
}
