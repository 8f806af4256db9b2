// The boot-partition lock: semaphore, install reference count and mount of the boot partition.
#include "zovasdk/boot_lock.h"
#include "hmx/unique.h"

#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/mount.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "hmx/log.h"

namespace {
constexpr const char kSrc[] = "boot_lock";

constexpr char kDefaultDevice[] = ZOVA_BOOT_DEVICE;
constexpr char kMountPoint[] = ZOVA_BOOT_MOUNT_POINT;
constexpr char kInstallFlagFile[] = ZOVA_INSTALL_FLAG_FILE;
constexpr key_t kSemKey = ZOVA_BOOT_SEM_KEY;
constexpr int kSemPerm = 0666;
constexpr mode_t kMountPointMode = 0777;
// File systems tried in turn, mounted silently (MS_SILENT) without data.
constexpr const char *kFsTypes[] = {"ext2", "vfat"};
constexpr unsigned long kMountFlags = MS_SILENT;

// The semaphore this process holds between a successful wait and its signal. Only a held
// semaphore is signalled, so the value never rises above 1 (a failed wait, or the give-back after
// a failed count increment, leaves nothing to signal).
bool g_semHeld = false;
int g_semHeldId = -1;

union SemUn {
  int val;
  struct semid_ds *buf;
  unsigned short *array;
};

// One operation on the set's only semaphore, undone by the kernel should the process die.
bool SemOp(int semId, short delta) {
  struct sembuf op {};
  op.sem_num = 0;
  op.sem_op = delta;
  op.sem_flg = SEM_UNDO;
  int rc;
  do {
    rc = semop(semId, &op, 1);
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

using Fd = hmx::UniqueFd;

enum class FlagWrite { kOk, kOpenFailed, kWriteFailed };

// Writes "1" (increment) or "0" (decrement) to the kernel's install reference count.
FlagWrite WriteInstallFlag(char value) {
  Fd fd(open(kInstallFlagFile, O_RDWR | O_CLOEXEC));
  if (fd.get() < 0) return FlagWrite::kOpenFailed;
  ssize_t n;
  do {
    n = write(fd.get(), &value, 1);
  } while (n < 0 && errno == EINTR);
  return n == 1 ? FlagWrite::kOk : FlagWrite::kWriteFailed;
}

// The first part of an unlock: wait for the semaphore, then raise the install count. Failures are
// logged and do not stop the unlock.
void TakeSemaphoreAndCount() {
  int semId = -1;
  if (!ZOVABootSemGet(&semId)) {
    QLIBILog(LOG_ERR, "ZOVABootSemGet fail\n");
    QLIBILog(LOG_ERR, "Wait fail");
    return;
  }
  if (!SemOp(semId, -1)) {
    QLIBILog(LOG_ERR, "semop fail semid %d errno %d\n", semId, errno);
    QLIBILog(LOG_ERR, "Wait fail");
    return;
  }
  g_semHeld = true;
  g_semHeldId = semId;

  switch (WriteInstallFlag('1')) {
    case FlagWrite::kOk:
      break;
    case FlagWrite::kOpenFailed:
      QLIBI_LOG("%s(%d): failed to open %s", kInstallFlagFile);
      ZOVABootSemSignal();
      break;
    case FlagWrite::kWriteFailed:
      QLIBI_LOG("%s(%d): failed to inc refcnt on %s", kInstallFlagFile);
      ZOVABootSemSignal();
      break;
  }
}

// The second part of an unlock (the mount point, the mount): 0 when the device is mounted at the
// mount point.
int MountBootDevice(const char *device) {
  if (mkdir(kMountPoint, kMountPointMode) != 0 && errno != EEXIST) {
    QLIBI_LOG("%s(%d): failed to mkdir.");
    return -1;
  }
  // The mount point is a fixed name in a folder everyone may write: the mount follows a symbolic
  // link there, so only a real directory of root's (which nobody else can replace in the sticky
  // /tmp) is mounted on.
  struct stat st {};
  if (lstat(kMountPoint, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
    QLIBI_LOG("%s(%d): failed to mkdir.");
    QLIBI_LOG("%s(%d): %s is not a directory of ours, not mounting on it", kMountPoint);
    return -1;
  }
  int err = 0;
  for (const char *type : kFsTypes) {
    if (mount(device, kMountPoint, type, kMountFlags, nullptr) == 0) return 0;
    err = errno;
    // The partition is already mounted there: another type would not help.
    if (err == EBUSY) break;
  }
  if (err != EBUSY) {
    QLIBI_LOG("%s(%d): failed to mount boot device %s %s (errno:%d)", device, kMountPoint, err);
  }
  return -1;
}

int Unlock(const char *device) {
  TakeSemaphoreAndCount();
  if (MountBootDevice(device) == 0) return 0;
  ZOVABootRelease();
  return -1;
}

int Lock() {
  umount(kMountPoint);  // nothing mounted is fine
  ZOVABootRelease();
  return 0;
}
}  // namespace

extern "C" {

int ZOVABootSemGet(int *pSemId) {
  if (pSemId == nullptr) return 0;
  int semId = semget(kSemKey, 1, kSemPerm | IPC_CREAT | IPC_EXCL);
  if (semId >= 0) {
    SemUn arg{};
    arg.val = 1;
    if (semctl(semId, 0, SETVAL, arg) != 0) {
      // Left at 0, the new set would block every writer of boot media for good.
      semctl(semId, 0, IPC_RMID);
      return 0;
    }
    *pSemId = semId;
    return 1;
  }
  if (errno != EEXIST) return 0;
  semId = semget(kSemKey, 1, kSemPerm);
  if (semId < 0) return 0;
  *pSemId = semId;
  return 1;
}

int ZOVABootSemSignal(void) {
  if (!g_semHeld) return 0;
  int semId = -1;
  if (!ZOVABootSemGet(&semId)) {
    QLIBILog(LOG_ERR, "ZOVABootSemGet fail\n");
    return 0;
  }
  // Whatever happens below, this process no longer holds a semaphore to give back: either it is
  // given back now, or the set it held is gone (and the kernel dropped the undo with it).
  bool same = semId == g_semHeldId;
  g_semHeld = false;
  g_semHeldId = -1;
  if (!same) return 0;
  if (!SemOp(semId, 1)) {
    QLIBILog(LOG_ERR, "semop fail semid %d errno %d\n", semId, errno);
    return 0;
  }
  return 1;
}

int ZOVABootRelease(void) {
  bool decremented = false;
  switch (WriteInstallFlag('0')) {
    case FlagWrite::kOk:
      decremented = true;
      break;
    case FlagWrite::kOpenFailed:
      QLIBI_LOG("%s(%d): failed to open %s", kInstallFlagFile);
      break;
    case FlagWrite::kWriteFailed:
      QLIBI_LOG("%s(%d): failed to dec refcnt on %s", kInstallFlagFile);
      break;
  }
  if (g_semHeld && !ZOVABootSemSignal()) QLIBILog(LOG_ERR, "Signal fail");
  return decremented ? 1 : 0;
}

int ZOVABootMountSet(const char *device, int mode) {
  if (mode == ZOVA_BOOT_MOUNT) return Unlock(device != nullptr ? device : kDefaultDevice);
  return Lock();
}

int ZOVABootUnlock(void) { return ZOVABootMountSet(kDefaultDevice, ZOVA_BOOT_MOUNT); }

int ZOVABootLock(void) {
  ZOVABootMountSet(kDefaultDevice, ZOVA_BOOT_UMOUNT);
  return 0;
}

}  // extern "C"
