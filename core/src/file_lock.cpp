// Named file locks: a fixed table of lock files under "/tmp/lock/", each taken with flock and
// counted per process, so that nested requests for a lock this process already holds only count
// up and the lock is released when the last holder lets go.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <ctime>

#include "file_lock_internal.h"
#include "hmx/file_util.h"
#include "hmx/log.h"
#include "qlibc/error.h"
#include "qlibc/file_lock.h"

namespace {
constexpr const char kSrc[] = "file_lock";

constexpr const char kLockDir[] = QLIBC_LOCK_DIR;

struct LockFile {
  unsigned int bit;
  const char *path;
};

// Scanned in this order: the settings lock first, then the others by bit. Every process takes
// the locks of one request in this order, so two multi-lock requests cannot deadlock.
constexpr std::array<LockFile, 28> kLocks = {{
    {QLIBC_LOCK_ZOVAINFO, "/tmp/lock/lock_zovainfo"},
    {QLIBC_LOCK_PW, "/tmp/lock/lock_pw"},
    {QLIBC_LOCK_GR, "/tmp/lock/lock_gr"},
    {QLIBC_LOCK_SMB, "/tmp/lock/lock_smb"},
    {QLIBC_LOCK_RC, "/tmp/lock/lock_rc"},
    {QLIBC_LOCK_HOST, "/tmp/lock/lock_host"},
    {QLIBC_LOCK_EXPORTS, "/tmp/lock/lock_exports"},
    {QLIBC_LOCK_NW, "/tmp/lock/lock_nw"},
    {QLIBC_LOCK_APPLE, "/tmp/lock/lock_apple"},
    {QLIBC_LOCK_SNMP, "/tmp/lock/lock_snmp"},
    {QLIBC_LOCK_WIN, "/tmp/lock/lock_win"},
    {QLIBC_LOCK_TAPEBKP, "/tmp/lock/lock_tapebkp"},
    {QLIBC_LOCK_CONNECT, "/tmp/lock/lock_connect"},
    {QLIBC_LOCK_USBIDMAP, "/tmp/lock/lock_usbidmap"},
    {QLIBC_LOCK_DUSERUID, "/tmp/lock/lock_duseruid"},
    {QLIBC_LOCK_DUSERGID, "/tmp/lock/lock_dusergid"},
    {QLIBC_LOCK_FSTAB, "/tmp/lock/lock_fstab"},
    {QLIBC_LOCK_HOTSWAP, "/tmp/lock/lock_hotswap"},
    {QLIBC_LOCK_SPACE, "/tmp/lock/lock_space"},
    {QLIBC_LOCK_TTYS1, "/tmp/lock/lock_ttys1"},
    {QLIBC_LOCK_SRVMGR, "/tmp/lock/lock_srvmgr"},
    {QLIBC_LOCK_ZOVAMOUNT, "/tmp/lock/lock_zovamount"},
    {QLIBC_LOCK_LUNBKPTASK, "/tmp/lock/lock_lunbkptask"},
    {QLIBC_LOCK_LUNBKP_ENV, "/tmp/lock/lock_lunbkp_env"},
    {QLIBC_LOCK_PKG, "/tmp/lock/lock_pkg"},
    {QLIBC_LOCK_FTP_CURRLOG, "/tmp/lock/lock_ftp_currlog"},
    {QLIBC_LOCK_SSHD_REFERNCE, "/tmp/lock/lock_sshd_refernce"},
    {QLIBC_LOCK_SFTP_CURRLOG, "/tmp/lock/lock_sftp_currlog"},
}};

// What this process holds of one lock file: its descriptor, how many requests hold it, and the
// flock operation of the first of them (which stays in force while the count is above zero).
struct Held {
  int fd = -1;
  int count = 0;
  int op = 0;
};
std::array<Held, kLocks.size()> g_held;

constexpr int kRetryMillis = 50;
constexpr int64_t kHundredthsPerAttempt = 5;

using hmx::IsDirectory;
using hmx::IsRegularFile;

// Makes sure the lock directory and every lock file of the table exist.
bool PrepareLockFiles() {
  if (!IsDirectory(kLockDir)) {
    if (mkdir(kLockDir, 0700) != 0 && !(errno == EEXIST && IsDirectory(kLockDir))) {
      QLIBI_ERR(ERR_LOCK_DIR_FAILED);
      return false;
    }
    if (chmod(kLockDir, 0755) != 0) {
      QLIBI_ERR(ERR_LOCK_DIR_FAILED);
      return false;
    }
  }
  for (const LockFile &lock : kLocks) {
    if (IsRegularFile(lock.path)) continue;
    int fd = open(lock.path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
      QLIBI_ERR(ERR_OPEN_FAILED);
      return false;
    }
    close(fd);
  }
  return true;
}

// Lets go of one hold of table entry i: the last hold unlocks and closes the file.
bool ReleaseOne(size_t i) {
  Held &held = g_held[i];
  if (held.fd < 0) return true;
  if (held.count >= 2) {
    --held.count;
    return true;
  }
  bool ok = true;
  if (flock(held.fd, LOCK_UN) != 0) {
    QLIBI_ERR(ERR_UNLOCK_FAILED);
    ok = false;
  }
  if (close(held.fd) != 0) {
    QLIBI_ERR(ERR_UNLOCK_FAILED);
    ok = false;
  }
  held = Held{};
  return ok;
}

enum class Attempt { kHeld, kBusy, kRefused };

// One attempt at every lock of the request. Whatever the attempt touched is given back unless
// all of it is held.
Attempt TryOnce(unsigned int request, int op) {
  std::array<bool, kLocks.size()> touched{};
  Attempt result = Attempt::kHeld;
  for (size_t i = 0; i < kLocks.size() && result == Attempt::kHeld; ++i) {
    if ((request & kLocks[i].bit) == 0) continue;
    Held &held = g_held[i];
    if (held.fd >= 0) {
      ++held.count;
      touched[i] = true;
      // A shared hold cannot stand in for an exclusive one, and flock cannot upgrade it without
      // giving it up first: refuse at once instead of reporting an exclusive lock not held.
      if ((held.op & LOCK_SH) != 0 && (op & LOCK_EX) != 0) result = Attempt::kRefused;
      continue;
    }
    int fd = open(kLocks[i].path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      result = Attempt::kBusy;  // retried like a busy lock
      break;
    }
    held = Held{fd, 1, 0};
    touched[i] = true;
    if (flock(fd, op) != 0) {
      result = Attempt::kBusy;
      break;
    }
    held.op = op;
  }
  if (result != Attempt::kHeld) {
    for (size_t i = 0; i < kLocks.size(); ++i) {
      if (touched[i]) ReleaseOne(i);
    }
  }
  return result;
}

void SleepMillis(int millis) {
  struct timespec left {
    0, static_cast<long>(millis) * 1000000L
  };
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

bool ValidOperation(int op) {
  return op == LOCK_SH || op == LOCK_EX || op == (LOCK_SH | LOCK_NB) || op == (LOCK_EX | LOCK_NB);
}
}  // namespace

extern "C" {

int QLIBCFileLock(unsigned int request, int timeoutSec) {
  const int op = static_cast<int>(request & QLIBC_LOCK_OP_MASK);
  if (!ValidOperation(op) || timeoutSec < -1) {
    QLIBI_ERR(ERR_INVALID_ARGUMENT);
    return -1;
  }
  if (!PrepareLockFiles()) return -1;

  // The time-out is counted in hundredths of a second, one attempt costing five.
  const int64_t budget = static_cast<int64_t>(timeoutSec) * 100;
  for (int64_t spent = 0;; spent += kHundredthsPerAttempt) {
    Attempt attempt = TryOnce(request, op);
    if (attempt == Attempt::kHeld) return 0;
    if (attempt == Attempt::kRefused) break;
    if (timeoutSec == 0) break;
    if (timeoutSec > 0 && spent + kHundredthsPerAttempt > budget) break;
    SleepMillis(kRetryMillis);
  }
  QLIBI_ERR(ERR_LOCK_FAILED);
  return -1;
}

int QLIBCFileUnlock(unsigned int bits) {
  int rc = 0;
  for (size_t i = 0; i < kLocks.size(); ++i) {
    if ((bits & kLocks[i].bit) == 0 || g_held[i].fd < 0) continue;
    if (!ReleaseOne(i)) rc = -1;
  }
  return rc;
}

// Runs in a freshly forked child: closes the inherited lock descriptors without unlocking them
// (an unlock would release the parent's lock, which shares the open file) and forgets them.
// Only async-signal-safe calls.
void QLIBILockCloseAllInChild(void) {
  for (Held &held : g_held) {
    if (held.fd >= 0) close(held.fd);
    held = Held{};
  }
}

int QLIBILockHeldFds(int *fds, int cap) {
  int n = 0;
  for (const Held &held : g_held) {
    if (held.fd < 0) continue;
    if (n < cap) fds[n] = held.fd;
    ++n;
  }
  return n;
}

}  // extern "C"
