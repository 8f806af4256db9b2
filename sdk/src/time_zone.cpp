// The time zone: read it, set it (zone file, settings key, "/etc/TZ", the clock file and the
// kernel's zone) and read the hardware-clock mode.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

#include "hmx/boundary.h"
#include "hmx/file_write.h"
#include "hmx/log.h"
#include "hmx/unique.h"
#include "kernel_zone.h"
#include "qlibc/error.h"
#include "qlibc/file_kv.h"
#include "qlibc/file_lock.h"
#include "qlibc/info.h"
#include "qlibc/log.h"
#include "qlibc/proc.h"
#include "zovasdk/timezone.h"

namespace {

constexpr const char kGetSrc[] = "zone_get";
constexpr const char kSetSrc[] = "zone_set";
constexpr const char kDstSrc[] = "zone_is_day_light_saving";

constexpr char kInfoFile[] = QLIBC_INFO_FILE;
constexpr char kZoneKey[] = "timezone";
constexpr char kZoneDir[] = ZOVA_ZONE_DIR;
constexpr char kZoneList[] = ZOVA_ZONE_LIST;
constexpr char kLocaltime[] = ZOVA_LOCALTIME;
constexpr char kTzFile[] = ZOVA_TZ_FILE;
constexpr char kClockFile[] = ZOVA_CLOCK_FILE;
constexpr char kClockTmp[] = ZOVA_CLOCK_TMP;
constexpr char kCopy[] = "/bin/cp";
constexpr char kSettingsFormat[] = "%s=\"%s\"\n";
constexpr char kClockUtc[] = "ZONE=Timezone/%s\nUTC=true\nARC=false\n";
constexpr char kClockLocal[] = "ZONE=Timezone/%s\nUTC=false\nARC=false\n";
constexpr char kUtcKey[] = "UTC";

// "Kwajalein" is installed as "Fiji".
constexpr char kKwajalein[] = "Kwajalein";
constexpr char kFiji[] = "Fiji";

constexpr unsigned kSharedLock = QLIBC_LOCK_ZOVAINFO | LOCK_SH | LOCK_NB;
constexpr unsigned kExclusiveLock = QLIBC_LOCK_ZOVAINFO | LOCK_EX | LOCK_NB;
constexpr int kLockTimeoutSec = 5;

constexpr std::size_t kZonePathMax = 256;
constexpr std::size_t kCommandMax = 256;
constexpr int kZoneValueMax = 256;
constexpr int kShortZoneMax = 80;
constexpr int kUtcValueMax = 64;
constexpr mode_t kClockMode = 0644;
constexpr mode_t kLocaltimeMode = 0644;
// The zone file could not be copied into place.
constexpr int kErrCopyFailed = 0x8000;

// Messages of ZOVAZoneSet carry the operation's name and the line.
#define ZONE_SET_LOG(fmt, ...) QLIBILog(LOG_ERR, fmt, "ZOVAZoneSet", __LINE__, ##__VA_ARGS__)

// Releases the settings lock when it goes.
class SettingsLock {
 public:
  explicit SettingsLock(unsigned request) : held_(QLIBCFileLock(request, kLockTimeoutSec) == 0) {}
  ~SettingsLock() {
    if (held_) QLIBCFileUnlock(QLIBC_LOCK_ZOVAINFO);
  }
  SettingsLock(const SettingsLock &) = delete;
  SettingsLock &operator=(const SettingsLock &) = delete;
  bool held() const { return held_; }
  // Releases it now: false when the release failed.
  bool Release() {
    held_ = false;
    return QLIBCFileUnlock(QLIBC_LOCK_ZOVAINFO) == 0;
  }

 private:
  bool held_;
};

// A zone name names a file below the zone folder: components of letters, digits and "_+-.",
// never "." or "..". Anything else would leave the folder, or break the clock file that the
// start-up scripts read as shell code.
bool IsZoneName(std::string_view name) {
  if (name.empty()) return false;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = name.find('/', start);
    std::string_view part = name.substr(start, end == std::string_view::npos ? end : end - start);
    if (part.empty() || part == "." || part == "..") return false;
    for (char c : part) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '_' || c == '+' || c == '-' || c == '.';
      if (!ok) return false;
    }
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

std::string RealPath(const char *path) {
  char *real = realpath(path, nullptr);
  if (real == nullptr) return {};
  std::string out(real);
  free(real);
  return out;
}

// The zone file behind `path` when it is a regular file in the zone folder (links are followed,
// but only within the folder) that holds time-zone data; else "".
std::string ZoneFile(const std::string &path) {
  const std::string dir = RealPath(kZoneDir);
  const std::string real = RealPath(path.c_str());
  if (dir.empty() || real.size() <= dir.size() + 1 || real.compare(0, dir.size(), dir) != 0 ||
      real[dir.size()] != '/') {
    return {};
  }
  hmx::UniqueFd fd(open(real.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  struct stat st {};
  if (!fd.valid() || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  char magic[4];
  if (read(fd.get(), magic, sizeof magic) != static_cast<ssize_t>(sizeof magic) ||
      memcmp(magic, "TZif", sizeof magic) != 0) {
    return {};
  }
  return real;
}

// Copies the zone file to "/etc/localtime" with "/bin/cp -f", through a temporary file beside it
// that is synced and renamed over it: readers never see a part of a zone file, a link at
// "/etc/localtime" (into the zone database) is replaced instead of the file behind it, and the
// new file is a new inode, which the C library's tzset() needs to see it (it skips a zone file
// whose inode and modification second are unchanged). False when the copy failed; the old
// "/etc/localtime" is then kept.
bool InstallZoneFile(const std::string &zoneFile) {
  std::string temp = std::string(kLocaltime) + ".XXXXXX";
  hmx::UniqueFd fd(mkostemp(temp.data(), O_CLOEXEC));
  if (!fd.valid()) return false;
  bool ok = fchmod(fd.get(), kLocaltimeMode) == 0;
  fd.Reset();
  ok = ok && QLIBCProcExec(kCopy, "-f", zoneFile.c_str(), temp.c_str(), nullptr) == 0;
  if (ok) {
    fd.Reset(open(temp.c_str(), O_RDONLY | O_CLOEXEC));
    ok = fd.valid() && fsync(fd.get()) == 0;
    fd.Reset();
  }
  ok = ok && rename(temp.c_str(), kLocaltime) == 0;
  if (!ok) unlink(temp.c_str());
  return ok;
}

// Writes "/etc/TZ"; failures are logged and do not stop the zone set.
void WriteShortZone(const char *shortZone) {
  if (hmx::ReplaceFile(kTzFile, std::string(shortZone) + "\n") == 0) return;
  // A file that cannot be opened is skipped silently.
  if (QLIBCErrorGet() != ERR_OPEN_FAILED) ZONE_SET_LOG("%s(%d): fsync failed");
}

// Writes the clock text to the temporary clock file and moves it over the clock file. 0, or -1
// (logged) with the temporary file removed and the clock file unchanged.
int WriteClockFile(const std::string &text) {
  hmx::UniqueFd fd(
      open(kClockTmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, kClockMode));
  FILE *fp = fd.valid() ? fdopen(fd.get(), "w") : nullptr;
  if (fp == nullptr) {
    ZONE_SET_LOG("%s(%d): fopen SZF_CLOCK_TMP failed");
    QLIBCErrorSetAt(ERR_OPEN_FAILED, kSetSrc, __LINE__);
    if (fd.valid()) unlink(kClockTmp);
    return -1;
  }
  fd.release();
  // The clock file keeps its owner and mode.
  struct stat old {};
  if (stat(kClockFile, &old) == 0 && S_ISREG(old.st_mode)) {
    if (fchown(fileno(fp), old.st_uid, old.st_gid) != 0 ||
        fchmod(fileno(fp), old.st_mode & 07777) != 0) {
      // Left as created (root's, 0644).
    }
  }
  // Flush, sync and close are all attempted; the first failure is the one reported.
  const bool written = fputs(text.c_str(), fp) >= 0;
  const bool flushed = fflush(fp) == 0 && written;
  const bool synced = fsync(fileno(fp)) == 0;
  const bool closed = fclose(fp) == 0;
  int failedLine = 0;
  if (!flushed) {
    failedLine = __LINE__;
    ZONE_SET_LOG("%s(%d): fflush failed");
  } else if (!synced) {
    failedLine = __LINE__;
    ZONE_SET_LOG("%s(%d): fsync failed");
  } else if (!closed) {
    failedLine = __LINE__;
    ZONE_SET_LOG("%s(%d): fclose failed");
  }
  if (failedLine != 0) {
    QLIBCErrorSetAt(ERR_WRITE_FAILED, kSetSrc, failedLine);
    unlink(kClockTmp);
    return -1;
  }
  if (rename(kClockTmp, kClockFile) != 0) {
    ZONE_SET_LOG("%s(%d): rename SZF_CLOCK_TMP failed");
    QLIBCErrorSetAt(ERR_RENAME_FAILED, kSetSrc, __LINE__);
    unlink(kClockTmp);
    return -1;
  }
  return 0;
}

int ZoneSet(const char *zone, int hwClockUtc) {
  SettingsLock lock(kExclusiveLock);
  if (!lock.held()) {
    ZONE_SET_LOG("%s(%d): lock file failed");
    return -1;
  }
  if (zone == nullptr) {
    ZONE_SET_LOG("%s(%d): szZone input null");
    QLIBCErrorSetAt(ERR_INVALID_ARGUMENT, kSetSrc, __LINE__);
    return -1;
  }
  const std::string name = strcmp(zone, kKwajalein) == 0 ? kFiji : zone;
  const std::string path = kZoneDir + name;
  if (!IsZoneName(name) || path.size() >= kZonePathMax) {
    ZONE_SET_LOG("%s(%d): bad zone name [%s]", name.c_str());
    QLIBCErrorSetAt(ERR_INVALID_ARGUMENT, kSetSrc, __LINE__);
    return -1;
  }
  const std::string zoneFile = ZoneFile(path);
  if (zoneFile.empty()) {
    ZONE_SET_LOG("%s(%d): stat [%s] failed", path.c_str());
    QLIBCErrorSetAt(ERR_INVALID_ARGUMENT, kSetSrc, __LINE__);
    return -1;
  }

  if (!InstallZoneFile(zoneFile)) {
    // The copy as a command line, with the zone path as named (not the file a link leads to).
    char command[kCommandMax];
    snprintf(command, sizeof command, "%s -f \"%s\" \"%s\" > /dev/null 2>&1", kCopy, path.c_str(),
             kLocaltime);
    ZONE_SET_LOG("%s(%d): call system[%s] failed", command);
    QLIBCErrorSetAt(kErrCopyFailed, kSetSrc, __LINE__);
    return -1;
  }

  if (QLIBCFileSetKeyValue(kInfoFile, kZoneKey, name.c_str(), kSettingsFormat) != 1) {
    ZONE_SET_LOG("%s(%d): set key value failed for timezone [%s]", name.c_str());
  }

  char shortZone[kShortZoneMax] = {};
  if (QLIBCFileGetKeyValue(kZoneList, name.c_str(), shortZone, sizeof shortZone, 0) > 0) {
    WriteShortZone(shortZone);
  } else {
    ZONE_SET_LOG("%s (%d) Failed to get the short zone [%s] from [%s]", name.c_str(), kZoneList);
  }

  char clock[kZonePathMax + 64];
  snprintf(clock, sizeof clock, hwClockUtc == 1 ? kClockUtc : kClockLocal, name.c_str());
  if (WriteClockFile(clock) != 0) return -1;

  // The library's new offset (seconds west of Greenwich), in whole minutes toward zero.
  tzset();
  hmx::sdk::SetKernelZone(static_cast<int>(timezone / 60), 0);
  return 1;
}

int ZoneGet(char *buf, int size, int *length) {
  constexpr const char *kSrc = kGetSrc;
  SettingsLock lock(kSharedLock);
  if (!lock.held()) {
    QLIBI_ERR(ERR_LOCK_FAILED);
    return -1;
  }
  int rc = 0;
  if (length == nullptr || (buf == nullptr && size != 0)) {
    QLIBI_ERR(ERR_INVALID_ARGUMENT);
    rc = -1;
  } else {
    char value[kZoneValueMax] = {};
    *length = QLIBCFileGetKeyValue(kInfoFile, kZoneKey, value, sizeof value, 0);
    if (*length <= 0) {
      rc = -1;
    } else if (buf == nullptr) {
      // size 0: the caller only asked for the length
    } else if (size < *length) {
      QLIBI_ERR(ERR_BUFFER_TOO_SMALL);
      rc = -1;
    } else {
      memcpy(buf, value, static_cast<std::size_t>(*length));
    }
  }
  if (!lock.Release()) {
    QLIBI_ERR(ERR_UNLOCK_FAILED);
    return -1;
  }
  return rc;
}

}  // namespace

extern "C" {

int ZOVAZoneGet(char *szBuf, int cbBuf, int *pcbLen) { return ZoneGet(szBuf, cbBuf, pcbLen); }

int ZOVAZoneSet(const char *szZone, int fHwClockUtc) {
  return hmx::Boundary(kSetSrc, __LINE__, [&] { return ZoneSet(szZone, fHwClockUtc); });
}

int ZOVAZoneIsDayLightSaving(int *pFlag) {
  constexpr const char *kSrc = kDstSrc;
  if (pFlag == nullptr) {
    QLIBILog(LOG_ERR, "%s: parameter error", "ZOVAZoneIsDayLightSaving");
    QLIBI_ERR(ERR_INVALID_ARGUMENT);
    return -1;
  }
  *pFlag = 0;
  char value[kUtcValueMax] = {};
  if (QLIBCFileGetKeyValue(kClockFile, kUtcKey, value, sizeof value, 0) <= 0) {
    QLIBILog(LOG_ERR, "%s: fail to get UTC", "ZOVAZoneIsDayLightSaving");
    return -1;
  }
  *pFlag = strcmp(value, "true") == 0 ? 1 : 0;
  return 0;
}

}  // extern "C"
