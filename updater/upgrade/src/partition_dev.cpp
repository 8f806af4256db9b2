// Block-device size and mount commands of the system partition.
#include "partition_dev.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "qlibc/proc.h"

namespace updt {

namespace {

constexpr char kMkdirProgram[] = "/bin/mkdir";
constexpr char kMountProgram[] = "/bin/mount";
constexpr char kUmountProgram[] = "/bin/umount";

int Run(const char *prog, const char *a1, const char *a2, const char *a3) {
  // The vector holds only the given arguments: a missing one ends it.
  char *argv[] = {const_cast<char *>(prog), const_cast<char *>(a1), const_cast<char *>(a2),
                  const_cast<char *>(a3), nullptr};
  return QLIBCProcExecv(prog, argv, 1);
}

}  // namespace

int BlockDeviceSize(const char *path, uint64_t *pBytes) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  uint64_t bytes = 0;
  int ret = ioctl(fd, BLKGETSIZE64, &bytes);
  close(fd);
  if (ret != 0) return -2;
  *pBytes = bytes;
  return 0;
}

int RunMkdirP(const char *dir) { return Run(kMkdirProgram, "-p", "--", dir); }

int RunMount(const char *dev, const char *dir) { return Run(kMountProgram, dev, dir, nullptr); }

int RunUmountForce(const char *dir) { return Run(kUmountProgram, "-f", dir, nullptr); }

}  // namespace updt
