// Thin access to the kernel and the mount commands for the partition module, one function each.
#pragma once

#include <cstdint>

namespace updt {

// Size in bytes of a block device (BLKGETSIZE64): 0; -1 the device cannot be opened; -2 the
// request failed.
int BlockDeviceSize(const char *path, uint64_t *pBytes);

// "mkdir -p", "mount DEV DIR" and "umount -f DIR" run without a shell: the exit status, -1 when
// the command could not run or was ended by a signal.
int RunMkdirP(const char *dir);
int RunMount(const char *dev, const char *dir);
int RunUmountForce(const char *dir);

}  // namespace updt
