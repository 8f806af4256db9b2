// File helpers: existence checks, touch, temporary files, directory listing, and the storage
// kernel's extended status and time-stamp calls.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "file_util_internal.h"
#include "hmx/boundary.h"
#include "hmx/file_util.h"
#include "hmx/log.h"
#include "qlibc/error.h"
#include "qlibc/file_line.h"
#include "qlibc/file_util.h"

namespace {
constexpr const char kSrc[] = "file_util";

// System calls of the storage kernel: extended status (links followed, by descriptor, links not
// followed) and setting the creation time.
constexpr long kNrStat = 419;
constexpr long kNrFStat = 420;
constexpr long kNrLStat = 421;
constexpr long kNrUtime = 402;

// The one place that calls into the storage kernel; kernels without these calls answer ENOSYS.
long StorageCall(long nr, long a, long b, long c) { return syscall(nr, a, b, c); }

// Maps errno from a failed status call onto the library's error code: refused access and a kernel
// without the call (ENOSYS) give ERR_NOT_PERMITTED, anything else gives ERR_READ_FAILED. For
// example, ENOENT gives ERR_READ_FAILED.
int StatErrorCode(int err) {
  return (err == EACCES || err == EPERM || err == ENOSYS) ? ERR_NOT_PERMITTED : ERR_READ_FAILED;
}

// Same split as StatErrorCode, but any other error from a time-stamp call gives
// ERR_SYSCALL_FAILED.
int TimeErrorCode(int err) {
  return (err == EACCES || err == EPERM || err == ENOSYS) ? ERR_NOT_PERMITTED : ERR_SYSCALL_FAILED;
}

// Strict order: seconds are compared first, then nanoseconds. For example, {5,9} is earlier than
// {5,10}, but two equal times are not earlier than each other.
bool Earlier(const struct timespec &a, const struct timespec &b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// Only the seconds decide: 0 or -1 counts as unset whatever tv_nsec holds.
bool Unset(const struct timespec &t) { return t.tv_sec == 0 || t.tv_sec == -1; }

// One member of the extended status family. `request` is the path (kPath, kLink) or the
// descriptor (kFd) as the kernel call takes it.
int ExtendedStat(long nr, long request, unsigned int flags, ZOVASTAT *st) {
  if (StorageCall(nr, request, static_cast<long>(flags), reinterpret_cast<long>(st)) != 0) {
    QLIBI_ERR(StatErrorCode(errno));
    return -1;
  }
  // Done when no creation time was asked for, or when the kernel gave one. Otherwise the fallback
  // needs the basic times in st->st.
  if ((flags & ZOVAST_CREATE_TIME) == 0 || !Unset(st->createTime)) return 0;
  if ((flags & ZOVAST_BASIC) == 0) {
    // Keeps only the caseless bit from the caller's flags, so the repeated call looks the name up
    // under the same rule and asks for the basic fields alone.
    unsigned int basic = (flags & ZOVAST_IS_CASELESS) | ZOVAST_BASIC;
    if (StorageCall(nr, request, static_cast<long>(basic), reinterpret_cast<long>(st)) != 0) {
      QLIBI_ERR(StatErrorCode(errno));
      return -1;
    }
  }
  st->createTime = QLIBIStatCreateTimeFallback(&st->st);
  return 0;
}

// The plain entry points refuse a caller who sets ZOVAST_IS_CASELESS, so only the Caseless
// variants pass that bit to the kernel. A null argument returns -1 before any kernel call.
int StatByPath(long nr, const char *path, unsigned int flags, ZOVASTAT *st, bool caseless) {
  if (path == nullptr) {
    QLIBI_LOG_INVALID_ARG("((void *)0) != szFilePath", 0);
    return -1;
  }
  if (st == nullptr) {
    QLIBI_LOG_INVALID_ARG("NULL != pSt", 0);
    return -1;
  }
  if (caseless) {
    flags |= ZOVAST_IS_CASELESS;
  } else if ((flags & ZOVAST_IS_CASELESS) != 0) {
    QLIBI_LOG_INVALID_ARG("!(flags & ZOVAST_IS_CASELESS)", static_cast<int>(flags));
    return -1;
  }
  return ExtendedStat(nr, reinterpret_cast<long>(path), flags, st);
}

// Entry is listed when its kind is wanted and its name matches the pattern (if any).
bool Wanted(const std::string &path, const char *name, const char *pattern, int flags) {
  // stat follows links, so a link to a directory is listed as a directory. An entry that vanished
  // or cannot be examined is skipped silently.
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return false;
  bool kind = (S_ISDIR(st.st_mode) && (flags & QLIBC_ENUM_DIR) != 0) ||
              (S_ISREG(st.st_mode) && (flags & QLIBC_ENUM_FILE) != 0);
  if (!kind) return false;
  // Only a match result of exactly 1 counts.
  return pattern == nullptr || QLIBCFileLineMatch(name, pattern, flags) == 1;
}
}  // namespace

extern "C" {

// Example: atime 100, mtime 50, ctime 70 gives 50. With atime 0 the earliest is 0, which is unset,
// so the earlier of ctime 70 and mtime 50 is returned, again 50.
struct timespec QLIBIStatCreateTimeFallback(const struct stat *st) {
  struct timespec earliest = st->st_atim;
  if (Earlier(st->st_mtim, earliest)) earliest = st->st_mtim;
  if (Earlier(st->st_ctim, earliest)) earliest = st->st_ctim;
  if (!Unset(earliest)) return earliest;
  return Earlier(st->st_ctim, st->st_mtim) ? st->st_ctim : st->st_mtim;
}

bool QLIBCFileCheckDir(const char *path) {
  // Refuses null, relative paths and "/" itself (length 1) with an error. A missing path or a
  // non-directory only returns false, with no error recorded.
  if (path == nullptr || std::strlen(path) <= 1 || path[0] != '/') {
    QLIBI_ERR(ERR_INVALID_ARGUMENT);
    QLIBI_LOG("%s:%d Parameters error. [0x%04X %s:%d]", QLIBCErrorGet(), QLIBCErrorFileGet(),
              QLIBCErrorLineGet());
    return false;
  }
  struct stat st {};
  return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

int QLIBCFileExist(const char *path) {
  struct stat st {};
  // stat follows links, so a link to a regular file gives 1. Null, directories and missing paths
  // give 0.
  return path != nullptr && stat(path, &st) == 0 && S_ISREG(st.st_mode) ? 1 : 0;
}

int QLIBCFileTouch(const char *path) {
  if (path == nullptr) {
    QLIBI_LOG("%s:%d Bad parameters");
    QLIBI_ERR(ERR_INVALID_ARGUMENT);
    return -1;
  }
  // An existing regular file is left as it is: its times are not updated.
  if (QLIBCFileExist(path)) return 0;
  // Not truncating and not blocking: only a missing path is created; anything else that is not
  // a regular file (a directory, a FIFO, a device) is a failure.
  int fd = open(path, O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0666);
  struct stat st {};
  bool ok = fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  // errno is captured before close can change it. If the open succeeded but the result is no
  // regular file, the caller sees EEXIST; otherwise the caller sees open's own errno.
  int err = errno;
  if (fd >= 0) close(fd);
  if (!ok) {
    errno = fd >= 0 ? EEXIST : err;
    QLIBI_LOG("%s:%d file exist: %s, errno=%m", path);
    return -1;
  }
  return 0;
}

}  // extern "C"

// Returns a read-only descriptor that the caller must close, or -1 with errno set. The fstatat
// check looks at the name without following links. O_NOFOLLOW and the later fstat catch a link or
// a non-file that appears between that check and openat.
int hmx::TouchAt(int dirFd, const char *name, const char *path) {
  struct stat st {};
  int fd = -1;
  // Keeps the errno of the folder's failed open for the dirFd < 0 case.
  int err = errno;
  if (dirFd < 0) {
    // The folder could not be opened (errno from that open).
  } else if (fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) {
    // Something that is there and is no regular file is not opened at all (a device or a FIFO).
    err = S_ISDIR(st.st_mode) ? EISDIR : S_ISLNK(st.st_mode) ? ELOOP : EEXIST;
  } else {
    fd = openat(dirFd, name, O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    err = errno;
    if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
      close(fd);
      fd = -1;
      err = EEXIST;
    }
  }
  if (fd < 0) {
    errno = err;
    QLIBI_LOG("%s:%d file exist: %s, errno=%m", path);
    // Set again because the log call may change errno.
    errno = err;
  }
  return fd;
}

extern "C" {

// tmpl must end in "XXXXXX" and is rewritten in place with the created name. If fdopen fails, the
// descriptor is closed and the file removed, so nothing is left behind.
FILE *QLIBCFileTempfileOpen(char *tmpl) {
  if (tmpl == nullptr) {
    QLIBI_ERR(ERR_INVALID_ARGUMENT);
    return nullptr;
  }
  int fd = mkostemp(tmpl, O_CLOEXEC);
  if (fd < 0) {
    QLIBI_ERR(ERR_OPEN_FAILED);
    return nullptr;
  }
  FILE *fp = fdopen(fd, "w");
  if (fp == nullptr) {
    QLIBI_ERR(ERR_OPEN_FAILED);
    close(fd);
    unlink(tmpl);
  }
  return fp;
}

// Only null is checked here; the result and errno come straight from the C library, as in the
// rename and unlink wrappers below.
int QLIBCFileRemove(const char *path) {
  if (path == nullptr) {
    QLIBI_ERR(ERR_INVALID_ARGUMENT);
    return -1;
  }
  return remove(path);
}

int QLIBCFileRename(const char *from, const char *to) {
  if (from == nullptr || to == nullptr) {
    QLIBI_ERR(ERR_INVALID_ARGUMENT);
    return -1;
  }
  return rename(from, to);
}

int QLIBCFileUnlink(const char *path) {
  if (path == nullptr) {
    QLIBI_ERR(ERR_INVALID_ARGUMENT);
    return -1;
  }
  return unlink(path);
}

// *pList must already exist, and names are appended to it. The count returned is the list's total,
// including any entries it held before the call. Clearing both kind bits means both kinds are
// listed.
int QLIBCFileEnumDir(const char *dir, const char *pattern, SzList **pList, int flags) {
  if (dir == nullptr || pList == nullptr || *pList == nullptr || flags < 0) {
    QLIBI_ERR(ERR_INVALID_ARGUMENT);
    return -1;
  }
  if ((flags & (QLIBC_ENUM_DIR | QLIBC_ENUM_FILE)) == 0) flags |= QLIBC_ENUM_DIR | QLIBC_ENUM_FILE;
  DIR *d = opendir(dir);
  if (d == nullptr) {
    QLIBI_ERR(ERR_OPEN_FAILED);
    return -1;
  }
  int rc = 0;
  // The reading loop runs inside hmx::BoundaryVoid; a false result from it fails the whole call.
  // The directory is closed in either case.
  const bool listed = hmx::BoundaryVoid(kSrc, __LINE__, [&] {
    std::string path;
    for (;;) {
      // Reset so that a null from readdir can tell the end of the directory apart from a read
      // error.
      errno = 0;
      struct dirent *entry = readdir(d);
      if (entry == nullptr) {
        if (errno != 0) {
          QLIBI_ERR(ERR_READ_FAILED);
          rc = -1;
        }
        break;
      }
      const char *name = entry->d_name;
      if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
      path.assign(dir).append("/").append(name);
      if (Wanted(path, name, pattern, flags)) QLIBCSzListPush(pList, name);  // failures ignored
    }
  });
  if (!listed) rc = -1;
  closedir(d);
  // On failure -1 is returned, even though some names may already have been pushed onto the list.
  return rc < 0 ? -1 : static_cast<int>((*pList)->count);
}

int QLIBCFileStat(const char *path, unsigned int flags, ZOVASTAT *st) {
  return StatByPath(kNrStat, path, flags, st, false);
}

int QLIBCFileStatCaseless(const char *path, unsigned int flags, ZOVASTAT *st) {
  return StatByPath(kNrStat, path, flags, st, true);
}

int QLIBCFileLStat(const char *path, unsigned int flags, ZOVASTAT *st) {
  return StatByPath(kNrLStat, path, flags, st, false);
}

int QLIBCFileLStatCaseless(const char *path, unsigned int flags, ZOVASTAT *st) {
  return StatByPath(kNrLStat, path, flags, st, true);
}

int QLIBCFileFStat(int fd, unsigned int flags, ZOVASTAT *st) {
  if (fd < 0) {
    QLIBI_LOG_INVALID_ARG("0 <= fd", fd);
    return -1;
  }
  if (st == nullptr) {
    QLIBI_LOG_INVALID_ARG("NULL != pSt", 0);
    return -1;
  }
  // The descriptor goes to the kernel as the request. There is no caseless variant, and flags are
  // passed unchanged.
  return ExtendedStat(kNrFStat, fd, flags, st);
}

int QLIBCFileGetCreateTime(const char *path, struct timespec *createTime) {
  if (path == nullptr) {
    QLIBI_LOG_INVALID_ARG("((void *)0) != szFilePath", 0);
    return -1;
  }
  if (createTime == nullptr) {
    QLIBI_LOG_INVALID_ARG("NULL != pTimeSpec", 0);
    return -1;
  }
  ZOVASTAT st{};
  // ZOVAST_BASIC is not set here, so a kernel without a creation time triggers the second call and
  // the fallback inside ExtendedStat.
  if (ExtendedStat(kNrStat, reinterpret_cast<long>(path), ZOVAST_CREATE_TIME, &st) != 0) {
    return -1;
  }
  *createTime = st.createTime;
  return 0;
}

// times[0] and times[1] go to utimensat; a null times with QLIBC_UTIME_ACCESS_MODIFY sets both to
// now. QLIBC_UTIME_CREATE reads times[2], so the array must then hold three entries. Access and
// modification times are set first, and they stay changed if the creation call then fails.
int QLIBCFileUTime(const char *path, int flags, const struct timespec *times) {
  constexpr int kKnown =
      QLIBC_UTIME_ACCESS_MODIFY | QLIBC_UTIME_CREATE | QLIBC_UTIME_NOFOLLOW | QLIBC_UTIME_LOG;
  if (path == nullptr) {
    QLIBI_LOG_INVALID_ARG("((void *)0) != szFilePath", 0);
    return -1;
  }
  // Unknown flag bits are refused as not permitted, not as an invalid argument.
  if ((flags & ~kKnown) != 0) {
    QLIBI_ERR(ERR_NOT_PERMITTED);
    return -1;
  }
  if ((flags & QLIBC_UTIME_CREATE) != 0 && times == nullptr) {
    QLIBI_LOG_INVALID_ARG("((void *)0) != pTime", 0);
    return -1;
  }
  const bool log = (flags & QLIBC_UTIME_LOG) != 0;
  // The no-follow choice applies to both calls. The storage call takes it as its third argument.
  const int atFlags = (flags & QLIBC_UTIME_NOFOLLOW) != 0 ? AT_SYMLINK_NOFOLLOW : 0;
  if ((flags & QLIBC_UTIME_ACCESS_MODIFY) != 0 && utimensat(AT_FDCWD, path, times, atFlags) != 0) {
    // Saved before the optional log, which may change errno.
    int err = errno;
    if (log) QLIBI_LOG("%s:%d failed to __NR_utimensat [%s], err: %m", path);
    QLIBI_ERR(TimeErrorCode(err));
    return -1;
  }
  if ((flags & QLIBC_UTIME_CREATE) != 0 &&
      StorageCall(kNrUtime, reinterpret_cast<long>(path), reinterpret_cast<long>(&times[2]),
                  atFlags) != 0) {
    int err = errno;
    if (log) QLIBI_LOG("%s:%d failed to ZOVAUtime [%s], err: %m", path);
    QLIBI_ERR(TimeErrorCode(err));
    return -1;
  }
  return 0;
}

}  // extern "C"
