// Windows-network membership.
//
// Stand-in of the system's Windows-network service, reduced to what this system can do without a
// domain controller: WINIQuery1 reads the workgroup and security mode from [global] of
// "/usr/zova/etc/smb.conf"; ZOVAWinJoin1 joins a workgroup (leaving any domain) by setting
// "security" to "user" and "workgroup" there, and refuses to join a domain;
// ZOVAWinDomainJoinedSet records membership as "domainjoined" in the settings file.
#include "zovasdk/win.h"

#include <sys/file.h>

#include <cstdio>
#include <cstring>
#include <string_view>

#include "hmx/log.h"
#include "qlibc/error.h"
#include "qlibc/file_lock.h"
#include "qlibc/file_section.h"
#include "qlibc/info.h"

namespace {
constexpr const char kSrc[] = "win";

constexpr char kSmbConf[] = ZOVA_SMB_CONF;
constexpr char kGlobal[] = "global";
constexpr char kEntryFormat[] = "\t%s=%s\n";
constexpr char kDefaultSecurity[] = "user";
constexpr int kSmbLockTimeout = 5;
constexpr std::size_t kMaxWorkgroup = 15;  // NetBIOS name length

// A workgroup name that NetBIOS accepts and that stays one value on one line.
bool IsWorkgroupName(const char *name, std::size_t size) {
  std::size_t len = strnlen(name, size);
  if (len == 0 || len == size || len > kMaxWorkgroup) return false;
  for (unsigned char c : std::string_view(name, len)) {
    if (c < 0x20 || c == 0x7F || strchr("*<>?/\\|\":", c) != nullptr) return false;
  }
  return true;
}

// One value of [global]: 1 found, 0 absent, -1 failure (file or section missing, ...).
int GlobalValue(const char *key, char *buf, int cbBuf) {
  if (QLIBCFileGetSectionValue(kSmbConf, kGlobal, key, buf, cbBuf) == 0) return 1;
  if (QLIBCErrorGet() == ERR_NOT_FOUND) {
    buf[0] = '\0';
    return 0;
  }
  return -1;
}

}  // namespace

extern "C" {

int WINIQuery1(WINIINFO1 *pInfo) {
  if (pInfo == nullptr) {
    QLIBI_LOG_INVALID_ARG("((void *)0) != pInfo", 0);
    return -1;
  }
  WINIINFO1 info{};
  int rc = GlobalValue("security", info.szSecurity, sizeof(info.szSecurity));
  if (rc < 0) return -1;
  if (rc == 0) snprintf(info.szSecurity, sizeof(info.szSecurity), "%s", kDefaultSecurity);
  if (GlobalValue("workgroup", info.szWorkgroup, sizeof(info.szWorkgroup)) < 0) return -1;
  *pInfo = info;
  return 0;
}

int ZOVAWinJoin1(WINJOIN1 *pJoin) {
  if (pJoin == nullptr) {
    QLIBI_LOG_INVALID_ARG("((void *)0) != pJoin", 0);
    return -1;
  }
  if (pJoin->szUser[0] != '\0') {
    QLIBI_LOG("%s:%d Joining a domain is not available: no domain controller is reachable.");
    QLIBI_ERR(ERR_NOT_PERMITTED);
    return -1;
  }
  if (!IsWorkgroupName(pJoin->szWorkgroup, sizeof(pJoin->szWorkgroup))) {
    QLIBI_LOG_INVALID_ARG("valid workgroup name", 0);
    return -1;
  }
  if (QLIBCFileLock(QLIBC_LOCK_SMB | LOCK_EX | LOCK_NB, kSmbLockTimeout) != 0) {
    const char *file = QLIBCErrorFileGet();
    QLIBI_LOG("%s:%d QLIBCFileLock failed.[0x%04X %s:%d]", QLIBCErrorGet(),
              file != nullptr ? file : "", QLIBCErrorLineGet());
    return -1;
  }
  int rc = QLIBCFileSetSectionValue(kSmbConf, kGlobal, "security", kDefaultSecurity, kEntryFormat);
  if (rc == 0) {
    rc = QLIBCFileSetSectionValue(kSmbConf, kGlobal, "workgroup", pJoin->szWorkgroup, kEntryFormat);
  }
  QLIBCFileUnlock(QLIBC_LOCK_SMB);
  if (rc != 0) return -1;
  pJoin->fJoined = 0;
  return 0;
}

int ZOVAWinDomainJoinedSet(int fJoined) {
  return QLIBCINFOSetKeyValue("domainjoined", fJoined != 0 ? "yes" : "no");
}

}  // extern "C"
