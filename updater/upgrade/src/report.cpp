// Progress file, message file and upgrade log of an upgrade run, and the failure-code table.
#include "updater/report.h"
#include "hmx/unique.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <new>
#include <string>
#include <string_view>

#include "hmx/log.h"
#include "qlibc/error.h"
#include "qlibc/file_kv.h"

namespace {
constexpr const char kSrc[] = "updater";

// The record's buffer holds any stage letter and 32-bit value: 1 + 1 + 11 + 1 + 6 + NUL.
constexpr int kProgressRecordSize = 32;

// flock retries after the first busy try when the caller waits, and the pause after each.
constexpr int kLockRetries = 20;
constexpr useconds_t kLockRetryPauseUs = 337;

constexpr char kMessageLineFormat[] = "%s=\"%s\"\n";
constexpr char kLogTimeFormat[] = "%Y/%m/%d %H:%M:%S";

constexpr const char kUnknown[] = "error_update_unknown";
constexpr const char kUnknownMeaning[] = "unknown update error";
constexpr const char kBootMediaOp[] = "error_bootmediaop";
constexpr const char kBootMediaOpMeaning[] = "an operation on the boot media failed";
constexpr const char kMkfs[] = "error_mkfs";
constexpr const char kMkfsMeaning[] = "a file system could not be created";

constexpr UpdateErrorInfo kUpdateErrors[kUpdateErrorCount] = {
    /* 0 */ {"upgrade_success", "the update completed successfully"},
    /* 1 */ {"error_dirop", "the start directory cannot be opened"},
    /* 2 */ {"error_dirop", "the start directory cannot be re-entered at the end"},
    /* 3 */ {"error_dirop", "the patch directory cannot be entered"},
    /* 4 */ {kBootMediaOp, kBootMediaOpMeaning},
    /* 5 */ {kBootMediaOp, "the disk's system partition cannot be mounted"},
    /* 6 */ {"error_read_ver", "the installed system's version cannot be read or is invalid"},
    /* 7 */ {"error_read_patch_ver", "the patch's version file is missing, unreadable or invalid"},
    /* 8 */ {"error_read_mod", "the installed system's model identity cannot be read"},
    /* 9 */ {"error_read_patch_mod", "the patch's model identity cannot be read"},
    /* 10 */ {"error_version", "the patch's build is not newer than the installed one"},
    /* 11 */ {"error_model", "the patch is for another model"},
    /* 12 */ {"error_company", "the patch is for another model identity"},
    /* 13 */ {"error_patch", "a major version below 2 on the system or the patch"},
    /* 14 */ {kUnknown, kUnknownMeaning},
    /* 15 */ {"error_bkp_bootmedia", "the boot images could not be backed up"},
    /* 16 */
    {"error_bootmedia_space",
     "the images could not be installed, or the system partition or the volumes lack space"},
    /* 17 */ {kUnknown, kUnknownMeaning},
    /* 18 */ {kBootMediaOp, kBootMediaOpMeaning},
    /* 19 */
    {kBootMediaOp, "the boot-loader script could not be run or the patch files not initialised"},
    /* 20 */ {kUnknown, "the installed release is too old to be upgraded directly"},
    /* 21 */
    {kUnknown,
     "the boot partition could not be unlocked, or verification or the BIOS upgrade failed"},
    /* 22 */ {kUnknown, kUnknownMeaning},
    /* 23 */ {"error_memory", "out of memory"},
    /* 24 */ {"error_reboot", "a reboot is needed or failed"},
    /* 25 */ {"error_ha_remote", "the remote high-availability node reported an error"},
    /* 26 */ {"error_patch", "the upgrade archive could not be staged"},
    /* 27 */ {kUnknown, kUnknownMeaning},
    /* 28 */ {kUnknown, kUnknownMeaning},
    /* 29 */ {kUnknown, kUnknownMeaning},
    /* 30 */ {kUnknown, kUnknownMeaning},
    /* 31 */ {kUnknown, kUnknownMeaning},
    /* 32 */ {kMkfs, kMkfsMeaning},
    /* 33 */ {"error_patch", "the patch is invalid"},
    /* 34 */ {kMkfs, kMkfsMeaning},
    /* 35 */ {kMkfs, kMkfsMeaning},
    /* 36 */ {kUnknown, kUnknownMeaning},
    /* 37 */ {kUnknown, kUnknownMeaning},
    /* 38 */ {kUnknown, kUnknownMeaning},
    /* 39 */ {kUnknown, kUnknownMeaning},
    /* 40 */ {kUnknown, kUnknownMeaning},
    /* 41 */ {"error_apply_lock", "the update lock could not be taken"},
    /* 42 */ {kUnknown, kUnknownMeaning},
    /* 43 */ {kUnknown, kUnknownMeaning},
    /* 44 */ {kUnknown, kUnknownMeaning},
    /* 45 */ {kUnknown, kUnknownMeaning},
    /* 46 */ {"error_download", "the patch could not be downloaded"},
    /* 47 */ {kUnknown, kUnknownMeaning},
    /* 48 */ {"error_upgrade_local_volume_abnormal", "a local volume is in an abnormal state"},
    /* 49 */ {"error_ha_is_not_healthy", "the high-availability cluster is not healthy"},
    /* 50 */ {kUnknown, kUnknownMeaning},
};

using Fd = hmx::UniqueFd;

// Opens like fopen "r+" (read-write, no truncation), falling back to fopen "w" (create or cut).
// The record files are root's fixed names in /tmp: a symbolic link there is never followed, and
// only a regular file of this process's owner with no other name (no hard link to another file)
// is written; anything else is refused (logged, -1) and left as it is.
int OpenForRecord(const char *path) {
  constexpr int kNoFollow = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  bool created = false;
  Fd fd(open(path, O_RDWR | kNoFollow));
  if (fd.get() < 0 && errno == ENOENT) {
    fd.Reset(open(path, O_WRONLY | O_CREAT | O_EXCL | kNoFollow, 0666));
    created = fd.get() >= 0;
    if (!created && errno == EEXIST) fd.Reset(open(path, O_RDWR | kNoFollow));
  }
  bool cut = false;
  if (fd.get() < 0 && errno == EACCES) {
    fd.Reset(open(path, O_WRONLY | kNoFollow));  // "w": cut once it is known to be ours
    cut = true;
  }
  if (fd.get() < 0) {
    if (errno == ELOOP) QLIBI_LOG("%s:%d %s is a symbolic link, not written", path);
    return -1;
  }
  struct stat st {};
  if (!created && (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
                   st.st_nlink != 1)) {
    QLIBI_LOG("%s:%d %s is not a regular file of this user with a single name, not written", path);
    return -1;
  }
  if (cut && ftruncate(fd.get(), 0) != 0) return -1;
  return fd.release();
}

bool LockExclusive(int fd, bool wait) {
  if (flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
  if (!wait) return false;
  for (int retry = 0; retry < kLockRetries; ++retry) {
    usleep(kLockRetryPauseUs);
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
  }
  return false;
}

// Writes all of `text` at offset 0.
bool WriteAtStart(int fd, std::string_view text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = pwrite(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// The local time as "%Y/%m/%d %H:%M:%S", or "" when it cannot be obtained.
std::string LocalTimeStamp() {
  time_t now = time(nullptr);
  struct tm local {};
  if (now == static_cast<time_t>(-1) || localtime_r(&now, &local) == nullptr) return {};
  char buf[64];
  size_t n = strftime(buf, sizeof(buf), kLogTimeFormat, &local);
  return std::string(buf, n);
}
}  // namespace

const UpdateErrorInfo *UpdateErrorInfoGet(int code) {
  if (code < 0 || code >= kUpdateErrorCount) return nullptr;
  return &kUpdateErrors[code];
}

const char *UpdateErrorKey(int code) {
  const UpdateErrorInfo *info = UpdateErrorInfoGet(code);
  return info != nullptr ? info->key : nullptr;
}

int WriteFileLocked(const char *path, const char *text, int wait) {
  if (path == nullptr || text == nullptr) return -1;
  Fd fd(OpenForRecord(path));
  if (fd.get() < 0) return -1;
  if (!LockExclusive(fd.get(), wait != 0)) return -2;
  // The data reaches the file before the lock is released: a reader under a shared lock never
  // sees a half-written record.
  bool written = WriteAtStart(fd.get(), text);
  flock(fd.get(), LOCK_UN);
  return written ? 0 : -3;
}

int FormatProgressRecord(char stage, int32_t value, char *buf, int cbBuf) {
  if (buf == nullptr || cbBuf <= 0) return -1;
  int n = snprintf(buf, static_cast<size_t>(cbBuf), "%c:%d:      ", stage, value);
  return (n < 0 || n >= cbBuf) ? -1 : n;
}

int WriteProgress(char stage, int32_t value) {
  char record[kProgressRecordSize];
  if (FormatProgressRecord(stage, value, record, sizeof(record)) < 0) return -3;
  return WriteFileLocked(kProgressFile, record, 1);
}

void UpgradeLogTrim(void) { updt::LogFileTrim(kUpgradeLogFile, kUpgradeLogMaxBytes); }

void UpgradeLogWrite(const char *text) { updt::LogFileWriteLine(kUpgradeLogFile, text); }

int WriteExtraMessage(const char *text) { return updt::MessageFileSet(kMessageFile, text); }

namespace updt {

void LogFileTrim(const char *path, long maxBytes) {
  struct stat st {};
  if (path == nullptr || stat(path, &st) != 0) return;
  if (st.st_size > maxBytes) QLIBCErrorLogClear(path);
}

void LogFileWriteLine(const char *path, const char *text) {
  if (path == nullptr || text == nullptr) return;
  try {
    std::string line = LocalTimeStamp();
    line += '\t';
    line += text;
    QLIBCErrorLogSet(path, line.c_str());  // a failed append is not reported
  } catch (const std::bad_alloc &) {
    // Nothing is written without memory for the line.
  }
}

int MessageFileSet(const char *path, const char *text) {
  if (path == nullptr || text == nullptr) return -1;
  if (QLIBCFileSetKeyValue(path, kExtraMsgKey, text, kMessageLineFormat) < 0) {
    QLIBI_LOG("%s:%d QLIBCFileSetKeyValue fail szFile=[%s], szKey=[%s], zovaerr=[0x%04X]", path,
              kExtraMsgKey, QLIBCErrorGet());
    return -1;
  }
  return 1;
}

}  // namespace updt
