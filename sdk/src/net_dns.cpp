// The DNS resolver: the static server list, the DNS mode of the settings file and the
// installation of the matching resolver file as "/etc/resolv.conf".
#include <arpa/inet.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "hmx/log.h"
#include "qlibc/error.h"
#include "qlibc/file_kv.h"
#include "qlibc/file_lock.h"
#include "qlibc/file_util.h"
#include "qlibc/info.h"
#include "qlibc/proc.h"
#include "qlibc/szlist.h"
#include "zovasdk/net.h"
#include "zovasdk/net_service.h"

namespace {

constexpr const char kSetSrc[] = "net_dns_set";
constexpr const char kListSrc[] = "net_dns_list_set";
constexpr const char kModeSrc[] = "net_dns_mode_set";
constexpr const char kUpdateSrc[] = "net_dns_update";

constexpr char kResolvConf[] = ZOVA_RESOLV_CONF;
constexpr char kResolvStatic[] = ZOVA_RESOLV_CONF_STATIC;
constexpr char kResolvBackup[] = "/etc/resolv.conf.update";
constexpr char kResolvPppoe[] = "/etc/ppp/resolv.conf.pppoe";
constexpr char kResolvDhcp[] = "/etc/dhcpc/resolv.conf";
constexpr char kDhcpClient[] = "/sbin/dhcpcd";
constexpr char kInfoFile[] = QLIBC_INFO_FILE;
constexpr char kDnsModeKey[] = "dns_mode";
constexpr int kHostLockTimeout = 5;
constexpr mode_t kResolvMode = 0644;
// The copy of the resolver file into place failed.
constexpr int kErrCopyFailed = 0x3B00;

// An address that the platform's parser accepts as IPv4 or IPv6.
bool IsDnsAddress(const char *text) {
  if (text == nullptr || *text == '\0') return false;
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, text, buf) == 1 || inet_pton(AF_INET6, text, buf) == 1;
}

bool IsRegularFile(const char *path) {
  struct stat st {};
  return stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

bool Exists(const char *path) {
  struct stat st {};
  return lstat(path, &st) == 0;
}

// Owns a list.
struct List {
  SzList *l = QLIBCSzListAlloc(0);
  List() = default;
  ~List() { QLIBCSzListFree(l); }
  List(const List &) = delete;
  List &operator=(const List &) = delete;
};

int DnsListSet(const SzList *pServers) {
  constexpr const char *kSrc = kListSrc;
  if (pServers == nullptr || pServers->count == 0) {
    QLIBI_ERR(ERR_INVALID_ARGUMENT);
    return -1;
  }
  const int count = static_cast<int>(pServers->count);
  for (int i = 0; i < count; ++i) {
    if (!IsDnsAddress(QLIBCSzListGet(pServers, i))) {
      QLIBI_ERR(ERR_INVALID_ARGUMENT);
      return -1;
    }
  }
  std::string tmp = std::string(kResolvStatic) + ".XXXXXX";
  FILE *fp = QLIBCFileTempfileOpen(tmp.data());
  if (fp == nullptr) return -1;  // ERR_OPEN_FAILED set
  for (int i = 0; i < count; ++i) fprintf(fp, "nameserver\t%s\n", QLIBCSzListGet(pServers, i));
  const bool written = fflush(fp) == 0 && ferror(fp) == 0;
  if (fclose(fp) != 0 || !written) {
    unlink(tmp.c_str());
    QLIBI_ERR(ERR_WRITE_FAILED);
    return -1;
  }
  if (rename(tmp.c_str(), kResolvStatic) != 0) {
    unlink(tmp.c_str());
    QLIBI_ERR(ERR_RENAME_FAILED);
    return -1;
  }
  return net_dns_mode_set("static") < 0 ? -1 : 0;
}

// The resolver file that the DNS mode asks for, or null when nothing is to be installed.
const char *ChooseSource() {
  if (QLIBCFileCheckKeyValue(kInfoFile, kDnsModeKey, "static", 0) == 1) {
    return IsRegularFile(kResolvStatic) ? kResolvStatic : nullptr;
  }
  if (IsRegularFile(kResolvPppoe) && ZOVAPPPoEIsConnected() == 1) return kResolvPppoe;
  if (!IsRegularFile(kResolvDhcp)) return nullptr;
  if (QLIBCProcIsProcAlive(kDhcpClient) == 1) return kResolvDhcp;
  // A list left behind by a DHCP client that no longer runs is stale.
  unlink(kResolvDhcp);
  return nullptr;
}

// Puts `source` in place of "/etc/resolv.conf": 0, or -1 after putting the old file back.
int Install(const char *source) {
  constexpr const char *kSrc = kUpdateSrc;
  if (QLIBCFileLock(QLIBC_LOCK_HOST | LOCK_EX | LOCK_NB, kHostLockTimeout) != 0) {
    const char *file = QLIBCErrorFileGet();
    QLIBI_LOG("%s:%d QLIBCFileLock failed.[0x%04X %s:%d]", QLIBCErrorGet(),
              file != nullptr ? file : "", QLIBCErrorLineGet());
    // Nothing was moved, and the holder of the lock may be using the backup name right now.
    return -1;
  }
  const bool hadTarget = Exists(kResolvConf);
  bool movedAside = false;
  int rc = 0;
  if (hadTarget) {
    movedAside = rename(kResolvConf, kResolvBackup) == 0;
    if (!movedAside) {
      QLIBI_ERR(ERR_RENAME_FAILED);
      rc = -1;
    }
  }
  if (rc == 0 && QLIBCProcExec("/bin/cp", source, kResolvConf, nullptr, nullptr) != 0) {
    QLIBI_LOG("%s:%d copy %s form %s failed: %m", kResolvConf, source);
    QLIBI_ERR(kErrCopyFailed);
    rc = -1;
  }
  if (rc == 0 && chmod(kResolvConf, kResolvMode) != 0) {
    QLIBI_LOG("%s:%d chmod %s failed: %m", kResolvConf);
    QLIBI_ERR(ERR_EXEC_FAILED);
    rc = -1;
  }
  if (rc == 0) {
    ZOVADDNSDaemonCtl(ZOVA_DDNS_ACTION_NETWORK_CHANGED);
    ZOVANetServiceDispatch(ZOVA_NETSVC_EVENT_DNS, ZOVA_DDNS_ACTION_NETWORK_CHANGED);
    unlink(kResolvBackup);
  } else if (movedAside) {
    rename(kResolvBackup, kResolvConf);
  } else if (!hadTarget) {
    unlink(kResolvConf);  // what a failed copy left where there was no file before
  }
  QLIBCFileUnlock(QLIBC_LOCK_HOST);
  return rc;
}

int DnsUpdate() {
  const char *source = ChooseSource();
  int rc = 0;
  // diff exits 0 when the files are equal: nothing to install then.
  if (source != nullptr &&
      QLIBCProcExec("/usr/bin/diff", source, kResolvConf, nullptr, nullptr) != 0) {
    rc = Install(source);
  }
  // A written static list is consumed by one update.
  unlink(kResolvStatic);
  return rc;
}

}  // namespace

extern "C" {

int net_dns_set(const char *szServer) {
  constexpr const char *kSrc = kSetSrc;
  if (!IsDnsAddress(szServer)) {
    QLIBI_ERR(ERR_INVALID_ARGUMENT);
    return -1;
  }
  try {
    List list;
    if (list.l == nullptr || QLIBCSzListPush(&list.l, szServer) < 0) return -1;
    return net_dns_list_set(list.l);
  } catch (const std::bad_alloc &) {
    QLIBI_ERR(ERR_OUT_OF_MEMORY);
    return -1;
  }
}

int net_dns_list_set(const SzList *pServers) {
  constexpr const char *kSrc = kListSrc;
  try {
    return DnsListSet(pServers);
  } catch (const std::bad_alloc &) {
    QLIBI_ERR(ERR_OUT_OF_MEMORY);
    return -1;
  }
}

int net_dns_mode_set(const char *szMode) {
  constexpr const char *kSrc = kModeSrc;
  if (szMode == nullptr) {
    QLIBI_LOG_INVALID_ARG("((void *)0) != szMode", 0);
    return -1;
  }
  if (strcmp(szMode, "static") != 0 && strcmp(szMode, "auto") != 0) {
    QLIBI_ERR(ERR_INVALID_ARGUMENT);
    return -1;
  }
  if (QLIBCINFOSetKeyValue(kDnsModeKey, szMode) != 0) {
    // A static list written for this change is consumed all the same: left behind, a later
    // update would install it.
    unlink(kResolvStatic);
    return -1;
  }
  return net_dns_update() < 0 ? -1 : 0;
}

int net_dns_update(void) {
  constexpr const char *kSrc = kUpdateSrc;
  try {
    return DnsUpdate();
  } catch (const std::bad_alloc &) {
    QLIBI_ERR(ERR_OUT_OF_MEMORY);
    return -1;
  }
}

}  // extern "C"
