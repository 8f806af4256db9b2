// Migration steps of the Windows file service: the protocol limit of "smb.conf", the network
// interfaces it registers ("smbinfo.conf") and the system accounts of its password file.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "hmx/boundary.h"
#include "hmx/file_write.h"
#include "hmx/log.h"
#include "hmx/szowner.h"
#include "migration_steps/migrate_steps.h"
#include "qlibc/error.h"
#include "qlibc/file_section.h"
#include "qlibc/szlist.h"
#include "steps_internal.h"
#include "zovasdk/netif.h"
#include "zovasdk/win.h"

namespace {

using hmx::migration_steps::ErrFile;

constexpr const char kSrc[] = "updater_lib";

constexpr char kSmbDefaults[] = "/usr/zova/etc.defaults/smb.conf";
constexpr char kSmbConf[] = "/usr/zova/etc/smb.conf";
constexpr char kGlobal[] = "global";
constexpr char kMaxProtocol[] = "max protocol";
constexpr char kSmbEntryFormat[] = "\t%s=%s\n";
constexpr int kHashSize = 4096;
constexpr char kSmbPasswd[] = "/usr/zova/etc/private/smbpasswd";
constexpr mode_t kOwnerOnly = 0600;
// User ids below this are the system's own accounts.
constexpr long kFirstUserId = 1024;

// Drops "max protocol" from [global] of one smb.conf: 0, or -1.
int RemoveMaxProtocol(const char *file) {
  hmx::SzHashOwner hash(kHashSize);
  if (!hash) {
    QLIBI_LOG("%s:%d Failed to alloc hash, (%m)[0x%04X %s:%d]", QLIBCErrorGet(), ErrFile(),
              QLIBCErrorLineGet());
    return -1;
  }
  if (QLIBCFileGetSection(file, kGlobal, hash.addr()) <= 0) {
    QLIBI_LOG("%s:%d QLIBCFileGetSection(%s, %s) fail (%m)[0x%04X %s:%d]", file, kGlobal,
              QLIBCErrorGet(), ErrFile(), QLIBCErrorLineGet());
    return -1;
  }
  if (QLIBCSzHashGetValue(hash.get(), kMaxProtocol) == nullptr) return 0;
  if (QLIBCSzHashRemoveKey(hash.get(), kMaxProtocol) == nullptr) {
    QLIBI_LOG("%s:%d Fail to QLIBCSzHashRemoveKey(%s) for [%s = %s][0x%04X %s:%d]", kMaxProtocol,
              "smb2", file, QLIBCErrorGet(), ErrFile(), QLIBCErrorLineGet());
    return -1;
  }
  if (QLIBCFileSetSection(file, kGlobal, nullptr, hash.get(), kSmbEntryFormat) != 1) {
    QLIBI_LOG("%s:%d Fail to QLIBCFileSetSection(%s, %s) for adding 'admin users'[0x%04X %s:%d]",
              file, kGlobal, QLIBCErrorGet(), ErrFile(), QLIBCErrorLineGet());
    return -1;
  }
  return 0;
}

// What a smbpasswd line holds for the filter: true when it is a system account's line (its
// user id, the number after the first ":", directly followed by ":", lies in 0..1023).
bool IsSystemAccount(const char *line) {
  const char *p = line + std::strspn(line, " \t");
  if (*p == '\0' || *p == '#' || *p == '\r' || *p == '\n') return false;
  const char *colon = std::strchr(p, ':');
  if (colon == nullptr) return false;
  const char *digits = colon + 1;
  char *end = nullptr;
  errno = 0;
  const long id = std::strtol(digits, &end, 10);
  // A field without digits holds no user id.
  if (end == digits) return false;
  return *end == ':' && errno == 0 && id >= 0 && id < kFirstUserId;
}

}  // namespace

extern "C" {

int UpdateSmbMaxProtocol(void) {
  const int defaults = RemoveMaxProtocol(kSmbDefaults);
  const int live = RemoveMaxProtocol(kSmbConf);
  return defaults < 0 || live < 0 ? -1 : 0;
}

int MigrateCheckWinsInterfaces(void) {
  return hmx::Boundary(kSrc, __LINE__, [] {
    WINADVCONF conf{};
    if (ZOVAWinAdvancedGet(&conf) < 0) return -1;
    if (conf.szRegisterNic[0] == '\0') return 0;
    hmx::SzListOwner names(1024);
    // Split at every ",": a name with blanks around it names no interface.
    if (!names || QLIBCStrSep(conf.szRegisterNic, ",", names.addr()) < 0) return -1;
    const int before = names.count();
    const int after = ZOVANetIfKeepExisting(names.get());
    if (after < 0) return -1;
    if (after == before) return 0;
    std::string kept;
    for (int i = 0; i < after; ++i) {
      if (i > 0) kept += ',';
      kept += QLIBCSzListGet(names.get(), i);
    }
    // Fewer names than were read: they fit where the list came from.
    std::strcpy(conf.szRegisterNic, kept.c_str());
    return ZOVAWinAdvancedSet(&conf, WIN_ADV_DOMAIN_OPTIONS) < 0 ? -1 : 0;
  });
}

int UpdateSmbPasswd(void) {
  return hmx::Boundary(kSrc, __LINE__, [] {
    hmx::Rewrite rw(ERR_READ_FAILED);
    if (rw.OpenTarget(kSmbPasswd) != hmx::Rewrite::Open::kOk) return -1;
    if (rw.CreateTemp() < 0) {
      QLIBI_LOG("%s:%d mkstemp tmpfile failed, %m");
      return -1;
    }
    // The password file stays readable by its owner alone.
    rw.SetMode(kOwnerOnly);
    const std::string temp = rw.TempPath();
    bool writeFailed = false;
    std::string_view line;
    while (rw.NextLine(line)) {
      if (IsSystemAccount(rw.LineData())) continue;
      if (!rw.Write(line)) {
        writeFailed = true;
        QLIBI_LOG("%s:%d fputs failed (%m) %s", rw.LineData());
      }
    }
    int ret = 0;
    if (rw.ReadFailed()) {
      ret = -1;
      QLIBI_LOG("%s:%d read smbpasswd failed (%m) %d", ret);
    } else if (writeFailed || rw.Commit() != 0) {
      ret = -1;
      QLIBI_LOG("%s:%d write [%s] failed (%m) %d", temp.c_str(), ret);
    }
    return ret;  // a failed rewrite has removed its temporary file
  });
}

}  // extern "C"
