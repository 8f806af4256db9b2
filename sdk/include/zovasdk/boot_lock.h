/* The boot-partition lock: a system-wide semaphore that serialises every writer of boot media,
 * the kernel's install reference count, and the mount of the boot partition at "/tmp/bootmnt".
 *
 * Conventions: the results each operation lists (1/0 for the semaphore calls, 0/-1 for the mount
 * calls); failures are logged (source name "boot_lock") and leave the error state of the core
 * library alone. Every ZOVABootUnlock that succeeded is matched by one ZOVABootLock, which gives
 * the partition back. */
#ifndef ZOVASDK_BOOT_LOCK_H
#define ZOVASDK_BOOT_LOCK_H

#ifdef __cplusplus
extern "C" {
#endif

#define ZOVA_BOOT_DEVICE "/dev/zovaboot2"
#define ZOVA_BOOT_MOUNT_POINT "/tmp/bootmnt"
#define ZOVA_BOOT_SEM_KEY 0x09335808
#define ZOVA_INSTALL_FLAG_FILE "/proc/sys/kernel/zova_install_flag"

/* ZOVABootMountSet modes: mount (unlock); any other value unmounts (lock). */
#define ZOVA_BOOT_MOUNT 1
#define ZOVA_BOOT_UMOUNT 0

/* Gets (creating it with value 1 when missing) the boot semaphore: 1 with *pSemId set, or 0. */
int ZOVABootSemGet(int *pSemId);
/* Gives the boot semaphore back: 1 when it was incremented. Only a semaphore that this process
 * holds is incremented, so its value never rises above 1. */
int ZOVABootSemSignal(void);
/* Lowers the install reference count and gives the semaphore back (when held): 1 when the count
 * was decremented. */
int ZOVABootRelease(void);
/* Mode ZOVA_BOOT_MOUNT: takes the semaphore, raises the install count and mounts `device` (null:
 * ZOVA_BOOT_DEVICE) at ZOVA_BOOT_MOUNT_POINT as ext2, else vfat; 0, or -1 after releasing.
 * Other modes: unmounts ZOVA_BOOT_MOUNT_POINT and releases; 0. */
int ZOVABootMountSet(const char *device, int mode);
/* Mounts the boot partition for writing: 0 when it is mounted at ZOVA_BOOT_MOUNT_POINT, else -1. */
int ZOVABootUnlock(void);
/* Unmounts the boot partition and releases it; always 0. */
int ZOVABootLock(void);

#ifdef __cplusplus
}
#endif

#endif
