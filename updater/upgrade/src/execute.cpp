// UPDTExecute: one command line through the shell, judged by its exit status.
#include "updater/execute.h"

#include <sys/wait.h>

#include <cstdlib>

#include "hmx/log.h"

namespace {
constexpr const char kSrc[] = "updater_lib";
constexpr const char kFailFmt[] = "%s:%d %s(%d): failed to execute cmd=[%s], ret = %d";
}  // namespace

int UPDTExecute(const char *cmd) {
  if (cmd == nullptr) return -1;
  int status = system(cmd);
  if (status == -1) {
    QLIBI_LOG(kFailFmt, __func__, __LINE__, cmd, -1);
    return -1;
  }
  // A shell or command ended by a signal did not do its work: an interrupted copy or
  // decompression must not pass for a finished one.
  if (WIFSIGNALED(status)) {
    QLIBI_LOG("%s:%d %s(%d): failed to execute cmd=[%s], killed by signal %d", __func__, __LINE__,
              cmd, WTERMSIG(status));
    return -1;
  }
  int ret = status / 256;
  if (ret != 0) {
    QLIBI_LOG(kFailFmt, __func__, __LINE__, cmd, ret);
    return -1;
  }
  return 0;
}
