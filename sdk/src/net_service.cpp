// Network-service hooks: the PPPoE connection test, the dynamic-DNS daemon control and the
// network-service dispatcher.
//
// Stand-ins: this system has no dynamic-DNS daemon and no network services that react to
// events, so the control and the dispatcher only record what they were asked (information
// priority) and succeed. The PPPoE test looks for the PPP daemon of the connection by its pid
// file.
#include "zovasdk/net_service.h"

#include <sys/stat.h>

#include <cstring>

#include "qlibc/log.h"
#include "qlibc/proc.h"

namespace {
constexpr const char kSrc[] = "net_service";
constexpr char kPppoePidFile[] = ZOVA_PPPOE_PID_FILE;
constexpr char kPppDaemon[] = "pppd";
}  // namespace

extern "C" {

int ZOVAPPPoEIsConnected(void) {
  struct stat st {};
  if (stat(kPppoePidFile, &st) != 0 || !S_ISREG(st.st_mode)) return 0;  // no connection
  int pid = QLIBCProcPidFileRead(kPppoePidFile);
  if (pid <= 0) return 0;
  QLIBCProcInfo *info = nullptr;
  if (QLIBCProcGetByPid(pid, &info) != 0 || info == nullptr) return 0;
  // A pid left in the file by a daemon that has ended may belong to another program now.
  const bool isPppd = strcmp(info->szName, kPppDaemon) == 0;
  QLIBCProcInfoFree(info);
  return isPppd ? 1 : 0;
}

int ZOVADDNSDaemonCtl(int action) {
  QLIBILog(LOG_INFO, "%s:%d dynamic DNS daemon: action %d requested (no daemon to control)", kSrc,
           __LINE__, action);
  return 0;
}

int ZOVANetServiceDispatch(unsigned int event, int arg) {
  QLIBILog(LOG_INFO, "%s:%d network services: event 0x%X with argument %d (no service to notify)",
           kSrc, __LINE__, event, arg);
  return 0;
}

}  // extern "C"
